// Shared fixture of the bridge client tests: a bridge with a fake "KROInterface2" whose slot i
// answers 1000 + i, a lookup entry that counts its calls, and typed access to the bridge's procs.
// The client keeps module-wide state, so every test runs in its own process (CTest does this).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/KROInterface.h"
#include "engine/QBXClient.h"
#include "host/QBX.h"
#include "platform/qbx/Bridge.h"

namespace bridge_test {

// The value the fake engine's proc of a slot returns.
constexpr KRO_Error FakeSlotResult(std::size_t slot) { return KRO_Error(1000 + slot); }

// Registers the 161 fake engine procs.
void PublishFakeEngine(corvane::qbx::Bridge& bridge);
QBXProc FakeEngineProc(std::size_t slot);

// A lookup entry that forwards to the current bridge and records every interface asked for.
QBXProc CountingEntry(const char* interface_name, const char* method_name, const char* proc_name);
std::size_t LookupCount();
std::size_t LookupCount(const std::string& interface_name);
void ResetLookups();

template <class Sig>
Sig BridgeProc(const corvane::qbx::Bridge& bridge, const char* interface_name, const char* method, const char* proc) {
  QBXProc fn = bridge.GetProc(interface_name, method, proc);
  EXPECT_NE(fn, nullptr) << interface_name << " " << method << " " << proc;
  return reinterpret_cast<Sig>(fn);
}

class BridgeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PublishFakeEngine(bridge);
    ResetLookups();
  }
  void TearDown() override {
    QBXClientStop();
    EXPECT_EQ(bridge.LiveObjects(), 0u) << bridge.DescribeLive();
  }

  corvane::qbx::Bridge bridge;
};

}  // namespace bridge_test

namespace bridge_test {

// Component text and ID of a bridge error, asked of the bridge directly.
std::string ComponentOf(const corvane::qbx::Bridge& bridge, QBXError error);
uint32_t IdOf(const corvane::qbx::Bridge& bridge, QBXError error);

}  // namespace bridge_test
