// The stand-in CAN access-control library on its own: it unlocks only what
// it locked, and locks at most once at a time.
#include "CAN_AccessControl.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

using testsupport::lock_is_free;
using testsupport::read_file;

TEST(BusguardStandIn, UnlocksOnlyWhatItLockedAndLocksOnce) {
  testsupport::Workspace ws;
  const std::string lock = ws.root() + "/can.lock";
  setenv("BUSGUARD_LOCK_FILE", lock.c_str(), 1);

  EXPECT_FALSE(CAN_AccessControl::unfreezeBus());
  ASSERT_TRUE(CAN_AccessControl::freezeBus());
  EXPECT_FALSE(lock_is_free(lock));
  EXPECT_EQ(read_file(lock), std::to_string(getpid()) + "\n");
  EXPECT_FALSE(CAN_AccessControl::freezeBus());
  EXPECT_TRUE(CAN_AccessControl::unfreezeBus());
  EXPECT_TRUE(lock_is_free(lock));
  EXPECT_EQ(read_file(lock), "");
  EXPECT_FALSE(CAN_AccessControl::unfreezeBus());
  unsetenv("BUSGUARD_LOCK_FILE");
}
