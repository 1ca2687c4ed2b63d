// The CAN-locked runner, run end to end: the real freezeBUS in a scratch
// directory against the flock-based stand-in library (a lock file in the
// workspace) or the scripted double, with the real /bin/sh and flock(1).
// Every run has a deadline, so a runner that hangs fails the test.
#include "processes.h"
#include "runner_support.h"
#include "cases.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using runnertest::adoption_note;
using runnertest::kNoSubreaper;
using runnertest::locked_run;
using runnertest::not_started_note;
using testsupport::read_what_can_be_read;
using runnertest::started_lines;
using runnertest::subreaper_available;
using testsupport::Library;
using testsupport::lock_is_free;
using testsupport::path_exists;
using testsupport::proc_stat;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::sh_word;
using testsupport::wait_until;
using testsupport::Workspace;

namespace {

constexpr std::chrono::seconds kDeadline(20);

const std::string kRefused = "FreezeBUS\nfreezeBUS() returned FAIL\n";

// A command that marks that it started and then waits, boundedly, for the
// test to create "release" in the work directory.
const std::string kHoldUntilReleased =
    "touch started; i=0; while [ ! -e release ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done";

// Every process of a run carries this variable, with the workspace as its
// value, in its environment: it is how the tests find the processes of a
// command, wherever they were reparented to.
const char kRunMark[] = "FREEZEBUS_TEST_RUN";

// A process of a command that writes its PID to "lingerer" and, once one of
// the trapped signals comes, marks it in "lingering" and takes its time to
// end: until the test creates "release" (boundedly), then says "cleaned up".
std::string lingering_script(const std::string &trappedSignals) {
  return "trap 'touch lingering; i=0; while [ ! -e release ] && [ $i -lt 400 ]; do sleep 0.05; "
         "i=$((i+1)); done; echo cleaned up; exit 0' " +
         trappedSignals + "; echo $$ > lingerer; i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
}

struct Process {
  pid_t pid;
  testsupport::ProcStat stat;
};

// The living processes (zombies show no environment) that carry mark, the
// given one left out.
std::vector<Process> marked_processes(const std::string &mark, pid_t leaveOut = -1) {
  std::vector<Process> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    ADD_FAILURE() << "cannot read /proc";
    return found;
  }
  const std::string wanted = std::string(kRunMark) + "=" + mark + '\0';
  while (const dirent *entry = readdir(proc)) {
    const std::string name = entry->d_name;
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (name.empty() || !std::all_of(name.begin(), name.end(), digit)) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::string environment = '\0' + read_what_can_be_read("/proc/" + name + "/environ");
    if (pid == leaveOut || environment.find('\0' + wanted) == std::string::npos) {
      continue;
    }
    const testsupport::ProcStat stat = proc_stat(pid);
    if (stat.exists) {
      found.push_back({pid, stat});
    }
  }
  closedir(proc);
  return found;
}

std::string names(const std::vector<Process> &processes) {
  std::string text;
  for (const Process &p : processes) {
    text += std::to_string(p.pid) + " " + p.stat.name + " (parent " + std::to_string(p.stat.parent) + ")\n";
  }
  return text;
}

class Runner : public ::testing::Test {
protected:
  explicit Runner(testsupport::Reach reach = testsupport::Reach::Owner) : ws_(reach) {}
  void SetUp() override {
    lock_ = ws_.root() + "/can.lock";
    ws_.set_env("BUSGUARD_LOCK_FILE", lock_);
    ws_.set_env(kRunMark, ws_.root());
    ws_.set_own_process_group(true);
  }

  // The processes of commands run in this test that still live, the
  // runner with PID leaveOut left out.
  std::vector<Process> command_processes(pid_t leaveOut = -1) const {
    return marked_processes(ws_.root(), leaveOut);
  }
  bool command_runs(pid_t runner, const std::vector<std::string> &programs) const {
    const std::vector<Process> running = command_processes(runner);
    return std::all_of(programs.begin(), programs.end(), [&](const std::string &program) {
      return std::any_of(running.begin(), running.end(), [&](const Process &p) { return p.stat.name == program; });
    });
  }
  // A PID that the command wrote into a file of the work directory, once
  // the whole line is there; -1 until then.
  pid_t pid_in(const std::string &name) const {
    const std::string text = path_exists(ws_.in_work(name)) ? read_file(ws_.in_work(name)) : "";
    return !text.empty() && text.back() == '\n' ? static_cast<pid_t>(std::stol(text)) : -1;
  }

  Workspace::Started start(const std::vector<std::string> &args, Library library = Library::StandIn) {
    return ws_.start_program(testsupport::runner_binary(), args,
                             library == Library::StandIn ? testsupport::busguard_standin_dir()
                                                         : testsupport::busguard_double_dir());
  }
  // The runner started through /bin/sh -c script, which ends in exec "$@":
  // "$@" is the runner with command as its argument.
  Workspace::Started start_through(const std::string &script, const std::string &command,
                                   Library library = Library::StandIn) {
    return ws_.start_program("/bin/sh", testsupport::through_shell(script, testsupport::runner_binary(), {command}),
                             library == Library::StandIn ? testsupport::busguard_standin_dir()
                                                         : testsupport::busguard_double_dir());
  }

  RunResult run(const std::vector<std::string> &args, Library library = Library::StandIn) {
    Workspace::Started started = start(args, library);
    return Workspace::finish(started, kDeadline);
  }

  // Scripts the double's results and logs its calls into the workspace.
  void script_double(bool freeze, bool unfreeze) {
    ws_.set_env("BUSGUARD_DOUBLE_FREEZE", freeze ? "true" : "false");
    ws_.set_env("BUSGUARD_DOUBLE_UNFREEZE", unfreeze ? "true" : "false");
    ws_.set_env("BUSGUARD_DOUBLE_LOG", ws_.root() + "/busguard.log");
  }
  std::string double_calls() const {
    const std::string log = ws_.root() + "/busguard.log";
    return path_exists(log) ? read_file(log) : std::string();
  }

  bool command_started() const { return path_exists(ws_.in_work("started")); }

  // The runner started through /bin/sh -c script, which ends in exec "$@"
  // with standard output (and maybe error) redirected to "out": a FIFO that
  // the test holds open and has filled but for room bytes, as a terminal
  // that does not read. The runner blocks in the first write that does not
  // fit. Once ready() holds, signal goes to the runner, or to its process
  // group as a terminal sends it; then the FIFO is read until the runner
  // has ended. Returns the runner's result; *out gets what the FIFO took
  // after the filler.
  RunResult run_into_full_fifo(const std::string &script, const std::string &command, std::size_t room,
                               const std::function<bool(pid_t runner)> &ready, int signal, bool toGroup,
                               std::string *out) {
    const std::string fifo = ws_.in_work("out");
    unlink(fifo.c_str());
    if (mkfifo(fifo.c_str(), 0600) != 0) {
      ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
      return {};
    }
    // Held open by the test for reading and writing: the runner's open does
    // not wait for a reader, and the test can fill the FIFO before it.
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "open " << fifo << ": " << std::strerror(errno);
      return {};
    }
    const std::string filler(static_cast<std::size_t>(fcntl(fd, F_GETPIPE_SZ)) - room, '.');
    EXPECT_EQ(write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

    Workspace::Started started = start_through(script, command);
    EXPECT_TRUE(wait_until([&] { return ready(started.pid); }, kDeadline));
    EXPECT_EQ(kill(toGroup ? -started.pid : started.pid, signal), 0);

    // Reads everything until the runner has ended.
    std::string all;
    const auto drain = [&] {
      char chunk[4096];
      for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) {
        all.append(chunk, static_cast<std::size_t>(got));
      }
    };
    EXPECT_TRUE(wait_until([&] {
      drain();
      return Workspace::has_exited(started);
    }, kDeadline));
    const RunResult result = Workspace::finish(started, kDeadline);
    drain();
    close(fd);
    EXPECT_EQ(all.compare(0, filler.size(), filler), 0) << all;
    *out = all.size() >= filler.size() ? all.substr(filler.size()) : all;
    return result;
  }

  // The lock file names the runner as its holder: the runner has the lock.
  bool holds_lock(pid_t runner) const {
    return path_exists(lock_) && read_file(lock_) == std::to_string(runner) + "\n";
  }

  Workspace ws_;
  std::string lock_;
};

// The same, in a workspace that every user can reach, for runs as other
// users: a copy of the runner and the stand-in library, and a work folder
// open to all. Needs root.
class RunnerForEveryUser : public Runner {
protected:
  RunnerForEveryUser() : Runner(testsupport::Reach::EveryUser) {}
  void SetUp() override {
    Runner::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "runs the runner as several users: needs root";
    }
    ASSERT_EQ(chmod(ws_.work().c_str(), 0777), 0);
    copy_ = ws_.copy_program(testsupport::runner_binary(), testsupport::busguard_standin_dir());
    const passwd *const nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    nobodyId_ = nobody->pw_uid;
    const passwd *const daemon = getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    daemonId_ = daemon->pw_uid;
  }

  // Every run with umask 077: the lock file's mode must not depend on it.
  // In the work folder, or in cwd when given.
  Workspace::Started start_as(const std::string &user, const std::string &command, const std::string &cwd = "") {
    const std::string script = (cwd.empty() ? "" : "cd " + sh_word(cwd) + " && ") + "umask 077; exec \"$@\"";
    return ws_.start_program("/bin/sh",
                             testsupport::through_shell(script, testsupport::kRunuser,
                                                        testsupport::as_user({user, "", {}}, copy_.binary, {command})),
                             copy_.libraryDir);
  }
  RunResult run_as(const std::string &user, const std::string &command, const std::string &cwd = "") {
    Workspace::Started started = start_as(user, command, cwd);
    return Workspace::finish(started, kDeadline);
  }
  // Runs a shell script as nobody in the work folder; true when it exited with 0.
  bool shell_as_nobody(const std::string &script) {
    const RunResult result =
        ws_.run_program("/bin/sh", {"-c", "exec runuser -u nobody -- sh -c \"$0\"", script}, copy_.libraryDir);
    EXPECT_EQ(result.err, "") << script;
    return result.exitStatus == 0;
  }

  Workspace::ProgramCopy copy_;
  uid_t nobodyId_ = 0; // the users that the tests run as besides root
  uid_t daemonId_ = 0;
};

TEST_F(Runner, WrongArgumentCountEndsSilentlyWithoutTouchingTheLibrary) {
  script_double(true, true);
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"touch ran", "touch ran"}, {"touch ran", "b", "c"}};
  for (const auto &args : argumentLists) {
    SCOPED_TRACE(args.size());
    const RunResult result = run(args, Library::Double);
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(double_calls(), "");
  EXPECT_FALSE(path_exists(ws_.in_work("ran")));
}

TEST_F(Runner, HoldsTheLockWhileTheCommandRunsAndReleasesItAfter) {
  // The command tests the lock with flock(1) and reads the holder's PID.
  const std::string command =
      "if flock -n \"$BUSGUARD_LOCK_FILE\" true; then echo lock free; else echo lock held; fi; "
      "echo \"holder $(cat \"$BUSGUARD_LOCK_FILE\") parent $PPID\"";
  Workspace::Started started = start({command});
  const std::string pid = std::to_string(started.pid);
  const RunResult result = Workspace::finish(started, kDeadline);

  EXPECT_EQ(result.out, locked_run(command, "lock held\nholder " + pid + " parent " + pid + "\n"));
  EXPECT_EQ(result.err, adoption_note());
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(lock_is_free(lock_));
  EXPECT_EQ(read_file(lock_), "");
}

TEST_F(Runner, UnlocksAndSucceedsWhateverTheCommandDid) {
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"exit 3", ""},
      {"", ""},
      {"echo out; echo err >&2; false", "out\n"},
      {"./no-such-program", ""},
      {"-x 2>/dev/null || echo not an option", "not an option\n"},
  };
  for (const auto &[command, output] : commands) {
    SCOPED_TRACE(command);
    const RunResult result = run({command});
    EXPECT_EQ(result.out, locked_run(command, output));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(lock_is_free(lock_));
  }
}

TEST_F(Runner, ReportsEachLibraryResultAndUnlocksOnlyAfterALock) {
  struct Case {
    bool freeze;
    bool unfreeze;
    std::string out;
    int exitStatus;
    std::string calls;
    bool ran;
  };
  const std::string command = "echo ran; touch ran";
  const Case cases[] = {
      {false, true, kRefused, 255, "freezeBus\n", false},
      {true, false, locked_run(command, "ran\n", "FAIL"), 255, "freezeBus\nunfreezeBus\n", true},
      {true, true, locked_run(command, "ran\n"), 0, "freezeBus\nunfreezeBus\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "freeze " << c.freeze << " unfreeze " << c.unfreeze);
    script_double(c.freeze, c.unfreeze);
    unlink((ws_.root() + "/busguard.log").c_str());
    unlink(ws_.in_work("ran").c_str());

    const RunResult result = run({command}, Library::Double);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(double_calls(), c.calls);
    EXPECT_EQ(path_exists(ws_.in_work("ran")), c.ran);
  }
}

TEST_F(Runner, RefusedLockRunsNothingAndSaysWhoHoldsIt) {
  // Holders: flock(1), which writes no PID, and another runner, which does.
  struct Holder {
    std::string name;
    std::string binary;
    std::vector<std::string> args;
    bool writesPid;
  };
  const Holder holders[] = {
      {"flock(1)", "/bin/sh", {"-c", "exec flock \"$0\" -c \"$1\"", lock_, kHoldUntilReleased}, false},
      {"freezeBUS", testsupport::runner_binary(), {kHoldUntilReleased}, true},
  };
  for (const Holder &holder : holders) {
    SCOPED_TRACE(holder.name);
    unlink(ws_.in_work("started").c_str());
    unlink(ws_.in_work("release").c_str());
    Workspace::Started holding =
        ws_.start_program(holder.binary, holder.args, testsupport::busguard_standin_dir());
    ASSERT_TRUE(wait_until([&] { return command_started(); }));
    const std::string pid = std::to_string(holding.pid);
    const std::string lockContent = holder.writesPid ? pid + "\n" : "";
    ASSERT_EQ(read_file(lock_), lockContent);

    const RunResult refused = run({"touch ran"});
    EXPECT_EQ(refused.out, kRefused);
    EXPECT_EQ(refused.exitStatus, 255);
    EXPECT_EQ(refused.err, "busguard: freezeBus: " + lock_ + ": locked by " +
                               (holder.writesPid ? "PID " + pid : "another process") + "\n");
    EXPECT_FALSE(path_exists(ws_.in_work("ran")));
    EXPECT_EQ(read_file(lock_), lockContent);

    testsupport::write_file(ws_.in_work("release"), "");
    const RunResult held = Workspace::finish(holding, kDeadline);
    EXPECT_FALSE(held.timedOut);
    EXPECT_EQ(held.exitStatus, 0);
    EXPECT_TRUE(lock_is_free(lock_));
  }
}

TEST_F(Runner, LockFileThatCannotBeUsedIsReported) {
  struct Case {
    std::string name;
    std::string lockFile;
    std::string reason;
  };
  const std::string target = ws_.root() + "/target";
  testsupport::write_file(target, "keep\n");
  const std::string link = ws_.root() + "/link.lock";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = ws_.root() + "/fifo.lock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const Case cases[] = {
      {"symbolic link", link, std::strerror(ELOOP)},
      {"missing folder", ws_.root() + "/missing/can.lock", std::strerror(ENOENT)},
      {"FIFO", fifo, "not a regular file"},
      {"device", "/dev/null", "not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ws_.set_env("BUSGUARD_LOCK_FILE", c.lockFile);
    const RunResult result = run({"touch ran"});
    EXPECT_EQ(result.out, kRefused);
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(result.err, "busguard: freezeBus: " + c.lockFile + ": " + c.reason + "\n");
    EXPECT_FALSE(path_exists(ws_.in_work("ran")));
  }
  EXPECT_EQ(read_file(target), "keep\n");
}

TEST_F(Runner, SignalsWhileTheCommandRunsEndTheCommandNotTheRunner) {
  // An interrupt typed at the terminal reaches the whole job; a termination
  // or hang-up is sent to the runner alone and passed on by it. The command
  // traps the signal, so it shows that it got it; it could not trap one
  // that it inherited as ignored.
  struct Case {
    int signal;
    const char *name;
    bool toGroup;
  };
  const Case cases[] = {{SIGINT, "INT", true}, {SIGTERM, "TERM", false}, {SIGHUP, "HUP", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(ws_.in_work("started").c_str());
    const std::string command = std::string("trap 'echo caught ") + c.name + "; exit 1' " + c.name +
                                "; touch started; while :; do sleep 0.05; done";
    Workspace::Started started = start({command});
    ASSERT_TRUE(wait_until([&] { return command_started(); }));
    ASSERT_EQ(kill(c.toGroup ? -started.pid : started.pid, c.signal), 0);
    const RunResult result = Workspace::finish(started, kDeadline);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, locked_run(command, std::string("caught ") + c.name + "\n"));
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(lock_is_free(lock_));
  }
}

TEST_F(Runner, KilledRunnerFreesTheLockAtOnceAndTakesTheCommandAlong) {
  // The command leaves a process behind that outlives everything; it must
  // not keep the lock.
  const std::string command = "sleep 60 >/dev/null 2>&1 & touch started; exec sleep 60";
  Workspace::Started started = start({command});
  const pid_t job = started.pid;
  ASSERT_TRUE(wait_until([&] { return command_started(); }));
  ASSERT_FALSE(lock_is_free(lock_));

  ASSERT_EQ(kill(started.pid, SIGKILL), 0);
  // At once: not only when the command's processes (60 s) let go of it.
  EXPECT_TRUE(wait_until([&] { return lock_is_free(lock_); }, kDeadline));
  // The output closes only once the command has ended too.
  const RunResult result = Workspace::finish(started, kDeadline);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.termSignal, SIGKILL);
  EXPECT_EQ(result.out, started_lines(command));
  kill(-job, SIGKILL); // the process left behind
}

TEST_F(Runner, OfTwoRunnersStartedTogetherExactlyOneGetsTheLock) {
  const std::string command = "echo run >> runs; " + kHoldUntilReleased;
  Workspace::Started runners[2] = {start({command}), start({command})};
  // The one refused ends by itself; the other holds on until released.
  ASSERT_TRUE(wait_until([&] {
    return Workspace::has_exited(runners[0]) || Workspace::has_exited(runners[1]);
  }));
  const int winner = Workspace::has_exited(runners[0]) ? 1 : 0;
  const std::string winnerPid = std::to_string(runners[winner].pid);
  ASSERT_TRUE(wait_until([&] { return command_started(); }));
  EXPECT_EQ(read_file(lock_), winnerPid + "\n");

  testsupport::write_file(ws_.in_work("release"), "");
  const RunResult won = Workspace::finish(runners[winner], kDeadline);
  const RunResult lost = Workspace::finish(runners[1 - winner], kDeadline);
  EXPECT_EQ(won.out, locked_run(command, ""));
  EXPECT_EQ(won.exitStatus, 0);
  EXPECT_EQ(lost.out, kRefused);
  EXPECT_EQ(lost.exitStatus, 255);
  EXPECT_EQ(read_file(ws_.in_work("runs")), "run\n");
  EXPECT_TRUE(lock_is_free(lock_));
}

TEST_F(Runner, TerminationOrHangUpEndsEveryProcessOfTheCommandBeforeTheUnlock) {
  if (!subreaper_available()) {
    GTEST_SKIP() << kNoSubreaper;
  }
  // The shell dies of the signal at once; the processes of its pipeline
  // would live on without it. In the second command one of them takes its
  // time to end (until the test releases it): the lock is held until it has
  // ended, and what it prints last comes before the unlock. In the third
  // one of them is stopped when the signal comes: it gets it once continued.
  const std::string lingering = lingering_script("TERM HUP");
  struct Command {
    std::string text;
    std::vector<std::string> programs; // running once the whole command has started
    bool lingers;
    bool stopMember; // stop the process in "member" before the signal
    std::string output;
  };
  const Command commands[] = {
      {"sleep 30 | cat; echo after", {"sleep", "cat"}, false, false, ""},
      {"sleep 30 | sh -c " + sh_word(lingering) + "; echo after", {"sleep"}, true, false, "cleaned up\n"},
      {"sh -c 'echo $$ > member; exec sleep 30' | cat; echo after", {"sleep", "cat"}, false, true, ""},
  };
  const std::pair<int, const char *> signals[] = {{SIGTERM, "TERM"}, {SIGHUP, "HUP"}};
  for (const auto &[signal, signalName] : signals) {
    for (const Command &command : commands) {
      SCOPED_TRACE(std::string(signalName) + ": " + command.text);
      for (const char *file : {"lingering", "lingerer", "release", "member"}) {
        unlink(ws_.in_work(file).c_str());
      }
      Workspace::Started started = start({command.text});
      const pid_t runner = started.pid;
      ASSERT_TRUE(wait_until([&] {
        return command_runs(runner, command.programs) && (!command.lingers || pid_in("lingerer") > 0) &&
               (!command.stopMember || pid_in("member") > 0);
      })) << names(command_processes(runner));
      if (command.stopMember) {
        const pid_t member = pid_in("member");
        ASSERT_EQ(kill(member, SIGSTOP), 0);
        ASSERT_TRUE(wait_until([&] { return proc_stat(member).state == 'T'; }));
      }
      ASSERT_EQ(kill(runner, signal), 0);

      if (command.lingers) {
        // It got the signal from the runner, which has taken it over from
        // the shell; the runner waits for it, the lock still held.
        const pid_t lingerer = pid_in("lingerer");
        EXPECT_TRUE(wait_until([&] { return path_exists(ws_.in_work("lingering")); }));
        EXPECT_TRUE(wait_until([&] { return proc_stat(lingerer).parent == runner; }));
        EXPECT_FALSE(Workspace::has_exited(started));
        EXPECT_FALSE(lock_is_free(lock_));
        testsupport::write_file(ws_.in_work("release"), "");
      }
      // Nothing of the command is left once the runner has unlocked and ended.
      EXPECT_TRUE(wait_until([&] { return Workspace::has_exited(started); }, kDeadline));
      EXPECT_EQ(names(command_processes(runner)), "");
      const RunResult result = Workspace::finish(started, kDeadline);
      EXPECT_FALSE(result.timedOut);
      EXPECT_EQ(result.out, locked_run(command.text, command.output));
      EXPECT_EQ(result.err, adoption_note());
      EXPECT_EQ(result.exitStatus, 0);
      EXPECT_TRUE(lock_is_free(lock_));
    }
  }
}

TEST_F(Runner, AShellKilledByASignalHasTheRestOfTheCommandEndedBeforeTheUnlock) {
  if (!subreaper_available()) {
    GTEST_SKIP() << kNoSubreaper;
  }
  // The shell dies of a signal that does not come through the runner. What
  // it started lives on: the two members of its pipeline, and a background
  // job, which sh starts with interrupt and quit ignored and which takes its
  // time to end once terminated (until the test releases it). The runner
  // ends them all and unlocks only once none is left; the job's last words
  // come before the unlock. Only the shell may dump core.
  const std::string lingering = lingering_script("TERM");
  const std::string command = "ulimit -c unlimited 2>/dev/null; echo $$ > shell; sh -c " + sh_word(lingering) +
                              " & sh -c 'ulimit -c 0; echo $$ > left; exec sleep 30' | "
                              "sh -c 'ulimit -c 0; echo $$ > right; exec sleep 30'; echo after";
  struct Case {
    const char *name;
    int signal;
    bool fromTerminal; // to the runner's process group, as a terminal sends it; else to the shell
  };
  const Case cases[] = {
      {"TERM to the shell", SIGTERM, false},
      {"KILL to the shell", SIGKILL, false},
      {"interrupt from the terminal", SIGINT, true},
      {"quit from the terminal", SIGQUIT, true},
  };
  // Whether a shell that dies of SIGQUIT leaves a file "core" (or core.PID)
  // in the work folder here, so that the runner sees it as dumped.
  const bool coreFiles = read_file("/proc/sys/kernel/core_pattern") == "core\n";
  const auto core_dumped = [&] {
    return testsupport::shell("ls " + sh_word(ws_.work()) + " | grep -q '^core'").ok;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::shell("cd " + sh_word(ws_.work()) + " && rm -f lingering lingerer release shell left right core*");
    Workspace::Started started = start({command});
    const pid_t runner = started.pid;
    ASSERT_TRUE(wait_until([&] {
      return pid_in("shell") > 0 && pid_in("lingerer") > 0 && pid_in("left") > 0 && pid_in("right") > 0;
    })) << names(command_processes(runner));
    const pid_t members[] = {pid_in("left"), pid_in("right")};
    ASSERT_EQ(kill(c.fromTerminal ? -runner : pid_in("shell"), c.signal), 0);

    // The job got a termination from the runner; the members are gone; the
    // lock is held while the job lingers.
    EXPECT_TRUE(wait_until([&] { return path_exists(ws_.in_work("lingering")); }));
    for (const pid_t member : members) {
      EXPECT_TRUE(wait_until([&] { return !proc_stat(member).exists; })) << member;
    }
    EXPECT_FALSE(Workspace::has_exited(started));
    EXPECT_FALSE(lock_is_free(lock_));
    testsupport::write_file(ws_.in_work("release"), "");

    EXPECT_TRUE(wait_until([&] { return Workspace::has_exited(started); }, kDeadline));
    EXPECT_EQ(names(command_processes(runner)), "");
    const RunResult result = Workspace::finish(started, kDeadline);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, locked_run(command, "cleaned up\n"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(lock_is_free(lock_));
    if (c.signal == SIGQUIT && coreFiles) {
      EXPECT_TRUE(core_dumped());
    }
  }
}

// The signals that end a run, as they come to the runner: from a terminal
// to its process group, or sent to it alone.
struct SignalCase {
  const char *name;
  int signal;
  bool fromTerminal; // to the runner's process group; else to the runner
};
const SignalCase kSignalsToTheRunner[] = {
    {"TERM", SIGTERM, false}, {"HUP", SIGHUP, false}, {"INT", SIGINT, true}, {"QUIT", SIGQUIT, true}};

TEST_F(Runner, ASignalBeforeTheCommandStartsEndsTheRunWithTheUnlockButWithoutTheCommand) {
  // The runner writes into a FIFO that is full but for room for its first
  // two lines, as into a terminal that does not read: it holds the lock and
  // cannot write its third line, so the command cannot have started when
  // the signal comes. Standard error goes there too, to show where the note
  // comes.
  const std::string command = "touch ran";
  for (const SignalCase &c : kSignalsToTheRunner) {
    SCOPED_TRACE(c.name);
    unlink(ws_.in_work("ran").c_str());
    std::string out;
    const RunResult result = run_into_full_fifo(
        "exec \"$@\" > out 2>&1", command, std::strlen("FreezeBUS\nfreezeBUS() returned SUCCESS\n"),
        [&](pid_t runner) { return holds_lock(runner); }, c.signal, c.fromTerminal, &out);

    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(out, started_lines(command) + not_started_note(c.name) + runnertest::kUnlocked);
    EXPECT_FALSE(path_exists(ws_.in_work("ran")));
    EXPECT_TRUE(lock_is_free(lock_));
  }
}

TEST_F(Runner, AnInterruptInheritedAsIgnoredChangesNothingBeforeTheCommandStarts) {
  if (testsupport::under_emulator()) {
    GTEST_SKIP() << "qemu-user, the emulator of the cross builds' test runs, catches every signal itself, "
                    "also one that the program ignores, and lets it interrupt a blocked write (EINTR), "
                    "which a kernel never does for an ignored signal: the line would be lost";
  }
  // As above, but the runner inherits the interrupt as ignored: it does not
  // take it over, so it neither ends the run nor is noted, and the command runs.
  const std::string command = "touch ran";
  std::string out;
  const RunResult result = run_into_full_fifo(
      "trap '' INT; exec \"$@\" > out 2>&1", command, std::strlen("FreezeBUS\nfreezeBUS() returned SUCCESS\n"),
      [&](pid_t runner) { return holds_lock(runner); }, SIGINT, true, &out);

  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(out, started_lines(command) + adoption_note() + runnertest::kUnlocked);
  EXPECT_TRUE(path_exists(ws_.in_work("ran")));
  EXPECT_TRUE(lock_is_free(lock_));
}

TEST_F(Runner, ASignalAfterTheCommandHasEndedIsDropped) {
  // The FIFO has room for the runner's first three lines and the command's
  // own, not for "UnfreezeBUS": the runner has reaped the shell and still
  // holds the lock when the signal comes. The run goes on as without it.
  const std::string command = "echo $$ > shell; echo done";
  for (const SignalCase &c : kSignalsToTheRunner) {
    SCOPED_TRACE(c.name);
    unlink(ws_.in_work("shell").c_str());
    std::string out;
    const RunResult result = run_into_full_fifo(
        "exec \"$@\" > out", command, started_lines(command).size() + std::strlen("done\n"),
        [&](pid_t runner) {
          // The shell has ended and is reaped: no process has its PID.
          return pid_in("shell") > 0 && !proc_stat(pid_in("shell")).exists && holds_lock(runner);
        },
        c.signal, c.fromTerminal, &out);

    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(out, started_lines(command) + "done\n" + runnertest::kUnlocked);
    EXPECT_EQ(result.err, adoption_note());
    EXPECT_TRUE(lock_is_free(lock_));
  }
}

TEST_F(Runner, ASignalInheritedAsIgnoredStaysIgnoredForTheCommand) {
  if (testsupport::under_emulator()) {
    GTEST_SKIP() << "qemu-user, the emulator of the cross builds' test runs, installs handlers of its own for "
                    "signals that the program ignores, and the kernel resets handled signals at exec: the "
                    "command that the emulated runner starts no longer ignores them";
  }
  // The shell sends the signal to itself: ignored since before the runner
  // started, it neither ends the shell nor reaches the runner.
  for (const char *name : {"INT", "QUIT", "TERM", "HUP"}) {
    SCOPED_TRACE(name);
    const std::string command = std::string("kill -") + name + " $$; echo survived";
    Workspace::Started started = start_through(std::string("trap '' ") + name + "; exec \"$@\"", command);
    const RunResult result = Workspace::finish(started, kDeadline);
    EXPECT_EQ(result.out, locked_run(command, "survived\n"));
    EXPECT_EQ(result.err, adoption_note());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(lock_is_free(lock_));
  }
}

TEST_F(Runner, StandardErrorMixedInKeepsItsPlace) {
  // Standard output and standard error into one pipe, as into a log file:
  // the library's lines (the double logs its calls there), the runner's
  // notes and the command's own output come in the order they were made.
  const std::string command = "echo out; echo err >&2";
  struct Case {
    bool freeze;
    std::string out;
    int exitStatus;
  };
  const Case cases[] = {
      {false, "FreezeBUS\nfreezeBus\nfreezeBUS() returned FAIL\n", 255},
      {true,
       "FreezeBUS\nfreezeBus\nfreezeBUS() returned SUCCESS\n\tExecuting : " + command + "\n" + adoption_note() +
           "out\nerr\nUnfreezeBUS\nunfreezeBus\nunfreezeBUS() returned SUCCESS\n",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.freeze);
    script_double(c.freeze, true);
    ws_.set_env("BUSGUARD_DOUBLE_LOG", "/dev/stderr");
    Workspace::Started started = start_through("exec \"$@\" 2>&1", command, Library::Double);
    const RunResult result = Workspace::finish(started, kDeadline);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, c.exitStatus);
  }
}

TEST_F(Runner, AReaderThatGoesAwayDoesNotKeepTheUnlockFromHappening) {
  // The runner's output into a pipe whose reader ends while the command runs
  // (freezeBUS ... | head -1): the runner's last lines go nowhere, but the
  // unlock follows and the exit status says how it went.
  script_double(true, true);
  const std::string command = "touch started; until [ -e gone ]; do sleep 0.01; done";
  Workspace::Started started = start_through(
      "{ \"$@\"; echo $? > status; } | { until [ -e started ]; do sleep 0.01; done; exec 0<&-; touch gone; }",
      command, Library::Double);
  const RunResult result = Workspace::finish(started, kDeadline);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(read_file(ws_.in_work("status")), "0\n");
  EXPECT_EQ(double_calls(), "freezeBus\nunfreezeBus\n");
}

TEST_F(Runner, ABackgroundJobLeftRunningIsNotWaitedFor) {
  // As with system(3): the runner unlocks once the shell has ended.
  const std::string command = "sleep 30 >/dev/null 2>&1 & echo $! > background";
  const RunResult result = run({command});
  const pid_t background = pid_in("background");
  ASSERT_GT(background, 0);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.out, locked_run(command, ""));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_TRUE(lock_is_free(lock_));
  // It lives on (not a zombie): the shell's child becomes sleep once it has
  // called exec.
  EXPECT_TRUE(wait_until([&] {
    const testsupport::ProcStat job = proc_stat(background);
    return job.name == "sleep" && testsupport::alive(job);
  })) << background << " " << proc_stat(background).name;
  kill(background, SIGKILL);
}

TEST_F(Runner, AProcessWhoseParentEndsComesToTheRunnerAndIsReaped) {
  if (!subreaper_available()) {
    GTEST_SKIP() << kNoSubreaper;
  }
  const std::string orphan =
      "echo $$ > orphan; i=0; while [ ! -e go ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done";
  const std::string command = "(sh -c " + sh_word(orphan) + " &); " + kHoldUntilReleased;
  Workspace::Started started = start({command});
  ASSERT_TRUE(wait_until([&] { return pid_in("orphan") > 0 && command_started(); }));
  const pid_t pid = pid_in("orphan");
  // Its parent, the subshell, has ended: it is the runner's child now.
  EXPECT_TRUE(wait_until([&] { return proc_stat(pid).parent == started.pid; }))
      << names(command_processes(started.pid));
  // Once it ends while the command still runs, the runner reaps it at once
  // (a zombie would stay in /proc).
  testsupport::write_file(ws_.in_work("go"), "");
  EXPECT_TRUE(wait_until([&] { return !path_exists("/proc/" + std::to_string(pid)); }));
  EXPECT_FALSE(Workspace::has_exited(started));

  testsupport::write_file(ws_.in_work("release"), "");
  const RunResult result = Workspace::finish(started, kDeadline);
  EXPECT_EQ(result.out, locked_run(command, ""));
  EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(Runner, AHolderThatNoLongerExistsIsNotNamed) {
  // A runner killed outright leaves its PID in the lock file.
  Workspace::Started killed = start({"touch started; exec sleep 60"});
  ASSERT_TRUE(wait_until([&] { return command_started(); }));
  const std::string deadPid = std::to_string(killed.pid);
  ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
  Workspace::finish(killed, kDeadline); // reaped: no process has that PID any more
  ASSERT_EQ(read_file(lock_), deadPid + "\n");

  // flock(1), which writes no PID, holds the lock now.
  unlink(ws_.in_work("started").c_str());
  Workspace::Started holding =
      ws_.start_program("/bin/sh", {"-c", "exec flock \"$0\" -c \"$1\"", lock_, kHoldUntilReleased},
                        testsupport::busguard_standin_dir());
  ASSERT_TRUE(wait_until([&] { return command_started(); }));
  const RunResult refused = run({"touch ran"});
  EXPECT_EQ(refused.out, kRefused);
  EXPECT_EQ(refused.exitStatus, 255);
  EXPECT_EQ(refused.err, "busguard: freezeBus: " + lock_ + ": locked by another process\n");
  EXPECT_FALSE(path_exists(ws_.in_work("ran")));

  testsupport::write_file(ws_.in_work("release"), "");
  EXPECT_EQ(Workspace::finish(holding, kDeadline).exitStatus, 0);
}

TEST_F(Runner, StandardDescriptorsClosedAtTheStartAreOpenedOnDevNull) {
  // A runner started with standard output, error or input closed opens
  // /dev/null there first: the lock file never takes one of those numbers,
  // so neither the runner's lines nor the library's refusal are written into
  // it over the holder's PID, and the command gets them open.
  const std::string command =
      "d0=$(readlink /proc/$$/fd/0 2>/dev/null || echo closed); "
      "d1=$(readlink /proc/$$/fd/1 2>/dev/null || echo closed); "
      "d2=$(readlink /proc/$$/fd/2 2>/dev/null || echo closed); "
      "echo \"$d0 $d1 $d2\" > descriptors; " + kHoldUntilReleased;
  for (const auto &c : testsupport::kClosedStandardDescriptors) {
    SCOPED_TRACE(c.redirection);
    unlink(ws_.in_work("started").c_str());
    unlink(ws_.in_work("release").c_str());
    const std::string script = std::string("exec \"$@\" ") + c.redirection;
    Workspace::Started holding = start_through(script, command);
    ASSERT_TRUE(wait_until([&] { return command_started(); }));
    const std::string pid = std::to_string(holding.pid); // sh replaced itself with the runner
    EXPECT_EQ(read_file(lock_), pid + "\n");

    // Refused, with the same descriptors closed and with all open.
    Workspace::Started closedRefused = start_through(script, "touch ran");
    const RunResult refusedClosed = Workspace::finish(closedRefused, kDeadline);
    EXPECT_EQ(refusedClosed.exitStatus, 255);
    EXPECT_EQ(read_file(lock_), pid + "\n");
    const RunResult refused = run({"touch ran"});
    EXPECT_EQ(refused.out, kRefused);
    EXPECT_EQ(refused.err, "busguard: freezeBus: " + lock_ + ": locked by PID " + pid + "\n");
    EXPECT_FALSE(path_exists(ws_.in_work("ran")));

    std::istringstream seen(read_file(ws_.in_work("descriptors")));
    std::vector<std::string> descriptors(3);
    seen >> descriptors[0] >> descriptors[1] >> descriptors[2];
    for (const int fd : c.closed) {
      EXPECT_EQ(descriptors[static_cast<std::size_t>(fd)], "/dev/null") << "descriptor " << fd;
    }

    testsupport::write_file(ws_.in_work("release"), "");
    const RunResult held = Workspace::finish(holding, kDeadline);
    EXPECT_EQ(held.exitStatus, 0);
    EXPECT_EQ(read_file(lock_), "");
    EXPECT_TRUE(lock_is_free(lock_));
  }
}

TEST_F(RunnerForEveryUser, EveryUserLocksALockFileOfRoot) {
  // A sticky folder that everybody may write, as /run/lock.
  const std::string folder = ws_.root() + "/lock";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  lock_ = folder + "/can.lock";
  ws_.set_env("BUSGUARD_LOCK_FILE", lock_);

  const std::string whoami = "echo \"ran as $(id -un)\"";
  const auto expect_runs_as = [&](const std::string &user) {
    SCOPED_TRACE("run as " + user);
    const RunResult result = run_as(user, whoami);
    EXPECT_EQ(result.out, locked_run(whoami, "ran as " + user + "\n"));
    EXPECT_EQ(result.err, adoption_note());
    EXPECT_EQ(result.exitStatus, 0);
  };
  const auto expect_lock_file = [&](uid_t owner) {
    struct stat info {};
    ASSERT_EQ(stat(lock_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  };
  // user holds the lock while other is refused, told who holds it.
  const auto expect_refused_while_held = [&](const std::string &user, const std::string &other,
                                             bool pidKnown) {
    SCOPED_TRACE(user + " holds, " + other + " is refused");
    unlink(ws_.in_work("started").c_str());
    unlink(ws_.in_work("release").c_str());
    Workspace::Started holding = start_as(user, kHoldUntilReleased);
    ASSERT_TRUE(wait_until([&] { return command_started(); }));
    const std::string content = read_file(lock_);
    std::string holder = "another process";
    if (pidKnown) {
      ASSERT_FALSE(content.empty());
      const pid_t pid = static_cast<pid_t>(std::stol(content));
      struct stat info {};
      EXPECT_EQ(stat(("/proc/" + std::to_string(pid)).c_str(), &info), 0); // alive, root's
      EXPECT_EQ(info.st_uid, 0u);
      holder = "PID " + std::to_string(pid);
    } else {
      EXPECT_EQ(content, "");
    }
    const RunResult refused = run_as(other, "touch ran");
    EXPECT_EQ(refused.out, kRefused);
    EXPECT_EQ(refused.err, "busguard: freezeBus: " + lock_ + ": locked by " + holder + "\n");
    EXPECT_FALSE(path_exists(ws_.in_work("ran")));
    testsupport::write_file(ws_.in_work("release"), "");
    EXPECT_EQ(Workspace::finish(holding, kDeadline).exitStatus, 0);
  };

  // root creates the lock file; every other user locks it read-only and
  // writes no PID; a holder of another user is still named.
  expect_runs_as("root");
  expect_lock_file(0);
  expect_runs_as("nobody");
  expect_runs_as("daemon");
  expect_refused_while_held("root", "nobody", true);
  expect_refused_while_held("nobody", "root", false);
  expect_lock_file(0);

  // A lock file that the user may not even read.
  ASSERT_EQ(chmod(lock_.c_str(), 0600), 0);
  const RunResult denied = run_as("nobody", "touch ran");
  EXPECT_EQ(denied.out, kRefused);
  EXPECT_EQ(denied.exitStatus, 255);
  EXPECT_EQ(denied.err, "busguard: freezeBus: " + lock_ + ": " + std::strerror(EACCES) + "\n");
  EXPECT_FALSE(path_exists(ws_.in_work("ran")));
}

// What the refusals of a lock file that others could remove or replace say.
std::string others_own_it(const std::string &lockFile, uid_t owner) {
  return "busguard: freezeBus: " + lockFile + ": owned by uid " + std::to_string(owner) +
         ", who could remove it while it is locked: remove it, install the stand-in package's "
         "tmpfiles.d entry or set BUSGUARD_LOCK_FILE\n";
}
const char kOnlyYouOrRoot[] =
    "set BUSGUARD_LOCK_FILE to a file in a folder that only you or root may write\n";
std::string folder_of_another(const std::string &lockFile, uid_t owner) {
  return "busguard: freezeBus: " + lockFile + ": its folder belongs to uid " + std::to_string(owner) +
         ", who could remove or replace it: " + kOnlyYouOrRoot;
}
std::string folder_without_sticky_bit(const std::string &lockFile) {
  return "busguard: freezeBus: " + lockFile +
         ": others may write its folder, which has no sticky bit, and remove or replace it: " +
         kOnlyYouOrRoot;
}

// A user who created the lock file in a sticky folder that everybody may
// write could remove it while another user's runner holds the lock; the
// next runner would then make a new file and lock that one, and two
// commands would run at once, both told SUCCESS. Such a file is refused to
// everybody but its owner, root included, with a line that says what to do;
// once root has removed it, a runner of root makes a file of root, which
// nobody may remove, and the lock excludes everybody again.
TEST_F(RunnerForEveryUser, ALockFileThatAnotherUserCouldRemoveIsRefusedAndNeverHeldTwice) {
  const std::string folder = ws_.root() + "/lock";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
  lock_ = folder + "/can.lock";
  ws_.set_env("BUSGUARD_LOCK_FILE", lock_);
  const passwd *const nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t nobodyId = nobody->pw_uid;
  // nobody removes the lock file, then runs the runner.
  const auto remove_and_run_as_nobody = [&](const std::string &command) {
    const std::string script = "rm -f \"$BUSGUARD_LOCK_FILE\"; exec " + sh_word(copy_.binary) + " " +
                               sh_word(command);
    return ws_.run_program("/bin/sh", {"-c", "exec runuser -u nobody -- sh -c \"$0\"", script},
                           copy_.libraryDir);
  };

  // nobody's first run makes the file, nobody's.
  const RunResult first = run_as("nobody", "true");
  EXPECT_EQ(first.out, locked_run("true", ""));
  EXPECT_EQ(first.exitStatus, 0);
  struct stat info {};
  ASSERT_EQ(stat(lock_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, nobodyId);

  // root's runner would hold a lock on a file that nobody may remove: it is
  // refused; nobody removes the file and gets the lock, the only holder.
  Workspace::Started rootRun = start_as("root", kHoldUntilReleased);
  ASSERT_TRUE(wait_until([&] { return command_started() || Workspace::has_exited(rootRun); }));
  const RunResult nobodyRun = remove_and_run_as_nobody("touch ran");
  testsupport::write_file(ws_.in_work("release"), "");
  const RunResult rootResult = Workspace::finish(rootRun, kDeadline);
  EXPECT_FALSE(rootResult.exitStatus == 0 && nobodyRun.exitStatus == 0) << "two holders at once";
  EXPECT_EQ(rootResult.out, kRefused);
  EXPECT_EQ(rootResult.exitStatus, 255);
  EXPECT_EQ(rootResult.err, others_own_it(lock_, nobodyId));
  EXPECT_FALSE(command_started());
  EXPECT_EQ(nobodyRun.out, locked_run("touch ran", ""));
  EXPECT_EQ(nobodyRun.exitStatus, 0);

  // Every other user is refused too while the file is nobody's; nobody
  // keeps using it.
  const RunResult daemonRun = run_as("daemon", "touch ran");
  EXPECT_EQ(daemonRun.out, kRefused);
  EXPECT_EQ(daemonRun.err, others_own_it(lock_, nobodyId));
  EXPECT_EQ(run_as("nobody", "true").exitStatus, 0);

  // Removed by root, it is made again by root's runner, which holds it
  // while nobody tries to remove it and to take the lock: neither works.
  ASSERT_EQ(unlink(lock_.c_str()), 0);
  unlink(ws_.in_work("release").c_str());
  unlink(ws_.in_work("ran").c_str());
  Workspace::Started holding = start_as("root", kHoldUntilReleased);
  ASSERT_TRUE(wait_until([&] { return command_started(); }));
  ASSERT_EQ(stat(lock_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  const std::string holder = read_file(lock_); // the PID of root's runner and a newline
  ASSERT_FALSE(holder.empty());
  const RunResult second = remove_and_run_as_nobody("touch ran");
  EXPECT_EQ(second.out, kRefused);
  EXPECT_EQ(second.err, "rm: cannot remove '" + lock_ + "': " + std::strerror(EPERM) + "\n" +
                            "busguard: freezeBus: " + lock_ + ": locked by PID " + holder);
  EXPECT_FALSE(path_exists(ws_.in_work("ran")));
  testsupport::write_file(ws_.in_work("release"), "");
  const RunResult held = Workspace::finish(holding, kDeadline);
  EXPECT_EQ(held.out, locked_run(kHoldUntilReleased, ""));
  EXPECT_EQ(held.exitStatus, 0);
}

// Folders in which others could remove or replace any lock file, whoever
// owns it: the lock is refused before a file is made or opened there. The
// callers are root and nobody; each case is a folder of its own.
TEST_F(RunnerForEveryUser, AFolderInWhichOthersCouldReplaceTheLockFileIsRefused) {
  const passwd *const nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t nobodyId = nobody->pw_uid;
  const passwd *const daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const uid_t daemonId = daemon->pw_uid;
  struct Case {
    const char *name;
    uid_t folderOwner;
    mode_t folderMode;
    bool fileOfRoot; // a lock file of root there, else none
    std::string asRoot;   // what root is told; empty: root gets the lock
    std::string asNobody; // the same for nobody
  };
  int n = 0;
  const auto folder_for = [&](const Case &c) {
    const std::string folder = ws_.root() + "/folder" + std::to_string(n);
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_EQ(chown(folder.c_str(), c.folderOwner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    return folder;
  };
  const std::string lockName = "/can.lock";
  const std::vector<Case> cases = {
      {"everybody may write, no sticky bit", 0, 0777, true, "nosticky", "nosticky"},
      {"the group may write, no sticky bit", 0, 0775, true, "nosticky", "nosticky"},
      {"everybody may write, no sticky bit, no file yet", 0, 0777, false, "nosticky", "nosticky"},
      {"nobody's folder", nobodyId, 0755, true, "owner", ""},
      {"nobody's sticky folder that everybody may write", nobodyId, 01777, true, "owner", ""},
      {"daemon's folder", daemonId, 0755, true, "owner", "owner"},
      {"root's, only root may write", 0, 0755, true, "", ""},
      {"root's, sticky, everybody may write", 0, 01777, true, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = folder_for(c);
    ++n;
    lock_ = folder + lockName;
    ws_.set_env("BUSGUARD_LOCK_FILE", lock_);
    if (c.fileOfRoot) {
      testsupport::write_file(lock_, "");
      ASSERT_EQ(chmod(lock_.c_str(), 0644), 0);
    }
    for (const std::string user : {"root", "nobody"}) {
      SCOPED_TRACE(user);
      const std::string &expected = user == "root" ? c.asRoot : c.asNobody;
      const RunResult result = run_as(user, "touch ran");
      if (expected.empty()) {
        EXPECT_EQ(result.out, locked_run("touch ran", ""));
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(path_exists(ws_.in_work("ran")));
      } else {
        EXPECT_EQ(result.out, kRefused);
        EXPECT_EQ(result.exitStatus, 255);
        EXPECT_EQ(result.err, expected == "owner" ? folder_of_another(lock_, c.folderOwner)
                                                  : folder_without_sticky_bit(lock_));
        EXPECT_FALSE(path_exists(ws_.in_work("ran")));
      }
      unlink(ws_.in_work("ran").c_str());
    }
    EXPECT_EQ(path_exists(lock_), c.fileOfRoot);
  }
}

// What the refusals of a path to the lock file that others could redirect say.
const char kOnlyYouOrRootOnThePath[] =
    "set BUSGUARD_LOCK_FILE to a file on a path that only you or root may change\n";
std::string folder_on_path_of_another(const std::string &lockFile, const std::string &folder, uid_t owner) {
  return "busguard: freezeBus: " + lockFile + ": " + folder + ", a folder on its path, belongs to uid " +
         std::to_string(owner) + ", who could rename or replace what it holds: " + kOnlyYouOrRootOnThePath;
}

// A lock file whose own folder is root's, on a path through a folder of
// nobody's: while root's runner holds the lock, nobody renames the lock
// file's folder away and puts a symbolic link to a sticky folder of root's,
// which everybody may write, in its place. Root's next runner would make a
// new lock file there and lock it, and two commands would run at once, both
// told SUCCESS. Every folder on the way counts: such a path is refused to
// root from the start, with one line that names the folder.
TEST_F(RunnerForEveryUser, ALockFileOnAPathThatAnotherUserCouldRedirectIsRefused) {
  const std::string nobodys = ws_.root() + "/anc";
  ASSERT_EQ(mkdir(nobodys.c_str(), 0755), 0);
  ASSERT_EQ(chown(nobodys.c_str(), nobodyId_, static_cast<gid_t>(-1)), 0);
  const std::string folder = nobodys + "/locks";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string open = ws_.root() + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  lock_ = folder + "/can.lock";
  ws_.set_env("BUSGUARD_LOCK_FILE", lock_);

  Workspace::Started first = start_as("root", kHoldUntilReleased);
  ASSERT_TRUE(wait_until([&] { return command_started() || Workspace::has_exited(first); }));
  EXPECT_TRUE(shell_as_nobody("mv " + sh_word(folder) + " " + sh_word(nobodys + "/old") + " && ln -s " +
                              sh_word(open) + " " + sh_word(folder)));
  const RunResult second = run_as("root", "touch ran");
  testsupport::write_file(ws_.in_work("release"), "");
  const RunResult firstResult = Workspace::finish(first, kDeadline);
  EXPECT_FALSE(firstResult.exitStatus == 0 && second.exitStatus == 0) << "two holders at once";
  const std::string refusal = folder_on_path_of_another(lock_, nobodys, nobodyId_);
  for (const RunResult *result : {&firstResult, &second}) {
    EXPECT_EQ(result->out, kRefused);
    EXPECT_EQ(result->exitStatus, 255);
    EXPECT_EQ(result->err, refusal);
  }
  EXPECT_FALSE(command_started());
  EXPECT_FALSE(path_exists(ws_.in_work("ran")));
  EXPECT_FALSE(path_exists(open + "/can.lock"));
}

std::string folder_on_path_without_sticky_bit(const std::string &lockFile, const std::string &folder) {
  return "busguard: freezeBus: " + lockFile + ": others may write " + folder +
         ", a folder on its path, which has no sticky bit, and rename or replace what it holds: " +
         kOnlyYouOrRootOnThePath;
}
std::string link_on_path_of_another(const std::string &lockFile, const std::string &link, uid_t owner) {
  return "busguard: freezeBus: " + lockFile + ": " + link + ", a symbolic link on its path, belongs to uid " +
         std::to_string(owner) + ", who could replace it: " + kOnlyYouOrRootOnThePath;
}

// A file that is removed when the test ends, however it ends.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() { unlink(path.c_str()); }
};

// An empty file of owner, mode 0644, made with a new name in folder.
std::string new_file_in(const std::string &folder, uid_t owner) {
  std::string path = folder + "/busguard-test.XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  if (fd >= 0) {
    EXPECT_EQ(fchown(fd, owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(fchmod(fd, 0644), 0);
    close(fd);
  }
  return path;
}

// Every folder on the way to the lock file, and every symbolic link that the
// way goes through, must be one that no user but the caller and root could
// change; folders that others may write pass only with the sticky bit and
// an entry of root or of the caller, as /tmp. What nobody's folders hold is
// nobody's to change: nobody passes where root is refused. Each case runs
// as root first, then as nobody. Folders that only their group may write
// are refused too: the group may be one of the caller's own, but who is in
// a group can change, and nothing in the folder tells.
TEST_F(RunnerForEveryUser, EveryFolderAndLinkOnThePathToTheLockFileIsChecked) {
  const std::string r = ws_.root();
  const auto folder = [&](const std::string &path, uid_t owner, mode_t mode) {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
  };
  const auto link = [&](const std::string &target, const std::string &path, uid_t owner) {
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    EXPECT_EQ(lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
  };
  folder(r + "/nobodys", nobodyId_, 0755);
  folder(r + "/nobodys/inner", 0, 0755);
  folder(r + "/daemons", daemonId_, 0755);
  folder(r + "/daemons/inner", 0, 0755);
  folder(r + "/open", 0, 0777);
  folder(r + "/open/inner", 0, 0755);
  folder(r + "/group", 0, 0775);
  folder(r + "/group/inner", 0, 0755);
  folder(r + "/sticky", 0, 01777);
  folder(r + "/sticky/roots", 0, 0755);
  folder(r + "/sticky/mine", nobodyId_, 0755);
  folder(r + "/sticky/mine/inner", 0, 0755);
  link(r + "/sticky/roots", r + "/sticky/theirs", nobodyId_);
  folder(r + "/links", 0, 0755);
  link("../sticky/roots", r + "/links/good", 0);
  link(r + "/nobodys/inner", r + "/links/bad", 0);
  link("loop", r + "/links/loop", 0);
  folder(r + "/own", nobodyId_, 0700);
  folder(r + "/own/a", nobodyId_, 0755);
  // Straight in the system's temp folder, and in a folder of nobody's there.
  const RemovedAtEnd rootsInTemp{new_file_in(P_tmpdir, 0)};
  const RemovedAtEnd nobodysInTemp{new_file_in(P_tmpdir, nobodyId_)};
  Workspace nobodysTempFolder(testsupport::Reach::EveryUser);
  ASSERT_EQ(chown(nobodysTempFolder.root().c_str(), nobodyId_, static_cast<gid_t>(-1)), 0);

  struct Case {
    std::string name;
    std::string lockFile;
    std::string cwd;  // empty: the work folder
    bool fileOfRoot;  // made beforehand, else made by the first run that passes
    std::string asRoot;   // what root is told; empty: root gets the lock
    std::string asNobody; // the same for nobody
  };
  const std::string loopRefusal =
      "busguard: freezeBus: " + r + "/links/loop/can.lock: " + std::strerror(ELOOP) + "\n";
  std::vector<Case> cases = {
      {"a folder of nobody's", r + "/nobodys/inner/can.lock", "", true,
       folder_on_path_of_another(r + "/nobodys/inner/can.lock", r + "/nobodys", nobodyId_), ""},
      {"a folder of daemon's", r + "/daemons/inner/can.lock", "", true,
       folder_on_path_of_another(r + "/daemons/inner/can.lock", r + "/daemons", daemonId_),
       folder_on_path_of_another(r + "/daemons/inner/can.lock", r + "/daemons", daemonId_)},
      {"a folder that everybody may write, no sticky bit", r + "/open/inner/can.lock", "", true,
       folder_on_path_without_sticky_bit(r + "/open/inner/can.lock", r + "/open"),
       folder_on_path_without_sticky_bit(r + "/open/inner/can.lock", r + "/open")},
      {"a folder that its group may write, no sticky bit", r + "/group/inner/can.lock", "", true,
       folder_on_path_without_sticky_bit(r + "/group/inner/can.lock", r + "/group"),
       folder_on_path_without_sticky_bit(r + "/group/inner/can.lock", r + "/group")},
      {"a sticky folder, a folder of root's in it", r + "/sticky/roots/can.lock", "", false, "", ""},
      {"a sticky folder, a folder of nobody's in it", r + "/sticky/mine/inner/can.lock", "", true,
       folder_on_path_of_another(r + "/sticky/mine/inner/can.lock", r + "/sticky/mine", nobodyId_), ""},
      {"a link of root's to a good path", r + "/links/good/can.lock", "", false, "", ""},
      {"a link of root's to a path through nobody's folder", r + "/links/bad/can.lock", "", false,
       folder_on_path_of_another(r + "/links/bad/can.lock", r + "/nobodys", nobodyId_), ""},
      {"a link of nobody's in a sticky folder", r + "/sticky/theirs/can.lock", "", false,
       link_on_path_of_another(r + "/sticky/theirs/can.lock", r + "/sticky/theirs", nobodyId_), ""},
      {"a loop of links", r + "/links/loop/can.lock", "", false, loopRefusal, loopRefusal},
      {"nobody's folders only, made by nobody", r + "/own/a/can.lock", "", false,
       folder_on_path_of_another(r + "/own/a/can.lock", r + "/own", nobodyId_), ""},
      {"relative, from a good folder", "can.lock", r + "/sticky/roots", false, "", ""},
      {"relative, from a folder in nobody's", "can.lock", r + "/nobodys/inner", true,
       folder_on_path_of_another("can.lock", r + "/nobodys", nobodyId_), ""},
      {"relative, nobody's folders only", "a/can.lock", r + "/own", false,
       folder_on_path_of_another("a/can.lock", r + "/own", nobodyId_), ""},
      {"root's, in the temp folder", rootsInTemp.path, "", false, "", ""},
      {"nobody's, in the temp folder", nobodysInTemp.path, "", false, others_own_it(nobodysInTemp.path, nobodyId_),
       ""},
      {"in a folder of nobody's in the temp folder", nobodysTempFolder.root() + "/can.lock", "", false,
       folder_of_another(nobodysTempFolder.root() + "/can.lock", nobodyId_), ""},
  };
  const std::string ran = ws_.in_work("ran");
  const std::string command = "touch " + sh_word(ran);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ws_.set_env("BUSGUARD_LOCK_FILE", c.lockFile);
    const std::string lockPath = c.cwd.empty() || c.lockFile[0] == '/' ? c.lockFile : c.cwd + "/" + c.lockFile;
    if (c.fileOfRoot) {
      testsupport::write_file(lockPath, "");
      ASSERT_EQ(chmod(lockPath.c_str(), 0644), 0);
    }
    for (const std::string user : {"root", "nobody"}) {
      SCOPED_TRACE(user);
      const std::string &expected = user == "root" ? c.asRoot : c.asNobody;
      const RunResult result = run_as(user, command, c.cwd);
      if (expected.empty()) {
        EXPECT_EQ(result.out, locked_run(command, ""));
        EXPECT_EQ(result.err, adoption_note());
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_TRUE(path_exists(ran));
      } else {
        EXPECT_EQ(result.out, kRefused);
        EXPECT_EQ(result.exitStatus, 255);
        EXPECT_EQ(result.err, expected);
        EXPECT_FALSE(path_exists(ran));
      }
      unlink(ran.c_str());
    }
  }
}

// The default lock file's folder as a booted system makes it (/run/lock: /
// and /run root's, only root may write them; the folder root's, sticky, that
// everybody may write) passes for every user. A lock file of a new name
// there, not the default one, which the system's own runs may hold: made by
// root's runner, then locked by nobody's.
TEST_F(RunnerForEveryUser, ALockFileInTheDefaultLockFilesFolderIsUsed) {
  const std::string defaultLockFile = BUSGUARD_DEFAULT_LOCK_FILE;
  const std::string folder = defaultLockFile.substr(0, defaultLockFile.rfind('/'));
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    GTEST_SKIP() << folder << ", the default lock file's folder, does not exist here: a root that no "
                              "system has booted in, which has not made it";
  }
  const RemovedAtEnd lock{folder + "/busguard-test." + std::to_string(getpid()) + ".lock"};
  unlink(lock.path.c_str());
  ws_.set_env("BUSGUARD_LOCK_FILE", lock.path);
  for (const std::string user : {"root", "nobody"}) {
    SCOPED_TRACE(user);
    const RunResult result = run_as(user, "true");
    EXPECT_EQ(result.out, locked_run("true", ""));
    EXPECT_EQ(result.err, adoption_note());
    EXPECT_EQ(result.exitStatus, 0);
  }
  ASSERT_EQ(stat(lock.path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

// A lock file with a second name may be another file. With
// fs.protected_hardlinks at 0 (the kernel's own default) any user may give
// a file of root's a name in a sticky folder such as /run/lock, where a lock
// file that does not exist yet would be; root's lock would replace its
// content with a PID. Such a lock file is refused to every user, and nothing
// is written into it: neither root's file by root nor nobody's own file by
// nobody. (Root makes the links here: this machine's setting may forbid
// nobody to.)
TEST_F(RunnerForEveryUser, ALockFileWithASecondNameIsRefusedAndLeftAsItIs) {
  const std::string sticky = ws_.root() + "/sticky";
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  const std::string own = ws_.root() + "/own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(chown(own.c_str(), nobodyId_, static_cast<gid_t>(-1)), 0);
  const std::string precious("precious\0\xff\n content", 19);
  struct Case {
    const char *name;
    std::string file;
    uid_t owner;
    std::string lockFile; // a second name of file
    std::vector<std::string> users;
  };
  const Case cases[] = {
      {"root's file, a second name in a sticky folder", ws_.root() + "/precious", 0, sticky + "/can.lock",
       {"root", "nobody"}},
      {"nobody's file, a second name in nobody's folder", own + "/precious", nobodyId_, own + "/can.lock",
       {"nobody"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::write_file(c.file, precious);
    ASSERT_EQ(chown(c.file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(c.file.c_str(), 0644), 0);
    ASSERT_EQ(link(c.file.c_str(), c.lockFile.c_str()), 0);
    ws_.set_env("BUSGUARD_LOCK_FILE", c.lockFile);
    for (const std::string &user : c.users) {
      SCOPED_TRACE(user);
      const RunResult result = run_as(user, "touch ran");
      EXPECT_EQ(result.out, kRefused);
      EXPECT_EQ(result.exitStatus, 255);
      EXPECT_EQ(result.err, "busguard: freezeBus: " + c.lockFile +
                                ": has 2 hard links, so it may be another file, which the lock would overwrite: "
                                "remove it or set BUSGUARD_LOCK_FILE\n");
      EXPECT_FALSE(path_exists(ws_.in_work("ran")));
      EXPECT_EQ(read_file(c.file), precious);
    }
  }
}

TEST_F(RunnerForEveryUser, ALockFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  // root's, mode 0644: nobody may only read it. Opened read-only and
  // blocking, the FIFO would wait for a writer for ever.
  const std::string fifo = ws_.root() + "/fifo.lock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chmod(fifo.c_str(), 0644), 0);
  for (const std::string &lockFile : {fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(lockFile);
    ws_.set_env("BUSGUARD_LOCK_FILE", lockFile);
    const RunResult result = run_as("nobody", "touch ran");
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, kRefused);
    EXPECT_EQ(result.exitStatus, 255);
    EXPECT_EQ(result.err, "busguard: freezeBus: " + lockFile + ": not a regular file\n");
    EXPECT_FALSE(path_exists(ws_.in_work("ran")));
  }
}

} // namespace
