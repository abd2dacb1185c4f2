// The C functions the host hands to the module: interaction and utility callbacks, the basic suite,
// the nine suites and the smart-render callbacks. Each one records its call and honours the faults.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/Xo.h"
#include "platform/host/HostInternal.h"
#include "platform/kro/KROProcs.h"
#include "platform/qbx/Bridge.h"

namespace corvane {
namespace {

// The module calls back into the host through these functions, which Install places in the
// callback records and FindSuite finds in the suite tables. A callback takes the current Host,
// turns the effect reference into the CallContext of the running command, and works on that
// context, its instance or its render state. Programmed faults can replace an answer with an
// error, and calls that break the protocol are noted as misuses. What is handed out is counted or
// registered, so that the matching check-in, release or dispose call can be checked against it.
// Faults are read under fault_mutex, while string tables, suite counts and profiles are kept under
// mutex.
constexpr int32_t kSuiteNotFound = 0x21537546;   // '!SuF'

// The callbacks dereference the result without a test, so a host must be current whenever the
// module can call back.
Host* H() noexcept { return Host::Current(); }

// Builds the entry only when recording is on: the hot callbacks (progress, check-outs) stay cheap.
template <class MakeEntry>
void Log(Host& host, MakeEntry&& make) {
  if (host.CallLogging()) host.Record(make());
}

// Turns an effect reference into its context and notes a misuse under the callback's name when it
// is not one. The result can be null: some callbacks answer with an error then, while others, such
// as DisposeWorldCb, go on because they need nothing from the context.
CallContext* Require(Host& host, EffectRef effect, const char* who) {
  CallContext* ctx = HostCallbacks::Context(effect);
  if (ctx == nullptr) host.impl().Misuse(std::string(who) + " was called with an effect reference the host did not give");
  return ctx;
}

// Cuts a NUL-terminated text in place so that no UTF-8 sequence is split at its end.
void TrimPartialUTF8(char* text, std::size_t length) {
  // The walk back passes the continuation bytes at the end and stops just after the byte that
  // should lead them.
  std::size_t end = length;
  std::size_t start = end;
  while (start > 0 && (uint8_t(text[start - 1]) & 0xC0) == 0x80) --start;   // continuation bytes
  // The text is empty or holds nothing but continuation bytes, so there is no lead byte to judge.
  if (start == 0) return;
  const auto lead = uint8_t(text[start - 1]);
  std::size_t need = (lead & 0x80) == 0 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  // Compares the bytes present with the bytes the lead byte calls for. If a three-byte character
  // was cut after two bytes at length 255, the lead is at index 253, 255 - 253 = 2 is less than 3,
  // and the text now ends at index 253. A complete last character stays.
  if ((lead & 0x80) != 0 && end - (start - 1) < need) text[start - 1] = '\0';
}

// Room left in the message text of the running command when dest lies inside it; 0 otherwise.
std::size_t MessageRoom(const char* dest) {
  // The destination comes without an effect reference, so the message buffer is found through the
  // command that is running now.
  CallContext* ctx = CurrentContext();
  if (ctx == nullptr) return 0;
  const char* begin = ctx->out.message;
  const char* end = begin + sizeof(ctx->out.message);
  if (dest < begin || dest >= end) return 0;
  // The room includes the terminator. A destination 100 bytes into the message has 100 bytes less
  // than the whole array, which matters when the module appends to a message it has begun.
  return std::size_t(end - dest);
}

// ---------------------------------------------------------------------------------------------------
// Interaction callbacks

PF_Err CheckoutParam(EffectRef effect, ParamIndex index, int32_t what_time, int32_t time_step,
                     uint32_t time_scale, PF_ParamDef* param) {
  Host& host = *H();
  Log(host, [&] { return std::string("checkout_param index=" + std::to_string(index) + " time=" + std::to_string(what_time) + "/" +
                std::to_string(time_step) + "/" + std::to_string(time_scale)); });
  CallContext* ctx = Require(host, effect, "checkout_param");
  if (ctx == nullptr || param == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  {
    // The fault is looked up before the index is checked, so an error can be programmed for any
    // index, even one the effect does not have.
    std::lock_guard lock(host.impl().fault_mutex);
    auto it = host.faults().checkout_param_errors.find(index);
    if (it != host.faults().checkout_param_errors.end()) return it->second;
  }
  // The sign is tested first, because a negative index cast to size_t would become a huge number.
  if (index < 0 || std::size_t(index) >= ctx->params.size()) return Err_BadParamIndex;
  // Index 0, the input layer, and commands without an instance are answered from the context's own
  // list.
  if (ctx->instance != nullptr && index > 0) {
    *param = ctx->instance->Param(index);   // the value now, not the one at the start of the command
  } else {
    *param = ctx->params[std::size_t(index)];
  }
  // Counted on success only, so the module owes no check-in for a check-out that failed.
  ++ctx->params_checked_out;
  return PF_Err_NONE;
}

PF_Err CheckinParam(EffectRef effect, PF_ParamDef* param) {
  Host& host = *H();
  Log(host, [&] { return std::string("checkin_param"); });
  CallContext* ctx = Require(host, effect, "checkin_param");
  if (ctx == nullptr || param == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // Check-ins are matched by number and not by parameter: the definition passed in is not compared
  // with the one checked out. One check-in too many is reported and leaves the count at zero.
  if (ctx->params_checked_out <= 0) {
    host.impl().Misuse("checkin_param without a parameter checked out");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  --ctx->params_checked_out;
  return PF_Err_NONE;
}

PF_Err AddParam(EffectRef effect, ParamIndex index, PF_ParamDef* def) {
  Host& host = *H();
  CallContext* ctx = Require(host, effect, "add_param");
  std::ostringstream entry;
  entry << "add_param index=" << index;
  if (def != nullptr) {
    // The name comes from the module and may fill its array without a terminator, so the length is
    // bounded by the array size.
    entry << " type=" << def->kind << " name=" << std::string(def->name, strnlen(def->name, sizeof def->name));
  }
  host.Record(entry.str());
  if (ctx == nullptr || def == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // The list of added parameters belongs to parameter setup, so a later call is refused before it
  // can change anything.
  if (ctx->cmd != PF_Cmd_PARAMS_SETUP) {
    host.impl().Misuse("add_param outside parameter setup");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // Counted before the fault test, which makes add_param_fail_at 1-based: with the value 3 the
  // first two calls pass this point and the third returns the programmed code. Zero switches the
  // fault off.
  ++ctx->add_param_calls;
  {
    std::lock_guard lock(host.impl().fault_mutex);
    if (host.faults().add_param_fail_at > 0 && ctx->add_param_calls == host.faults().add_param_fail_at) {
      return host.faults().add_param_fail_code;
    }
  }
  // The host's copy: the texts the definition points at are copied now.
  PF_ParamDef copy = *def;
  // Forces an end on a name that fills the whole array, so later readers can treat it as a C
  // string.
  copy.name[sizeof copy.name - 1] = '\0';
  // The copied definition still points at the module's texts. KeepText gives the pointer to store
  // instead, and a null text stays null.
  auto keep = [&](const char* text) -> const char* {
    if (text == nullptr) return nullptr;
    return ctx->effect->KeepText(text);
  };
  // The value is a union, so the kind has to be tested before a text pointer in it is read.
  if (copy.kind == PF_Param_POPUP) copy.popup.items = keep(copy.popup.items);
  if (copy.kind == PF_Param_CHECKBOX) copy.checkbox.label = keep(copy.checkbox.label);
  // Index 0 is the input layer; -1 appends, and so does the next free index.
  const auto next = ParamIndex(ctx->added_params.size() + 1);
  // With two parameters already added, next is 3, so 3 and -1 are accepted while 2 or 4 is
  // refused. The list therefore has no gaps and no parameter is declared twice.
  if (index != -1 && index != next) return Err_BadParamIndex;
  ctx->added_params.push_back(copy);
  return PF_Err_NONE;
}

PF_Err Abort(EffectRef effect) {
  Host& host = *H();
  // The result is not used: a wrong reference is noted as a misuse, but the answer depends on the
  // cancel request alone.
  Require(host, effect, "abort");
  return host.CancelRequested() ? Err_Cancelled : PF_Err_NONE;
}

PF_Err Progress(EffectRef effect, int32_t count, int32_t total) {
  Host& host = *H();
  Log(host, [&] { return std::string("progress count=" + std::to_string(count) + " total=" + std::to_string(total)); });
  CallContext* ctx = Require(host, effect, "progress");
  // Numbers the calls of this command from 0, so a fault set by call number with progress_at 0
  // hits the first one. The count also advances on calls that end in a cancel.
  const long call = ctx ? ctx->progress_calls++ : 0;
  // A cancel request comes before the hook and the programmed fault, so neither can hide it.
  if (host.CancelRequested()) return Err_Cancelled;
  // Called once a row: without a hook or a progress fault it takes no lock. Faults are set while no
  // command runs, so reading them here races with nothing.
  if (host.impl().progress_hooked.load(std::memory_order_relaxed)) {
    // The shared pointer is copied under the lock and called after the lock is released. The
    // function stays alive if the hook is replaced meanwhile, and it can itself use code that
    // takes fault_mutex.
    std::shared_ptr<const std::function<PF_Err(int32_t, int32_t)>> hook;
    {
      std::lock_guard lock(host.impl().fault_mutex);
      hook = host.impl().progress_hook;
    }
    if (hook) {
      PF_Err err = (*hook)(count, total);
      if (err != PF_Err_NONE) return err;
    }
  }
  const HostFaults& faults = host.faults();
  // A negative progress_at means no fault. Otherwise one of total, count or call number is
  // compared for equality: by Count with progress_at 10, the call that reports count 10 fails and
  // the calls before it pass.
  if (faults.progress_at >= 0) {
    const long value = faults.progress_by == HostFaults::ProgressBy::Total ? total
                       : faults.progress_by == HostFaults::ProgressBy::Count ? count
                                                                             : call;
    if (value == faults.progress_at) return faults.progress_code;
  }
  return PF_Err_NONE;
}

// The variable works both ways: it comes in holding the address of the module's table descriptor
// and goes out holding the context number that LstrGet and LstrRelease expect. On an error it
// keeps the address.
PF_Err LstrRegister(uint64_t* table_var, int32_t number) {
  Host& host = *H();
  Log(host, [&] { return std::string("lstr_register number=" + std::to_string(number)); });
  {
    std::lock_guard lock(host.impl().fault_mutex);
    if (host.faults().lstr_register_error != PF_Err_NONE) return host.faults().lstr_register_error;
  }
  if (table_var == nullptr || *table_var == 0 || number != kLocalizedStringTableNumber) {
    host.impl().Misuse("lstr_register with no table or a wrong number");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const auto* table = reinterpret_cast<const StringTableDescriptor*>(uintptr_t(*table_var));
  if (table->entries == nullptr || table->count == 0) return PF_Err_BAD_CALLBACK_PARAM;
  // The texts are converted and collected before the lock is taken, so the mutex is held only to
  // number and store the finished record.
  StringTableRecord record;
  for (uint64_t i = 0; i < table->count; ++i) {
    const char* key = table->entries[i].key;
    // Texts are stored in table order up to this entry, so the number passed to LstrGet is the
    // position of its entry in the module's table.
    if (key == nullptr) break;   // the end entry
    record.texts.push_back(Xo_ZStringToMBString(key));
  }
  std::lock_guard lock(host.impl().mutex);
  // A new number for each registration, so registering the same table twice gives two contexts
  // that are released separately.
  const uint64_t context = host.impl().next_table++;
  host.impl().tables.emplace(context, std::move(record));
  *table_var = context;
  return PF_Err_NONE;
}

// An unknown context or a number out of range gives an empty text instead of null, so the caller
// has a string to read in either case.
const char* LstrGet(uint64_t context, int32_t number, int32_t, int32_t) {
  Host& host = *H();
  Log(host, [&] { return std::string("lstr_get number=" + std::to_string(number)); });
  std::lock_guard lock(host.impl().mutex);
  auto it = host.impl().tables.find(context);
  if (it == host.impl().tables.end() || number < 0 || std::size_t(number) >= it->second.texts.size()) {
    host.impl().misuses.push_back("lstr_get of string " + std::to_string(number) + " with an unknown context");
    return "";
  }
  // The pointer leads into the stored record and is valid until LstrRelease erases that table.
  return it->second.texts[std::size_t(number)].c_str();
}

void LstrRelease(uint64_t* context_var) {
  Host& host = *H();
  Log(host, [&] { return std::string("lstr_release"); });
  if (context_var == nullptr) {
    host.impl().Misuse("lstr_release with a null variable");
    return;
  }
  std::lock_guard lock(host.impl().mutex);
  // The variable is cleared only when a table was erased. LstrRegister refuses a variable that
  // holds 0, so the descriptor's address must be put back before registering again.
  if (host.impl().tables.erase(*context_var) == 0) {
    host.impl().misuses.push_back("lstr_release of a string table that is not registered");
    return;
  }
  *context_var = 0;
}

// ---------------------------------------------------------------------------------------------------
// Utility callbacks

HostHandle NewHandleCb(uint64_t size) {
  Host& host = *H();
  Log(host, [&] { return std::string("new_handle size=" + std::to_string(size)); });
  // Sizes above 2^40 bytes (1 TiB) are answered with null, as a failed allocation, without asking
  // the host for the memory.
  if (size > (uint64_t(1) << 40)) return nullptr;
  return host.NewHandle(std::size_t(size));
}

void* LockHandle(HostHandle handle) {
  Host& host = *H();
  Log(host, [&] { return std::string("lock_handle"); });
  if (!host.IsHandleAlive(handle)) {
    host.impl().Misuse("lock_handle of a handle that the host does not know");
    return nullptr;
  }
  {
    std::lock_guard lock(host.impl().fault_mutex);
    // A countdown held in the faults themselves: with the value 2 two locks succeed, the third
    // returns null, and so do later ones because the value stays at 0. A lock of an unknown handle
    // returns earlier and does not use up a step.
    if (std::optional<int>& after = host.faults().lock_handle_fails_after) {
      if (*after <= 0) return nullptr;
      --*after;
    }
  }
  return *handle;
}

// Locking leaves no state on the handle here, so unlocking has nothing to undo and serves only to
// check that the handle is known.
void UnlockHandle(HostHandle handle) {
  Host& host = *H();
  Log(host, [&] { return std::string("unlock_handle"); });
  if (!host.IsHandleAlive(handle)) host.impl().Misuse("unlock_handle of a handle that the host does not know");
}

void DisposeHandleCb(HostHandle handle) {
  Host& host = *H();
  Log(host, [&] { return std::string("dispose_handle"); });
  host.DisposeHandle(handle);
}

uint64_t GetHandleSize(HostHandle handle) {
  Host& host = *H();
  Log(host, [&] { return std::string("get_handle_size"); });
  if (!host.IsHandleAlive(handle)) {
    host.impl().Misuse("get_handle_size of a handle that the host does not know");
    return 0;
  }
  {
    std::lock_guard lock(host.impl().fault_mutex);
    // The programmed size replaces the real one for live handles only. An unknown handle has
    // already been answered with 0.
    if (host.faults().handle_size_answer) return *host.faults().handle_size_answer;
  }
  return host.HandleSize(handle);
}

// Ends in the same DisposeWorldRecord as function 2 of the world suite, so both ways of disposing
// follow the same rules. A wrong effect reference is noted, but the world is still passed on.
PF_Err DisposeWorldCb(EffectRef effect, PF_EffectWorld* world) {
  Host& host = *H();
  Log(host, [&] { return std::string("dispose_world"); });
  Require(host, effect, "dispose_world");
  return DisposeWorldRecord(host, world);
}

// No buffer size is passed, so the limit is that of the message text: the buffer must have room
// for kMessageTextChars + 1 bytes. A null buffer or format gives -1.
int Sprintf(char* buffer, const char* format, ...) {
  Host& host = *H();
  Log(host, [&] { return std::string(std::string("sprintf format=") + (format ? format : "(null)")); });
  if (buffer == nullptr || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, kMessageTextChars + 1, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, so a larger value means the text
  // was cut. The length after trimming is returned then, because the module may use it to find the
  // end of the text.
  if (written > kMessageTextChars) {
    TrimPartialUTF8(buffer, kMessageTextChars);
    return int(std::strlen(buffer));
  }
  return written;
}

char* Strcpy(char* dest, const char* src) {
  Host& host = *H();
  Log(host, [&] { return std::string(std::string("strcpy text=") + (src ? src : "(null)")); });
  if (dest == nullptr) return dest;
  if (src == nullptr) src = "";
  const std::size_t room = MessageRoom(dest);
  // Outside the message text the size of the destination is unknown, and the caller must have made
  // it large enough for the whole source.
  if (room == 0) return std::strcpy(dest, src);
  // One byte of the room is kept for the terminator: with 10 bytes left, at most 9 are copied.
  const std::size_t length = std::min(std::strlen(src), room - 1);
  std::memcpy(dest, src, length);
  dest[length] = '\0';
  // A split character can only come from a cut, so a text copied whole is left as it is.
  if (length < std::strlen(src)) TrimPartialUTF8(dest, length);
  return dest;
}

// ---------------------------------------------------------------------------------------------------
// Basic suite

int32_t AcquireSuite(const char* name, int32_t version, const void** suite) {
  Host& host = *H();
  const std::string text = name ? name : "";
  Log(host, [&] { return std::string("AcquireSuite name=" + text + " version=" + std::to_string(version)); });
  // Past this test the caller's pointer is cleared first, so it does not keep an old suite when
  // the acquisition fails.
  if (suite == nullptr) return kSuiteNotFound;
  *suite = nullptr;
  int32_t error_with_pointer = 0;
  {
    std::lock_guard lock(host.impl().fault_mutex);
    // A suite listed as missing is refused before the other sources are consulted, even if it has
    // been replaced.
    if (host.faults().missing_suites.count(text)) return kSuiteNotFound;
    auto it = host.faults().suite_error_with_pointer.find(text);
    if (it != host.faults().suite_error_with_pointer.end()) error_with_pointer = it->second;
  }
  const void* found = nullptr;
  {
    std::lock_guard lock(host.impl().mutex);
    auto it = host.impl().replaced.find({text, version});
    // A replacement registered for exactly this name and version takes precedence over the
    // built-in table.
    if (it != host.impl().replaced.end()) found = it->second;
  }
  if (found == nullptr) found = HostCallbacks::FindSuite(text, version);
  if (found == nullptr) return kSuiteNotFound;
  *suite = found;
  // An acquisition that reports an error did not happen, whatever pointer it left behind.
  if (error_with_pointer != 0) return error_with_pointer;
  std::lock_guard lock(host.impl().mutex);
  // Counted per name and version. Acquiring a suite twice therefore asks for two releases.
  ++host.impl().acquired[{text, version}];
  return 0;
}

int32_t ReleaseSuite(const char* name, int32_t version) {
  Host& host = *H();
  const std::string text = name ? name : "";
  Log(host, [&] { return std::string("ReleaseSuite name=" + text + " version=" + std::to_string(version)); });
  // Read in a scope of its own, so fault_mutex is released before mutex is taken and the two are
  // not held together.
  bool errored = false;
  {
    std::lock_guard lock(host.impl().fault_mutex);
    errored = host.faults().suite_error_with_pointer.count(text) != 0;
  }
  std::lock_guard lock(host.impl().mutex);
  auto it = host.impl().acquired.find({text, version});
  if (it == host.impl().acquired.end() || it->second <= 0) {
    // A release after an acquisition that reported an error (but filled the pointer) is expected.
    if (!errored) host.impl().misuses.push_back("suite \"" + text + "\" released without being acquired");
    // Both cases return the same error. The exemption concerns only the misuse note.
    return kSuiteNotFound;
  }
  // The entry disappears with the last release: after two acquisitions the count goes from 2 to 1,
  // then the entry is erased, and a third release counts as not acquired.
  if (--it->second == 0) host.impl().acquired.erase(it);
  return 0;
}


// ---------------------------------------------------------------------------------------------------
// Suites

PF_Err FaultOf(Host& host, PF_Err HostFaults::*field) {
  // Takes the fault as a pointer to member, so the callbacks share one way of reading an error
  // code under the lock.
  std::lock_guard lock(host.impl().fault_mutex);
  return host.faults().*field;
}

PF_Err UpdateParamUI(EffectRef effect, ParamIndex index, const PF_ParamDef* def) {
  Host& host = *H();
  std::ostringstream entry;
  entry << "PF_UpdateParamUI index=" << index;
  if (def != nullptr) {
    if (def->kind == ParamKind_FloatSlider) {
      entry << " value=" << def->slider.value;
    } else {
      // For popups and checkboxes alike the first 32-bit word of the union is the value, so
      // reading the popup member serves both.
      entry << " value=" << def->popup.value;
    }
  }
  host.Record(entry.str());
  if (PF_Err err = FaultOf(host, &HostFaults::update_param_ui_error)) return err;
  CallContext* ctx = Require(host, effect, "PF_UpdateParamUI");
  if (ctx == nullptr || def == nullptr || ctx->instance == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  EffectInstance& instance = *ctx->instance;
  // Index 0 is the input layer, which has no value to change here.
  if (index <= 0 || index >= instance.NumParams()) return Err_BadParamIndex;
  const PF_ParamDef stored = instance.Param(index);
  // The kind decides which union member is read below, so a definition of another kind would set a
  // value taken from the wrong bytes.
  if (stored.kind != def->kind) return PF_Err_BAD_CALLBACK_PARAM;
  switch (def->kind) {
    case PF_Param_POPUP:
      instance.SetPopup(index, def->popup.value);
      break;
    case PF_Param_CHECKBOX:
      instance.SetCheckbox(index, def->checkbox.value != 0);
      break;
    case ParamKind_FloatSlider:
      instance.SetFloat(index, def->slider.value);
      break;
    // Other kinds have no value to store and are accepted without a change.
    default:
      break;
  }
  return PF_Err_NONE;
}

PF_Err SetProjectDirty() {
  Host& host = *H();
  Log(host, [&] { return std::string("PF_SetProjectDirty"); });
  if (PF_Err err = FaultOf(host, &HostFaults::set_project_dirty_error)) return err;
  // This suite function gets no effect reference, so the project is reached through the running
  // command. Outside a command, or in one without an instance, the call succeeds and marks
  // nothing.
  CallContext* ctx = CurrentContext();
  if (ctx != nullptr && ctx->instance != nullptr) {
    ctx->instance->layer().composition().project().MarkDirty();
  }
  return PF_Err_NONE;
}

PF_Err SetOptionsButtonName(EffectRef effect, const char* name) {
  Host& host = *H();
  Log(host, [&] { return std::string(std::string("PF_SetOptionsButtonName name=") + (name ? name : "(null)")); });
  if (PF_Err err = FaultOf(host, &HostFaults::set_options_button_name_error)) return err;
  CallContext* ctx = Require(host, effect, "PF_SetOptionsButtonName");
  if (ctx == nullptr || name == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // Stored on the effect and not on the instance, so one name serves all instances of that effect.
  ctx->effect->options_button_name = name;
  return PF_Err_NONE;
}

QBXGetProcEntry bridge_entry() {
  Host& host = *H();
  Log(host, [&] { return std::string("GetQBXProcEntry"); });
  return qbx::Bridge::LookupEntry();
}

PF_Err GetConstSequenceData(EffectRef effect, ConstHostHandle* sequence_data) {
  Host& host = *H();
  Log(host, [&] { return std::string("const_sequence_data"); });
  CallContext* ctx = Require(host, effect, "const_sequence_data");
  if (sequence_data == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *sequence_data = nullptr;
  // Two different faults: an error code, or success with a null handle. The second stands for an
  // instance without sequence data, which the module has to handle separately from a failure.
  bool give_null = false;
  PF_Err err = PF_Err_NONE;
  {
    std::lock_guard lock(host.impl().fault_mutex);
    err = host.faults().sequence_data_error;
    give_null = host.faults().sequence_data_null;
  }
  if (err != PF_Err_NONE) return err;
  if (ctx == nullptr || ctx->instance == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // The cast adds const to the instance's handle and makes no copy, so the module reads the same
  // block and does not own it.
  if (!give_null) *sequence_data = reinterpret_cast<ConstHostHandle>(ctx->instance->SequenceData());
  return PF_Err_NONE;
}

PF_Err NewWorld(EffectRef effect, int32_t width, int32_t height, bool clear_pix,
                PixelFormat pixel_format, PF_EffectWorld* world) {
  Host& host = *H();
  Log(host, [&] { return std::string("new_world width=" + std::to_string(width) + " height=" + std::to_string(height) +
                " format=" + FourCCText(pixel_format)); });
  if (PF_Err err = FaultOf(host, &HostFaults::new_world_error)) return err;
  Require(host, effect, "new_world");
  const PF_Err err = NewWorldRecord(host, width, height, clear_pix != 0, pixel_format, 0, world);
  if (err == PF_Err_NONE) {
    std::lock_guard lock(host.impl().fault_mutex);
    // Simulates a world created without pixel memory: the call reports success while data is null.
    // The world still has to be disposed of.
    if (host.faults().new_world_without_pixels) world->data = nullptr;
  }
  return err;
}

PF_Err DisposeWorld(EffectRef effect, PF_EffectWorld* world) {
  Host& host = *H();
  Log(host, [&] { return std::string("dispose_world"); });
  Require(host, effect, "dispose_world");
  return DisposeWorldRecord(host, world);
}

PF_Err GetPixelFormat(const PF_EffectWorld* world, PixelFormat* pixel_format) {
  Host& host = *H();
  Log(host, [&] { return std::string("get_pixel_format"); });
  if (world == nullptr || pixel_format == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  {
    std::lock_guard lock(host.impl().fault_mutex);
    // The override answers for any world, including one whose format the host could not tell.
    if (host.faults().pixel_format_override) {
      *pixel_format = *host.faults().pixel_format_override;
      return PF_Err_NONE;
    }
  }
  const PixelFormat format = host.WorldFormat(*world);
  if (format == PixelFormat_Unknown) return PF_Err_BAD_CALLBACK_PARAM;
  *pixel_format = format;
  return PF_Err_NONE;
}

Composition* FindComposition(Host& host, const void* comp) {
  std::lock_guard lock(host.impl().structure_mutex);
  for (auto& project : host.projects()) {
    for (auto& c : project->compositions()) {
      // The caller's pointer is compared and not dereferenced, so a foreign one is simply not
      // found. The cast to the base class comes first because the module holds a QEM_CompItem
      // address, which can differ from that of the Composition.
      if (static_cast<const QEM_CompItem*>(c.get()) == comp) return c.get();
    }
  }
  return nullptr;
}

Layer* FindLayer(Host& host, const void* layer) {
  std::lock_guard lock(host.impl().structure_mutex);
  for (auto& project : host.projects()) {
    for (auto& c : project->compositions()) {
      for (auto& l : c->layers()) {
        // Compares with the plain Layer address, which is what GetEffectLayer hands out as the
        // layer reference.
        if (l.get() == layer) return l.get();
      }
    }
  }
  return nullptr;
}

// Gives the module a new profile object on each successful call, even for the same composition,
// and registers it so that DisposeProfile can recognise it. A composition without a working space
// is no error: it gets an object that wraps a null profile.
PF_Err GetCompWorkingSpaceProfile(void* reserved, QEM_CompItem* comp_item, const OCH_KRO_Profile** profile) {
  Host& host = *H();
  Log(host, [&] { return std::string("comp_working_space_profile"); });
  if (PF_Err err = FaultOf(host, &HostFaults::color_settings_error)) return err;
  if (reserved != nullptr || profile == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *profile = nullptr;
  Composition* comp = FindComposition(host, comp_item);
  if (comp == nullptr) {
    host.impl().Misuse("comp_working_space_profile of a composition the host does not know");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  const ColorSettings settings = comp->Settings();
  OCH_KRO_Profile* object = nullptr;
  std::string label = "(none)";
  if (settings.working_space && !settings.working_space->empty()) {
    // Exceptions end here as error codes, because the caller reaches this function through a C
    // function pointer and expects a PF_Err.
    try {
      OCH_KRO_ProfilePtr found = OCH_KRO_GetProfileFromDescription(UTF8ToUTF16(*settings.working_space),
                                                                   OCH_KRO_ProfilePoolPtr(), true);
      KROProfile engine_profile = found ? found->GetProfile() : nullptr;
      // The new object needs a reference of its own, because found is destroyed at the end of this
      // block.
      if (engine_profile == nullptr || KRO_ReferenceProfileProc2(engine_profile) != kKRO_Err_None) {
        throw std::runtime_error("the profile could not be referenced");
      }
      try {
        object = new OCH_KRO_Profile(engine_profile);   // adopts the reference just added
      } catch (...) {
        // The constructor failed, so nobody adopted the added reference. It is given back before
        // the exception goes on to the outer handler.
        KRO_UnReferenceProfileProc2(engine_profile);
        throw;
      }
    } catch (const std::exception& e) {
      Host::ReportError("The working space \"" + *settings.working_space + "\" of composition \"" +
                        comp->name() + "\" is not available: " + e.what());
      return PF_Err_INTERNAL_STRUCT_DAMAGED;
    }
    label = *settings.working_space;
  } else {
    try {
      object = new OCH_KRO_Profile(nullptr);
    } catch (const std::bad_alloc&) {
      return PF_Err_OUT_OF_MEMORY;
    }
  }
  {
    std::lock_guard lock(host.impl().mutex);
    // Registered before the pointer is handed out, so every profile the module receives from here
    // can be disposed of.
    host.impl().color_profiles.emplace(object, label);
  }
  *profile = object;
  return PF_Err_NONE;
}

PF_Err DisposeProfile(const OCH_KRO_Profile* profile) {
  Host& host = *H();
  Log(host, [&] { return std::string("dispose_profile"); });
  {
    std::lock_guard lock(host.impl().mutex);
    // Erasing is also the ownership test: a second dispose of the same profile finds no entry and
    // is noted as a misuse, and the object is not deleted twice.
    if (host.impl().color_profiles.erase(profile) == 0) {
      host.impl().misuses.push_back("dispose_profile of a profile the suite did not hand out");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
  }
  // The entry is already gone and the lock released, so the profile's destructor runs outside the
  // mutex.
  delete profile;
  return PF_Err_NONE;
}

// The reference handed out is the address of the Layer itself, opaque to the module.
// GetLayerParentComp looks it up again before using it.
PF_Err GetEffectLayer(EffectRef effect, HostLayerRef* layer) {
  Host& host = *H();
  Log(host, [&] { return std::string("KXGP_GetEffectLayer"); });
  if (PF_Err err = FaultOf(host, &HostFaults::effect_layer_error)) return err;
  CallContext* ctx = Require(host, effect, "KXGP_GetEffectLayer");
  if (layer == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *layer = nullptr;
  if (ctx == nullptr || ctx->instance == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *layer = reinterpret_cast<HostLayerRef>(&ctx->instance->layer());
  return PF_Err_NONE;
}

PF_Err GetLayerParentComp(HostLayerRef layer_handle, QEM_CompItem** comp) {
  Host& host = *H();
  Log(host, [&] { return std::string("KXGP_GetLayerParentComp"); });
  if (PF_Err err = FaultOf(host, &HostFaults::layer_comp_error)) return err;
  if (comp == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *comp = nullptr;
  // The handle is searched for among the live layers before anything is read through it.
  Layer* layer = FindLayer(host, layer_handle);
  if (layer == nullptr) {
    host.impl().Misuse("KXGP_GetLayerParentComp of a layer the host does not know");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  *comp = &layer->composition();
  return PF_Err_NONE;
}

// ---------------------------------------------------------------------------------------------------
// Smart-render callbacks

HostRect Intersect(const HostRect& a, const HostRect& b) {
  HostRect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
            std::min(a.bottom, b.bottom)};
  // Rectangles that do not meet would get a negative size. For 100..200 against 0..50 left is 100
  // and right 50, so right becomes 100 and the width is 0.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// The pre-render half of the layer protocol: it reports rectangles and notes the check-out that
// CheckoutLayerPixels later demands. The time is only recorded, since the same input world answers
// for any time.
PF_Err CheckoutLayer(EffectRef effect, ParamIndex index, int32_t checkout_id, const RenderRequest* request,
                     int32_t what_time, int32_t time_step, uint32_t time_scale, LayerCheckoutResult* result) {
  Host& host = *H();
  std::ostringstream entry;
  entry << "checkout_layer index=" << index << " id=" << checkout_id << " time=" << what_time << "/" << time_step
        << "/" << time_scale;
  if (request != nullptr) {
    entry << " rect=" << request->rect.left << "," << request->rect.top << "," << request->rect.right << ","
          << request->rect.bottom;
  }
  host.Record(entry.str());
  CallContext* ctx = Require(host, effect, "checkout_layer");
  if (ctx == nullptr || ctx->render == nullptr || request == nullptr || result == nullptr) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // The input layer is the only layer that can be checked out here.
  if (index != 0) return Err_BadParamIndex;
  const PF_EffectWorld& input = *ctx->render->input;
  const HostRect full{0, 0, input.width, input.height};
  std::memset(result, 0, sizeof(*result));
  // For an input of 1920 by 1080 and a request of -10,-10 to 100,100 the result is 0,0 to 100,100,
  // while the maximum stays the full 1920 by 1080.
  result->result_rect = Intersect(request->rect, full);
  result->max_result_rect = full;
  result->width = input.width;
  result->height = input.height;
  ctx->render->checkout = *result;
  // A failing check-out still reports the layer's rectangles, so that a caller that copies them shows.
  if (PF_Err err = FaultOf(host, &HostFaults::pre_render_checkout_error)) return err;
  // Reached only without a fault, and set for id 0 alone, the one id CheckoutLayerPixels accepts.
  if (checkout_id == 0) ctx->render->layer_checked_out = true;
  return PF_Err_NONE;
}

PF_Err CheckoutLayerPixels(EffectRef effect, int32_t checkout_id, PF_EffectWorld** pixels) {
  Host& host = *H();
  Log(host, [&] { return std::string("checkout_layer_pixels id=" + std::to_string(checkout_id)); });
  if (PF_Err err = FaultOf(host, &HostFaults::layer_pixels_checkout_error)) return err;
  CallContext* ctx = Require(host, effect, "checkout_layer_pixels");
  if (ctx == nullptr || ctx->render == nullptr || pixels == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // Pixels are given out only after a successful CheckoutLayer with id 0 in the same render state,
  // which keeps the order of pre-render and render.
  if (checkout_id != 0 || !ctx->render->layer_checked_out) {
    host.impl().Misuse("checkout_layer_pixels of a layer not checked out in pre-render");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  *pixels = const_cast<PF_EffectWorld*>(ctx->render->input);
  ++ctx->render->pixels_checked_out;
  return PF_Err_NONE;
}

PF_Err CheckinLayerPixels(EffectRef effect, int32_t checkout_id) {
  Host& host = *H();
  Log(host, [&] { return std::string("checkin_layer_pixels id=" + std::to_string(checkout_id)); });
  CallContext* ctx = Require(host, effect, "checkin_layer_pixels");
  if (ctx == nullptr || ctx->render == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  // A check-in without a check-out is ignored here and the count stays at zero, unlike
  // CheckinParam, which reports it.
  if (ctx->render->pixels_checked_out > 0) --ctx->render->pixels_checked_out;
  return PF_Err_NONE;
}

// Gives the render's own output world, so what the module writes there is the result. No count is
// kept, as there is no matching check-in callback.
PF_Err CheckoutOutput(EffectRef effect, PF_EffectWorld** output) {
  Host& host = *H();
  Log(host, [&] { return std::string("checkout_output"); });
  if (PF_Err err = FaultOf(host, &HostFaults::output_checkout_error)) return err;
  CallContext* ctx = Require(host, effect, "checkout_output");
  if (ctx == nullptr || ctx->render == nullptr || output == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  *output = ctx->render->output;
  return PF_Err_NONE;
}

// The suite tables.
ParamUtilsSuiteV3 g_param_utils{&UpdateParamUI, {}};
// Here and in the tables below, the empty braces set the reserved positions to null.
AdvAppSuiteV1 g_adv_app{&SetProjectDirty, {}};
EffectUISuiteV1 g_effect_ui{&SetOptionsButtonName};
TextQBXSuiteV1 g_text_qbx{&bridge_entry};
SequenceDataSuiteV1 g_sequence_data{&GetConstSequenceData};
WorldSuiteV2 g_world{&NewWorld, &DisposeWorld, &GetPixelFormat};
// The order of the initialisers fixes the positions: three reserved slots put the first function
// at 4, and three more put the second at 8. Moving one would make the module call the wrong
// function.
ColorSettingsSuiteV3 g_color_settings{{}, &GetCompWorkingSpaceProfile, {}, &DisposeProfile};
PFInterfaceSuiteV1 g_pf_interface{&GetEffectLayer, {}};
LayerSuiteV11 g_layer{{}, &GetLayerParentComp, {}};

}  // namespace

// Name and version must both match exactly. A request for version 10 of the layer suite gets null
// although version 11 exists, and AcquireSuite turns that into its not-found code.
const void* HostCallbacks::FindSuite(const std::string& name, int32_t version) {
  struct Entry {
    const char* name;
    int32_t version;
    const void* suite;
  };
  static const Entry kSuites[] = {
      {kParamUtilsSuiteName, kParamUtilsSuiteVersion, &g_param_utils},
      {kAdvAppSuiteName, kAdvAppSuiteVersion, &g_adv_app},
      {kEffectUISuiteName, kEffectUISuiteVersion, &g_effect_ui},
      {kTextQBXSuiteName, kTextQBXSuiteVersion, &g_text_qbx},
      {kSequenceDataSuiteName, kSequenceDataSuiteVersion, &g_sequence_data},
      {kWorldSuiteName, kWorldSuiteVersion, &g_world},
      {kColorSettingsSuiteName, kColorSettingsSuiteVersion, &g_color_settings},
      {kPFInterfaceSuiteName, kPFInterfaceSuiteVersion, &g_pf_interface},
      {kLayerSuiteName, kLayerSuiteVersion, &g_layer},
  };
  for (const Entry& entry : kSuites) {
    if (name == entry.name && version == entry.version) return entry.suite;
  }
  return nullptr;
}

// The effect reference is the address of a CallContext, and the magic value confirms it. Anything
// else gives null, which Require reports.
CallContext* HostCallbacks::Context(EffectRef effect) noexcept {
  auto* ctx = reinterpret_cast<CallContext*>(effect);
  if (ctx == nullptr || ctx->magic != CallContext::kMagic) return nullptr;
  return ctx;
}

void HostCallbacks::Install(Host& host) {
  InteractCallbacks& inter = host.interact_callbacks();
  // Cleared first, so an entry without an assignment below is null and does not keep an earlier
  // function.
  inter = InteractCallbacks{};
  inter.check_out_param = &CheckoutParam;
  inter.check_in_param = &CheckinParam;
  inter.add_param = &AddParam;
  inter.should_stop = &Abort;
  inter.progress = &Progress;
  inter.lstr_register = &LstrRegister;
  inter.lstr_get = &LstrGet;
  inter.lstr_release = &LstrRelease;

  UtilityCallbacks& utils = host.util_callbacks();
  utils = UtilityCallbacks{};
  utils.new_handle = &NewHandleCb;
  utils.lock_handle = &LockHandle;
  utils.unlock_handle = &UnlockHandle;
  utils.dispose_handle = &DisposeHandleCb;
  utils.handle_size = &GetHandleSize;
  utils.dispose_world = &DisposeWorldCb;
  utils.text.format = &Sprintf;
  utils.text.copy = &Strcpy;

  // Unlike the two records above, the basic suite and the render callbacks are not cleared: only
  // the members named here change.
  BasicSuite& basic = host.basic_suite();
  basic.acquire = &AcquireSuite;
  basic.release = &ReleaseSuite;

  host.pre_render_callbacks().checkout_layer = &CheckoutLayer;
  host.smart_render_callbacks().checkout_layer_pixels = &CheckoutLayerPixels;
  host.smart_render_callbacks().checkin_layer_pixels = &CheckinLayerPixels;
  host.smart_render_callbacks().checkout_output = &CheckoutOutput;
}

}  // namespace corvane
