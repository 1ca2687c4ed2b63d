// The runner's promise, tried at random.
//
// Once "freezeBUS() returned SUCCESS" is out, the lock stays held until
// "UnfreezeBUS" is. Once the command is being ended (a termination or
// hang-up sent to the runner, or the shell killed by a signal), the lock
// stays held while any process of the command lives, and the runner ends
// promptly once none is left. A shell that exits by itself is not waited on
// beyond its own end (a background job it leaves is not waited for).
//
// Each case builds a command from a small grammar (lists, pipelines,
// subshells and background jobs of members that end by themselves after a
// while, linger once terminated, or ignore termination; some members of
// background jobs run on past the case unless they are ended, so that a
// runner that waited for them would not end within its limit) and sends
// one event at a random moment: nothing, TERM or HUP to the runner, INT or
// QUIT to its process group as a terminal sends them, TERM or KILL to the
// shell, STOP a member and then TERM the runner, KILL a member. Every
// process of the command that the grammar names writes its PID and start
// time into a marker file; all of them stay in the runner's process group.
// The test polls /proc/locks, the process group and the markers while the
// case runs, and checks output and exit status at its end.
//
// Where the runner cannot adopt the command's processes (qemu-user refuses
// PR_SET_CHILD_SUBREAPER), only the shell is followed: the rest of the
// command runs on without the lock there, as the runner's note says. Where
// a shell's /proc/self/stat is qemu-user's (the target's own shell under the
// emulator, in a root of the target's architecture), the markers cannot be
// trusted and the test skips; scripts/cross-test.sh runs it on an emulated
// machine then.
//
// The cases are spread over four tests (shards) that CTest can run side by
// side. Environment:
//   FREEZEBUS_PROMISE_SEED=N   the run's seed (default: a random one, which
//                              every failure names)
//   FREEZEBUS_PROMISE_CASES=N  cases over all shards (default 240, 120 under
//                              an emulator)
//   FREEZEBUS_PROMISE_CASE=N   runs only the case with this seed (every
//                              failure names it), in shard 0
#include "processes.h"
#include "runner_support.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using runnertest::adoption_note;
using runnertest::kUnlocked;
using runnertest::not_started_note;
using testsupport::read_what_can_be_read;
using runnertest::started_lines;
using runnertest::subreaper_available;
using testsupport::Workspace;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kShards = 4;
constexpr std::uint64_t kNoSeed = 0;

using testsupport::under_emulator;

// How long the runner may take to end once nothing keeps it any more, and
// how long a whole case may take: fixed times, plus twice what a run of the
// runner that does nothing took just before the cases (the runner given no
// command ends at once: its start and exit, and under the sanitizers their
// set-up and their leak check at exit, on this machine as loaded as it is
// then).
struct Limits {
  milliseconds prompt;
  milliseconds wholeCase;
  explicit Limits(milliseconds noOpRun)
      : prompt(milliseconds(under_emulator() ? 6000 : 3000) + 2 * noOpRun),
        wholeCase(milliseconds(under_emulator() ? 60000 : 20000) + prompt) {}
};

// How long a member that outlasts the case waits, in ticks of 50 ms: a
// minute, longer than any case may take.
constexpr int kOutlastingTicks = 1200;

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t env_number(const char *name, std::uint64_t fallback) {
  const char *text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

struct Rng {
  std::mt19937_64 engine;
  explicit Rng(std::uint64_t seed) : engine(seed) {}
  int below(int n) { return static_cast<int>(engine() % static_cast<std::uint64_t>(n)); }
  int between(int low, int high) { return low + below(high - low + 1); }
};

// ---- The command ------------------------------------------------------------

// A member of the command: sh -c "$M" ID KIND TICKS LINGER. It writes its
// marker, waits TICKS × 50 ms and prints "ID done" on the runner's standard
// output (file descriptor 3; /dev/null for background jobs). Kind linger
// traps TERM and HUP, waits LINGER × 50 ms more and prints "ID trapped";
// kind ignore ignores both and ends by itself.
const char kMarkFunction[] =
    "mk() { r=$1; read -r s </proc/self/stat; p=${s%% *}; s=${s##*) }; set -- $s; shift 19; "
    "echo \"$r $p $1\" >\"m.$p\"; }";

std::string member_script() {
  return std::string("id=$0 k=$1 n=$2 l=$3; ") + kMarkFunction +
         "; lg() { i=0; while [ $i -lt $l ]; do sleep 0.05; i=$((i+1)); done; echo \"$id trapped\" >&3; exit 0; }"
         "; case $k in linger) trap lg TERM HUP;; ignore) trap \"\" TERM HUP;; esac"
         "; mk \"$id\"; i=0; while [ $i -lt $n ]; do sleep 0.05; i=$((i+1)); done; echo \"$id done\" >&3";
}

struct Member {
  std::string id;
  bool foreground;
};

struct Command {
  std::string text;
  std::vector<Member> members;
};

class CommandMaker {
public:
  // outlastingTicks: how long a member that outlasts the case waits.
  CommandMaker(Rng &rng, int outlastingTicks) : rng_(rng), outlastingTicks_(outlastingTicks) {}

  // The shell marks itself, runs the body, then waits (boundedly) for the
  // test's "release" before it prints "end": an event always finds it alive.
  // What the shells say of members killed by a signal goes to a file.
  Command make() {
    const std::string body = list(true, 0);
    command_.text = "exec 3>&1 2>shells.err; M=" + testsupport::sh_word(member_script()) + "; " + kMarkFunction +
                    "; mk shell; { " + body +
                    " }; i=0; while [ ! -e release ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done; echo end";
    return command_;
  }

private:
  static constexpr const char *kBackground = " >/dev/null 2>&1 3>/dev/null & ";

  std::string member(bool foreground) {
    const std::string id = std::string(foreground ? "f" : "b") + std::to_string(command_.members.size());
    command_.members.push_back({id, foreground});
    static const char *const kinds[] = {"plain", "linger", "ignore"};
    // One draw after the other, so that a seed gives the same command
    // whatever order a compiler evaluates operands in. A member of a
    // background job that outlasts the case ends once terminated (it does
    // not ignore termination): the runner must not wait for it when the
    // shell exits by itself, and can end it when the command is ended.
    const bool outlasts = !foreground && rng_.below(4) == 0;
    const std::string kind = kinds[rng_.below(outlasts ? 2 : 3)];
    const int ticks = rng_.between(1, 5);
    const int lingerTicks = rng_.between(1, 4);
    return "sh -c \"$M\" " + id + " " + kind + " " + std::to_string(outlasts ? outlastingTicks_ : ticks) + " " +
           std::to_string(lingerTicks);
  }
  std::string pipeline(bool foreground) {
    std::string text = member(foreground);
    for (int n = rng_.below(3); n > 0; --n) {
      text += " | " + member(foreground);
    }
    return text;
  }
  // Items, each closed by "; " or (a background job) " & ".
  std::string list(bool foreground, int depth) {
    std::string text;
    for (int n = rng_.between(1, 3); n > 0; --n) {
      const int choice = rng_.below(10);
      const bool subshell = depth == 0 && (choice < 2 || choice == 4);
      const bool background = foreground && choice >= 2 && choice < 5;
      if (background) {
        text += subshell ? "( " + list(false, depth + 1) + ")" : "{ " + pipeline(false) + "; }";
        text += kBackground;
      } else if (subshell) {
        text += "( " + list(foreground, depth + 1) + ")" + "; ";
      } else {
        text += pipeline(foreground) + "; ";
      }
    }
    return text;
  }

  Rng &rng_;
  const int outlastingTicks_;
  Command command_;
};

// ---- The event --------------------------------------------------------------

enum class Event { None, TermRunner, HupRunner, IntGroup, QuitGroup, TermShell, KillShell, StopMemberTermRunner, KillMember };

const char *event_name(Event event) {
  switch (event) {
  case Event::None: return "none";
  case Event::TermRunner: return "TERM to the runner";
  case Event::HupRunner: return "HUP to the runner";
  case Event::IntGroup: return "INT to the process group";
  case Event::QuitGroup: return "QUIT to the process group";
  case Event::TermShell: return "TERM to the shell";
  case Event::KillShell: return "KILL to the shell";
  case Event::StopMemberTermRunner: return "STOP a member, then TERM to the runner";
  case Event::KillMember: return "KILL a member";
  }
  return "?";
}

// Whether the event has the command ended: the runner is sent a
// termination, or the shell dies of a signal.
bool ends_command(Event event) { return event != Event::None && event != Event::KillMember; }

// The signal that reaches the runner when the event does, 0 for none.
int runner_signal(Event event) {
  switch (event) {
  case Event::TermRunner:
  case Event::StopMemberTermRunner: return SIGTERM;
  case Event::HupRunner: return SIGHUP;
  case Event::IntGroup: return SIGINT;
  case Event::QuitGroup: return SIGQUIT;
  default: return 0;
  }
}

// The name that the runner's note gives it, should it come before the
// command starts.
const char *signal_name(int signal) {
  switch (signal) {
  case SIGTERM: return "TERM";
  case SIGHUP: return "HUP";
  case SIGINT: return "INT";
  case SIGQUIT: return "QUIT";
  default: return "?";
  }
}

// Sends the signal of an event that goes to the runner, or to its process
// group as a terminal sends interrupt and quit.
void signal_runner(Event event, pid_t runner) {
  kill(event == Event::IntGroup || event == Event::QuitGroup ? -runner : runner, runner_signal(event));
}

struct Case {
  std::uint64_t seed;
  Command command;
  Event event;
  bool atLock; // sent the moment the lock shows in /proc/locks, mostly before the command starts
  int delayMs; // else after the event's anchor: the success line, the shell's or a member's marker
  int pick;    // which living member, for the member events
};

Case make_case(std::uint64_t seed) {
  Rng rng(seed);
  Case c{seed, CommandMaker(rng, kOutlastingTicks).make(), Event::None, false, 0, 0};
  static const Event weighted[] = {Event::None,         Event::None,      Event::TermRunner,
                                   Event::TermRunner,   Event::HupRunner, Event::IntGroup,
                                   Event::IntGroup,     Event::QuitGroup, Event::TermShell,
                                   Event::KillShell,    Event::StopMemberTermRunner,
                                   Event::StopMemberTermRunner, Event::KillMember};
  c.event = weighted[rng.below(static_cast<int>(std::size(weighted)))];
  c.atLock = runner_signal(c.event) != 0 && c.event != Event::StopMemberTermRunner && rng.below(4) == 0;
  c.delayMs = rng.below(300);
  c.pick = rng.below(1000);
  return c;
}

std::string describe(const Case &c) {
  std::ostringstream text;
  text << "event: " << event_name(c.event);
  if (c.atLock) {
    text << " once the lock is taken";
  } else {
    text << " after " << c.delayMs << " ms";
  }
  text << "\ncommand: " << c.command.text
       << "\nreplay: FREEZEBUS_PROMISE_CASE=" << c.seed;
  return text.str();
}

// ---- What /proc shows -------------------------------------------------------

// The process whose PID is given in decimal, as /proc shows it.
testsupport::ProcStat stat_of(const std::string &pid) {
  return testsupport::proc_stat(static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10)));
}

// A process named by a marker: alive while a process with its PID and its
// start time exists and has not ended.
struct Marked {
  std::string pid;
  unsigned long long start = 0;
  bool alive() const {
    const testsupport::ProcStat stat = stat_of(pid);
    return testsupport::alive(stat) && stat.start == start;
  }
};

// The processes of the command: those of the runner's process group that
// have not ended, "PID name (state)" each. Left out: the runner, and
// processes with its name, which are not the command's but the runner's own
// (the sanitizers' leak check runs in a clone of the runner as it exits).
std::vector<std::string> group_processes(pid_t group) {
  const std::string runnerName = stat_of(std::to_string(group)).name;
  std::vector<std::string> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    return {"cannot read /proc"};
  }
  while (const dirent *entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
        name == std::to_string(group)) {
      continue;
    }
    const testsupport::ProcStat stat = stat_of(name);
    if (stat.group == group && testsupport::alive(stat) && stat.name != runnerName) {
      found.push_back(name + " " + stat.name + " (" + stat.state + ")");
    }
  }
  closedir(proc);
  return found;
}

std::string joined(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return text;
}

// Whether someone holds a flock(2) lock on the file with this id, as
// /proc/locks shows it, without touching the lock.
bool lock_held(const std::string &id) {
  std::istringstream locks(read_what_can_be_read("/proc/locks"));
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find(" FLOCK ") != std::string::npos && line.find(" " + id + " ") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string lock_id(const std::string &path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    return "";
  }
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  return id;
}

// ---- One case ---------------------------------------------------------------

class PromiseRun {
public:
  PromiseRun(Workspace &ws, const std::string &lock, const Limits &limits)
      : ws_(ws), lockId_(lock_id(lock)), limits_(limits) {}

  // Runs the case; returns what went wrong, empty when nothing did.
  std::string run(const Case &c) {
    clear_work();
    case_ = &c;
    Workspace::Started started =
        ws_.start_program(testsupport::runner_binary(), {c.command.text}, testsupport::busguard_standin_dir());
    fcntl(started.outFd, F_SETFL, fcntl(started.outFd, F_GETFL) | O_NONBLOCK);
    std::string failure = watch(started);
    // What is left of the command (a background job that it may leave, or
    // everything of a failed case) goes now; then the output ends.
    kill(-started.pid, SIGKILL);
    const testsupport::RunResult result = Workspace::finish(started, milliseconds(10000));
    out_ += result.out;
    if (failure.empty()) {
      failure = check_result(result);
    }
    return failure;
  }

private:
  void clear_work() {
    DIR *work = opendir(ws_.work().c_str());
    if (work != nullptr) {
      while (const dirent *entry = readdir(work)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
          unlink(ws_.in_work(name).c_str());
        }
      }
      closedir(work);
    }
    out_.clear();
    markers_.clear();
  }

  void drain(int fd) {
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
      out_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  // Reads the markers written since the last look.
  void read_markers() {
    DIR *work = opendir(ws_.work().c_str());
    if (work == nullptr) {
      return;
    }
    while (const dirent *entry = readdir(work)) {
      const std::string name = entry->d_name;
      if (name.rfind("m.", 0) != 0 || markers_.count(name.substr(2)) != 0) {
        continue;
      }
      const std::string text = read_what_can_be_read(ws_.in_work(name));
      if (text.empty() || text.back() != '\n') {
        continue; // not written whole yet
      }
      std::istringstream fields(text);
      std::string role;
      Marked marked;
      fields >> role >> marked.pid >> marked.start;
      markers_[marked.pid] = {role, marked};
    }
    closedir(work);
  }
  const Marked *shell() const {
    for (const auto &[pid, marker] : markers_) {
      if (marker.first == "shell") {
        return &marker.second;
      }
    }
    return nullptr;
  }
  // The living members, in the order of their PIDs.
  std::vector<std::pair<std::string, Marked>> living_members() const {
    std::vector<std::pair<std::string, Marked>> living;
    for (const auto &[pid, marker] : markers_) {
      if (marker.first != "shell" && marker.second.alive()) {
        living.push_back(marker);
      }
    }
    return living;
  }

  // Sends the event once its moment has come; true once it has been sent.
  bool fire(Clock::time_point successSeen, pid_t runner) {
    const Case &c = *case_;
    if (c.atLock) {
      return false; // sent already
    }
    Clock::time_point anchor = successSeen;
    if (c.event == Event::TermShell || c.event == Event::KillShell) {
      if (shell() == nullptr) {
        return false;
      }
      anchor = std::max(anchor, shellSeen_);
    } else if (c.event == Event::StopMemberTermRunner || c.event == Event::KillMember) {
      if (memberSeen_ == Clock::time_point()) {
        return false;
      }
      anchor = std::max(anchor, memberSeen_);
    }
    if (Clock::now() < anchor + milliseconds(c.delayMs)) {
      return false;
    }
    const auto member = [&]() -> std::string {
      const auto living = living_members();
      if (living.empty()) {
        return "";
      }
      const auto &[role, marked] = living[static_cast<std::size_t>(c.pick) % living.size()];
      targeted_ = role;
      return marked.pid;
    };
    switch (c.event) {
    case Event::None: break;
    case Event::TermRunner:
    case Event::HupRunner:
    case Event::IntGroup:
    case Event::QuitGroup: signal_runner(c.event, runner); break;
    case Event::TermShell: kill(std::stoi(shell()->pid), SIGTERM); break;
    case Event::KillShell: kill(std::stoi(shell()->pid), SIGKILL); break;
    case Event::StopMemberTermRunner:
      if (const std::string pid = member(); !pid.empty()) {
        kill(std::stoi(pid), SIGSTOP);
      }
      kill(runner, SIGTERM);
      break;
    case Event::KillMember:
      if (const std::string pid = member(); !pid.empty()) {
        kill(std::stoi(pid), SIGKILL);
      }
      break;
    }
    if (!ends_command(c.event)) {
      testsupport::write_file(ws_.in_work("release"), "");
    }
    return true;
  }

  // Polls until the runner has ended; returns the first broken promise.
  std::string watch(Workspace::Started &started) {
    const Case &c = *case_;
    const pid_t runner = started.pid;
    const bool adoption = subreaper_available();
    const Clock::time_point begin = Clock::now();
    Clock::time_point successSeen;  // zero until seen
    Clock::time_point nothingLeft;  // zero until seen
    bool sent = false;
    shellSeen_ = memberSeen_ = Clock::time_point();
    targeted_.clear();
    if (c.atLock) {
      // Looks without pause, so that the signal comes as soon after the
      // lock as it can: the runner takes its signals over before it.
      while (!lock_held(lockId_) && !Workspace::has_exited(started) && Clock::now() - begin < limits_.wholeCase) {
      }
      signal_runner(c.event, runner);
      sent = true;
    }
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now - begin > limits_.wholeCase) {
        return "the case did not end within its time; the runner's process group: " +
               joined(group_processes(runner));
      }
      read_markers();
      if (shellSeen_ == Clock::time_point() && shell() != nullptr) {
        shellSeen_ = now;
      }
      if (memberSeen_ == Clock::time_point() && markers_.size() > (shell() != nullptr ? 1u : 0u)) {
        memberSeen_ = now;
      }
      if (!sent && successSeen != Clock::time_point()) {
        sent = fire(successSeen, runner);
      }
      const bool ending = sent && ends_command(c.event);

      // In this order: the lock first, then what may only come after it.
      const bool held = lock_held(lockId_);
      drain(started.outFd);
      const std::vector<std::string> processes = group_processes(runner);
      const Marked *const theShell = shell();
      const bool shellAlive = theShell != nullptr && theShell->alive();
      const bool runnerEnded = Workspace::has_exited(started);

      const bool unlockSaid = out_.find("UnfreezeBUS\n") != std::string::npos;
      if (successSeen != Clock::time_point() && !held && !unlockSaid) {
        return "the lock is free before \"UnfreezeBUS\"; output so far:\n" + out_;
      }
      if (adoption && ending && !held && !processes.empty()) {
        return "the lock is free while processes of the command being ended live: " + joined(processes);
      }
      // Nothing keeps the runner any more: once the command is being
      // ended, no process of it lives; else, the shell has ended.
      const bool done = ending && (adoption || theShell == nullptr) ? processes.empty()
                                                                     : theShell != nullptr && !shellAlive;
      if (done && nothingLeft == Clock::time_point()) {
        nothingLeft = now;
      }
      if (runnerEnded) {
        // A process of a command that the shell left (a background job)
        // still running: the runner went on without it.
        leftRunning_ += !ending && !processes.empty() ? 1 : 0;
        return "";
      }
      if (nothingLeft != Clock::time_point() && now - nothingLeft > limits_.prompt) {
        return "the runner still runs " + std::to_string(limits_.prompt.count()) +
               " ms after nothing of the command kept it; its process group: " + joined(processes);
      }
      if (successSeen == Clock::time_point() && out_.find("freezeBUS() returned SUCCESS\n") != std::string::npos) {
        successSeen = now; // counts from the next look on
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  std::string check_result(const testsupport::RunResult &result) {
    const Case &c = *case_;
    const bool adoption = subreaper_available();
    std::ostringstream problems;
    if (result.timedOut || result.termSignal != 0 || result.exitStatus != 0) {
      problems << "the runner ended with status " << result.exitStatus << ", signal " << result.termSignal
               << (result.timedOut ? ", timed out" : "") << "\n";
    }
    // The runner's first three lines, then the command's lines, then the
    // runner's last two. Where the runner cannot adopt the command's
    // processes, those of an ended command may still print after them.
    const std::string head = started_lines(c.command.text);
    std::vector<std::string> lines;
    std::string tail;
    if (out_.compare(0, head.size(), head) == 0) {
      std::istringstream rest(out_.substr(head.size()));
      for (std::string line; std::getline(rest, line);) {
        const bool runners = line == "UnfreezeBUS" || line.rfind("unfreezeBUS() returned ", 0) == 0;
        if (runners || (!tail.empty() && adoption)) {
          tail += line + "\n";
        } else {
          lines.push_back(line);
        }
      }
    }
    if (tail != kUnlocked || out_.back() != '\n') {
      problems << "the runner's lines are not where they belong\n";
    }
    std::vector<std::string> expected;
    for (const Member &member : c.command.members) {
      if (member.foreground && member.id != targeted_) {
        expected.push_back(member.id + " done");
      }
    }
    const int signal = runner_signal(c.event);
    const bool notStarted = signal != 0 && result.err == not_started_note(signal_name(signal));
    notStarted_ += notStarted ? 1 : 0;
    if (!notStarted && result.err != adoption_note()) {
      problems << "standard error: " << result.err << "\n";
    }
    if (notStarted) {
      if (!lines.empty() || !markers_.empty()) {
        problems << "the command ran, though the runner says it was not started\n";
      }
    } else if (!ends_command(c.event)) {
      // The shell exited by itself: every foreground member said it was
      // done (a killed one may have), and the shell's "end" came last.
      std::vector<std::string> got = lines;
      if (got.empty() || got.back() != "end") {
        problems << "the shell's \"end\" is not the command's last line\n";
      } else {
        got.pop_back();
      }
      got.erase(std::remove(got.begin(), got.end(), targeted_ + " done"), got.end());
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      if (got != expected) {
        problems << "the command's lines differ from what its members print\n";
      }
    } else if (adoption) {
      // Ended: only lines of foreground members, each at most once.
      std::vector<std::string> allowed;
      for (const Member &member : c.command.members) {
        if (member.foreground) {
          allowed.push_back(member.id + " done");
          allowed.push_back(member.id + " trapped");
        }
      }
      std::vector<std::string> got = lines;
      std::sort(got.begin(), got.end());
      if (std::adjacent_find(got.begin(), got.end()) != got.end() ||
          std::any_of(got.begin(), got.end(), [&](const std::string &line) {
            return std::find(allowed.begin(), allowed.end(), line) == allowed.end();
          })) {
        problems << "the command printed what its ended members cannot have\n";
      }
    }
    const std::string text = problems.str();
    return text.empty() ? ""
                        : text + "output:\n" + out_ + "standard error:\n" + result.err +
                              "the shells' standard error:\n" + read_what_can_be_read(ws_.in_work("shells.err"));
  }

  Workspace &ws_;
  const std::string lockId_;
  const Limits limits_;
  const Case *case_ = nullptr;
  std::string out_;
  std::map<std::string, std::pair<std::string, Marked>> markers_; // by PID: role, process
  Clock::time_point shellSeen_;
  Clock::time_point memberSeen_;
  std::string targeted_; // the member that the event stopped or killed

public:
  int notStarted_ = 0;  // cases whose command the event kept from starting
  int leftRunning_ = 0; // cases whose runner ended while a process the shell left ran on
};

// Whether the start time that a shell reads from its own /proc/self/stat,
// which the markers record, is the kernel's, so that the test can tell the
// marked process from a later one with the same PID. qemu-user serves that
// file itself, with a start time of its own reckoning, off by a few ticks.
bool markers_hold_the_kernels_start_times() {
  return testsupport::shell("read -r s </proc/self/stat; s=${s##*) }; set -- $s; shift 19; own=$1; "
                            "kernels=$(sh -c 'read -r s </proc/$1/stat; s=${s##*) }; set -- $s; shift 19; "
                            "echo $1' sh $$); [ \"$own\" = \"$kernels\" ]")
      .ok;
}

class RunnerPromise : public ::testing::TestWithParam<int> {};

TEST_P(RunnerPromise, TheLockIsHeldWhileTheCommandIsEndedAndFreedOnceNothingOfItIsLeft) {
  const int shard = GetParam();
  const std::uint64_t replay = env_number("FREEZEBUS_PROMISE_CASE", kNoSeed);
  if (replay != kNoSeed && shard != 0) {
    GTEST_SKIP() << "FREEZEBUS_PROMISE_CASE replays one case, in shard 0";
  }
  if (!markers_hold_the_kernels_start_times()) {
    GTEST_SKIP() << "a shell's /proc/self/stat does not give the kernel's start time here (qemu-user "
                    "serves it with one of its own): the markers could not tell their processes";
  }
  const std::uint64_t runSeed = env_number("FREEZEBUS_PROMISE_SEED", std::random_device{}() | 1u);
  const std::uint64_t total = env_number("FREEZEBUS_PROMISE_CASES", under_emulator() ? 120 : 240);
  const std::uint64_t cases = replay != kNoSeed ? 1 : (total + kShards - 1 - shard) / kShards;

  testsupport::Workspace ws;
  const std::string lock = ws.root() + "/can.lock";
  testsupport::write_file(lock, "");
  ws.set_env("BUSGUARD_LOCK_FILE", lock);
  ws.set_own_process_group(true);
  // No core files of the processes that QUIT ends: a limit of one byte
  // stops a dump also where the kernel pipes dumps to a program.
  rlimit savedCore {};
  getrlimit(RLIMIT_CORE, &savedCore);
  rlimit noCore = savedCore;
  noCore.rlim_cur = 1;
  setrlimit(RLIMIT_CORE, &noCore);

  // The longest of three runs of the runner without a command.
  milliseconds noOpRun(0);
  for (int i = 0; i < 3; ++i) {
    const Clock::time_point start = Clock::now();
    const testsupport::RunResult result =
        ws.run_program(testsupport::runner_binary(), {}, testsupport::busguard_standin_dir());
    ASSERT_EQ(result.exitStatus, 255) << result.out << result.err;
    noOpRun = std::max(noOpRun, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
  }
  const Limits limits(noOpRun);

  PromiseRun run(ws, lock, limits);
  const Clock::time_point begin = Clock::now();
  std::uint64_t done = 0;
  for (; done < cases; ++done) {
    const std::uint64_t seed =
        replay != kNoSeed ? replay : splitmix64(runSeed ^ (static_cast<std::uint64_t>(shard) << 32 | done));
    const Case c = make_case(seed);
    const std::string failure = run.run(c);
    if (!failure.empty()) {
      ADD_FAILURE() << "case " << done << " of shard " << shard << " (run seed FREEZEBUS_PROMISE_SEED=" << runSeed
                    << "): " << failure << "\n" << describe(c);
      break;
    }
  }
  setrlimit(RLIMIT_CORE, &savedCore);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("runner promise: shard %d, %s %llu: %llu of %llu cases in %.1f s, %d of them ended before the "
              "command started, in %d the runner ended while a process that the shell left ran on; a run of "
              "the runner without a command took %lld ms, the runner was given %lld ms to end\n",
              shard, replay != kNoSeed ? "case" : "seed", static_cast<unsigned long long>(replay != kNoSeed ? replay : runSeed),
              static_cast<unsigned long long>(done), static_cast<unsigned long long>(cases), seconds,
              run.notStarted_, run.leftRunning_, static_cast<long long>(noOpRun.count()),
              static_cast<long long>(limits.prompt.count()));
  RecordProperty("seed", std::to_string(runSeed));
  RecordProperty("cases", std::to_string(done));
}

INSTANTIATE_TEST_SUITE_P(Shard, RunnerPromise, ::testing::Range(0, kShards));

} // namespace
