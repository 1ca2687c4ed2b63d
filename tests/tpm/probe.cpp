// Calls the key-store library in one process, once per operation named on
// the command line, and prints one line per call:
//   cert:ID                  -> cert ID STATUS HEX
//   sign:KEY:TYPE:HEXDIGEST  -> sign KEY TYPE STATUS HEX
//   decrypt:KEY:PATH         -> decrypt KEY STATUS HEX
//   child:OP                 -> "child " and OP's line: OP run in a forked
//                               child, which the process waits for
// HEX is the result in lowercase hex, empty unless STATUS is 0. The library
// keeps its state between the calls, as it does in the harness. With -t as
// the first argument every line ends in " us=N" instead: the call's wall-clock
// time in microseconds (the first call's includes the library's set-up).
#include "operation_words.h"
#include "vaultcrypt.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kCapacity = 8192;
bool timing = false;
std::chrono::steady_clock::time_point callStart;

void print_result(vaultcrypt_status status, const std::vector<std::uint8_t> &buffer,
                  std::uint32_t length) {
  const auto elapsed = std::chrono::steady_clock::now() - callStart;
  std::printf(" %u ", static_cast<unsigned>(status));
  if (timing) {
    std::printf("us=%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    return;
  }
  if (status == VAULTCRYPT_OK) {
    for (std::uint32_t i = 0; i < length && i < buffer.size(); ++i) {
      std::printf("%02x", buffer[i]);
    }
  }
  std::putchar('\n');
}

using testsupport::fields_of;
using testsupport::from_hex;

bool run(const std::string &op) {
  if (op.rfind("child:", 0) == 0) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
      return false;
    }
    if (child == 0) {
      std::printf("child ");
      const bool ran = run(op.substr(6));
      std::fflush(stdout);
      // Ends as a program does, with the library's clean-up at exit.
      std::exit(ran ? 0 : 2);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const std::vector<std::string> f = fields_of(op);
  std::vector<std::uint8_t> buffer(kCapacity);
  std::uint32_t length = kCapacity;
  if (f[0] == "cert" && f.size() == 2) {
    const auto id = static_cast<std::uint8_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    std::printf("cert %u", static_cast<unsigned>(id));
    callStart = std::chrono::steady_clock::now();
    const vaultcrypt_status status = getCertificateFromSecureStorage(id, buffer.data(), &length);
    print_result(status, buffer, length);
  } else if (f[0] == "sign" && f.size() == 4) {
    const auto key = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    const auto type = static_cast<std::uint8_t>(std::strtoul(f[2].c_str(), nullptr, 10));
    // At least 64 bytes, whatever the type reads.
    std::vector<std::uint8_t> digest = from_hex(f[3]);
    digest.resize(digest.size() < 64 ? 64 : digest.size());
    std::printf("sign %u %u", static_cast<unsigned>(key), static_cast<unsigned>(type));
    callStart = std::chrono::steady_clock::now();
    const vaultcrypt_status status =
        signDigestDataWithRsaSsaV15(key, digest.data(), type, buffer.data(), &length);
    print_result(status, buffer, length);
  } else if (f[0] == "decrypt" && f.size() == 3) {
    const auto key = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    std::ifstream file(f[2], std::ios::binary);
    if (!file) {
      return false;
    }
    const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
    std::printf("decrypt %u", static_cast<unsigned>(key));
    callStart = std::chrono::steady_clock::now();
    const vaultcrypt_status status = decryptDataWithRsaEsV15(
        key, input.data(), static_cast<std::uint32_t>(input.size()), buffer.data(), &length);
    print_result(status, buffer, length);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

} // namespace

int main(int argc, char **argv) {
  int first = 1;
  if (argc > 1 && std::string(argv[1]) == "-t") {
    timing = true;
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    if (!run(argv[i])) {
      std::fprintf(stderr, "probe: cannot run %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
