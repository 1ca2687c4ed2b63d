// The stand-in CAN access-control library on its own: it unlocks only what
// it locked, locks at most once at a time, locks the file that its path
// names, and keeps the lock off the standard descriptors.
#include "CAN_AccessControl.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using testsupport::lock_is_free;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// What happens just before each of the next flock(2) calls of this process,
// while armedFlocks is above 0.
std::function<void()> beforeFlock;
int armedFlocks = 0;

} // namespace

// The library's calls of flock(2) come here, defined in the program, first:
// a test can remove or replace the lock file in the moment between the
// library's open and its lock, which no other process can hit on demand.
extern "C" int flock(int fd, int operation) noexcept {
  if (armedFlocks > 0) {
    --armedFlocks;
    beforeFlock();
  }
  return static_cast<int>(syscall(SYS_flock, fd, operation));
}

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

// The path must still name the file that was locked once the lock is held:
// a file removed or replaced in between is not the one that others find,
// and a lock on it would exclude nobody. The library starts again then, and
// gives up, with one line, when that keeps happening.
TEST(BusguardStandIn, LocksTheFileThatThePathNamesWhenTheLockIsTaken) {
  testsupport::Workspace ws;
  const std::string lock = ws.root() + "/can.lock";
  const std::string other = ws.root() + "/other";
  setenv("BUSGUARD_LOCK_FILE", lock.c_str(), 1);
  const auto replace = [&] {
    write_file(other, "");
    ASSERT_EQ(rename(other.c_str(), lock.c_str()), 0);
  };
  const auto remove = [&] { ASSERT_EQ(unlink(lock.c_str()), 0); };
  const struct {
    const char *name;
    std::function<void()> action;
    int times;
  } cases[] = {
      {"replaced once", replace, 1},
      {"removed once", remove, 1},
      {"replaced twice", replace, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(lock, "");
    beforeFlock = c.action;
    armedFlocks = c.times;
    const bool locked = CAN_AccessControl::freezeBus();
    armedFlocks = 0;
    EXPECT_TRUE(locked);
    EXPECT_FALSE(lock_is_free(lock)) << "the file at the path is not the one locked";
    EXPECT_EQ(read_file(lock), std::to_string(getpid()) + "\n");
    EXPECT_TRUE(CAN_AccessControl::unfreezeBus());
    EXPECT_TRUE(lock_is_free(lock));
  }

  // Replaced before every lock: refused in the end, nothing held.
  beforeFlock = replace;
  armedFlocks = 1000;
  testing::internal::CaptureStderr();
  const bool locked = CAN_AccessControl::freezeBus();
  const std::string err = testing::internal::GetCapturedStderr();
  armedFlocks = 0;
  EXPECT_FALSE(locked);
  EXPECT_EQ(err, "busguard: freezeBus: " + lock + ": removed or replaced each time it was locked\n");
  EXPECT_TRUE(lock_is_free(lock));
  EXPECT_FALSE(CAN_AccessControl::unfreezeBus());
  unsetenv("BUSGUARD_LOCK_FILE");
}

// A caller started with standard descriptors closed: the lock file never
// takes their numbers, so a line written to standard output or error never
// lands in it, neither the caller's while it holds the lock nor the
// library's when it refuses one.
TEST(BusguardStandIn, KeepsTheLockOffTheStandardDescriptors) {
  testsupport::Workspace ws;
  const std::string lock = ws.root() + "/can.lock";
  setenv("BUSGUARD_LOCK_FILE", lock.c_str(), 1);
  const std::vector<std::vector<int>> closedSets = {{0, 1, 2}, {1, 2}, {2}, {0}};
  for (const auto &closed : closedSets) {
    std::string name;
    for (const int fd : closed) {
      name += std::to_string(fd) + " ";
    }
    SCOPED_TRACE("closed: " + name);
    write_file(lock, "");
    // Another holder, with its PID in the file, for the refusal.
    const std::string holderContent = "1\n";

    // Nothing may print while the descriptors are closed: what is seen is
    // kept and checked after they are back.
    std::fflush(stdout);
    std::fflush(stderr);
    const int holder = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    int saved[3];
    for (int fd = 0; fd < 3; ++fd) {
      saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    }
    for (const int fd : closed) {
      close(fd);
    }
    const bool locked = CAN_AccessControl::freezeBus();
    std::vector<int> openWhileLocked;
    for (const int fd : closed) {
      if (fcntl(fd, F_GETFD) != -1) {
        openWhileLocked.push_back(fd);
      }
    }
    const bool released = CAN_AccessControl::unfreezeBus();
    const bool held = holder >= 0 && flock(holder, LOCK_EX | LOCK_NB) == 0 &&
                      pwrite(holder, holderContent.data(), holderContent.size(), 0) ==
                          static_cast<ssize_t>(holderContent.size());
    const bool refused = !CAN_AccessControl::freezeBus();
    if (holder >= 0) {
      close(holder);
    }
    for (int fd = 0; fd < 3; ++fd) {
      dup2(saved[fd], fd);
      close(saved[fd]);
    }

    EXPECT_TRUE(locked);
    EXPECT_EQ(openWhileLocked, std::vector<int>{});
    EXPECT_TRUE(released);
    ASSERT_TRUE(held);
    EXPECT_TRUE(refused);
    EXPECT_EQ(read_file(lock), holderContent);
  }
  unsetenv("BUSGUARD_LOCK_FILE");
}
