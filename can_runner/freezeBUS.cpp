// freezeBUS "<command>": runs one shell command while CAN access is locked.
//
// Locks CAN access, runs the command through /bin/sh -c, waits for it,
// unlocks exactly once and reports each step on standard output. Exits with
// 0 when the unlock succeeded and 255 otherwise (wrong argument count, lock
// refused, unlock failed). When the lock is refused nothing runs and no
// unlock is attempted.
//
// The command is started the way system(3) starts it (interrupt and quit
// ignored by the runner while it waits, SIGCHLD blocked), but by hand, so
// that the runner knows the command's PID: a termination or hang-up signal
// sent to the runner while the command runs is passed on to the command, and
// the runner still waits for it, unlocks and reports. The command receives
// SIGTERM should the runner die before it ends, so it never goes on using the
// bus after the lock is gone.
#include "CAN_AccessControl.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The running command's PID, read by the forwarding handler; 0 when there
// is none to pass signals to.
volatile sig_atomic_t commandPid = 0;

void forward_to_command(int signal) {
  const pid_t pid = commandPid;
  if (pid > 0) {
    kill(pid, signal);
  }
}

const int kForwarded[] = {SIGTERM, SIGHUP};

// Runs command through /bin/sh -c and waits for it to end; its status is
// of no interest. Returns once no process of the command is left to wait for.
void run_command(const char *command) {
  // An ignored SIGCHLD inherited from our parent would leave nothing to wait for.
  std::signal(SIGCHLD, SIG_DFL);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction savedInt {};
  struct sigaction savedQuit {};
  sigaction(SIGINT, &ignore, &savedInt);
  sigaction(SIGQUIT, &ignore, &savedQuit);

  // SIGCHLD stays blocked while we wait, as system(3) has it; the forwarded
  // signals are held back until the command's PID is known.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCHLD);
  for (const int signal : kForwarded) {
    sigaddset(&blocked, signal);
  }
  sigset_t savedMask;
  sigprocmask(SIG_BLOCK, &blocked, &savedMask);

  struct sigaction forward {};
  forward.sa_handler = forward_to_command;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  struct sigaction savedForwarded[2] {};
  for (int i = 0; i < 2; ++i) {
    sigaction(kForwarded[i], &forward, &savedForwarded[i]);
  }

  std::fflush(stdout);
  const pid_t runner = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The command: the dispositions and mask the runner started with, and
    // SIGTERM when the runner goes away (also if it already has).
    sigaction(SIGINT, &savedInt, nullptr);
    sigaction(SIGQUIT, &savedQuit, nullptr);
    for (int i = 0; i < 2; ++i) {
      sigaction(kForwarded[i], &savedForwarded[i], nullptr);
    }
    sigprocmask(SIG_SETMASK, &savedMask, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != runner) {
      _exit(127);
    }
    // "--": a command text that starts with '-' is still the command.
    execl("/bin/sh", "sh", "-c", "--", command, static_cast<char *>(nullptr));
    _exit(127);
  }

  if (pid < 0) {
    std::fprintf(stderr, "freezeBUS: cannot start the command: %s\n", std::strerror(errno));
  } else {
    commandPid = pid;
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int signal : kForwarded) {
      sigaddset(&forwarded, signal);
    }
    sigprocmask(SIG_UNBLOCK, &forwarded, nullptr);

    // Wait without reaping, so that the PID cannot be handed to another
    // process while the handler may still send to it.
    siginfo_t info {};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    sigprocmask(SIG_BLOCK, &forwarded, nullptr);
    commandPid = 0;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // A termination or hang-up that arrives from here on has no command to
  // reach; it is left to the forwarding handler, which drops it, so that the
  // unlock and its report still follow.
  sigaction(SIGINT, &savedInt, nullptr);
  sigaction(SIGQUIT, &savedQuit, nullptr);
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
}

} // namespace

int main(int argc, char *argv[]) {
  if (argc != 2) {
    return -1;
  }

  std::puts("FreezeBUS");
  const bool frozen = CAN_AccessControl::freezeBus();
  std::printf("freezeBUS() returned %s\n", frozen ? "SUCCESS" : "FAIL");
  if (!frozen) {
    return -1;
  }

  const char *const command = argv[1];
  std::printf("\tExecuting : %s\n", command);
  run_command(command);

  std::puts("UnfreezeBUS");
  const bool released = CAN_AccessControl::unfreezeBus();
  std::printf("unfreezeBUS() returned %s\n", released ? "SUCCESS" : "FAIL");
  return released ? 0 : -1;
}
