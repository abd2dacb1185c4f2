// The host runtime's inner state: handle and world records, string tables, suite counts, and the
// per-command context that PF_InData::effect points at.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host/Host.h"

namespace corvane {

// The block behind a HostHandle: the handle is the address of `data`.
struct HandleRecord {
  void* data = nullptr;
  std::size_t size = 0;
};

// The host's record of a world, pointed at by PF_EffectWorld::host_private.
struct WorldRecord {
  uint32_t magic = kMagic;
  PixelFormat format = PixelFormat_Unknown;
  std::unique_ptr<uint8_t[]> pixels;
  std::unique_ptr<PF_EffectWorld> own_world;   // for worlds of corvane::World
  static constexpr uint32_t kMagic = 0x574C4452;
};

struct StringTableRecord {
  std::vector<std::string> texts;   // by string number
};

// Per-render state shared by the pre-render and the render command of one frame.
struct RenderState {
  const PF_EffectWorld* input = nullptr;
  PF_EffectWorld* output = nullptr;
  LayerCheckoutResult checkout{};
  bool layer_checked_out = false;   // checkout_layer succeeded for id 0
  int pixels_checked_out = 0;
};

// What effect points at while a command runs.
struct CallContext {
  static constexpr uint32_t kMagic = 0x43545843;
  uint32_t magic = kMagic;
  Host* host = nullptr;
  Effect* effect = nullptr;
  EffectInstance* instance = nullptr;   // null for effect-level commands
  EffectCommand cmd = 0;
  PF_InData in{};
  PF_OutData out{};
  UtilityCallbacks utility{};           // the host's, but for the faults of the command
  std::vector<PF_ParamDef> params;      // the parameter array's storage
  std::vector<PF_ParamDef*> param_ptrs;
  RenderState* render = nullptr;
  // Parameter setup: the definitions added so far (the host's copies).
  std::vector<PF_ParamDef> added_params;
  int add_param_calls = 0;
  long progress_calls = 0;
  int params_checked_out = 0;
};

struct Host::Impl {
  mutable std::mutex mutex;   // handles, worlds, suites, tables, profiles, misuses
  std::unordered_map<HostHandle, std::unique_ptr<HandleRecord>> handles;
  std::unordered_map<const WorldRecord*, std::unique_ptr<WorldRecord>> worlds;
  // Records given back are kept (without their memory) so that their addresses are never handed out
  // again: a handle or world disposed of twice is then always recognised.
  std::vector<std::unique_ptr<HandleRecord>> retired_handles;
  std::vector<std::unique_ptr<WorldRecord>> retired_worlds;
  std::map<std::pair<std::string, int32_t>, long> acquired;
  std::map<std::pair<std::string, int32_t>, const void*> replaced;
  std::map<uint64_t, StringTableRecord> tables;
  uint64_t next_table = 0x5354000000000001ull;
  std::map<const OCH_KRO_Profile*, std::string> color_profiles;
  std::vector<std::string> misuses;

  mutable std::mutex log_mutex;
  std::vector<std::string> call_log;
  std::vector<std::string> error_log;

  std::mutex fault_mutex;   // counters inside HostFaults
  std::shared_ptr<const std::function<PF_Err(int32_t, int32_t)>> progress_hook;   // shared: no copy per row
  // Whether a progress hook is set: progress reads only this when none is (no lock per row).
  std::atomic<bool> progress_hooked{false};
  std::atomic<int> scene_referred_set{-1};

  // The lists of projects, compositions and layers: changed on the host's own thread while renders
  // on other threads search them (callbacks that check a composition or layer handle).
  mutable std::mutex structure_mutex;

  void Misuse(std::string what);   // takes the mutex
};

// The C functions the host hands out (defined in Callbacks.cpp).
struct HostCallbacks {
  static void Install(Host& host);
  static const void* FindSuite(const std::string& name, int32_t version);
  static CallContext* Context(EffectRef effect) noexcept;
};

// The context of the command running on this thread (null outside commands).
CallContext*& CurrentContext() noexcept;

// Allocations that the host makes for itself, without faults.
HostHandle NewHandleUnfaulted(Host& host, std::size_t size);
// A world record for the suite or a host World.
PF_Err NewWorldRecord(Host& host, int32_t width, int32_t height, bool clear, PixelFormat format,
                      int32_t row_padding, PF_EffectWorld* world);
PF_Err DisposeWorldRecord(Host& host, PF_EffectWorld* world);

std::string FourCCText(uint32_t code);
std::string UTF16ToUTF8(const Pelkit::UTF16String& text);
Pelkit::UTF16String UTF8ToUTF16(std::string_view text);
const char* CommandName(EffectCommand cmd) noexcept;

}  // namespace corvane
