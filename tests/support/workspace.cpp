/*
 * Gives each test a folder tree of its own and runs programs in it with their output captured. A
 * Workspace makes its folders on construction and removes them on destruction. start_program forks
 * a program with its output tied to two pipes, and finish reads both to their end and reaps the
 * process; run_program is the two in turn. Command lines come from program_words, which puts an
 * emulator in front where one is needed. The free functions quote words, run shell commands and
 * pick apart captured text.
 */
#include "workspace.h"

#include "emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

const char *harness_binary() { return TESTSUPPORT_HARNESS_BINARY; }
const char *vaultcrypt_standin_dir() { return TESTSUPPORT_VAULTCRYPT_STANDIN_DIR; }
const char *vaultcrypt_double_dir() { return TESTSUPPORT_VAULTCRYPT_DOUBLE_DIR; }
const char *fixtures_dir() { return TESTSUPPORT_FIXTURES_DIR; }
const char *runner_binary() { return TESTSUPPORT_RUNNER_BINARY; }
const char *busguard_standin_dir() { return TESTSUPPORT_BUSGUARD_STANDIN_DIR; }
const char *busguard_double_dir() { return TESTSUPPORT_BUSGUARD_DOUBLE_DIR; }

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path);
  }
}

bool path_exists(const std::string &path) {
  struct stat info {};
  // lstat does not follow a link, so a dangling one still counts as existing.
  return lstat(path.c_str(), &info) == 0;
}

// A line break follows every perLine bytes, so perLine must not be 0. Three bytes at two a line
// give "aabb\ncc", with no break after the unfinished last line.
std::string hex_dump(const std::string &bytes, std::size_t perLine) {
  std::string hex;
  char digits[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast a byte such as 0xff would be negative where char is signed and print as
    // eight digits.
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
    hex += digits;
    if ((i + 1) % perLine == 0) {
      hex += '\n';
    }
  }
  return hex;
}

std::string lines_starting_with(const std::string &text, const std::string &prefix) {
  std::istringstream lines(text);
  std::string line;
  std::string kept;
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) {
      kept += line + "\n";
    }
  }
  return kept;
}

std::size_t count(const std::string &text, const std::string &what) {
  std::size_t n = 0;
  // Moves on by one character, not by the length of what, which lets matches overlap.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::string decryption_test_data() {
  std::string data;
  for (int value = 48; value <= 79; ++value) {
    data += static_cast<char>(value);
  }
  return data;
}

std::string decryption_header() {
  return "Testing decryptDataWithRsaEsV15()\n\n"
         "This test will only PASS if the test file matches the Private Key stored on the T-Box\n\n";
}

// Finds the line that announces the generated file and replaces the run of hex lines after it with
// one placeholder. Without that line, or without hex after it, the text is returned as it is.
std::string without_ciphertext(const std::string &text, bool *found) {
  const std::string reading = "Reading file GeneratedData of size ";
  std::size_t at = text.rfind(reading, 0) == 0 ? 0 : text.find("\n" + reading);
  std::size_t start = std::string::npos;
  if (at != std::string::npos) {
    // From at + 1, because at is the line break in front of the line unless the text begins with
    // it.
    start = text.find('\n', at + 1);
  }
  std::size_t end = start == std::string::npos ? start : start + 1;
  // Every line that holds nothing but lowercase hex digits.
  while (end != std::string::npos && end < text.size()) {
    const std::size_t lineEnd = text.find('\n', end);
    if (lineEnd == std::string::npos || lineEnd == end ||
        text.find_first_not_of("0123456789abcdef", end) < lineEnd) {
      break;
    }
    end = lineEnd + 1;
  }
  // end moves past start + 1 only if at least one hex line was read. With "Reading file
  // GeneratedData of size 64" at the start, its break is at 37, and two lines of 64 digits take
  // end from 38 to 103 to 168.
  const bool dumped = start != std::string::npos && end != start + 1;
  if (found != nullptr) {
    *found = dumped;
  }
  return dumped ? text.substr(0, start + 1) + "<ciphertext>\n" + text.substr(end) : text;
}

const std::string kSeparator = std::string(122, '#') + "\n";

std::string harness_banner(const std::string &argv0) {
  return "VaultCryptoProbe_SuiteHarness\n=============================\nUsage:\n> " + argv0 +
         " [Decrypt Key <key.der>] [Decrypt Certificate <cert.pem>] [file to Decrypt]  \n\n";
}

// Returns the text from a heading at the start of a line up to and including the next separator
// line, or nothing when either is missing. The heading may be just the beginning of its line.
std::string section(const std::string &out, const std::string &heading) {
  std::size_t start = out.rfind(heading, 0) == 0 ? 0 : out.find("\n" + heading);
  if (start == std::string::npos) {
    return {};
  }
  if (start != 0) {
    ++start;
  }
  const std::size_t end = out.find("\n" + kSeparator, start);
  if (end == std::string::npos) {
    return {};
  }
  return out.substr(start, end + 1 + kSeparator.size() - start);
}

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Tries to take the lock without waiting. A missing file counts as free; any other failure to
// open, a symbolic link included, counts as not free.
bool lock_is_free(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return errno == ENOENT;
  }
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd); // also lets go of the lock if we took it
  return free;
}

namespace {

// The ELF class, byte order and machine of a file; empty when it is no ELF
// file (a script, say).
std::string elf_machine(const std::string &path) {
  char header[20] = {};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(header, sizeof header) || std::memcmp(header, "\x7f" "ELF", 4) != 0) {
    return {};
  }
  return {header[4], header[5], header[18], header[19]};
}

// True for a program of the architecture that this test program was built
// for, when that one runs under an emulator: such a program cannot be
// started directly, the host's own tools (sh, flock) can.
bool needs_emulator(const std::string &binary) {
  if (kEmulator[0] == nullptr) {
    return false;
  }
  static const std::string own = elf_machine("/proc/self/exe");
  const std::string machine = elf_machine(binary);
  return !machine.empty() && machine == own;
}

} // namespace

// Gives the words that start binary: binary alone, or the emulator's words, then -0, binary,
// binary. The first binary of these is the argv[0] to hand on and the second the file to load;
// start_program relies on that order.
std::vector<std::string> program_words(const std::string &binary) {
  std::vector<std::string> words;
  if (needs_emulator(binary)) {
    for (const char *const *word = kEmulator; *word != nullptr; ++word) {
      words.emplace_back(*word);
    }
    words.insert(words.end(), {"-0", binary}); // the emulator hands on argv[0]
  }
  words.push_back(binary);
  return words;
}

bool under_emulator() { return kEmulator[0] != nullptr || std::getenv("TESTSUPPORT_QEMU_USER") != nullptr; }

std::vector<std::string> through_shell(const std::string &script, const std::string &binary,
                                       const std::vector<std::string> &args) {
  // After -c, the word following the script becomes $0, so the program and its arguments are
  // exactly "$@".
  std::vector<std::string> words = {"-c", script, "sh"};
  for (const std::string &word : program_words(binary)) {
    words.push_back(word);
  }
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

std::vector<std::string> as_user(const RunAs &who, const std::string &binary, const std::vector<std::string> &args) {
  std::vector<std::string> words = {"-u", who.user};
  if (!who.group.empty()) {
    words.insert(words.end(), {"-g", who.group});
  }
  for (const std::string &group : who.groups) {
    words.insert(words.end(), {"-G", group});
  }
  // Ends runuser's own options, so that a dash in the program's arguments is left to the program.
  words.push_back("--");
  for (const std::string &word : program_words(binary)) {
    words.push_back(word);
  }
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

namespace {

void run_or_throw(const std::string &command) {
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

} // namespace

// Single quotes keep every character literal except the quote itself, which is written as close,
// escaped quote, reopen: it's becomes 'it'\''s'. Empty text becomes '', still one word.
std::string sh_word(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

ShellResult shell(const std::string &command) {
  ShellResult result;
  std::FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("popen failed: " + command);
  }
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
    result.out.append(chunk, got);
  }
  result.ok = pclose(pipe) == 0;
  return result;
}

// Walks from path up to the root, because whoever may write a folder can replace what lies in it.
// For /a/b it looks at /a/b, /a and /. The answer is true as soon as one of them is open to others
// or cannot be examined.
bool others_may_change(const std::string &path) {
  char *const real = realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    return true;
  }
  std::string folder = real;
  std::free(real);
  for (;;) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
      return true;
    }
    // A folder passes when root or this user owns it and nobody else may write it, or when the
    // sticky bit keeps others from renaming what is not theirs.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)) {
      return true;
    }
    if (folder == "/") {
      return false;
    }
    const std::size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
  }
}

Workspace::Workspace(Reach reach) {
  std::string pattern;
  if (reach == Reach::Owner) {
    // Below the build tree, not TMPDIR: tests run programs and scripts from
    // their workspace, and a hardened TMPDIR is often mounted noexec. Unless
    // the stand-in lock would refuse its lock files there.
    if (mkdir(TESTSUPPORT_SCRATCH_DIR, 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make " TESTSUPPORT_SCRATCH_DIR);
    }
    pattern = others_may_change(TESTSUPPORT_SCRATCH_DIR) ? P_tmpdir "/vcprobe.XXXXXX"
                                                          : TESTSUPPORT_SCRATCH_DIR "/vcprobe.XXXXXX";
  } else {
    // The system's temp folder, not TMPDIR, which may be a private one.
    pattern = P_tmpdir "/vcprobe.XXXXXX";
  }
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  root_ = pattern;
  // mkdtemp gives mode 0700. With 0711 others can pass through to a path they know but not list
  // the folder.
  if (reach == Reach::EveryUser && chmod(root_.c_str(), 0711) != 0) {
    throw std::runtime_error("cannot open " + root_ + " to every user");
  }
  if (mkdir(store().c_str(), 0700) != 0 || mkdir(work().c_str(), 0700) != 0) {
    throw std::runtime_error("cannot make the workspace folders");
  }
}

Workspace::~Workspace() {
  // Tests may leave read-only folders behind; make them removable first.
  const std::string command = "chmod -R u+rwx " + sh_word(root_) + " 2>/dev/null; rm -rf " + sh_word(root_);
  (void)!std::system(command.c_str());
}

// The trailing /. copies what a folder holds into the existing store and work, not the folder
// itself. The modes are set afterwards, so that they do not depend on those of the fixture files.
void Workspace::provision_fixture() {
  const std::string fixtures = fixtures_dir();
  run_or_throw("cp -R " + sh_word(fixtures + "/store/.") + " " + sh_word(store()) + " && cp -R " +
               sh_word(fixtures + "/work/.") + " " + sh_word(work()) + " && chmod 0700 " +
               sh_word(store() + "/keys") + " && chmod 0600 " + sh_word(store() + "/keys/0.der") + " " +
               sh_word(work() + "/key.der"));
}

// Puts the program in bin and its libraries in lib below the workspace. cp -L copies what a link
// points to, so lib holds plain files, and a+rX adds execute permission for folders and for files
// that already have it.
Workspace::ProgramCopy Workspace::copy_program(const std::string &binary, const std::string &libraryDir) {
  const std::string bin = root_ + "/bin";
  const std::string lib = root_ + "/lib";
  const std::size_t slash = binary.rfind('/');
  const ProgramCopy copy{bin + "/" + binary.substr(slash == std::string::npos ? 0 : slash + 1), lib};
  run_or_throw("mkdir -p " + sh_word(bin) + " " + sh_word(lib) + " && cp " + sh_word(binary) + " " +
               sh_word(copy.binary) + " && cp -L " + sh_word(libraryDir) + "/lib*.so* " + sh_word(lib) +
               " && chmod -R a+rX " + sh_word(bin) + " " + sh_word(lib));
  return copy;
}

void Workspace::script_double(const std::string &script) {
  write_file(root_ + "/double.script", script);
  set_env("VAULTCRYPT_DOUBLE_SCRIPT", root_ + "/double.script");
  set_env("VAULTCRYPT_DOUBLE_LOG", root_ + "/double.log");
}

std::string Workspace::double_log() const {
  const std::string path = root_ + "/double.log";
  return path_exists(path) ? read_file(path) : std::string();
}

RunResult Workspace::run_harness(const std::vector<std::string> &args, Library library) {
  return run_program(harness_binary(), args,
                     library == Library::StandIn ? vaultcrypt_standin_dir() : vaultcrypt_double_dir());
}

RunResult Workspace::run_program(const std::string &binary, const std::vector<std::string> &args,
                                 const std::string &libraryDir, const std::string &argv0) {
  Started started = start_program(binary, args, libraryDir, argv0);
  return finish(started);
}

// Returns as soon as the process is forked. A program that cannot be started therefore shows up
// later, as exit status 127 from finish. The caller holds the two reading ends and the process
// until finish is called.
Workspace::Started Workspace::start_program(const std::string &binary,
                                            const std::vector<std::string> &args,
                                            const std::string &libraryDir,
                                            const std::string &argv0) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps other programs from inheriting the writing ends, which would put off the
  // end of file that finish waits for.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argvStrings = program_words(binary);
  const std::string file = argvStrings.front();
  // With the four words emulator, -0, binary, binary, index 2 is replaced and the last word still
  // names the file.
  if (!argv0.empty()) {
    // The program's own argv[0]: the first word, or the emulator's -0 operand.
    argvStrings[argvStrings.size() == 1 ? 0 : argvStrings.size() - 2] = argv0;
  }
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &arg : argvStrings) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (ownProcessGroup_) {
      setpgid(0, 0);
    }
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull < 0 || dup2(devNull, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0 ||
        chdir(work().c_str()) != 0) {
      _exit(127);
    }
    setenv("VAULTCRYPT_STORE", store().c_str(), 1);
    setenv("LD_LIBRARY_PATH", libraryDir.c_str(), 1);
    // Set last, so that a test's own values win over the two above.
    for (const auto &[name, value] : env_) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    execv(file.c_str(), argv.data());
    std::perror("execv");
    _exit(127);
  }
  if (ownProcessGroup_) {
    setpgid(pid, pid); // as well, so that the group exists once we return
  }
  close(outPipe[1]);
  close(errPipe[1]);
  return Started{pid, outPipe[0], errPipe[0], ownProcessGroup_};
}

// WNOWAIT leaves the process to be reaped by finish. waitid also returns 0 when nothing has ended,
// but then si_pid stays 0, hence the comparison.
bool Workspace::has_exited(const Started &started) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == started.pid;
}

RunResult Workspace::finish(Started &started) { return finish(started, std::chrono::milliseconds(-1)); }

// Reads both pipes together, so that the program cannot get stuck on a full one while the other is
// awaited, and then reaps it. When the limit runs out the program is killed, and its output up to
// then is still returned. A negative limit waits without end.
RunResult Workspace::finish(Started &started, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  RunResult result;
  pollfd fds[2] = {{started.outFd, POLLIN, 0}, {started.errFd, POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open = 2;
  const bool bounded = limit.count() >= 0;
  auto deadline = Clock::now() + limit;
  bool killed = false;
  while (open > 0) {
    int timeout = -1;
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A deadline passed by 30 ms would give -30, which poll takes as no limit at all; 0 makes it
      // just look.
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("poll failed");
    }
    if (ready == 0) {
      if (killed) {
        // Something outside the program's reach keeps the output open.
        for (auto &fd : fds) {
          if (fd.fd >= 0) {
            close(fd.fd);
            fd.fd = -1;
          }
        }
        break;
      }
      result.timedOut = true;
      // A negative number addresses the whole process group, so the program's children in it end
      // too.
      kill(started.ownGroup ? -started.pid : started.pid, SIGKILL);
      killed = true;
      deadline = Clock::now() + std::chrono::seconds(2);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed writing end may report POLLHUP without POLLIN, and read must then see the end of
      // file.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char chunk[4096];
        const ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
        if (got > 0) {
          sinks[i]->append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  int status = 0;
  while (waitpid(started.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error("waitpid failed");
    }
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  // The process number may be used again once reaped, so started must not keep it.
  started = Started{};
  return result;
}

} // namespace testsupport
