// A flattened converter record, as a damaged or hostile project can hold it, handed to sequence
// re-setup through the module's entry point; then update-params-UI, a profile pick, the Info text,
// flatten and a small render. Nothing may crash, and nothing may be left alive.
//
// Input: one byte of settings (depth, linearize, intent, black point, scene-referred), one byte of
// popup pick, then the record's bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "converter/ConverterParams.h"
#include "fuzz/FuzzSupport.h"

using namespace tintwell::fuzz;

namespace {

void RunOne(const uint8_t* data, std::size_t size) {
  corvane::Host& host = SharedHost();
  Input in(data, size);
  const uint8_t settings = in.Byte();
  const uint8_t pick = in.Byte();
  const std::span<const uint8_t> record = in.Rest();

  corvane::ColorSettings color;
  if (settings & 0x80) color.working_gamma = OCH_KRO_WorkingGamma_2_4;
  color.scene_referred = (settings & 0x40) != 0;
  corvane::Project& project = host.NewProject("fuzz");
  corvane::Layer& layer = project.AddComposition("Comp 1", color).AddLayer("Layer 1");
  corvane::EffectInstance& fx = layer.AddEffect(host.GetEffect(kConverter));
  fx.SetCheckbox(PARAM_LINEARIZE_INPUT, settings & 0x01);
  fx.SetCheckbox(PARAM_LINEARIZE_OUTPUT, settings & 0x02);
  fx.SetPopup(PARAM_INTENT, 1 + (settings >> 2) % 4);
  fx.SetCheckbox(PARAM_BLACK_POINT_COMPENSATION, settings & 0x10);
  fx.SetPopup(PARAM_SCENE_REFERRED_COMPENSATION, 1 + (settings >> 4) % 3);

  fx.Resetup(record);
  // A pick on either popup, anywhere in its menu (separators and "Embedded" included).
  const ParamIndex side = (pick & 0x80) ? PARAM_OUTPUT_PROFILE : PARAM_INPUT_PROFILE;
  const int32_t choices = fx.Param(side).popup.item_count;
  if (choices > 0 && (pick & 0x40)) fx.PickPopup(side, 1 + (pick & 0x3F) % choices);
  fx.DoDialog();
  PF_Err err = PF_Err_NONE;
  fx.Flatten(&err, true);

  const int depths[] = {8, 16, 32, 32};
  const int depth = depths[(settings >> 5) & 3];
  corvane::World input = FilledWorld(host, 5, 3, depth, pick);
  corvane::World output = host.NewWorld(5, 3, corvane::PixelFormatForDepth(depth));
  fx.Render(*input, *output);
  input.reset();
  output.reset();
  host.CloseProject(project);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::Host& host = SharedHost();
  if (host.GetEffect(kConverter).EnsureSetup() != PF_Err_NONE) std::abort();
  // One ordinary run first, so that what the host and its libraries make once is in the baseline.
  const std::vector<uint8_t> fresh(2 + 548, 0);
  RunOne(fresh.data(), fresh.size());
  RememberBaseline(host);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  RunOne(data, size);
  CheckNothingLeft(SharedHost(), "a sequence record");
  return 0;
}
