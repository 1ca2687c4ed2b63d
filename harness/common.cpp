/*
 * Runs shell commands, handles result files and bounds reported lengths for the tests, and holds
 * the file paths they share. Problems are both printed to the console and passed to the report.
 * Writing a result starts by discarding the old file, so a later comparison does not take an
 * earlier run's output for this one's. Cross-checks go through the plain command runner and add a
 * failure when the exit status is not 0.
 */
#include "harness.h"
#include "junit_report.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

std::string decryptKeyFile;
std::string decryptCertificateFile;
// The decryption test overwrites this path with GeneratedData when it makes its own ciphertext.
std::string fileToDecrypt;

const char *const kSeparatorLine =
    "##########################################################################################"
    "################################";

void print_separator_line() { std::puts(kSeparatorLine); }

void open_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // F_GETFD only probes the descriptor and changes nothing; EBADF means it is closed.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number, fd, since those below it are open.
      const int opened = open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        close(opened);
      }
    }
  }
}

// Tests existence, not readability. A symbolic link whose target is gone counts as missing.
bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) != -1; }

// Makes the text one literal shell word: a'b becomes 'a'\''b', and an empty text becomes ''.
std::string shell_quote(const std::string &text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''"; // close the quote, an escaped quote, reopen
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

int run_shell_command(const std::string &command) {
  // The child writes to the same output directly, so text still buffered here would otherwise
  // appear after the command's own.
  std::fflush(stdout);
  const int status = std::system(command.c_str());
  int exitStatus = -1;
  if (status != -1 && WIFEXITED(status)) {
    exitStatus = WEXITSTATUS(status);
  } else if (status != -1 && WIFSIGNALED(status)) {
    // Follows the shell's convention: a command ended by signal 9 gives 137. -1 is left for a
    // command that could not be started.
    exitStatus = 128 + WTERMSIG(status);
  }
  report_command(command, exitStatus);
  return exitStatus;
}

int run_cross_check(const std::string &command) {
  const int exitStatus = run_shell_command(command);
  if (exitStatus != 0) {
    report_failure("cross-check", "exit status " + std::to_string(exitStatus) + ": " + command);
  }
  return exitStatus;
}

bool write_result_file(const std::string &name, const unsigned char *bytes, std::size_t size) {
  // Removed first: a file that cannot be truncated (read-only, or a link to a
  // device that refuses the bytes) must not survive as this run's result.
  if (!discard_result_file(name)) {
    return false;
  }
  bool written = false;
  {
    std::ofstream output(name, std::ios::binary | std::ios::trunc);
    if (output.is_open()) {
      output.write(reinterpret_cast<const char *>(bytes), static_cast<std::streamsize>(size));
      output.close(); // the last bytes reach the file here, and may fail here
      written = !output.fail();
    }
  }
  if (!written) {
    // Drops a partly written file, so callers that test for the name afterwards find one only if
    // it could not be removed.
    std::remove(name.c_str());
  }
  return written;
}

bool discard_result_file(const std::string &name) {
  // A file that was never there counts as discarded. errno is read only after remove has failed.
  return std::remove(name.c_str()) == 0 || errno == ENOENT;
}

// check names the step the caller leaves out, or is null when none is; the failure is recorded
// either way.
void report_unwritten(const std::string &name, const char *check) {
  if (check != nullptr) {
    std::printf("%s could not be written: %s left out\n", name.c_str(), check);
  } else {
    std::printf("%s could not be written\n", name.c_str());
  }
  report_failure("write", name + " could not be written");
}

void report_unremoved(const std::string &name, const char *check) {
  std::printf("%s of an earlier run could not be removed: %s left out\n", name.c_str(), check);
  report_failure("write", name + " of an earlier run could not be removed");
}

std::uint32_t usable_length(const char *lengthName, std::uint32_t reported, std::uint32_t capacity) {
  if (reported <= capacity) {
    return reported;
  }
  std::printf("%s %u exceeds the buffer of %u bytes: only %u bytes used\n", lengthName, reported,
              capacity, capacity);
  report_failure("length", std::string(lengthName) + " " + std::to_string(reported) +
                               " exceeds the buffer of " + std::to_string(capacity) + " bytes");
  return capacity;
}
