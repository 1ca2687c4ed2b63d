// Has the stored private key sign a 32-byte digest (type 4, SHA-256) and a
// 64-byte digest (type 6, SHA-512), writes digests and signatures to files
// and lets the OpenSSL tool verify each signature against the certificate.
#include "harness.h"
#include "junit_report.h"
#include "vaultcrypt.h"

#include <cstdio>
#include <new>
#include <string>

namespace {

constexpr std::uint32_t kSigningKeyId = 0;
constexpr std::uint32_t kSignatureCapacity = 2000;
const char *const kClassName = "Test_signDigestDataWithRsaSsaV15";

// False when the last signing pass left a file of an earlier run in place
// that its verify command would read: the command is then left out, since it
// would judge that old file. A file that could not be written and is gone
// leaves the command in: it finds no file and says so.
bool filesOfPassWritten = true;

std::string digest_file_name(std::uint8_t digestSize) { return "Digest" + std::to_string(digestSize); }

std::string signature_file_name(std::uint8_t digestSize) {
  return digest_file_name(digestSize) + ".signature";
}

// Says that a file of the pass could not be written; the verify command is
// left out only when a file of that name is still there.
void report_unwritten_file(const std::string &file) {
  if (file_exists(file)) {
    report_unwritten(file, "verification");
    filesOfPassWritten = false;
  } else {
    report_unwritten(file, nullptr);
  }
}

// Writes the digest test pattern (byte i is i + 32) to the buffer, the
// console and the digest file.
void write_digest(std::uint8_t digestSize, unsigned char *digest) {
  const std::string digestFile = digest_file_name(digestSize);
  std::printf("%s=", digestFile.c_str());
  for (unsigned i = 0; i < digestSize; ++i) {
    digest[i] = static_cast<unsigned char>(i + 32);
    std::putchar(digest[i]);
  }
  std::putchar('\n');
  if (!write_result_file(digestFile, digest, digestSize)) {
    report_unwritten_file(digestFile);
  }
}

void write_signature(std::uint8_t digestSize, const unsigned char *signature,
                     std::uint32_t signatureLen) {
  std::printf("Returned SigLen %u\n", signatureLen);
  const std::uint32_t usable = usable_length("SigLen", signatureLen, kSignatureCapacity);
  for (std::uint32_t i = 0; i < usable; ++i) {
    std::printf("%02x", signature[i]);
    if ((i + 1) % 32 == 0) {
      std::putchar('\n');
    }
  }
  std::putchar('\n');
  const std::string signatureFile = signature_file_name(digestSize);
  if (!write_result_file(signatureFile, signature, usable)) {
    report_unwritten_file(signatureFile);
  }
}

// A pass that produced no signature removes the one of an earlier run, so
// that the verify command after it cannot accept that old file.
void discard_old_signature(std::uint8_t digestSize) {
  const std::string signatureFile = signature_file_name(digestSize);
  if (!discard_result_file(signatureFile)) {
    report_unremoved(signatureFile, "verification");
    filesOfPassWritten = false;
  }
}

void verify_signature(std::uint8_t digestSize, const char *digestName) {
  if (!filesOfPassWritten) {
    return; // the line that says why was printed by the pass
  }
  const std::string command = "openssl pkeyutl -verify -in " + digest_file_name(digestSize) +
                              " -sigfile " + signature_file_name(digestSize) +
                              " -certin -inkey " + shell_quote(decryptCertificateFile) +
                              " -pkeyopt digest:" + digestName;
  std::puts("Verifying signature:");
  run_cross_check(command);
}

} // namespace

void SignatureType(std::uint8_t signatureType, std::uint8_t digestSize) {
  filesOfPassWritten = true;
  std::printf("SignatureType = %u\n", static_cast<unsigned>(signatureType));
  auto *signature = new (std::nothrow) unsigned char[kSignatureCapacity];
  auto *digest = new (std::nothrow) unsigned char[digestSize];
  if (signature == nullptr || digest == nullptr) {
    std::puts("Signing pass skipped: out of memory");
    report_error("out of memory: signing pass skipped");
    discard_old_signature(digestSize);
  } else {
    std::uint32_t signatureLen = kSignatureCapacity;
    write_digest(digestSize, digest);
    const vaultcrypt_status status =
        signDigestDataWithRsaSsaV15(kSigningKeyId, digest, signatureType, signature, &signatureLen);
    if (status != VAULTCRYPT_OK) {
      std::printf("\nsignDigestDataWithRsaSsaV15() returned %u for id=%d\n\n", status,
                  static_cast<int>(kSigningKeyId));
      report_failure("status", "signDigestDataWithRsaSsaV15() returned " + std::to_string(status) +
                                   " for id=" + std::to_string(kSigningKeyId) + ", type " +
                                   std::to_string(signatureType));
      discard_old_signature(digestSize);
    } else {
      report_note("signDigestDataWithRsaSsaV15() returned 0 for id=" +
                  std::to_string(kSigningKeyId) + ", type " + std::to_string(signatureType) +
                  ", SigLen " + std::to_string(signatureLen));
      write_signature(digestSize, signature, signatureLen);
    }
  }
  std::putchar('\n');
  delete[] digest;
  delete[] signature;
}

void Test_signDigestDataWithRsaSsaV15() {
  std::puts("Testing signDigestDataWithRsaSsaV15()\n");
  report_begin_case(kClassName, "signature type 4");
  SignatureType(VAULTCRYPT_SIG_SHA256, 32);
  verify_signature(32, "sha256");
  report_end_case();
  std::puts("\n");
  report_begin_case(kClassName, "signature type 6");
  SignatureType(VAULTCRYPT_SIG_SHA512, 64);
  verify_signature(64, "sha512");
  report_end_case();
  print_separator_line();
}
