// Stand-in of the CAN access-control library for development machines.
//
// CAN access is "locked" by an exclusive flock(2) lock on a lock file:
// $BUSGUARD_LOCK_FILE, or BUSGUARD_DEFAULT_LOCK_FILE when that is unset or
// empty. freezeBus takes the lock without waiting and keeps the descriptor
// until unfreezeBus; the kernel drops the lock when the process ends, however
// it ends. Scripts can hold or test the same lock with flock(1).
//
// The lock file is opened as it is when it exists; only a missing one is
// created, exclusively, owned by the caller and with mode 0644 whatever the
// umask, so that every user can open it. A caller that may not write it
// locks it through a read-only descriptor (flock(2) needs no more). It must
// be a regular file: it is opened without blocking, and anything else (a
// FIFO, which would block a read-only open for ever, a device) is refused.
//
// The holder writes its PID into the lock file once it has the lock, when it
// may write it, so that a refused freezeBus can name it; a process that did
// not get the lock never changes the file. A PID is named only while a
// process with it exists: a holder that was killed leaves its PID behind.
// Every failure is told on one line of standard error, with the lock file
// and the reason; standard output is left to the caller.
//
// Plain C library calls only: the library then needs no C++ runtime, which
// would cost every start of the runner more than all of its own work.
#pragma GCC visibility push(default)
#include "CAN_AccessControl.h"
#pragma GCC visibility pop

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>

namespace {

int lockFd = -1;               // the locked descriptor while CAN access is frozen
bool lockWritable = false;     // whether our PID went into the lock file
char lockedPath[PATH_MAX] = {}; // the lock file it belongs to

const char *lock_file() {
  const char *path = std::getenv("BUSGUARD_LOCK_FILE");
  return path != nullptr && *path != '\0' ? path : BUSGUARD_DEFAULT_LOCK_FILE;
}

void report(const char *call, const char *path, const char *reason) {
  std::fprintf(stderr, "busguard: %s: %s: %s\n", call, path, reason);
}

// Opens the lock file without following a symbolic link and without
// blocking: read-write when allowed, else read-only (*writable tells which).
// A missing file is created with O_EXCL, so that an existing file is never
// opened with O_CREAT (which the kernel refuses for another user's file in a
// sticky folder such as /run/lock when fs.protected_regular is set); should
// another process create it first, it is opened as it is. -1 with errno set
// when it cannot be opened.
int open_lock_file(const char *path, bool *writable) {
  // O_NOCTTY: a terminal in its place must not become ours before it is refused.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  constexpr int kAttempts = 8; // the file may vanish and reappear between two opens
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = open(path, O_RDWR | kFlags);
    if (fd >= 0) {
      *writable = true;
      return fd;
    }
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      fd = open(path, O_RDONLY | kFlags);
      *writable = false;
      return fd;
    }
    if (errno != ENOENT) {
      return -1;
    }
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | kFlags, 0644);
    if (fd >= 0) {
      // The mode the file was created with, whatever the umask: every user
      // may open it read-only and lock it.
      (void)fchmod(fd, 0644);
      *writable = true;
      return fd;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  return -1; // errno is EEXIST
}

// True while a process with this PID exists (it may be another user's).
bool process_exists(long pid) {
  return pid <= INT_MAX && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// The PID that the holder wrote into the lock file, or 0 when there is none
// (yet), it does not read as one, or no process with it exists.
long holder_pid(int fd) {
  char text[24];
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) {
    return 0;
  }
  text[got] = '\0';
  char *end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || pid <= 0 || (*end != '\n' && *end != '\0')) {
    return 0;
  }
  return process_exists(pid) ? pid : 0;
}

// Replaces the file's content by our PID; only ever called with the lock held.
void write_own_pid(int fd) {
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  // Should this fail, the lock is held all the same; a refused caller is
  // then only told that another process holds it.
  if (ftruncate(fd, 0) == 0) {
    (void)!pwrite(fd, text, static_cast<std::size_t>(length), 0);
  }
}

} // namespace

bool CAN_AccessControl::freezeBus() {
  const char *const path = lock_file();
  if (lockFd >= 0) {
    report("freezeBus", lockedPath, "already locked by this process");
    return false;
  }
  bool writable = false;
  const int fd = open_lock_file(path, &writable);
  if (fd < 0) {
    report("freezeBus", path, std::strerror(errno));
    return false;
  }
  struct stat info {};
  const int statError = fstat(fd, &info) == 0 ? 0 : errno;
  if (statError != 0 || !S_ISREG(info.st_mode)) {
    const char *const reason = statError != 0 ? std::strerror(statError) : "not a regular file";
    close(fd);
    report("freezeBus", path, reason);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    char reason[64];
    if (error != EWOULDBLOCK) {
      std::snprintf(reason, sizeof reason, "%s", std::strerror(error));
    } else if (const long pid = holder_pid(fd); pid > 0) {
      std::snprintf(reason, sizeof reason, "locked by PID %ld", pid);
    } else {
      std::snprintf(reason, sizeof reason, "locked by another process");
    }
    close(fd);
    report("freezeBus", path, reason);
    return false;
  }
  if (writable) {
    write_own_pid(fd);
  }
  lockFd = fd;
  lockWritable = writable;
  // open() succeeded, so the path fits PATH_MAX.
  std::snprintf(lockedPath, sizeof lockedPath, "%s", path);
  return true;
}

bool CAN_AccessControl::unfreezeBus() {
  if (lockFd < 0) {
    report("unfreezeBus", lock_file(), "not locked by this process");
    return false;
  }
  // Clear our PID while we still hold the lock, then let go. Closing the
  // descriptor releases the lock even if the explicit unlock failed.
  if (lockWritable) {
    (void)!ftruncate(lockFd, 0);
  }
  (void)flock(lockFd, LOCK_UN);
  close(lockFd);
  lockFd = -1;
  lockedPath[0] = '\0';
  return true;
}
