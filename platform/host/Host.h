// The reference host runtime: one corvane::Host owns everything of a running host (the interface
// bridge, the color engine, the loaded module and its effects, projects, handles, worlds, strings).
//
// Usage (tests and the command-line host):
//
//   corvane::Host host({.profile_directories = {dir}, .add_system_directories = false});
//   host.LoadModule(path_to_Tintwell_so);                 // registration; throws on dlopen failure
//   corvane::EffectInstance& fx = host.NewInstance("VRNT Tintwell");   // global setup, params setup,
//                                                                      // sequence setup as needed
//   fx.PickPopup(PARAM_INPUT_PROFILE, 4);                  // sets the value, sends USER_CHANGED_PARAM
//   corvane::World in = host.NewWorld(w, h, PixelFormat_ARGBFloat);
//   corvane::World out = host.NewWorld(w, h, PixelFormat_ARGBFloat);
//   PF_Err err = fx.Render(*in, *out);                     // smart pre-render, then smart render
//   host.SaveProject(fx.layer().composition().project(), "shot.tintwell");
//   host.Shutdown();                                       // sequence setdowns, global setdowns
//   assert(host.Live().total() == 0);
//
// Effect callbacks locate their instance through PF_InData::effect, which points at a per-command
// context, so several renders of the same or different instances may run at once on different threads.
// Everything a test changes (faults, replaced suites, parameter values) is meant to be set from the
// test's thread while no command runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/OCH.h"
#include "host/QEM.h"
#include "host/sdk/EntryPoints.h"
#include "host/sdk/CommandExtras.h"
#include "host/sdk/LocalizedStrings.h"
#include "host/sdk/Suites.h"

namespace corvane {

namespace qbx {
class Bridge;
}
namespace kro {
class Engine;
}

class Host;
class Effect;
class EffectInstance;
class Layer;
class Composition;
class Project;
struct CallContext;

struct HostOptions {
  std::vector<std::filesystem::path> profile_directories;   // searched recursively, in order
  bool add_system_directories = false;                       // append the operating system's folders
  // Keep what the engine learnt of each profile file in kro::Engine::DefaultCacheDirectory(), so
  // that later starts read only the files that changed.
  bool cache_profile_catalogue = true;
};

// Everything alive that the host handed out or that callers hold. Tests assert total() == 0.
struct LiveCounts {
  std::size_t handles = 0;          // HostHandle blocks not disposed of
  std::size_t worlds = 0;           // worlds of the host or "PF World Suite" not disposed of
  std::size_t suites = 0;           // suite acquisitions not released
  std::size_t string_tables = 0;    // lstr_register contexts not released
  std::size_t color_profiles = 0;   // "PF Color Settings Suite" profile objects not given back
  std::size_t engine_objects = 0;   // kro::Engine::Live().total()
  std::size_t och_profiles = 0;     // OCH_KRO_Profile objects alive
  std::size_t recycler_blocks = 0;  // Pelkit recycler blocks alive
  std::size_t bridge_objects = 0;   // qbx::Bridge::LiveObjects()
  std::size_t misuses = 0;          // handles/worlds/suites given back twice, unknown, or never acquired
  std::size_t total() const noexcept {
    return handles + worlds + suites + string_tables + color_profiles + engine_objects + och_profiles +
           recycler_blocks + bridge_objects + misuses;
  }
};

// Failures a test can switch on. Set them while no command runs; Host::ResetFaults() turns all off.
struct HostFaults {
  // Basic suite.
  bool no_basic_suite = false;                        // PF_InData::basic_suite is null
  std::set<std::string> missing_suites;              // acquire fails (error, null pointer)
  std::map<std::string, int32_t> suite_error_with_pointer;   // acquire returns this code, pointer filled
  // String table.
  PF_Err lstr_register_error = PF_Err_NONE;
  // Handles: fail every new_handle, or fail after this many more successes.
  bool new_handle_always_fails = false;
  std::optional<int> new_handle_fails_after;
  // lock_handle gives null (the handle stays alive) once this many more locks have succeeded (0: every
  // lock fails).
  std::optional<int> lock_handle_fails_after;
  // handle_size answers this for every handle, or is missing from the utility callbacks altogether.
  std::optional<uint64_t> handle_size_answer;
  bool handle_size_missing = false;
  // add_param fails at its N-th call within one parameter-setup command (1-based; 0: off) with code.
  int add_param_fail_at = 0;
  PF_Err add_param_fail_code = PF_Err_OUT_OF_MEMORY;
  // check_out_param fails for these indices with these codes.
  std::map<ParamIndex, PF_Err> checkout_param_errors;
  // Layer check-outs: pre-render (checkout_layer; the result rectangles are still filled) and smart render.
  PF_Err pre_render_checkout_error = PF_Err_NONE;
  PF_Err layer_pixels_checkout_error = PF_Err_NONE;
  PF_Err output_checkout_error = PF_Err_NONE;
  // "PF Effect Sequence Data Suite": return this code, and/or give a null handle.
  PF_Err sequence_data_error = PF_Err_NONE;
  bool sequence_data_null = false;
  // Suite functions.
  PF_Err update_param_ui_error = PF_Err_NONE;
  PF_Err set_project_dirty_error = PF_Err_NONE;
  PF_Err set_options_button_name_error = PF_Err_NONE;
  PF_Err new_world_error = PF_Err_NONE;
  bool new_world_without_pixels = false;   // new_world succeeds with a null data pointer (still to be disposed of)
  PF_Err color_settings_error = PF_Err_NONE;   // "PF Color Settings Suite" function 4
  PF_Err effect_layer_error = PF_Err_NONE;     // "KXGP PF Interface Suite" function 1
  PF_Err layer_comp_error = PF_Err_NONE;       // "KXGP Layer Suite" function 7
  // Progress: return code when the chosen argument (or the 0-based call number within one command)
  // equals at. The module calls progress(effect, 0, row).
  enum class ProgressBy { Total, Count, CallNumber };
  ProgressBy progress_by = ProgressBy::Total;
  int32_t progress_at = -1;                      // -1: off
  PF_Err progress_code = Err_Cancelled;
  // "PF World Suite" get_pixel_format reports this format for every world.
  std::optional<PixelFormat> pixel_format_override;
  // Results of the registration callback, consumed one per call (then 0).
  std::vector<PF_Err> register_results;
};

// A world owned by the host (counted while alive). Movable; disposes of its world when it ends.
class World {
 public:
  World() noexcept = default;
  World(World&& other) noexcept;
  World& operator=(World&& other) noexcept;
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  PF_EffectWorld* get() const noexcept { return world_; }
  PF_EffectWorld& operator*() const noexcept { return *world_; }
  PF_EffectWorld* operator->() const noexcept { return world_; }
  explicit operator bool() const noexcept { return world_ != nullptr; }
  PixelFormat format() const noexcept;
  int depth() const noexcept;            // 8, 16 or 32
  std::size_t pixel_bytes() const noexcept;   // 4, 8 or 16
  void reset() noexcept;

 private:
  friend class Host;
  PF_EffectWorld* world_ = nullptr;
};

// 8, 16 or 32 for a known format, 0 otherwise.
int PixelFormatDepth(PixelFormat format) noexcept;
// PixelFormat_ARGB8 / ARGB64 / ARGB128 for depth 8 / 16 / 32; PixelFormat_Unknown otherwise.
PixelFormat PixelFormatForDepth(int depth) noexcept;

// One effect the module registered, with its global state.
class Effect {
 public:
  // Registration.
  std::string name_key;            // localizable key as registered
  std::string display_name;        // the key turned into text
  std::string match_name;
  std::string category_key;
  std::string category;            // the key turned into text
  std::string entry_point_name;
  int32_t kind = 0, api_major = 0, api_minor = 0, reserved_info = 0;
  EffectEntryFn entry = nullptr;   // null when dlsym did not find the entry point

  // Global setup results (valid once global_setup_sent).
  bool global_setup_sent = false;
  bool global_setdown_sent = false;
  PF_Err global_setup_result = PF_Err_NONE;
  PF_Err global_setdown_result = PF_Err_NONE;
  PF_OutData global_setup_out{};        // PF_OutData as the module left it after global setup
  uint32_t effect_version = 0;
  OutFlags reply_flags = 0;
  OutFlags2 reply_flags2 = 0;
  HostHandle global_data = nullptr;      // kept between commands as the host does
  std::string options_button_name;      // set through "PF Effect UI Suite"

  // Parameter setup results: definitions as the host stored them (index 0 is the input layer).
  bool params_setup_sent = false;
  PF_Err params_setup_result = PF_Err_NONE;
  int32_t param_count = 0;               // PF_OutData::param_count after parameter setup
  std::vector<PF_ParamDef> param_defs;

  // Sends a command without instance data (about, global setup, setdown, params setup, anything).
  PF_Err Send(EffectCommand cmd, void* extra = nullptr, PF_OutData* out = nullptr);
  PF_Err GlobalSetup();      // sends PF_Cmd_GLOBAL_SETUP (again, if called twice)
  PF_Err GlobalSetdown();
  PF_Err ParamsSetup();      // replaces the stored definitions
  std::string About(PF_Err* err = nullptr);   // the message text of PF_Cmd_ABOUT
  // Global and params setup if not yet sent.
  PF_Err EnsureSetup();

  Host& host() const noexcept { return *host_; }
  // The host's own copy of a text the module handed over (names, popup items, labels).
  const char* KeepText(const char* text);

 private:
  friend class Host;
  friend class EffectInstance;
  friend struct HostCallbacks;
  Host* host_ = nullptr;
  std::mutex texts_mutex_;
  std::deque<std::string> texts_;   // copies of names, popup items and labels given at add_param
  std::mutex mutex_;                // serialises global commands of this effect
};

// The outcome of one Render.
struct RenderResult {
  PF_Err pre_render_err = PF_Err_NONE;
  PF_Err render_err = PF_Err_NONE;
  PreRenderOutput pre_render_output{};
  LayerCheckoutResult checkout_result{};   // what checkout_layer reported to the module
  PF_OutData out{};                      // PF_OutData after the last command sent
  std::string message() const { return out.message; }
  PF_Err err() const noexcept { return pre_render_err ? pre_render_err : render_err; }
};

// An effect applied to a layer: its parameter values and its sequence data.
class EffectInstance {
 public:
  Effect& effect() const noexcept { return *effect_; }
  Layer& layer() const noexcept { return *layer_; }
  Host& host() const noexcept;

  // Any command with any extra. The output world, when given, is passed as the output argument.
  PF_Err Send(EffectCommand cmd, void* extra = nullptr, PF_EffectWorld* output = nullptr);
  const PF_OutData& LastOut() const noexcept { return last_out_; }   // of the last Send (renders excluded)
  std::string LastMessage() const { return last_out_.message; }
  PF_Err LastErr() const noexcept { return last_err_; }
  // PF_OutData after the last command of that code sent through Send (zeroed when none was sent).
  PF_OutData OutOf(EffectCommand cmd) const;

  // Parameters (index 0 is the input layer).
  int32_t NumParams() const;
  PF_ParamDef Param(ParamIndex index) const;                 // a copy of the stored definition
  int32_t PopupValue(ParamIndex index) const;
  bool CheckboxValue(ParamIndex index) const;
  double FloatValue(ParamIndex index) const;
  // Set a value as the UI would store it; nothing is sent. Throw std::out_of_range for a bad index
  // or a parameter of another type.
  void SetPopup(ParamIndex index, int32_t value);
  void SetCheckbox(ParamIndex index, bool value);
  void SetFloat(ParamIndex index, double value);
  // Set a value as a user would: also sends PF_Cmd_USER_CHANGED_PARAM when the parameter is supervised.
  PF_Err PickPopup(ParamIndex index, int32_t value);
  PF_Err PickCheckbox(ParamIndex index, bool value);
  PF_Err PickFloat(ParamIndex index, double value);

  PF_Err SequenceSetup();                  // PF_Cmd_SEQUENCE_SETUP (done by Layer::AddEffect)
  PF_Err SequenceSetdown();                // PF_Cmd_SEQUENCE_SETDOWN (done when the instance goes away)
  PF_Err ChangeParam(ParamIndex index);  // PF_Cmd_USER_CHANGED_PARAM with that index
  PF_Err UpdateParamsUI();                 // PF_Cmd_UPDATE_PARAMS_UI
  // PF_Cmd_SEQUENCE_FLATTEN: the bytes of the record the module handed back (or of the in-memory record
  // when it left it unflattened). With resetup_after, the host then sends PF_Cmd_SEQUENCE_RESETUP on
  // that handle so that the instance goes on working, as after a save.
  std::vector<uint8_t> Flatten(PF_Err* err = nullptr, bool resetup_after = true);
  // Sequence re-setup with a new handle holding these bytes (the old sequence data is set down first),
  // then PF_Cmd_UPDATE_PARAMS_UI. The first non-zero result is returned. No bytes are no record: the
  // re-setup gets no handle, because a handle's size of 0 tells the module that the size is unknown.
  PF_Err Resetup(std::span<const uint8_t> bytes);
  std::string DoDialog(PF_Err* err = nullptr);   // PF_Cmd_DO_DIALOG: the message text
  std::string About(PF_Err* err = nullptr);      // PF_Cmd_ABOUT: the message text

  // Smart pre-render and smart render of one frame: input is the layer's image, output the world to
  // fill. Thread-safe: several renders may run at once.
  PF_Err Render(const PF_EffectWorld& input, PF_EffectWorld& output, RenderResult* result = nullptr,
                int32_t current_time = 0);

  // The sequence data handle the host keeps for the instance (null when none).
  HostHandle SequenceData() const noexcept { return sequence_data_; }
  std::vector<uint8_t> SequenceBytes() const;   // its bytes, empty when none
  void SetSequenceData(HostHandle handle) noexcept { sequence_data_ = handle; }   // for tests

 private:
  friend class Host;
  friend class Layer;
  friend struct HostCallbacks;
  EffectInstance(Effect& effect, Layer& layer);
  PF_ParamDef& ParamRef(ParamIndex index, ParamKind type);   // caller holds params_mutex_

  Effect* effect_;
  Layer* layer_;
  mutable std::mutex params_mutex_;      // parameter values (read by renders on other threads)
  std::vector<PF_ParamDef> params_;
  HostHandle sequence_data_ = nullptr;
  std::mutex command_mutex_;             // non-render commands of this instance run one at a time
  PF_OutData last_out_{};
  PF_Err last_err_ = PF_Err_NONE;
  std::map<EffectCommand, PF_OutData> out_by_cmd_;
};

// A layer of a composition: a stack of effect instances.
class Layer {
 public:
  const std::string& name() const noexcept { return name_; }
  Composition& composition() const noexcept { return *comp_; }
  // A new instance: global setup and params setup of the effect if not yet sent, then (when asked)
  // PF_Cmd_SEQUENCE_SETUP. Its result is in instance.LastErr().
  EffectInstance& AddEffect(Effect& effect, bool sequence_setup = true);
  // Sends the instance's sequence setdown and removes it.
  void RemoveEffect(EffectInstance& instance);
  const std::vector<std::unique_ptr<EffectInstance>>& effects() const noexcept { return effects_; }

 private:
  friend class Composition;
  friend class Host;
  Layer(Composition& comp, std::string name) : comp_(&comp), name_(std::move(name)) {}
  Composition* comp_;
  std::string name_;
  std::vector<std::unique_ptr<EffectInstance>> effects_;
};

// A composition's color settings as the host keeps them.
struct ColorSettings {
  std::optional<std::string> working_space;   // description (UTF-8) of the working-space profile; none
  OCH_KRO_WorkingGamma working_gamma = OCH_KRO_WorkingGamma_2_2;
  bool scene_referred = true;                 // the project's scene-referred compensation switch
};

class Composition : public QEM_CompItem {
 public:
  ~Composition() override;
  const std::string& name() const noexcept { return name_; }
  Project& project() const noexcept { return *project_; }
  ColorSettings Settings() const;
  void SetSettings(const ColorSettings& settings);
  Layer& AddLayer(std::string name);
  const std::vector<std::unique_ptr<Layer>>& layers() const noexcept { return layers_; }

 private:
  friend class Project;
  friend class Host;
  Composition(Project& project, std::string name, const ColorSettings& settings);
  Project* project_;
  std::string name_;
  mutable std::mutex mutex_;
  ColorSettings settings_;
  std::vector<std::unique_ptr<Layer>> layers_;
};

class Project {
 public:
  const std::string& name() const noexcept { return name_; }
  Composition& AddComposition(std::string name, const ColorSettings& settings = {});
  const std::vector<std::unique_ptr<Composition>>& compositions() const noexcept { return comps_; }
  bool dirty() const noexcept { return dirty_count_.load() != 0; }
  int dirty_count() const noexcept { return dirty_count_.load(); }   // PF_SetProjectDirty calls
  void ClearDirty() noexcept { dirty_count_ = 0; }
  void MarkDirty() noexcept { ++dirty_count_; }
  // Every instance of the project, in composition, layer, stack order.
  std::vector<EffectInstance*> Instances() const;

 private:
  friend class Host;
  friend class Composition;
  friend struct HostCallbacks;
  Project(Host& host, std::string name) : host_(&host), name_(std::move(name)) {}
  Host* host_;
  std::string name_;
  std::atomic<int> dirty_count_{0};
  std::vector<std::unique_ptr<Composition>> comps_;
};

// Thrown for a project file that cannot be read: what() is a full sentence.
class ProjectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Host {
 public:
  explicit Host(HostOptions options = {});
  ~Host();   // Shutdown(), then the engine and the bridge go away
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  static Host* Current() noexcept;
  const HostOptions& options() const noexcept { return options_; }
  qbx::Bridge& bridge() noexcept { return *bridge_; }
  kro::Engine& engine() noexcept { return *engine_; }

  // --- Module and effects ------------------------------------------------------------------------
  // dlopens the module and calls its PluginDataEntryFunction; returns that result. Throws
  // std::runtime_error (a full sentence) when the file cannot be loaded or has no entry function.
  PF_Err LoadModule(const std::filesystem::path& path);
  const std::vector<std::unique_ptr<Effect>>& effects() const noexcept { return effects_; }
  Effect* FindEffect(std::string_view match_name) const noexcept;
  Effect& GetEffect(std::string_view match_name) const;   // throws std::runtime_error when absent
  // Sequence setdown of every instance of every project, then global setdown of every effect whose
  // global setup was sent. Safe to call twice.
  void Shutdown();

  // --- Projects -----------------------------------------------------------------------------------
  Project& NewProject(std::string name = "Untitled");
  void CloseProject(Project& project);   // sequence setdown of its instances
  const std::vector<std::unique_ptr<Project>>& projects() const noexcept { return projects_; }
  // An instance on the default layer ("Layer 1" of "Comp 1" of a default project, made on first use).
  EffectInstance& NewInstance(std::string_view match_name);
  Composition& DefaultComposition();
  // Flattens every instance whose effect asks for it and writes the project file (JSON, versioned)
  // through a temporary file in the same folder. Throws ProjectError.
  void SaveProject(Project& project, const std::filesystem::path& path);
  // Reads a project file; every instance gets sequence re-setup from its stored bytes (or sequence setup
  // when it has none) and update-params-UI. Throws ProjectError (full sentence) for a damaged file;
  // nothing of a damaged file is kept.
  Project& OpenProject(const std::filesystem::path& path);

  // --- Worlds -------------------------------------------------------------------------------------
  // A host world (16-bit 0..32768, float unclamped). row_padding adds bytes at the end of every row
  // (a multiple of the channel size). A world not cleared holds the byte 0xA5 everywhere.
  World NewWorld(int32_t width, int32_t height, PixelFormat format, bool clear = true,
                 int32_t row_padding = 0);
  // The format of a world made by the host or "PF World Suite"; PixelFormat_Unknown when unknown.
  PixelFormat WorldFormat(const PF_EffectWorld& world) const noexcept;

  // --- Handles ------------------------------------------------------------------------------------
  HostHandle NewHandle(std::size_t size);                    // null on failure (faults apply)
  HostHandle NewHandle(std::span<const uint8_t> bytes);
  void DisposeHandle(HostHandle handle) noexcept;
  bool IsHandleAlive(HostHandle handle) const noexcept;
  std::size_t HandleSize(HostHandle handle) const noexcept;  // 0 for an unknown handle

  // --- Live objects, logs -------------------------------------------------------------------------
  LiveCounts Live() const;
  std::string Describe() const;   // every live object and misuse, one per line
  // The misuses recorded so far (a handle disposed of twice, a suite released without being acquired,
  // an unknown effect reference...), which are then forgotten. Tests of the host use it.
  std::vector<std::string> TakeMisuses();

  // Every callback and suite call, e.g. "PF_UpdateParamUI index=1 value=7".
  std::vector<std::string> CallLog() const;
  void ClearCallLog();
  std::size_t CountCalls(std::string_view prefix) const;   // entries starting with prefix
  void Record(std::string entry);
  // Recording is on by default; long renders (the CLI) may turn it off.
  void SetCallLogging(bool on) noexcept { logging_.store(on); }
  bool CallLogging() const noexcept { return logging_.load(); }
  // Messages reported through Xo_TranslateAndReportException (the CLI prints them).
  std::vector<std::string> ErrorLog() const;
  void ClearErrorLog();
  // Appends to the error log of the current host (stderr when there is none).
  static void ReportError(std::string message);

  // --- Fault injection and replacement ------------------------------------------------------------
  HostFaults& faults() noexcept { return faults_; }
  void ResetFaults();
  // Replaces one suite (name, version) by a test table; null restores the host's own.
  void ReplaceSuite(const std::string& name, int32_t version, const void* suite);
  // The tables copied into every PF_InData; tests may replace any function.
  InteractCallbacks& interact_callbacks() noexcept { return interact_; }
  UtilityCallbacks& util_callbacks() noexcept { return utils_; }
  BasicSuite& basic_suite() noexcept { return basic_; }
  PreRenderCallbacks& pre_render_callbacks() noexcept { return pre_render_cb_; }
  SmartRenderCallbacks& smart_render_callbacks() noexcept { return smart_render_cb_; }
  // Called by the host's progress callback before the faults (e.g. a Ctrl-C check); non-zero stops.
  void SetProgressHook(std::function<PF_Err(int32_t count, int32_t total)> hook);
  // Makes every later progress call return Err_Cancelled (thread-safe; the CLI's Ctrl-C).
  void RequestCancel() noexcept { cancel_.store(true); }
  bool CancelRequested() const noexcept { return cancel_.load(); }
  void ClearCancel() noexcept { cancel_.store(false); }

  struct Impl;   // internal state (handles, worlds, suites, strings)
  Impl& impl() noexcept { return *impl_; }

 private:
  friend class Effect;
  friend class EffectInstance;
  friend class Layer;
  friend struct HostCallbacks;

  HostOptions options_;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<qbx::Bridge> bridge_;
  std::unique_ptr<kro::Engine> engine_;
  void* module_ = nullptr;   // dlopen handle
  std::vector<std::unique_ptr<Effect>> effects_;
  std::vector<std::unique_ptr<Project>> projects_;
  Project* default_project_ = nullptr;
  HostFaults faults_;
  InteractCallbacks interact_{};
  UtilityCallbacks utils_{};
  BasicSuite basic_{};
  PreRenderCallbacks pre_render_cb_{};
  SmartRenderCallbacks smart_render_cb_{};
  std::atomic<bool> cancel_{false};
  std::atomic<bool> logging_{true};
  bool shut_down_ = false;
};

}  // namespace corvane
