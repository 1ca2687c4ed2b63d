// The key store on a SoftHSM2 token when things go wrong: a fault injected at
// each PKCS#11 call in turn (tests/token/fault_module.cpp), two tokens that
// fit one URI, a token rewritten by another process, a key that wants its PIN
// for every use, threads, fork, exit and a privileged program. Each case of
// a sweep runs in a forked child of its own, started afresh from the parent's
// state as every forked child of a library user is; the child reports back
// through a pipe and is waited for with a deadline.
#include "token_test.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>

namespace {

using namespace tokentest;
using Clock = std::chrono::steady_clock;

// Answers of the fault module that are no return value (see fault_module.cpp).
constexpr CK_RV kEmptySlotList = CKR_VENDOR_DEFINED | 0x51;
constexpr CK_RV kLengthSet = CKR_VENDOR_DEFINED | 0x60;
constexpr CK_RV kLengthOneMore = CKR_VENDOR_DEFINED | 0x61;
constexpr CK_RV kCountOverAsked = CKR_VENDOR_DEFINED | 0x62;
constexpr CK_RV kClaimSuccess = CKR_VENDOR_DEFINED | 0x63;

// The fault module's controls in this process. It is loaded here before the
// library loads it, so that the library's dlopen finds this copy and a
// forked child can arm it before its first call.
class FaultModule {
public:
  FaultModule() {
    void *handle = dlopen(FAULT_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
      arm_ = reinterpret_cast<Arm>(dlsym(handle, "fault_module_arm"));
      calls_ = reinterpret_cast<Calls>(dlsym(handle, "fault_module_calls"));
      call_ = reinterpret_cast<CallName>(dlsym(handle, "fault_module_call"));
      faulted_ = reinterpret_cast<Faulted>(dlsym(handle, "fault_module_faulted"));
      length_ = reinterpret_cast<Length>(dlsym(handle, "fault_module_misreported_length"));
      armFor_ = reinterpret_cast<ArmFor>(dlsym(handle, "fault_module_arm_for"));
      precede_ = reinterpret_cast<Precede>(dlsym(handle, "fault_module_precede"));
    }
  }
  bool loaded() const {
    return arm_ != nullptr && calls_ != nullptr && call_ != nullptr && faulted_ != nullptr &&
           length_ != nullptr && armFor_ != nullptr && precede_ != nullptr;
  }
  // From the at-th counted call of function (nullptr: any), times calls answer rv.
  void arm(const char *function, unsigned long at, CK_RV rv, unsigned long times = 1) const {
    arm_(function, at, rv, times);
  }
  // Every call of function (nullptr: any) answers rv for the given time.
  void arm_for(const char *function, std::chrono::milliseconds time, CK_RV rv) const {
    armFor_(function, static_cast<unsigned long>(time.count()), rv);
  }
  // One call before the armed ones answers first.
  void precede(CK_RV first) const { precede_(first); }
  // No fault; counting starts afresh.
  void count() const { arm_(nullptr, 0, CKR_OK, 0); }
  unsigned long calls() const { return calls_(); }
  // The functions of the calls counted so far, one word each.
  std::string trace() const {
    std::string words;
    for (unsigned long n = 1; call_(n) != nullptr; ++n) {
      words += std::string(call_(n)) + " ";
    }
    return words;
  }
  std::string faulted() const { return faulted_(); }
  // The length that kLengthSet reports.
  void misreport_length(CK_ULONG length) const { length_(length); }

private:
  using Arm = void (*)(const char *, unsigned long, CK_RV, unsigned long);
  using Calls = unsigned long (*)();
  using CallName = const char *(*)(unsigned long);
  using Faulted = const char *(*)();
  using Length = void (*)(CK_ULONG);
  using ArmFor = void (*)(const char *, unsigned long, CK_RV);
  using Precede = void (*)(CK_RV);
  Arm arm_ = nullptr;
  Precede precede_ = nullptr;
  ArmFor armFor_ = nullptr;
  Calls calls_ = nullptr;
  CallName call_ = nullptr;
  Faulted faulted_ = nullptr;
  Length length_ = nullptr;
};

const FaultModule &fault_module() {
  static const FaultModule module;
  return module;
}

// What a child reports of the calls it made: plain data, written through a
// pipe.
struct Report {
  vaultcrypt_status status[2] = {0xFFFF, 0xFFFF};
  std::uint32_t length[2] = {0, 0};
  bool untouched[2] = {false, false}; // the caller's buffer, after a failure
  bool right[2] = {false, false};     // the bytes, after a success
  double seconds[2] = {0, 0};         // how long each call took
  char faulted[40] = {};              // the function that answered the fault
  char trace[2048] = {};              // the functions called after arming
};

void note_call(Report &report, int i, const Call &call, const std::string &expected) {
  report.status[i] = call.status;
  report.length[i] = call.length;
  report.untouched[i] = call.untouched();
  report.right[i] = call.status == VAULTCRYPT_OK && call.result() == expected &&
                    call.buffer[call.length] == 0xEE;
}

void note_module(Report &report) {
  std::snprintf(report.faulted, sizeof report.faulted, "%s", fault_module().faulted().c_str());
  std::snprintf(report.trace, sizeof report.trace, "%s", fault_module().trace().c_str());
}

struct ChildRun {
  bool finished = false; // ended before the deadline
  int exitCode = -1;     // -1: ended by a signal
  std::vector<Report> reports;
  long pid = 0;
  bool reported() const { return !reports.empty(); }
  const Report &report() const {
    static const Report none;
    return reports.empty() ? none : reports.front();
  }
};

using Reports = std::vector<Report>;

// A forked child that runs body and then ends with exit() as a program does
// (the library's exit handler included), reporting through a pipe that
// closes as the process ends.
struct Child {
  pid_t pid = -1;
  int fd = -1;
};

Child start_child(const std::function<Reports()> &body, const std::string &softhsmConf = "") {
  Child child;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return child;
  }
  std::fflush(nullptr);
  child.pid = fork();
  if (child.pid == 0) {
    close(fds[0]);
    if (!softhsmConf.empty()) {
      setenv("SOFTHSM2_CONF", softhsmConf.c_str(), 1);
    }
    for (const Report &report : body()) {
      (void)!write(fds[1], &report, sizeof report);
    }
    std::exit(0);
  }
  close(fds[1]);
  if (child.pid < 0) {
    close(fds[0]);
    return child;
  }
  child.fd = fds[0];
  return child;
}

// Its reports, once it has ended; a child still running after limit is
// killed.
ChildRun collect(const Child &child, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ChildRun run;
  if (child.pid < 0) {
    return run;
  }
  run.pid = child.pid;
  const auto deadline = Clock::now() + limit;
  std::string bytes;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fd = {child.fd, POLLIN, 0};
    if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) == 0) {
      break; // still running
    }
    char chunk[8192];
    const ssize_t n = read(child.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      run.finished = n == 0;
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  close(child.fd);
  for (std::size_t at = 0; at + sizeof(Report) <= bytes.size(); at += sizeof(Report)) {
    run.reports.emplace_back();
    std::memcpy(&run.reports.back(), bytes.data() + at, sizeof(Report));
  }
  if (!run.finished) {
    kill(child.pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ChildRun in_child(const std::function<Report()> &body) {
  return collect(start_child([&] { return Reports{body()}; }));
}

// Runs the bodies in children, as many at a time as there are SoftHSM2
// configurations, each child on a token of its own (a SoftHSM2 token that
// another process logs in to is rewritten under it), and hands each run to
// check in order.
void in_children(const std::vector<std::function<Reports()>> &bodies,
                 const std::vector<std::string> &softhsmConfs,
                 const std::function<void(std::size_t, const ChildRun &)> &check) {
  const std::size_t atOnce = softhsmConfs.size();
  std::vector<Child> running;
  std::size_t next = 0;
  for (std::size_t done = 0; done < bodies.size(); ++done) {
    // Child i runs beside children i-atOnce+1 .. i+atOnce-1 only.
    while (next < bodies.size() && next < done + atOnce) {
      running.push_back(start_child(bodies[next], softhsmConfs[next % atOnce]));
      ++next;
    }
    const ChildRun run = collect(running.front());
    running.erase(running.begin());
    check(done, run);
  }
}

std::vector<std::string> words_of(const std::string &text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// The values a fault is answered with: every call is swept with each.
struct Fault {
  CK_RV rv;
  const char *name;
};
const Fault kFaults[] = {
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    // "Already logged in" when no login is in force: no key is visible then.
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    // Only where a module may answer it (kTooSmallFunctions).
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
};
const std::set<std::string> kTooSmallFunctions = {"C_GetSlotList", "C_GetAttributeValue", "C_Sign",
                                                  "C_Decrypt"};

bool refuses_pin(CK_RV rv) { return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED; }

// The statuses a failed call of each kind may give: finding the token,
// finding and reading objects are storage (6); a refused PIN is 4; a failed
// key operation 5, or 4 or 6 as the module's answer has it.
std::set<vaultcrypt_status> statuses_after_fault_in(const std::string &function, CK_RV rv) {
  static const std::set<std::string> operations = {"C_SignInit", "C_Sign", "C_DecryptInit", "C_Decrypt"};
  if (function == "C_Login" && refuses_pin(rv)) {
    return {VAULTCRYPT_ERR_KEY_UNREADABLE};
  }
  if (operations.count(function) != 0) {
    return {VAULTCRYPT_OK, VAULTCRYPT_ERR_KEY_UNREADABLE, VAULTCRYPT_ERR_OPERATION_FAILED,
            VAULTCRYPT_ERR_STORAGE};
  }
  return {VAULTCRYPT_OK, VAULTCRYPT_ERR_STORAGE};
}

class TokenFaultTest : public TokenTest {
protected:
  // The results that the calls must give, made by the OpenSSL tool.
  void SetUp() override {
    TokenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(fault_module().loaded()) << dlerror();
    digest_.assign(32, '\x5a');
    plaintext_ = "a plaintext of the sweep";
    write_file(ws_.in_work("digest"), digest_);
    write_file(ws_.in_work("plain"), plaintext_);
    sh("openssl pkeyutl -encrypt -certin -inkey cert.der -keyform DER -in plain -out cipher && "
       "openssl pkeyutl -sign -inkey key.der -keyform DER -pkeyopt digest:sha256 -in digest -out signature");
    ciphertext_ = read_file(ws_.in_work("cipher"));
    signature_ = read_file(ws_.in_work("signature"));
    certificate0_ = read_file(ws_.store() + "/certs/0.der");
    ASSERT_EQ(ciphertext_.size(), 256u);
    ASSERT_NO_FATAL_FAILURE(make_lanes());
    ASSERT_EQ(signature_.size(), 256u);
  }

  // A copy of the HSM directory with a configuration of its own, for a
  // second child at a time.
  void make_lanes() {
    const std::string copy = ws_.root() + "/hsm-copy";
    ASSERT_TRUE(
        testsupport::shell("rm -rf " + sh_word(copy) + " && cp -R " + sh_word(hsm_) + " " + sh_word(copy))
            .ok);
    std::string conf = read_file(conf_);
    const std::string key = "directories.tokendir = ";
    const std::size_t at = conf.find(key);
    ASSERT_NE(at, std::string::npos) << conf;
    conf.replace(at + key.size(), conf.find('\n', at) - at - key.size(), copy + "/tokens");
    write_file(copy + "/softhsm2.conf", conf);
    lanes_ = {conf_, copy + "/softhsm2.conf"};
  }

  // The three functions of the library, each with what it must give.
  struct Operation {
    const char *name;
    std::function<Call()> run;
    std::string expected;
    std::uint32_t capacity;
  };
  std::vector<Operation> operations() const {
    return {{"certificate", [] { return certificate(0); }, certificate0_, 4000},
            {"sign", [this] { return sign(0, 4, digest_); }, signature_, 2000},
            {"decrypt", [this] { return decrypt(0, ciphertext_); }, plaintext_, 4096}};
  }

  // Makes the library let go of the token, so that its next call sets it up
  // afresh, as the first call of a process does: a setting that cannot be
  // used (a relative module path) does that without loading anything.
  static void start_afresh() {
    const std::string setting = std::getenv("VAULTCRYPT_STORE");
    use("pkcs11:token=none?module-path=none.so");
    (void)certificate(0);
    use(setting);
  }

  // In a child: the library set afresh, and after one good call when warm,
  // the at-th call (of function, or of any) answers rv, times times (after
  // one that answers before, when given), or with a time given, every call
  // for that time; then the same call once more.
  static Report faulted_call(const Operation &op, bool warm, const char *function, unsigned long at, CK_RV rv,
                             unsigned long times = 1,
                             std::chrono::milliseconds time = std::chrono::milliseconds::zero(),
                             CK_RV before = CKR_OK) {
    Report report;
    start_afresh();
    if (warm && op.run().status != VAULTCRYPT_OK) {
      return report;
    }
    if (time > std::chrono::milliseconds::zero()) {
      fault_module().arm_for(function, time, rv);
    } else {
      fault_module().arm(function, at, rv, times);
      if (before != CKR_OK) {
        fault_module().precede(before);
      }
    }
    for (int i = 0; i < 2; ++i) {
      const auto start = Clock::now();
      const Call call = op.run();
      report.seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
      note_call(report, i, call, op.expected);
      if (i == 0) {
        note_module(report);
      }
    }
    return report;
  }

  // The calls that a clean call makes, cold or after a good one.
  std::vector<std::string> clean_calls(const Operation &op, bool warm) const {
    const ChildRun clean = in_child([&] {
      Report report;
      if (warm && op.run().status != VAULTCRYPT_OK) {
        return report;
      }
      fault_module().count();
      note_call(report, 0, op.run(), op.expected);
      note_module(report);
      return report;
    });
    EXPECT_TRUE(clean.finished && clean.reported() && clean.exitCode == 0);
    EXPECT_TRUE(clean.report().right[0]) << "status " << clean.report().status[0];
    return words_of(clean.report().trace);
  }

  // Every call of a clean call answers each fault in turn: no crash or hang,
  // a failure status that fits the call, nothing written to the caller on
  // failure, the right bytes on success; the next call succeeds, but for a
  // refused PIN, which stays refused. One child per call swept runs its
  // faults one after the other, the library set afresh before each; a PIN
  // refused at the login stays refused in that process, so each such fault
  // has a child of its own. Returns the number of cases.
  std::size_t sweep(const Operation &op, bool warm) {
    const std::vector<std::string> calls = clean_calls(op, warm);
    EXPECT_GE(calls.size(), warm ? 1u : 8u) << op.name;
    struct Group {
      std::size_t k;
      std::vector<const Fault *> faults;
    };
    std::vector<Group> groups;
    for (std::size_t k = 1; k <= calls.size(); ++k) {
      Group shared{k, {}};
      for (const Fault &fault : kFaults) {
        if (fault.rv == CKR_BUFFER_TOO_SMALL && kTooSmallFunctions.count(calls[k - 1]) == 0) {
          continue;
        }
        if (calls[k - 1] == "C_Login" && refuses_pin(fault.rv)) {
          groups.push_back({k, {&fault}});
        } else {
          shared.faults.push_back(&fault);
        }
      }
      groups.push_back(shared);
    }
    std::vector<std::function<Reports()>> bodies;
    std::size_t cases = 0;
    for (const Group &group : groups) {
      cases += group.faults.size();
      bodies.push_back([&op, warm, &group] {
        Reports reports;
        for (const Fault *fault : group.faults) {
          reports.push_back(faulted_call(op, warm, nullptr, group.k, fault->rv));
        }
        return reports;
      });
    }
    in_children(bodies, lanes_, [&](std::size_t i, const ChildRun &run) {
      const Group &group = groups[i];
      const std::string where = std::string(op.name) + (warm ? " (warm)" : " (cold)") + ", call " +
                                std::to_string(group.k) + " (" + calls[group.k - 1] + ")";
      if (!run.finished || run.exitCode != 0 || run.reports.size() != group.faults.size()) {
        ADD_FAILURE() << where << ": "
                      << (run.finished ? "ended with status " + std::to_string(run.exitCode) : "hung")
                      << " after " << run.reports.size() << " of " << group.faults.size() << " faults";
        return;
      }
      for (std::size_t j = 0; j < group.faults.size(); ++j) {
        const Fault &fault = *group.faults[j];
        const Report &r = run.reports[j];
        SCOPED_TRACE(where + " answers " + fault.name);
        EXPECT_EQ(r.faulted, calls[group.k - 1]) << "the calls differ from the clean ones: " << r.trace;
        const auto allowed = statuses_after_fault_in(r.faulted, fault.rv);
        EXPECT_EQ(allowed.count(r.status[0]), 1u) << "status " << r.status[0] << "; calls: " << r.trace;
        if (r.status[0] == VAULTCRYPT_OK) {
          EXPECT_TRUE(r.right[0]) << "status 0 with wrong bytes";
        } else {
          EXPECT_TRUE(r.untouched[0]);
          EXPECT_EQ(r.length[0], op.capacity);
        }
        if (std::string(r.faulted) == "C_Login" && refuses_pin(fault.rv)) {
          EXPECT_EQ(r.status[1], VAULTCRYPT_ERR_KEY_UNREADABLE) << "a refused PIN stays refused";
          EXPECT_TRUE(r.untouched[1]);
        } else {
          EXPECT_EQ(r.status[1], VAULTCRYPT_OK) << "the next call";
          EXPECT_TRUE(r.right[1]);
        }
      }
    });
    return cases;
  }

  std::vector<std::string> lanes_; // SoftHSM2 configurations of two copies of the token
  std::string digest_;
  std::string plaintext_;
  std::string ciphertext_;
  std::string certificate0_;
  std::string signature_;
};

// The sweep, cold (the process's first call) and warm (after one good call),
// for each of the three functions.
TEST_F(TokenFaultTest, EveryCallAnsweringEachFaultFailsCleanlyAndTheNextCallWorks) {
  use(recorded_uri());
  unsetenv("FAULT_MODULE_LOG"); // a log line per call would only slow it down
  const auto start = Clock::now();
  std::size_t cases = 0;
  for (const Operation &op : operations()) {
    for (const bool warm : {false, true}) {
      cases += sweep(op, warm);
    }
  }
  std::printf("sweep: %zu cases, %.1f s\n", cases,
              std::chrono::duration<double>(Clock::now() - start).count());
}

// A fault in either call of the exit handler: the process still ends, with
// its status, and the handler makes both calls.
TEST_F(TokenFaultTest, FaultsAtExitEndTheProcessAllTheSame) {
  use(recorded_uri());
  for (unsigned long k = 1; k <= 2; ++k) {
    for (const Fault &fault : kFaults) {
      SCOPED_TRACE("exit call " + std::to_string(k) + " answers " + fault.name);
      const ChildRun run = in_child([&] {
        Report report;
        note_call(report, 0, sign(0, 4, digest_), signature_);
        fault_module().arm(nullptr, k, fault.rv);
        return report;
      });
      ASSERT_TRUE(run.finished) << "hung";
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_TRUE(run.report().right[0]);
      const std::string calls = calls_of(run.pid);
      const std::string value = std::to_string(fault.rv);
      EXPECT_NE(calls.find(k == 1 ? "C_CloseSession " + value + "\nC_Finalize 0\n"
                                  : "C_CloseSession 0\nC_Finalize " + value + "\n"),
                std::string::npos)
          << calls;
    }
  }
}

// Two tokens fit a URI that names neither label: no call may pick one, not
// even when a fault hides the other one for a moment.
TEST_F(TokenFaultTest, TwoTokensThatFitTheUriAreNeverGuessedBetween) {
  const std::string storeB = ws_.root() + "/store-b";
  ASSERT_EQ(system((sh_word(PROVISION_STORE_SCRIPT) + " " + sh_word(storeB) + " " +
                    sh_word(ws_.root() + "/work-b") + " >/dev/null 2>&1")
                       .c_str()),
            0);
  ASSERT_NO_FATAL_FAILURE(provision(storeB, kLabel + "-b"));
  ASSERT_NO_FATAL_FAILURE(make_lanes());
  (void)recorded_uri();
  unsetenv("FAULT_MODULE_LOG");
  use(uri("", "model=SoftHSM%20v2", FAULT_MODULE));
  const Operation reads = {"certificate", [] { return certificate(0); }, certificate0_, 4000};
  const ChildRun clean = in_child([&] {
    Report report;
    fault_module().count();
    note_call(report, 0, reads.run(), reads.expected);
    note_module(report);
    return report;
  });
  ASSERT_TRUE(clean.finished && clean.reported());
  ASSERT_EQ(clean.report().status[0], VAULTCRYPT_ERR_STORAGE);
  const std::vector<std::string> calls = words_of(clean.report().trace);
  ASSERT_GE(std::count(calls.begin(), calls.end(), "C_GetTokenInfo"), 2) << clean.report().trace;
  // One child per call, which runs every fault in turn.
  std::vector<std::function<Reports()>> bodies;
  for (std::size_t k = 1; k <= calls.size(); ++k) {
    bodies.push_back([&reads, k] {
      Reports reports;
      for (const Fault &fault : kFaults) {
        reports.push_back(faulted_call(reads, false, nullptr, k, fault.rv));
      }
      return reports;
    });
  }
  in_children(bodies, lanes_, [&](std::size_t i, const ChildRun &run) {
    SCOPED_TRACE("call " + std::to_string(i + 1) + " (" + calls[i] + ")");
    ASSERT_TRUE(run.finished && run.reports.size() == std::size(kFaults));
    for (std::size_t j = 0; j < run.reports.size(); ++j) {
      SCOPED_TRACE(std::string("answers ") + kFaults[j].name);
      const Report &r = run.reports[j];
      EXPECT_EQ(r.status[0], VAULTCRYPT_ERR_STORAGE);
      EXPECT_EQ(r.status[1], VAULTCRYPT_ERR_STORAGE);
      EXPECT_TRUE(r.untouched[0] && r.untouched[1]);
    }
  });
}

// A token that another process rewrites may for a moment be missing from the
// slot list, fail to report on itself or fail a login: the call rides that
// out, trying for up to two seconds (on a loaded machine such a moment has
// lasted half a second). A PIN that the token refused is final, never tried
// again; a fault that does not pass ends the call after those two seconds
// and the try in progress. The PIN goes at most four times in one call,
// whatever the token answers, with pauses of 0.25, 0.5 and 1 s before the
// logins after the first. A call after one that gave up tries once, without
// waiting, and sends the PIN once at most.
TEST_F(TokenFaultTest, TransientFaultsOfATokenBeingRewrittenAreRiddenOut) {
  use(recorded_uri());
  const Operation signs = operations()[1];
  using std::chrono::milliseconds;
  const milliseconds byCount{0};
  const milliseconds halfASecond{500};
  const milliseconds always{60000};
  constexpr std::size_t kUncounted = ~std::size_t{0};
  constexpr double kTryingFor = 2.0;
  constexpr double kLoginPauses = 0.25 + 0.5 + 1.0;
  constexpr double kOneTry = 4.0; // the try in progress, generously, for a loaded machine
  const struct {
    const char *name;
    const char *function;
    CK_RV rv;
    unsigned long times;
    milliseconds time; // instead of times
    vaultcrypt_status status;
    std::size_t logins; // C_Login calls of both calls
    double least;       // seconds that the first call takes at least
  } cases[] = {
      {"no token in the slot list", "C_GetSlotList", kEmptySlotList, 1, byCount, VAULTCRYPT_OK, 1, 0},
      {"no token in the slot list, three times", "C_GetSlotList", kEmptySlotList, 3, byCount, VAULTCRYPT_OK, 1,
       0},
      {"no token in the slot list for half a second", "C_GetSlotList", kEmptySlotList, 0, halfASecond,
       VAULTCRYPT_OK, 1, 0.5},
      {"token information fails", "C_GetTokenInfo", CKR_GENERAL_ERROR, 1, byCount, VAULTCRYPT_OK, 1, 0},
      {"token information fails for half a second", "C_GetTokenInfo", CKR_GENERAL_ERROR, 0, halfASecond,
       VAULTCRYPT_OK, 1, 0.5},
      {"slot information fails", "C_GetSlotInfo", CKR_GENERAL_ERROR, 1, byCount, VAULTCRYPT_OK, 1, 0},
      {"login fails", "C_Login", CKR_GENERAL_ERROR, 1, byCount, VAULTCRYPT_OK, 2, 0.25},
      {"login fails for half a second", "C_Login", CKR_GENERAL_ERROR, 0, halfASecond, VAULTCRYPT_OK,
       kUncounted, 0.5},
      {"PIN taken for not initialized, three times", "C_Login", CKR_USER_PIN_NOT_INITIALIZED, 3, byCount,
       VAULTCRYPT_OK, 4, kLoginPauses},
      {"PIN refused", "C_Login", CKR_PIN_INCORRECT, 1, byCount, VAULTCRYPT_ERR_KEY_UNREADABLE, 1, 0},
      {"PIN locked", "C_Login", CKR_PIN_LOCKED, 1, byCount, VAULTCRYPT_ERR_KEY_UNREADABLE, 1, 0},
      {"PIN expired", "C_Login", CKR_PIN_EXPIRED, 1, byCount, VAULTCRYPT_ERR_KEY_UNREADABLE, 1, 0},
      {"token never listed", "C_GetSlotList", kEmptySlotList, 0, always, VAULTCRYPT_ERR_STORAGE, 0, kTryingFor},
      {"login always fails", "C_Login", CKR_GENERAL_ERROR, 0, always, VAULTCRYPT_ERR_STORAGE, 4 + 1,
       kLoginPauses},
      {"PIN always taken for not initialized", "C_Login", CKR_USER_PIN_NOT_INITIALIZED, 0, always,
       VAULTCRYPT_ERR_KEY_UNREADABLE, 4 + 1, kLoginPauses},
  };
  std::vector<std::function<Reports()>> bodies;
  for (const auto &c : cases) {
    bodies.push_back([&] { return Reports{faulted_call(signs, false, c.function, 1, c.rv, c.times, c.time)}; });
  }
  in_children(bodies, lanes_, [&](std::size_t i, const ChildRun &run) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run.finished && run.reported());
    const Report &r = run.report();
    EXPECT_EQ(r.status[0], c.status) << calls_of(run.pid);
    const std::size_t logins = count(calls_of(run.pid), "C_Login ");
    if (c.logins != kUncounted) {
      EXPECT_EQ(logins, c.logins) << calls_of(run.pid);
    } else {
      EXPECT_GE(logins, 2u) << calls_of(run.pid);
      EXPECT_LE(logins, 4u) << calls_of(run.pid);
    }
    EXPECT_GE(r.seconds[0], c.least) << "gave up, or went on, before its time";
    EXPECT_LT(r.seconds[0], std::max(c.least, kTryingFor) + kOneTry);
    if (c.status != VAULTCRYPT_OK) {
      EXPECT_EQ(r.status[1], c.status);
      EXPECT_LT(r.seconds[1], kTryingFor) << "the next call waited again";
    }
    if (c.status == VAULTCRYPT_ERR_KEY_UNREADABLE && c.logins == 1) {
      EXPECT_LT(r.seconds[0], kTryingFor) << "a refused PIN is final: nothing to wait for";
    }
  });
}

// So that a library that allocated what a module claims would fail at once
// instead of taking the machine's memory: the address space of this process
// is limited to what it uses and 1 GiB more. Not under AddressSanitizer,
// whose shadow memory needs far more address space.
void limit_address_space() {
#if !defined(__SANITIZE_ADDRESS__)
  std::FILE *statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%lu", &pages) != 1) {
      pages = 0;
    }
    std::fclose(statm);
  }
  if (pages != 0) {
    const rlim_t bytes =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1UL << 30);
    const rlimit limit = {bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
  }
#endif
}

// A module that answers success but misreports what it did, as a token
// driver with a fault does: a count or length made huge, one more, zero, a
// count over the room given, or success claimed for a call never made. No
// call gives success with bytes that are not right. A count or length
// beyond the library's bounds (1024 slots, a certificate of 64 KiB, a
// modulus of 16384 bits) is refused (6) without allocating it; a
// certificate read that gives another length than its size query is looked
// at once more, then refused; a signature must be as long as the modulus
// and not zero, a plaintext at most the modulus length less 11; a private
// key that a login claimed but not made hides is found after one login
// more. Each failure leaves the caller's buffer and length alone, and the
// next call, with the module honest again, is right.
TEST_F(TokenFaultTest, ModuleThatMisreportsNeverGivesAFalseSuccess) {
  use(recorded_uri());
  unsetenv("FAULT_MODULE_LOG");
  const std::string longest(245, 'L'); // the longest plaintext of a 2048-bit key
  write_file(ws_.in_work("plain245"), longest);
  sh("openssl pkeyutl -encrypt -certin -inkey cert.der -keyform DER -in plain245 -out cipher245");
  const std::string cipher245 = read_file(ws_.in_work("cipher245"));
  ASSERT_EQ(cipher245.size(), 256u);
  const std::vector<Operation> ops = operations();
  const Operation &reads = ops[0];
  const Operation &signs = ops[1];
  const Operation &decrypts = ops[2];
  const Operation decrypts245 = {"decrypt", [&] { return decrypt(0, cipher245); }, longest, 4096};
  const CK_ULONG huge = 0x7fffffff;
  const struct {
    const char *name;
    const Operation &op;
    const char *function;
    CK_RV misreport;
    CK_ULONG length; // for kLengthSet
    unsigned long times;
    vaultcrypt_status status;
    CK_RV before = CKR_OK; // a try before, which fails with this
  } cases[] = {
      // Counts and sizes beyond the bounds.
      {"slot count huge", reads, "C_GetSlotList", kLengthSet, huge, 1, VAULTCRYPT_ERR_STORAGE},
      {"slot count one over the bound", signs, "C_GetSlotList", kLengthSet, 1025, 1, VAULTCRYPT_ERR_STORAGE},
      {"more slots than there was room for", reads, "C_GetSlotList", kCountOverAsked, 0, 2,
       VAULTCRYPT_ERR_STORAGE},
      {"more objects than asked for", reads, "C_FindObjects", kCountOverAsked, 0, 1, VAULTCRYPT_ERR_STORAGE},
      {"certificate size huge", reads, "C_GetAttributeValue:size", kLengthSet, huge, 1,
       VAULTCRYPT_ERR_STORAGE},
      {"certificate size one over 64 KiB", reads, "C_GetAttributeValue:size", kLengthSet, 65537, 1,
       VAULTCRYPT_ERR_STORAGE},
      {"modulus length huge", signs, "C_GetAttributeValue", kLengthSet, huge, 1, VAULTCRYPT_ERR_STORAGE},
      {"modulus length one over 16384 bits", decrypts, "C_GetAttributeValue", kLengthSet, 2049, 1,
       VAULTCRYPT_ERR_STORAGE},
      {"modulus length zero", signs, "C_GetAttributeValue", kLengthSet, 0, 1, VAULTCRYPT_ERR_STORAGE},
      {"modulus length one more", signs, "C_GetAttributeValue", kLengthOneMore, 0, 1, VAULTCRYPT_ERR_STORAGE},
      // Lengths that contradict what the library knows.
      {"certificate read gives zero once", reads, "C_GetAttributeValue:read", kLengthSet, 0, 1,
       VAULTCRYPT_OK},
      {"certificate read gives one more once", reads, "C_GetAttributeValue:read", kLengthOneMore, 0, 1,
       VAULTCRYPT_OK},
      {"certificate read gives zero twice", reads, "C_GetAttributeValue:read", kLengthSet, 0, 2,
       VAULTCRYPT_ERR_STORAGE},
      {"certificate read gives huge twice", reads, "C_GetAttributeValue:read", kLengthSet, huge, 2,
       VAULTCRYPT_ERR_STORAGE},
      {"signature of zero bytes", signs, "C_Sign", kLengthSet, 0, 1, VAULTCRYPT_ERR_STORAGE},
      {"signature one byte longer than written", signs, "C_Sign", kLengthOneMore, 0, 1,
       VAULTCRYPT_ERR_STORAGE},
      {"signature huge", signs, "C_Sign", kLengthSet, huge, 1, VAULTCRYPT_ERR_STORAGE},
      {"signature claimed, none made", signs, "C_Sign", kClaimSuccess, 0, 1, VAULTCRYPT_ERR_STORAGE},
      // The try before wrote the signature and failed (CKR_DEVICE_ERROR: set
      // up again and tried again); this one claims success and writes none.
      {"signature claimed after a failed try that wrote one", signs, "C_Sign", kClaimSuccess, 0, 1,
       VAULTCRYPT_ERR_STORAGE, CKR_DEVICE_ERROR},
      {"plaintext claimed, none made", decrypts, "C_Decrypt", kClaimSuccess, 0, 1, VAULTCRYPT_ERR_STORAGE},
      {"longest plaintext one byte longer", decrypts245, "C_Decrypt", kLengthOneMore, 0, 1,
       VAULTCRYPT_ERR_STORAGE},
      {"plaintext huge", decrypts, "C_Decrypt", kLengthSet, huge, 1, VAULTCRYPT_ERR_STORAGE},
      // A login claimed but not made.
      {"login claimed, none made", signs, "C_Login", kClaimSuccess, 0, 1, VAULTCRYPT_OK},
      {"login claimed twice, none made", decrypts, "C_Login", kClaimSuccess, 0, 2, VAULTCRYPT_ERR_STORAGE},
  };
  std::vector<std::function<Reports()>> bodies;
  for (const auto &c : cases) {
    bodies.push_back([&c] {
      limit_address_space();
      fault_module().misreport_length(c.length);
      return Reports{faulted_call(c.op, false, c.function, 1, c.misreport, c.times,
                                  std::chrono::milliseconds::zero(), c.before)};
    });
  }
  in_children(bodies, lanes_, [&](std::size_t i, const ChildRun &run) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run.finished && run.exitCode == 0 && run.reported())
        << (run.finished ? "ended with status " + std::to_string(run.exitCode) : "hung");
    const Report &r = run.report();
    EXPECT_STRNE(r.faulted, "") << "the misreport was never made; calls: " << r.trace;
    EXPECT_EQ(r.status[0], c.status) << "calls: " << r.trace;
    if (c.status == VAULTCRYPT_OK) {
      EXPECT_TRUE(r.right[0]) << "status 0 with wrong bytes";
    } else {
      EXPECT_TRUE(r.untouched[0]) << "the caller's buffer was written";
      EXPECT_EQ(r.length[0], c.op.capacity) << "the caller's length was changed";
    }
    EXPECT_EQ(r.status[1], VAULTCRYPT_OK) << "the next call";
    EXPECT_TRUE(r.right[1]);
  });
}

// A module that misreports says so on standard error, naming the module and
// what it misreported, once however often the process meets it: three calls
// while the module misreports at every chance give one line.
TEST_F(TokenFaultTest, ModuleThatMisreportsIsToldOnceOnStandardError) {
  use(recorded_uri());
  unsetenv("FAULT_MODULE_LOG");
  const std::vector<Operation> ops = operations();
  const Operation &reads = ops[0];
  const Operation &signs = ops[1];
  const Operation &decrypts = ops[2];
  const struct {
    const Operation &op;
    const char *function;
    CK_RV misreport;
    CK_ULONG length; // for kLengthSet
    const char *why;
  } cases[] = {
      {reads, "C_GetSlotList", kLengthSet, 0x7fffffff, "2147483647 slots, more than 1024"},
      {reads, "C_GetSlotList", kCountOverAsked, 0, "more slots than there was room for"},
      {reads, "C_FindObjects", kCountOverAsked, 0, "3 objects found, more than asked for"},
      {reads, "C_GetAttributeValue:size", kLengthSet, 65537, "a certificate size beyond 64 KiB, or none"},
      {reads, "C_GetAttributeValue:read", kLengthSet, 0,
       "a certificate read of another length than its size query, twice"},
      {signs, "C_GetAttributeValue", kLengthSet, 2049, "a modulus beyond 16384 bits, or none"},
      {signs, "C_GetAttributeValue", kLengthSet, 0, "a private key without its modulus"},
      {signs, "C_Sign", kClaimSuccess, 0, "a signature not as long as the modulus, or all zero"},
      {decrypts, "C_Decrypt", kClaimSuccess, 0, "a plaintext longer than the modulus less 11 bytes"},
      {decrypts, "C_Login", kClaimSuccess, 0, "a login that it claims and does not keep"},
  };
  std::vector<std::function<Reports()>> bodies;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string err = ws_.root() + "/misreport-" + std::to_string(i) + ".err";
    bodies.push_back([&c = cases[i], err] {
      Report report;
      start_afresh();
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) {
        return Reports{report};
      }
      close(fd);
      fault_module().misreport_length(c.length);
      fault_module().arm(c.function, 1, c.misreport, 1000);
      for (int call = 0; call < 3; ++call) {
        note_call(report, call == 0 ? 0 : 1, c.op.run(), c.op.expected);
      }
      return Reports{report};
    });
  }
  in_children(bodies, lanes_, [&](std::size_t i, const ChildRun &run) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(run.finished && run.exitCode == 0 && run.reported());
    EXPECT_EQ(run.report().status[0], VAULTCRYPT_ERR_STORAGE);
    EXPECT_EQ(run.report().status[1], VAULTCRYPT_ERR_STORAGE);
    std::istringstream err(read_file(ws_.root() + "/misreport-" + std::to_string(i) + ".err"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(err, line);) {
      if (line.rfind("vaultcrypt: ", 0) == 0) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, std::vector<std::string>{"vaultcrypt: " + std::string(FAULT_MODULE) +
                                              ": the module misreports: " + c.why});
  });
}

// A key with CKA_ALWAYS_AUTHENTICATE: each operation logs in once more, right
// after its init, with the same PIN; nothing is set up again. A PIN refused
// there gives 4 and is not sent again; the other keys go on working.
TEST_F(TokenFaultTest, KeyThatWantsItsPinForEveryUseGetsAContextSpecificLogin) {
  const std::string added =
      p11tool("--login --pin env:PIN --write-object " + sh_word(ws_.store() + "/keys/0.der") +
              " --type privkey --id 07 --always-auth --private --sensitive --usage-sign "
              "--usage-decrypt");
  ASSERT_NE(added.find("always authenticate"), std::string::npos) << added;
  use(recorded_uri());
  const ChildRun run = in_child([&] {
    Report report;
    note_call(report, 0, sign(7, 4, digest_), signature_);
    note_call(report, 1, decrypt(7, ciphertext_), plaintext_);
    return report;
  });
  ASSERT_TRUE(run.finished && run.reported());
  EXPECT_TRUE(run.report().right[0]) << "status " << run.report().status[0];
  EXPECT_TRUE(run.report().right[1]) << "status " << run.report().status[1];
  EXPECT_EQ(calls_of(run.pid),
            "C_Initialize 0\nC_OpenSession 0\nC_Login 0\nC_FindObjectsInit 0\nC_SignInit 0\n"
            "C_Login:context 0\nC_DecryptInit 0\nC_Login:context 0\nC_CloseSession 0\n"
            "C_Finalize 0\n");

  const ChildRun refused = in_child([&] {
    Report report;
    if (sign(0, 4, digest_).status != VAULTCRYPT_OK) {
      return report;
    }
    fault_module().arm("C_Login", 1, CKR_PIN_INCORRECT);
    note_call(report, 0, sign(7, 4, digest_), signature_);
    note_call(report, 1, decrypt(7, ciphertext_), plaintext_);
    if (sign(0, 4, digest_).status != VAULTCRYPT_OK) {
      report.status[1] = 0xFFFF;
    }
    return report;
  });
  ASSERT_TRUE(refused.finished && refused.reported());
  EXPECT_EQ(refused.report().status[0], VAULTCRYPT_ERR_KEY_UNREADABLE);
  EXPECT_EQ(refused.report().status[1], VAULTCRYPT_ERR_KEY_UNREADABLE);
  EXPECT_TRUE(refused.report().untouched[0] && refused.report().untouched[1]);
  EXPECT_EQ(count(calls_of(refused.pid), "C_Login:context"), 1u) << calls_of(refused.pid);
  EXPECT_EQ(count(calls_of(refused.pid), "C_Initialize"), 1u) << calls_of(refused.pid);
}

// Threads of one process signing and decrypting on one token at once: every
// result is right.
TEST_F(TokenFaultTest, ThreadsSignAndDecryptAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        const Call signature = sign(0, 4, digest_);
        const Call plain = decrypt(0, ciphertext_);
        wrong += signature.status != VAULTCRYPT_OK || signature.result() != signature_;
        wrong += plain.status != VAULTCRYPT_OK || plain.result() != plaintext_;
        done += 2;
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(done.load(), 2 * kThreads * kRounds);
  EXPECT_EQ(wrong.load(), 0);
}

// While one thread signs in a loop, the main thread forks: a child that calls
// the library and one that only exits both end, the first with the right
// signature; the signing thread is not disturbed. In a program of its own:
// a child has no copy of the signing thread, so that LeakSanitizer would
// take what only that thread refers to (OpenSSL's per-thread state, say)
// for leaked at the child's exit; it is off there.
TEST_F(TokenFaultTest, ForkWhileAnotherThreadIsInsideACall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator (GCC 12) is not fork-safe: a child forked while another "
                  "thread allocates can wait for ever on the allocator's lock, whatever the library does";
#endif
  const std::string hex = testsupport::hex_dump(signature_, signature_.size() + 1); // one line
  const char *asan = std::getenv("ASAN_OPTIONS");
  ws_.set_env("ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : std::string()) + "detect_leaks=0");
  ws_.set_env("VAULTCRYPT_STORE", uri());
  Workspace::Started started =
      ws_.start_program(TOKEN_CALLER, {"--forks", "20", "sign:0:4:" + testsupport::hex_dump(digest_, 64)},
                        testsupport::vaultcrypt_standin_dir());
  const auto run = Workspace::finish(started, std::chrono::seconds(240));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 0) << "the signing thread got a wrong result\n" << run.err;
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      expected += "child " + std::to_string(i) + " sign 0 4 0 " + hex + "\n";
    }
    expected += "child " + std::to_string(i) + " exit 0\n";
  }
  EXPECT_EQ(run.out, expected);
}

// Once the exit handler has finalized the module, a later call (another
// exit handler's, or another thread's) fails with 6 and does not initialize
// the module again.
TEST_F(TokenFaultTest, NoCallInitializesTheModuleAfterTheExitHandler) {
  const std::string sha256(64, 'a');
  ws_.set_env("VAULTCRYPT_STORE", recorded_uri());
  Workspace::Started started = ws_.start_program(
      TOKEN_CALLER, {"sign:0:4:" + sha256, "--after-exit", "sign:0:4:" + sha256, "cert:0"},
      testsupport::vaultcrypt_standin_dir());
  const long pid = started.pid;
  const auto run = Workspace::finish(started, std::chrono::seconds(30));
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  const std::size_t firstLine = run.out.find('\n');
  ASSERT_NE(firstLine, std::string::npos) << run.out;
  EXPECT_EQ(run.out.rfind("sign 0 4 0 ", 0), 0u) << run.out;
  EXPECT_EQ(run.out.substr(firstLine + 1), "sign 0 4 6 \ncert 0 6 \n");
  EXPECT_EQ(calls_of(pid), "C_Initialize 0\nC_OpenSession 0\nC_Login 0\nC_FindObjectsInit 0\n"
                            "C_SignInit 0\nC_CloseSession 0\nC_Finalize 0\n");
}

// A process that used one module and then another (a store setting that
// names another module) ends cleanly: the exit handler closes the session
// and finalizes the module in use before the clean-up that either module
// does at exit, whichever was loaded last. The first module is a copy of
// SoftHSM2 at a path of its own, the second the fault module in front of
// the original, which records the calls at exit.
TEST_F(TokenFaultTest, ExitAfterTwoModulesClosesTheOneInUseBeforeEitherIsTornDown) {
  const std::string copy = ws_.root() + "/second-path/libsofthsm2.so";
  ASSERT_TRUE(testsupport::shell("mkdir -p " + sh_word(ws_.root() + "/second-path") + " && cp " +
                                 sh_word(TOKEN_TEST_MODULE) + " " + sh_word(copy))
                  .ok);
  ws_.set_env("COPIED", uri("", "token=" + kLabel, copy));
  ws_.set_env("RECORDED", recorded_uri());
  const std::string signs = "sign:0:4:" + testsupport::hex_dump(digest_, 64);
  const std::string signature = testsupport::hex_dump(signature_, signature_.size() + 1);
  // The recorded module is closed and finalized once: at exit when it is the
  // last one used, else when the process moves on to the copy.
  const std::string recorded = "C_Initialize 0\nC_OpenSession 0\nC_Login 0\nC_FindObjectsInit 0\n"
                               "C_SignInit 0\nC_CloseSession 0\nC_Finalize 0\n";
  for (const std::vector<std::string> &stores : std::vector<std::vector<std::string>>{
           {"COPIED", "RECORDED"}, {"RECORDED", "COPIED"}, {"COPIED", "RECORDED", "COPIED"}}) {
    std::vector<std::string> ops;
    std::string expected;
    for (const std::string &store : stores) {
      ops.insert(ops.end(), {"store:" + store, signs});
      expected += "store " + store + "\nsign 0 4 0 " + signature + "\n";
    }
    SCOPED_TRACE(testing::PrintToString(stores));
    write_file(log(), "");
    Workspace::Started started = ws_.start_program(TOKEN_CALLER, ops, testsupport::vaultcrypt_standin_dir());
    const long pid = started.pid;
    const auto run = Workspace::finish(started, std::chrono::seconds(30));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.termSignal, 0) << run.err;
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(calls_of(pid), recorded);
  }
}

// A module is told from another by the library that was loaded, not by the
// function list that it hands out: p11-kit's proxy module hands out a new
// list at every C_GetFunctionList. A process that moves between two
// settings that name the proxy 40 times registers no more exit handlers
// than one that moved once. (The proxy, libp11-kit itself, reaches the test
// token through SoftHSM2's p11-kit module configuration; what the other
// configured modules write on standard error is not looked at.)
TEST_F(TokenFaultTest, ModuleThatHandsOutANewFunctionListEachTimeGetsItsExitHandlerOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer registers every exit handler behind a wrapper of its own, so that "
                  "token_caller cannot tell the key-store library's from the others";
#endif
  const char *const softhsmConfigured = "/usr/share/p11-kit/modules/softhsm2.module";
  if (!testsupport::path_exists(softhsmConfigured)) {
    GTEST_SKIP() << "p11-kit's proxy cannot reach the token: SoftHSM2 is not a configured module here (no "
                 << softhsmConfigured << ")";
  }
  const std::string pinSource = "pin-source=file:" + percent_encoded(hsm_ + "/" + kLabel + ".pin");
  ws_.set_env("FIRST", uri(pinSource, "token=" + kLabel, P11_KIT_PROXY_MODULE));
  ws_.set_env("SECOND", uri(pinSource, "token=" + kLabel + ";model=SoftHSM%20v2", P11_KIT_PROXY_MODULE));
  // The proxy also loads the other configured modules; tpm2-pkcs11, when
  // there, keeps what its failed C_Initialize allocated (see the file).
  const char *lsan = std::getenv("LSAN_OPTIONS");
  ws_.set_env("LSAN_OPTIONS", (lsan != nullptr ? std::string(lsan) + ":" : std::string()) +
                                  "print_suppressions=0:suppressions=" + MODULE_LSAN_SUPPRESSIONS);
  std::vector<std::string> ops = {"store:FIRST", "cert:0", "store:SECOND", "cert:0", "exit-handlers"};
  for (int i = 0; i < 20; ++i) {
    ops.insert(ops.end(), {"store:FIRST", "cert:0", "store:SECOND", "cert:0"});
  }
  ops.push_back("exit-handlers");
  Workspace::Started started = ws_.start_program(TOKEN_CALLER, ops, testsupport::vaultcrypt_standin_dir());
  const auto run = Workspace::finish(started, std::chrono::seconds(120));
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  const std::string certificate = "cert 0 0 " + testsupport::hex_dump(certificate0_, certificate0_.size() + 1);
  std::istringstream lines(run.out);
  std::vector<std::string> handlers;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("exit-handlers ", 0) == 0) {
      handlers.push_back(line);
    } else if (line.rfind("store ", 0) != 0) {
      ASSERT_EQ(line, certificate) << "the proxy did not reach the token:\n" << run.out << run.err;
    }
  }
  ASSERT_EQ(handlers.size(), 2u) << run.out;
  EXPECT_NE(handlers[0], "exit-handlers 0");
  EXPECT_EQ(handlers[1], handlers[0]) << "after 40 more set-ups through the proxy";
}

// A session leader without a controlling terminal whose PIN source names a
// terminal: the call gives 4 (no PIN from a device) and the process has no
// controlling terminal after it, so that the terminal's hang-up and signals
// never reach it.
TEST_F(TokenFaultTest, TerminalNamedAsPinSourceNeverBecomesTheControllingTerminal) {
  const ChildRun run = in_child([&] {
    Report report;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    const char *terminal =
        master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
    if (terminal == nullptr || setsid() < 0) {
      return report;
    }
    use(uri("pin-source=file:" + std::string(terminal)));
    note_call(report, 0, sign(0, 4, digest_), signature_);
    const int controlling = open("/dev/tty", O_RDWR | O_NOCTTY);
    report.status[1] = controlling >= 0 ? 1 : 0;
    std::snprintf(report.trace, sizeof report.trace, "%s", terminal);
    return report;
  });
  ASSERT_TRUE(run.finished && run.reported());
  ASSERT_NE(run.report().status[0], 0xFFFFu) << "no terminal or no new session";
  EXPECT_EQ(run.report().status[0], VAULTCRYPT_ERR_KEY_UNREADABLE) << run.report().trace;
  EXPECT_EQ(run.report().status[1], 0u) << run.report().trace << " became the controlling terminal";
}

// Threads still signing while main returns: the process ends, 20 times over.
TEST_F(TokenFaultTest, ThreadsCallingWhileMainReturnsDoNotCrashTheExit) {
  const std::string sha256(64, 'b');
  ws_.set_env("VAULTCRYPT_STORE", uri());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Workspace::Started started = ws_.start_program(TOKEN_CALLER, {"--threads", "4", "sign:0:4:" + sha256},
                                                   testsupport::vaultcrypt_standin_dir());
    const auto run = Workspace::finish(started, std::chrono::seconds(30));
    ASSERT_FALSE(run.timedOut);
    ASSERT_EQ(run.termSignal, 0);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
  }
}

// A set-user-ID program ignores the store setting of its caller, which names
// code to load: the module is never loaded, while the same program without
// the bit loads it.
TEST_F(TokenFaultTest, PrivilegedProgramIgnoresTheStoreSetting) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: makes a set-user-ID root program and runs it as nobody";
  }
  // Everything that nobody must reach in a folder of its own, below the
  // system's temp folder (the checkout may lie in a folder that only its
  // owner may enter): the program, the library, the fault module, and a log
  // that the module may write.
  Workspace reachable(testsupport::Reach::EveryUser);
  // qemu-user started through binfmt_misc runs a set-user-ID program of its
  // architecture with the rights of whoever started it, unless its entry
  // has the flag C, which Debian's has not.
  const std::string id = reachable.root() + "/id-setuid";
  const auto euid = testsupport::shell("cp /usr/bin/id " + sh_word(id) + " && chown root:root " + sh_word(id) +
                                       " && chmod 4755 " + sh_word(id) + " && runuser -u nobody -- " +
                                       sh_word(id) + " -u 2>&1");
  if (euid.out != "0\n") {
    GTEST_SKIP() << "a set-user-ID root program does not run as root here (qemu-user through binfmt_misc "
                    "without the flag C): id said "
                 << euid.out;
  }
  const Workspace::ProgramCopy caller =
      reachable.copy_program(TOKEN_CALLER, testsupport::vaultcrypt_standin_dir());
  const std::string module = caller.libraryDir + "/fault_module.so";
  ASSERT_TRUE(testsupport::shell("cp " + sh_word(FAULT_MODULE) + " " + sh_word(module)).ok);
  const std::string log = reachable.root() + "/privileged.log";
  write_file(log, "");
  ASSERT_EQ(chmod(log.c_str(), 0666), 0);
  const std::string setting = uri("pin-value=" + pin_, "token=" + kLabel, module);
  for (const bool setuid : {false, true}) {
    SCOPED_TRACE(setuid ? "set-user-ID root" : "plain");
    const std::string program = caller.binary + (setuid ? "-setuid" : "-plain");
    ASSERT_TRUE(testsupport::shell("cp " + sh_word(caller.binary) + " " + sh_word(program) +
                                   " && chown root:root " + sh_word(program) + " && chmod " +
                                   (setuid ? "4755 " : "0755 ") + sh_word(program))
                    .ok);
    write_file(log, "");
    const auto run =
        testsupport::shell("runuser -u nobody -- env LD_LIBRARY_PATH=" + sh_word(caller.libraryDir) +
                           " VAULTCRYPT_STORE=" + sh_word(setting) +
                           " FAULT_MODULE_TARGET=" + sh_word(TOKEN_TEST_MODULE) + " FAULT_MODULE_LOG=" +
                           sh_word(log) + " " + sh_word(program) + " cert:0 2>&1");
    ASSERT_TRUE(run.ok) << run.out;
    // A failed call has the library's line on standard error before it.
    EXPECT_NE(("\n" + run.out).find("\ncert 0 "), std::string::npos) << run.out;
    if (setuid) {
      EXPECT_EQ(read_file(log), "") << "the module was loaded and called";
    } else {
      EXPECT_NE(read_file(log).find(" C_Initialize "), std::string::npos) << "no call reached the module";
    }
  }
}

} // namespace
