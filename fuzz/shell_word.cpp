/*
 * Turns shell text into the word it stands for in two independent ways: a left-to-right scan in
 * this process, and a real /bin/sh whose output comes back through a pipe. The two share no state
 * and can be called in any order. Both clear their output string first and may leave part of a
 * result in it when they return false.
 */
#include "shell_word.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace shellword {

namespace {

bool needs_no_quoting(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  // strchr also matches the terminating zero of its list, so a zero byte has to be ruled out
  // first.
  return c != '\0' && std::strchr("%+,-./:@_", c) != nullptr;
}

} // namespace

// Adjacent parts join into one word: 'a'\''b' gives a, then the escaped quote, then b, so word
// ends as a'b.
bool read_word(const std::string &text, std::string &word) {
  word.clear();
  if (text.empty()) {
    return false; // no word at all
  }
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      // Everything up to the next single quote stands for itself.
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) {
        return false;
      }
      word.append(text, i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '\\') {
      if (i + 1 == text.size()) {
        return false;
      }
      // A backslash before a newline joins the lines; before anything else
      // it makes that character stand for itself.
      if (text[i + 1] != '\n') {
        word += text[i + 1];
      }
      i += 2;
    } else if (needs_no_quoting(c)) {
      word += c;
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

bool shell_printf(const std::string &text, std::string &printed) {
  printed.clear();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = "printf '<%s>' " + text;
  char shell[] = "sh";
  char option[] = "-c";
  char *argv[] = {shell, option, script.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, read never reports end of file and the loop below would
  // hang.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return false;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(out[0], chunk, sizeof chunk);
    if (got > 0) {
      printed.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace shellword
