// Reads certificates 0, 1 and 2 from secure storage, dumps each, writes it to
// ReadCertificate<id> and compares that with the originating certificate file.
#include "harness.h"
#include "junit_report.h"
#include "vaultcrypt.h"

#include <cstdio>
#include <new>
#include <string>

namespace {

// Serves as the allocation size, the length passed into each call and the bound for the dump, so
// all three must change together.
constexpr std::uint32_t kCertificateCapacity = 2000;

// Ids other than 1 and 2 fall to the default, which is how id 0 gets file_1021.
const char *originating_certificate_file(int id) {
  switch (id) {
  case 1: return "file_1024";
  case 2: return "file_1025";
  default: return "file_1021";
  }
}

const char *const kClassName = "Test_getCertificateFromSecureStorage";

// Appended rather than written "certificate " + std::to_string(id): for
// 32-bit ARM at -O3 with the C++ library's assertions, GCC 12 warns falsely
// that the insert behind that operator+ copies overlapping memory.
std::string case_name(int id) {
  std::string name = "certificate ";
  name += std::to_string(id);
  return name;
}

// Handles one id using the caller's buffer. The length is reset to the full capacity on each call
// because the library overwrites it with the certificate's size. A refused call returns before
// anything is dumped, written or compared.
void read_one_certificate(int id, unsigned char *certificate) {
  std::uint32_t certificateLen = kCertificateCapacity;
  const vaultcrypt_status status =
      getCertificateFromSecureStorage(static_cast<std::uint8_t>(id), certificate, &certificateLen);
  if (status != VAULTCRYPT_OK) {
    std::printf("\ngetCertificateFromSecureStorage() returned %u for id=%d\n\n", status, id);
    report_failure("status", "getCertificateFromSecureStorage() returned " + std::to_string(status) +
                                 " for id=" + std::to_string(id));
    return;
  }
  report_note("getCertificateFromSecureStorage() returned 0 for id=" + std::to_string(id) +
              ", KeyLen " + std::to_string(certificateLen));

  const char *originatingFile = originating_certificate_file(id);
  const std::string outputFile = "ReadCertificate" + std::to_string(id);

  std::printf("Id %d [%s] returned KeyLen %u\n", id, originatingFile, certificateLen);
  // The dump and the file rely on this bound: a reported 2100 would otherwise read 100 bytes past
  // the buffer. It is cut to 2000 and recorded as a failure.
  const std::uint32_t usable = usable_length("KeyLen", certificateLen, kCertificateCapacity);
  // Breaks the line after 64 bytes, or 128 hex digits. 130 bytes give two full lines and one of 2
  // bytes, while 128 bytes end in an empty line.
  for (std::uint32_t done = 0; done < usable;) {
    std::printf("%02x", certificate[done]);
    ++done;
    if (done % 64 == 0) {
      std::putchar('\n');
    }
  }
  std::putchar('\n');

  if (!write_result_file(outputFile, certificate, usable)) {
    // Comparing would judge a file left by an earlier run.
    report_unwritten(outputFile, "comparison");
  } else if (file_exists(originatingFile)) {
    std::printf("\nCheck against Originating Certificate File '%s':\n", originatingFile);
    // The echo runs only when cmp finds the files equal. Otherwise the command keeps cmp's nonzero
    // status, which run_cross_check records as a failure.
    run_cross_check("cmp " + outputFile + " " + originatingFile + " && echo SUCCESS");
  } else {
    report_note(std::string("not cross-checked: no originating certificate file ") + originatingFile);
  }
}

} // namespace

void Test_getCertificateFromSecureStorage() {
  std::puts("Testing getCertificateFromSecureStorage()\n");
  auto *certificate = new (std::nothrow) unsigned char[kCertificateCapacity];
  if (certificate == nullptr) {
    std::puts("Skipping Test_getCertificateFromSecureStorage(): out of memory");
    // Without the buffer, each id still gets its own case with an error, so the report lists the
    // same three cases as a normal run.
    for (int id = 0; id < 3; ++id) {
      report_begin_case(kClassName, case_name(id));
      report_error("out of memory: no certificate buffer");
      report_end_case();
    }
  } else {
    for (int id = 0; id < 3; ++id) {
      report_begin_case(kClassName, case_name(id));
      read_one_certificate(id, certificate);
      report_end_case();
      std::puts("\n");
    }
    delete[] certificate;
  }
  print_separator_line();
}
