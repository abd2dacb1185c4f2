// The shared test host with the built module loaded, and views of the module's global data.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/GlobalData.h"
#include "tests/support/HostFixture.h"

namespace plugin_test {

class ModuleTest : public tintwell::test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    if (host_) FindEffects();
  }
  void FindEffects() {
    converter_ = &converter();
    tonemap_ = &tonemap();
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

  corvane::Effect* converter_ = nullptr;
  corvane::Effect* tonemap_ = nullptr;
};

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
