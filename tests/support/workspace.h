// Runs the real programs in a scratch directory, the way an engineer would:
// a key store, a work directory as the current directory, a chosen
// implementation of the platform library, and everything the program says
// captured.
#ifndef TEST_SUPPORT_WORKSPACE_H
#define TEST_SUPPORT_WORKSPACE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  std::string out;
  std::string err;
  int exitStatus = -1; // exit code, or -1 when the process did not exit normally
  int termSignal = 0;  // the signal that ended it, 0 when it exited
  bool timedOut = false; // it outlived its deadline and was killed
};

// Which build of a platform library a program runs against.
enum class Library { StandIn, Double };

std::string read_file(const std::string &path);

// Single-quotes text as one word for /bin/sh (the tests' own quoting, kept
// apart from the program's).
std::string sh_word(const std::string &text);

// Runs a command through /bin/sh in the test's own process and returns what
// it wrote to standard output (append 2>&1 to the command for standard error)
// and whether it exited with 0.
struct ShellResult {
  std::string out;
  bool ok = false;
};
ShellResult shell(const std::string &command);
void write_file(const std::string &path, const std::string &content);
bool path_exists(const std::string &path);

// Lowercase hex of bytes with a newline after every perLine-th byte, as the
// harness dumps them (the newline that closes a dump is not included).
std::string hex_dump(const std::string &bytes, std::size_t perLine);

// The banner and usage lines that start every harness run.
std::string harness_banner(const std::string &argv0);

// The part of out from the line that starts with heading up to and including
// the next separator line; empty when there is none.
std::string section(const std::string &out, const std::string &heading);

// The lines of text that start with prefix, each with its newline.
std::string lines_starting_with(const std::string &text, const std::string &prefix);

// How often what occurs in text (occurrences may overlap).
std::size_t count(const std::string &text, const std::string &what);

// The 32 bytes that the decryption test writes to DecryptData and encrypts:
// the characters '0' to 'O'.
std::string decryption_test_data();

// The lines that open the decryption test's section of the console.
std::string decryption_header();

// The harness's console text with the hex dump of the ciphertext that the
// OpenSSL tool made for the decryption test (random by its padding) replaced
// by "<ciphertext>\n": the lines of hex after "Reading file GeneratedData of
// size N". Text without that dump comes back as it is; found, when given,
// tells which.
std::string without_ciphertext(const std::string &text, bool *found = nullptr);

extern const std::string kSeparator; // the separator line with its newline

// Polls condition until it holds or limit has passed; returns its last value.
bool wait_until(const std::function<bool()> &condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// True when nobody holds a flock(2) lock on path (a missing file is free).
// Takes the lock for a moment to find out: do not ask while another process
// may be trying to take it without waiting.
bool lock_is_free(const std::string &path);

// The words that start a program: the program itself, or in a cross build,
// for a program of the target's architecture, the emulator with its options
// followed by the program. Runs through here start programs the same way;
// a shell command line that starts one uses them too ("exec "$@"").
std::vector<std::string> program_words(const std::string &binary);

// Whether the programs of this build run under an emulator (qemu-user):
// started through it (program_words), or inside a root of the target's
// architecture whose programs the kernel hands to it (scripts/run-in-root.sh
// says so in TESTSUPPORT_QEMU_USER). Such runs are slower, and qemu-user
// differs from a kernel in a few ways that tests allow for.
bool under_emulator();

// The arguments of /bin/sh that run binary with args through script, a
// shell script that ends in exec "$@" (after a trap, a limit or a
// redirection): "$@" is the program, started as program_words says, with its
// arguments, which the shell passes on without reading them.
std::vector<std::string> through_shell(const std::string &script, const std::string &binary,
                                       const std::vector<std::string> &args);

// The arguments of runuser(1) (kRunuser) that run binary with args as user,
// with group as the primary group and groups as the supplementary ones (empty:
// the user's own), through program_words.
inline const char kRunuser[] = "/usr/sbin/runuser";
struct RunAs {
  std::string user;
  std::string group;
  std::vector<std::string> groups;
};
std::vector<std::string> as_user(const RunAs &who, const std::string &binary, const std::vector<std::string> &args);

// Who must be able to reach a workspace. A checkout may lie in a folder that
// only its owner may enter (a 0700 home), and then so does the build tree.
enum class Reach {
  Owner,    // below the build tree (see others_may_change)
  EveryUser // below the system's temp folder, its root 0711, for runs as another user
};

// Whether a user other than this process's user and root could rename or
// replace what a folder on path (path itself and each folder above it)
// holds: the folder is another user's, or others may write it and it has no
// sticky bit. The stand-in lock refuses a lock file below such a folder, so
// an Owner workspace lies in the system's temp folder instead when the build
// tree does (a checkout made with umask 002 is group-writable).
bool others_may_change(const std::string &path);

class Workspace {
public:
  // An empty scratch directory with store/ and work/ in it (both 0700).
  explicit Workspace(Reach reach = Reach::Owner);
  ~Workspace(); // removes it
  Workspace(const Workspace &) = delete;
  Workspace &operator=(const Workspace &) = delete;

  const std::string &root() const { return root_; }
  std::string store() const { return root_ + "/store"; } // VAULTCRYPT_STORE
  std::string work() const { return root_ + "/work"; }   // current directory of a run
  std::string in_work(const std::string &name) const { return work() + "/" + name; }

  // Copies the fixed test store and its work files (key.der, cert.der,
  // file_1021, file_1024, file_1025) into the workspace.
  void provision_fixture();

  // Sets a variable in the environment of later runs; names the double's
  // script file when given as VAULTCRYPT_DOUBLE_SCRIPT, and so on.
  void set_env(const std::string &name, const std::string &value) { env_[name] = value; }

  // Later starts put the program in a process group of its own, with its
  // PID as the group's id, as a shell does with a job: signals can then go
  // to the program and everything it started at once.
  void set_own_process_group(bool own) { ownProcessGroup_ = own; }

  // A copy of a program and of the libraries in libraryDir, in bin/ and lib/
  // of the workspace, readable and executable by every user: for runs as
  // another user, who may not reach the build tree. Use with Reach::EveryUser.
  struct ProgramCopy {
    std::string binary;
    std::string libraryDir;
  };
  ProgramCopy copy_program(const std::string &binary, const std::string &libraryDir);

  // Writes the scripted double's script and routes its call log into the
  // workspace (see tests/doubles).
  void script_double(const std::string &script);
  std::string double_log() const;

  // Runs the harness (argv[0] is its path unless given) or the runner in
  // work/ with VAULTCRYPT_STORE pointing at store/.
  RunResult run_harness(const std::vector<std::string> &args, Library library = Library::StandIn);
  RunResult run_program(const std::string &binary, const std::vector<std::string> &args,
                        const std::string &libraryDir, const std::string &argv0 = "");

  // The same, started in the background: the test can act on the running
  // process (signals, locks) and then collect it with finish().
  struct Started {
    int pid = -1;
    int outFd = -1;
    int errFd = -1;
    bool ownGroup = false;
  };
  Started start_program(const std::string &binary, const std::vector<std::string> &args,
                        const std::string &libraryDir, const std::string &argv0 = "");
  static RunResult finish(Started &started);
  // The same, but a program still running after limit is killed (its whole
  // process group when it has one) and the result marked timedOut.
  static RunResult finish(Started &started, std::chrono::milliseconds limit);
  // True once the program has ended; it is collected by finish() all the same.
  static bool has_exited(const Started &started);

private:
  std::string root_;
  std::map<std::string, std::string> env_;
  bool ownProcessGroup_ = false;
};

// Build locations, set by the build.
const char *harness_binary();
const char *vaultcrypt_standin_dir();
const char *vaultcrypt_double_dir();
const char *fixtures_dir();
// The runner and the folders of the CAN access-control library's stand-in and
// scripted double.
const char *runner_binary();
const char *busguard_standin_dir();
const char *busguard_double_dir();

} // namespace testsupport

#endif
