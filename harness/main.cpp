// VaultCryptoProbe_Suite: exercises the platform's secure certificate and
// key library and cross-checks its results with the OpenSSL tool and cmp.
#include "harness.h"
#include "junit_report.h"

#include <cstdio>
#include <new>

// Prints the usage text on every run, copies up to three arguments into the shared path settings
// and runs the four tests in a fixed order. The settings must be filled before report_begin_run,
// which copies them. Running out of memory ends the tests early, yet report_finish is still called
// and the exit status stays 0.
void VaultCryptoProbe_SuiteHarness() {
  Test_getCertificateFromSecureStorage();
  Test_signDigestDataWithRsaSsaV15();
  Test_decryptDataWithRsaEsV15();
  Test_decryptDataWithRsaEsOaep();
}

int main(int argc, char *argv[]) {
  open_standard_descriptors();
  std::puts("VaultCryptoProbe_SuiteHarness");
  std::puts("=============================");
  std::puts("Usage:");
  std::printf("> %s [Decrypt Key <key.der>] [Decrypt Certificate <cert.pem>] [file to Decrypt]  \n\n",
              argc > 0 && argv[0] != nullptr ? argv[0] : "");
  try {
    if (argc >= 2) {
      decryptKeyFile = argv[1];
    }
    if (argc >= 3) {
      decryptCertificateFile = argv[2];
    }
    if (argc >= 4) {
      fileToDecrypt = argv[3];
    }
    report_begin_run();
    VaultCryptoProbe_SuiteHarness();
  } catch (const std::bad_alloc &) {
    std::fflush(stdout);
    std::fputs("VaultCryptoProbe_Suite: out of memory\n", stderr);
    // Has to come before report_end_case, because an error is recorded only while a case is open.
    report_error("out of memory: the run ended here");
    report_end_case();
  }
  report_finish();
  return 0;
}
