// Has the stored private key decrypt an RSAES-PKCS1-v1_5 ciphertext: a file
// the engineer named, or test data that the test makes itself and encrypts
// with the certificate through the OpenSSL tool. Prints and writes the
// plaintext and, for its own test data, cross-checks it with the OpenSSL tool
// and cmp.
#include "harness.h"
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
const char *const kDataFile = "DecryptData";
const char *const kCiphertextFile = "GeneratedData";
const char *const kPlaintextFile = "OUT_DecrypedFile";

// Writes the 32 known bytes to DecryptData, echoing them, and has the OpenSSL
// tool encrypt them with the certificate into GeneratedData.
void generate_test_data() {
  std::printf("Creating test file ...\n\t");
  std::ofstream data(kDataFile, std::ios::binary | std::ios::trunc);
  for (int value = 48; value <= 79; ++value) {
    data.put(static_cast<char>(value));
    std::putchar(value);
  }
  std::puts("\n");
  data.close();

  run_shell_command(std::string("cat ") + kDataFile);
  std::putchar('\n');

  fileToDecrypt = kCiphertextFile;
  // A ciphertext left by an earlier run must not stand in for this run's.
  std::remove(kCiphertextFile);
  // ./ keeps a relative path that starts with '-' from reading as an option;
  // an absolute path is used as it is.
  const std::string certificate = decryptCertificateFile[0] == '/'
                                      ? shell_quote(decryptCertificateFile)
                                      : "./" + shell_quote(decryptCertificateFile);
  const std::string command = "openssl pkeyutl -encrypt -certin -inkey " + certificate +
                              " -keyform DER -in ./" + kDataFile + " -out " + fileToDecrypt;
  std::printf("\t%s\n", command.c_str());
  run_shell_command(command);
}

// Prints the plaintext and writes it to OUT_DecrypedFile, then dumps it.
void show_plaintext(const unsigned char *plaintext, std::uint32_t decryptedLen) {
  std::printf("SUCCESS.  decryptedLen=%u\n", decryptedLen);
  const std::uint32_t usable = usable_length("decryptedLen", decryptedLen, kPlaintextCapacity);
  std::ofstream output(kPlaintextFile, std::ios::binary | std::ios::trunc);
  for (std::uint32_t i = 0; i < usable; ++i) {
    std::putchar(plaintext[i]);
    output.put(static_cast<char>(plaintext[i]));
  }
  output.close();
  std::putchar('\n');
  for (std::uint32_t i = 0; i < usable; ++i) {
    std::printf("%02x ", plaintext[i]);
  }
  std::puts("\n");
}

// Reads the input file, decrypts it and shows the result; the cross-check
// runs when originatingDataFile names this run's test data. False when the
// test ends here with a skip line.
bool decrypt_input(const std::string &inputPath, const std::string &originatingDataFile) {
  std::ifstream input(inputPath, std::ios::binary);
  if (!input.is_open()) {
    std::printf("Skipping %s as input file %s not found\n", kTestName, inputPath.c_str());
    return false;
  }
  input.seekg(0, std::ios::end);
  const std::streamoff end = input.tellg();
  if (end < 0) {
    std::printf("Skipping %s as the size of input file %s cannot be determined\n", kTestName,
                inputPath.c_str());
    return false;
  }
  if (static_cast<unsigned long long>(end) > std::numeric_limits<std::uint32_t>::max()) {
    std::printf("Skipping %s as input file %s is too large: %lld bytes do not fit the 32-bit "
                "input size\n",
                kTestName, inputPath.c_str(), static_cast<long long>(end));
    return false;
  }
  const auto inputSize = static_cast<std::uint32_t>(end);
  // Zeroed, so that a short read leaves no stray bytes in the dump.
  auto *ciphertext = new (std::nothrow) unsigned char[inputSize]();
  if (ciphertext == nullptr) {
    std::printf("Skipping %s as input file %s is too large: no memory for its %u bytes\n",
                kTestName, inputPath.c_str(), inputSize);
    return false;
  }
  auto *plaintext = new (std::nothrow) unsigned char[kPlaintextCapacity];
  if (plaintext == nullptr) {
    delete[] ciphertext;
    std::printf("Skipping %s: out of memory\n", kTestName);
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
    // The comparison must not judge a plaintext left by an earlier run.
    std::remove(kPlaintextFile);
  } else {
    show_plaintext(plaintext, decryptedLen);
    if (!originatingDataFile.empty() && !decryptKeyFile.empty()) {
      const std::string command = "cat " + originatingDataFile + " | openssl rsautl -sign -inkey " +
                                  shell_quote(decryptKeyFile) + " -keyform DER | sha256sum";
      std::puts("Check against OpenSSL:");
      std::printf("\t%s\n", command.c_str());
      run_shell_command(command);
    }
  }
  delete[] ciphertext;
  delete[] plaintext;
  return true;
}

} // namespace

void Test_decryptDataWithRsaEsV15() {
  std::puts("Testing decryptDataWithRsaEsV15()\n");
  std::puts(
      "This test will only PASS if the test file matches the Private Key stored on the T-Box\n");

  std::string originatingDataFile;
  if (!(!fileToDecrypt.empty() && file_exists(fileToDecrypt)) && !decryptKeyFile.empty() &&
      file_exists(decryptKeyFile) && !decryptCertificateFile.empty() &&
      file_exists(decryptCertificateFile)) {
    originatingDataFile = kDataFile;
    generate_test_data();
  }

  const std::string inputPath = fileToDecrypt;
  if (!file_exists(inputPath)) {
    std::printf("Skipping %s as no input file available\n", kTestName);
    return;
  }
  if (!decrypt_input(inputPath, originatingDataFile)) {
    return;
  }
  if (!originatingDataFile.empty()) {
    std::printf("Check decrypted file (%s) against Originating Data File (%s):\n", kPlaintextFile,
                originatingDataFile.c_str());
    run_shell_command(std::string("cmp ") + kPlaintextFile + " " + originatingDataFile +
                      " && echo SUCCESS");
  }
}
