// Bridge errors as exceptions: the raise rule, CQBXError's reference counting and texts.
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/QBXError.h"
#include "tests/engine/ClientFixture.h"

using namespace bridge_test;
using QBX_T_MT::CQBXError;

namespace {

// Counts references and live bridge objects around the ways an error becomes an exception or is
// held by one. Its fixture starts the client and notes how many objects the client then holds, so
// Extra() gives what a test left behind. Tests get a raw handle from NewError, pass it to
// QBXRaiseIfError or a CQBXError, then ask the bridge for that handle's count. The last test does
// without the fixture and starts no client.
class BridgeErrorTest : public BridgeClientTest {
 protected:
  void SetUp() override {
    BridgeClientTest::SetUp();
    ASSERT_TRUE(QBXClientStart(&CountingEntry));
    // Read after the start: a baseline taken earlier would make Extra() report the client's own
    // objects as leaks.
    held_by_client_ = bridge.LiveObjects();   // the two core errors
  }
  // Objects beyond what the started client holds itself.
  std::size_t Extra() const { return bridge.LiveObjects() - held_by_client_; }
  std::size_t held_by_client_ = 0;
};

struct RaiseCase {
  const char* label;
  const char* component;
  uint32_t id;
  bool bad_alloc;
  // GoogleTest finds this by argument-dependent lookup and prints the label in place of the raw
  // bytes of the struct.
  friend void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.label; }
};

class RaiseRule : public BridgeErrorTest, public ::testing::WithParamInterface<RaiseCase> {};

}  // namespace

// NewError hands out one reference and the raise takes it over. ZRT with id 1 ends as
// std::bad_alloc with a count of 0; ZRT with id 2 ends as a CQBXError holding the same handle with
// a count of 1.
TEST_P(RaiseRule, TurnsABridgeErrorIntoTheRightException) {
  const RaiseCase& c = GetParam();
  QBXError error = bridge.NewError("the message", c.component, c.id);
  try {
    QBXRaiseIfError(error);
    // Records a failure without leaving the try block, so a raise that simply returns cannot pass
    // with no handler run.
    ADD_FAILURE() << "nothing raised";
  } catch (const std::bad_alloc& e) {
    EXPECT_TRUE(c.bad_alloc);
    EXPECT_STREQ(e.what(), "bad allocation");
    EXPECT_EQ(bridge.ErrorRefCount(error), 0u);   // given back before throwing
  } catch (const CQBXError& e) {
    EXPECT_FALSE(c.bad_alloc);
    EXPECT_EQ(e.Get(), error);
    EXPECT_EQ(bridge.ErrorRefCount(error), 1u);   // adopted, not added to
    EXPECT_STREQ(e.what(), "the message");
  }
  // The caught exception died with its handler, so the reference it had adopted must be gone by
  // now too.
  EXPECT_EQ(Extra(), 0u) << bridge.DescribeLive();
}

// Near misses pin the rule to the exact pair: another id, another component, lower case or an
// empty name gives CQBXError.
INSTANTIATE_TEST_SUITE_P(Components, RaiseRule,
                         ::testing::Values(RaiseCase{"ZrtOutOfMemory", "ZRT", 1, true},
                                           RaiseCase{"ZrtGeneric", "ZRT", 0, false},
                                           RaiseCase{"ZrtOtherId", "ZRT", 2, false},
                                           RaiseCase{"QbxIdOne", "QBX", 1, false},
                                           RaiseCase{"LowerCaseZrt", "zrt", 1, false},
                                           RaiseCase{"EmptyComponent", "", 1, false}),
                         [](const ::testing::TestParamInfo<RaiseCase>& info) { return std::string(info.param.label); });

TEST_F(BridgeErrorTest, NullResultRaisesNothingAndCoreErrorOneIsOutOfMemory) {
  EXPECT_NO_THROW(QBXRaiseIfError(nullptr));
  auto get_core_error =
      BridgeProc<QBXGetCoreErrorProc>(bridge, QBX_ERROR_INTERFACE, "GetCoreError", "QBXGetCoreErrorProc");
  EXPECT_THROW(QBXRaiseIfError(get_core_error(1)), std::bad_alloc);
  EXPECT_THROW(QBXRaiseIfError(get_core_error(0)), CQBXError);
  // The subtraction in Extra() is unsigned, so a core error destroyed by its raise would fail here
  // as a huge number, just as a leak would fail as a small one.
  EXPECT_EQ(Extra(), 0u) << bridge.DescribeLive();
}

TEST_F(BridgeErrorTest, CopyMoveAndAssignmentCountReferences) {
  QBXError a = bridge.NewError("a", "QBX", 0);
  QBXError b = bridge.NewError("b", "QBX", 0);
  {
    // Construction from a raw handle adopts the reference from NewError, so the count stays at 1.
    CQBXError first(a);
    EXPECT_EQ(bridge.ErrorRefCount(a), 1u);
    CQBXError second(first);
    EXPECT_EQ(bridge.ErrorRefCount(a), 2u);
    CQBXError third(b);
    third = first;   // adds to a, gives b back
    EXPECT_EQ(bridge.ErrorRefCount(a), 3u);
    EXPECT_EQ(bridge.ErrorRefCount(b), 0u);
    EXPECT_STREQ(third.what(), "a");
    const CQBXError& alias = first;
    first = alias;
    EXPECT_EQ(bridge.ErrorRefCount(a), 3u);
    // A move transfers the reference and empties the source; otherwise both destructors would
    // release the same one.
    CQBXError moved(std::move(second));
    EXPECT_EQ(bridge.ErrorRefCount(a), 3u);
    EXPECT_EQ(second.Get(), nullptr);
    third = CQBXError();   // an empty error releases what it held
    EXPECT_EQ(bridge.ErrorRefCount(a), 2u);
  }
  EXPECT_EQ(bridge.ErrorRefCount(a), 0u);

  // Self-assignment of the only holder keeps the error alive.
  QBXError solo_error = bridge.NewError("solo", "QBX", 0);
  CQBXError solo(solo_error);
  const CQBXError& self = solo;
  // With a count of 1, releasing the old reference before adding the new one would destroy the
  // error. The earlier self-assignment cannot show this, since other holders kept the count at 3.
  solo = self;
  EXPECT_EQ(bridge.ErrorRefCount(solo_error), 1u);
  EXPECT_STREQ(solo.what(), "solo");
}

TEST_F(BridgeErrorTest, TextStaysValidWhileTheErrorLives) {
  auto source = std::make_unique<CQBXError>("disk full while saving", "ZRT", 0, nullptr, nullptr);
  CQBXError copy(*source);
  source.reset();
  EXPECT_STREQ(copy.what(), "disk full while saving");
  EXPECT_STREQ(CQBXError().what(), "Invalid CQBXError");
  EXPECT_STREQ(CQBXError(nullptr).what(), "Invalid CQBXError");
}

TEST_F(BridgeErrorTest, MadeFromAStandardExceptionForTheBridge) {
  {
    CQBXError original("from the bridge", "QBX", 5, nullptr, nullptr);
    // The static type std::exception keeps the copy constructor out of play. The count of 2 shows
    // that the conversion found the CQBXError behind the reference and shared its handle.
    const std::exception& as_std = original;
    CQBXError shared(as_std);
    EXPECT_EQ(shared.Get(), original.Get());
    EXPECT_EQ(bridge.ErrorRefCount(original.Get()), 2u);
  }
  {
    CQBXError out_of_memory{std::bad_alloc()};
    EXPECT_EQ(ComponentOf(bridge, out_of_memory.Get()), "ZRT");
    EXPECT_EQ(IdOf(bridge, out_of_memory.Get()), 1u);
    // Handed back and raised again, it is an out-of-memory failure once more.
    EXPECT_THROW(QBXRaiseIfError(out_of_memory.Detach()), std::bad_alloc);
  }
  {
    CQBXError other{std::runtime_error("profile is truncated")};
    EXPECT_STREQ(other.what(), "profile is truncated");
    EXPECT_EQ(ComponentOf(bridge, other.Get()), "ZRT");
    EXPECT_EQ(IdOf(bridge, other.Get()), 0u);
  }
  EXPECT_EQ(Extra(), 0u) << bridge.DescribeLive();
}

TEST_F(BridgeErrorTest, ErrorWithoutMemoryForItIsEmpty) {
  corvane::qbx::Bridge::Faults faults;
  // Making an error can itself fail. The constructor then leaves a null handle and does not throw,
  // and what() falls back to its fixed text.
  faults.new_error_fails = true;
  bridge.SetFaults(faults);
  CQBXError error("cannot be made", "QBX", 0, nullptr, nullptr);
  EXPECT_EQ(error.Get(), nullptr);
  EXPECT_STREQ(error.what(), "Invalid CQBXError");
}

// Before any start, holders of no error are safe to make, copy and destroy.
TEST(BridgeErrorBeforeStart, EmptyHoldersAreSafe) {
  corvane::qbx::Bridge bridge;
  {
    CQBXError empty;
    CQBXError copy(empty);
    copy = empty;
    CQBXError made("no error interface yet", "QBX", 0, nullptr, nullptr);
    EXPECT_EQ(made.Get(), nullptr);
    EXPECT_STREQ(made.what(), "Invalid CQBXError");
  }
  EXPECT_EQ(bridge.LiveObjects(), 0u) << bridge.DescribeLive();
}
