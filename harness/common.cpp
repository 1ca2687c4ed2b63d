#include "harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

std::string decryptKeyFile;
std::string decryptCertificateFile;
std::string fileToDecrypt;

const char *const kSeparatorLine =
    "##########################################################################################"
    "################################";

void print_separator_line() { std::puts(kSeparatorLine); }

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) != -1; }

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

void run_shell_command(const std::string &command) {
  std::fflush(stdout);
  // The command's own output and status are the verdict; the status of
  // system() itself is not looked at.
  (void)!std::system(command.c_str());
}

std::uint32_t usable_length(const char *lengthName, std::uint32_t reported, std::uint32_t capacity) {
  if (reported <= capacity) {
    return reported;
  }
  std::printf("%s %u exceeds the buffer of %u bytes: only %u bytes used\n", lengthName, reported,
              capacity, capacity);
  return capacity;
}
