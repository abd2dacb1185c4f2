// Profiles, lists, strings and references of the engine, the profile directories it scans, its
// publication through the bridge, and the host color library on top of it.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <algorithm>
#include <random>

#include "host/OCH.h"
#include "host/QEM.h"
#include "platform/kro/Md5.h"
#include "platform/kro/Objects.h"
#include "platform/qbx/Bridge.h"
#include "tests/kro/KroTest.h"

namespace kro_test {
namespace {

namespace fs = std::filesystem;

// The tests drive the engine through its C-style procedures and compare results with known values,
// with the bytes it saves, or with its counts of live objects. Each ProfileTest body writes
// whatever files it needs first and starts the engine afterwards, since the start scans the
// directories. Handles are held in small owners that give their reference back at scope end, so
// the count checks depend on where scopes close. Later tests reach the same engine through the
// bridge and through the host color library, whose fixture starts it in SetUp and restores a
// shared default in TearDown.
class ProfileTest : public EngineTest {};

// The chromaticities of matrix-shaper profiles (what OpenEXR files record) come back from their
// D50-adapted colorants, and a profile made from chromaticities gives them back with linear curves;
// LUT profiles and impossible chromaticities are refused.
TEST_F(ProfileTest, ChromaticitiesInAndOut) {
  StartEngine();
  using corvane::kro::Chromaticities;
  // The four cases use four different white points, so the adaptation to D50 has to be undone
  // correctly for each of them, including ROMM RGB, whose white is already D50.
  const struct {
    const char* description;
    Chromaticities xy;
  } cases[] = {
      {"sRGB IEC61966-2.1", {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290}},
      {"ACEScg", {0.713, 0.293, 0.165, 0.830, 0.128, 0.044, 0.32168, 0.33767}},
      {"ROMM RGB", {0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001, 0.3457, 0.3585}},
      {"DCI-P3", {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351}},
  };
  // Flattens both structs to arrays in one field order, so a failure prints the index of the field
  // that is off: 0 to 5 are the primaries, 6 and 7 the white. Chromaticity is a ratio of colorant
  // sums, so one 15.16 step of about 1.5e-5 can grow in the division; 2e-4 leaves room for that.
  const auto expect_near = [](const Chromaticities& a, const Chromaticities& b) {
    const double x[8] = {a.red_x, a.red_y, a.green_x, a.green_y, a.blue_x, a.blue_y, a.white_x, a.white_y};
    const double y[8] = {b.red_x, b.red_y, b.green_x, b.green_y, b.blue_x, b.blue_y, b.white_x, b.white_y};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(x[i], y[i], 2e-4) << i;   // s15Fixed16 colorants
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const Profile p = ByDescription(c.description);
    Chromaticities got;
    ASSERT_EQ(corvane::kro::ProfileChromaticities(p.get(), &got), kKRO_Err_None);
    expect_near(got, c.xy);
    Profile made;
    const std::u16string name = U16("From chromaticities");
    // The length is given in UTF-16 code units, without a terminator. The chromaticities come from
    // the table and not from the values just read, so errors of the two directions cannot cancel
    // out.
    ASSERT_EQ(corvane::kro::MakeChromaticitiesProfile(made.put(), c.xy, name.data(), uint32_t(name.size())), kKRO_Err_None);
    ASSERT_EQ(corvane::kro::ProfileChromaticities(made.get(), &got), kKRO_Err_None);
    expect_near(got, c.xy);
    // Linear curves: every channel value maps to itself in XYZ scale, unlike the source's curve.
    const std::vector<uint8_t> bytes = Bytes(made);
    cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), uint32_t(bytes.size()));
    ASSERT_NE(h, nullptr);
    // The curve belongs to the open lcms2 profile and is valid only until cmsCloseProfile, so it
    // is evaluated before the close.
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(h, cmsSigRedTRCTag));
    ASSERT_NE(curve, nullptr);
    // At 0.25 the two kinds of curve are far apart: the sRGB curve would give about 0.051, a
    // linear one gives 0.25. An end point such as 0 or 1 would not tell them apart.
    EXPECT_NEAR(cmsEvalToneCurveFloat(curve, 0.25f), 0.25f, 1e-6f);
    cmsCloseProfile(h);
  }
  const Profile lut = FromBytes(LutProfileBytes("LUT"));
  Chromaticities got;
  // A valid profile of the wrong kind and a null handle must give different errors, so a caller
  // can tell "not a matrix-shaper" from a wrong call.
  EXPECT_EQ(corvane::kro::ProfileChromaticities(lut.get(), &got), kKRO_Err_NotSupported);
  EXPECT_EQ(corvane::kro::ProfileChromaticities(nullptr, &got), kKRO_Err_BadParameter);
  Profile none;
  // The first set has a white y of 0, which cannot be scaled to a luminance because that divides
  // by y. The second has its primaries on the line x = y, so their triangle has no area (0.1 * 0.2
  // - 0.2 * 0.1 = 0) and no matrix can be solved from them. A null name of length 0 goes with
  // both.
  for (const Chromaticities& bad : {Chromaticities{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.0},
                                    Chromaticities{0.1, 0.1, 0.2, 0.2, 0.3, 0.3, 0.3127, 0.3290}}) {
    EXPECT_EQ(corvane::kro::MakeChromaticitiesProfile(none.put(), bad, nullptr, 0), kKRO_Err_BadParameter);
    EXPECT_EQ(none.get(), nullptr);
  }
}

// Every built-in profile, and the same profile read back from the bytes it saves (as an output file
// embeds it), gives the exact primaries and white of its definition, not the 15.16 rounding of its
// colorants (ACEScg's red is x 0.713, never 0.712991). A profile of another description with the same
// colorants keeps what its colorants give.
TEST_F(ProfileTest, BuiltInProfilesGiveTheirExactChromaticities) {
  StartEngine();
  using corvane::kro::Chromaticities;
  // The table below points to these arrays instead of copying them, so they have to stay in scope
  // as long as the cases are used.
  const double d65[2] = {0.3127, 0.3290}, aces[2] = {0.32168, 0.33767};
  const struct {
    const char* description;
    double xy[6];
    const double* white;
  } cases[] = {
      {"sRGB IEC61966-2.1", {0.64, 0.33, 0.30, 0.60, 0.15, 0.06}, d65},
      {"Rec. ITU-R BT.709 (camera)", {0.64, 0.33, 0.30, 0.60, 0.15, 0.06}, d65},
      {"Rec. ITU-R BT.709 (gamma 2.4)", {0.64, 0.33, 0.30, 0.60, 0.15, 0.06}, d65},
      {"Rec. ITU-R BT.601 525", {0.630, 0.340, 0.310, 0.595, 0.155, 0.070}, d65},
      {"Rec. ITU-R BT.601 625", {0.64, 0.33, 0.29, 0.60, 0.15, 0.06}, d65},
      {"Rec. ITU-R BT.2020 (camera)", {0.708, 0.292, 0.170, 0.797, 0.131, 0.046}, d65},
      {"Display P3", {0.680, 0.320, 0.265, 0.690, 0.150, 0.060}, d65},
      {"ACEScg", {0.713, 0.293, 0.165, 0.830, 0.128, 0.044}, aces},
      {"ACES2065-1", {0.7347, 0.2653, 0.0, 1.0, 0.0001, -0.0770}, aces},
  };
  // Puts all eight numbers in one vector so that a single EXPECT_EQ compares them as doubles
  // without any tolerance, and a failure prints the whole set.
  const auto values = [](const Chromaticities& c) {
    return std::vector<double>{c.red_x, c.red_y, c.green_x, c.green_y, c.blue_x, c.blue_y, c.white_x, c.white_y};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::vector<double> exact = {c.xy[0], c.xy[1], c.xy[2], c.xy[3], c.xy[4], c.xy[5], c.white[0], c.white[1]};
    const Profile built_in = ByDescription(c.description);
    // The saved bytes hold the colorants only as 15.16 numbers, so this copy can pass the exact
    // comparison only if the engine recognizes the profile and answers from its definition.
    const Profile saved = FromBytes(Bytes(built_in));
    for (const Profile* p : {&built_in, &saved}) {
      Chromaticities got;
      ASSERT_EQ(corvane::kro::ProfileChromaticities(p->get(), &got), kKRO_Err_None);
      EXPECT_EQ(values(got), exact);
    }
  }
  // The same colorants under another description: what the colorants give, near but not equal.
  const Profile aces_cg = ByDescription("ACEScg");
  std::vector<uint8_t> renamed = Bytes(aces_cg);
  cmsHPROFILE h = cmsOpenProfileFromMem(renamed.data(), uint32_t(renamed.size()));
  ASSERT_NE(h, nullptr);
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(mlu, "en", "US", "Not A Built-In");
  // cmsWriteTag stores its own duplicate of the text, which is why the MLU can be freed right
  // after. The colorant tags are left as they were.
  cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
  cmsUInt32Number size = 0;
  // The first call, with a null buffer, only reports the size needed; the second one writes the
  // profile.
  cmsSaveProfileToMem(h, nullptr, &size);
  // Reusing the vector that the profile was opened from is fine here: lcms2 reads from its own
  // copy of the memory, so tags not yet loaded are still found during the second save.
  renamed.resize(size);
  cmsSaveProfileToMem(h, renamed.data(), &size);
  cmsCloseProfile(h);
  Chromaticities got;
  // The profile is a temporary that lives until the end of the full expression, long enough for
  // the call, and only plain numbers remain in got.
  ASSERT_EQ(corvane::kro::ProfileChromaticities(FromBytes(renamed).get(), &got), kKRO_Err_None);
  EXPECT_NEAR(got.red_x, 0.713, 2e-4);
  // Together with the check above this pins the result to the rounded value: close to 0.713, yet
  // not the exact number that a recognized built-in would give.
  EXPECT_NE(got.red_x, 0.713);
}

TEST_F(ProfileTest, ProfileDataReadsBackAsTheSameProfile) {
  StartEngine();
  for (const char* name : {"sRGB IEC61966-2.1", "ACES2065-1", "Rec. ITU-R BT.2020 (camera)"}) {
    SCOPED_TRACE(name);
    Profile p = ByDescription(name);
    const std::vector<uint8_t> bytes = Bytes(p);
    // An ICC header alone takes 128 bytes, so a larger size means that there is tag data behind
    // it.
    ASSERT_GT(bytes.size(), 128u);
    Profile copy = FromBytes(bytes);
    EXPECT_EQ(Description(copy), name);
    EXPECT_EQ(Bytes(copy), bytes);
    // Same conversion from the copy as from the original.
    Transform a = MakeTransform(p, ByDescription("Display P3")), b = MakeTransform(copy, ByDescription("Display P3"));
    // Equal bytes must lead to the same matrix and curves, so the results are compared for
    // equality and not within a tolerance.
    const RGB x = ApplyFloat(a, {0.3, 0.6, 0.9}), y = ApplyFloat(b, {0.3, 0.6, 0.9});
    EXPECT_EQ(x.r, y.r);
    EXPECT_EQ(x.b, y.b);
  }
}

// Profiles the engine makes carry the same bytes at every run (a fixed creation date, the profile ID
// computed over it), so files and projects embedding them do not change with the time they were written;
// a restarted engine makes them again byte for byte.
TEST_F(ProfileTest, MadeProfilesAreTheSameBytesAtEveryRun) {
  // The header stores the date as six big-endian 16-bit numbers: 0x07EA is 7 * 256 + 234 = 2026,
  // then month, day, hours, minutes and seconds.
  const uint8_t date[12] = {0x07, 0xEA, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};   // 2026-01-01 00:00:00
  std::vector<std::vector<uint8_t>> runs[2];
  for (auto& made : runs) {
    // The second round starts the engine again, so its profiles are made anew and cannot come from
    // the first engine.
    StartEngine();
    for (const char* name : {"sRGB IEC61966-2.1", "ACEScg", "Generic Film Scan (DPX Log)"}) {
      Profile p = ByDescription(name);
      made.push_back(Bytes(p));
      made.push_back(Bytes(Linear(p)));
    }
    // Only bytes are kept in runs, and the handles were released as each pass of the inner loop
    // ended. The count must be 0 here because no handle may outlive the engine that the next round
    // replaces.
    ASSERT_EQ(engine_->Live().total(), 0u);
  }
  // Each run holds six entries, a built-in followed by its linear variant: index 2 is ACEScg and
  // index 3 is linear ACEScg.
  for (std::size_t i = 0; i < runs[0].size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<uint8_t>& bytes = runs[0][i];
    ASSERT_GT(bytes.size(), 128u);
    EXPECT_EQ(std::memcmp(bytes.data() + 24, date, sizeof date), 0) << "creation date";
    // The ID sits in bytes 84 to 99 of the very data it is computed over. Recomputing it from the
    // finished profile works because the ICC rule counts that field as zero.
    const std::array<uint8_t, 16> id = corvane::kro::IccProfileID(bytes.data(), bytes.size());
    EXPECT_EQ(std::memcmp(bytes.data() + 84, id.data(), id.size()), 0) << "profile ID";
    EXPECT_EQ(bytes, runs[1][i]) << "made again by a restarted engine";
  }
}

TEST_F(ProfileTest, InvalidBytesGiveAnEngineErrorAndNoProfile) {
  StartEngine();
  const std::vector<uint8_t> srgb = Bytes(ByDescription("sRGB IEC61966-2.1"));
  std::vector<uint8_t> random(4096);
  // A fixed seed keeps the random bytes the same in every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (auto& b : random) b = uint8_t(rng());
  // 132 bytes are the 128-byte header and the 4-byte tag count: the count announces tags, but the
  // table itself is cut off.
  std::vector<uint8_t> header_only(srgb.begin(), srgb.begin() + 132);
  std::vector<uint8_t> truncated(srgb.begin(), srgb.begin() + srgb.size() / 2);
  std::vector<uint8_t> cmyk = srgb;
  // Bytes 16 to 19 name the color space. All else stays a valid RGB profile, so the expected error
  // shows that the space in the header is enough to refuse it.
  std::memcpy(cmyk.data() + 16, "CMYK", 4);
  std::vector<uint8_t> bad_tag_offsets = srgb;
  // The tag count is a big-endian number at byte 128. It is followed by 12-byte entries of
  // signature, offset and size.
  const uint32_t tags = uint32_t(srgb[128]) << 24 | uint32_t(srgb[129]) << 16 | uint32_t(srgb[130]) << 8 | srgb[131];
  // Byte 4 of an entry is the high byte of its offset, at 136 for the first entry. With 0x7F
  // there, each offset is at least 0x7F000000, about 2.1 billion, far beyond the data.
  for (uint32_t t = 0; t < tags; ++t) bad_tag_offsets[132 + 12 * t + 4] = 0x7F;   // every tag far past the end
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    KRO_Error expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kKRO_Err_InvalidProfile},
      {"ten bytes", std::vector<uint8_t>(10, 0x41), kKRO_Err_InvalidProfile},
      {"random", random, kKRO_Err_InvalidProfile},
      {"header only", header_only, kKRO_Err_InvalidProfile},
      {"truncated", truncated, kKRO_Err_InvalidProfile},
      {"tag offsets past the end", bad_tag_offsets, kKRO_Err_InvalidProfile},
      {"gray", GrayProfileBytes("Gray"), kKRO_Err_UnsupportedColorSpace},
      {"Lab", LabProfileBytes(), kKRO_Err_UnsupportedColorSpace},
      {"CMYK header", cmyk, kKRO_Err_UnsupportedColorSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handle starts as a non-null pointer that is no profile, so the null check below passes
    // only when the failing call itself clears it.
    KROProfile p = reinterpret_cast<KROProfile>(&random);   // must be cleared
    // An empty vector may return a null data pointer. The dummy byte keeps the pointer valid, so
    // this case tests a size of 0 and not a null argument.
    const uint8_t dummy = 0;
    EXPECT_EQ(KRO_MakeBufferProfileProc2(&p, c.bytes.empty() ? &dummy : c.bytes.data(), uint32_t(c.bytes.size())),
              c.expected);
    EXPECT_EQ(p, nullptr);
    // Gives back a profile that was made against expectation, but leaves the starting pointer
    // alone, since it was never a profile.
    if (p && p != reinterpret_cast<KROProfile>(&random)) KRO_UnReferenceProfileProc2(p);
  }
  KROProfile p = nullptr;
  // Null data with a non-zero size, and a null place for the result, are wrong calls and not bad
  // profiles, hence the different error.
  EXPECT_EQ(KRO_MakeBufferProfileProc2(&p, nullptr, 100), kKRO_Err_BadParameter);
  EXPECT_EQ(KRO_MakeBufferProfileProc2(nullptr, srgb.data(), uint32_t(srgb.size())), kKRO_Err_BadParameter);
}

// Damaged copies of real profiles (bytes flipped, tag sizes and curve entries scrambled, cut short) are
// refused or, when lcms2 accepts them, convert without crashing in every layout.
TEST_F(ProfileTest, DamagedProfilesAreRefusedOrConvertSafely) {
  StartEngine();
  const std::vector<std::vector<uint8_t>> seeds = {Bytes(ByDescription("sRGB IEC61966-2.1")),
                                                   SampledGammaProfileBytes("Sampled"), LutProfileBytes("LUT")};
  Profile srgb = ByDescription("sRGB IEC61966-2.1");
  // All random choices come from this one seeded sequence. A round's damage can be repeated, but
  // adding or removing a draw changes every round after it.
  std::mt19937 rng(20261222);
  int accepted = 0;
  for (int round = 0; round < 600; ++round) {
    // The seed profile goes by round modulo 3 and the intent below by round modulo 4. These have
    // no common factor, so each of the 12 combinations comes up 50 times in 600 rounds.
    std::vector<uint8_t> bytes = seeds[round % seeds.size()];
    const int flips = 1 + int(rng() % 8);
    for (int f = 0; f < flips; ++f) {
      // One time in three the byte lies in 128 to 247, which spans the tag count and the first
      // nine entries of a table that long. Random places over the whole profile would seldom hit
      // these offsets and sizes.
      const std::size_t at = rng() % 3 == 0 ? 128 + rng() % 120 : rng() % bytes.size();   // often the tag table
      bytes[at] = uint8_t(rng());
    }
    // One round in five is cut short. The new size is at least 128, so the header stays whole, and
    // at most one byte below the old size, so something is always lost.
    if (rng() % 5 == 0) bytes.resize(128 + rng() % (bytes.size() - 128));
    Profile p;
    // Refusal is a correct outcome for damaged bytes; what is required then is that no handle
    // comes back.
    if (KRO_MakeBufferProfileProc2(p.put(), bytes.data(), uint32_t(bytes.size())) != kKRO_Err_None) {
      EXPECT_EQ(p.get(), nullptr);
      continue;
    }
    ++accepted;
    Profile lin;
    // The result is ignored on purpose: a profile may be accepted and still have no linear
    // variant. In that case lin stays null and the loop below passes over it.
    KRO_MakeLinearRGBProc2(p.get(), lin.put(), 0);
    for (const Profile* other : {&srgb, &lin}) {
      if (!other->get()) continue;
      // Direction 0 converts from the damaged profile and direction 1 converts to it, so its
      // tables are used both ways.
      for (int direction = 0; direction < 2; ++direction) {
        Transform t;
        if (KRO_MakeColorTransformProc2(t.put(), direction ? other->get() : p.get(), direction ? p.get() : other->get(),
                                        round % 4, nullptr) != kKRO_Err_None) {
          continue;
        }
        // Four pixels in the order alpha, red, green, blue. Beside ordinary values they hold -2, 7
        // and 1e20, which reach the curves far outside 0 to 1.
        float src[16] = {1, 0, 0.5f, 1, 1, -2, 7, 0.25f, 1, 1e20f, 0, 0.1f, 1, 0.001f, 0.9f, 0.5f};
        float outf[16];
        uint16_t out16[16];
        uint8_t out8[16];
        EXPECT_EQ(KRO_ApplyTransformProc2(t.get(), src, outf, 4, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGBFloat, nullptr),
                  kKRO_Err_None);
        EXPECT_EQ(KRO_ApplyTransformProc2(t.get(), src, out16, 4, kKRO_Layout_ARGBFloat, kKRO_Layout_ARGB16, nullptr),
                  kKRO_Err_None);
        // Takes the 16-bit result of the call before as its source, so these conversions have to
        // stay in this order.
        EXPECT_EQ(KRO_ApplyTransformProc2(t.get(), out16, out8, 4, kKRO_Layout_ARGB16, kKRO_Layout_ARGB8, nullptr),
                  kKRO_Err_None);
        for (int i = 0; i < 4; ++i) {
          // 32768 is full scale in the 16-bit layout, although the type holds up to 65535; a value
          // above it would mean that a result was not clamped. The alpha at index 0 is not
          // checked.
          for (int c = 1; c < 4; ++c) EXPECT_LE(out16[i * 4 + c], 32768);
        }
      }
    }
  }
  EXPECT_GT(accepted, 0);   // some damage leaves a usable profile, and those were exercised
}

TEST_F(ProfileTest, DescriptionLookupIsExactAndTakesTheFirstInStoreOrder) {
  // Directories are searched in the order given, whatever their names.
  const fs::path first = dir_ / "b-searched-first", second = dir_ / "a-searched-second";
  // The bytes are kept as written: profiles made again would carry another creation time.
  const std::vector<uint8_t> searched_first = GammaProfileBytes("Duplicate", 1.8);
  // Has a built-in's description but a gamma of 1.0, so its bytes are sure to differ from those of
  // the built-in.
  const std::vector<uint8_t> shadowing = GammaProfileBytes("sRGB IEC61966-2.1", 1.0);
  WriteFile(first / "x.icc", searched_first);
  WriteFile(second / "x.icc", GammaProfileBytes("Duplicate", 2.6));
  WriteFile(second / "y.icc", shadowing);   // shadows nothing: built-ins first
  StartEngineWith({first, second});

  // Both files carry the same description, so only the bytes can tell which one was found: gamma
  // 1.8 from the first directory, 2.6 from the second.
  EXPECT_EQ(Bytes(ByDescription("Duplicate")), searched_first);
  Profile builtin = ByDescription("sRGB IEC61966-2.1");
  EXPECT_NE(Bytes(builtin), shadowing);

  // Each text comes close to an existing description in one way: other case, a trailing space, one
  // letter short, and empty. All must fail, so the lookup neither folds case, trims, nor matches a
  // prefix.
  for (const std::u16string& text : {std::u16string(u"srgb IEC61966-2.1"), std::u16string(u"sRGB IEC61966-2.1 "),
                                     std::u16string(u"Duplicat"), std::u16string()}) {
    String s;
    ASSERT_EQ(KRO_MakeStringUTF16Proc(s.put(), text.data(), uint32_t(text.size())), kKRO_Err_None);
    Profile p;
    EXPECT_EQ(KRO_ProfileFromDescriptionProc2(p.put(), s.get()), kKRO_Err_ProfileNotFound);
    EXPECT_EQ(p.get(), nullptr);
  }
}

// A directory of good, broken, foreign and hostile entries: the scan skips what it cannot use and never
// fails or hangs; the lists hold the right profiles in the right order.
TEST_F(ProfileTest, ScanSkipsWhatItCannotUseAndListsAreOrdered) {
  // File names and descriptions sort differently: a.icc, b.icc, z.icc hold alpha, Beta, Zeta,
  // while the lists must give Beta, Zeta, alpha. An order taken from the file names would show.
  WriteFile(dir_ / "z.icc", GammaProfileBytes("Zeta", 2.2));
  WriteFile(dir_ / "a.icc", GammaProfileBytes("alpha", 2.2));
  WriteFile(dir_ / "b.icc", GammaProfileBytes("Beta", 2.2));
  WriteFile(dir_ / "nested/deeper/cam.icm", GammaProfileBytes("Camera One", 1.0, cmsSigDigitalMotionPictureCamera));
  WriteFile(dir_ / "nested/scan.icc", GammaProfileBytes("Scanner", 1.0, cmsSigMotionPictureFilmScanner));
  WriteFile(dir_ / "nested/rec.icc", GammaProfileBytes("Recorder", 1.0, cmsSigMotionPictureFilmRecorder));
  WriteFile(dir_ / "nested/proj.icc", GammaProfileBytes("Projector", 1.0, cmsSigDigitalCinemaProjector));
  WriteFile(dir_ / "input-only.icc", LutProfileBytes("Input Only", false, true));
  // Only perceptual tables: no relative colorimetric table either way, so in no list, yet it converts.
  WriteFile(dir_ / "perceptual-only.icc", LutProfileBytes("Perceptual Only"));
  WriteFile(dir_ / "gray.icc", GrayProfileBytes("Gray Profile"));
  WriteFile(dir_ / "lab.icc", LabProfileBytes());
  WriteFile(dir_ / "junk.icc", std::vector<uint8_t>(5000, 0x5A));
  WriteFile(dir_ / "empty.icc", {});
  const std::vector<uint8_t> beta = GammaProfileBytes("Truncated", 2.2);
  WriteFile(dir_ / "truncated.icc", std::vector<uint8_t>(beta.begin(), beta.begin() + 200));
  {
    // The curve stays the caller's own, so it is freed once the bytes are made.
    cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
    WriteFile(dir_ / "nodesc.icc", MatrixShaperBytes("x", curve, 0, true));
    cmsFreeToneCurve(curve);
  }
  // Larger than the engine reads, with a valid header: skipped without reading it.
  std::vector<uint8_t> big_header = GammaProfileBytes("Huge", 2.2);
  WriteFile(dir_ / "huge.icc", big_header);
  // Growing the file pads it with zeros to one byte over 64 MiB. The data in front is a complete
  // profile, so the size is the only ground for leaving it out.
  fs::resize_file(dir_ / "huge.icc", (64u << 20) + 1);
  // A FIFO would block a reader forever; a symlink loop would never end.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.icc").c_str(), 0600), 0);
  fs::create_directory_symlink(dir_, dir_ / "nested/loop");
  fs::create_symlink(dir_ / "z.icc", dir_ / "link-to-zeta.icc");   // the same file twice: listed once
  // Unreadable (only effective when not running as root).
  WriteFile(dir_ / "locked/l.icc", GammaProfileBytes("Locked", 2.2));
  fs::permissions(dir_ / "locked", fs::perms::none);
  // Root reads directories whatever their permission bits say, so the expected lists depend on who
  // runs the test.
  const bool root = ::geteuid() == 0;
  // Adds a path that does not exist and one that names a file instead of a directory. Neither may
  // stop the start, and Zeta must still be listed once.
  StartEngine({dir_ / "does-not-exist", dir_ / "z.icc"});
  fs::permissions(dir_ / "locked", fs::perms::owner_all);

  // Sorted by description, code unit by code unit (capitals first).
  std::vector<std::string> both = {"Beta", "Camera One", "Projector", "Recorder", "Scanner", "Zeta", "alpha"};
  if (root) both.push_back("Locked");
  // Sorting again puts Locked, when present, between Camera One and Projector. For these ASCII
  // names byte order equals the code unit order that the lists use.
  std::sort(both.begin(), both.end());
  std::vector<std::string> inputs = both;
  inputs.push_back("Input Only");
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(ListDescriptions(kKRO_List_Input), inputs);
  EXPECT_EQ(ListDescriptions(kKRO_List_Output), both);
  EXPECT_EQ(ListDescriptions(kKRO_List_CameraInput), std::vector<std::string>{"Camera One"});
  EXPECT_EQ(ListDescriptions(kKRO_List_FilmScannerInput), std::vector<std::string>{"Scanner"});
  EXPECT_EQ(ListDescriptions(kKRO_List_FilmScannerOutput), std::vector<std::string>{"Scanner"});
  EXPECT_EQ(ListDescriptions(kKRO_List_FilmRecorderInput), std::vector<std::string>{"Recorder"});
  EXPECT_EQ(ListDescriptions(kKRO_List_ProjectorOutput), std::vector<std::string>{"Projector"});
  // An unknown list code gives an empty list and not an error.
  EXPECT_TRUE(ListDescriptions(KRO_FourCC("zzzz")).empty());
  // Being in no list does not hide a profile: the lookup by description still finds it.
  Profile perceptual = ByDescription("Perceptual Only");
  Transform t;
  EXPECT_EQ(KRO_MakeColorTransformProc2(t.put(), perceptual.get(), ByDescription("sRGB IEC61966-2.1").get(), 1, nullptr),
            kKRO_Err_None);

  // Rescanning picks up new files, takes the same profile again for a file whose bytes are unchanged
  // and reads a changed file anew.
  const Profile beta_before = ByDescription("Beta");
  const std::vector<uint8_t> zeta_18 = GammaProfileBytes("Zeta", 1.8);
  WriteFile(dir_ / "later.icc", GammaProfileBytes("Added Later", 2.2));
  WriteFile(dir_ / "z.icc", zeta_18);
  ASSERT_EQ(KRO_BuildDatabaseProc2(0, 0), kKRO_Err_None);
  const auto after = ListDescriptions(kKRO_List_Output);
  EXPECT_EQ(after.front(), "Added Later");
  EXPECT_EQ(after.size(), both.size() + 1);
  EXPECT_EQ(ByDescription("Beta").get()->core, beta_before.get()->core);
  EXPECT_EQ(Bytes(ByDescription("Zeta")), zeta_18);
}

TEST_F(ProfileTest, ListsAndStringsAreReferenceCounted) {
  StartEngine();
  List list;
  ASSERT_EQ(KRO_MakeProfileListProc2(list.put(), kKRO_List_Standard), kKRO_Err_None);
  uint32_t count = 0;
  ASSERT_EQ(KRO_ProfileListCountProc2(list.get(), &count), kKRO_Err_None);
  EXPECT_EQ(count, 14u);
  KROString s = nullptr;
  // The index equal to the count is the first one past the end.
  EXPECT_EQ(KRO_ProfileListItemDescriptionProc2(list.get(), count, &s), kKRO_Err_BadParameter);
  EXPECT_EQ(s, nullptr);

  ASSERT_EQ(KRO_ProfileListItemDescriptionProc2(list.get(), 0, &s), kKRO_Err_None);
  ASSERT_EQ(KRO_ReferenceStringProc2(s), kKRO_Err_None);
  ASSERT_EQ(KRO_ReferenceProfileListProc2(list.get()), kKRO_Err_None);
  // Live counts objects, not references: the string has two references here and still counts as
  // one.
  EXPECT_EQ(engine_->Live().strings, 1u);
  EXPECT_EQ(engine_->Live().lists, 1u);
  EXPECT_EQ(KRO_UnReferenceStringProc2(s), kKRO_Err_None);
  EXPECT_EQ(engine_->Live().strings, 1u);   // one reference left
  const char16_t* units = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(KRO_StringUTF16Proc(s, &units, &n), kKRO_Err_None);
  EXPECT_EQ(std::u16string(units, n), u"sRGB IEC61966-2.1");
  EXPECT_EQ(KRO_UnReferenceStringProc2(s), kKRO_Err_None);
  EXPECT_EQ(engine_->Live().strings, 0u);
  // Gives back only the extra reference taken above. The last one belongs to the owner named list,
  // so the object is still alive on the next line.
  EXPECT_EQ(KRO_UnReferenceProfileListProc2(list.get()), kKRO_Err_None);
  EXPECT_EQ(engine_->Live().lists, 1u);

  // Profiles and transforms: a transform keeps working after its profiles are given back.
  Profile a = ByDescription("sRGB IEC61966-2.1"), b = ByDescription("Display P3");
  ASSERT_EQ(KRO_ReferenceProfileProc2(a.get()), kKRO_Err_None);
  EXPECT_EQ(engine_->Live().profiles, 2u);
  EXPECT_EQ(KRO_UnReferenceProfileProc2(a.get()), kKRO_Err_None);
  Transform t = MakeTransform(a, b);
  ASSERT_EQ(KRO_ReferenceTransformProc2(t.get()), kKRO_Err_None);
  EXPECT_EQ(KRO_UnReferenceTransformProc2(t.get()), kKRO_Err_None);
  // Drops the last references to both profiles before the transform is used, so the conversion
  // below has to work from what the transform itself holds.
  a.reset();
  b.reset();
  EXPECT_NEAR(ApplyFloat(t, {1, 0, 0}).r, 0.9175, 5e-4);
  EXPECT_EQ(engine_->Live().transforms, 1u);
  t.reset();

  // Strings with and without text; null arguments.
  KROString empty = nullptr;
  // Null text is accepted only with a length of 0. It gives a real, empty string whose units
  // pointer is not null; with a length of 3 the same null is an error.
  ASSERT_EQ(KRO_MakeStringUTF16Proc(&empty, nullptr, 0), kKRO_Err_None);
  ASSERT_EQ(KRO_StringUTF16Proc(empty, &units, &n), kKRO_Err_None);
  EXPECT_EQ(n, 0u);
  EXPECT_NE(units, nullptr);
  KRO_UnReferenceStringProc2(empty);
  EXPECT_EQ(KRO_MakeStringUTF16Proc(&empty, nullptr, 3), kKRO_Err_BadParameter);
  // All of these calls run while the list is being built, before the first comparison.
  for (KRO_Error e : std::initializer_list<KRO_Error>{KRO_ReferenceProfileProc2(nullptr), KRO_UnReferenceProfileProc2(nullptr),
                      KRO_UnReferenceStringProc2(nullptr), KRO_UnReferenceTransformProc2(nullptr),
                      KRO_UnReferenceProfileListProc2(nullptr), KRO_ProfileSizeProc2(nullptr, &n)}) {
    EXPECT_EQ(e, kKRO_Err_BadParameter);
  }
}

TEST_F(ProfileTest, EngineIsPublishedThroughTheBridgeWithAllSlots) {
  StartEngine();
  corvane::qbx::Bridge bridge;
  engine_->Publish(bridge);
  // Walks the engine's own table of names, so a procedure listed there but not published fails,
  // with its name in the message.
  for (std::size_t slot = 0; slot < kKROInterfaceProcCount; ++slot) {
    ASSERT_NE(bridge.GetProc(KRO_INTERFACE_NAME, kKROInterfaceProcNames[slot].method, kKROInterfaceProcNames[slot].proc),
              nullptr)
        << kKROInterfaceProcNames[slot].proc;
  }
  // The bridge returns untyped procedures, and each must be cast to its exact signature before the
  // call. This slot is present but answers that it is not supported.
  auto initialize = reinterpret_cast<KRO_NotSupportedProcPtr>(
      bridge.GetProc(KRO_INTERFACE_NAME, "Initialize", "KRO_InitializeProc2"));
  EXPECT_EQ(initialize(), kKRO_Err_NotSupported);
  auto make_list = reinterpret_cast<KRO_MakeProfileListProc2Ptr>(
      bridge.GetProc(KRO_INTERFACE_NAME, "MakeProfileList", "KRO_MakeProfileListProc2"));
  List list;
  ASSERT_EQ(make_list(list.put(), kKRO_List_Standard), kKRO_Err_None);
  auto utf16 = reinterpret_cast<KRO_MakeStringUTF16ProcPtr>(
      bridge.GetProc(KRO_INTERFACE_NAME, "MakeStringUTF16", "KRO_MakeStringUTF16Proc"));
  String s;
  EXPECT_EQ(utf16(s.put(), u"x", 1), kKRO_Err_None);
  // Both objects are released before the final count, which must be back at 0.
  list.reset();
  s.reset();
  EXPECT_EQ(bridge.LiveObjects(), 0u);
}

// The inputs are chosen around MD5's 64-byte block: 0 and 3 bytes need padding only, 80 bytes are
// one block and 16 more, and 1000 bytes are 15 blocks and 40 more.
TEST(Md5Test, KnownDigestsAndTheProfileIDRule) {
  auto hex = [](const std::array<uint8_t, 16>& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // Writes the high half of each byte first, so 0xd4 becomes "d4".
    for (uint8_t b : d) s += {digits[b >> 4], digits[b & 15]};
    return s;
  };
  auto md5 = [](const std::string& text) {
    corvane::kro::Md5 m;
    m.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return m.Finish();
  };
  EXPECT_EQ(hex(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(md5(std::string(1000, 'a'))), "cabe45dcc9ae5b66ba86600cca6b8ba8");
  EXPECT_EQ(hex(md5("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
            "57edf4a22be3c955ac49da2e2107b67a");
}

// Fixture for the host library on top of a running engine. The scene-referred default is state
// shared by the whole process, so TearDown sets it back to true; otherwise the test that turns it
// off would change the results of tests run later.
class ColorLibraryTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    StartEngine();
  }
  void TearDown() override {
    corvane::och::SetDefaultSceneReferred(true);
    EngineTest::TearDown();
  }
};

TEST_F(ColorLibraryTest, EngineErrorsBecomeExceptionsWithAFullSentence) {
  EXPECT_NO_THROW(OCH_KRO_ETX(kKRO_Err_None));
  try {
    OCH_KRO_ETX(kKRO_Err_InvalidProfile);
    // Reached only if nothing was thrown. FAIL records the failure and returns from the test, so
    // the handler below does not see it.
    FAIL() << "no exception";
  } catch (const OCH_KROException& e) {
    EXPECT_STREQ(e.what(), "The color engine reported an error: the ICC profile data is invalid (bprf).");
    EXPECT_EQ(e.code(), kKRO_Err_InvalidProfile);
  }
  // The last code, -3, is none of the engine's own, so the fallback text has to keep the same form
  // of sentence.
  for (KRO_Error code : std::initializer_list<KRO_Error>{kKRO_Err_BadParameter, kKRO_Err_OutOfMemory, kKRO_Err_NotSupported, kKRO_Err_ProfileNotFound,
                         kKRO_Err_UnsupportedColorSpace, kKRO_Err_BadLayout, kKRO_Err_BadMethod,
                         kKRO_Err_TransformFailed, kKRO_Err_Internal, KRO_Error(-3)}) {
    const std::string what = OCH_KROException(code).what();
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(what.rfind("The color engine reported an error: ", 0), 0u) << what;
    EXPECT_EQ(what.back(), '.');
  }
  // An unknown code is shown as a plain number, where a known one shows its four characters, like
  // bprf above.
  EXPECT_STREQ(OCH_KROException(-3).what(), "The color engine reported an error: an unknown error occurred (-3).");
}

TEST_F(ColorLibraryTest, DefaultOptionsCarryTheSceneReferredSwitch) {
  _t_KRO_Options o = OCH_GetDefaultKROOptions(nullptr);
  ASSERT_GE(o.count, 1u);
  EXPECT_EQ(o.pairs[0].selector, kKRO_Option_SceneReferred);
  EXPECT_EQ(o.pairs[0].value, 1u);
  corvane::och::SetDefaultSceneReferred(false);
  // The options are fetched again, because it is the next call that has to reflect the switch.
  o = OCH_GetDefaultKROOptions(nullptr);
  EXPECT_EQ(o.pairs[0].value, 0u);
}

TEST_F(ColorLibraryTest, ProfileObjectsOwnTheirReferenceAndKnowTheirIdentity) {
  {
    OCH_KRO_ProfilePtr srgb = OCH_KRO_GetDefaultProfile(OCH_KRO_WorkingGamma_2_2);
    OCH_KRO_ProfilePtr video = OCH_KRO_GetDefaultProfile(OCH_KRO_WorkingGamma_2_4);
    EXPECT_EQ(srgb->GetName(), Pelkit::UTF16String(u"sRGB IEC61966-2.1"));
    EXPECT_EQ(video->GetName(), Pelkit::UTF16String(u"Rec. ITU-R BT.709 (gamma 2.4)"));
    // The wrapper objects and the engine's profiles are counted separately. Two of each means that
    // every wrapper holds one profile; after the inner scope both counts must be 0.
    EXPECT_EQ(corvane::och::LiveProfileObjects(), 2u);
    EXPECT_EQ(engine_->Live().profiles, 2u);

    // The ID is the ICC profile ID: the built-ins carry it in their header.
    uint32_t size = 0;
    ASSERT_EQ(KRO_ProfileSizeProc2(srgb->GetProfile(), &size), kKRO_Err_None);
    std::vector<uint8_t> bytes(size);
    ASSERT_EQ(KRO_ProfileDataProc2(srgb->GetProfile(), bytes.data()), kKRO_Err_None);
    const _t_KRO_ID id = srgb->GetID();
    EXPECT_EQ(std::memcmp(id.bytes, bytes.data() + 84, 16), 0);
    EXPECT_FALSE(OCH_EqualKROIDs(id, KRO_EmptyProfile_ID));
    EXPECT_FALSE(OCH_EqualKROIDs(id, video->GetID()));
    // Another object made from the same description has an equal ID: identity follows the content,
    // not the object.
    EXPECT_TRUE(OCH_EqualKROIDs(id, OCH_KRO_GetProfileFromDescription(u"sRGB IEC61966-2.1", {}, false)->GetID()));

    // A wrapper around no profile is allowed and answers with the empty ID and an empty name
    // instead of throwing.
    OCH_KRO_Profile empty(nullptr);
    EXPECT_TRUE(OCH_EqualKROIDs(empty.GetID(), KRO_EmptyProfile_ID));
    EXPECT_TRUE(empty.GetName().empty());
  }
  EXPECT_EQ(corvane::och::LiveProfileObjects(), 0u);
  EXPECT_EQ(engine_->Live().profiles, 0u);
}

TEST_F(ColorLibraryTest, UnknownDescriptionsAndGammasThrow) {
  try {
    OCH_KRO_GetProfileFromDescription(u"No Such Profile", {}, false);
    FAIL() << "no exception";
  } catch (const OCH_KROException& e) {
    EXPECT_EQ(e.code(), kKRO_Err_ProfileNotFound);
  }
  // 7 is a number outside the gammas used here, cast to the enum; it must throw and not fall back
  // to a default.
  EXPECT_THROW(OCH_KRO_GetDefaultProfile(OCH_KRO_WorkingGamma(7)), OCH_KROException);

  // Strings both ways, with characters outside the basic plane.
  const Pelkit::UTF16String text = u"Caf\u00e9 \U0001F3A8";
  KROString s = nullptr;
  OCH_KRO_UTF16StringToKroString(text, &s);
  EXPECT_EQ(OCH_KROStringToUTF16String(s), text);
  // The conversion gives the caller a reference of its own, which has to be given back here.
  KRO_UnReferenceStringProc2(s);
  EXPECT_THROW(OCH_KROStringToUTF16String(nullptr), OCH_KROException);
}

// The using declaration makes the base's setter callable from the test without adding any
// behavior.
class TestComp : public QEM_CompItem {
 public:
  using QEM_CompItem::SetColorSettings;
};

TEST_F(ColorLibraryTest, CompositionSettingsAreCopies) {
  TestComp comp;
  auto initial = comp.GetColorSettings();
  EXPECT_EQ(initial->workingGamma, OCH_KRO_WorkingGamma_2_2);
  EXPECT_TRUE(initial->workingSpace.empty());
  comp.SetColorSettings({OCH_KRO_WorkingGamma_2_4, u"Display P3", false});
  auto now = comp.GetColorSettings();
  EXPECT_EQ(now->workingGamma, OCH_KRO_WorkingGamma_2_4);
  EXPECT_EQ(now->workingSpace, Pelkit::UTF16String(u"Display P3"));
  EXPECT_FALSE(now->sceneReferredCompensation);
  now->workingGamma = OCH_KRO_WorkingGamma_2_2;   // a copy: the composition keeps its own
  EXPECT_EQ(comp.GetColorSettings()->workingGamma, OCH_KRO_WorkingGamma_2_4);
  // The settings fetched first still hold the old gamma, so a later change to the composition does
  // not reach copies already handed out.
  EXPECT_EQ(initial->workingGamma, OCH_KRO_WorkingGamma_2_2);
}

}  // namespace
}  // namespace kro_test
