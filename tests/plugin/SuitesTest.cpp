// Suite access and the string table, driven with a small recording basic suite.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "plugin/LocalizedStrings.h"
#include "plugin/Suites.h"

namespace {

// A basic suite whose answers the test sets, recording every acquire and release.
struct RecordingBasicSuite {
  // Error and pointer are set independently, so a test can pair an error with a usable pointer, or
  // success with a null one.
  struct Answer {
    int32_t error = 0;
    const void* pointer = nullptr;
  };
  std::map<std::string, Answer> answers;   // a name without an answer gives an error and no pointer
  std::vector<std::string> acquired, released;
  std::vector<std::string> print_formats;

  // The callbacks are static functions without a context argument, so they find the recorder
  // through this pointer. It must be set before the first call.
  static RecordingBasicSuite* current;

  static int32_t Acquire(const char* name, int32_t version, const void** suite) {
    current->acquired.push_back(std::string(name) + "/" + std::to_string(version));
    auto it = current->answers.find(name);
    // An unknown name leaves *suite unwritten, so a null seen by the caller afterwards did not
    // come from this callback.
    if (it == current->answers.end()) return 1;
    *suite = it->second.pointer;
    return it->second.error;
  }
  static int32_t Release(const char* name, int32_t version) {
    current->released.push_back(std::string(name) + "/" + std::to_string(version));
    return 0;
  }
  static int Print(char* buffer, const char* format, ...) {
    // The raw format is kept before expansion, which lets tests see whether a message was passed
    // as the format or as an argument.
    current->print_formats.push_back(format);
    va_list args;
    va_start(args, format);
    // The size includes the terminator, so the buffer must hold kMessageTextChars characters plus
    // one.
    int n = std::vsnprintf(buffer, kMessageTextChars + 1, format, args);
    va_end(args);
    return n;
  }
};
RecordingBasicSuite* RecordingBasicSuite::current = nullptr;

// Stands for a suite by its address alone; tests compare the pointer and do not read the value.
const int kSomeSuite = 42;

class SuitesTest : public ::testing::Test {
 protected:
  // Connects the recorder to the records the module receives: suites through basic_suite, message
  // formatting through utility. Tests change single parts of this afterwards, such as clearing
  // basic_suite.
  void SetUp() override {
    RecordingBasicSuite::current = &recorder_;
    basic_.acquire = &RecordingBasicSuite::Acquire;
    basic_.release = &RecordingBasicSuite::Release;
    utils_.text.format = &RecordingBasicSuite::Print;
    in_data_.utility = &utils_;
    in_data_.basic_suite = &basic_;
  }
  void TearDown() override { RecordingBasicSuite::current = nullptr; }

  RecordingBasicSuite recorder_;
  BasicSuite basic_{};
  UtilityCallbacks utils_{};
  PF_InData in_data_{};
  PF_OutData out_data_{};
};

TEST_F(SuitesTest, AcquireFailureReportsTheGivenMessageAsPlainText) {
  struct Case {
    const char* message;
    const char* shown;
  } cases[] = {
      {nullptr, "Not able to acquire KXFX Suite."},
      {"", ""},
      {"100% sure: %s %n %d", "100% sure: %s %n %d"},   // directives are text, never interpreted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "(null)");
    out_data_ = {};
    // Starts non-null so that the null check below proves the routine clears the pointer when it
    // fails.
    const void* suite = &kSomeSuite;
    EXPECT_EQ(KXFX_AcquireSuite(&in_data_, &out_data_, "Missing Suite", 2, c.message, &suite),
              PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(suite, nullptr);
    EXPECT_EQ(out_data_.reply_flags, PF_OutFlag_DISPLAY_ERROR_MESSAGE);
    EXPECT_STREQ(out_data_.message, c.shown);
    // The message travels as the argument of "%s", which is why its own directives come out
    // unchanged.
    EXPECT_EQ(recorder_.print_formats.back(), "%s");
  }
  // One entry per case shows that a failed acquire is not tried again, and that name and version
  // are passed on as given.
  EXPECT_EQ(recorder_.acquired, std::vector<std::string>(3, "Missing Suite/2"));
}

// The plain routine goes by the pointer only: error 7 with a pointer still gives PF_Err_NONE and
// no message. SuiteScope is stricter and refuses the same answer.
TEST_F(SuitesTest, AcquireJudgesByThePointerAndReleaseIgnoresTheHostResult) {
  recorder_.answers["Some Suite"] = {0, &kSomeSuite};
  recorder_.answers["Odd Suite"] = {7, &kSomeSuite};   // an error, but a suite all the same
  for (const char* name : {"Some Suite", "Odd Suite"}) {
    SCOPED_TRACE(name);
    const void* suite = nullptr;
    EXPECT_EQ(KXFX_AcquireSuite(&in_data_, &out_data_, name, 3, nullptr, &suite), PF_Err_NONE);
    EXPECT_EQ(suite, &kSomeSuite);
    EXPECT_EQ(KXFX_ReleaseSuite(&in_data_, &out_data_, name, 3, nullptr), PF_Err_NONE);
  }
  EXPECT_EQ(out_data_.reply_flags, 0);
  EXPECT_STREQ(out_data_.message, "");
  EXPECT_EQ(recorder_.released, (std::vector<std::string>{"Some Suite/3", "Odd Suite/3"}));
}

TEST_F(SuitesTest, WithoutBasicSuiteBothRoutinesReportAndGive516) {
  in_data_.basic_suite = nullptr;
  const void* suite = &kSomeSuite;
  EXPECT_EQ(KXFX_AcquireSuite(&in_data_, &out_data_, "Some Suite", 1, nullptr, &suite), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_STREQ(out_data_.message, "Not able to acquire KXFX Suite.");
  // Cleared between the calls, so each text checked must come from the call just before it.
  out_data_ = {};
  EXPECT_EQ(KXFX_ReleaseSuite(&in_data_, &out_data_, "Some Suite", 1, nullptr), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(out_data_.reply_flags, PF_OutFlag_DISPLAY_ERROR_MESSAGE);
  EXPECT_STREQ(out_data_.message, "Not able to release KXFX Suite.");
  out_data_ = {};
  EXPECT_EQ(KXFX_ReleaseSuite(&in_data_, &out_data_, "Some Suite", 1, "Could not release %s"),
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_STREQ(out_data_.message, "Could not release %s");
  EXPECT_TRUE(recorder_.acquired.empty());
}

// The scope needs both an error of 0 and a non-null pointer. The three names cover an error with a
// pointer, success without one, and an error without one; all of them throw Err_SuiteMissing.
TEST_F(SuitesTest, ScopeRaises13WhenTheHostReportsAnError) {
  recorder_.answers["Odd Suite"] = {7, &kSomeSuite};   // an acquisition that failed: nothing to give back
  recorder_.answers["Empty Suite"] = {0, nullptr};     // success without a suite is no suite
  for (const char* name : {"Odd Suite", "Empty Suite", "Missing Suite"}) {
    SCOPED_TRACE(name);
    out_data_ = {};
    try {
      SuiteScope scope(&in_data_, name, 1, &out_data_);
      ADD_FAILURE() << "no exception";
    } catch (PF_Err err) {
      EXPECT_EQ(err, Err_SuiteMissing);
    }
    EXPECT_EQ(out_data_.reply_flags, PF_OutFlag_DISPLAY_ERROR_MESSAGE);
    EXPECT_STREQ(out_data_.message, "Not able to acquire KXFX Suite.");
  }
  // A constructor that throws has no destructor run, so nothing is released, not even for "Odd
  // Suite", whose pointer was set.
  EXPECT_TRUE(recorder_.released.empty());
}

// The out record is optional. Without it the constructor still throws, but formats no message and
// leaves PF_InData byte for byte as it was.
TEST_F(SuitesTest, ScopeWithoutOutDataChangesNoRecord) {
  PF_InData before = in_data_;
  EXPECT_THROW(SuiteScope(&in_data_, "Missing Suite", 1), PF_Err);
  EXPECT_EQ(std::memcmp(&before, &in_data_, sizeof before), 0);
  EXPECT_TRUE(recorder_.print_formats.empty());

  // A null basic suite takes the same way out: the exception, without any formatting.
  in_data_.basic_suite = nullptr;
  EXPECT_THROW(SuiteScope(&in_data_, "Missing Suite", 1), PF_Err);
  EXPECT_TRUE(recorder_.print_formats.empty());
}

TEST_F(SuitesTest, ScopeReleasesOnceOnEveryWayOut) {
  recorder_.answers["Some Suite"] = {0, &kSomeSuite};
  {
    SuiteScope scope(&in_data_, "Some Suite", 2);
    EXPECT_EQ(scope.get<int>(), &kSomeSuite);
    // The suite must stay acquired for as long as the scope lives; the release belongs to the
    // destructor.
    EXPECT_TRUE(recorder_.released.empty());
  }
  EXPECT_EQ(recorder_.released.size(), 1u);
  try {
    SuiteScope scope(&in_data_, "Some Suite", 2);
    // Unwinding destroys the scope before the handler runs, so the exception path releases the
    // suite too.
    throw PF_Err(9);
  } catch (PF_Err) {
  }
  // Two entries for two scopes: each released exactly once, with the version it was acquired with.
  EXPECT_EQ(recorder_.released, std::vector<std::string>(2, "Some Suite/2"));
}

TEST(StringTableDescriptor, DescriptorAndEntriesAreTheOnesTheHostReads) {
  // The order matters, since a text's index is also the number in its key: "Info..." is at index
  // 10 and so belongs to "$$$/KX/Tintwell/LStr/0010".
  const char* const texts[kStr_Count] = {
      "Color Profile Converter, v%ld.%ld#{cr}#{cr}Convert an image between color spaces using ICC profiles.",
      "Input Profile",
      "Output Profile",
      "Linearize Input Profile",
      "Linearize Output Profile",
      "Project Working Space",
      "Embedded",
      "Intent",
      "Perceptual|Saturation|Relative Colorimetric|Absolute Colorimetric",
      "Use Black Point Compensation",
      "Info...",
      "HDR Highlight Compression, v%ld.%ld#{cr}#{cr}Compress highlight values in high-dynamic-range images.",
      "Amount",
      "Input Profile: ",
      "Embedded Input Profile: ",
      "Output Profile: ",
      "Embedded Output Profile: ",
      "Scene-ref. Profile Compensation",
      "Use Project Setting|On|Off",
  };
  const StringTableDescriptor* table = LocalizedStringTable();
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(table->group, "FX");
  // The count includes the end entry: 19 texts plus the terminator make 20.
  ASSERT_EQ(table->count, 20u);
  EXPECT_EQ(table->reserved, 0u);
  for (int i = 0; i < kStr_Count; ++i) {
    SCOPED_TRACE(i);
    char number[8];
    std::snprintf(number, sizeof number, "%04d", i);
    EXPECT_EQ(std::string(table->entries[i].key), std::string("$$$/KX/Tintwell/LStr/") + number + "=" + texts[i]);
    for (uint64_t word : table->entries[i].words) EXPECT_EQ(word, 0u);
  }
  // The end entry follows the last text and is marked by a null key and two words with all bits
  // set, where text entries have zeros.
  const StringTableEntry& end = table->entries[kStr_Count];
  EXPECT_EQ(end.key, nullptr);
  EXPECT_EQ(end.words[0], ~uint64_t{0});
  EXPECT_EQ(end.words[1], ~uint64_t{0});
  EXPECT_EQ(end.words[2], 0u);
}

// Without global data, or without any PF_InData, the result is an empty string and not null, so
// callers can use it as text directly.
TEST(StringTableDescriptor, TextNeedsCompleteGlobalData) {
  PF_InData in_data{};
  EXPECT_STREQ(GetLocalizedString(&in_data, kStr_InfoButton), "");
  EXPECT_STREQ(GetLocalizedString(nullptr, kStr_InfoButton), "");
}

}  // namespace
