// The built module exports exactly its entry points and the class RQSession.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Runs nm on the file and keeps the third field of each output line, so "0000000000001139 T
// ToneMapMain" gives ToneMapMain. If the pipe cannot be opened the set stays empty, which fails
// the comparison in the test.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  FILE* pipe = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.insert(name);
  }
  // pclose gives the exit status of nm, so a failed run is reported here as well as through the
  // missing names.
  EXPECT_EQ(pclose(pipe), 0);
  return names;
}

TEST(ModuleExports, ExactlyTheEntryPointsAndRQSession) {
  const std::set<std::string> expected = {
      "PluginDataEntryFunction", "EffectMainExtra", "ToneMapMain",
      "_ZN9RQSessionC1Ev", "_ZN9RQSessionC2Ev",          // protected default constructor
      "_ZN9RQSessionC1ERKS_", "_ZN9RQSessionC2ERKS_",    // copy constructor
      "_ZN9RQSessionD0Ev", "_ZN9RQSessionD1Ev", "_ZN9RQSessionD2Ev",  // virtual destructor
      "_ZN9RQSessionaSERKS_",                            // copy assignment
      "_ZTI9RQSession", "_ZTS9RQSession", "_ZTV9RQSession",
  };
  // Comparing whole sets makes an extra export fail just as a missing one does.
  EXPECT_EQ(DefinedDynamicSymbols(TINTWELL_MODULE_PATH), expected);
}

}  // namespace
