#include "sandbox/win/src/sandbox.h"

#include <gtest/gtest.h>

namespace sandbox {
namespace {

TEST(SandboxInterfaceTest, ProcessOutsideTheSandboxGetsTheBrokerOnly) {
  ASSERT_FALSE(IsSandboxedProcess());
  SandboxInterfaceInfo first;
  FillSandboxInterface(&first, kMitigationExtensionPointDisable);
  ASSERT_NE(first.broker, nullptr);
  EXPECT_EQ(first.target, nullptr);
  EXPECT_EQ(first.broker->applied_mitigations(), kMitigationExtensionPointDisable | kBrokerOwnMitigations);

  // A second record gets the same broker, and tightening again adds nothing.
  SandboxInterfaceInfo second;
  FillSandboxInterface(&second, kMitigationExtensionPointDisable);
  EXPECT_EQ(second.broker, first.broker);
  EXPECT_EQ(second.broker->applied_mitigations(), kMitigationExtensionPointDisable | kBrokerOwnMitigations);
}

TEST(SandboxInterfaceTest, BrokerRefusesMitigationsThatCannotBeAppliedAfterStart) {
  SandboxBroker* broker = SandboxBroker::GetInstance();
  const MitigationFlags before = broker->applied_mitigations();
  EXPECT_FALSE(broker->TightenOwnMitigations(0x80));  // bit 7: start-up only
  EXPECT_FALSE(broker->TightenOwnMitigations(0x8000 | 1));  // bit 15: not a process-wide mitigation
  EXPECT_EQ(broker->applied_mitigations(), before);
}

// The broker writes the channel section into a suspended child; here the test plays the broker.
TEST(SandboxInterfaceTest, SandboxedChildGetsTheTargetOnly) {
  g_shared_channel_section = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_TRUE(IsSandboxedProcess());
  SandboxInterfaceInfo info;
  info.broker = reinterpret_cast<SandboxBroker*>(0x1);  // must be cleared
  FillSandboxInterface(&info, 0);
  g_shared_channel_section = nullptr;
  EXPECT_EQ(info.broker, nullptr);
  ASSERT_NE(info.target, nullptr);
  EXPECT_EQ(info.target, SandboxTarget::GetInstance());
  EXPECT_EQ(info.target->state(), 0u);
  EXPECT_TRUE(info.target->csrss_connected());
}

}  // namespace
}  // namespace sandbox
