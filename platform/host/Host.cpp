// The reference host: module loading and registration, handles, worlds, live objects and logs.
#include "platform/host/Host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "host/Xo.h"
#include "platform/host/HostInternal.h"
#include "platform/host/HugePages.h"
#include "platform/kro/Engine.h"
#include "platform/och/ColorLibrary.h"
#include "platform/qbx/Bridge.h"
#include "platform/xo/Recycler.h"

namespace corvane {
namespace {

// The Host constructor claims this slot and the destructor frees it. Code that holds no Host
// pointer, such as World::reset and ReportError, finds the running host through it.
std::atomic<Host*> g_current{nullptr};
// Serialises the messages that ReportError prints to stderr while no host is running.
std::mutex g_orphan_errors_mutex;

// Travels through the module as the opaque host_ptr. It lives on the stack of LoadModule, so it is
// valid only while PluginDataEntryFunction runs.
struct RegistrationContext {
  Host* host;
  std::vector<std::unique_ptr<Effect>>* effects;
  void* module;
};

// The registration callback handed to PluginDataEntryFunction.
PF_Err RegisterEffect(void* host_ptr, const char* name_key, const char* match_name, const char* category_key,
                      const char* entry_point_name, int32_t kind, int32_t api_major, int32_t api_minor,
                      int32_t reserved_info) {
  auto* reg = static_cast<RegistrationContext*>(host_ptr);
  if (reg == nullptr || reg->host == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  Host& host = *reg->host;
  auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
  std::ostringstream entry;
  entry << "RegisterEffect name=" << text(name_key) << " match=" << text(match_name)
        << " category=" << text(category_key) << " entry=" << text(entry_point_name) << " kind=0x" << std::hex
        << kind << std::dec << " api=" << api_major << "." << api_minor << " reserved=" << reserved_info;
  host.Record(entry.str());

  // Scripted results are used up one per registration, PF_Err_NONE entries included. With
  // {PF_Err_NONE, E} queued, the first effect registers, the second gets E back and is dropped,
  // and the third registers again.
  PF_Err result = PF_Err_NONE;
  auto& results = host.faults().register_results;
  if (!results.empty()) {
    result = results.front();
    results.erase(results.begin());
  }
  if (result != PF_Err_NONE) return result;
  // This check comes after the log entry and the scripted result, so a call with null names is
  // still recorded and still uses up its entry in the queue.
  if (match_name == nullptr || entry_point_name == nullptr) return PF_Err_BAD_CALLBACK_PARAM;

  auto effect = std::make_unique<Effect>();
  effect->name_key = text(name_key);
  effect->display_name = Xo_ZStringToMBString(name_key);
  effect->match_name = text(match_name);
  effect->category_key = text(category_key);
  effect->category = Xo_ZStringToMBString(category_key);
  effect->entry_point_name = text(entry_point_name);
  effect->kind = kind;
  effect->api_major = api_major;
  effect->api_minor = api_minor;
  effect->reserved_info = reserved_info;
  effect->entry = reinterpret_cast<EffectEntryFn>(dlsym(reg->module, entry_point_name));
  // A missing entry point is reported but does not reject the effect. It stays in the list with a
  // null entry, which Shutdown tests before it sends a global setdown.
  if (effect->entry == nullptr) {
    Host::ReportError("The effect \"" + effect->display_name + "\" names the entry point \"" +
                      effect->entry_point_name + "\", which the module does not export.");
  }
  reg->effects->push_back(std::move(effect));
  return PF_Err_NONE;
}

}  // namespace

// Each thread has its own slot, null until that thread sets it. The reference lets a caller write
// to the slot as well as read it.
CallContext*& CurrentContext() noexcept {
  thread_local CallContext* context = nullptr;
  return context;
}

// Takes the mutex itself, so code that already holds it appends to misuses directly, as
// DisposeWorldRecord and DisposeHandle do.
void Host::Impl::Misuse(std::string what) {
  std::lock_guard lock(mutex);
  misuses.push_back(std::move(what));
}

// ---------------------------------------------------------------------------------------------------
// Host

Host::Host(HostOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  Host* expected = nullptr;
  // The compare-and-exchange lets one of two hosts built at the same time win. The loser throws
  // before the try block, so its cleanup can't clear the winner's slot.
  if (!g_current.compare_exchange_strong(expected, this)) {
    throw std::logic_error("Only one Host can run at a time; the previous one is still alive.");
  }
  try {
    // The bridge has to exist before the engine is published to it. Teardown runs the other way
    // round, engine first.
    bridge_ = std::make_unique<qbx::Bridge>();
    kro::EngineSettings settings;
    settings.profile_directories = options_.profile_directories;
    if (options_.add_system_directories) {
      for (auto& dir : kro::Engine::SystemProfileDirectories()) settings.profile_directories.push_back(dir);
    }
    if (options_.cache_profile_catalogue) settings.cache_directory = kro::Engine::DefaultCacheDirectory();
    engine_ = std::make_unique<kro::Engine>(std::move(settings));
    engine_->Publish(*bridge_);
    HostCallbacks::Install(*this);
    och::SetDefaultSceneReferred(true);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the work is undone here. Clearing the
    // slot lets a later Host be created.
    engine_.reset();
    bridge_.reset();
    g_current.store(nullptr);
    throw;
  }
}

Host::~Host() {
  // Destructors are noexcept by default, so an exception leaving Shutdown would end the process.
  // It is printed instead and the cleanup goes on.
  try {
    Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane: shutdown failed: %s\n", e.what());
  }
  // Normally empty after Shutdown, but projects can remain if it threw. They go before the effects
  // that their instances were made from.
  projects_.clear();
  default_project_ = nullptr;
  effects_.clear();
  // The entry pointers in the effects lead into the module's code, so the module is unloaded only
  // after the effects are gone.
  if (module_ != nullptr) dlclose(module_);
  module_ = nullptr;
  engine_.reset();
  bridge_.reset();
  // Whatever is still alive belongs to this host only; give the handles back.
  {
    std::lock_guard lock(impl_->mutex);
    // The data blocks come from calloc and are freed by hand; clearing the map then deletes the
    // records around them.
    for (auto& [handle, record] : impl_->handles) std::free(record->data);
    impl_->handles.clear();
    for (auto& [profile, text] : impl_->color_profiles) delete profile;
    impl_->color_profiles.clear();
  }
  // Released after the teardown above, so errors reported and worlds given back during it still
  // reach this host.
  g_current.store(nullptr);
}

Host* Host::Current() noexcept { return g_current.load(); }

// Load failures throw, while an error from the module's own registration is returned. In the
// second case the module stays loaded and the effects registered before the error are kept.
PF_Err Host::LoadModule(const std::filesystem::path& path) {
  if (module_ != nullptr) {
    throw std::runtime_error("A module is already loaded into this host; create a new host to load \"" +
                             path.string() + "\".");
  }
  // RTLD_NOW makes unresolved functions fail here rather than at their first call, and RTLD_LOCAL
  // keeps the module's symbols out of later lookups by other libraries.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error("The module \"" + path.string() + "\" could not be loaded: " +
                             (why ? why : "unknown reason") + ".");
  }
  auto entry = reinterpret_cast<PluginDataEntryFn>(dlsym(module, "PluginDataEntryFunction"));
  if (entry == nullptr) {
    dlclose(module);
    throw std::runtime_error("The module \"" + path.string() +
                             "\" has no PluginDataEntryFunction and offers no effects.");
  }
  // Stored only once the entry function has been found, so a failed attempt leaves the host free
  // to load another module.
  module_ = module;
  RegistrationContext reg{this, &effects_, module};
  for (auto& effect : effects_) effect->host_ = this;
  PF_Err err = entry(&reg, &RegisterEffect);
  // RegisterEffect does not set host_, so newly added effects get their host here, after the entry
  // function has returned.
  for (auto& effect : effects_) effect->host_ = this;
  Record("PluginDataEntryFunction result=" + std::to_string(err));
  return err;
}

// Compares match names exactly and returns null if none fits. Registration does not refuse
// duplicates; the one registered first is found.
Effect* Host::FindEffect(std::string_view match_name) const noexcept {
  for (auto& effect : effects_) {
    if (effect->match_name == match_name) return effect.get();
  }
  return nullptr;
}

Effect& Host::GetEffect(std::string_view match_name) const {
  Effect* effect = FindEffect(match_name);
  if (effect == nullptr) {
    throw std::runtime_error("No loaded module offers the effect \"" + std::string(match_name) + "\".");
  }
  return *effect;
}

// Goes from the inside out: sequence setdown for the instances, then destruction of the projects,
// then global setdown for the effects. shut_down_ is set only if none of these steps throws.
void Host::Shutdown() {
  for (auto& project : projects_) {
    for (EffectInstance* instance : project->Instances()) {
      if (instance->sequence_data_ != nullptr) instance->SequenceSetdown();
    }
  }
  // The projects are swapped out under the lock and destroyed after it is released, so their
  // destructors run without structure_mutex held.
  std::vector<std::unique_ptr<Project>> closed;
  {
    std::lock_guard lock(impl_->structure_mutex);
    closed.swap(projects_);
  }
  closed.clear();
  // This pointer does not own its project and would dangle now that the list is gone.
  default_project_ = nullptr;
  for (auto& effect : effects_) {
    // A global setdown goes only to an effect that had its global setup, has not been set down yet
    // and has an entry point to call.
    if (effect->global_setup_sent && !effect->global_setdown_sent && effect->entry != nullptr) {
      effect->GlobalSetdown();
    }
  }
  shut_down_ = true;
}

// ---------------------------------------------------------------------------------------------------
// Projects

Project& Host::NewProject(std::string name) {
  std::unique_ptr<Project> project(new Project(*this, std::move(name)));
  std::lock_guard lock(impl_->structure_mutex);
  projects_.push_back(std::move(project));
  return *projects_.back();
}

// The reference is dead once this returns, because the project is destroyed here. The default
// project is forgotten too, so DefaultComposition makes a new one when next asked.
void Host::CloseProject(Project& project) {
  for (EffectInstance* instance : project.Instances()) {
    if (instance->sequence_data_ != nullptr) instance->SequenceSetdown();
  }
  if (default_project_ == &project) default_project_ = nullptr;
  // Locals are destroyed in reverse order, so declaring this below the lock would run the
  // project's destructor with structure_mutex held.
  std::unique_ptr<Project> closed;   // goes away after the lock is given back
  std::lock_guard lock(impl_->structure_mutex);
  for (auto it = projects_.begin(); it != projects_.end(); ++it) {
    if (it->get() == &project) {
      closed = std::move(*it);
      projects_.erase(it);
      break;
    }
  }
}

// Creates the project and composition on first use; later calls return the same front composition
// while it exists.
Composition& Host::DefaultComposition() {
  if (default_project_ == nullptr) {
    default_project_ = &NewProject("Untitled");
  }
  if (default_project_->compositions().empty()) default_project_->AddComposition("Comp 1");
  return *default_project_->compositions().front();
}

EffectInstance& Host::NewInstance(std::string_view match_name) {
  // Looked up first, so an unknown match name throws before a default project, composition or
  // layer is created.
  Effect& effect = GetEffect(match_name);
  Composition& comp = DefaultComposition();
  if (comp.layers().empty()) comp.AddLayer("Layer 1");
  return comp.layers().front()->AddEffect(effect);
}

// ---------------------------------------------------------------------------------------------------
// Worlds

int PixelFormatDepth(PixelFormat format) noexcept {
  switch (format) {
    case PixelFormat_ARGB8:
      return 8;
    case PixelFormat_ARGB16:
    case PixelFormat_ARGB16_Alt:
      return 16;
    case PixelFormat_ARGBFloat:
    case PixelFormat_ARGBFloat_Alt:
      return 32;
    default:
      return 0;
  }
}

// Not a full inverse of PixelFormatDepth: PixelFormat_ARGB16_Alt has depth 16, which maps back to
// PixelFormat_ARGB16.
PixelFormat PixelFormatForDepth(int depth) noexcept {
  switch (depth) {
    case 8:
      return PixelFormat_ARGB8;
    case 16:
      return PixelFormat_ARGB16;
    case 32:
      return PixelFormat_ARGBFloat;
    default:
      return PixelFormat_Unknown;
  }
}

// Fills in the caller's world while the host's record owns the pixels. Every error return comes
// before the first write to the world, so a failed call leaves it as it was.
PF_Err NewWorldRecord(Host& host, int32_t width, int32_t height, bool clear, PixelFormat format,
                      int32_t row_padding, PF_EffectWorld* world) {
  if (world == nullptr || width < 0 || height < 0 || row_padding < 0) return PF_Err_BAD_CALLBACK_PARAM;
  const int depth = PixelFormatDepth(format);
  if (depth == 0) return PF_Err_BAD_CALLBACK_PARAM;
  // A pixel has four channels, so pixel / 4 is the channel size in bytes. At 16 bits that is 8 / 4
  // = 2: a padding of 4 is accepted, a padding of 3 refused.
  const std::size_t pixel = depth == 8 ? 4 : depth == 16 ? 8 : 16;
  // Padding keeps every channel aligned to its own size.
  if (std::size_t(row_padding) % (pixel / 4) != 0) return PF_Err_BAD_CALLBACK_PARAM;
  // Computed in size_t because the product may not fit in 32 bits. For a width of 100 at 16 bits
  // with a padding of 4 it gives 100 * 8 + 4 = 804 bytes.
  const std::size_t rowbytes = std::size_t(width) * pixel + std::size_t(row_padding);
  // The world stores rowbytes as int32_t, so a longer row could not be represented.
  if (rowbytes > std::size_t(INT32_MAX)) return PF_Err_OUT_OF_MEMORY;
  const std::size_t total = rowbytes * std::size_t(height);
  auto record = std::make_unique<WorldRecord>();
  record->format = format;
  try {
    // A world with no pixels still gets one byte, so its data pointer is not null.
    record->pixels.reset(new uint8_t[total == 0 ? 1 : total]);
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  }
  AdviseHugePages(record->pixels.get(), total);
  // A world not cleared holds a recognisable pattern, so that reading unwritten pixels shows.
  std::memset(record->pixels.get(), clear ? 0 : 0xA5, total == 0 ? 1 : total);
  // Zeroing first means that fields not set below start at zero rather than with the caller's
  // leftovers.
  std::memset(world, 0, sizeof(*world));
  world->data = record->pixels.get();
  world->rowbytes = int32_t(rowbytes);
  world->width = width;
  world->height = height;
  world->valid_rect = HostRect{0, 0, width, height};
  world->pixel_aspect = Ratio{1, 1};
  // The record's address doubles as its key in the worlds map, which is how disposal and
  // WorldFormat find it again.
  world->host_private = record.get();
  std::lock_guard lock(host.impl().mutex);
  const WorldRecord* key = record.get();
  host.impl().worlds.emplace(key, std::move(record));
  return PF_Err_NONE;
}

// Disposal moves the record from worlds to retired_worlds without its pixels. While the record
// sits there its address can't be reused, so giving the same world back twice is noticed instead
// of hitting a newer one.
PF_Err DisposeWorldRecord(Host& host, PF_EffectWorld* world) {
  if (world == nullptr) {
    host.impl().Misuse("a null world was given back");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  std::unique_ptr<WorldRecord> record;
  {
    std::lock_guard lock(host.impl().mutex);
    // The pointer is only compared, not followed, so a stale host_private is simply not found.
    auto it = host.impl().worlds.find(static_cast<const WorldRecord*>(world->host_private));
    if (it == host.impl().worlds.end()) {
      host.impl().misuses.push_back("a world that the host does not know (or gave back twice) was disposed of");
      return PF_Err_BAD_CALLBACK_PARAM;
    }
    record = std::move(it->second);
    host.impl().worlds.erase(it);
  }
  // A world struct owned by the caller outlives this call, so its pointers are cleared. One owned
  // by the record is deleted below, after which world must not be touched.
  if (record->own_world.get() != world) {
    world->data = nullptr;
    world->host_private = nullptr;
  }
  record->pixels.reset();
  record->own_world.reset();
  record->magic = 0;
  // Locked a second time so that the pixels are freed between the two locked sections, not inside
  // them.
  std::lock_guard lock(host.impl().mutex);
  host.impl().retired_worlds.push_back(std::move(record));
  return PF_Err_NONE;
}

// The PF_EffectWorld ends up owned by the host's record, and the returned World holds a plain
// pointer to it. Failures throw here, unlike in NewWorldRecord.
World Host::NewWorld(int32_t width, int32_t height, PixelFormat format, bool clear, int32_t row_padding) {
  auto own = std::make_unique<PF_EffectWorld>();
  PF_Err err = NewWorldRecord(*this, width, height, clear, format, row_padding, own.get());
  if (err != PF_Err_NONE) {
    throw std::invalid_argument("A world of " + std::to_string(width) + " x " + std::to_string(height) +
                                " pixels in format " + FourCCText(format) + " cannot be made (error " +
                                std::to_string(err) + ").");
  }
  auto* record = static_cast<WorldRecord*>(own->host_private);
  World result;
  // Taken before own is moved from. The move does not relocate the struct, so the pointer stays
  // good.
  result.world_ = own.get();
  record->own_world = std::move(own);
  return result;
}

// Searches the map under the lock, so a world this host does not know gives PixelFormat_Unknown.
PixelFormat Host::WorldFormat(const PF_EffectWorld& world) const noexcept {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->worlds.find(static_cast<const WorldRecord*>(world.host_private));
  return it == impl_->worlds.end() ? PixelFormat_Unknown : it->second->format;
}

World::World(World&& other) noexcept : world_(std::exchange(other.world_, nullptr)) {}
World& World::operator=(World&& other) noexcept {
  // Without this test, moving a World onto itself would dispose of the world it is meant to keep.
  if (this != &other) {
    reset();
    world_ = std::exchange(other.world_, nullptr);
  }
  return *this;
}
World::~World() { reset(); }

void World::reset() noexcept {
  if (world_ == nullptr) return;
  // Cleared before the disposal, so a second reset, or the destructor after a reset, does nothing.
  PF_EffectWorld* world = std::exchange(world_, nullptr);
  Host* host = Host::Current();
  if (host != nullptr) DisposeWorldRecord(*host, world);   // frees the record and the PF_EffectWorld
}

// Follows host_private without a lookup or lock, relying on this World still holding a live
// record.
PixelFormat World::format() const noexcept {
  return world_ ? static_cast<const WorldRecord*>(world_->host_private)->format : PixelFormat_Unknown;
}
int World::depth() const noexcept { return PixelFormatDepth(format()); }
std::size_t World::pixel_bytes() const noexcept {
  const int d = depth();
  return d == 8 ? 4 : d == 16 ? 8 : d == 32 ? 16 : 0;
}

// ---------------------------------------------------------------------------------------------------
// Handles

HostHandle NewHandleUnfaulted(Host& host, std::size_t size) {
  auto record = std::make_unique<HandleRecord>();
  // The block is zeroed. A size of 0 allocates one byte, to get a real pointer, but is still
  // recorded as 0.
  record->data = std::calloc(size == 0 ? 1 : size, 1);
  if (record->data == nullptr) return nullptr;
  record->size = size;
  HostHandle handle = &record->data;
  std::lock_guard lock(host.impl().mutex);
  host.impl().handles.emplace(handle, std::move(record));
  return handle;
}

HostHandle Host::NewHandle(std::size_t size) {
  {
    std::lock_guard lock(impl_->fault_mutex);
    if (faults_.new_handle_always_fails) return nullptr;
    // Counts down the allocations that may still succeed: set to 2, two calls work and the third
    // and later ones return null. Left unset, it has no effect.
    if (faults_.new_handle_fails_after) {
      if (*faults_.new_handle_fails_after <= 0) return nullptr;
      --*faults_.new_handle_fails_after;
    }
  }
  return NewHandleUnfaulted(*this, size);
}

// Copies the bytes into a new handle. It skips the fault settings, so only a real allocation
// failure gives null.
HostHandle Host::NewHandle(std::span<const uint8_t> bytes) {
  HostHandle handle = NewHandleUnfaulted(*this, bytes.size());
  if (handle != nullptr && !bytes.empty()) std::memcpy(*handle, bytes.data(), bytes.size());
  return handle;
}

// The record is retired rather than deleted, so its address is not handed out again while it is
// kept, and a second disposal is logged as a misuse.
void Host::DisposeHandle(HostHandle handle) noexcept {
  std::unique_ptr<HandleRecord> record;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->handles.find(handle);
    if (it == impl_->handles.end()) {
      impl_->misuses.push_back(handle == nullptr ? "a null handle was disposed of"
                                                 : "a handle that the host does not know (or disposed of twice) "
                                                   "was disposed of");
      return;
    }
    record = std::move(it->second);
    impl_->handles.erase(it);
  }
  std::free(record->data);
  // The old handle still points at this field, so reading through it now yields null instead of
  // freed memory.
  record->data = nullptr;
  record->size = 0;
  std::lock_guard lock(impl_->mutex);
  impl_->retired_handles.push_back(std::move(record));
}

bool Host::IsHandleAlive(HostHandle handle) const noexcept {
  std::lock_guard lock(impl_->mutex);
  return impl_->handles.count(handle) != 0;
}

// Gives 0 for an unknown handle as well as for an empty one; IsHandleAlive tells them apart.
std::size_t Host::HandleSize(HostHandle handle) const noexcept {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->handles.find(handle);
  return it == impl_->handles.end() ? 0 : it->second->size;
}

// ---------------------------------------------------------------------------------------------------
// Live objects and logs

LiveCounts Host::Live() const {
  LiveCounts counts;
  {
    std::lock_guard lock(impl_->mutex);
    counts.handles = impl_->handles.size();
    counts.worlds = impl_->worlds.size();
    // A negative count adds nothing, so it can't hide suites still held: counts of 2, -1 and 1
    // give 3, not 2.
    for (auto& [key, count] : impl_->acquired) counts.suites += std::size_t(std::max(0L, count));
    counts.string_tables = impl_->tables.size();
    counts.color_profiles = impl_->color_profiles.size();
    counts.misuses = impl_->misuses.size();
  }
  if (engine_) counts.engine_objects = engine_->Live().total();
  counts.och_profiles = och::LiveProfileObjects();
  counts.recycler_blocks = xo::LiveRecyclerBlocks();
  if (bridge_) counts.bridge_objects = bridge_->LiveObjects();
  return counts;
}

std::string Host::Describe() const {
  // Live takes the mutex itself, so it is called before the lock below.
  const LiveCounts counts = Live();
  std::ostringstream out;
  out << "handles " << counts.handles << ", worlds " << counts.worlds << ", suites " << counts.suites
      << ", string tables " << counts.string_tables << ", color-settings profiles " << counts.color_profiles
      << ", engine objects " << counts.engine_objects << ", OCH profiles " << counts.och_profiles
      << ", recycler blocks " << counts.recycler_blocks << ", bridge objects " << counts.bridge_objects
      << ", misuses " << counts.misuses << "\n";
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [handle, record] : impl_->handles) out << "  handle of " << record->size << " bytes\n";
    for (auto& [key, record] : impl_->worlds) {
      // Only NewWorld sets own_world, which separates the host's own worlds from those whose
      // struct belongs to the caller.
      out << "  world " << FourCCText(record->format) << (record->own_world ? " (host)" : " (PF World Suite)")
          << "\n";
    }
    for (auto& [key, count] : impl_->acquired) {
      if (count > 0) out << "  suite \"" << key.first << "\" v" << key.second << " acquired " << count << "x\n";
    }
    for (auto& [context, table] : impl_->tables) out << "  string table of " << table.texts.size() << " texts\n";
    for (auto& [profile, text] : impl_->color_profiles) out << "  color-settings profile " << text << "\n";
    for (auto& misuse : impl_->misuses) out << "  misuse: " << misuse << "\n";
  }
  if (engine_ && counts.engine_objects) out << engine_->DescribeLive() << "\n";
  if (bridge_ && counts.bridge_objects) out << bridge_->DescribeLive() << "\n";
  return out.str();
}

// Hands over the list and leaves it empty, so each misuse is returned once.
std::vector<std::string> Host::TakeMisuses() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->misuses, {});
}

std::vector<std::string> Host::CallLog() const {
  std::lock_guard lock(impl_->log_mutex);
  return impl_->call_log;
}

void Host::ClearCallLog() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->call_log.clear();
}

// Matches the start of an entry, so "RegisterEffect" counts the registrations and an empty prefix
// counts the whole log.
std::size_t Host::CountCalls(std::string_view prefix) const {
  std::lock_guard lock(impl_->log_mutex);
  return std::size_t(std::count_if(impl_->call_log.begin(), impl_->call_log.end(),
                                   [&](const std::string& entry) { return entry.starts_with(prefix); }));
}

void Host::Record(std::string entry) {
  // With logging off the entry is dropped before the lock is taken, though the caller has already
  // built the text.
  if (!logging_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(impl_->log_mutex);
  impl_->call_log.push_back(std::move(entry));
}

std::vector<std::string> Host::ErrorLog() const {
  std::lock_guard lock(impl_->log_mutex);
  return impl_->error_log;
}

void Host::ClearErrorLog() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->error_log.clear();
}

// Static, so it works without a Host at hand. The message goes to the running host's error log, or
// to stderr if there is none.
void Host::ReportError(std::string message) {
  Host* host = Current();
  if (host == nullptr) {
    std::lock_guard lock(g_orphan_errors_mutex);
    std::fprintf(stderr, "corvane: %s\n", message.c_str());
    return;
  }
  std::lock_guard lock(host->impl_->log_mutex);
  host->impl_->error_log.push_back(std::move(message));
}

void Host::ResetFaults() {
  std::lock_guard lock(impl_->fault_mutex);
  faults_ = HostFaults{};
}

// A null suite removes the replacement for that name and version. Only the pointer is stored, so
// the suite must outlive its use here.
void Host::ReplaceSuite(const std::string& name, int32_t version, const void* suite) {
  std::lock_guard lock(impl_->mutex);
  if (suite == nullptr) {
    impl_->replaced.erase({name, version});
  } else {
    impl_->replaced[{name, version}] = suite;
  }
}

// The hook sits behind a shared pointer, so a copy taken under the lock keeps it alive even if it
// is replaced meanwhile. An empty function counts as no hook, and the atomic flag mirrors that.
void Host::SetProgressHook(std::function<PF_Err(int32_t, int32_t)> hook) {
  std::lock_guard lock(impl_->fault_mutex);
  impl_->progress_hook =
      hook ? std::make_shared<const std::function<PF_Err(int32_t, int32_t)>>(std::move(hook)) : nullptr;
  impl_->progress_hooked.store(impl_->progress_hook != nullptr, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------------
// Text helpers

std::string FourCCText(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((code >> shift) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  }
  // The text takes 13 characters and the terminator, so 16 bytes are enough.
  char hex[16];
  std::snprintf(hex, sizeof hex, " (0x%08X)", code);
  return "'" + text + "'" + hex;
}

std::string UTF16ToUTF8(const Pelkit::UTF16String& text) { return Xo_UTF16ToMBString(text, false); }

Pelkit::UTF16String UTF8ToUTF16(std::string_view text) {
  Pelkit::UTF16String out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = uint8_t(text[i]);
    // The replacement character stands unless a valid sequence is read. A stray continuation byte
    // such as 0x80 keeps it and moves on by one byte.
    char32_t code = 0xFFFD;
    std::size_t length = 1;
    if (byte < 0x80) {
      code = byte;
    } else if ((byte >> 5) == 0x6 || (byte >> 4) == 0xE || (byte >> 3) == 0x1E) {
      // The lead byte gives the length and the top bits of the code. For E2 82 AC the length is 3
      // and the code grows from 0x2 to 0x82 to 0x20AC.
      length = (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : 4;
      code = byte & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
      // Tested before the loop, so a sequence cut off by the end of the text is not read past it.
      bool ok = i + length <= text.size();
      for (std::size_t k = 1; ok && k < length; ++k) {
        const auto next = uint8_t(text[i + k]);
        if ((next >> 6) != 0x2) {
          ok = false;
        } else {
          code = (code << 6) | (next & 0x3F);
        }
      }
      // Only the lead byte is skipped, so what follows is read afresh: E2 41 gives U+FFFD and then
      // "A".
      if (!ok) {
        code = 0xFFFD;
        length = 1;
      }
    }
    // Codes above 16 bits become a surrogate pair. U+1F600 leaves 0xF600, whose upper part 0x3D
    // gives D83D and whose lower ten bits 0x200 give DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(char16_t(0xD800 + (code >> 10)));
      out.push_back(char16_t(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(char16_t(code));
    }
    i += length;
  }
  return out;
}

// Returns string literals, so the result stays valid and must not be freed.
const char* CommandName(EffectCommand cmd) noexcept {
  switch (cmd) {
    case PF_Cmd_ABOUT: return "PF_Cmd_ABOUT";
    case PF_Cmd_GLOBAL_SETUP: return "PF_Cmd_GLOBAL_SETUP";
    case PF_Cmd_GLOBAL_SETDOWN: return "PF_Cmd_GLOBAL_SETDOWN";
    case PF_Cmd_PARAMS_SETUP: return "PF_Cmd_PARAMS_SETUP";
    case PF_Cmd_SEQUENCE_SETUP: return "PF_Cmd_SEQUENCE_SETUP";
    case PF_Cmd_SEQUENCE_RESETUP: return "PF_Cmd_SEQUENCE_RESETUP";
    case PF_Cmd_SEQUENCE_FLATTEN: return "PF_Cmd_SEQUENCE_FLATTEN";
    case PF_Cmd_SEQUENCE_SETDOWN: return "PF_Cmd_SEQUENCE_SETDOWN";
    case PF_Cmd_DO_DIALOG: return "PF_Cmd_DO_DIALOG";
    case PF_Cmd_USER_CHANGED_PARAM: return "PF_Cmd_USER_CHANGED_PARAM";
    case PF_Cmd_UPDATE_PARAMS_UI: return "PF_Cmd_UPDATE_PARAMS_UI";
    case PF_Cmd_SMART_PRE_RENDER: return "PF_Cmd_SMART_PRE_RENDER";
    case PF_Cmd_SMART_RENDER: return "PF_Cmd_SMART_RENDER";
    // Values from 0 up to kCommandCount are real commands without a case above; anything else is
    // not a command.
    default: return cmd >= 0 && cmd < kCommandCount ? "(a command the effects do not answer)" : "(not a command)";
  }
}

}  // namespace corvane
