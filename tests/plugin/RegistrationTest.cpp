// PluginDataEntryFunction called directly with a recording registration callback.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/sdk/EntryPoints.h"

namespace {

// The strings are copied, so a record stays valid after the callback returns and can be checked
// once the walk is over.
struct Registration {
  void* host_ptr;
  std::string name_key, match_name, category_key, entry_point;
  int32_t kind, major, minor, reserved;
};

std::vector<Registration> g_calls;
std::vector<PF_Err> g_results;   // one per call, then 0

PF_Err Record(void* host_ptr, const char* name_key, const char* match_name, const char* category_key,
              const char* entry_point, int32_t kind, int32_t major, int32_t minor, int32_t reserved) {
  g_calls.push_back({host_ptr, name_key, match_name, category_key, entry_point, kind, major, minor, reserved});
  // The call was just appended, so size minus one is its index. With results {0, 9} the first call
  // gets 0, the second 9, and a third would get PF_Err_NONE.
  return g_calls.size() <= g_results.size() ? g_results[g_calls.size() - 1] : PF_Err_NONE;
}

class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves undefined functions at load time, so an unresolved one fails here and not
    // in the middle of a test.
    module_ = dlopen(TINTWELL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    entry_ = reinterpret_cast<PluginDataEntryFn>(dlsym(module_, "PluginDataEntryFunction"));
    ASSERT_NE(entry_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp, when module_ may still be null.
    if (module_) dlclose(module_);
  }
  void* module_ = nullptr;
  PluginDataEntryFn entry_ = nullptr;
};

TEST_F(RegistrationTest, ReportsBothEffectsConverterFirst) {
  // Only the address matters: it must reach the callback unchanged as host_ptr.
  int host_token = 0;
  g_calls.clear();
  g_results.clear();
  ASSERT_EQ(entry_(&host_token, &Record), PF_Err_NONE);
  // The loop below indexes both records, so a wrong count has to end the test here.
  ASSERT_EQ(g_calls.size(), 2u);
  const char* category = "$$$/Fenwire/FiltersAndEffects/Category/Utility=Utility";
  const Registration expected[2] = {
      {&host_token, "$$$/KX/Effect/Name/ColorProfileConverter=Color Profile Converter", "VRNT Tintwell", category,
       "EffectMainExtra", 0x65464B54, 13, 28, 0},
      {&host_token, "$$$/KX/Effect/Name/HDRHighlightCompression=HDR Highlight Compression", "VRNT HDR ToneMap",
       category, "ToneMapMain", 0x65464B54, 13, 28, 0},
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_calls[i].host_ptr, expected[i].host_ptr);
    EXPECT_EQ(g_calls[i].name_key, expected[i].name_key);
    EXPECT_EQ(g_calls[i].match_name, expected[i].match_name);
    EXPECT_EQ(g_calls[i].category_key, expected[i].category_key);
    EXPECT_EQ(g_calls[i].entry_point, expected[i].entry_point);
    EXPECT_EQ(g_calls[i].kind, expected[i].kind);
    EXPECT_EQ(g_calls[i].major, expected[i].major);
    EXPECT_EQ(g_calls[i].minor, expected[i].minor);
    EXPECT_EQ(g_calls[i].reserved, expected[i].reserved);
    // The reported name must also resolve as a symbol of the same module, which ties the
    // registration strings to the real exports.
    EXPECT_NE(dlsym(module_, g_calls[i].entry_point.c_str()), nullptr) << "entry point not exported";
  }
}

TEST_F(RegistrationTest, FirstFailureEndsTheWalkAndIsTheResult) {
  struct Case {
    std::vector<PF_Err> results;
    std::size_t calls;
    PF_Err result;
  } cases[] = {{{5}, 1, 5}, {{0, 9}, 2, 9}, {{0, 0}, 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.results));
    g_calls.clear();
    g_results = c.results;
    EXPECT_EQ(entry_(nullptr, &Record), c.result);
    ASSERT_EQ(g_calls.size(), c.calls);
    EXPECT_EQ(g_calls[0].match_name, "VRNT Tintwell");
  }
  // Each call reports afresh.
  g_calls.clear();
  // With no results set every call is answered with 0, so a full walk here shows that the failures
  // above left nothing behind in the module.
  g_results.clear();
  EXPECT_EQ(entry_(nullptr, &Record), PF_Err_NONE);
  EXPECT_EQ(g_calls.size(), 2u);
}

}  // namespace
