// Per-call cost of the stand-in key-store library on a PKCS#11 token beside
// its floor, and the one-time cost of a process's first call.
//
// The floor is the same token operation through raw PKCS#11 calls in this
// process, with the module initialized, a session logged in and the key
// handle already found: C_SignInit + C_Sign over the DigestInfo and digest,
// C_DecryptInit + C_Decrypt. The library does the same and its own work
// around it (settings, lock, key look-up, the copy out). Both sides use the
// same module instance and token; they run in pairs, alternating which goes
// first, each call timed on its own (wall clock and thread CPU time). The
// file store with the same key is measured in the same run, for comparison.
//
// The first call of a process, beside its floor: fresh processes (forked
// before this one loads the module) time the library's first signature, and
// others, in turns with them, the same signature through raw PKCS#11 calls
// from loading the module to C_Sign (C_Initialize, finding the slot that the
// URI names, C_OpenSession, C_Login and finding the key on the way): what
// every process that signs once must pay. The library's second signature
// shows what of its first is paid once.
//
//   token_bench [Google Benchmark options]
//   token_bench --first-call=library|floor
//       one first call in this process and nothing else, to count its
//       instructions: valgrind --tool=callgrind --toggle-collect='counted_first_call_*'
//
// Without VAULTCRYPT_STORE (a pkcs11: URI) and SOFTHSM2_CONF, it makes a
// SoftHSM2 token from the fixed test store in a scratch directory with
// scripts/provision-dev-token.sh.
#include "harness.h" // shell_quote
#include "paired.h"
#include "vaultcrypt.h"

#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using bench::Bytes;
using bench::kCapacity;
using Clock = std::chrono::steady_clock;


struct Setup {
  std::string uri;
  std::string fileStore = BENCH_FIXTURE_STORE;
  std::string module;
  std::string pin;
  CK_FUNCTION_LIST *p11 = nullptr;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  Bytes digest32;
  Bytes digest64;
  Bytes ciphertext; // of plaintext, made with certificate 0 by the OpenSSL tool
  Bytes plaintext;
};
Setup setup;

const Bytes kSha256Prefix = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const Bytes kSha512Prefix = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                             0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
Bytes digestInfo32;
Bytes digestInfo64;

double since_us(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The value of an "export NAME='value'" line.
std::string exported(const std::string &text, const std::string &name) {
  const std::string start = "export " + name + "='";
  const std::size_t at = text.find(start);
  const std::size_t end = at == std::string::npos ? at : text.find("'\n", at + start.size());
  return end == std::string::npos ? std::string() : text.substr(at + start.size(), end - at - start.size());
}

// The URI as p11-kit reads it, for the floor's own module, slot and login:
// the same parts that the library reads (token, slot and module attributes,
// module-path, pin-value or pin-source), percent-decoded, and the token
// matched by p11-kit as the library matches it.
struct UriDeleter {
  void operator()(P11KitUri *uri) const { p11_kit_uri_free(uri); }
};
std::unique_ptr<P11KitUri, UriDeleter> tokenUri;

bool parse_uri(const std::string &text) {
  tokenUri.reset(p11_kit_uri_new());
  return tokenUri != nullptr &&
         p11_kit_uri_parse(text.c_str(),
                           static_cast<P11KitUriType>(P11_KIT_URI_FOR_TOKEN | P11_KIT_URI_FOR_MODULE |
                                                      P11_KIT_URI_FOR_SLOT),
                           tokenUri.get()) == P11_KIT_URI_OK &&
         p11_kit_uri_any_unrecognized(tokenUri.get()) == 0;
}

// The file that a pin-source names, by the library's rules: file:/path,
// file:///path, file://localhost/path or /path.
std::string pin_file(std::string source) {
  if (source.rfind("file:", 0) == 0) {
    source.erase(0, 5);
    if (source.rfind("//", 0) == 0) {
      const std::size_t path = source.find('/', 2);
      const std::string host = source.substr(2, path == std::string::npos ? path : path - 2);
      if (path == std::string::npos || (!host.empty() && host != "localhost")) {
        return {};
      }
      source.erase(0, path);
    }
  }
  return source.rfind('/', 0) == 0 ? source : std::string();
}

// Makes a token from the test store unless one is given; learns the module
// and the PIN (for the floor's own login) from the URI.
bool make_token(std::string &scratch) {
  const char *store = std::getenv("VAULTCRYPT_STORE");
  if (store != nullptr && std::strncmp(store, "pkcs11:", 7) == 0) {
    setup.uri = store;
  } else {
    char pattern[] = "/tmp/token-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      return false;
    }
    scratch = pattern;
    const std::string command = shell_quote(BENCH_PROVISION_TOKEN_SCRIPT) + " " +
                                shell_quote(BENCH_FIXTURE_STORE) + " " + shell_quote(scratch + "/hsm") + " bench";
    std::FILE *pipe = popen(command.c_str(), "r");
    std::string out;
    char chunk[512];
    for (std::size_t got; pipe != nullptr && (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
      out.append(chunk, got);
    }
    if (pipe == nullptr || pclose(pipe) != 0) {
      return false;
    }
    setup.uri = exported(out, "VAULTCRYPT_STORE");
    setenv("SOFTHSM2_CONF", exported(out, "SOFTHSM2_CONF").c_str(), 1);
    setenv("VAULTCRYPT_STORE", setup.uri.c_str(), 1);
  }
  if (!parse_uri(setup.uri) || p11_kit_uri_get_module_path(tokenUri.get()) == nullptr) {
    return false;
  }
  setup.module = p11_kit_uri_get_module_path(tokenUri.get());
  const char *pinValue = p11_kit_uri_get_pin_value(tokenUri.get());
  const char *pinSource = p11_kit_uri_get_pin_source(tokenUri.get());
  if (pinValue != nullptr) {
    setup.pin = pinValue;
  } else if (pinSource != nullptr) {
    std::FILE *file = std::fopen(pin_file(pinSource).c_str(), "r");
    char line[256] = {};
    if (file == nullptr || std::fgets(line, sizeof line, file) == nullptr) {
      if (file != nullptr) {
        std::fclose(file);
      }
      return false;
    }
    std::fclose(file);
    setup.pin.assign(line, std::strcspn(line, "\n"));
  }
  return !setup.uri.empty() && !setup.module.empty() && !setup.pin.empty();
}

CK_FUNCTION_LIST *load(const std::string &module) {
  void *handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  void *symbol = handle != nullptr ? dlsym(handle, "C_GetFunctionList") : nullptr;
  CK_C_GetFunctionList get = nullptr;
  std::memcpy(&get, &symbol, sizeof get);
  CK_FUNCTION_LIST *list = nullptr;
  return get != nullptr && get(&list) == CKR_OK ? list : nullptr;
}

// The token's slot: the one whose slot and token the URI matches.
bool find_slot(CK_FUNCTION_LIST *p11, CK_SLOT_ID &slot) {
  const CK_SLOT_ID wanted = p11_kit_uri_get_slot_id(tokenUri.get());
  CK_SLOT_ID slots[64];
  CK_ULONG count = 64;
  if (p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) {
    return false;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO info{};
    if ((wanted == static_cast<CK_SLOT_ID>(-1) || wanted == slots[i]) &&
        p11->C_GetSlotInfo(slots[i], &slotInfo) == CKR_OK &&
        p11_kit_uri_match_slot_info(tokenUri.get(), &slotInfo) == 1 &&
        p11->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
        p11_kit_uri_match_token_info(tokenUri.get(), &info) == 1) {
      slot = slots[i];
      return true;
    }
  }
  return false;
}

bool floor_sign(const Bytes &digestInfo, Bytes &signature) {
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG size = signature.size();
  const bool ok =
      setup.p11->C_SignInit(setup.session, &mechanism, setup.key) == CKR_OK &&
      setup.p11->C_Sign(setup.session, const_cast<std::uint8_t *>(digestInfo.data()), digestInfo.size(),
                        signature.data(), &size) == CKR_OK;
  signature.resize(ok ? size : 0);
  return ok;
}

bool floor_decrypt(Bytes &plaintext) {
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG size = plaintext.size();
  const bool ok = setup.p11->C_DecryptInit(setup.session, &mechanism, setup.key) == CKR_OK &&
                  setup.p11->C_Decrypt(setup.session, setup.ciphertext.data(), setup.ciphertext.size(),
                                       plaintext.data(), &size) == CKR_OK;
  plaintext.resize(ok ? size : 0);
  return ok;
}

bool library_sign(std::uint8_t type, Bytes &signature) {
  std::uint32_t size = static_cast<std::uint32_t>(signature.size());
  const Bytes &digest = type == VAULTCRYPT_SIG_SHA256 ? setup.digest32 : setup.digest64;
  const bool ok = signDigestDataWithRsaSsaV15(0, digest.data(), type, signature.data(), &size) == VAULTCRYPT_OK;
  signature.resize(ok ? size : 0);
  return ok;
}

bool library_decrypt(Bytes &plaintext) {
  std::uint32_t size = static_cast<std::uint32_t>(plaintext.size());
  const bool ok = decryptDataWithRsaEsV15(0, setup.ciphertext.data(),
                                          static_cast<std::uint32_t>(setup.ciphertext.size()),
                                          plaintext.data(), &size) == VAULTCRYPT_OK;
  plaintext.resize(ok ? size : 0);
  return ok;
}

// The file store with the same key, for comparison; the library goes back
// to the token afterwards (one fresh set-up, outside the timing).
void file_store(benchmark::State &state, const std::function<bool(Bytes &)> &library) {
  setenv("VAULTCRYPT_STORE", setup.fileStore.c_str(), 1);
  Bytes out;
  double wall = 0;
  for (auto _ : state) {
    out.resize(kCapacity);
    const auto start = Clock::now();
    const bool ok = library(out);
    wall += since_us(start);
    if (!ok) {
      state.SkipWithError("operation failed");
      break;
    }
  }
  setenv("VAULTCRYPT_STORE", setup.uri.c_str(), 1);
  state.counters["library_us"] = state.iterations() == 0 ? 0 : wall / static_cast<double>(state.iterations());
}

double process_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
}

// In a fresh process: the first and second library signature, wall clock
// and the process's CPU time; microseconds, written to fd.
void time_first_calls(int fd) {
  Bytes out(kCapacity);
  double cpu = process_cpu_us();
  auto start = Clock::now();
  bool ok = library_sign(VAULTCRYPT_SIG_SHA256, out);
  const double first = since_us(start);
  const double firstCpu = process_cpu_us() - cpu;
  out.resize(kCapacity);
  cpu = process_cpu_us();
  start = Clock::now();
  ok = ok && library_sign(VAULTCRYPT_SIG_SHA256, out);
  const double second = since_us(start);
  const double secondCpu = process_cpu_us() - cpu;
  char line[160];
  const int size = std::snprintf(line, sizeof line, "%d %.1f %.1f %.1f %.1f\n", ok ? 1 : 0, first, firstCpu,
                                 second, secondCpu);
  (void)!write(fd, line, static_cast<std::size_t>(size));
}

// In a fresh process: the same first signature through raw PKCS#11 calls,
// the floor of a first call: load the module, C_Initialize, find the slot
// whose token the URI names, C_OpenSession, C_Login, find the key,
// C_SignInit and C_Sign; wall clock and the process's CPU time of the
// whole, and the wall clock of its steps; microseconds, written to fd.
bool raw_first_call(double (&steps)[5]) { // load, initialize, slot and session, login, key and signature
  auto start = Clock::now();
  CK_FUNCTION_LIST *p11 = load(setup.module);
  steps[0] = since_us(start);
  bool ok = p11 != nullptr;
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  start = Clock::now();
  ok = ok && p11->C_Initialize(&args) == CKR_OK;
  steps[1] = since_us(start);
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  start = Clock::now();
  ok = ok && find_slot(p11, slot) &&
       p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK;
  steps[2] = since_us(start);
  start = Clock::now();
  ok = ok && p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(setup.pin.data()),
                          setup.pin.size()) == CKR_OK;
  steps[3] = since_us(start);
  start = Clock::now();
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_BYTE id = 0;
  CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, &id, 1}};
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  CK_ULONG found = 0;
  ok = ok && p11->C_FindObjectsInit(session, pattern, 2) == CKR_OK &&
       p11->C_FindObjects(session, &key, 1, &found) == CKR_OK && found == 1 &&
       p11->C_FindObjectsFinal(session) == CKR_OK;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  Bytes signature(kCapacity);
  CK_ULONG size = signature.size();
  ok = ok && p11->C_SignInit(session, &mechanism, key) == CKR_OK &&
       p11->C_Sign(session, digestInfo32.data(), digestInfo32.size(), signature.data(), &size) == CKR_OK &&
       size == 256;
  steps[4] = since_us(start);
  return ok;
}

void time_raw_first_call(int fd) {
  double steps[5] = {0, 0, 0, 0, 0};
  const double cpu = process_cpu_us();
  const auto whole = Clock::now();
  const bool ok = raw_first_call(steps);
  const double total = since_us(whole);
  const double totalCpu = process_cpu_us() - cpu;
  char line[200];
  const int length = std::snprintf(line, sizeof line, "%d %.1f %.1f %.1f %.1f %.1f %.1f %.1f\n", ok ? 1 : 0,
                                   total, totalCpu, steps[0], steps[1], steps[2], steps[3], steps[4]);
  (void)!write(fd, line, static_cast<std::size_t>(length));
}

// One first call in this process, for an instruction count
// (--first-call=library|floor): callgrind collects inside these alone.
extern "C" __attribute__((noinline)) bool counted_first_call_library() {
  Bytes out(kCapacity);
  return library_sign(VAULTCRYPT_SIG_SHA256, out);
}
extern "C" __attribute__((noinline)) bool counted_first_call_floor() {
  double steps[5] = {};
  return raw_first_call(steps);
}

// Runs measure in a forked child; returns its line.
std::string in_fresh_process(void (*measure)(int)) {
  int fds[2];
  if (pipe(fds) != 0) {
    return {};
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    measure(fds[1]);
    std::exit(0); // finalizes, as a program does
  }
  close(fds[1]);
  std::string line;
  char chunk[256];
  for (ssize_t got; pid > 0 && (got = read(fds[0], chunk, sizeof chunk)) > 0;) {
    line.append(chunk, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0) {
    waitpid(pid, &status, 0);
  }
  return line;
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The first call, library and floor, each in fresh processes forked before
// this one loads the module, in turns so that the load on a shared machine
// falls on both alike.
bool one_time_costs() {
  constexpr int kRuns = 101;
  enum { kFirst, kFirstCpu, kSecond, kSecondCpu, kRaw, kRawCpu, kLoad, kInitialize, kSession, kLogin, kSign };
  std::vector<double> figures[kSign + 1];
  for (int run = 0; run < kRuns; ++run) {
    int ok = 0;
    double f[4] = {};
    const std::string library = in_fresh_process(time_first_calls);
    if (std::sscanf(library.c_str(), "%d %lf %lf %lf %lf", &ok, &f[0], &f[1], &f[2], &f[3]) != 5 || ok != 1) {
      std::fprintf(stderr, "token_bench: a first call failed\n");
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      figures[kFirst + i].push_back(f[i]);
    }
    double r[7] = {};
    const std::string raw = in_fresh_process(time_raw_first_call);
    if (std::sscanf(raw.c_str(), "%d %lf %lf %lf %lf %lf %lf %lf", &ok, &r[0], &r[1], &r[2], &r[3], &r[4], &r[5],
                    &r[6]) != 8 ||
        ok != 1) {
      std::fprintf(stderr, "token_bench: a raw first call failed\n");
      return false;
    }
    for (int i = 0; i < 7; ++i) {
      figures[kRaw + i].push_back(r[i]);
    }
  }
  const auto m = [&](int i) { return median(figures[i]); };
  // Each library process beside the floor's process that followed it.
  const auto paired = [&](int library, int floor) {
    std::vector<double> ratios;
    for (int run = 0; run < kRuns; ++run) {
      ratios.push_back(figures[library][run] / figures[floor][run]);
    }
    return median(ratios);
  };
  std::printf("first call of a fresh process, medians of %d processes each, taken in turns, microseconds\n", kRuns);
  std::printf("  %-66s %9s %9s\n", "", "wall", "cpu");
  std::printf("  %-66s %9.1f %9.1f\n", "floor: the same signature through raw PKCS#11 calls, load to C_Sign",
              m(kRaw), m(kRawCpu));
  std::printf("  %-66s %9.1f %9.1f\n", "library: first signature", m(kFirst), m(kFirstCpu));
  std::printf("  %-66s %9.3f %9.3f\n", "ratio of the medians, library / floor (goal: at most 1.05)",
              m(kFirst) / m(kRaw), m(kFirstCpu) / m(kRawCpu));
  std::printf("  %-66s %9.3f %9.3f\n", "median of the ratios of each pair of processes", paired(kFirst, kRaw),
              paired(kFirstCpu, kRawCpu));
  std::printf("  %-66s %9.1f %9.1f\n", "library: second signature, same process", m(kSecond), m(kSecondCpu));
  std::printf("  floor's steps (wall): load module %.1f, C_Initialize %.1f, find slot + C_OpenSession %.1f, "
              "C_Login %.1f, find key + sign %.1f\n\n",
              m(kLoad), m(kInitialize), m(kSession), m(kLogin), m(kSign));
  return true;
}

// The digests, their DigestInfo encodings and the plaintext.
void make_inputs() {
  for (int i = 0; i < 64; ++i) {
    setup.digest64.push_back(static_cast<std::uint8_t>(0xA5 ^ (i * 7)));
  }
  setup.digest32.assign(setup.digest64.begin(), setup.digest64.begin() + 32);
  digestInfo32 = kSha256Prefix;
  digestInfo32.insert(digestInfo32.end(), setup.digest32.begin(), setup.digest32.end());
  digestInfo64 = kSha512Prefix;
  digestInfo64.insert(digestInfo64.end(), setup.digest64.begin(), setup.digest64.end());
  for (int i = 0; i < 32; ++i) {
    setup.plaintext.push_back(static_cast<std::uint8_t>('0' + i));
  }
}

// Opens the floor's own session on the module the library uses, finds the
// key, makes the ciphertext and checks that both sides give the same bytes.
bool prepare() {
  setup.p11 = load(setup.module);
  if (setup.p11 == nullptr) {
    std::fprintf(stderr, "token_bench: cannot load %s\n", setup.module.c_str());
    return false;
  }
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV initialized = setup.p11->C_Initialize(&args);
  CK_SLOT_ID slot = 0;
  if ((initialized != CKR_OK && initialized != CKR_CRYPTOKI_ALREADY_INITIALIZED) || !find_slot(setup.p11, slot) ||
      setup.p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &setup.session) != CKR_OK) {
    std::fprintf(stderr, "token_bench: cannot open a session on the token\n");
    return false;
  }
  const CK_RV login = setup.p11->C_Login(setup.session, CKU_USER,
                                         reinterpret_cast<CK_UTF8CHAR *>(setup.pin.data()), setup.pin.size());
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  CK_BYTE id = 0;
  CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, &id, 1}};
  CK_ULONG found = 0;
  if ((login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) ||
      setup.p11->C_FindObjectsInit(setup.session, pattern, 2) != CKR_OK ||
      setup.p11->C_FindObjects(setup.session, &setup.key, 1, &found) != CKR_OK || found != 1 ||
      setup.p11->C_FindObjectsFinal(setup.session) != CKR_OK) {
    std::fprintf(stderr, "token_bench: cannot log in or find key 0\n");
    return false;
  }

  // The ciphertext, with the OpenSSL tool and the certificate on the token.
  Bytes certificate(kCapacity);
  std::uint32_t certificateLen = kCapacity;
  if (getCertificateFromSecureStorage(0, certificate.data(), &certificateLen) != VAULTCRYPT_OK) {
    std::fprintf(stderr, "token_bench: cannot read certificate 0\n");
    return false;
  }
  char dir[] = "/tmp/token-bench-data.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    return false;
  }
  const std::string base = dir;
  std::FILE *out = std::fopen((base + "/cert.der").c_str(), "wb");
  std::FILE *plain = std::fopen((base + "/plain").c_str(), "wb");
  const bool written = out != nullptr && plain != nullptr &&
                       std::fwrite(certificate.data(), 1, certificateLen, out) == certificateLen &&
                       std::fwrite(setup.plaintext.data(), 1, setup.plaintext.size(), plain) == setup.plaintext.size();
  if (out != nullptr) {
    std::fclose(out);
  }
  if (plain != nullptr) {
    std::fclose(plain);
  }
  const std::string encrypt = "openssl pkeyutl -encrypt -certin -inkey " + shell_quote(base + "/cert.der") +
                              " -keyform DER -in " + shell_quote(base + "/plain") + " -out " +
                              shell_quote(base + "/cipher");
  if (!written || std::system(encrypt.c_str()) != 0) {
    return false;
  }
  std::FILE *cipher = std::fopen((base + "/cipher").c_str(), "rb");
  setup.ciphertext.resize(512);
  setup.ciphertext.resize(cipher != nullptr ? std::fread(setup.ciphertext.data(), 1, 512, cipher) : 0);
  if (cipher != nullptr) {
    std::fclose(cipher);
  }
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);

  for (const std::uint8_t type : {VAULTCRYPT_SIG_SHA256, VAULTCRYPT_SIG_SHA512}) {
    const Bytes &digestInfo = type == VAULTCRYPT_SIG_SHA256 ? digestInfo32 : digestInfo64;
    if (!bench::sides_agree(
            "token_bench", "sign type " + std::to_string(type),
            [type](Bytes &out) { return library_sign(type, out); },
            [&digestInfo](Bytes &out) { return floor_sign(digestInfo, out); })) {
      return false;
    }
  }
  return bench::sides_agree("token_bench", "decrypt", library_decrypt, floor_decrypt, &setup.plaintext);
}

} // namespace

int main(int argc, char **argv) {
  const std::string firstCall = argc == 2 && std::strncmp(argv[1], "--first-call=", 13) == 0 ? argv[1] + 13 : "";
  if (firstCall.empty() && !bench::initialize(argc, argv)) {
    return 2;
  }
  std::string scratch;
  if (!make_token(scratch)) {
    std::fprintf(stderr, "token_bench: no token (VAULTCRYPT_STORE, or provisioning failed)\n");
    return 1;
  }
  make_inputs();
  if (!firstCall.empty()) {
    const bool ok = firstCall == "library"  ? counted_first_call_library()
                    : firstCall == "floor" ? counted_first_call_floor()
                                           : false;
    std::printf("first call (%s): %s\n", firstCall.c_str(), ok ? "signed" : "FAILED");
    if (!scratch.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(scratch, ignored);
    }
    return ok ? 0 : 1;
  }
  // Before this process loads the module, so that the children start fresh.
  const bool measured = one_time_costs();
  const bool prepared = measured && prepare();
  if (prepared) {
    benchmark::RegisterBenchmark("token_sign_type4", [](benchmark::State &state) {
      bench::paired(state, [](Bytes &out) { return library_sign(VAULTCRYPT_SIG_SHA256, out); },
             [](Bytes &out) { return floor_sign(digestInfo32, out); });
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("token_sign_type6", [](benchmark::State &state) {
      bench::paired(state, [](Bytes &out) { return library_sign(VAULTCRYPT_SIG_SHA512, out); },
             [](Bytes &out) { return floor_sign(digestInfo64, out); });
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("token_decrypt", [](benchmark::State &state) {
      bench::paired(state, library_decrypt, floor_decrypt);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("file_sign_type4", [](benchmark::State &state) {
      file_store(state, [](Bytes &out) { return library_sign(VAULTCRYPT_SIG_SHA256, out); });
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("file_decrypt", [](benchmark::State &state) {
      file_store(state, library_decrypt);
    })->Unit(benchmark::kMicrosecond);
    bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratios(reporter, "medians of the repetitions, microseconds per call; floor = raw PKCS#11 "
                                  "calls with the key handle found; ratio = library / floor (goal: at most "
                                  "1.10)");
  }
  benchmark::Shutdown();
  if (!scratch.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  }
  return prepared ? 0 : 1;
}
