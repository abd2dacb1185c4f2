// The client bound to the platform's real color engine, as the host publishes it.
#include <gtest/gtest.h>

#include "engine/KROEngine.h"
#include "engine/QBXClient.h"
#include "platform/host/Host.h"
#include "platform/qbx/Bridge.h"

TEST(EngineBinding, BindsTheHostsEngineAndReachesItsProcs) {
  corvane::Host host;
  ASSERT_TRUE(QBXClientStart(corvane::qbx::Bridge::LookupEntry()));
  ASSERT_TRUE(EnsureKROInterface());
  for (std::size_t slot = 0; slot < kKROInterfaceProcCount; ++slot) {
    SCOPED_TRACE(kKROInterfaceProcNames[slot].proc);
    EXPECT_NE(KROProcTable()[slot], nullptr);
  }
  // A proc the module never calls is there and answers "not supported".
  EXPECT_EQ(KROInvoke<KRO_NotSupportedProcPtr>(kKROSlot_DefaultCallbacks), kKRO_Err_NotSupported);
  {
    KROProfileListScope list;
    ASSERT_EQ(KRO_CALL(MakeProfileList, list.put(), kKRO_List_Standard), kKRO_Err_None);
    uint32_t count = 0;
    ASSERT_EQ(KRO_CALL(ProfileListCount, list.get(), &count), kKRO_Err_None);
    EXPECT_EQ(count, 14u);
  }
  QBXClientStop();
  EXPECT_EQ(host.Live().total(), 0u) << host.Describe();
}
