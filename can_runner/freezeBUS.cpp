// freezeBUS "<command>": runs one shell command while CAN access is locked.
//
// Locks CAN access, runs the command through /bin/sh -c, waits for it,
// unlocks exactly once and reports each step on standard output. Exits with
// 0 when the unlock succeeded and 255 otherwise (wrong argument count, lock
// refused, unlock failed). When the lock is refused nothing runs and no
// unlock is attempted.
//
// The command is started the way system(3) starts it (interrupt and quit
// left to the command, SIGCHLD blocked), but by hand, so that the runner
// knows the command's PID. The runner is a child subreaper: a process of the
// command whose parent ends (the members of a pipeline or list once the shell
// is gone, a background job) is handed to the runner rather than to init.
//
// From just before it asks for the lock until it ends, the runner keeps
// termination, hang-up, interrupt and quit blocked, so that none of them
// ends it while it may hold the lock (a runner blocked writing to a terminal
// that does not read would otherwise die there, the command never run and no
// report given):
// - one that arrives before the command starts ends the run there: the
//   command is not started, a note on standard error says why, and the
//   unlock and its report follow; one that arrives while the command is
//   being started is passed on to it;
// - while the command runs, a termination or hang-up is passed on (below);
//   interrupt and quit stay blocked, which ignores them as system(3) does:
//   the terminal sends them to the command itself;
// - once the command has ended, they are dropped.
// A signal that the runner inherits as ignored stays ignored, by the runner
// and by the command.
//
// A termination or hang-up sent to the runner while the command runs is
// passed on to the shell and to every process handed to the runner, and to
// those handed to it later, until none is left; only then does the runner
// unlock and report. A shell that ends by a signal that did not come through
// the runner (an operator's kill, the OOM killer, an interrupt or quit from
// the terminal) leaves the command being ended all the same: the processes
// of the command that remain (background jobs too) are sent SIGTERM, and the
// runner unlocks once none is left. When the shell exits by itself the runner
// goes on at once, as system(3) does: a background job that the command
// leaves running is not waited for.
//
// The shell receives SIGTERM should the runner die before it ends (also when
// the runner is killed outright). That reaches the shell only, or the program
// that the shell replaced itself with ("exec program"); a runner killed
// outright cannot pass anything on to the other processes of the command.
#include "CAN_AccessControl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// The signals that would end the runner, which it takes over just before
// the lock: those passed on to the command while it runs, and those that a
// terminal sends to the command itself.
const int kForwarded[] = {SIGTERM, SIGHUP};
const int kFromTerminal[] = {SIGINT, SIGQUIT};

const char *signal_name(int signal) {
  switch (signal) {
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  case SIGINT:
    return "SIGINT";
  case SIGQUIT:
    return "SIGQUIT";
  default:
    return "a signal";
  }
}

// One line on standard error, after everything printed on standard output
// so far, so that a file that takes both keeps their order.
__attribute__((format(printf, 1, 2))) void note(const char *format, ...) {
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::fflush(stdout);
  std::fprintf(stderr, "freezeBUS: %s\n", text);
}

struct Signals {
  sigset_t takenOver; // those not inherited as ignored, blocked
  sigset_t savedMask; // the mask the runner started with, the command's

  // Those of the given signals that the runner took over.
  template <std::size_t N> sigset_t taken_over(const int (&wanted)[N]) const {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : wanted) {
      if (sigismember(&takenOver, signal) == 1) {
        sigaddset(&set, signal);
      }
    }
    return set;
  }
};

// Blocks, for the rest of the runner's life, the signals of kForwarded and
// kFromTerminal that it did not inherit as ignored, SIGCHLD and SIGPIPE. A
// reader of the runner's output that goes away (freezeBUS ... | head -1)
// must not end the runner between lock and unlock: its lines then go
// nowhere, but the unlock and the exit status still follow.
Signals take_over_signals() {
  Signals signals {};
  sigemptyset(&signals.takenOver);
  const auto take_over = [&signals](int signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      sigaddset(&signals.takenOver, signal);
    }
  };
  for (const int signal : kForwarded) {
    take_over(signal);
  }
  for (const int signal : kFromTerminal) {
    take_over(signal);
  }
  sigset_t blocked = signals.takenOver;
  sigaddset(&blocked, SIGCHLD);
  sigaddset(&blocked, SIGPIPE);
  sigprocmask(SIG_BLOCK, &blocked, &signals.savedMask);
  return signals;
}

// The PIDs that the signal being passed on has been sent to. Only children
// of the runner are kept, and each is taken out once it has been reaped, so
// a PID in here cannot have been handed to an unrelated process meanwhile.
struct PidSet {
  pid_t *items = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;
  bool outOfMemoryTold = false;

  bool contains(pid_t pid) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (items[i] == pid) {
        return true;
      }
    }
    return false;
  }
  // Should memory run out, the PID is not remembered: that process may then
  // be sent the signal once more.
  void add(pid_t pid) {
    if (count == capacity) {
      const std::size_t grown = capacity == 0 ? 16 : capacity * 2;
      void *const larger = std::realloc(items, grown * sizeof *items);
      if (larger == nullptr) {
        if (!outOfMemoryTold) {
          note("out of memory: a process of the command may be signalled twice");
          outOfMemoryTold = true;
        }
        return;
      }
      items = static_cast<pid_t *>(larger);
      capacity = grown;
    }
    items[count++] = pid;
  }
  void remove(pid_t pid) {
    for (std::size_t i = 0; i < count; ++i) {
      if (items[i] == pid) {
        items[i] = items[--count];
        return;
      }
    }
  }
  void clear() { count = 0; }
  void release() {
    std::free(items);
    *this = PidSet{};
  }
};

// The parent PID of process pid as /proc tells it, or -1 when it cannot be
// read (the process is gone).
pid_t parent_of(const char *pid) {
  char path[64];
  const int length = std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof path) {
    return -1; // no PID is that long
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  // "pid (name) state ppid ...": the name may hold blanks and parentheses,
  // and what follows it holds none.
  char text[512];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) {
    return -1;
  }
  text[got] = '\0';
  const char *const nameEnd = std::strrchr(text, ')');
  if (nameEnd == nullptr) {
    return -1;
  }
  char state = 0;
  long parent = -1;
  if (std::sscanf(nameEnd + 1, " %c %ld", &state, &parent) != 2) {
    return -1;
  }
  return static_cast<pid_t>(parent);
}

// Passes signal on to one process, and continues it: a stopped process would
// keep the signal pending, and the runner the lock, until someone else did.
void pass_on(pid_t pid, int signal) {
  kill(pid, signal);
  kill(pid, SIGCONT);
}

// Passes signal on to every child of the runner that has not been sent it
// yet: the shell while it is there, and every process of the command that was
// handed to the runner. Every child is found through /proc; the shell is
// also sent it directly, should /proc not be there.
void signal_children(int signal, pid_t shell, PidSet &sent) {
  if (shell > 0 && !sent.contains(shell)) {
    pass_on(shell, signal);
    sent.add(shell);
  }
  DIR *const proc = opendir("/proc");
  if (proc == nullptr) {
    return;
  }
  const pid_t self = getpid();
  while (const dirent *entry = readdir(proc)) {
    const char *name = entry->d_name;
    if (*name < '1' || *name > '9' || name[std::strspn(name, "0123456789")] != '\0') {
      continue;
    }
    if (parent_of(name) != self) {
      continue;
    }
    const pid_t child = static_cast<pid_t>(std::strtol(name, nullptr, 10));
    if (!sent.contains(child)) {
      pass_on(child, signal);
      sent.add(child);
    }
  }
  closedir(proc);
}

// Runs command through /bin/sh -c and waits for the shell to end; its status
// tells only whether the command is being ended. While it is (see the head of
// this file), it waits on until the runner has no child left: neither the
// shell nor any process of the command handed to the runner. Does not start
// the command when a taken-over signal has already come.
void run_command(const char *command, const Signals &signals) {
  const timespec now = {0, 0};
  siginfo_t early {};
  if (const int signal = sigtimedwait(&signals.takenOver, &early, &now); signal > 0) {
    note("%s before the command started: the command is not run", signal_name(signal));
    return;
  }

  // An ignored SIGCHLD inherited from our parent would leave nothing to wait for.
  std::signal(SIGCHLD, SIG_DFL);

  // Processes of the command whose parent ends come to us, not to init.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    const int error = errno;
    note("cannot adopt the command's processes: %s", std::strerror(error));
  }

  std::fflush(stdout);
  const pid_t runner = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The command: the mask the runner started with, and SIGTERM when the
    // runner goes away (also if it already has).
    sigprocmask(SIG_SETMASK, &signals.savedMask, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != runner) {
      _exit(127);
    }
    // "--": a command text that starts with '-' is still the command.
    execl("/bin/sh", "sh", "-c", "--", command, static_cast<char *>(nullptr));
    _exit(127);
  }
  if (pid < 0) {
    const int error = errno;
    note("cannot start the command: %s", std::strerror(error));
    return;
  }

  // An interrupt or quit from the terminal that came since the check above
  // may have come before the shell was there to get it: it is passed on.
  // (One that came just after the fork reaches the shell twice.)
  const sigset_t fromTerminal = signals.taken_over(kFromTerminal);
  for (;;) {
    siginfo_t info {};
    const int signal = sigtimedwait(&fromTerminal, &info, &now);
    if (signal <= 0) {
      break;
    }
    kill(pid, signal);
  }

  // The runner takes SIGCHLD and the forwarded signals with sigwaitinfo, so
  // that it sends signals and reaps children in one place and in order.
  sigset_t waited = signals.taken_over(kForwarded);
  sigaddset(&waited, SIGCHLD);

  int ending = 0;       // the signal passed on to end the command, 0 while none
  bool shellEnded = false;
  PidSet sent;          // the children that have been sent it
  // While processes of the command are being ended, /proc is looked at
  // again now and then: a process whose parent ends is handed to us
  // without a SIGCHLD when that parent was not our child.
  const timespec rescan = {0, 50 * 1000 * 1000};
  for (;;) {
    // Reap every child that has ended: the shell, and processes handed
    // to us, which end while the shell runs or after it.
    bool childrenLeft = true;
    for (;;) {
      siginfo_t info {};
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) {
          continue;
        }
        childrenLeft = false; // ECHILD
        break;
      }
      if (info.si_pid == 0) {
        break;
      }
      sent.remove(info.si_pid);
      if (info.si_pid == pid) {
        shellEnded = true;
        // Killed by a signal that did not come through us: what is left of
        // the command is ended as after a termination passed on.
        if (ending == 0 && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
          ending = SIGTERM;
        }
      }
    }
    if (shellEnded && (ending == 0 || !childrenLeft)) {
      break;
    }
    if (ending != 0) {
      signal_children(ending, shellEnded ? 0 : pid, sent);
    }

    siginfo_t info {};
    const int got = ending != 0 ? sigtimedwait(&waited, &info, &rescan) : sigwaitinfo(&waited, &info);
    if (got == SIGTERM || got == SIGHUP) {
      // Passed on to every process of the command, also to one that was
      // sent an earlier signal.
      ending = got;
      sent.clear();
    }
  }
  sent.release();
}

// Opens /dev/null on each of the standard descriptors 0-2 that the runner
// was started without (freezeBUS CMD >&-), before anything else: a file
// opened later (the lock file) would otherwise take that number, and the
// runner's lines, or the library's, would be written into it; the command
// gets them open too. Should /dev/null not open, the descriptor stays closed.
void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number, fd, since those below it are open.
      const int opened = open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        close(opened);
      }
    }
  }
}

} // namespace

int main(int argc, char *argv[]) {
  open_standard_descriptors();
  if (argc != 2) {
    return -1;
  }

  std::puts("FreezeBUS");
  std::fflush(stdout);
  const Signals signals = take_over_signals();
  const bool frozen = CAN_AccessControl::freezeBus();
  std::printf("freezeBUS() returned %s\n", frozen ? "SUCCESS" : "FAIL");
  if (!frozen) {
    return -1;
  }

  const char *const command = argv[1];
  std::printf("\tExecuting : %s\n", command);
  std::fflush(stdout);
  run_command(command, signals);

  std::puts("UnfreezeBUS");
  std::fflush(stdout);
  const bool released = CAN_AccessControl::unfreezeBus();
  std::printf("unfreezeBUS() returned %s\n", released ? "SUCCESS" : "FAIL");
  return released ? 0 : -1;
}
