// What the runner's end-to-end tests share: whether this system lets the
// runner adopt the command's processes, and the runner's fixed lines.
#ifndef TESTS_RUNNER_RUNNER_SUPPORT_H
#define TESTS_RUNNER_RUNNER_SUPPORT_H

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace runnertest {

// Whether a process may become a child subreaper here. qemu-user, which runs
// the tests of the cross builds, refuses PR_SET_CHILD_SUBREAPER (EINVAL); the
// runner then cannot adopt the command's processes, says so on standard
// error and goes on as system(3) would. The tests run under the same
// emulator as the runner, so asking in a child of the test tells.
inline bool subreaper_available() {
  static const bool available = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      _exit(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

// What the runner says on standard error when it starts a command: nothing,
// unless it cannot become a subreaper.
inline std::string adoption_note() {
  return subreaper_available()
             ? std::string()
             : "freezeBUS: cannot adopt the command's processes: " + std::string(std::strerror(EINVAL)) + "\n";
}

inline const char kNoSubreaper[] = "this system (qemu-user, the emulator of the cross builds' test runs) "
                                   "refuses PR_SET_CHILD_SUBREAPER: the runner cannot adopt the command's "
                                   "processes here";

inline std::string started_lines(const std::string &command) {
  return "FreezeBUS\nfreezeBUS() returned SUCCESS\n\tExecuting : " + command + "\n";
}

inline const std::string kUnlocked = "UnfreezeBUS\nunfreezeBUS() returned SUCCESS\n";

// Everything a run with the lock taken prints, the command's own output
// between the third and the fourth line.
inline std::string locked_run(const std::string &command, const std::string &commandOutput,
                              const std::string &unlock = "SUCCESS") {
  return started_lines(command) + commandOutput + "UnfreezeBUS\nunfreezeBUS() returned " + unlock + "\n";
}

// The runner's note when a signal came after it asked for the lock and
// before the command started (name: "TERM", "INT", ...).
inline std::string not_started_note(const std::string &signalName) {
  return "freezeBUS: SIG" + signalName + " before the command started: the command is not run\n";
}

} // namespace runnertest

#endif
