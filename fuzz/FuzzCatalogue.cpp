// Profile descriptions as an engine can hand them out (any UTF-16, "|" and other delimiters, very
// long texts) through the converter's catalogue: the engine's list procs are replaced in the bridge by
// ones returning the fuzzed descriptions, then global setup builds the catalogue, parameter setup the
// popup items, picks write the names, and the Info text, flatten and re-setup read them.
//
// Input: two bytes picking the input and output popup items, then UTF-16 code units (little-endian):
// 0x0000 ends a description, 0xFFFF moves on to the next engine list.
#include <lcms2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "converter/ConverterParams.h"
#include "engine/KROInterface.h"
#include "fuzz/FuzzSupport.h"
#include "platform/kro/Engine.h"
#include "platform/qbx/Bridge.h"

using namespace tintwell::fuzz;

namespace {

constexpr uint32_t kSelectors[] = {kKRO_List_Standard,        kKRO_List_FilmScannerInput, kKRO_List_CameraInput,
                                   kKRO_List_FilmRecorderInput, kKRO_List_FilmScannerOutput, kKRO_List_ProjectorOutput,
                                   kKRO_List_Input,           kKRO_List_Output};
constexpr std::size_t kMaxEntries = 200;

std::map<uint32_t, std::vector<std::u16string>> g_lists;
KRO_MakeStringUTF16ProcPtr g_make_string = nullptr;
int g_lists_alive = 0;

struct FakeList {
  uint32_t selector;
};

KRO_Error MakeProfileList(KROProfileList* list, uint32_t selector) {
  *list = reinterpret_cast<KROProfileList>(new FakeList{selector});
  ++g_lists_alive;
  return kKRO_Err_None;
}
KRO_Error ProfileListCount(KROProfileList list, uint32_t* count) {
  auto it = g_lists.find(reinterpret_cast<FakeList*>(list)->selector);
  *count = it == g_lists.end() ? 0 : uint32_t(it->second.size());
  return kKRO_Err_None;
}
KRO_Error ProfileListItemDescription(KROProfileList list, uint32_t index, KROString* description) {
  auto it = g_lists.find(reinterpret_cast<FakeList*>(list)->selector);
  if (it == g_lists.end() || index >= it->second.size()) return kKRO_Err_BadParameter;
  const std::u16string& text = it->second[index];
  return g_make_string(description, text.data(), uint32_t(text.size()));
}
KRO_Error UnReferenceProfileList(KROProfileList list) {
  delete reinterpret_cast<FakeList*>(list);
  --g_lists_alive;
  return kKRO_Err_None;
}

template <class Fn>
QBXProc AsProc(Fn fn) {
  return reinterpret_cast<QBXProc>(fn);
}

void InstallFakeLists(corvane::Host& host) {
  corvane::qbx::Bridge& bridge = host.bridge();
  g_make_string = reinterpret_cast<KRO_MakeStringUTF16ProcPtr>(
      bridge.GetProc(KRO_INTERFACE_NAME, "MakeStringUTF16", "KRO_MakeStringUTF16Proc"));
  if (!g_make_string) std::abort();
  bridge.RegisterProc(KRO_INTERFACE_NAME, "MakeProfileList", "KRO_MakeProfileListProc2", AsProc(&MakeProfileList));
  bridge.RegisterProc(KRO_INTERFACE_NAME, "ProfileListCount", "KRO_ProfileListCountProc2", AsProc(&ProfileListCount));
  bridge.RegisterProc(KRO_INTERFACE_NAME, "ProfileListItemDescription", "KRO_ProfileListItemDescriptionProc2",
                      AsProc(&ProfileListItemDescription));
  bridge.RegisterProc(KRO_INTERFACE_NAME, "UnReferenceProfileList", "KRO_UnReferenceProfileListProc2",
                      AsProc(&UnReferenceProfileList));
}

// An installed profile with exactly this description (each UTF-16 unit stored as one), so that the
// host's color library can resolve the picked entry and its name reaches the record.
void InstallProfile(const std::filesystem::path& file, const std::u16string& description) {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  std::wstring wide(description.begin(), description.end());
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetWide(mlu, "en", "US", wide.c_str());
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
  cmsSaveProfileToFile(profile, file.c_str());
  cmsCloseProfile(profile);
}

std::filesystem::path ProfileDir() { return ScratchDir() / "profiles"; }

void ParseLists(Input& in) {
  g_lists.clear();
  std::size_t list = 0;
  std::u16string text;
  const auto end_text = [&] {
    if (list < std::size(kSelectors) && g_lists[kSelectors[list]].size() < kMaxEntries)
      g_lists[kSelectors[list]].push_back(text);
    text.clear();
  };
  while (in.Left() >= 2 && list < std::size(kSelectors)) {
    const char16_t unit = char16_t(in.Byte() | in.Byte() << 8);
    if (unit == 0x0000) {
      end_text();
    } else if (unit == 0xFFFF) {
      if (!text.empty()) end_text();
      ++list;
    } else {
      text += unit;
    }
  }
  if (!text.empty()) end_text();
}

const std::u16string* EntryForPopup(const std::vector<std::u16string>& catalogue, int32_t value) {
  const int32_t index = value - 3;
  return index >= 0 && std::size_t(index) < catalogue.size() ? &catalogue[std::size_t(index)] : nullptr;
}

// The side's catalogue as global setup builds it, for choosing which descriptions to install.
std::vector<std::u16string> SideCatalogue(bool input) {
  std::vector<std::u16string> list = g_lists[kKRO_List_Standard];
  list.emplace_back();
  const std::size_t before = list.size();
  for (uint32_t s : input ? std::vector<uint32_t>{kKRO_List_FilmScannerInput, kKRO_List_CameraInput, kKRO_List_FilmRecorderInput}
                          : std::vector<uint32_t>{kKRO_List_FilmScannerOutput, kKRO_List_ProjectorOutput})
    for (const auto& d : g_lists[s]) list.push_back(d);
  if (list.size() == before) list.push_back(u"Generic Film Scan (DPX Log)");
  list.emplace_back();
  for (const auto& d : g_lists[input ? kKRO_List_Input : kKRO_List_Output]) list.push_back(d);
  return list;
}

void RunOne(const uint8_t* data, std::size_t size) {
  corvane::Host& host = SharedHost({ProfileDir()});
  Input in(data, size);
  const uint8_t pick_in = in.Byte(), pick_out = in.Byte();
  ParseLists(in);

  // The popup values to pick, and an installed profile for each picked description.
  const std::vector<std::u16string> input_list = SideCatalogue(true), output_list = SideCatalogue(false);
  const int32_t value_in = 1 + int32_t(pick_in % (input_list.size() + 4));
  const int32_t value_out = 1 + int32_t(pick_out % (output_list.size() + 4));
  std::error_code ignored;
  std::filesystem::remove_all(ProfileDir(), ignored);
  std::filesystem::create_directories(ProfileDir());
  if (const auto* d = EntryForPopup(input_list, value_in); d && !d->empty()) InstallProfile(ProfileDir() / "in.icc", *d);
  if (const auto* d = EntryForPopup(output_list, value_out); d && !d->empty()) InstallProfile(ProfileDir() / "out.icc", *d);
  // Parameter setup has the engine rescan its profile folders, so the profiles are found from there on.

  corvane::Effect& converter = host.GetEffect(kConverter);
  // Global setup builds the catalogue from the lists; every run ends with the global setdown.
  if (converter.GlobalSetup() != PF_Err_NONE || converter.ParamsSetup() != PF_Err_NONE) {
    converter.GlobalSetdown();
    return;
  }

  corvane::Project& project = host.NewProject("fuzz");
  corvane::EffectInstance& fx = project.AddComposition("Comp 1").AddLayer("Layer 1").AddEffect(converter);
  fx.PickPopup(PARAM_INPUT_PROFILE, value_in);
  fx.PickPopup(PARAM_OUTPUT_PROFILE, value_out);
  fx.UpdateParamsUI();
  fx.DoDialog();
  PF_Err err = PF_Err_NONE;
  const std::vector<uint8_t> flat = fx.Flatten(&err, false);
  if (err == PF_Err_NONE && !flat.empty()) fx.Resetup(flat);
  fx.DoDialog();
  host.CloseProject(project);
  converter.GlobalSetdown();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(ProfileDir());
  corvane::Host& host = SharedHost({ProfileDir()});
  InstallFakeLists(host);   // before the module binds the engine's table at its first global setup
  const uint8_t warm[] = {3, 3, 'A', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'B', 0};
  RunOne(warm, sizeof warm);
  RememberBaseline(host);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  RunOne(data, size);
  if (g_lists_alive != 0) {
    std::fprintf(stderr, "fuzz: %d engine lists not given back\n", g_lists_alive);
    std::abort();
  }
  CheckNothingLeft(SharedHost(), "profile descriptions");
  return 0;
}
