// The replacement of the file at a path, called directly: what ends up at
// the path and beside it. The report's own tests run it through the harness,
// as another user too.
#include "file_replacement.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using testsupport::read_file;
using testsupport::write_file;

namespace {

const std::string kStem = ".replacement-test.";

// The entries of a folder whose names the temporary file would have.
std::vector<std::string> temporary_files(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      if (std::string(entry->d_name).rfind(kStem, 0) == 0) {
        names.push_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return names;
}

} // namespace

// A regular file, missing or there, at the path or at the end of its links:
// the new content, whole, in a new file (a reader of the old one keeps
// reading the old one), with the old file's mode; the links stay links.
TEST(FileReplacement, ReplacesTheFileThatThePathLeadsTo) {
  testsupport::Workspace ws;
  const std::string folder = ws.root() + "/files";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder + "/elsewhere").c_str(), 0755), 0);
  const mode_t mask = umask(0);
  umask(mask);
  const struct {
    const char *name;
    std::string path;       // what is handed over
    std::string linkText;   // a link at path, when not empty
    std::string target;     // where the content must go
    bool older;             // a file with mode 0604 there before
    mode_t mode;
  } cases[] = {
      {"a missing file", folder + "/new", "", folder + "/new", false, 0666 & ~mask},
      {"a file", folder + "/old", "", folder + "/old", true, 0604},
      {"a link, relative to its folder", folder + "/link", "elsewhere/linked", folder + "/elsewhere/linked",
       true, 0604},
      {"a link that leads nowhere yet", folder + "/dangling", "elsewhere/fresh",
       folder + "/elsewhere/fresh", false, 0666 & ~mask},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.linkText.empty()) {
      ASSERT_EQ(symlink(c.linkText.c_str(), c.path.c_str()), 0);
    }
    struct stat before {};
    if (c.older) {
      write_file(c.target, "old content, longer than the new one\n");
      ASSERT_EQ(chmod(c.target.c_str(), 0604), 0);
      ASSERT_EQ(stat(c.target.c_str(), &before), 0);
    }

    std::string reason = "untouched";
    EXPECT_TRUE(replace_file(c.path, "new\n", kStem, reason)) << reason;

    EXPECT_EQ(reason, "untouched");
    EXPECT_EQ(read_file(c.target), "new\n");
    struct stat after {};
    ASSERT_EQ(lstat(c.target.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    if (c.older) {
      EXPECT_NE(after.st_ino, before.st_ino);
    }
    if (!c.linkText.empty()) {
      char text[256] = {};
      ASSERT_GT(readlink(c.path.c_str(), text, sizeof text - 1), 0);
      EXPECT_EQ(text, c.linkText);
    }
  }
  EXPECT_TRUE(temporary_files(folder).empty());
  EXPECT_TRUE(temporary_files(folder + "/elsewhere").empty());
}

// Anything but a regular file is left as it is, and never opened: a FIFO
// without a reader would block the call for ever.
TEST(FileReplacement, LeavesAnythingButARegularFileAlone) {
  testsupport::Workspace ws;
  const std::string folder = ws.root() + "/files";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("fifo", (folder + "/to fifo").c_str()), 0);
  ASSERT_EQ(symlink("loop", (folder + "/loop").c_str()), 0);
  ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0755), 0);
  const struct {
    const char *name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"a FIFO behind a link", folder + "/to fifo", "not a regular file (a FIFO)"},
      {"a character device", "/dev/null", "not a regular file (a character device)"},
      {"a folder", folder + "/sub", std::strerror(EISDIR)},
      {"a link to itself", folder + "/loop", std::strerror(ELOOP)},
      {"a missing folder", folder + "/missing/file", std::strerror(ENOENT)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_FALSE(replace_file(c.path, "new\n", kStem, reason));
    EXPECT_EQ(reason, c.reason);
  }
  struct stat info {};
  ASSERT_EQ(lstat((folder + "/fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ASSERT_EQ(lstat((folder + "/to fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_TRUE(temporary_files(folder).empty());
}
