// The engine's procs: argument checks, then the engine objects. No proc lets an exception escape.
#include "platform/kro/KROProcs.h"

#include <cstring>
#include <new>

#include "platform/kro/Builders.h"
#include "platform/kro/Engine.h"
#include "platform/kro/Objects.h"
#include "platform/kro/Store.h"
#include "platform/kro/Transform.h"
#include "platform/kro/TransformCache.h"

KRO_IMPLEMENTED_PROCS(KRO_CHECK_SIGNATURE)

using namespace corvane::kro;

namespace {

// Runs a proc's body and returns its code, turning exceptions into codes: bad_alloc into out of
// memory, anything else into an internal error. Procs that allocate or call into the engine's
// makers do their work inside it.
template <class F>
KRO_Error Guard(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kKRO_Err_OutOfMemory;
  } catch (...) {
    return kKRO_Err_Internal;
  }
}

template <class Rec>
KRO_Error AddReference(Rec* rec) noexcept {
  if (!IsLive(rec)) return kKRO_Err_BadParameter;
  // Relaxed order is enough because the caller already holds a reference, which keeps the record
  // alive during the call.
  rec->refs.fetch_add(1, std::memory_order_relaxed);
  return kKRO_Err_None;
}

// Gives one reference back; the last one destroys the record and counts it as gone.
template <class Rec>
KRO_Error DropReference(Rec* rec, std::atomic<std::size_t>& live) noexcept {
  if (!IsLive(rec)) return kKRO_Err_BadParameter;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The acquire-release order makes what other threads did with the record before giving back
  // their references visible to the thread that deletes it.
  if (rec->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rec->magic = 0;
    delete rec;
    // The caller passes the counter for the record's kind, and it must be the one that was raised
    // when the handle was made.
    --live;
  }
  return kKRO_Err_None;
}

// Null when there is no current engine. Some callers then report an internal error; those that can
// build a profile on their own go on without the store.
ProfileStore* CurrentStore() noexcept {
  Engine* engine = Engine::Current();
  return engine ? &engine->Store() : nullptr;
}

// Shared by the plain and HDR procs: checks the handles, looks for a finished transform under a
// key, makes and stores one on a miss, and wraps the result in a new handle. The output is cleared
// first, so later failures leave null in it. It may throw, so callers run it inside Guard.
KRO_Error MakeTransform(KROTransform* transform, KROProfile source, KROProfile destination, uint32_t intent,
                        const _t_KRO_Options* options, bool compress) {
  if (!transform) return kKRO_Err_BadParameter;
  *transform = nullptr;
  if (!IsLive(source) || !IsLive(destination) || intent > kKRO_Intent_AbsoluteColorimetric) {
    return kKRO_Err_BadParameter;
  }
  const TransformOptions parsed = ParseOptions(options);
  TransformKey key;
  // The digest is used, not the profile ID, because it also covers the header's flags and
  // rendering intent. Two profiles that differ just in creation date and ID field share a cached
  // transform, while a different header intent gives a separate one.
  key.source = source->core->digest;
  key.destination = destination->core->digest;
  key.intent = intent;
  // The key has to hold whatever changes the result. An option that Make comes to depend on needs
  // a field here too, or a request could be answered with a transform made for other settings.
  key.scene_referred = parsed.scene_referred;
  key.black_point = parsed.black_point;
  key.compress_highlights = compress;
  Engine* engine = Engine::Current();
  TransformCache* cache = engine ? &engine->Transforms() : nullptr;
  // The lookup and the later insertion are separate steps, so two threads that miss at the same
  // moment may both make the transform. Without an engine there is no cache, and the transform is
  // made afresh.
  std::shared_ptr<const ColorTransform> impl = cache ? cache->Find(key) : nullptr;
  if (!impl) {
    KRO_Error error = kKRO_Err_None;
    impl = ColorTransform::Make(source->core, destination->core, intent, parsed, compress, &error);
    // A failure returns before the insertion, so it is not cached and the next request tries
    // again.
    if (!impl) return error;
    if (cache) cache->Insert(key, impl);
  }
  *transform = NewTransformHandle(std::move(impl));
  return kKRO_Err_None;
}

}  // namespace

KRO_Error KRO_NotSupportedProc() { return kKRO_Err_NotSupported; }

// Both arguments are ignored; the call just has the current engine scan again.
KRO_Error KRO_BuildDatabaseProc2(uint32_t, uint32_t) {
  return Guard([&]() -> KRO_Error {
    Engine* engine = Engine::Current();
    if (!engine) return kKRO_Err_Internal;
    engine->Rescan();
    return kKRO_Err_None;
  });
}

KRO_Error KRO_MakeProfileListProc2(KROProfileList* list, uint32_t selector) {
  return Guard([&]() -> KRO_Error {
    if (!list) return kKRO_Err_BadParameter;
    *list = nullptr;
    ProfileStore* store = CurrentStore();
    if (!store) return kKRO_Err_Internal;
    std::vector<std::u16string> descriptions;
    // The descriptions move into the list's own record, so a list keeps the entries found at this
    // call even if the store is scanned again later.
    for (ListedProfile& listed : store->List(selector)) descriptions.push_back(std::move(listed.description));
    *list = NewListHandle(std::move(descriptions));
    return kKRO_Err_None;
  });
}

KRO_Error KRO_ReferenceProfileListProc2(KROProfileList list) { return AddReference(list); }
KRO_Error KRO_UnReferenceProfileListProc2(KROProfileList list) { return DropReference(list, Live().lists); }

// Nothing here allocates or throws, so the proc does without Guard, as do the other plain getters.
KRO_Error KRO_ProfileListCountProc2(KROProfileList list, uint32_t* count) {
  if (!IsLive(list) || !count) return kKRO_Err_BadParameter;
  *count = uint32_t(list->descriptions.size());
  return kKRO_Err_None;
}

KRO_Error KRO_ProfileListItemDescriptionProc2(KROProfileList list, uint32_t index, KROString* description) {
  return Guard([&]() -> KRO_Error {
    if (!description) return kKRO_Err_BadParameter;
    *description = nullptr;
    // The index counts from zero: a list of three accepts 0 to 2, and an empty list refuses every
    // index.
    if (!IsLive(list) || index >= list->descriptions.size()) return kKRO_Err_BadParameter;
    *description = NewStringHandle(list->descriptions[index]);
    return kKRO_Err_None;
  });
}

// A dead string handle is a bad parameter, while a valid description with no matching profile gets
// its own code, so callers can tell a wrong call from a missing profile.
KRO_Error KRO_ProfileFromDescriptionProc2(KROProfile* profile, KROString description) {
  return Guard([&]() -> KRO_Error {
    if (!profile) return kKRO_Err_BadParameter;
    *profile = nullptr;
    if (!IsLive(description)) return kKRO_Err_BadParameter;
    ProfileStore* store = CurrentStore();
    if (!store) return kKRO_Err_Internal;
    CorePtr core = store->FindByDescription(description->text);
    if (!core) return kKRO_Err_ProfileNotFound;
    *profile = NewProfileHandle(std::move(core));
    return kKRO_Err_None;
  });
}

KRO_Error KRO_MakeBufferProfileProc2(KROProfile* profile, const void* bytes, uint32_t byte_count) {
  return Guard([&]() -> KRO_Error {
    if (!profile) return kKRO_Err_BadParameter;
    *profile = nullptr;
    // The size is tested before the pointer, so a null pointer with a size of zero reports an
    // invalid profile, not a bad parameter.
    if (byte_count == 0) return kKRO_Err_InvalidProfile;
    if (!bytes) return kKRO_Err_BadParameter;
    const auto* first = static_cast<const uint8_t*>(bytes);
    KRO_Error error = kKRO_Err_None;
    ProfileStore* store = CurrentStore();
    // With a store the bytes go through its reuse, which may hand back a core made earlier;
    // without one a new core is made from a copy. Either way the core holds its own bytes, and the
    // caller's buffer is not needed afterwards.
    CorePtr core = store ? store->Reuse().FromBytes(first, byte_count, &error)
                         : MakeProfileCore(std::vector<uint8_t>(first, first + byte_count), &error);
    if (!core) return error;
    *profile = NewProfileHandle(std::move(core));
    return kKRO_Err_None;
  });
}

KRO_Error KRO_ReferenceProfileProc2(KROProfile profile) { return AddReference(profile); }
KRO_Error KRO_UnReferenceProfileProc2(KROProfile profile) { return DropReference(profile, Live().profiles); }

KRO_Error KRO_ProfileSizeProc2(KROProfile profile, uint32_t* byte_count) {
  if (!IsLive(profile) || !byte_count) return kKRO_Err_BadParameter;
  *byte_count = uint32_t(profile->core->bytes.size());
  return kKRO_Err_None;
}

// No buffer size is passed, so the destination must have room for the byte count that
// KRO_ProfileSizeProc2 reports. A core does not change once made, so that count still holds when
// this is called.
KRO_Error KRO_ProfileDataProc2(KROProfile profile, void* destination) {
  if (!IsLive(profile) || !destination) return kKRO_Err_BadParameter;
  std::memcpy(destination, profile->core->bytes.data(), profile->core->bytes.size());
  return kKRO_Err_None;
}

KRO_Error KRO_ProfileDescriptionProc2(KROProfile profile, KROString* description) {
  return Guard([&]() -> KRO_Error {
    if (!description) return kKRO_Err_BadParameter;
    *description = nullptr;
    if (!IsLive(profile)) return kKRO_Err_BadParameter;
    *description = NewStringHandle(profile->core->description);
    return kKRO_Err_None;
  });
}

KRO_Error KRO_ReferenceStringProc2(KROString string) { return AddReference(string); }
KRO_Error KRO_UnReferenceStringProc2(KROString string) { return DropReference(string, Live().strings); }

KRO_Error KRO_MakeColorTransformProc2(KROTransform* transform, KROProfile source, KROProfile destination,
                                      uint32_t intent, const _t_KRO_Options* options) {
  return Guard([&]() -> KRO_Error { return MakeTransform(transform, source, destination, intent, options, false); });
}

KRO_Error KRO_ReferenceTransformProc2(KROTransform transform) { return AddReference(transform); }
KRO_Error KRO_UnReferenceTransformProc2(KROTransform transform) {
  return DropReference(transform, Live().transforms);
}

// The options argument is ignored, since a transform's options were settled when it was made.
// Pointers, count and layouts are handed on as given, and the code returned is the one from Apply.
// The call is outside Guard, so Apply has to report its failures by code and not by throwing.
KRO_Error KRO_ApplyTransformProc2(KROTransform transform, const void* source, void* destination,
                                  uint32_t pixel_count, uint32_t source_layout, uint32_t destination_layout,
                                  const _t_KRO_Options*) {
  if (!IsLive(transform)) return kKRO_Err_BadParameter;
  return transform->impl->Apply(source, destination, pixel_count, source_layout, destination_layout);
}

KRO_Error KRO_MakeHDRTransformProc2(KROTransform* transform, KROProfile source, KROProfile destination,
                                    uint32_t intent, const uint32_t* method, const _t_KRO_Options* options) {
  return Guard([&]() -> KRO_Error {
    if (!transform) return kKRO_Err_BadParameter;
    *transform = nullptr;
    if (!method) return kKRO_Err_BadParameter;
    // A missing method is a bad parameter, while an unknown one has its own code. The `true`
    // passed below becomes part of the cache key, so an HDR transform and a plain one for the same
    // pair are kept apart.
    if (*method != kKRO_HDR_HighlightCompression) return kKRO_Err_BadMethod;
    return MakeTransform(transform, source, destination, intent, options, true);
  });
}

KRO_Error KRO_MakeDPXProc2(KROProfile* profile, uint32_t kind) {
  return Guard([&]() -> KRO_Error {
    if (!profile) return kKRO_Err_BadParameter;
    *profile = nullptr;
    if (kind != kKRO_DPX_GenericInput) return kKRO_Err_NotSupported;
    ProfileStore* store = CurrentStore();
    // The profile comes from the store and is not built here, so there is no way to go on without
    // an engine.
    if (!store) return kKRO_Err_Internal;
    *profile = NewProfileHandle(store->Dpx());
    return kKRO_Err_None;
  });
}

// The last argument is ignored. As with buffer profiles, the store's reuse is asked first, and
// without a store the linear profile is made directly from the source's core.
KRO_Error KRO_MakeLinearRGBProc2(KROProfile source, KROProfile* linear, uint32_t) {
  return Guard([&]() -> KRO_Error {
    if (!linear) return kKRO_Err_BadParameter;
    *linear = nullptr;
    if (!IsLive(source)) return kKRO_Err_BadParameter;
    KRO_Error error = kKRO_Err_None;
    ProfileStore* store = CurrentStore();
    CorePtr core = store ? store->Reuse().LinearOf(source->core, &error) : MakeLinearProfile(*source->core, &error);
    if (!core) return error;
    *linear = NewProfileHandle(std::move(core));
    return kKRO_Err_None;
  });
}

KRO_Error KRO_MakeStringUTF16Proc(KROString* string, const char16_t* units, uint32_t unit_count) {
  return Guard([&]() -> KRO_Error {
    if (!string) return kKRO_Err_BadParameter;
    *string = nullptr;
    // Null units are accepted with a count of zero and give an empty string, which is built below
    // without touching the pointer.
    if (!units && unit_count > 0) return kKRO_Err_BadParameter;
    *string = NewStringHandle(unit_count ? std::u16string(units, unit_count) : std::u16string());
    return kKRO_Err_None;
  });
}

// Hands out a pointer into the record itself, not a copy, so it is valid while the caller keeps a
// reference to the string. The text ends with a zero unit that the count leaves out; text with
// zeros inside has to be read by the count.
KRO_Error KRO_StringUTF16Proc(KROString string, const char16_t** units, uint32_t* unit_count) {
  if (!IsLive(string) || !units || !unit_count) return kKRO_Err_BadParameter;
  *units = string->text.c_str();
  *unit_count = uint32_t(string->text.size());
  return kKRO_Err_None;
}

namespace corvane::kro {

KRO_Error ProfileIdentity(KROProfile profile, uint8_t (&id)[16]) noexcept {
  if (!IsLive(profile)) return kKRO_Err_BadParameter;
  // This is the identity, which is the ID carried in the profile's header when that is not zero,
  // and not the digest MakeTransform uses as its key.
  std::memcpy(id, profile->core->id.data(), sizeof id);
  return kKRO_Err_None;
}

KRO_Error ProfileChromaticities(KROProfile profile, Chromaticities* out) noexcept {
  return Guard([&]() -> KRO_Error {
    if (!IsLive(profile) || !out) return kKRO_Err_BadParameter;
    // Pairs of x and y in the order red, green, blue, white. MakeChromaticitiesProfile fills its
    // array in the same order, so values read here can be passed back there unchanged.
    double xy[8];
    if (!MatrixShaperChromaticities(*profile->core, xy)) return kKRO_Err_NotSupported;
    *out = {xy[0], xy[1], xy[2], xy[3], xy[4], xy[5], xy[6], xy[7]};
    return kKRO_Err_None;
  });
}

KRO_Error MakeChromaticitiesProfile(KROProfile* profile, const Chromaticities& c, const char16_t* description,
                                    uint32_t description_length) noexcept {
  return Guard([&]() -> KRO_Error {
    if (!profile) return kKRO_Err_BadParameter;
    *profile = nullptr;
    // A null description is allowed when its length is zero, and the profile is then made with an
    // empty one.
    if (!description && description_length > 0) return kKRO_Err_BadParameter;
    const double xy[8] = {c.red_x, c.red_y, c.green_x, c.green_y, c.blue_x, c.blue_y, c.white_x, c.white_y};
    KRO_Error error = kKRO_Err_None;
    CorePtr core = MakeLinearProfileFromPrimaries(
        xy, description_length ? std::u16string(description, description_length) : std::u16string(), &error);
    if (!core) return error;
    *profile = NewProfileHandle(std::move(core));
    return kKRO_Err_None;
  });
}

}  // namespace corvane::kro
