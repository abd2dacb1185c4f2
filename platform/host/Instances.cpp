// Effects, instances, layers, compositions and projects: building PF_InData / PF_OutData and the
// parameter array for every command, and keeping global and sequence data between commands.
#include <cstring>
#include <sstream>

#include "platform/host/HostInternal.h"
#include "platform/och/ColorLibrary.h"

namespace corvane {
namespace {

// Units per second of PF_InData::time. With a time_step of 1, a current_time of 48 lies two
// seconds in.
constexpr uint32_t kTimeScale = 24;

// Builds the entry for slot 0. Zeroing comes first, so a null input gives a layer whose fields are
// all zero; otherwise the world record is copied in.
PF_ParamDef LayerParamDef(const PF_EffectWorld* input) {
  PF_ParamDef def;
  std::memset(&def, 0, sizeof def);
  def.kind = ParamKind_Layer;
  if (input != nullptr) def.layer = *input;
  return def;
}

// Sends one command: fills the records, calls the entry point, keeps global and sequence data.
PF_Err Dispatch(CallContext& ctx, EffectCommand cmd, void* extra, PF_EffectWorld* output, int32_t current_time = 0) {
  // Every command passes through here, and its caller must have run InitContext. The reply is kept
  // even when the entry point returns an error.
  Host& host = *ctx.host;
  Effect& effect = *ctx.effect;
  ctx.cmd = cmd;

  // Parameter array: index 0 is the input layer.
  const PF_EffectWorld* input = ctx.render ? ctx.render->input : nullptr;
  // An instance sends copies of its own values, while an effect-level command sends the default
  // definitions. Nothing is copied back, so what a module writes into the array ends with the
  // command.
  if (ctx.instance != nullptr) {
    const int32_t count = ctx.instance->NumParams();
    ctx.params.clear();
    for (int32_t i = 0; i < count; ++i) ctx.params.push_back(ctx.instance->Param(i));
  } else {
    ctx.params = effect.param_defs;
  }
  // Before parameter setup the definitions can be empty, and slot 0 must exist for the assignment
  // below.
  if (ctx.params.empty()) ctx.params.push_back(PF_ParamDef{});
  ctx.params[0] = LayerParamDef(input);
  // The pointers are gathered only once params has its final size, since a later push_back could
  // move the storage and leave them dangling.
  ctx.param_ptrs.clear();
  for (auto& def : ctx.params) ctx.param_ptrs.push_back(&def);

  PF_InData& in = ctx.in;
  std::memset(&in, 0, sizeof in);
  in.interact = host.interact_callbacks();
  // A copy for this command, so that the fault below can remove handle_size without changing the
  // host's own table.
  ctx.utility = host.util_callbacks();
  {
    std::lock_guard lock(host.impl().fault_mutex);
    if (host.faults().handle_size_missing) ctx.utility.handle_size = nullptr;
  }
  in.utility = &ctx.utility;
  // The effect reference is the address of the caller's context, so it is valid only while that
  // context lives.
  in.effect = reinterpret_cast<EffectRef>(&ctx);
  in.version = ApiVersion{kEffectApiMajor, kEffectApiMinor};
  // Until parameter setup has been sent, only the input layer is counted.
  in.param_count = effect.params_setup_sent ? effect.param_count : 1;
  in.time = current_time;
  in.time_step = 1;
  in.time_scale = kTimeScale;
  // Outside a render there is no input, and the size and valid_rect stay zero.
  if (input != nullptr) {
    in.width = input->width;
    in.height = input->height;
    in.valid_rect = input->valid_rect;
  }
  in.global_data = effect.global_data;
  in.sequence_data = ctx.instance ? ctx.instance->SequenceData() : nullptr;
  bool no_basic = false;
  {
    std::lock_guard lock(host.impl().fault_mutex);
    no_basic = host.faults().no_basic_suite;
  }
  in.basic_suite = no_basic ? nullptr : &host.basic_suite();

  PF_OutData& out = ctx.out;
  std::memset(&out, 0, sizeof out);
  // Preset with the current value, so a module that leaves the field alone keeps its global data
  // and one that writes null clears it. sequence_data gets no such preset: there, null means no
  // new handle.
  out.global_data = effect.global_data;

  // The outer context is put back afterwards, so a command sent from within another command does
  // not lose the first one's context.
  CallContext* outer = CurrentContext();
  CurrentContext() = &ctx;
  // This stays the result when the effect has no entry point.
  PF_Err err = Err_CallbackMissing;
  if (effect.entry != nullptr) {
    // An exception must not get past this point, or CurrentContext would keep pointing at a
    // context that is gone. It is recorded as a misuse and becomes an error code.
    try {
      err = effect.entry(cmd, &in, &out, ctx.param_ptrs.data(), output, extra);
    } catch (...) {
      host.impl().Misuse(std::string("an exception left the entry point during ") + CommandName(cmd));
      err = PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
  }
  CurrentContext() = outer;
  if (host.CallLogging()) {
    host.Record(std::string("command ") + CommandName(cmd) + " effect=" + effect.match_name +
                " result=" + std::to_string(err));
  }
  if (ctx.params_checked_out != 0) {
    host.impl().Misuse(std::to_string(ctx.params_checked_out) + " parameter(s) checked out and not checked in during " +
                       CommandName(cmd));
  }

  // The host keeps what the module left in PF_OutData.
  if (out.global_data != effect.global_data) effect.global_data = out.global_data;
  // Render does not take command_mutex_, so the two render commands leave the instance's sequence
  // data untouched.
  const bool render = cmd == PF_Cmd_SMART_PRE_RENDER || cmd == PF_Cmd_SMART_RENDER;
  if (ctx.instance != nullptr && !render) {
    // A handle in the reply replaces the old one. A null reply keeps the old one, except after
    // setdown, where it means that none is left.
    HostHandle kept = ctx.instance->SequenceData();
    if (out.sequence_data != nullptr) {
      kept = out.sequence_data;
    } else if (cmd == PF_Cmd_SEQUENCE_SETDOWN) {
      kept = nullptr;
    }
    if (kept != nullptr && !host.IsHandleAlive(kept)) kept = nullptr;   // the module disposed of it
    ctx.instance->SetSequenceData(kept);
  }
  return err;
}

// render stays null here; Render sets it afterwards for its two commands.
void InitContext(CallContext& ctx, Effect& effect, EffectInstance* instance) {
  ctx.host = &effect.host();
  ctx.effect = &effect;
  ctx.instance = instance;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Effect

const char* Effect::KeepText(const char* text) {
  std::lock_guard lock(texts_mutex_);
  texts_.emplace_back(text);
  return texts_.back().c_str();
}

// Holds the effect's mutex for the whole command. The reply is copied to out even if the command
// failed.
PF_Err Effect::Send(EffectCommand cmd, void* extra, PF_OutData* out) {
  std::lock_guard lock(mutex_);
  CallContext ctx;
  InitContext(ctx, *this, nullptr);
  PF_Err err = Dispatch(ctx, cmd, extra, nullptr);
  if (out != nullptr) *out = ctx.out;
  return err;
}

// The result and the reply are stored whether or not the module succeeded, so the fields describe
// the last setup sent.
PF_Err Effect::GlobalSetup() {
  PF_OutData out{};
  PF_Err err = Send(PF_Cmd_GLOBAL_SETUP, nullptr, &out);
  global_setup_sent = true;
  global_setdown_sent = false;
  global_setup_result = err;
  global_setup_out = out;
  effect_version = out.effect_version;
  reply_flags = out.reply_flags;
  reply_flags2 = out.reply_flags2;
  return err;
}

PF_Err Effect::GlobalSetdown() {
  PF_Err err = Send(PF_Cmd_GLOBAL_SETDOWN);
  global_setdown_sent = true;
  global_setdown_result = err;
  return err;
}

// Dispatches directly because it needs added_params from the context, which Send does not pass on.
// The layer goes first: with three added definitions, param_defs holds four entries and the added
// ones have indices 1 to 3. param_count is the number the module reported, not the size of this
// list.
PF_Err Effect::ParamsSetup() {
  std::lock_guard lock(mutex_);
  CallContext ctx;
  InitContext(ctx, *this, nullptr);
  PF_Err err = Dispatch(ctx, PF_Cmd_PARAMS_SETUP, nullptr, nullptr);
  params_setup_sent = true;
  params_setup_result = err;
  param_count = ctx.out.param_count;
  param_defs.clear();
  param_defs.push_back(LayerParamDef(nullptr));
  for (auto& def : ctx.added_params) param_defs.push_back(def);
  return err;
}

std::string Effect::About(PF_Err* err) {
  PF_OutData out{};
  PF_Err result = Send(PF_Cmd_ABOUT, nullptr, &out);
  if (err != nullptr) *err = result;
  // strnlen stops at the end of the array if the module left no terminator.
  return std::string(out.message, strnlen(out.message, sizeof out.message));
}

// Global setup must come before parameter setup. Once parameters have been set up, the stored
// result is returned and nothing is sent again.
PF_Err Effect::EnsureSetup() {
  if (!global_setup_sent) {
    PF_Err err = GlobalSetup();
    if (err != PF_Err_NONE) return err;
  }
  if (!params_setup_sent) return ParamsSetup();
  return params_setup_result;
}

// ---------------------------------------------------------------------------------------------------
// EffectInstance

EffectInstance::EffectInstance(Effect& effect, Layer& layer) : effect_(&effect), layer_(&layer) {
  // The instance gets its own copy, so changing a value affects neither the effect's defaults nor
  // other instances.
  params_ = effect.param_defs;
  if (params_.empty()) params_.push_back(LayerParamDef(nullptr));
}

Host& EffectInstance::host() const noexcept { return effect_->host(); }

// One command at a time per instance. The reply is kept twice: as the latest one, and by command
// for OutOf.
PF_Err EffectInstance::Send(EffectCommand cmd, void* extra, PF_EffectWorld* output) {
  std::lock_guard lock(command_mutex_);
  CallContext ctx;
  InitContext(ctx, *effect_, this);
  PF_Err err = Dispatch(ctx, cmd, extra, output);
  last_out_ = ctx.out;
  last_err_ = err;
  out_by_cmd_[cmd] = ctx.out;
  return err;
}

// A command not sent through Send gives an empty record. That includes the render commands, which
// Render dispatches itself and reports in RenderResult.
PF_OutData EffectInstance::OutOf(EffectCommand cmd) const {
  auto it = out_by_cmd_.find(cmd);
  return it == out_by_cmd_.end() ? PF_OutData{} : it->second;
}

int32_t EffectInstance::NumParams() const {
  std::lock_guard lock(params_mutex_);
  return int32_t(params_.size());
}

PF_ParamDef EffectInstance::Param(ParamIndex index) const {
  std::lock_guard lock(params_mutex_);
  if (index < 0 || std::size_t(index) >= params_.size()) {
    throw std::out_of_range("The effect has no parameter " + std::to_string(index) + ".");
  }
  return params_[std::size_t(index)];
}

// Takes no lock: the caller must hold params_mutex_ for as long as it uses the reference. A bad
// index and a wrong kind both throw std::out_of_range.
PF_ParamDef& EffectInstance::ParamRef(ParamIndex index, ParamKind type) {
  if (index < 0 || std::size_t(index) >= params_.size()) {
    throw std::out_of_range("The effect has no parameter " + std::to_string(index) + ".");
  }
  PF_ParamDef& def = params_[std::size_t(index)];
  // The kind decides which member the accessors read or write. PopupValue(0), for instance, throws
  // because slot 0 is a layer.
  if (def.kind != type) {
    throw std::out_of_range("Parameter " + std::to_string(index) + " is of type " + std::to_string(def.kind) +
                            ", not " + std::to_string(type) + ".");
  }
  return def;
}

// The const_cast only lets the const getters share ParamRef; the value is read, not changed.
int32_t EffectInstance::PopupValue(ParamIndex index) const {
  std::lock_guard lock(params_mutex_);
  return const_cast<EffectInstance*>(this)->ParamRef(index, PF_Param_POPUP).popup.value;
}

bool EffectInstance::CheckboxValue(ParamIndex index) const {
  std::lock_guard lock(params_mutex_);
  return const_cast<EffectInstance*>(this)->ParamRef(index, PF_Param_CHECKBOX).checkbox.value != 0;
}

double EffectInstance::FloatValue(ParamIndex index) const {
  std::lock_guard lock(params_mutex_);
  return const_cast<EffectInstance*>(this)->ParamRef(index, ParamKind_FloatSlider).slider.value;
}

// Stores the value without checking its range and sends no command; PickPopup is the variant that
// can notify the module.
void EffectInstance::SetPopup(ParamIndex index, int32_t value) {
  std::lock_guard lock(params_mutex_);
  ParamRef(index, PF_Param_POPUP).popup.value = value;
}

void EffectInstance::SetCheckbox(ParamIndex index, bool value) {
  std::lock_guard lock(params_mutex_);
  ParamRef(index, PF_Param_CHECKBOX).checkbox.value = value ? 1 : 0;
}

void EffectInstance::SetFloat(ParamIndex index, double value) {
  std::lock_guard lock(params_mutex_);
  ParamRef(index, ParamKind_FloatSlider).slider.value = value;
}

namespace {
// Param locks params_mutex_ itself, so this must not be called with that mutex held.
bool Supervised(const EffectInstance& instance, ParamIndex index) {
  return (instance.Param(index).flags & PF_ParamFlag_SUPERVISE) != 0;
}
}  // namespace

// The value is stored first, so the parameter array built for the command already carries it.
// Without the supervise flag no command is sent and the result is PF_Err_NONE.
PF_Err EffectInstance::PickPopup(ParamIndex index, int32_t value) {
  SetPopup(index, value);
  return Supervised(*this, index) ? ChangeParam(index) : PF_Err_NONE;
}

PF_Err EffectInstance::PickCheckbox(ParamIndex index, bool value) {
  SetCheckbox(index, value);
  return Supervised(*this, index) ? ChangeParam(index) : PF_Err_NONE;
}

PF_Err EffectInstance::PickFloat(ParamIndex index, double value) {
  SetFloat(index, value);
  return Supervised(*this, index) ? ChangeParam(index) : PF_Err_NONE;
}

PF_Err EffectInstance::SequenceSetup() { return Send(PF_Cmd_SEQUENCE_SETUP); }

PF_Err EffectInstance::SequenceSetdown() {
  PF_Err err = Send(PF_Cmd_SEQUENCE_SETDOWN);
  // Cleared whatever the command returned. Nothing here frees the handle.
  sequence_data_ = nullptr;
  return err;
}

PF_Err EffectInstance::ChangeParam(ParamIndex index) {
  PF_UserChangedParamExtra extra{index};
  return Send(PF_Cmd_USER_CHANGED_PARAM, &extra);
}

PF_Err EffectInstance::UpdateParamsUI() { return Send(PF_Cmd_UPDATE_PARAMS_UI); }

// A null handle or one already disposed of gives an empty vector. Otherwise the block is copied,
// so the bytes outlive the handle.
std::vector<uint8_t> EffectInstance::SequenceBytes() const {
  Host& h = host();
  HostHandle handle = sequence_data_;
  if (handle == nullptr || !h.IsHandleAlive(handle)) return {};
  const std::size_t size = h.HandleSize(handle);
  const auto* bytes = static_cast<const uint8_t*>(*handle);
  return std::vector<uint8_t>(bytes, bytes + size);
}

std::vector<uint8_t> EffectInstance::Flatten(PF_Err* err, bool resetup_after) {
  PF_Err result = Send(PF_Cmd_SEQUENCE_FLATTEN);
  std::vector<uint8_t> bytes;
  if (result == PF_Err_NONE) {
    // Copied before the resetup, which may replace or dispose of the flat handle.
    bytes = SequenceBytes();
    if (resetup_after && sequence_data_ != nullptr) {
      // The resetup overwrites last_out_, so the flatten reply is put back when it succeeds. If it
      // fails, its own reply and error stay, though the bytes are still returned.
      const PF_OutData flatten_out = last_out_;
      PF_Err again = Send(PF_Cmd_SEQUENCE_RESETUP);
      if (again == PF_Err_NONE) {
        last_out_ = flatten_out;
        last_err_ = result;
      } else {
        result = again;
      }
    }
  }
  if (err != nullptr) *err = result;
  return bytes;
}

// Replaces the sequence data with saved bytes. The first error is the one returned, but later
// commands are still sent: if setdown fails and resetup succeeds, the caller gets the setdown
// error. Only a failed allocation ends the run early.
PF_Err EffectInstance::Resetup(std::span<const uint8_t> bytes) {
  PF_Err first = PF_Err_NONE;
  if (sequence_data_ != nullptr) first = SequenceSetdown();
  sequence_data_ = nullptr;
  // With no bytes, resetup is sent with null sequence data.
  if (!bytes.empty()) {
    sequence_data_ = host().NewHandle(bytes);
    if (sequence_data_ == nullptr) return first ? first : PF_Err_OUT_OF_MEMORY;
  }
  PF_Err err = Send(PF_Cmd_SEQUENCE_RESETUP);
  if (first == PF_Err_NONE) first = err;
  err = UpdateParamsUI();
  if (first == PF_Err_NONE) first = err;
  return first;
}

std::string EffectInstance::DoDialog(PF_Err* err) {
  PF_Err result = Send(PF_Cmd_DO_DIALOG);
  if (err != nullptr) *err = result;
  return std::string(last_out_.message, strnlen(last_out_.message, sizeof last_out_.message));
}

// Unlike Effect::About, this sends the command with the instance's parameters and sequence data.
std::string EffectInstance::About(PF_Err* err) {
  PF_Err result = Send(PF_Cmd_ABOUT);
  if (err != nullptr) *err = result;
  return std::string(last_out_.message, strnlen(last_out_.message, sizeof last_out_.message));
}

// Runs pre-render and then render for one frame. Both contexts and the shared state are local to
// the call, and neither command_mutex_ nor last_out_ is touched.
PF_Err EffectInstance::Render(const PF_EffectWorld& input, PF_EffectWorld& output, RenderResult* result,
                              int32_t current_time) {
  Host& h = host();
  // The project's scene-referred switch is what the color library hands out as its default option.
  const bool scene = layer_->composition().Settings().scene_referred;
  // The library is called only when the value changes. The initial -1 matches neither 0 nor 1, so
  // the first use sets it; a second render with the same setting skips the call.
  if (h.impl().scene_referred_set.exchange(scene ? 1 : 0) != (scene ? 1 : 0)) och::SetDefaultSceneReferred(scene);

  RenderState state;
  state.input = &input;
  state.output = &output;
  // The depth follows the output world's format, not the input's.
  const int depth = PixelFormatDepth(h.WorldFormat(output));

  RenderRequest request;
  std::memset(&request, 0, sizeof request);
  // The whole output is requested: a 1920 by 1080 world gives 0, 0, 1920, 1080.
  request.rect = HostRect{0, 0, output.width, output.height};
  request.channels = 0xF;

  PreRenderInput pre_in;
  std::memset(&pre_in, 0, sizeof pre_in);
  pre_in.output_request = request;
  pre_in.depth = int16_t(depth);
  PreRenderOutput pre_out;
  std::memset(&pre_out, 0, sizeof pre_out);
  PF_PreRenderExtra pre_extra{&pre_in, &pre_out, &h.pre_render_callbacks()};

  RenderResult local;
  // With a null result the same code fills a local record. The reset clears whatever a reused
  // record held from an earlier frame.
  RenderResult& r = result ? *result : local;
  r = RenderResult{};

  CallContext pre;
  InitContext(pre, *effect_, this);
  // This makes Dispatch put the input in slot 0. The render context below points at the same
  // state, so what pre-render checked out is still known there.
  pre.render = &state;
  r.pre_render_err = Dispatch(pre, PF_Cmd_SMART_PRE_RENDER, &pre_extra, nullptr, current_time);
  r.pre_render_output = pre_out;
  r.checkout_result = state.checkout;
  r.out = pre.out;

  // After a failed pre-render no render command is sent, and r.out remains the pre-render reply.
  if (r.pre_render_err == PF_Err_NONE) {
    SmartRenderInput render_in;
    std::memset(&render_in, 0, sizeof render_in);
    render_in.output_request = request;
    render_in.depth = int16_t(depth);
    render_in.pre_render_data = pre_out.pre_render_data;
    PF_SmartRenderExtra render_extra{&render_in, &h.smart_render_callbacks()};
    CallContext ctx;
    InitContext(ctx, *effect_, this);
    ctx.render = &state;
    // The output argument is null; the world to be filled is carried in state.output.
    r.render_err = Dispatch(ctx, PF_Cmd_SMART_RENDER, &render_extra, nullptr, current_time);
    r.out = ctx.out;
    if (state.pixels_checked_out != 0) {
      // The host takes the pixels back after the command; checking in is optional.
      state.pixels_checked_out = 0;
    }
  }
  // Outside the branch above, so data left by a failed pre-render is released too, and after the
  // render command, which still receives it.
  if (pre_out.pre_render_data != nullptr && pre_out.delete_pre_render_data != nullptr) {
    pre_out.delete_pre_render_data(pre_out.pre_render_data);
  }
  return r.err();
}

// ---------------------------------------------------------------------------------------------------
// Layer, composition, project

EffectInstance& Layer::AddEffect(Effect& effect, bool sequence_setup) {
  // Must come before the instance is made, because its constructor copies param_defs.
  effect.EnsureSetup();
  effects_.push_back(std::unique_ptr<EffectInstance>(new EffectInstance(effect, *this)));
  EffectInstance& instance = *effects_.back();
  if (sequence_setup) instance.SequenceSetup();
  return instance;
}

// Setdown needs the live instance, so it comes before the erase, which destroys it and leaves the
// caller's reference dangling.
void Layer::RemoveEffect(EffectInstance& instance) {
  if (instance.SequenceData() != nullptr) instance.SequenceSetdown();
  std::erase_if(effects_, [&](const std::unique_ptr<EffectInstance>& e) { return e.get() == &instance; });
}

Composition::Composition(Project& project, std::string name, const ColorSettings& settings)
    : project_(&project), name_(std::move(name)) {
  // Making a composition therefore also switches the color library's default to its settings.
  SetSettings(settings);
}

Composition::~Composition() = default;

// Returns a copy under the lock, because a render may read the settings while another thread
// replaces them.
ColorSettings Composition::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void Composition::SetSettings(const ColorSettings& settings) {
  {
    std::lock_guard lock(mutex_);
    settings_ = settings;
  }
  // The color library is called with the lock already released. A missing working space becomes an
  // empty string.
  PF_ColorSettings color;
  color.workingGamma = settings.working_gamma;
  color.workingSpace = settings.working_space ? UTF8ToUTF16(*settings.working_space) : Pelkit::UTF16String();
  color.sceneReferredCompensation = settings.scene_referred;
  SetColorSettings(color);
  // Keeps the remembered value in step with the library, so the next render with this setting
  // finds it unchanged.
  project_->host_->impl().scene_referred_set.store(settings.scene_referred ? 1 : 0);
  och::SetDefaultSceneReferred(settings.scene_referred);
}

Layer& Composition::AddLayer(std::string name) {
  // Built before the lock is taken, so searches on other threads wait only while the list itself
  // changes.
  std::unique_ptr<Layer> layer(new Layer(*this, std::move(name)));
  std::lock_guard lock(project_->host_->impl().structure_mutex);
  layers_.push_back(std::move(layer));
  return *layers_.back();
}

Composition& Project::AddComposition(std::string name, const ColorSettings& settings) {
  // The constructor calls SetSettings and so the color library; building first keeps that work
  // outside structure_mutex.
  std::unique_ptr<Composition> comp(new Composition(*this, std::move(name), settings));
  std::lock_guard lock(host_->impl().structure_mutex);
  comps_.push_back(std::move(comp));
  return *comps_.back();
}

// Takes no lock, so it belongs on the thread that changes the lists. The pointers do not own, and
// each is good only until its effect is removed.
std::vector<EffectInstance*> Project::Instances() const {
  std::vector<EffectInstance*> all;
  for (auto& comp : comps_) {
    for (auto& layer : comp->layers()) {
      for (auto& instance : layer->effects()) all.push_back(instance.get());
    }
  }
  return all;
}

}  // namespace corvane
