// The host's project file reader, as the command-line host uses it: open, then (when the file was
// accepted) the Info text of every converter, a small render of every instance, a save and a second
// open of what was saved. A damaged file may only be refused with the host's project error; nothing
// may crash, and nothing of a refused file may stay alive.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/FuzzSupport.h"

using namespace tintwell::fuzz;

namespace {

void WriteInput(const std::filesystem::path& path, const uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  if (!out) std::abort();
}

void Use(corvane::Host& host, corvane::Project& project) {
  for (corvane::EffectInstance* fx : project.Instances()) {
    if (fx->effect().match_name == kConverter) fx->DoDialog();
    corvane::World input = FilledWorld(host, 3, 2, 32, 7);
    corvane::World output = host.NewWorld(3, 2, corvane::PixelFormatForDepth(32));
    fx->Render(*input, *output);
  }
}

void RunOne(const uint8_t* data, std::size_t size) {
  corvane::Host& host = SharedHost();
  const std::filesystem::path file = ScratchDir() / "input.tintwell";
  const std::filesystem::path saved = ScratchDir() / "saved.tintwell";
  WriteInput(file, data, size);
  corvane::Project* project = nullptr;
  try {
    project = &host.OpenProject(file);
  } catch (const corvane::ProjectError&) {
    return;   // refused with a message: what a damaged file must give
  }
  Use(host, *project);
  bool stored = true;
  try {
    host.SaveProject(*project, saved);
  } catch (const corvane::ProjectError&) {
    stored = false;   // an instance whose settings cannot be stored (a spoiled embedded profile)
  }
  host.CloseProject(*project);
  if (!stored) return;
  // What the host wrote itself must open again.
  try {
    corvane::Project& again = host.OpenProject(saved);
    host.CloseProject(again);
  } catch (const corvane::ProjectError& error) {
    std::fprintf(stderr, "fuzz: a project the host saved does not open again: %s\n", error.what());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::Host& host = SharedHost();
  for (const auto& effect : host.effects())
    if (effect->EnsureSetup() != PF_Err_NONE) std::abort();
  const std::string minimal =
      R"({"format":"corvane-project","version":1,"name":"w","compositions":[{"name":"Comp 1","color_settings":)"
      R"({"working_space":null,"working_gamma":0,"scene_referred":true},"layers":[{"name":"Layer 1","effects":)"
      R"([{"match_name":"VRNT Tintwell","params":[],"sequence_data":null},)"
      R"({"match_name":"VRNT HDR ToneMap","params":[],"sequence_data":null}]}]}]})";
  RunOne(reinterpret_cast<const uint8_t*>(minimal.data()), minimal.size());
  RememberBaseline(host);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  RunOne(data, size);
  CheckNothingLeft(SharedHost(), "a project file");
  return 0;
}
