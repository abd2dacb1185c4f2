// Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ (run from the fuzz build:
// `fuzz_make_seeds <source>/fuzz/corpus`). The seeds are committed; this program remakes them.
#include <lcms2.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "converter/ConverterParams.h"
#include "fuzz/FuzzSupport.h"
#include "platform/kro/KROProcs.h"

using namespace tintwell::fuzz;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Set once in main from the command line, before the first call to Write, which resolves every
// target folder against it.
fs::path g_root;

// Creates the target folder when it is absent and truncates a file of the same name, so a second
// run replaces seeds in place. Files left under names that are no longer written stay there.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_root / target);
  std::ofstream out(g_root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Takes over the profile: it is closed here, so the caller must not use the handle afterwards. The
// first save, with a null buffer, only reports the size; the second fills a buffer of that length.
Bytes Saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// Looks a profile up by its description and copies out its ICC bytes. The string is needed only
// for the lookup and goes back at once; the profile reference must last until its data has been
// copied.
Bytes BuiltIn(const std::u16string& description) {
  KROString name = nullptr;
  KROProfile profile = nullptr;
  KRO_MakeStringUTF16Proc(&name, description.data(), uint32_t(description.size()));
  KRO_ProfileFromDescriptionProc2(&profile, name);
  KRO_UnReferenceStringProc2(name);
  uint32_t size = 0;
  KRO_ProfileSizeProc2(profile, &size);
  Bytes bytes(size);
  KRO_ProfileDataProc2(profile, bytes.data());
  KRO_UnReferenceProfileProc2(profile);
  return bytes;
}

Bytes TabulatedRGB() {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.68, 0.32, 1.0}, {0.265, 0.69, 1.0}, {0.15, 0.06, 1.0}};
  cmsFloat32Number table[64];
  // Samples a square curve from 0 to 1: entry 32 is 1024/3969, about 0.258, and entry 63 is
  // exactly 1.
  for (int i = 0; i < 64; ++i) table[i] = cmsFloat32Number(i * i) / (63.0f * 63.0f);
  cmsToneCurve* curve = cmsBuildTabulatedToneCurveFloat(nullptr, 64, table);
  // All three channels share one curve object. The profile takes its own copies, so the curve is
  // freed once, not three times.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(mlu, "en", "US", "Seed | Tabulated RGB");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
  return Saved(p);
}

Bytes Prefixed(uint8_t a, uint8_t b, const Bytes& rest) {
  // Braces make a vector holding these two bytes; parentheses would read them as a count and a
  // fill value.
  Bytes out{a, b};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Overwrites four existing bytes, most significant first, without growing the vector, so at + 4
// must not exceed its size.
void Put32BE(Bytes& bytes, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// Appends each unit low byte first: U+4E2D becomes 2D 4E. A character beyond U+FFFF goes out as
// its two surrogates.
void Units(Bytes& out, const std::u16string& text) {
  for (char16_t u : text) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_ROOT\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  corvane::Host& host = SharedHost();
  for (const auto& effect : host.effects()) effect->EnsureSetup();

  // ICC bytes.
  const Bytes srgb = BuiltIn(u"sRGB IEC61966-2.1"), aces = BuiltIn(u"ACEScg"), camera = BuiltIn(u"Rec. ITU-R BT.709 (camera)");
  const Bytes tabulated = TabulatedRGB();
  cmsToneCurve* g = cmsBuildGamma(nullptr, 1.8);
  const Bytes gray = Saved(cmsCreateGrayProfile(cmsD50_xyY(), g));
  cmsFreeToneCurve(g);
  const Bytes lab = Saved(cmsCreateLab4Profile(nullptr));
  Bytes wrong_size = srgb;
  // An ICC header begins with the profile's size, so the copy now declares 2147483647 bytes while
  // the vector keeps its real length.
  Put32BE(wrong_size, 0, 0x7FFFFFFF);
  // One options byte, then the ICC bytes.
  const auto icc_seed = [](const char* name, uint8_t options, const Bytes& icc) {
    Bytes b{options};
    b.insert(b.end(), icc.begin(), icc.end());
    Write("fuzz_icc_engine", name, b);
  };
  icc_seed("srgb", 0x05, srgb);
  icc_seed("acescg-bpc-scene", 0x0D, aces);
  icc_seed("camera-perceptual", 0x08, camera);
  icc_seed("tabulated", 0x01, tabulated);
  icc_seed("gray", 0x01, gray);
  icc_seed("lab", 0x01, lab);
  // The header survives the cut, so it still declares the full size with only half the bytes
  // present.
  icc_seed("truncated", 0x01, Bytes(srgb.begin(), srgb.begin() + std::ptrdiff_t(srgb.size() / 2)));
  icc_seed("size-past-end", 0x01, wrong_size);
  icc_seed("bt2100-pq", 0x05, BuiltIn(u"Rec. ITU-R BT.2100 PQ"));
  icc_seed("bt2100-hlg-scene", 0x0D, BuiltIn(u"Rec. ITU-R BT.2100 HLG"));
  // The other transforms (bits 4-6) and the 16-bit rows (bit 7).
  icc_seed("srgb-from-16bit", 0x95, srgb);
  icc_seed("tabulated-to-acescg", 0x21, tabulated);
  icc_seed("camera-linear-scene-16bit", 0xB8, camera);
  icc_seed("tabulated-highlights", 0x41, tabulated);
  icc_seed("lab-from-16bit", 0x91, lab);
  icc_seed("tabulated-from-16bit-bpc", 0x94, tabulated);

  // Sequence records, as flatten makes them, and damaged ones.
  corvane::Project& project = host.NewProject("seeds");
  corvane::Composition& comp = project.AddComposition("Comp 1");
  corvane::EffectInstance& fx = comp.AddLayer("Layer 1").AddEffect(host.GetEffect(kConverter));
  // The records come from one instance whose choices add up, so the order matters: untouched, then
  // input 3, then output 4 as well, then input back to 1 with output still at 4.
  const Bytes fresh = fx.SequenceBytes();
  fx.PickPopup(PARAM_INPUT_PROFILE, 3);
  PF_Err err = PF_Err_NONE;
  const Bytes input_only = fx.Flatten(&err);
  fx.PickPopup(PARAM_OUTPUT_PROFILE, 4);
  const Bytes both = fx.Flatten(&err);
  fx.PickPopup(PARAM_INPUT_PROFILE, 1);
  const Bytes output_only = fx.Flatten(&err);
  Write("fuzz_sequence_record", "fresh", Prefixed(0x00, 0x00, fresh));
  Write("fuzz_sequence_record", "input-embedded", Prefixed(0x31, 0x41, input_only));
  Write("fuzz_sequence_record", "both-embedded-16bit", Prefixed(0x22, 0xC5, both));
  Write("fuzz_sequence_record", "output-embedded-8bit", Prefixed(0x0F, 0xFF, output_only));
  Bytes past_end = both;
  // Damages a copy, because the header-only seed below still needs the intact record. The field
  // covers bytes 532 to 535, inside the 544 bytes that seed keeps.
  Put32BE(past_end, 532, 0x00FFFFFF);
  Write("fuzz_sequence_record", "size-past-end", Prefixed(0x01, 0x00, past_end));
  Write("fuzz_sequence_record", "header-only", Prefixed(0x01, 0x00, Bytes(both.begin(), both.begin() + 544)));
  Bytes choice_past = input_only;
  Put32BE(choice_past, 8, 0x00001000);
  Write("fuzz_sequence_record", "choice-past-list", Prefixed(0x01, 0x40, choice_past));

  // Projects as the host saves them.
  fx.PickPopup(PARAM_INPUT_PROFILE, 5);
  corvane::EffectInstance& hdr = comp.AddLayer("Layer 2").AddEffect(host.GetEffect(kToneMap));
  hdr.SetFloat(1, 40.0);
  const fs::path file = ScratchDir() / "seed.tintwell";
  host.SaveProject(project, file);
  {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. The
    // stream-buffer iterators deliver every byte, whitespace included.
    Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Write("fuzz_project_file", "converter-and-hdr", saved);
    Write("fuzz_project_file", "truncated", Bytes(saved.begin(), saved.begin() + std::ptrdiff_t(saved.size() / 3)));
  }
  host.CloseProject(project);
  // The J delimiter is needed because the text contains a parenthesis followed by a quote, after
  // "gamma 2.4", which would end a plain raw string.
  const std::string working =
      R"J({"format":"corvane-project","version":1,"name":"w","compositions":[{"name":"Comp 1","color_settings":)J"
      R"J({"working_space":"Rec. ITU-R BT.709 (gamma 2.4)","working_gamma":1,"scene_referred":false},"layers":[{"name":"Layer 1","effects":)J"
      R"J([{"match_name":"VRNT Tintwell","params":[{"index":1,"type":"popup","value":99},{"index":6,"type":"checkbox","value":0}],)J"
      R"J("sequence_data":null}]}]}]})J";
  Write("fuzz_project_file", "working-space", Bytes(working.begin(), working.end()));
  const std::string newer = R"({"format":"corvane-project","version":2,"compositions":[]})";
  Write("fuzz_project_file", "newer", Bytes(newer.begin(), newer.end()));

  // Descriptions: pick bytes, then lists of UTF-16 units.
  const auto lists = [](const char* name, uint8_t in, uint8_t out, const std::vector<std::vector<std::u16string>>& groups) {
    Bytes b{in, out};
    for (const auto& group : groups) {
      for (const auto& text : group) {
        Units(b, text);
        b.push_back(0);
        b.push_back(0);
      }
      b.push_back(0xFF);
      b.push_back(0xFF);
    }
    Write("fuzz_catalogue", name, b);
  };
  lists("plain", 3, 4, {{u"sRGB IEC61966-2.1", u"Display P3"}, {}, {}, {}, {}, {}, {u"Scanner RGB"}, {u"Printer RGB"}});
  lists("delimiters", 3, 3, {{u"A|B|C", u"(-", u"", u"100%s %n"}, {u"Scan\nline"}, {}, {}, {u"Out|"}, {}, {u"#{cr}"}, {u"=x"}});
  // Length in units and in UTF-8 differ here: 300 times U+00E9 takes 600 bytes, and 70 times
  // U+4E2D takes 210.
  lists("long", 3, 9, {{std::u16string(1000, u'W')}, {}, {}, {}, {}, {}, {std::u16string(300, u'\u00E9')}, {std::u16string(70, u'\u4E2D')}});
  lists("surrogates", 3, 5, {{u"\U0001F600 smile", std::u16string(1, char16_t(0xD800)) + u"lone", std::u16string(1, char16_t(0xDFFF))},
                            {}, {}, {}, {}, {}, {u"\uFFFE\uFEFF"}, {std::u16string(63, u'x') + u"\U0001F600"}});
  // Repeats a name within one group and across groups, and includes a pair that differs only in
  // case.
  lists("same-twice", 4, 7, {{u"Dup", u"dup"}, {}, {u"Camera"}, {}, {}, {u"Projector"}, {u"Dup"}, {u"Dup", u"Dup"}});
  std::printf("seeds written to %s\n", g_root.string().c_str());
  return 0;
}
