// A reference host with the built module loaded, for driving the Color Profile Converter as the host
// does, with helpers to read its sequence data and to swap engine procs before the module binds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "converter/ConverterParams.h"
#include "platform/host/Host.h"

namespace tintwell_test {

inline constexpr const char* kConverterMatchName = "VRNT Tintwell";
inline constexpr const char* kGenericFilmScan = "Generic Film Scan (DPX Log)";
// The built-in profiles, in the order the engine lists them.
extern const std::vector<std::string> kBuiltInProfiles;

// A sequence data record read back from its bytes, in either byte order.
struct RecordFields {
  uint32_t reserved = 0;
  uint32_t flattened = 0;
  int32_t inputChoice = 0;
  int32_t outputChoice = 0;
  std::string inputName;
  std::string outputName;
  uint32_t embeddedSize1 = 0;
  uint32_t embeddedSize2 = 0;
  std::size_t size = 0;
};
RecordFields ParseRecord(const std::vector<uint8_t>& bytes, bool big_endian);

// A flattened record made by hand: the header big-endian, the names and the two slots.
std::vector<uint8_t> MakeFlatRecord(int32_t input_choice, int32_t output_choice, const std::vector<uint8_t>& slot1,
                                    const std::vector<uint8_t>& slot2, const std::string& input_name = "",
                                    const std::string& output_name = "");

// Replaces one engine proc of "KROInterface2" in the host's bridge (do it before the module binds the
// table) and returns the engine's own proc.
QBXProc ReplaceEngineProc(corvane::Host& host, const char* method, QBXProc replacement);
template <class ProcPtr>
ProcPtr ReplaceEngineProc(corvane::Host& host, const char* method, ProcPtr replacement) {
  return reinterpret_cast<ProcPtr>(ReplaceEngineProc(host, method, reinterpret_cast<QBXProc>(replacement)));
}

// The items of a popup's item string, split at "|".
std::vector<std::string> PopupItems(const PF_ParamDef& def);

class ConverterTest : public ::testing::Test {
 protected:
  // Starts a host over these profile folders and loads the module. before_load runs between the two,
  // when engine procs can still be replaced in the bridge.
  void StartHost(std::vector<std::filesystem::path> profile_dirs = {},
                 const std::function<void(corvane::Host&)>& before_load = {});
  // Shuts the host down and checks that nothing it handed out or that the engine made is left alive.
  void StopHost();
  void TearDown() override { StopHost(); }

  corvane::Host& host() { return *host_; }
  corvane::Effect& converter();
  // A new instance on the default layer (global, params and sequence setup as needed).
  corvane::EffectInstance& NewConverter();
  // The instance's record as it is now (in memory form).
  RecordFields Record(const corvane::EffectInstance& instance) const;
  // The entry index of a description in the side's popup (catalogue index), or -1.
  int32_t CatalogueIndex(bool input_side, const std::string& description);
  // PF_UpdateParamUI calls recorded since the call log was last cleared.
  std::vector<std::string> UpdateParamUICalls() const;

  std::unique_ptr<corvane::Host> host_;
};

}  // namespace tintwell_test
