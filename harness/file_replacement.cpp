// The replacement of a file at a path: the links followed, the content
// written whole into a temporary file in the target's folder, then renamed
// over the target.
#include "file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The name that a path leads to once its symbolic links are followed, one by
// one as the kernel follows them (at most 40): the file to replace, or where
// a new one goes when the last link or the path itself leads nowhere yet.
// False with errno set when the links cannot be followed.
bool follow_links(const std::string &path, std::string &target) {
  constexpr int kMostLinks = 40;
  target = path;
  for (int links = 0;; ++links) {
    struct stat info {};
    if (lstat(target.c_str(), &info) != 0) {
      return errno == ENOENT;
    }
    if (!S_ISLNK(info.st_mode)) {
      return true;
    }
    if (links == kMostLinks) {
      errno = ELOOP;
      return false;
    }
    std::string text(256, '\0');
    ssize_t length = 0;
    while ((length = readlink(target.c_str(), &text[0], text.size())) >= 0 &&
           static_cast<std::size_t>(length) == text.size()) {
      text.resize(text.size() * 2); // may have been cut short
    }
    if (length < 0) {
      return false;
    }
    text.resize(static_cast<std::size_t>(length));
    target = !text.empty() && text[0] == '/' ? text : folder_of(target) + "/" + text;
  }
}

// What a file that is no regular file is, for the message.
std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "not a regular file (a FIFO)";
  }
  if (S_ISCHR(mode)) {
    return "not a regular file (a character device)";
  }
  if (S_ISBLK(mode)) {
    return "not a regular file (a block device)";
  }
  if (S_ISSOCK(mode)) {
    return "not a regular file (a socket)";
  }
  return "not a regular file";
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the harness's own standard output or error is the file at info.
const char *console_stream_of(const struct stat &info) {
  struct stat stream {};
  if (fstat(STDOUT_FILENO, &stream) == 0 && same_file(stream, info)) {
    return "standard output";
  }
  if (fstat(STDERR_FILENO, &stream) == 0 && same_file(stream, info)) {
    return "standard error";
  }
  return nullptr;
}

// Gives the new file (fd) the owner, group and mode of the one it replaces,
// as far as the user may: root keeps all three; others keep the group when
// they belong to it, never another user's ownership.
bool take_over_attributes(int fd, const struct stat &old) {
  struct stat fresh {};
  if (fstat(fd, &fresh) == 0 && (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
      fchown(fd, old.st_uid, old.st_gid) != 0 && fresh.st_gid != old.st_gid) {
    // The user may not give the file away: the group alone, which the
    // kernel allows for a group the user belongs to. Where it refuses, the
    // new file keeps the group it was made with.
    const int refused = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    (void)refused;
  }
  // After the owner: a change of owner clears the set-ID bits.
  return fchmod(fd, old.st_mode & 07777) == 0;
}

} // namespace

bool replace_file(const std::string &path, const std::string &content, const std::string &temporaryStem,
                  std::string &reason) noexcept {
  try {
    // What is there now, its links followed. Only a regular file is
    // replaced; anything else (a device, a FIFO, the console itself) is left
    // alone and never opened, so nothing can wait on it.
    struct stat old {};
    const bool exists = stat(path.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) {
      reason = std::strerror(errno);
      return false;
    }
    if (exists && S_ISDIR(old.st_mode)) {
      reason = std::strerror(EISDIR);
      return false;
    }
    if (exists && !S_ISREG(old.st_mode)) {
      reason = kind_of(old.st_mode);
      return false;
    }
    if (const char *stream = exists ? console_stream_of(old) : nullptr) {
      reason = std::string("it is the harness's ") + stream;
      return false;
    }
    // A link at the path stays: the new content replaces the file it leads
    // to, in that file's folder.
    std::string target;
    if (!follow_links(path, target)) {
      reason = std::strerror(errno);
      return false;
    }
    struct stat found {};
    if (exists && (lstat(target.c_str(), &found) != 0 || !same_file(found, old))) {
      reason = "its links do not lead to the file it names";
      return false;
    }
    // In the target's own folder, so that the rename cannot cross file systems.
    std::string temporary = folder_of(target) + "/" + temporaryStem + "XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
      reason = std::strerror(errno);
      return false;
    }
    // mkostemp makes the file 0600; a new file is as readable as any file
    // the user creates, a replaced one keeps what it had.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = (exists ? take_over_attributes(fd, old) : fchmod(fd, 0666 & ~mask) == 0) &&
              write_all(fd, content) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
      ok = false;
      error = errno;
    }
    if (!ok) {
      unlink(temporary.c_str());
      reason = std::strerror(error);
    }
    return ok;
  } catch (...) {
    reason = "out of memory";
    return false;
  }
}
