// A test host with the built module loaded, checking after every test that nothing is left alive.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/host/Host.h"
#include "plugin/GlobalData.h"

namespace plugin_test {

class ModuleTest : public ::testing::Test {
 protected:
  // Makes the host; LoadModule registers the effects.
  void SetUp() override { MakeHost({}); }
  void TearDown() override {
    if (!host_) return;
    host_->Shutdown();
    EXPECT_EQ(host_->Live().total(), 0u) << host_->Describe();
    host_.reset();
  }

  void MakeHost(corvane::HostOptions options) {
    host_.reset();
    host_ = std::make_unique<corvane::Host>(std::move(options));
  }
  void LoadModule() {
    ASSERT_EQ(host_->LoadModule(TINTWELL_MODULE_PATH), PF_Err_NONE);
    converter_ = &host_->GetEffect("VRNT Tintwell");
    tonemap_ = &host_->GetEffect("VRNT HDR ToneMap");
  }

  // The effect's global data block (null when it has none).
  static GlobalDataBlock* Block(const corvane::Effect& effect) {
    return effect.global_data ? static_cast<GlobalDataBlock*>(*effect.global_data) : nullptr;
  }
  // One list of a complete block as plain UTF-16 strings.
  static std::vector<std::u16string> CatalogueOf(const corvane::Effect& effect, bool input_side) {
    std::vector<std::u16string> entries;
    const GlobalDataBlock* block = Block(effect);
    if (block == nullptr || block->tag != kGlobalDataTag) {
      ADD_FAILURE() << "no complete global data";
      return entries;
    }
    for (const auto& entry : *(input_side ? block->inputList : block->outputList)) {
      entries.emplace_back(entry.begin(), entry.end());
    }
    return entries;
  }

  // The calls the module made into the host since the log was cleared (the host's own command entries
  // left out).
  std::vector<std::string> ModuleCalls() const {
    std::vector<std::string> calls;
    for (std::string& entry : host_->CallLog()) {
      if (entry.rfind("command ", 0) != 0) calls.push_back(std::move(entry));
    }
    return calls;
  }

  std::unique_ptr<corvane::Host> host_;
  corvane::Effect* converter_ = nullptr;
  corvane::Effect* tonemap_ = nullptr;
};

// UTF-8 to UTF-16 for ASCII test texts.
inline std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Lists printed readably in failure messages.
inline std::string Printable(const std::vector<std::u16string>& list) {
  std::string out = "[";
  for (const auto& entry : list) {
    out += "\"";
    for (char16_t c : entry) out += c < 128 ? static_cast<char>(c) : '?';
    out += "\" ";
  }
  return out + "]";
}

}  // namespace plugin_test
