// The simulated TPM's fixture script on its own: each case starts a fixture
// of its own in a scratch directory and checks what runs, what it leaves and
// how it stops.
#include "workspace.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using testsupport::path_exists;
using testsupport::read_file;
using testsupport::sh_word;
using testsupport::shell;
using testsupport::Workspace;

namespace {

const std::string kFixture = std::string(SCRIPTS_DIR) + "/tpm-fixture.sh";
const std::vector<std::string> kDaemons = {"swtpm", "dbus", "abrmd"};

std::string program_of(const std::string &daemon) {
  return daemon == "dbus" ? "dbus-daemon" : daemon == "abrmd" ? "tpm2-abrmd" : daemon;
}

// True while pid runs as program (a zombie has ended).
bool runs(int pid, const std::string &program) {
  const std::string proc = "/proc/" + std::to_string(pid);
  if (pid <= 0 || !path_exists(proc + "/stat")) {
    return false;
  }
  const std::string stat = read_file(proc + "/stat");
  const auto close = stat.rfind(')');
  return read_file(proc + "/comm") == program + "\n" && close != std::string::npos &&
         stat.compare(close, 3, ") Z") != 0;
}

int pid_in(const std::string &file) {
  return path_exists(file) ? std::atoi(read_file(file).c_str()) : -1;
}

struct Fixture {
  Workspace ws;
  std::string dir = ws.root() + "/tpm";
  std::vector<int> pids;

  testsupport::ShellResult run(const std::string &action, const std::string &environment = "") {
    return shell(environment + " " + sh_word(kFixture) + " " + action + " " + sh_word(dir) + " 2>&1");
  }
  // Starts and records the daemons' PIDs.
  void start() {
    const auto started = run("start");
    ASSERT_TRUE(started.ok) << started.out;
    for (const auto &daemon : kDaemons) {
      pids.push_back(pid_in(dir + "/" + daemon + ".pid"));
      ASSERT_TRUE(runs(pids.back(), program_of(daemon))) << daemon;
    }
  }
  bool any_runs() const {
    for (std::size_t i = 0; i < kDaemons.size() && i < pids.size(); ++i) {
      if (runs(pids[i], program_of(kDaemons[i]))) {
        return true;
      }
    }
    return false;
  }
  // In the fixture's environment.
  testsupport::ShellResult sh(const std::string &command) {
    return shell(". " + sh_word(dir + "/env") + " && " + command + " 2>&1");
  }
  ~Fixture() { run("stop"); }
};

} // namespace

// Started, the TPM answers through the resource manager on the private bus,
// with the lockout threshold that the tests rely on; stopped, nothing of it
// runs and only the state and logs stay.
TEST(TpmFixture, StartsTheTpmBehindItsOwnBusAndStopsEverything) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  const std::string env = read_file(f.dir + "/env");
  EXPECT_EQ(env, "export DBUS_SESSION_BUS_ADDRESS='unix:path=" + f.dir + "/bus'\n"
                 "export TPM2_PKCS11_TCTI='tabrmd:bus_type=session'\n"
                 "export TPM2TOOLS_TCTI='tabrmd:bus_type=session'\n"
                 "export TPM2_PKCS11_STORE='" + f.dir + "/pkcs11-store'\n");
  const auto properties = f.sh("tpm2_getcap properties-variable");
  ASSERT_TRUE(properties.ok) << properties.out;
  EXPECT_NE(properties.out.find("TPM2_PT_LOCKOUT_COUNTER: 0x0\n"), std::string::npos) << properties.out;
  EXPECT_NE(properties.out.find("TPM2_PT_MAX_AUTH_FAIL: 0x20\n"), std::string::npos) << properties.out;
  EXPECT_TRUE(path_exists(f.dir + "/tpm-state/tpm2-00.permall"));

  const auto stopped = f.run("stop");
  ASSERT_TRUE(stopped.ok) << stopped.out;
  EXPECT_TRUE(testsupport::wait_until([&] { return !f.any_runs(); }));
  for (const auto &daemon : kDaemons) {
    EXPECT_FALSE(path_exists(f.dir + "/" + daemon + ".pid")) << daemon;
  }
  EXPECT_FALSE(path_exists(f.dir + "/bus"));
  // Stopping again, or a directory that never had a fixture, is no error.
  EXPECT_TRUE(f.run("stop").ok);
  EXPECT_TRUE(shell(sh_word(kFixture) + " stop " + sh_word(f.ws.root() + "/never")).ok);
}

// A test that failed may leave any part dead: stop still ends the rest.
TEST(TpmFixture, StopEndsWhatIsLeftAfterADaemonDied) {
  for (std::size_t dead = 0; dead < kDaemons.size(); ++dead) {
    SCOPED_TRACE(kDaemons[dead]);
    Fixture f;
    ASSERT_NO_FATAL_FAILURE(f.start());
    ASSERT_EQ(kill(f.pids[dead], SIGKILL), 0);
    ASSERT_TRUE(testsupport::wait_until([&] { return !runs(f.pids[dead], program_of(kDaemons[dead])); }));
    const auto stopped = f.run("stop");
    EXPECT_TRUE(stopped.ok) << stopped.out;
    EXPECT_TRUE(testsupport::wait_until([&] { return !f.any_runs(); }));
  }
}

// A PID file whose process is gone may name an unrelated process by now.
TEST(TpmFixture, StopNeverSignalsAProcessThatIsNotItsDaemon) {
  Fixture f;
  ASSERT_EQ(system(("mkdir -p " + sh_word(f.dir)).c_str()), 0);
  auto other = f.ws.start_program("/bin/sleep", {"30"}, "");
  for (const auto &daemon : kDaemons) {
    testsupport::write_file(f.dir + "/" + daemon + ".pid", std::to_string(other.pid) + "\n");
  }
  EXPECT_TRUE(f.run("stop").ok);
  EXPECT_FALSE(Workspace::has_exited(other));
  kill(other.pid, SIGKILL);
  Workspace::finish(other);
}

TEST(TpmFixture, SecondStartInTheSameDirectoryIsRefused) {
  Fixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  const auto again = f.run("start");
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.out.find("a fixture already runs in " + f.dir), std::string::npos) << again.out;
  for (std::size_t i = 0; i < kDaemons.size(); ++i) {
    EXPECT_TRUE(runs(f.pids[i], program_of(kDaemons[i]))) << kDaemons[i];
    EXPECT_EQ(pid_in(f.dir + "/" + kDaemons[i] + ".pid"), f.pids[i]);
  }
}

// Without a program it needs the fixture says which and from what package,
// fails, and leaves nothing running.
TEST(TpmFixture, MissingProgramFailsLoudly) {
  const struct {
    const char *program;
    const char *package;
  } cases[] = {{"swtpm", "swtpm"}, {"tpm2-abrmd", "tpm2-abrmd"}, {"dbus-daemon", "dbus-daemon"},
               {"tpm2_getcap", "tpm2-tools"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.program);
    Fixture f;
    // Every program of the system's folders but the one (cp omits the
    // folders among them).
    const std::string bin = f.ws.root() + "/bin";
    const auto linked = shell("mkdir " + sh_word(bin) + " && cp -s -n /usr/sbin/* /usr/bin/* " + sh_word(bin) +
                              " 2>/dev/null; rm " + sh_word(bin + "/" + c.program) + " 2>&1");
    ASSERT_TRUE(linked.ok) << linked.out;
    const auto started = f.run("start", "PATH=" + sh_word(bin));
    EXPECT_FALSE(started.ok);
    EXPECT_NE(started.out.find(std::string("missing: ") + c.program + " (package " + c.package + ")"),
              std::string::npos)
        << started.out;
    for (const auto &daemon : kDaemons) {
      EXPECT_FALSE(path_exists(f.dir + "/" + daemon + ".pid")) << daemon;
    }
  }
}
