// Registration of the built module: the two effects in order with all nine arguments, and the
// results of a registration callback that fails.
#include <gtest/gtest.h>

#include "tests/support/HostFixture.h"
#include "tests/support/Icc.h"

namespace {

// Loads the built module into the fixture's host and compares what it registered with fixed
// expected text, read back from the host's call log, and with the host's effect list. The class
// turns off loading at set-up, so that each test does the load itself and can first install a
// fault or pick another file. The two expected log lines serve both the success and the failure
// test, so a changed registration argument shows up in both.
class RegistrationTest : public tintwell::test::HostTest {
 protected:
  bool LoadModuleAtSetUp() const override { return false; }
};

const char* const kConverterCall =
    "RegisterEffect name=$$$/KX/Effect/Name/ColorProfileConverter=Color Profile Converter match=VRNT Tintwell "
    "category=$$$/Fenwire/FiltersAndEffects/Category/Utility=Utility entry=EffectMainExtra kind=0x65464b54 "
    "api=13.28 reserved=0";
const char* const kToneMapCall =
    "RegisterEffect name=$$$/KX/Effect/Name/HDRHighlightCompression=HDR Highlight Compression match=VRNT HDR ToneMap "
    "category=$$$/Fenwire/FiltersAndEffects/Category/Utility=Utility entry=ToneMapMain kind=0x65464b54 "
    "api=13.28 reserved=0";

// Keeps the log's order, so comparing the result checks the order of registration as well as the
// arguments.
std::vector<std::string> Registrations(const corvane::Host& host) {
  std::vector<std::string> calls;
  for (const std::string& entry : host.CallLog()) {
    if (entry.starts_with("RegisterEffect")) calls.push_back(entry);
  }
  return calls;
}

TEST_F(RegistrationTest, BothEffectsInOrder) {
  ASSERT_EQ(host().LoadModule(tintwell::test::ModulePath()), PF_Err_NONE);
  EXPECT_EQ(Registrations(host()), std::vector<std::string>({kConverterCall, kToneMapCall}));
  ASSERT_EQ(host().effects().size(), 2u);
  const corvane::Effect& converter = *host().effects()[0];
  EXPECT_EQ(converter.display_name, "Color Profile Converter");
  EXPECT_EQ(converter.category, "Utility");
  EXPECT_EQ(converter.kind, kEffectKind);
  EXPECT_NE(converter.entry, nullptr);
  const corvane::Effect& tonemap = *host().effects()[1];
  EXPECT_EQ(tonemap.display_name, "HDR Highlight Compression");
  EXPECT_EQ(tonemap.entry_point_name, "ToneMapMain");
  EXPECT_NE(tonemap.entry, nullptr);
  // Distinct entries show that the two names were not resolved to one function.
  EXPECT_NE(converter.entry, tonemap.entry);
}

TEST_F(RegistrationTest, FailingCallbackStopsTheRest) {
  struct Case {
    // Answers to successive registration calls. With {0, 9} the first effect is accepted and the
    // second refused, so two calls are logged but one effect is kept.
    std::vector<PF_Err> results;
    PF_Err expected;
    std::vector<std::string> calls;
    std::size_t registered;
  } cases[] = {
      {{5}, 5, {kConverterCall}, 0},
      {{0, 9}, 9, {kConverterCall, kToneMapCall}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case needs an empty log and effect list, and the fault has to be in place before the
    // load runs the registration.
    RestartHost({}, false);
    host().faults().register_results = c.results;
    EXPECT_EQ(host().LoadModule(tintwell::test::ModulePath()), c.expected);
    EXPECT_EQ(Registrations(host()), c.calls);
    EXPECT_EQ(host().effects().size(), c.registered);
  }
}

TEST_F(RegistrationTest, UnloadableModuleIsAClearError) {
  const auto bogus = tintwell::test::WriteFile(scratch_dir(), "bogus.so", {'n', 'o', 't', ' ', 'E', 'L', 'F'});
  try {
    host().LoadModule(bogus);
    // FAIL returns from the test, so the check after the handler is reached only when the load
    // threw.
    FAIL() << "loading a text file succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("could not be loaded"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(host().effects().empty());
}

}  // namespace
