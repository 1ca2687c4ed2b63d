/*
 * Reads a process's stat line from /proc and splits it into fields. A failed read gives empty
 * text, which proc_stat turns into a ProcStat whose exists stays false, and alive answers false
 * for that.
 */
#include "processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace testsupport {

std::string read_what_can_be_read(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return text;
  }
  char chunk[4096];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

ProcStat proc_stat(pid_t pid) {
  ProcStat stat;
  // "pid (name) state ppid pgrp ...": the name may hold blanks and
  // parentheses, what follows it holds none.
  const std::string text = read_what_can_be_read("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t nameStart = text.find('(');
  // The last parenthesis, so that "7 (x) (y z) S 1 7" gives the name "x) (y z".
  const std::size_t nameEnd = text.rfind(')');
  if (nameStart == std::string::npos || nameEnd == std::string::npos || nameEnd < nameStart) {
    return stat;
  }
  stat.name = text.substr(nameStart + 1, nameEnd - nameStart - 1);
  std::istringstream fields(text.substr(nameEnd + 1));
  long parent = 0;
  long group = 0;
  std::string skip;
  fields >> stat.state >> parent >> group;
  // State, parent and group were fields 3 to 5; this passes over the sixteen fields 6 to 21.
  for (int field = 6; field < 22; ++field) {
    fields >> skip;
  }
  fields >> stat.start; // field 22
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  // One missing or malformed field fails the stream for good, so a short line counts as no
  // process.
  stat.exists = !fields.fail();
  return stat;
}

bool alive(const ProcStat &process) { return process.exists && process.state != 'Z' && process.state != 'X'; }

} // namespace testsupport
