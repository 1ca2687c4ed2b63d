// The stand-in CAN access-control library on its own: it unlocks only what
// it locked, locks at most once at a time, locks the file that its path
// names, keeps the lock off the standard descriptors, and never opens or
// writes a file that is not a regular one with a single name.
#include "CAN_AccessControl.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

// What the refusal of lockFile, a file with two names, says.
std::string second_name_refusal(const std::string &lockFile) {
  return "busguard: freezeBus: " + lockFile +
         ": has 2 hard links, so it may be another file, which the lock would overwrite: remove it or set "
         "BUSGUARD_LOCK_FILE\n";
}

// Content that a lock must never overwrite, with bytes of every kind.
const std::string kPrecious("precious\0\xff\n content", 19);

} // namespace

// A lock file with a second name may be another file, whose content the PID
// would replace; anything else in its place but a regular file (a FIFO, a
// device) may do something when it is opened. Each is looked at first and
// refused unopened, with one line: the kernel reports no open of it at all.
TEST(BusguardStandIn, RefusesWhatIsNoRegularFileWithASingleNameWithoutOpeningIt) {
  testsupport::Workspace ws;
  const std::string lock = ws.root() + "/can.lock";
  const std::string other = ws.root() + "/other";
  setenv("BUSGUARD_LOCK_FILE", lock.c_str(), 1);
  struct Case {
    const char *name;
    std::function<void()> make; // puts it at lock (and at other)
    std::string refusal;
    bool regular; // its content can be read back
  };
  const Case cases[] = {
      {"a second name of another file",
       [&] {
         write_file(other, kPrecious);
         ASSERT_EQ(link(other.c_str(), lock.c_str()), 0);
       },
       second_name_refusal(lock), true},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0); },
       "busguard: freezeBus: " + lock + ": not a regular file\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(lock.c_str());
    unlink(other.c_str());
    c.make();
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(inotify_add_watch(watch, lock.c_str(), IN_OPEN | IN_MODIFY), 0) << std::strerror(errno);

    testing::internal::CaptureStderr();
    const bool locked = CAN_AccessControl::freezeBus();
    const std::string err = testing::internal::GetCapturedStderr();
    char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    const int readError = errno;
    close(watch);

    EXPECT_FALSE(locked);
    EXPECT_EQ(err, c.refusal);
    EXPECT_EQ(got, -1) << "the library opened or changed it";
    EXPECT_EQ(readError, EAGAIN);
    EXPECT_FALSE(CAN_AccessControl::unfreezeBus());
    if (c.regular) {
      EXPECT_EQ(read_file(other), kPrecious);
      struct stat info {};
      ASSERT_EQ(stat(other.c_str(), &info), 0);
      EXPECT_EQ(info.st_nlink, 2u);
      EXPECT_TRUE(lock_is_free(lock));
    }
  }
  unsetenv("BUSGUARD_LOCK_FILE");
}

// A second name made for the lock file once it was looked at: made before
// the lock is taken, the lock is let go and refused as it would have been,
// and nothing is written; made while it is held, the unlock does not clear
// the file.
TEST(BusguardStandIn, WritesNothingIntoALockFileThatGainsASecondName) {
  testsupport::Workspace ws;
  const std::string lock = ws.root() + "/can.lock";
  const std::string other = ws.root() + "/other";
  setenv("BUSGUARD_LOCK_FILE", lock.c_str(), 1);

  write_file(lock, kPrecious);
  beforeFlock = [&] { ASSERT_EQ(link(lock.c_str(), other.c_str()), 0); };
  armedFlocks = 1;
  testing::internal::CaptureStderr();
  const bool locked = CAN_AccessControl::freezeBus();
  const std::string err = testing::internal::GetCapturedStderr();
  armedFlocks = 0;
  EXPECT_FALSE(locked);
  EXPECT_EQ(err, second_name_refusal(lock));
  EXPECT_EQ(read_file(other), kPrecious);
  EXPECT_TRUE(lock_is_free(lock));
  EXPECT_FALSE(CAN_AccessControl::unfreezeBus());

  ASSERT_EQ(unlink(other.c_str()), 0);
  write_file(lock, "");
  ASSERT_TRUE(CAN_AccessControl::freezeBus());
  const std::string pid = std::to_string(getpid()) + "\n";
  EXPECT_EQ(read_file(lock), pid);
  ASSERT_EQ(link(lock.c_str(), other.c_str()), 0);
  EXPECT_TRUE(CAN_AccessControl::unfreezeBus());
  EXPECT_EQ(read_file(other), pid);
  EXPECT_TRUE(lock_is_free(lock));
  unsetenv("BUSGUARD_LOCK_FILE");
}
