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
#include "paired.h"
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

using bench::Bytes;
using bench::kCapacity;

constexpr std::uint32_t kKeyId = 0;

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

void sign(benchmark::State &state, std::uint8_t type) {
  bench::paired(
      state, [type](Bytes &out) { return library_sign(type, out); },
      [type](Bytes &out) { return floor_sign(type, out); });
}
void decrypt(benchmark::State &state) { bench::paired(state, library_decrypt, floor_decrypt); }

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
    if (!bench::sides_agree(
            "vaultcrypt_bench", "sign type " + std::to_string(type),
            [type](Bytes &out) { return library_sign(type, out); },
            [type](Bytes &out) { return floor_sign(type, out); })) {
      return false;
    }
  }
  return bench::sides_agree("vaultcrypt_bench", "decrypt", library_decrypt, floor_decrypt,
                            &setup.plaintext);
}

} // namespace

int main(int argc, char **argv) {
  if (!bench::initialize(argc, argv)) {
    return 2;
  }
  if (!prepare()) {
    return 1;
  }

  benchmark::RegisterBenchmark("sign_type4", sign, VAULTCRYPT_SIG_SHA256)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("sign_type6", sign, VAULTCRYPT_SIG_SHA512)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("decrypt", decrypt)->Unit(benchmark::kMicrosecond);

  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::print_ratios(reporter, "medians of the repetitions, microseconds per call; ratio = library / "
                                "floor (goal: at most 1.05)");
  benchmark::Shutdown();
  EVP_PKEY_free(setup.key);
  return 0;
}
