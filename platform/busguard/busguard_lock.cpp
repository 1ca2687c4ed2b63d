// Stand-in of the CAN access-control library for development machines.
//
// CAN access is "locked" by an exclusive flock(2) lock on a lock file:
// $BUSGUARD_LOCK_FILE, or BUSGUARD_DEFAULT_LOCK_FILE when that is unset or
// empty. freezeBus takes the lock without waiting and keeps the descriptor
// until unfreezeBus; the kernel drops the lock when the process ends, however
// it ends. Scripts can hold or test the same lock with flock(1).
//
// A lock on a file is only as good as the file: a user who may remove it
// (or rename another file over it) while it is locked lets the next caller
// create a new file and lock that one, and two callers then both hold "the"
// lock. So a lock file that a user other than the caller or root could
// remove or replace is refused: one in a folder of another user, one in a
// folder that others may write without the sticky bit, and one of another
// user in a sticky folder that others may write (such as /run/lock). Once
// it holds the lock, freezeBus checks that the path still names the file it
// locked, and starts again if not (the file was removed or replaced between
// the open and the lock). The stand-in package has the default lock file
// made by root at boot (tmpfiles.d), so that every user can lock it.
//
// The lock file is opened as it is when it exists; only a missing one is
// created, exclusively, owned by the caller and with mode 0644 whatever the
// umask, so that every user can open it. A caller that may not write it
// locks it through a read-only descriptor (flock(2) needs no more). It must
// be a regular file: it is opened without blocking, and anything else (a
// FIFO, which would block a read-only open for ever, a device) is refused.
// Its descriptor is never one of the standard descriptors 0-2, also when
// the caller started with one of them closed: a line written to standard
// output or error must not land in the lock file.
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

// How often freezeBus starts again when the lock file was removed or
// replaced between its open and its lock. Once the checks below have let
// the file pass, only the caller or root may do that, and it keeps
// happening only when they keep doing it.
constexpr int kLockAttempts = 8;

// What a refusal for the lock file's folder says to do.
constexpr const char kOwnFolderHint[] =
    "set BUSGUARD_LOCK_FILE to a file in a folder that only you or root may write";

const char *lock_file() {
  const char *path = std::getenv("BUSGUARD_LOCK_FILE");
  return path != nullptr && *path != '\0' ? path : BUSGUARD_DEFAULT_LOCK_FILE;
}

void report(const char *call, const char *path, const char *reason) {
  std::fprintf(stderr, "busguard: %s: %s: %s\n", call, path, reason);
}

// fd itself when it is none of the standard descriptors 0-2; else a copy of
// it above them (close-on-exec) and fd closed. -1 with errno set when no
// copy could be made.
int above_standard_descriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

// Opens the folder that holds the lock file (O_PATH: it needs no read
// permission) and sets *name to the lock file's name in it. -1 with errno
// set when it cannot be opened.
int open_folder(const char *path, const char **name) {
  char folder[PATH_MAX];
  const char *const slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::snprintf(folder, sizeof folder, ".");
    *name = path;
  } else {
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof folder) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    // A path that ends in '/' names a folder: "." makes the open say so.
    *name = slash[1] != '\0' ? slash + 1 : ".";
  }
  return above_standard_descriptors(open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Opens the lock file name in folder without following a symbolic link and
// without blocking: read-write when allowed, else read-only (*writable tells
// which). A missing file is created with O_EXCL, so that an existing file is
// never opened with O_CREAT (which the kernel refuses for another user's file
// in a sticky folder such as /run/lock when fs.protected_regular is set);
// should another process create it first, it is opened as it is. -1 with
// errno set when it cannot be opened.
int open_lock_file(int folder, const char *name, bool *writable) {
  // O_NOCTTY: a terminal in its place must not become ours before it is refused.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  constexpr int kAttempts = 8; // the file may vanish and reappear between two opens
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int fd = openat(folder, name, O_RDWR | kFlags);
    if (fd >= 0) {
      *writable = true;
      return above_standard_descriptors(fd);
    }
    if (errno == EACCES || errno == EPERM || errno == EROFS) {
      fd = openat(folder, name, O_RDONLY | kFlags);
      *writable = false;
      return above_standard_descriptors(fd);
    }
    if (errno != ENOENT) {
      return -1;
    }
    fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | kFlags, 0644);
    if (fd >= 0) {
      // The mode the file was created with, whatever the umask: every user
      // may open it read-only and lock it.
      (void)fchmod(fd, 0644);
      *writable = true;
      return above_standard_descriptors(fd);
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  return -1; // errno is EEXIST
}

// Whether a user other than the caller and root is uid.
bool another_user(uid_t uid) { return uid != 0 && uid != geteuid(); }

// Whether users other than the caller and root may write to a folder with
// this mode: its group and everybody else count as others.
bool others_may_write(const struct stat &folder) { return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Why a user other than the caller and root could remove or replace any file
// in this folder, into reason; false when none could.
bool folder_untrusted(const struct stat &folder, char *reason, std::size_t size) {
  if (another_user(folder.st_uid)) {
    std::snprintf(reason, size, "its folder belongs to uid %lu, who could remove or replace it: %s",
                  static_cast<unsigned long>(folder.st_uid), kOwnFolderHint);
    return true;
  }
  if (others_may_write(folder) && (folder.st_mode & S_ISVTX) == 0) {
    std::snprintf(reason, size, "others may write its folder, which has no sticky bit, and remove or "
                                "replace it: %s", kOwnFolderHint);
    return true;
  }
  return false;
}

// Why a user other than the caller and root could remove or replace this
// file, in a folder that folder_untrusted let pass, into reason; false when
// none could. In a sticky folder its owner may.
bool file_untrusted(const struct stat &folder, const struct stat &file, char *reason, std::size_t size) {
  if (others_may_write(folder) && another_user(file.st_uid)) {
    std::snprintf(reason, size, "owned by uid %lu, who could remove it while it is locked: remove it, "
                                "install the stand-in package's tmpfiles.d entry or set BUSGUARD_LOCK_FILE",
                  static_cast<unsigned long>(file.st_uid));
    return true;
  }
  return false;
}

// Whether path names the file open at fd: not removed, nor another file
// renamed over it.
bool still_named(const char *path, int fd) {
  struct stat named {};
  struct stat locked {};
  return lstat(path, &named) == 0 && fstat(fd, &locked) == 0 && named.st_dev == locked.st_dev &&
         named.st_ino == locked.st_ino;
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

// One attempt at the lock on path: 1 when it is held through *lockedFd, 0
// when the path no longer names the file that was locked (try again), -1
// when the lock is refused, told on standard error.
int try_lock(const char *path, int *lockedFd, bool *writable) {
  char reason[256];
  const char *name = nullptr;
  const int folder = open_folder(path, &name);
  if (folder < 0) {
    report("freezeBus", path, std::strerror(errno));
    return -1;
  }
  struct stat folderInfo {};
  if (fstat(folder, &folderInfo) != 0) {
    const int error = errno;
    close(folder);
    report("freezeBus", path, std::strerror(error));
    return -1;
  }
  if (folder_untrusted(folderInfo, reason, sizeof reason)) {
    close(folder);
    report("freezeBus", path, reason);
    return -1;
  }
  const int fd = open_lock_file(folder, name, writable);
  const int openError = errno;
  close(folder);
  if (fd < 0) {
    report("freezeBus", path, std::strerror(openError));
    return -1;
  }
  struct stat info {};
  const int statError = fstat(fd, &info) == 0 ? 0 : errno;
  if (statError != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    report("freezeBus", path, statError != 0 ? std::strerror(statError) : "not a regular file");
    return -1;
  }
  if (file_untrusted(folderInfo, info, reason, sizeof reason)) {
    close(fd);
    report("freezeBus", path, reason);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      std::snprintf(reason, sizeof reason, "%s", std::strerror(error));
    } else if (const long pid = holder_pid(fd); pid > 0) {
      std::snprintf(reason, sizeof reason, "locked by PID %ld", pid);
    } else {
      std::snprintf(reason, sizeof reason, "locked by another process");
    }
    close(fd);
    report("freezeBus", path, reason);
    return -1;
  }
  // Locked; but a file removed or replaced meanwhile is not the one that
  // others find at the path, and its lock excludes nobody.
  if (!still_named(path, fd)) {
    close(fd);
    return 0;
  }
  *lockedFd = fd;
  return 1;
}

} // namespace

bool CAN_AccessControl::freezeBus() {
  const char *const path = lock_file();
  if (lockFd >= 0) {
    report("freezeBus", lockedPath, "already locked by this process");
    return false;
  }
  if (std::strlen(path) >= sizeof lockedPath) {
    report("freezeBus", path, std::strerror(ENAMETOOLONG));
    return false;
  }
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int fd = -1;
    bool writable = false;
    const int got = try_lock(path, &fd, &writable);
    if (got < 0) {
      return false;
    }
    if (got > 0) {
      if (writable) {
        write_own_pid(fd);
      }
      lockFd = fd;
      lockWritable = writable;
      std::snprintf(lockedPath, sizeof lockedPath, "%s", path);
      return true;
    }
  }
  report("freezeBus", path, "removed or replaced each time it was locked");
  return false;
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
