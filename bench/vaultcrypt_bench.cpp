// Per-call cost of the stand-in key-store library beside its floor.
//
// Each library call (sign with types 4 and 6, decrypt) is measured beside
// the same RSA operation done directly through libcrypto in this process
// with the key already loaded: a fresh context per call, the same padding
// and digest settings, the same key. Both sides are checked to give the same
// bytes before anything is timed.
//
// The two sides run in pairs, alternating which goes first, and each call is
// timed on its own (wall clock and thread CPU time), so that a noisy, shared
// machine disturbs both sides alike. Every repetition reports the mean time
// per call of each side and their ratio; at the end the medians of the
// repetitions are printed side by side with the ratio library/floor.
//
//   vaultcrypt_bench [Google Benchmark options]
//
// The key store is $VAULTCRYPT_STORE, or the fixed test store when unset.
#include "vaultcrypt.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kKeyId = 0;
constexpr std::uint32_t kCapacity = 4096;

struct Setup {
  EVP_PKEY *key = nullptr; // the floor's key, loaded once
  Bytes digest32;
  Bytes digest64;
  Bytes ciphertext;
  Bytes plaintext;
};
Setup setup;

const EVP_MD *digest_of(std::uint8_t type) {
  return type == VAULTCRYPT_SIG_SHA256 ? EVP_sha256() : EVP_sha512();
}
const Bytes &digest_for(std::uint8_t type) {
  return type == VAULTCRYPT_SIG_SHA256 ? setup.digest32 : setup.digest64;
}

// The floor: one signature through libcrypto with the loaded key.
bool floor_sign(std::uint8_t type, Bytes &signature) {
  const Bytes &digest = digest_for(type);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, setup.key, nullptr);
  std::size_t size = signature.size();
  const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) > 0 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                  EVP_PKEY_CTX_set_signature_md(ctx, digest_of(type)) > 0 &&
                  EVP_PKEY_sign(ctx, signature.data(), &size, digest.data(), digest.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  signature.resize(ok ? size : 0);
  return ok;
}

// The floor: one decryption through libcrypto with the loaded key, with the
// library's settings (PKCS#1 v1.5, bad padding reported as a failure).
bool floor_decrypt(Bytes &plaintext) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, setup.key, nullptr);
  std::size_t size = plaintext.size();
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  if (ok) {
    EVP_PKEY_CTX_ctrl_str(ctx, "rsa_pkcs1_implicit_rejection", "0");
    ok = EVP_PKEY_decrypt(ctx, plaintext.data(), &size, setup.ciphertext.data(),
                          setup.ciphertext.size()) > 0;
  }
  EVP_PKEY_CTX_free(ctx);
  plaintext.resize(ok ? size : 0);
  return ok;
}

bool library_sign(std::uint8_t type, Bytes &signature) {
  std::uint32_t size = static_cast<std::uint32_t>(signature.size());
  const bool ok =
      signDigestDataWithRsaSsaV15(kKeyId, digest_for(type).data(), type, signature.data(), &size) ==
      VAULTCRYPT_OK;
  signature.resize(ok ? size : 0);
  return ok;
}

bool library_decrypt(Bytes &plaintext) {
  std::uint32_t size = static_cast<std::uint32_t>(plaintext.size());
  const bool ok = decryptDataWithRsaEsV15(kKeyId, setup.ciphertext.data(),
                                          static_cast<std::uint32_t>(setup.ciphertext.size()),
                                          plaintext.data(), &size) == VAULTCRYPT_OK;
  plaintext.resize(ok ? size : 0);
  return ok;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One iteration is one library call and one floor call, in alternating order.
template <typename Library, typename Floor>
void paired(benchmark::State &state, Library library, Floor floor) {
  struct Side {
    double wall = 0;
    double cpu = 0;
  } sides[2]; // library, floor
  Bytes out;
  bool libraryFirst = true;
  bool failed = false;
  for (auto _ : state) {
    for (int turn = 0; turn < 2 && !failed; ++turn) {
      const int side = (turn == 0) == libraryFirst ? 0 : 1;
      out.resize(kCapacity);
      const double cpuStart = thread_cpu_seconds();
      const auto wallStart = std::chrono::steady_clock::now();
      const bool ok = side == 0 ? library(out) : floor(out);
      const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallStart;
      sides[side].cpu += thread_cpu_seconds() - cpuStart;
      sides[side].wall += wall.count();
      failed = !ok;
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
    if (failed) {
      state.SkipWithError("operation failed");
      break;
    }
    libraryFirst = !libraryFirst;
  }
  const double calls = static_cast<double>(state.iterations());
  if (failed || calls == 0) {
    return;
  }
  state.counters["library_us"] = sides[0].wall / calls * 1e6;
  state.counters["floor_us"] = sides[1].wall / calls * 1e6;
  state.counters["ratio"] = sides[0].wall / sides[1].wall;
  state.counters["library_cpu_us"] = sides[0].cpu / calls * 1e6;
  state.counters["floor_cpu_us"] = sides[1].cpu / calls * 1e6;
  state.counters["cpu_ratio"] = sides[0].cpu / sides[1].cpu;
}

void sign(benchmark::State &state, std::uint8_t type) {
  paired(
      state, [type](Bytes &out) { return library_sign(type, out); },
      [type](Bytes &out) { return floor_sign(type, out); });
}
void decrypt(benchmark::State &state) { paired(state, library_decrypt, floor_decrypt); }

bool read_whole(const std::string &path, Bytes &data) {
  std::ifstream in(path, std::ios::binary);
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return static_cast<bool>(in) || in.eof();
}

// Loads the floor's key, makes the inputs and checks that library and floor
// give the same results.
bool prepare() {
  const char *root = std::getenv("VAULTCRYPT_STORE");
  const std::string store = (root != nullptr && *root != '\0') ? root : BENCH_FIXTURE_STORE;
  setenv("VAULTCRYPT_STORE", store.c_str(), 1);

  Bytes der;
  if (!read_whole(store + "/keys/0.der", der) || der.empty()) {
    std::fprintf(stderr, "vaultcrypt_bench: cannot read the key of the store %s\n", store.c_str());
    return false;
  }
  const unsigned char *cursor = der.data();
  setup.key = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size()));
  if (setup.key == nullptr || EVP_PKEY_is_a(setup.key, "RSA") != 1) {
    std::fprintf(stderr, "vaultcrypt_bench: the key of %s is no RSA private key\n", store.c_str());
    return false;
  }

  for (int i = 0; i < 64; ++i) {
    setup.digest64.push_back(static_cast<std::uint8_t>(0xA5 ^ (i * 7)));
  }
  setup.digest32.assign(setup.digest64.begin(), setup.digest64.begin() + 32);
  for (int i = 0; i < 32; ++i) {
    setup.plaintext.push_back(static_cast<std::uint8_t>('0' + i));
  }
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, setup.key, nullptr);
  std::size_t size = 0;
  bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_encrypt(ctx, nullptr, &size, setup.plaintext.data(), setup.plaintext.size()) > 0;
  if (ok) {
    setup.ciphertext.resize(size);
    ok = EVP_PKEY_encrypt(ctx, setup.ciphertext.data(), &size, setup.plaintext.data(),
                          setup.plaintext.size()) > 0;
    setup.ciphertext.resize(size);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    std::fprintf(stderr, "vaultcrypt_bench: cannot make the ciphertext\n");
    return false;
  }

  for (const std::uint8_t type : {VAULTCRYPT_SIG_SHA256, VAULTCRYPT_SIG_SHA512}) {
    Bytes fromLibrary(kCapacity);
    Bytes fromFloor(kCapacity);
    if (!library_sign(type, fromLibrary) || !floor_sign(type, fromFloor) || fromLibrary != fromFloor) {
      std::fprintf(stderr, "vaultcrypt_bench: library and floor sign type %u differently\n",
                   static_cast<unsigned>(type));
      return false;
    }
  }
  Bytes fromLibrary(kCapacity);
  Bytes fromFloor(kCapacity);
  if (!library_decrypt(fromLibrary) || !floor_decrypt(fromFloor) || fromLibrary != setup.plaintext ||
      fromFloor != setup.plaintext) {
    std::fprintf(stderr, "vaultcrypt_bench: library and floor decrypt differently\n");
    return false;
  }
  return true;
}

// The console report, which also keeps the medians of the repetitions.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  // Colours only on a terminal, so that a saved report stays plain text.
  MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) == 1 ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians.emplace_back(run.run_name.function_name, run.counters);
      }
    }
  }
  std::vector<std::pair<std::string, benchmark::UserCounters>> medians;
};

void print_ratios(const MedianReporter &reporter) {
  if (reporter.medians.empty()) {
    std::printf("\nno medians: the summary needs at least two repetitions\n");
    return;
  }
  std::printf("\nmedians of the repetitions, microseconds per call; ratio = library / floor "
              "(goal: at most 1.05)\n");
  std::printf("%-12s %10s %10s %7s %13s %13s %7s\n", "operation", "library", "floor", "ratio",
              "library cpu", "floor cpu", "ratio");
  for (const auto &[name, counters] : reporter.medians) {
    const auto value = [&counters = counters](const char *counter) {
      const auto found = counters.find(counter);
      return found == counters.end() ? 0.0 : found->second.value;
    };
    std::printf("%-12s %10.1f %10.1f %7.3f %13.1f %13.1f %7.3f\n", name.c_str(), value("library_us"),
                value("floor_us"), value("ratio"), value("library_cpu_us"), value("floor_cpu_us"),
                value("cpu_ratio"));
  }
}

} // namespace

int main(int argc, char **argv) {
  // Defaults first, so that options given on the command line override them.
  std::vector<char *> args{argv[0]};
  std::string repetitions = "--benchmark_repetitions=20";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.push_back(repetitions.data());
  args.push_back(aggregates.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 2;
  }
  if (!prepare()) {
    return 1;
  }

  benchmark::RegisterBenchmark("sign_type4", sign, VAULTCRYPT_SIG_SHA256)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("sign_type6", sign, VAULTCRYPT_SIG_SHA512)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("decrypt", decrypt)->Unit(benchmark::kMicrosecond);

  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  EVP_PKEY_free(setup.key);
  return 0;
}
