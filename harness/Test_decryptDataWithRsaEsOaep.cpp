// Holds the place of an RSAES-OAEP decryption test; the library offers no
// such call yet. Closes the decryption output with the separator line.
#include "harness.h"
#include "junit_report.h"

void Test_decryptDataWithRsaEsOaep() {
  report_begin_case("Test_decryptDataWithRsaEsOaep", "OAEP");
  report_skipped("placeholder: the library offers no OAEP decryption yet");
  report_end_case();
  print_separator_line();
}
