// Project files keep the structure and the raw sequence data of every instance, whatever its length:
// driven with the probe effect, whose records the host stores as they are.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/platform/ProbeFixture.h"
#include "tests/support/HostFixture.h"

namespace host_test {
namespace {

// Sequence data of the probe: setup makes nothing; re-setup records the bytes it is handed.
Handler RecordingResetup(std::vector<std::vector<uint8_t>>* seen) {
  return [seen](EffectCommand cmd, PF_InData* in, PF_OutData*, PF_ParamDef**, PF_EffectWorld*, void*) -> PF_Err {
    if (cmd == PF_Cmd_SEQUENCE_RESETUP && in->sequence_data != nullptr) {
      const auto size = in->utility->handle_size(in->sequence_data);
      const auto* bytes = static_cast<const uint8_t*>(*in->sequence_data);
      seen->emplace_back(bytes, bytes + size);
    }
    if (cmd == PF_Cmd_SEQUENCE_SETDOWN && in->sequence_data != nullptr) {
      in->utility->dispose_handle(in->sequence_data);
      in->sequence_data = nullptr;
    }
    return PF_Err_NONE;
  };
}

TEST_F(ProbeTest, StructureAndRawRecordsOfEveryLengthSurvive) {
  std::vector<std::vector<uint8_t>> seen;
  OnCommand(RecordingResetup(&seen));
  std::vector<std::vector<uint8_t>> records;
  for (std::size_t size : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(4), std::size_t(5),
                           std::size_t(548)}) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 37 + size);
    records.push_back(bytes);
  }
  corvane::Project& project = host_->NewProject("Übersicht");
  corvane::ColorSettings first;
  first.working_space = "Display P3";
  corvane::Composition& a = project.AddComposition("Haupt ✓", first);
  corvane::Composition& b = project.AddComposition("Second");
  corvane::Effect& effect = probe();
  std::size_t next = 0;
  for (corvane::Composition* comp : {&a, &b}) {
    for (const char* name : {"Plate", "Grade"}) {
      corvane::Layer& layer = comp->AddLayer(name);
      for (int k = 0; k < 2 && next < records.size(); ++k) {
        corvane::EffectInstance& fx = layer.AddEffect(effect);
        fx.SetSequenceData(host_->NewHandle(records[next++]));
      }
    }
  }
  corvane::EffectInstance& without = b.layers().back()->AddEffect(effect);   // no sequence data at all
  ASSERT_EQ(without.SequenceData(), nullptr);

  tintwell::test::TempDir dir;
  const auto path = dir.path() / "layout.json";
  host_->SaveProject(project, path);
  host_->CloseProject(project);
  EXPECT_EQ(host_->Live().handles, 0u);

  corvane::Project& opened = host_->OpenProject(path);
  EXPECT_EQ(opened.name(), "Übersicht");
  ASSERT_EQ(opened.compositions().size(), 2u);
  EXPECT_EQ(opened.compositions()[0]->name(), "Haupt ✓");
  EXPECT_EQ(opened.compositions()[0]->Settings().working_space, std::optional<std::string>("Display P3"));
  EXPECT_EQ(opened.compositions()[1]->Settings().working_space, std::nullopt);
  ASSERT_EQ(opened.compositions()[1]->layers().size(), 2u);
  EXPECT_EQ(opened.compositions()[1]->layers()[1]->name(), "Grade");
  EXPECT_EQ(opened.Instances().size(), records.size() + 1);
  EXPECT_EQ(seen, records);   // re-setup got every record back, byte for byte, in stack order
  host_->Shutdown();
}

}  // namespace
}  // namespace host_test
