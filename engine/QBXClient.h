// The module's client of the host's interface bridge: start and stop, proc tables bound by name,
// and the unregister count that tells when a bound table has gone stale.
#pragma once

#include <cstdint>

#include "host/QBX.h"

// Starts the client with the bridge's lookup entry. True when started (or already started); false when
// the entry is null, a core proc or core interface is missing, or a registry object failed to start.
// Throws QBX_T_MT::CQBXError("Missing Interface") when the memory interface is missing.
bool QBXClientStart(QBXGetProcEntry get_proc);

// Stops the client: tears the registry down, gives the core errors back, forgets the entry.
// Does nothing while stopped. The color engine's table stays bound.
void QBXClientStop();

// True between a successful QBXClientStart and QBXClientStop.
bool QBXClientIsStarted() noexcept;

// Fills table[i] with the proc of pairs[i] of the interface, walking from the last pair down.
// False (that slot null) when the client holds no entry, or a proc is missing before the core is ready;
// a proc missing once the core is ready throws QBX_T_MT::CQBXError. A count of 0 is true.
bool QBXBindProcs(const QBXProcNamePair* pairs, uint32_t count, const char* interface_name, QBXProc* table);

// The bridge's unregister count now; 0xFFFFFFFF when the client holds no count.
uint32_t QBXReadUnregisterCount() noexcept;

// The unregister count at which a proc table was last bound. A table never bound is always stale.
struct QBXTableBinding {
  uint32_t count = 0xFFFFFFFF;
  bool bound = false;

  bool IsStale(uint32_t now) const noexcept { return !bound || count != now; }
  void Bound(uint32_t now) noexcept {
    count = now;
    bound = true;
  }
};
