// Reads certificates 0, 1 and 2 from secure storage, dumps each, writes it to
// ReadCertificate<id> and compares that with the originating certificate file.
#include "harness.h"
#include "vaultcrypt.h"

#include <cstdio>
#include <fstream>
#include <new>
#include <string>

namespace {

constexpr std::uint32_t kCertificateCapacity = 2000;

const char *originating_certificate_file(int id) {
  switch (id) {
  case 1: return "file_1024";
  case 2: return "file_1025";
  default: return "file_1021";
  }
}

void read_one_certificate(int id, unsigned char *certificate) {
  std::uint32_t certificateLen = kCertificateCapacity;
  const vaultcrypt_status status =
      getCertificateFromSecureStorage(static_cast<std::uint8_t>(id), certificate, &certificateLen);
  if (status != VAULTCRYPT_OK) {
    std::printf("\ngetCertificateFromSecureStorage() returned %u for id=%d\n\n", status, id);
    return;
  }

  const char *originatingFile = originating_certificate_file(id);
  const std::string outputFile = "ReadCertificate" + std::to_string(id);
  std::ofstream output(outputFile, std::ios::binary | std::ios::trunc);
  const bool opened = output.is_open();

  std::printf("Id %d [%s] returned KeyLen %u\n", id, originatingFile, certificateLen);
  const std::uint32_t usable = usable_length("KeyLen", certificateLen, kCertificateCapacity);
  for (std::uint32_t done = 0; done < usable;) {
    std::printf("%02x", certificate[done]);
    output.put(static_cast<char>(certificate[done]));
    ++done;
    if (done % 64 == 0) {
      std::putchar('\n');
    }
  }
  std::putchar('\n');
  output.close();

  if (!opened || output.fail()) {
    // Comparing would judge a file left by an earlier run.
    std::printf("%s could not be written: comparison left out\n", outputFile.c_str());
  } else if (file_exists(originatingFile)) {
    std::printf("\nCheck against Originating Certificate File '%s':\n", originatingFile);
    run_shell_command("cmp " + outputFile + " " + originatingFile + " && echo SUCCESS");
  }
}

} // namespace

void Test_getCertificateFromSecureStorage() {
  std::puts("Testing getCertificateFromSecureStorage()\n");
  auto *certificate = new (std::nothrow) unsigned char[kCertificateCapacity];
  if (certificate == nullptr) {
    std::puts("Skipping Test_getCertificateFromSecureStorage(): out of memory");
  } else {
    for (int id = 0; id < 3; ++id) {
      read_one_certificate(id, certificate);
      std::puts("\n");
    }
    delete[] certificate;
  }
  print_separator_line();
}
