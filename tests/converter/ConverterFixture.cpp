/*
 * Supports converter tests by building and decoding the converter's binary record, swapping engine
 * procedures and running the module inside a test host. MakeFlatRecord writes the big-endian
 * layout that ParseRecord can read back, while Record uses the same parser on an instance's live
 * sequence bytes in native order. The fixture's methods share one host: StartHost must run before
 * a converter is looked up or created, and StopHost ends that host with a leak check.
 */
#include "tests/converter/ConverterFixture.h"

#include <cstring>
#include <sstream>

#include "engine/KROInterface.h"
#include "platform/qbx/Bridge.h"
#include "tests/converter/IccFixtures.h"

namespace tintwell_test {

const std::vector<std::string> kBuiltInProfiles = {
    "sRGB IEC61966-2.1",         "Rec. ITU-R BT.709 (camera)",  "Rec. ITU-R BT.709 (gamma 2.4)",
    "Rec. ITU-R BT.601 525",     "Rec. ITU-R BT.601 625",       "Rec. ITU-R BT.2020 (camera)",
    "Display P3",                "DCI-P3",                      "ROMM RGB",
    "ACEScg",                    "ACES2065-1",                  "Rec. ITU-R BT.2100 PQ",
    "P3-D65 PQ",                 "Rec. ITU-R BT.2100 HLG"};

// Bytes shorter than the 544-byte header yield only the size, so check that before trusting other
// fields. The two sizes at 528 and 532 are reported as stored, not compared with the bytes that
// follow.
RecordFields ParseRecord(const std::vector<uint8_t>& bytes, bool big_endian) {
  RecordFields fields;
  fields.size = bytes.size();
  if (bytes.size() < 544) return fields;
  auto word = [&](std::size_t offset) { return big_endian ? ReadBigEndian32(bytes, offset) : ReadNative32(bytes, offset); };
  // A name may fill all 256 bytes with no terminator, so the length is bounded.
  auto name = [&](std::size_t offset) {
    const char* text = reinterpret_cast<const char*>(bytes.data() + offset);
    return std::string(text, strnlen(text, 256));
  };
  fields.reserved = word(0);
  fields.flattened = word(4);
  fields.inputChoice = static_cast<int32_t>(word(8));
  fields.outputChoice = static_cast<int32_t>(word(12));
  fields.inputName = name(16);
  fields.outputName = name(272);
  fields.embeddedSize1 = word(528);
  fields.embeddedSize2 = word(532);
  return fields;
}

// Names over 256 bytes are cut to fit. Zero filling pads shorter ones and leaves the word at 0 and
// bytes 536 to 543 zero. With a 100-byte slot1, slot2 starts at 544 + 100 = 644.
std::vector<uint8_t> MakeFlatRecord(int32_t input_choice, int32_t output_choice, const std::vector<uint8_t>& slot1,
                                    const std::vector<uint8_t>& slot2, const std::string& input_name,
                                    const std::string& output_name) {
  std::vector<uint8_t> bytes(544 + slot1.size() + slot2.size(), 0);
  WriteBigEndian32(bytes, 4, 1);
  WriteBigEndian32(bytes, 8, static_cast<uint32_t>(input_choice));
  WriteBigEndian32(bytes, 12, static_cast<uint32_t>(output_choice));
  std::memcpy(bytes.data() + 16, input_name.data(), std::min<std::size_t>(input_name.size(), 256));
  std::memcpy(bytes.data() + 272, output_name.data(), std::min<std::size_t>(output_name.size(), 256));
  WriteBigEndian32(bytes, 528, static_cast<uint32_t>(slot1.size()));
  WriteBigEndian32(bytes, 532, static_cast<uint32_t>(slot2.size()));
  std::copy(slot1.begin(), slot1.end(), bytes.begin() + 544);
  std::copy(slot2.begin(), slot2.end(), bytes.begin() + 544 + static_cast<std::ptrdiff_t>(slot1.size()));
  return bytes;
}

QBXProc ReplaceEngineProc(corvane::Host& host, const char* method, QBXProc replacement) {
  for (const KROProcNamePair& names : kKROInterfaceProcNames) {
    if (std::strcmp(names.method, method) != 0) continue;
    // Fetched before the replacement is registered under the same names, so the caller can forward
    // to it or restore it.
    QBXProc original = host.bridge().GetProc(KRO_INTERFACE_NAME, names.method, names.proc);
    host.bridge().RegisterProc(KRO_INTERFACE_NAME, names.method, names.proc, replacement);
    return original;
  }
  ADD_FAILURE() << "The engine has no method " << method << ".";
  return nullptr;
}

// Empty entries are kept: "A||B" gives "A", "" and "B". A null or empty string gives no items at
// all.
std::vector<std::string> PopupItems(const PF_ParamDef& def) {
  std::vector<std::string> items;
  if (def.popup.items == nullptr || *def.popup.items == '\0') return items;
  std::string text(def.popup.items);
  std::size_t start = 0;
  for (std::size_t bar; (bar = text.find('|', start)) != std::string::npos; start = bar + 1) {
    items.push_back(text.substr(start, bar - start));
  }
  items.push_back(text.substr(start));
  return items;
}

void ConverterTest::StartHost(std::vector<std::filesystem::path> profile_dirs,
                              const std::function<void(corvane::Host&)>& before_load) {
  StopHost();
  corvane::HostOptions options;
  options.profile_directories = std::move(profile_dirs);
  options.add_system_directories = false;
  host_ = std::make_unique<corvane::Host>(options);
  // Runs before the module loads, so procedures replaced here are already in place during loading.
  if (before_load) before_load(*host_);
  ASSERT_EQ(host_->LoadModule(TINTWELL_MODULE_PATH), PF_Err_NONE);
}

void ConverterTest::StopHost() {
  if (!host_) return;
  host_->Shutdown();
  // Counted after shutdown but before the host is destroyed, because Describe still needs it.
  const corvane::LiveCounts live = host_->Live();
  EXPECT_EQ(live.total(), 0u) << host_->Describe();
  host_.reset();
}

corvane::Effect& ConverterTest::converter() { return host_->GetEffect(kConverterMatchName); }

corvane::EffectInstance& ConverterTest::NewConverter() {
  corvane::EffectInstance& instance = host_->NewInstance(kConverterMatchName);
  EXPECT_EQ(instance.LastErr(), PF_Err_NONE) << instance.LastMessage();
  return instance;
}

RecordFields ConverterTest::Record(const corvane::EffectInstance& instance) const {
  return ParseRecord(instance.SequenceBytes(), false);
}

// Skips the popup's first two and last two items. With six items only 2 and 3 are searched, giving
// 0 or 1; no match gives -1.
int32_t ConverterTest::CatalogueIndex(bool input_side, const std::string& description) {
  const PF_ParamDef def = converter().param_defs.at(input_side ? PARAM_INPUT_PROFILE : PARAM_OUTPUT_PROFILE);
  const std::vector<std::string> items = PopupItems(def);
  // Adding 2 to i, not subtracting from the unsigned size, avoids wrapping on short lists.
  for (std::size_t i = 2; i + 2 < items.size(); ++i) {
    if (items[i] == description) return static_cast<int32_t>(i) - 2;
  }
  return -1;
}

std::vector<std::string> ConverterTest::UpdateParamUICalls() const {
  std::vector<std::string> calls;
  for (const std::string& entry : host_->CallLog()) {
    if (entry.rfind("PF_UpdateParamUI", 0) == 0) calls.push_back(entry);
  }
  return calls;
}

}  // namespace tintwell_test
