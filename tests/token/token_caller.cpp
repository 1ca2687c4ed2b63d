// Calls the key-store library in a process of its own, once per operation
// named on the command line, and prints one line per call:
//   cert:ID                  -> cert ID STATUS HEX
//   sign:KEY:TYPE:HEXDIGEST  -> sign KEY TYPE STATUS HEX
//   decrypt:KEY:PATH         -> decrypt KEY STATUS HEX
//   store:NAME               -> store NAME   (VAULTCRYPT_STORE set to $NAME
//                                             for the operations after it)
//   exit-handlers            -> exit-handlers N  (the exit handlers that the
//                                             key-store library has registered
//                                             so far, atexit's included)
// HEX is the result in lowercase hex, empty unless STATUS is 0. Operations
// after --after-exit run from an exit handler registered before the first
// call, so after the library's own exit handler. With --threads N first, N
// threads repeat the operations until the program ends, which it does by
// returning from main once each thread has been through them once; a thread
// that gets a result other than its first one or status 6 (the library shut
// down at exit) ends the process with status 3. With --forks N first, one
// thread repeats the operations while the main thread forks N children in
// turn: the even ones run the operations once and print their lines after
// "child I ", the odd ones only exit; each child is waited for, at most 10
// seconds, and reported as "child I exit STATUS" (-1: ended by a signal) or
// "child I hung" (then killed, and no more children are forked).
#include "operation_words.h"
#include "vaultcrypt.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kCapacity = 8192;

struct Result {
  std::string line; // as printed
  vaultcrypt_status status = 0;
  std::string bytes;
};

using testsupport::fields_of;
using testsupport::from_hex;

std::atomic<unsigned long> libraryExitHandlers{0};

} // namespace

// Every exit handler of the program and its libraries is registered through
// __cxa_atexit (atexit and AddressSanitizer's atexit call it with the
// handler itself): passed on, and counted when the handler lies in the
// key-store library.
extern "C" int __cxa_atexit(void (*function)(void *), void *argument, void *dso) {
  using Register = int (*)(void (*)(void *), void *, void *);
  static const Register next = [] {
    void *symbol = dlsym(RTLD_NEXT, "__cxa_atexit");
    Register found = nullptr;
    static_assert(sizeof symbol == sizeof found, "function and object pointers differ");
    __builtin_memcpy(&found, &symbol, sizeof symbol);
    return found;
  }();
  void *code = nullptr;
  static_assert(sizeof code == sizeof function, "function and object pointers differ");
  __builtin_memcpy(&code, &function, sizeof code);
  Dl_info info{};
  if (dladdr(code, &info) != 0 && info.dli_fname != nullptr &&
      std::strstr(info.dli_fname, "libvaultcrypt") != nullptr) {
    ++libraryExitHandlers;
  }
  return next != nullptr ? next(function, argument, dso) : -1;
}

namespace {

// Runs one operation; false when op is not one.
bool call(const std::string &op, Result &result) {
  const std::vector<std::string> f = fields_of(op);
  std::vector<std::uint8_t> buffer(kCapacity);
  std::uint32_t length = kCapacity;
  char head[64];
  if (f[0] == "cert" && f.size() == 2) {
    const auto id = static_cast<std::uint8_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    std::snprintf(head, sizeof head, "cert %u", static_cast<unsigned>(id));
    result.status = getCertificateFromSecureStorage(id, buffer.data(), &length);
  } else if (f[0] == "sign" && f.size() == 4) {
    const auto key = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    const auto type = static_cast<std::uint8_t>(std::strtoul(f[2].c_str(), nullptr, 10));
    std::vector<std::uint8_t> digest = from_hex(f[3]);
    digest.resize(digest.size() < 64 ? 64 : digest.size()); // whatever the type reads
    std::snprintf(head, sizeof head, "sign %u %u", static_cast<unsigned>(key), static_cast<unsigned>(type));
    result.status = signDigestDataWithRsaSsaV15(key, digest.data(), type, buffer.data(), &length);
  } else if (f[0] == "decrypt" && f.size() == 3) {
    const auto key = static_cast<std::uint32_t>(std::strtoul(f[1].c_str(), nullptr, 10));
    std::ifstream file(f[2], std::ios::binary);
    if (!file) {
      return false;
    }
    const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
    std::snprintf(head, sizeof head, "decrypt %u", static_cast<unsigned>(key));
    result.status = decryptDataWithRsaEsV15(key, input.data(), static_cast<std::uint32_t>(input.size()),
                                            buffer.data(), &length);
  } else if (f[0] == "exit-handlers" && f.size() == 1) {
    result = Result{"exit-handlers " + std::to_string(libraryExitHandlers.load()), VAULTCRYPT_OK, ""};
    return true;
  } else if (f[0] == "store" && f.size() == 2) {
    const char *store = std::getenv(f[1].c_str());
    if (store == nullptr || setenv("VAULTCRYPT_STORE", store, 1) != 0) {
      return false;
    }
    result = Result{"store " + f[1], VAULTCRYPT_OK, ""};
    return true;
  } else {
    return false;
  }
  result.bytes.clear();
  result.line = std::string(head) + " " + std::to_string(result.status) + " ";
  if (result.status == VAULTCRYPT_OK) {
    for (std::uint32_t i = 0; i < length && i < buffer.size(); ++i) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", buffer[i]);
      result.line += hex;
      result.bytes += static_cast<char>(buffer[i]);
    }
  }
  return true;
}

bool run_and_print(const std::vector<std::string> &ops, const std::string &prefix = "") {
  for (const std::string &op : ops) {
    Result result;
    if (!call(op, result)) {
      std::fprintf(stderr, "token_caller: cannot run %s\n", op.c_str());
      return false;
    }
    std::printf("%s%s\n", prefix.c_str(), result.line.c_str());
    std::fflush(stdout);
  }
  return true;
}

std::vector<std::string> afterExit;

void run_after_exit() {
  if (!run_and_print(afterExit)) {
    _exit(2);
  }
}

std::atomic<int> threadsThrough{0};

void repeat(const std::vector<std::string> &ops) {
  std::vector<Result> first(ops.size());
  for (bool once = true;; once = false) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      Result result;
      if (!call(ops[i], result)) {
        _exit(2);
      }
      if (once) {
        first[i] = result;
        if (result.status != VAULTCRYPT_OK) {
          _exit(3);
        }
      } else if (result.status != VAULTCRYPT_ERR_STORAGE && result.line != first[i].line) {
        _exit(3);
      }
    }
    if (once) {
      ++threadsThrough;
    }
  }
}

// Forks children while a thread repeats ops (see the top of the file).
int fork_while_calling(int children, const std::vector<std::string> &ops) {
  std::thread(repeat, ops).detach();
  while (threadsThrough.load() < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < children; ++i) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
      return 2;
    }
    if (child == 0) {
      const bool ran = i % 2 != 0 || run_and_print(ops, "child " + std::to_string(i) + " ");
      std::exit(ran ? 0 : 2);
    }
    int status = 0;
    pid_t ended = 0;
    for (int waited = 0; waited < 10000 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ended != child) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      std::printf("child %d hung\n", i);
      break;
    } else {
      std::printf("child %d exit %d\n", i, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
  }
  std::fflush(stdout);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  int first = 1;
  int threads = 0;
  if (argc > 2 && std::string(argv[1]) == "--threads") {
    threads = std::atoi(argv[2]);
    first = 3;
  }
  if (argc > 2 && std::string(argv[1]) == "--forks") {
    return fork_while_calling(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  }
  std::vector<std::string> ops;
  bool late = false;
  for (int i = first; i < argc; ++i) {
    if (std::string(argv[i]) == "--after-exit") {
      late = true;
    } else {
      (late ? afterExit : ops).push_back(argv[i]);
    }
  }
  if (!afterExit.empty() && std::atexit(run_after_exit) != 0) {
    return 2;
  }
  if (threads > 0) {
    for (int i = 0; i < threads; ++i) {
      std::thread(repeat, ops).detach();
    }
    while (threadsThrough.load() < threads) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0; // while the threads go on calling
  }
  return run_and_print(ops) ? 0 : 2;
}
