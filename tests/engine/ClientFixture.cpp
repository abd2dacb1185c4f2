/*
 * Builds a fake engine out of one generated function per slot, so both a proc's address and its
 * result show which slot was reached. PublishFakeEngine registers those functions under the real
 * engine's names, and CountingEntry stands between client and bridge to tally lookups before
 * forwarding them. Lookups made directly on the bridge bypass the tally. The counters live outside
 * the bridge object, so a test that measures a single phase calls ResetLookups before it.
 */
#include "tests/engine/ClientFixture.h"

#include <array>
#include <map>
#include <utility>

namespace bridge_test {
namespace {

template <std::size_t N>
KRO_Error SlotProc() {
  return FakeSlotResult(N);
}

template <std::size_t... I>
constexpr std::array<QBXProc, sizeof...(I)> MakeSlotProcs(std::index_sequence<I...>) {
  return {reinterpret_cast<QBXProc>(&SlotProc<I>)...};
}

const std::array<QBXProc, kKROInterfaceProcCount> kSlotProcs =
    MakeSlotProcs(std::make_index_sequence<kKROInterfaceProcCount>());

std::size_t g_lookups = 0;
std::map<std::string, std::size_t> g_lookups_by_interface;

}  // namespace

void PublishFakeEngine(corvane::qbx::Bridge& bridge) {
  for (std::size_t slot = 0; slot < kKROInterfaceProcCount; ++slot) {
    bridge.RegisterProc(KRO_INTERFACE_NAME, kKROInterfaceProcNames[slot].method, kKROInterfaceProcNames[slot].proc,
                        kSlotProcs[slot]);
  }
}

// Uses at(), so a slot past the table throws std::out_of_range.
QBXProc FakeEngineProc(std::size_t slot) { return kSlotProcs.at(slot); }

QBXProc CountingEntry(const char* interface_name, const char* method_name, const char* proc_name) {
  ++g_lookups;
  // A null name is tallied under the empty string, because a std::string key can't be built from
  // null.
  ++g_lookups_by_interface[interface_name ? interface_name : ""];
  return corvane::qbx::Bridge::LookupEntry()(interface_name, method_name, proc_name);
}

std::size_t LookupCount() { return g_lookups; }

std::size_t LookupCount(const std::string& interface_name) {
  // Uses find rather than operator[], so asking about an interface that was never looked up gives
  // 0 and adds no entry.
  auto it = g_lookups_by_interface.find(interface_name);
  return it == g_lookups_by_interface.end() ? 0 : it->second;
}

void ResetLookups() {
  g_lookups = 0;
  g_lookups_by_interface.clear();
}

}  // namespace bridge_test

namespace bridge_test {

std::string ComponentOf(const corvane::qbx::Bridge& bridge, QBXError error) {
  auto get_component = BridgeProc<QBXErrorGetComponentProc>(bridge, QBX_ERROR_INTERFACE, "GetComponent",
                                                             "QBXErrorGetComponentProc");
  auto get_text = BridgeProc<QBXGetCStringProc>(bridge, QBX_STRING_INTERFACE, "GetCString", "QBXGetCStringProc");
  return get_text(get_component(error));
}

uint32_t IdOf(const corvane::qbx::Bridge& bridge, QBXError error) {
  return BridgeProc<QBXErrorGetIDProc>(bridge, QBX_ERROR_INTERFACE, "GetID", "QBXErrorGetIDProc")(error);
}

}  // namespace bridge_test
