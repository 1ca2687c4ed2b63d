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
// user in a sticky folder that others may write (such as /run/lock). The
// same goes for every folder on the way from / to it (a relative path starts
// at the working folder, whose way from / counts too): a user who could
// rename or replace a folder on the way could put another folder, or a
// symbolic link to one, in the place of the lock file's, and the next caller
// would lock a file there. Once it holds the lock, freezeBus checks that the
// path still names the file it locked, and starts again if not (the file was
// removed or replaced between the open and the lock). The stand-in package
// has the default lock file made by root at boot (tmpfiles.d), so that every
// user can lock it.
//
// The lock file is opened as it is when it exists; only a missing one is
// created, exclusively, owned by the caller and with mode 0644 whatever the
// umask, so that every user can open it. A caller that may not write it
// locks it through a read-only descriptor (flock(2) needs no more). It must
// be a regular file with a single link, and is looked at before it is
// opened: anything else (a symbolic link, a FIFO, which would block a
// read-only open for ever, a device, whose open may do something) is refused
// unopened, and so is a file with more than one link, which may be another
// file of the caller's under a second name: the PID written into it would
// overwrite that file's content. Its descriptor is never one of the
// standard descriptors 0-2, also when the caller started with one of them
// closed: a line written to standard output or error must not land in the
// lock file.
//
// The holder writes its PID into the lock file once it has the lock, when it
// may write it, so that a refused freezeBus can name it; a process that did
// not get the lock never changes the file, and nothing is written into, or
// truncated, a file that has come to have more than one link meanwhile. A
// PID is named only while a process with it exists: a holder that was
// killed leaves its PID behind.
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

// What a refusal for a folder or a symbolic link on the way to it says to do.
constexpr const char kPathHint[] =
    "set BUSGUARD_LOCK_FILE to a file on a path that only you or root may change";

// How many symbolic links the way to the lock file may go through: as many
// as the kernel follows in one path.
constexpr int kMaxLinks = 40;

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

// Whether a user other than the caller and root is uid.
bool another_user(uid_t uid) { return uid != 0 && uid != geteuid(); }

// Whether users other than the caller and root may write to a folder with
// this mode: its group and everybody else count as others. (Its group may be
// one that only the caller is in; but who is in a group can change, and
// nothing in the folder tells.) An access control list that lets another
// user write shows as the group's write bit, which is its mask.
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

// The same for the folder at path on the way to the lock file, before a
// name is looked up in it: false when no user other than the caller and
// root could rename or replace what it holds.
bool folder_on_path_untrusted(const struct stat &folder, const char *path, char *reason, std::size_t size) {
  if (another_user(folder.st_uid)) {
    std::snprintf(reason, size, "%s, a folder on its path, belongs to uid %lu, who could rename or replace "
                                "what it holds: %s", path, static_cast<unsigned long>(folder.st_uid), kPathHint);
    return true;
  }
  if (others_may_write(folder) && (folder.st_mode & S_ISVTX) == 0) {
    std::snprintf(reason, size, "others may write %s, a folder on its path, which has no sticky bit, and "
                                "rename or replace what it holds: %s", path, kPathHint);
    return true;
  }
  return false;
}

// Why a user other than the caller and root could replace the symbolic link
// at path on the way to the lock file, in a folder that
// folder_on_path_untrusted let pass, into reason; false when none could. In
// a sticky folder its owner may. (A folder's owner is checked when a name is
// looked up in it.)
bool link_untrusted(const struct stat &folder, const struct stat &link, const char *path, char *reason,
                    std::size_t size) {
  if (others_may_write(folder) && another_user(link.st_uid)) {
    std::snprintf(reason, size, "%s, a symbolic link on its path, belongs to uid %lu, who could replace it: %s",
                  path, static_cast<unsigned long>(link.st_uid), kPathHint);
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

// Why the lock file, as lstat or fstat tells of it, in a folder that
// folder_untrusted let pass, may not be used, into reason; false when it may.
bool lock_file_refused(const struct stat &folder, const struct stat &file, char *reason, std::size_t size) {
  if (S_ISLNK(file.st_mode)) {
    // What an open that does not follow it says.
    std::snprintf(reason, size, "%s", std::strerror(ELOOP));
    return true;
  }
  if (!S_ISREG(file.st_mode)) {
    std::snprintf(reason, size, "not a regular file");
    return true;
  }
  if (file.st_nlink > 1) {
    std::snprintf(reason, size, "has %lu hard links, so it may be another file, which the lock would "
                                "overwrite: remove it or set BUSGUARD_LOCK_FILE",
                  static_cast<unsigned long>(file.st_nlink));
    return true;
  }
  return file_untrusted(folder, file, reason, size);
}

// Whether our PID may go into the file open at fd, or be cleared from it: a
// regular file with a single link, whatever was made of it since its open.
bool only_name(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// Sets path, the path of a folder from / without "." or ".." in it, to that
// of name in it; ".." is its parent. false when that does not fit.
bool path_of(char *path, std::size_t size, const char *name) {
  const std::size_t length = std::strlen(path);
  if (std::strcmp(name, "..") == 0) {
    char *const slash = std::strrchr(path, '/');
    slash[slash == path ? 1 : 0] = '\0';
    return true;
  }
  const int written = std::snprintf(path + length, size - length, "%s%s", length > 1 ? "/" : "", name);
  return written >= 0 && static_cast<std::size_t>(written) < size - length;
}

// -1, with error told in reason.
int failed(int error, char *reason, std::size_t size) {
  std::snprintf(reason, size, "%s", std::strerror(error));
  return -1;
}

// The way to the lock file so far: the folder reached, open as O_PATH (it
// needs no read permission), what fstat told of it, and its path from /,
// which the refusals name.
struct Walk {
  int fd = -1;
  struct stat info {};
  char path[PATH_MAX] = "/";
};

// Starts walk again at /. false with errno set when / cannot be opened.
bool walk_from_root(Walk *walk) {
  const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  if (fstat(fd, &walk->info) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  if (walk->fd >= 0) {
    close(walk->fd);
  }
  walk->fd = fd;
  std::snprintf(walk->path, sizeof walk->path, "/");
  return true;
}

// -1, with walk's folder closed and error told in reason.
int walk_failed(Walk *walk, int error, char *reason, std::size_t size) {
  if (walk->fd >= 0) {
    close(walk->fd);
  }
  return failed(error, reason, size);
}

// Walks path one name at a time from / and returns the lock file's folder,
// open as O_PATH, with what fstat told of it in *folder and the lock file's
// name in it in name; -1 with the refusal's reason in reason. A relative path
// is walked after the working folder's path as getcwd gives it: the working
// folder's own way from / counts too, and a refusal can name the folder.
// (Should the working folder be moved meanwhile, the file locked is still
// one on a checked way, and the path, checked to name it once it is locked,
// no longer does.)
//
// The kernel is never left to follow a name: each one is looked up, without
// following it, in the folder already open, once that folder has passed
// folder_on_path_untrusted. A symbolic link on the way is followed only when
// it has passed link_untrusted too, and then by walking its target the same
// way, from / for an absolute one, so that the folders of the target are
// checked as well; at most kMaxLinks of them. What is checked is what is
// used, and a folder that a user other than the caller or root could change
// is refused before anything in it is used. The lock file's own name is not
// followed: its folder and the file are checked by the caller.
int walk_to_folder(const char *path, struct stat *folder, char *name, std::size_t nameSize, char *reason,
                   std::size_t size) {
  char todo[PATH_MAX]; // what is left to walk from walk's folder, from todo[at] on
  if (path[0] == '/') {
    std::snprintf(todo, sizeof todo, "%s", path);
  } else if (getcwd(todo, sizeof todo) == nullptr) {
    return failed(errno == ERANGE ? ENAMETOOLONG : errno, reason, size);
  } else {
    const std::size_t length = std::strlen(todo);
    const int written = std::snprintf(todo + length, sizeof todo - length, "/%s", path);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof todo - length) {
      return failed(ENAMETOOLONG, reason, size);
    }
  }
  // A path that ends in '/' names a folder: "." as its last name makes the
  // checks of the lock file refuse it.
  const std::size_t length = std::strlen(todo);
  if (todo[length - 1] == '/' && length + 1 < sizeof todo) {
    todo[length] = '.';
    todo[length + 1] = '\0';
  }

  Walk walk;
  if (!walk_from_root(&walk)) {
    return walk_failed(&walk, errno, reason, size);
  }
  int links = 0;
  for (std::size_t at = 0;;) {
    while (todo[at] == '/') {
      ++at;
    }
    const std::size_t start = at;
    while (todo[at] != '\0' && todo[at] != '/') {
      ++at;
    }
    char component[NAME_MAX + 1];
    const std::size_t componentLength = at - start;
    if (componentLength >= sizeof component || componentLength >= nameSize) {
      return walk_failed(&walk, ENAMETOOLONG, reason, size);
    }
    std::memcpy(component, todo + start, componentLength);
    component[componentLength] = '\0';
    while (todo[at] == '/') {
      ++at;
    }
    if (todo[at] == '\0') {
      std::memcpy(name, component, componentLength + 1);
      *folder = walk.info;
      return walk.fd;
    }
    if (std::strcmp(component, ".") == 0) {
      continue;
    }
    if (folder_on_path_untrusted(walk.info, walk.path, reason, size)) {
      close(walk.fd);
      return -1;
    }
    const int fd = openat(walk.fd, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat entry {};
    if (fd < 0 || fstat(fd, &entry) != 0) {
      const int error = errno;
      if (fd >= 0) {
        close(fd);
      }
      return walk_failed(&walk, error, reason, size);
    }
    if (S_ISLNK(entry.st_mode)) {
      char target[PATH_MAX];
      const ssize_t got = readlinkat(fd, "", target, sizeof target); // the link open at fd
      const int error = got < 0 ? errno : 0;
      close(fd);
      char linkPath[PATH_MAX];
      std::snprintf(linkPath, sizeof linkPath, "%s", walk.path);
      if (!path_of(linkPath, sizeof linkPath, component)) {
        return walk_failed(&walk, ENAMETOOLONG, reason, size);
      }
      if (link_untrusted(walk.info, entry, linkPath, reason, size)) {
        close(walk.fd);
        return -1;
      }
      if (++links > kMaxLinks) {
        return walk_failed(&walk, ELOOP, reason, size);
      }
      if (got < 0) {
        return walk_failed(&walk, error, reason, size);
      }
      if (got == 0) {
        return walk_failed(&walk, ENOENT, reason, size); // as the kernel takes an empty link
      }
      if (static_cast<std::size_t>(got) >= sizeof target) {
        return walk_failed(&walk, ENAMETOOLONG, reason, size);
      }
      target[got] = '\0';
      // The target in place of the link's name, followed by the rest.
      char rest[PATH_MAX];
      std::snprintf(rest, sizeof rest, "%s", todo + at);
      const int written = std::snprintf(todo, sizeof todo, "%s/%s", target, rest);
      if (written < 0 || static_cast<std::size_t>(written) >= sizeof todo) {
        return walk_failed(&walk, ENAMETOOLONG, reason, size);
      }
      at = 0;
      if (target[0] == '/' && !walk_from_root(&walk)) {
        return walk_failed(&walk, errno, reason, size);
      }
      continue;
    }
    if (!S_ISDIR(entry.st_mode) || !path_of(walk.path, sizeof walk.path, component)) {
      close(fd);
      return walk_failed(&walk, S_ISDIR(entry.st_mode) ? ENAMETOOLONG : ENOTDIR, reason, size);
    }
    close(walk.fd);
    walk.fd = fd;
    walk.info = entry;
  }
}

// Opens the lock file name in folder (that folder_untrusted let pass)
// without following a symbolic link and without blocking: read-write when
// allowed, else read-only (*writable tells which). An existing file is
// looked at first and opened only when lock_file_refused lets it pass, so
// that nothing else is ever opened for writing; the file opened must be the
// one looked at (should it have been replaced in between, which only the
// caller or root can do in a folder that passed, it is looked at again). A
// missing file is created with O_EXCL, so that an existing file is never
// opened with O_CREAT (which the kernel refuses for another user's file in a
// sticky folder such as /run/lock when fs.protected_regular is set); should
// another process create it first, it is looked at as it is. -1 with the
// refusal's reason in reason when it cannot be opened.
int open_lock_file(int folder, const struct stat &folderInfo, const char *name, bool *writable, char *reason,
                   std::size_t size) {
  // O_NOCTTY: a terminal in its place must not become ours before it is refused.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  constexpr int kAttempts = 8; // the file may vanish and reappear between two looks
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    struct stat named {};
    if (fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) {
        return failed(errno, reason, size);
      }
      const int fd = openat(folder, name, O_RDWR | O_CREAT | O_EXCL | kFlags, 0644);
      if (fd >= 0) {
        // The mode the file was created with, whatever the umask: every user
        // may open it read-only and lock it.
        (void)fchmod(fd, 0644);
        *writable = true;
        const int moved = above_standard_descriptors(fd);
        return moved >= 0 ? moved : failed(errno, reason, size);
      }
      if (errno != EEXIST) {
        return failed(errno, reason, size);
      }
      continue;
    }
    if (lock_file_refused(folderInfo, named, reason, size)) {
      return -1;
    }
    int fd = openat(folder, name, O_RDWR | kFlags);
    *writable = true;
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      fd = openat(folder, name, O_RDONLY | kFlags);
      *writable = false;
    }
    if (fd < 0 && errno == ENOENT) {
      continue;
    }
    fd = above_standard_descriptors(fd);
    if (fd < 0) {
      return failed(errno, reason, size);
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
      const int error = errno;
      close(fd);
      return failed(error, reason, size);
    }
    if (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return fd;
    }
    close(fd);
  }
  std::snprintf(reason, size, "removed or replaced each time it was opened");
  return -1;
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
  if (!only_name(fd)) {
    return;
  }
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
  char reason[PATH_MAX + 256];
  char name[NAME_MAX + 1];
  struct stat folderInfo {};
  const int folder = walk_to_folder(path, &folderInfo, name, sizeof name, reason, sizeof reason);
  if (folder < 0) {
    report("freezeBus", path, reason);
    return -1;
  }
  if (folder_untrusted(folderInfo, reason, sizeof reason)) {
    close(folder);
    report("freezeBus", path, reason);
    return -1;
  }
  const int fd = open_lock_file(folder, folderInfo, name, writable, reason, sizeof reason);
  close(folder);
  if (fd < 0) {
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
  // A second link made to it since it was looked at: refused as it would
  // have been then.
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    std::snprintf(reason, sizeof reason, "%s", std::strerror(errno));
    close(fd);
    report("freezeBus", path, reason);
    return -1;
  }
  if (lock_file_refused(folderInfo, info, reason, sizeof reason)) {
    close(fd);
    report("freezeBus", path, reason);
    return -1;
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
  if (lockWritable && only_name(lockFd)) {
    (void)!ftruncate(lockFd, 0);
  }
  (void)flock(lockFd, LOCK_UN);
  close(lockFd);
  lockFd = -1;
  lockedPath[0] = '\0';
  return true;
}
