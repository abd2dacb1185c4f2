// The catalogue of installed profiles: what a profile can do, read from its class and tags, agrees
// with lcms2 (cmsIsIntentSupported, and the transforms it builds); the cache of what was learnt of
// each file spares the reading of unchanged files and is never trusted over a changed one, a damaged
// one or one written by a concurrent start.
#include <lcms2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KroTest.h"
#include "platform/kro/Catalogue.h"
#include "platform/kro/Lcms.h"
#include "platform/kro/Md5.h"
#include "platform/kro/ProfileUse.h"
#include "platform/kro/Store.h"

namespace {

using namespace kro_test;
namespace fs = std::filesystem;
using corvane::kro::CatalogueCache;
using corvane::kro::ProfileStore;
using corvane::kro::ProfileUse;
using corvane::kro::ReadProfileUse;

// What lcms2 itself answers of a profile, relative colorimetric.
struct Lcms2Answer {
  bool supported_in, supported_out;   // cmsIsIntentSupported
  bool builds_in, builds_out;         // a transform to / from XYZ is built
};

Lcms2Answer AskLcms2(cmsHPROFILE h) {
  Lcms2Answer a{};
  a.supported_in = cmsIsIntentSupported(h, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT);
  a.supported_out = cmsIsIntentSupported(h, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_OUTPUT);
  cmsHPROFILE xyz = cmsCreateXYZProfile();
  constexpr cmsUInt32Number kIntent = INTENT_RELATIVE_COLORIMETRIC;
  cmsHTRANSFORM in = cmsCreateTransform(h, TYPE_RGB_FLT, xyz, TYPE_XYZ_FLT, kIntent, cmsFLAGS_NOCACHE);
  cmsHTRANSFORM out = cmsCreateTransform(xyz, TYPE_XYZ_FLT, h, TYPE_RGB_FLT, kIntent, cmsFLAGS_NOCACHE);
  a.builds_in = in != nullptr;
  a.builds_out = out != nullptr;
  if (in) cmsDeleteTransform(in);
  if (out) cmsDeleteTransform(out);
  cmsCloseProfile(xyz);
  return a;
}

// Listed in a direction exactly when lcms2 supports the intent that way and can convert with it.
void ExpectAgreement(cmsHPROFILE h, const std::string& what) {
  SCOPED_TRACE(what);
  const ProfileUse use = ReadProfileUse(h);
  const Lcms2Answer lcms = AskLcms2(h);
  EXPECT_EQ(use.as_source, lcms.supported_in && lcms.builds_in);
  EXPECT_EQ(use.as_destination, lcms.supported_out && lcms.builds_out);
  EXPECT_EQ(use.converts_from, lcms.builds_in);
  EXPECT_EQ(use.converts_to, lcms.builds_out);
}

bool IsListableRgb(cmsHPROFILE h) {
  const cmsProfileClassSignature c = cmsGetDeviceClass(h);
  return cmsGetColorSpace(h) == cmsSigRgbData &&
         (c == cmsSigInputClass || c == cmsSigDisplayClass || c == cmsSigOutputClass || c == cmsSigColorSpaceClass);
}

TEST(ProfileUseTest, AgreesWithLcms2OnEveryInstalledProfile) {
  int checked = 0;
  for (const fs::path& root : corvane::kro::Engine::SystemProfileDirectories()) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->file_size(ec) > (64u << 20)) continue;
      cmsHPROFILE h = cmsOpenProfileFromFile(it->path().c_str(), "r");
      if (!h) continue;
      if (IsListableRgb(h)) {
        ExpectAgreement(h, it->path().string());
        ++checked;
      }
      cmsCloseProfile(h);
    }
  }
  if (checked == 0) GTEST_SKIP() << "no RGB profiles installed in the system's color folders";
  std::cout << "checked " << checked << " installed profiles\n";
}

// A profile written tag by tag: matrix-shaper tags, tables for given tags, or both.
enum Tables : unsigned {
  kNone = 0,
  kA2B0 = 1,
  kA2B1 = 2,
  kB2A0 = 4,
  kB2A1 = 8,
  kD2B1 = 16,
  kBadA2B0 = 32,   // four input channels in an RGB profile
};

struct Layout {
  const char* name;
  cmsProfileClassSignature device_class;
  double version;
  bool matrix_shaper;
  bool singular;      // all three colorants the same: no matrix towards the device
  unsigned tables;
  bool source, destination;   // listed as
};

cmsPipeline* IdentityTable(int inputs) {
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, cmsUInt32Number(inputs), 3);
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 2, cmsUInt32Number(inputs), 3, nullptr);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, cmsUInt32Number(inputs), nullptr));
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  return lut;
}

std::vector<uint8_t> LayoutBytes(const Layout& layout) {
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(h, layout.version);
  cmsSetDeviceClass(h, layout.device_class);
  cmsSetColorSpace(h, cmsSigRgbData);
  cmsSetPCS(h, cmsSigXYZData);
  cmsWriteTag(h, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  if (layout.matrix_shaper) {
    const cmsCIEXYZ colorants[3] = {{0.4361, 0.2225, 0.0139}, {0.3851, 0.7169, 0.0971}, {0.1431, 0.0606, 0.7141}};
    const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    for (int ch = 0; ch < 3; ++ch) {
      cmsWriteTag(h, tags[ch], &colorants[layout.singular ? 0 : ch]);
      cmsWriteTag(h, curves[ch], gamma);
    }
    cmsFreeToneCurve(gamma);
  }
  const std::pair<unsigned, cmsTagSignature> tables[] = {{kA2B0, cmsSigAToB0Tag}, {kA2B1, cmsSigAToB1Tag},
                                                         {kB2A0, cmsSigBToA0Tag}, {kB2A1, cmsSigBToA1Tag}};
  for (const auto& [bit, tag] : tables) {
    if (!(layout.tables & bit)) continue;
    cmsPipeline* lut = IdentityTable(3);
    EXPECT_TRUE(cmsWriteTag(h, tag, lut)) << layout.name;
    cmsPipelineFree(lut);
  }
  if (layout.tables & kBadA2B0) {
    cmsPipeline* lut = IdentityTable(4);
    EXPECT_TRUE(cmsWriteTag(h, cmsSigAToB0Tag, lut)) << layout.name;
    cmsPipelineFree(lut);
  }
  if (layout.tables & kD2B1) {
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocMatrix(nullptr, 3, 3, identity, nullptr));
    EXPECT_TRUE(cmsWriteTag(h, cmsSigDToB1Tag, lut)) << layout.name;
    cmsPipelineFree(lut);
  }
  corvane::kro::WriteDescription(h, u"Hand-made");
  std::vector<uint8_t> bytes = Save(h);
  cmsCloseProfile(h);
  return bytes;
}

TEST(ProfileUseTest, AgreesWithLcms2OnHandMadeProfiles) {
  const Layout layouts[] = {
      {"matrix-shaper display, v4", cmsSigDisplayClass, 4.3, true, false, kNone, true, true},
      {"matrix-shaper input class, v2", cmsSigInputClass, 2.1, true, false, kNone, true, true},
      {"matrix-shaper output class", cmsSigOutputClass, 4.3, true, false, kNone, true, true},
      {"matrix-shaper color space", cmsSigColorSpaceClass, 2.4, true, false, kNone, true, true},
      {"matrix-shaper, colorants that do not invert", cmsSigDisplayClass, 4.3, true, true, kNone, true, false},
      {"matrix-shaper with perceptual tables", cmsSigDisplayClass, 4.3, true, false, kA2B0 | kB2A0, true, true},
      {"matrix-shaper with a damaged perceptual table", cmsSigDisplayClass, 4.3, true, false, kBadA2B0, false, true},
      {"perceptual tables only", cmsSigInputClass, 4.3, false, false, kA2B0 | kB2A0, false, false},
      {"perceptual table to the PCS only, v2", cmsSigInputClass, 2.1, false, false, kA2B0, false, false},
      {"relative table to the PCS only", cmsSigInputClass, 4.3, false, false, kA2B1, true, false},
      {"relative table to the device only", cmsSigOutputClass, 4.3, false, false, kB2A1, false, true},
      {"relative tables both ways, v2", cmsSigOutputClass, 2.1, false, false, kA2B1 | kB2A1, true, true},
      {"relative and perceptual tables", cmsSigColorSpaceClass, 4.3, false, false, kA2B0 | kA2B1 | kB2A0 | kB2A1,
       true, true},
      {"float table to the PCS only", cmsSigInputClass, 4.3, false, false, kD2B1, false, false},
      {"relative table and a float one", cmsSigInputClass, 4.3, false, false, kA2B1 | kD2B1, true, false},
      {"no tags that convert", cmsSigDisplayClass, 4.3, false, false, kNone, false, false},
  };
  for (const Layout& layout : layouts) {
    const std::vector<uint8_t> bytes = LayoutBytes(layout);
    cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
    ASSERT_NE(h, nullptr) << layout.name;
    ExpectAgreement(h, layout.name);
    const ProfileUse use = ReadProfileUse(h);
    EXPECT_EQ(use.as_source, layout.source) << layout.name;
    EXPECT_EQ(use.as_destination, layout.destination) << layout.name;
    cmsCloseProfile(h);
  }
}

// Device links, abstract and named-color profiles are no source or destination of an RGB conversion.
TEST(ProfileUseTest, OtherClassesDoNothing) {
  for (cmsProfileClassSignature c : {cmsSigLinkClass, cmsSigAbstractClass, cmsSigNamedColorClass}) {
    Layout layout{"other class", c, 4.3, true, false, kA2B0 | kA2B1 | kB2A0 | kB2A1, false, false};
    const std::vector<uint8_t> bytes = LayoutBytes(layout);
    cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
    ASSERT_NE(h, nullptr);
    const ProfileUse use = ReadProfileUse(h);
    EXPECT_FALSE(use.as_source || use.as_destination || use.converts_from || use.converts_to);
    cmsCloseProfile(h);
  }
}

// ---------------------------------------------------------------------------------------------------
// The catalogue cache.

class CatalogueTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    profiles_ = dir_ / "profiles";
    cache_ = dir_ / "cache";
    WriteFile(profiles_ / "a.icc", GammaProfileBytes("Alpha", 2.2));
    WriteFile(profiles_ / "nested/b.icc", GammaProfileBytes("Beta", 1.8, cmsSigDigitalMotionPictureCamera));
    WriteFile(profiles_ / "c.icc", LutProfileBytes("Input Only", false, true));
    WriteFile(profiles_ / "gray.icc", GrayProfileBytes("Gray"));              // learnt: not a profile we list
    WriteFile(profiles_ / "notes.txt", std::vector<uint8_t>(300, 'x'));       // learnt: not a profile
  }
  static constexpr std::size_t kFiles = 5;

  // A store that keeps every file it learns (nothing is "just changed" for it).
  std::unique_ptr<ProfileStore> Start(std::chrono::nanoseconds settle = std::chrono::nanoseconds(0)) const {
    return std::make_unique<ProfileStore>(std::vector<fs::path>{profiles_}, cache_, settle);
  }
  static std::vector<std::u16string> Descriptions(const ProfileStore& store, uint32_t selector) {
    std::vector<std::u16string> out;
    for (auto& listed : store.List(selector)) out.push_back(listed.description);
    return out;
  }
  static std::vector<std::u16string> Everything(const ProfileStore& store) {
    std::vector<std::u16string> out;
    for (uint32_t selector : {kKRO_List_Input, kKRO_List_Output, kKRO_List_CameraInput}) {
      for (auto& d : Descriptions(store, selector)) out.push_back(d);
      out.push_back(u"|");
    }
    return out;
  }
  fs::path CacheFile() const { return CatalogueCache::FileIn(cache_); }
  std::vector<uint8_t> ReadAll(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  fs::path profiles_, cache_;
};

const std::vector<std::u16string> kListed = {u"Alpha", u"Beta", u"Input Only", u"|", u"Alpha", u"Beta", u"|",
                                             u"Beta", u"|"};

TEST_F(CatalogueTest, LaterStartsReadOnlyTheCacheAndListTheSame) {
  {
    auto first = Start();
    EXPECT_EQ(first->FilesRead(), kFiles);
    EXPECT_EQ(Everything(*first), kListed);
  }
  ASSERT_TRUE(fs::is_regular_file(CacheFile()));
  const auto cache_bytes = ReadAll(CacheFile());
  auto second = Start();
  EXPECT_EQ(second->FilesRead(), 0u);
  EXPECT_EQ(Everything(*second), kListed);
  // Each listed profile names its file and its identity, as read from the file.
  for (const auto& listed : second->List(kKRO_List_Input)) {
    SCOPED_TRACE(listed.file.string());
    const std::vector<uint8_t> bytes = ReadAll(listed.file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(listed.id, corvane::kro::ProfileIdentityOf(bytes.data(), bytes.size()));
  }
  EXPECT_EQ(second->List(kKRO_List_Standard).front().description, u"sRGB IEC61966-2.1");
  EXPECT_TRUE(second->List(kKRO_List_Standard).front().file.empty());
  // A listed profile is read when it is looked up, and is the file's profile.
  corvane::kro::CorePtr beta = second->FindByDescription(u"Beta");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->bytes, ReadAll(profiles_ / "nested/b.icc"));
  EXPECT_EQ(second->FindByDescription(u"Gray"), nullptr);
  EXPECT_EQ(ReadAll(CacheFile()), cache_bytes) << "nothing new was learnt, so the cache stays as it was";
}

// Every way a file can change is seen: same size rewritten in place with its modification time put
// back, replaced by another file under the same name, only touched, grown, removed, added. A store
// that rescans (without a cache) sees the same, and keeps the profile of a file whose bytes stayed.
TEST_F(CatalogueTest, ChangedFilesAreReadAgainAndNeverTakenFromTheCache) {
  Start();
  ProfileStore kept({profiles_}, fs::path(), std::chrono::nanoseconds(0));
  const corvane::kro::CorePtr beta = kept.FindByDescription(u"Beta");
  ASSERT_NE(beta, nullptr);
  struct Change {
    const char* name;
    void (*apply)(const fs::path& profiles);
    std::vector<std::u16string> inputs;
    std::size_t read;
  };
  const Change changes[] = {
      {"rewritten in place, same size, modification time set back",
       [](const fs::path& p) {
         struct stat before {};
         ASSERT_EQ(::stat((p / "a.icc").c_str(), &before), 0);
         const auto omega = GammaProfileBytes("Omega", 2.2);   // as long a description as "Alpha"
         ASSERT_EQ(omega.size(), fs::file_size(p / "a.icc"));
         std::fstream f(p / "a.icc", std::ios::in | std::ios::out | std::ios::binary);
         f.write(reinterpret_cast<const char*>(omega.data()), std::streamsize(omega.size()));
         f.close();
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (p / "a.icc").c_str(), times, 0), 0);
       },
       {u"Beta", u"Input Only", u"Omega"}, 1},
      {"replaced by a new file of the same name",
       [](const fs::path& p) {
         WriteFile(p / "new.tmp", GammaProfileBytes("Alpha", 2.2));
         fs::rename(p / "new.tmp", p / "a.icc");
       },
       {u"Alpha", u"Beta", u"Input Only"}, 1},
      {"touched",
       [](const fs::path& p) {
         fs::last_write_time(p / "nested/b.icc", fs::last_write_time(p / "nested/b.icc") - std::chrono::hours(1));
       },
       {u"Alpha", u"Beta", u"Input Only"}, 1},
      {"grown into a profile", [](const fs::path& p) { WriteFile(p / "notes.txt", GammaProfileBytes("Notes", 2.2)); },
       {u"Alpha", u"Beta", u"Input Only", u"Notes"}, 1},
      {"removed", [](const fs::path& p) { fs::remove(p / "c.icc"); }, {u"Alpha", u"Beta", u"Notes"}, 0},
      {"added", [](const fs::path& p) { WriteFile(p / "d.icc", GammaProfileBytes("Delta", 2.2)); },
       {u"Alpha", u"Beta", u"Delta", u"Notes"}, 1},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(profiles_);
    auto store = Start();
    EXPECT_EQ(store->FilesRead(), change.read);
    EXPECT_EQ(Descriptions(*store, kKRO_List_Input), change.inputs);
    EXPECT_EQ(Start()->FilesRead(), 0u) << "learnt once, then taken from the cache";
    kept.Rescan({profiles_});
    EXPECT_EQ(Descriptions(kept, kKRO_List_Input), change.inputs);
    EXPECT_EQ(kept.FindByDescription(u"Beta"), beta) << "the same bytes, the same profile";
  }
}

// A damaged, foreign or unwritable cache is ignored: the start reads every file, lists the same,
// and writes a good cache again where it can.
TEST_F(CatalogueTest, DamagedCachesAreIgnoredAndRebuilt) {
  Start();
  const std::vector<uint8_t> good = ReadAll(CacheFile());
  ASSERT_GT(good.size(), 40u);
  struct Damage {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Damage> damages = {
      {"empty", {}},
      {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"one byte less", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"one byte more", good},
      {"garbage", std::vector<uint8_t>(good.size(), 0xA5)},
  };
  damages[3].bytes.push_back(0);
  for (std::size_t at : {std::size_t(0), std::size_t(5), std::size_t(16), good.size() / 2, good.size() - 1}) {
    std::vector<uint8_t> flipped = good;
    flipped[at] ^= 0x10;
    damages.push_back({"a bit flipped", flipped});
  }
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    WriteFile(CacheFile(), damage.bytes);
    auto store = Start();
    EXPECT_EQ(store->FilesRead(), kFiles);
    EXPECT_EQ(Everything(*store), kListed);
    EXPECT_EQ(ReadAll(CacheFile()), good) << "rebuilt";
  }
  // The cache's place taken by a folder: nothing can be kept, every start reads every file.
  fs::remove(CacheFile());
  fs::create_directories(CacheFile() / "in-the-way");
  for (int run = 0; run < 2; ++run) {
    auto store = Start();
    EXPECT_EQ(store->FilesRead(), kFiles);
    EXPECT_EQ(Everything(*store), kListed);
  }
  // The cache folder is a file: the same.
  fs::remove_all(cache_);
  WriteFile(cache_, {1, 2, 3});
  EXPECT_EQ(Start()->FilesRead(), kFiles);
  EXPECT_EQ(Start()->FilesRead(), kFiles);
}

TEST(CatalogueCacheTest, BytesRoundTripAndEveryCutIsRefused) {
  CatalogueCache cache;
  corvane::kro::LearntFile profile;
  profile.stamp = {1, 2, 3000, -4, 5};
  profile.profile = true;
  profile.description = u"Caf\u00e9 \xD800 RGB";   // a lone surrogate is kept as it is
  profile.input_capable = true;
  profile.technology = 0x64637063;
  for (std::size_t i = 0; i < profile.id.size(); ++i) profile.id[i] = uint8_t(0xF0 + i);
  corvane::kro::LearntFile other;
  other.stamp = {9, 8, 7, 6, 5};
  cache.Put("/a/profile.icc", profile);
  cache.Put("/a/other", other);
  const std::vector<uint8_t> bytes = cache.Serialize();
  CatalogueCache back = CatalogueCache::Parse(bytes.data(), bytes.size());
  ASSERT_EQ(back.Size(), 2u);
  const corvane::kro::LearntFile* p = back.Find("/a/profile.icc", profile.stamp);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->description, profile.description);
  EXPECT_TRUE(p->profile && p->input_capable && !p->output_capable);
  EXPECT_EQ(p->technology, profile.technology);
  EXPECT_EQ(p->id, profile.id);
  ASSERT_NE(back.Find("/a/other", other.stamp), nullptr);
  EXPECT_FALSE(back.Find("/a/other", other.stamp)->profile);
  corvane::kro::FileStamp changed = profile.stamp;
  changed.changed_ns += 1;
  EXPECT_EQ(back.Find("/a/profile.icc", changed), nullptr);
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_EQ(CatalogueCache::Parse(bytes.data(), size).Size(), 0u) << size;
  }
}

// At its bound the cache keeps what the last scan found and learnt, and lets the oldest others go.
TEST(CatalogueCacheTest, AFullCacheKeepsWhatTheLastScanUsed) {
  const auto stamp = [](std::size_t i) { return corvane::kro::FileStamp{1, i, 500, 7, 7}; };
  const auto file = [&](std::size_t i) {
    corvane::kro::LearntFile learnt;
    learnt.stamp = stamp(i);
    return learnt;
  };
  CatalogueCache full;
  for (std::size_t i = 0; i < CatalogueCache::kMaxEntries; ++i) full.Put("/old/" + std::to_string(i), file(i));
  const std::vector<uint8_t> bytes = full.Serialize();
  CatalogueCache next = CatalogueCache::Parse(bytes.data(), bytes.size());
  ASSERT_EQ(next.Size(), CatalogueCache::kMaxEntries);
  ASSERT_NE(next.Find("/old/4095", stamp(4095)), nullptr);   // found by this scan
  next.Put("/new", file(99999));
  const std::vector<uint8_t> kept = next.Serialize();
  CatalogueCache after = CatalogueCache::Parse(kept.data(), kept.size());
  EXPECT_EQ(after.Size(), CatalogueCache::kMaxEntries);
  EXPECT_NE(after.Find("/new", stamp(99999)), nullptr);
  EXPECT_NE(after.Find("/old/4095", stamp(4095)), nullptr);
  EXPECT_NE(after.Find("/old/0", stamp(0)), nullptr);
  EXPECT_EQ(after.Find("/old/4094", stamp(4094)), nullptr) << "the oldest entry the scan did not use goes";
}

// Files changed a moment ago could change again within the same tick of the file system's clock
// and keep their stamp: they are read again at every start until they have settled.
TEST_F(CatalogueTest, FilesJustWrittenAreNotKept) {
  EXPECT_EQ(Start(ProfileStore::kSettle)->FilesRead(), kFiles);
  EXPECT_EQ(Start(ProfileStore::kSettle)->FilesRead(), kFiles);
  EXPECT_EQ(Start()->FilesRead(), kFiles);
  EXPECT_EQ(Start(ProfileStore::kSettle)->FilesRead(), 0u) << "what a store kept is used by the next";
}

// A listed profile whose file changed after the scan is taken only while it holds that description.
TEST_F(CatalogueTest, LookupsReadTheFileAsItIsNow) {
  Start();
  auto store = Start();
  ASSERT_EQ(store->FilesRead(), 0u);
  // Kept as written: a profile made again would carry another creation time.
  const std::vector<uint8_t> alpha_bytes = GammaProfileBytes("Alpha", 1.0);
  WriteFile(profiles_ / "a.icc", alpha_bytes);
  WriteFile(profiles_ / "nested/b.icc", GammaProfileBytes("Other", 1.8));
  corvane::kro::CorePtr alpha = store->FindByDescription(u"Alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_EQ(alpha->bytes, alpha_bytes);
  EXPECT_EQ(store->FindByDescription(u"Beta"), nullptr);
  EXPECT_EQ(store->FindByDescription(u"Other"), nullptr) << "not listed until a rescan";
}

// Starts at the same time share one cache file: each writes a whole one under its final name, the
// lists agree, and what is left is a good cache and no temporary file.
TEST_F(CatalogueTest, ConcurrentStartsLeaveOneWholeCache) {
  for (int i = 0; i < 24; ++i) WriteFile(profiles_ / ("more-" + std::to_string(i) + ".icc"),
                                         GammaProfileBytes("More " + std::to_string(i), 1.0 + i / 10.0));
  constexpr int kStarts = 8;
  std::vector<std::vector<std::u16string>> lists(kStarts);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kStarts; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kStarts) std::this_thread::yield();
      lists[t] = Everything(*Start());
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 1; t < kStarts; ++t) EXPECT_EQ(lists[t], lists[0]);
  EXPECT_EQ(Start()->FilesRead(), 0u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"profile-catalogue"});
}

}  // namespace

namespace {

// $XDG_CACHE_HOME/tintwell when it is an absolute path (the XDG rule), else ~/.cache/tintwell.
TEST(CatalogueCacheTest, TheUsersCacheFolder) {
  struct Case {
    const char* xdg;    // null: unset
    const char* home;   // null: unset
    const char* expected;
  };
  const Case cases[] = {
      {"/tmp/xdg-cache", "/home/someone", "/tmp/xdg-cache/tintwell"},
      {"relative/cache", "/home/someone", "/home/someone/.cache/tintwell"},
      {"", "/home/someone", "/home/someone/.cache/tintwell"},
      {nullptr, "/home/someone", "/home/someone/.cache/tintwell"},
      {nullptr, nullptr, ""},
  };
  // Put back as found, for whatever runs after this test in the same process.
  const auto saved = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const std::optional<std::string> xdg = saved("XDG_CACHE_HOME"), home = saved("HOME");
  for (const Case& c : cases) {
    c.xdg ? ::setenv("XDG_CACHE_HOME", c.xdg, 1) : ::unsetenv("XDG_CACHE_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(corvane::kro::Engine::DefaultCacheDirectory(), std::filesystem::path(c.expected))
        << (c.xdg ? c.xdg : "(unset)");
  }
  xdg ? ::setenv("XDG_CACHE_HOME", xdg->c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
  home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
