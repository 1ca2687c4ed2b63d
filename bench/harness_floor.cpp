// The floor of a full harness run, for scripts/benchmark.sh: the work that
// `VaultCryptoProbe_Suite KEY CERT` must do, in a folder with the originating
// certificate files and no file to decrypt, and nothing else. The same three
// certificate reads, two signatures and one decryption through the key-store
// library, the same result files with the same bytes, and the same nine
// command lines, each through system() as the harness runs them, in the same
// order. No dumps, no messages, no checks of its own: what a run of the
// harness costs beyond this is the harness's own work.
//
//   harness_floor KEY CERT     (names without a single quote)
#include "vaultcrypt.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t kResultCapacity = 2000;   // certificates and signatures
constexpr std::uint32_t kPlaintextCapacity = 4096; // decryption

void write_file(const char *name, const unsigned char *bytes, std::uint32_t size) {
  if (FILE *file = std::fopen(name, "wb")) {
    std::fwrite(bytes, 1, size, file);
    std::fclose(file);
  }
}

void run(const char *command) {
  std::fflush(stdout);
  const int status = std::system(command);
  (void)status;
}

} // namespace

int main(int argc, char *argv[]) {
  if (argc != 3 || std::strchr(argv[1], '\'') != nullptr || std::strchr(argv[2], '\'') != nullptr ||
      std::strlen(argv[1]) > 200 || std::strlen(argv[2]) > 200) {
    std::fputs("usage: harness_floor KEY CERT (names without a single quote)\n", stderr);
    return 2;
  }
  const char *const key = argv[1];
  const char *const certificate = argv[2];
  static unsigned char buffer[kPlaintextCapacity];
  char name[64];
  char command[512];

  static const char *const kOriginating[] = {"file_1021", "file_1024", "file_1025"};
  for (unsigned id = 0; id < 3; ++id) {
    std::uint32_t length = kResultCapacity;
    if (getCertificateFromSecureStorage(static_cast<std::uint8_t>(id), buffer, &length) == 0 &&
        length <= kResultCapacity) {
      std::snprintf(name, sizeof name, "ReadCertificate%u", id);
      write_file(name, buffer, length);
    }
    std::snprintf(command, sizeof command, "cmp ReadCertificate%u %s && echo SUCCESS", id,
                  kOriginating[id]);
    run(command);
  }

  const struct {
    std::uint8_t type;
    unsigned size;
    const char *hash;
  } kSignatures[] = {{VAULTCRYPT_SIG_SHA256, 32, "sha256"}, {VAULTCRYPT_SIG_SHA512, 64, "sha512"}};
  for (const auto &s : kSignatures) {
    unsigned char digest[64];
    for (unsigned i = 0; i < s.size; ++i) {
      digest[i] = static_cast<unsigned char>(i + 32);
    }
    std::snprintf(name, sizeof name, "Digest%u", s.size);
    write_file(name, digest, s.size);
    std::uint32_t length = kResultCapacity;
    if (signDigestDataWithRsaSsaV15(0, digest, s.type, buffer, &length) == 0 && length <= kResultCapacity) {
      std::snprintf(name, sizeof name, "Digest%u.signature", s.size);
      write_file(name, buffer, length);
    }
    std::snprintf(command, sizeof command,
                  "openssl pkeyutl -verify -in Digest%u -sigfile Digest%u.signature -certin -inkey '%s' "
                  "-pkeyopt digest:%s",
                  s.size, s.size, certificate, s.hash);
    run(command);
  }

  unsigned char data[32];
  for (unsigned i = 0; i < sizeof data; ++i) {
    data[i] = static_cast<unsigned char>(48 + i);
  }
  write_file("DecryptData", data, sizeof data);
  run("cat DecryptData");
  std::snprintf(command, sizeof command,
                "openssl pkeyutl -encrypt -certin -inkey ./'%s' -keyform DER -in ./DecryptData -out "
                "GeneratedData",
                certificate);
  run(command);
  static unsigned char ciphertext[kPlaintextCapacity];
  std::uint32_t ciphertextLength = 0;
  if (FILE *file = std::fopen("GeneratedData", "rb")) {
    ciphertextLength = static_cast<std::uint32_t>(std::fread(ciphertext, 1, sizeof ciphertext, file));
    std::fclose(file);
  }
  std::uint32_t length = kPlaintextCapacity;
  if (decryptDataWithRsaEsV15(0, ciphertext, ciphertextLength, buffer, &length) == 0 &&
      length <= kPlaintextCapacity) {
    write_file("OUT_DecrypedFile", buffer, length);
  }
  std::snprintf(command, sizeof command,
                "cat DecryptData | openssl rsautl -sign -inkey '%s' -keyform DER | sha256sum", key);
  run(command);
  run("cmp OUT_DecrypedFile DecryptData && echo SUCCESS");
  return 0;
}
