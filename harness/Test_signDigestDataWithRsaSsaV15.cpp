// Has the stored private key sign a 32-byte digest (type 4, SHA-256) and a
// 64-byte digest (type 6, SHA-512), writes digests and signatures to files
// and lets the OpenSSL tool verify each signature against the certificate.
#include "harness.h"
#include "vaultcrypt.h"

#include <cstdio>
#include <fstream>
#include <new>
#include <string>

namespace {

constexpr std::uint32_t kSigningKeyId = 0;
constexpr std::uint32_t kSignatureCapacity = 2000;

std::string digest_file_name(std::uint8_t digestSize) { return "Digest" + std::to_string(digestSize); }

std::string signature_file_name(std::uint8_t digestSize) {
  return digest_file_name(digestSize) + ".signature";
}

// Writes the digest test pattern (byte i is i + 32) to the buffer, the
// console and the digest file.
void write_digest(std::uint8_t digestSize, unsigned char *digest) {
  const std::string digestFile = digest_file_name(digestSize);
  std::printf("%s=", digestFile.c_str());
  std::ofstream output(digestFile, std::ios::binary | std::ios::trunc);
  for (unsigned i = 0; i < digestSize; ++i) {
    digest[i] = static_cast<unsigned char>(i + 32);
    std::putchar(digest[i]);
    output.put(static_cast<char>(digest[i]));
  }
  output.close();
  std::putchar('\n');
}

void write_signature(std::uint8_t digestSize, const unsigned char *signature,
                     std::uint32_t signatureLen) {
  std::printf("Returned SigLen %u\n", signatureLen);
  const std::uint32_t usable = usable_length("SigLen", signatureLen, kSignatureCapacity);
  std::ofstream output(signature_file_name(digestSize), std::ios::binary | std::ios::trunc);
  for (std::uint32_t i = 0; i < usable; ++i) {
    std::printf("%02x", signature[i]);
    if ((i + 1) % 32 == 0) {
      std::putchar('\n');
    }
    output.put(static_cast<char>(signature[i]));
  }
  output.close();
  std::putchar('\n');
}

// A pass that produced no signature removes the one of an earlier run, so
// that the verify command after it cannot accept that old file.
void discard_old_signature(std::uint8_t digestSize) {
  std::remove(signature_file_name(digestSize).c_str());
}

void verify_signature(std::uint8_t digestSize, const char *digestName) {
  const std::string command = "openssl pkeyutl -verify -in " + digest_file_name(digestSize) +
                              " -sigfile " + signature_file_name(digestSize) +
                              " -certin -inkey " + shell_quote(decryptCertificateFile) +
                              " -pkeyopt digest:" + digestName;
  std::puts("Verifying signature:");
  run_shell_command(command);
}

} // namespace

void SignatureType(std::uint8_t signatureType, std::uint8_t digestSize) {
  std::printf("SignatureType = %u\n", static_cast<unsigned>(signatureType));
  auto *signature = new (std::nothrow) unsigned char[kSignatureCapacity];
  auto *digest = new (std::nothrow) unsigned char[digestSize];
  if (signature == nullptr || digest == nullptr) {
    std::puts("Signing pass skipped: out of memory");
    discard_old_signature(digestSize);
  } else {
    std::uint32_t signatureLen = kSignatureCapacity;
    write_digest(digestSize, digest);
    const vaultcrypt_status status =
        signDigestDataWithRsaSsaV15(kSigningKeyId, digest, signatureType, signature, &signatureLen);
    if (status != VAULTCRYPT_OK) {
      std::printf("\nsignDigestDataWithRsaSsaV15() returned %u for id=%d\n\n", status,
                  static_cast<int>(kSigningKeyId));
      discard_old_signature(digestSize);
    } else {
      write_signature(digestSize, signature, signatureLen);
    }
  }
  std::putchar('\n');
  delete[] digest;
  delete[] signature;
}

void Test_signDigestDataWithRsaSsaV15() {
  std::puts("Testing signDigestDataWithRsaSsaV15()\n");
  SignatureType(VAULTCRYPT_SIG_SHA256, 32);
  verify_signature(32, "sha256");
  std::puts("\n");
  SignatureType(VAULTCRYPT_SIG_SHA512, 64);
  verify_signature(64, "sha512");
  print_separator_line();
}
