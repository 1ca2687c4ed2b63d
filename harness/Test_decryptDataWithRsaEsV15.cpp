// Has the stored private key decrypt an RSAES-PKCS1-v1_5 ciphertext: a file
// the engineer named, or test data that the test makes itself and encrypts
// with the certificate through the OpenSSL tool. Prints and writes the
// plaintext and, for its own test data, cross-checks it with the OpenSSL tool
// and cmp.
#include "harness.h"
#include "junit_report.h"
#include "vaultcrypt.h"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <new>
#include <string>

namespace {

constexpr std::uint32_t kPlaintextCapacity = 4096;
const char *const kTestName = "Test_decryptDataWithRsaEsV15()";
const char *const kClassName = "Test_decryptDataWithRsaEsV15";
const char *const kDataFile = "DecryptData";
const char *const kCiphertextFile = "GeneratedData";
const char *const kPlaintextFile = "OUT_DecrypedFile";

// Writes the 32 known bytes to DecryptData, echoing them, and has the OpenSSL
// tool encrypt them with the certificate into GeneratedData; encryptionStatus
// is the command's exit status, or -1 when it did not run. False when the
// test must end here: a ciphertext of an earlier run is in the way.
bool generate_test_data(int &encryptionStatus) {
  encryptionStatus = -1;
  std::printf("Creating test file ...\n\t");
  unsigned char data[32];
  for (int value = 48; value <= 79; ++value) {
    data[value - 48] = static_cast<unsigned char>(value);
    std::putchar(value);
  }
  std::puts("\n");

  fileToDecrypt = kCiphertextFile;
  // A ciphertext left by an earlier run must not stand in for this run's.
  if (!discard_result_file(kCiphertextFile)) {
    report_unremoved(kCiphertextFile, "decryption");
    return false;
  }
  if (!write_result_file(kDataFile, data, sizeof data)) {
    report_unwritten(kDataFile, "encryption");
    return true; // no ciphertext: the test ends without input
  }

  run_shell_command(std::string("cat ") + kDataFile);
  std::putchar('\n');

  // The command names the certificate as ./ followed by the path as one
  // quoted word: that is the command's form. An absolute path is used as it
  // is, without ./. The ./ is not what keeps a path that starts with '-' from
  // reading as an option: the tool takes the word after -inkey as the path,
  // whatever it starts with.
  const std::string certificate = decryptCertificateFile[0] == '/'
                                      ? shell_quote(decryptCertificateFile)
                                      : "./" + shell_quote(decryptCertificateFile);
  const std::string command = "openssl pkeyutl -encrypt -certin -inkey " + certificate +
                              " -keyform DER -in ./" + kDataFile + " -out " + fileToDecrypt;
  std::printf("\t%s\n", command.c_str());
  encryptionStatus = run_shell_command(command);
  return true;
}

// Prints the plaintext and its dump, and writes it to OUT_DecrypedFile.
// False when a file of that name that this run did not write is still there:
// the comparison, when there is one (compared), is then left out. A file that
// could not be written and is gone leaves the comparison in: cmp finds no
// file and says so.
bool show_plaintext(const unsigned char *plaintext, std::uint32_t decryptedLen, bool compared) {
  std::printf("SUCCESS.  decryptedLen=%u\n", decryptedLen);
  const std::uint32_t usable = usable_length("decryptedLen", decryptedLen, kPlaintextCapacity);
  for (std::uint32_t i = 0; i < usable; ++i) {
    std::putchar(plaintext[i]);
  }
  std::putchar('\n');
  for (std::uint32_t i = 0; i < usable; ++i) {
    std::printf("%02x ", plaintext[i]);
  }
  std::putchar('\n');
  const bool written = write_result_file(kPlaintextFile, plaintext, usable);
  const bool stale = !written && file_exists(kPlaintextFile);
  if (!written) {
    report_unwritten(kPlaintextFile, stale && compared ? "comparison" : nullptr);
  }
  std::putchar('\n');
  return !stale;
}

void skip(const std::string &reason) {
  std::printf("Skipping %s as %s\n", kTestName, reason.c_str());
  report_skipped(reason);
}

// Reads the input file, decrypts it and shows the result; the cross-check
// runs when originatingDataFile names this run's test data. False when the
// test ends here with a skip line; comparable tells whether the plaintext
// file may be compared.
bool decrypt_input(const std::string &inputPath, const std::string &originatingDataFile,
                   bool &comparable) {
  comparable = false;
  std::ifstream input(inputPath, std::ios::binary);
  if (!input.is_open()) {
    skip("input file " + inputPath + " not found");
    return false;
  }
  input.seekg(0, std::ios::end);
  const std::streamoff end = input.tellg();
  if (end < 0) {
    skip("the size of input file " + inputPath + " cannot be determined");
    return false;
  }
  if (static_cast<unsigned long long>(end) > std::numeric_limits<std::uint32_t>::max()) {
    skip("input file " + inputPath + " is too large: " + std::to_string(end) +
         " bytes do not fit the 32-bit input size");
    return false;
  }
  const auto inputSize = static_cast<std::uint32_t>(end);
  // Zeroed, so that a short read leaves no stray bytes in the dump.
  auto *ciphertext = new (std::nothrow) unsigned char[inputSize]();
  if (ciphertext == nullptr) {
    skip("input file " + inputPath + " is too large: no memory for its " +
         std::to_string(inputSize) + " bytes");
    return false;
  }
  auto *plaintext = new (std::nothrow) unsigned char[kPlaintextCapacity];
  if (plaintext == nullptr) {
    delete[] ciphertext;
    std::printf("Skipping %s: out of memory\n", kTestName);
    report_error("out of memory: no plaintext buffer");
    return false;
  }
  std::uint32_t decryptedLen = kPlaintextCapacity;
  input.seekg(0, std::ios::beg);
  input.read(reinterpret_cast<char *>(ciphertext), static_cast<std::streamsize>(inputSize));
  input.close();

  std::printf("Reading file %s of size %u\n", inputPath.c_str(), inputSize);
  for (std::uint32_t i = 0; i < inputSize; ++i) {
    std::printf("%02x", ciphertext[i]);
    if ((i + 1) % 32 == 0) {
      std::putchar('\n');
    }
  }
  std::putchar('\n');

  std::puts("\nCalling decryptDataWithRsaEsV15():");
  const vaultcrypt_status status =
      decryptDataWithRsaEsV15(0, ciphertext, inputSize, plaintext, &decryptedLen);
  std::puts("After decryptDataWithRsaEsV15():");
  if (status != VAULTCRYPT_OK) {
    std::puts("Decrypt FAIL.");
    report_failure("status", "decryptDataWithRsaEsV15() returned " + std::to_string(status) +
                                 " for id=0");
    // The comparison must not judge a plaintext left by an earlier run.
    comparable = discard_result_file(kPlaintextFile);
    if (!comparable && !originatingDataFile.empty()) {
      report_unremoved(kPlaintextFile, "comparison");
    }
  } else {
    report_note("decryptDataWithRsaEsV15() returned 0 for id=0, decryptedLen " +
                std::to_string(decryptedLen));
    comparable = show_plaintext(plaintext, decryptedLen, !originatingDataFile.empty());
    if (!originatingDataFile.empty() && !decryptKeyFile.empty()) {
      const std::string command = "cat " + originatingDataFile + " | openssl rsautl -sign -inkey " +
                                  shell_quote(decryptKeyFile) + " -keyform DER | sha256sum";
      std::puts("Check against OpenSSL:");
      std::printf("\t%s\n", command.c_str());
      // A hash for the engineer to read; the pipeline's status is sha256sum's.
      run_shell_command(command);
    }
  }
  delete[] ciphertext;
  delete[] plaintext;
  return true;
}

void decrypt_and_check() {
  std::string originatingDataFile;
  int encryptionStatus = -1;
  if (!(!fileToDecrypt.empty() && file_exists(fileToDecrypt)) && !decryptKeyFile.empty() &&
      file_exists(decryptKeyFile) && !decryptCertificateFile.empty() &&
      file_exists(decryptCertificateFile)) {
    originatingDataFile = kDataFile;
    if (!generate_test_data(encryptionStatus)) {
      return;
    }
  }

  const std::string inputPath = fileToDecrypt;
  if (!file_exists(inputPath)) {
    std::printf("Skipping %s as no input file available\n", kTestName);
    report_skipped(encryptionStatus > 0 ? "no input file available: the encryption command exited "
                                          "with status " +
                                              std::to_string(encryptionStatus)
                                        : std::string("no input file available"));
    return;
  }
  bool comparable = false;
  if (!decrypt_input(inputPath, originatingDataFile, comparable)) {
    return;
  }
  if (originatingDataFile.empty()) {
    report_note("not cross-checked: the ciphertext was not made by this run");
  } else if (comparable) {
    std::printf("Check decrypted file (%s) against Originating Data File (%s):\n", kPlaintextFile,
                originatingDataFile.c_str());
    run_cross_check(std::string("cmp ") + kPlaintextFile + " " + originatingDataFile +
                    " && echo SUCCESS");
  }
}

} // namespace

void Test_decryptDataWithRsaEsV15() {
  std::puts("Testing decryptDataWithRsaEsV15()\n");
  std::puts(
      "This test will only PASS if the test file matches the Private Key stored on the T-Box\n");
  report_begin_case(kClassName, "decryption");
  decrypt_and_check();
  report_end_case();
}
