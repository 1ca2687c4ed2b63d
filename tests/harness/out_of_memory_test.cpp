// The harness out of memory: a buffer that cannot be allocated ends what
// needed it with a line on the console, and its case of the JUnit report has
// an <error> (a buffer for the input to decrypt: the case is skipped, the
// input being too large). The harness's tests run inside this program, whose
// non-throwing array new fails for one chosen size; the report is read back
// by the same XML reader as the report of a whole run.
#include "harness.h"
#include "in_process.h"
#include "junit_report.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using testsupport::sh_word;
using testsupport::Workspace;

namespace {

const std::string kTools = JUNIT_TEST_TOOLS_DIR;

// Runs test inside this program as a run of its own, with the array new of
// failingSize bytes failing: the report starts afresh and is written to
// report afterwards. Returns what the test wrote to standard output.
std::string run_in_process(const Workspace &ws, void (*test)(), std::size_t failingSize,
                           const std::string &report) {
  const std::string out = testsupport::run_in_process(
      ws,
      [test] {
        report_begin_run();
        test();
      },
      failingSize);
  testsupport::write_file(report, report_xml());
  return out;
}

// The reader's summary of a report whose cases are these, each
// "classname|name|verdict|type" ("pass|" for a pass).
std::string summary_of(const std::vector<std::string> &cases) {
  unsigned failures = 0;
  unsigned errors = 0;
  unsigned skipped = 0;
  std::string lines;
  for (const std::string &c : cases) {
    failures += c.find("|failure|") != std::string::npos;
    errors += c.find("|error|") != std::string::npos;
    skipped += c.find("|skipped|") != std::string::npos;
    lines += c + "\n";
  }
  const std::string counts = "tests=" + std::to_string(cases.size()) + " failures=" + std::to_string(failures) +
                             " errors=" + std::to_string(errors) + " skipped=" + std::to_string(skipped);
  return "testsuites " + counts + "\ntestsuite name=VaultCryptoProbe_Suite " + counts + "\nattributes ok\n" + lines;
}

// What the reader script prints for args.
std::string reader(const std::string &args) {
  const auto result =
      testsupport::shell("/usr/bin/python3 " + sh_word(kTools + "/junit_report_reader.py") + " " + args + " 2>&1");
  EXPECT_TRUE(result.ok) << result.out;
  return result.out;
}

const std::string kDecryptionHeader = testsupport::decryption_header();

} // namespace

TEST(OutOfMemory, EachBufferThatCannotBeHadIsOneConsoleLineAndItsCasesVerdict) {
  const std::string separator = testsupport::kSeparator;
  const std::string signingSkipped = "Signing pass skipped: out of memory\n\n";
  const struct {
    const char *name;
    void (*test)();
    std::size_t failingSize;
    std::string console;
    std::vector<std::string> cases; // as summary_of takes them
    std::string message;            // of every case's verdict
  } cases[] = {
      {"certificate buffer", Test_getCertificateFromSecureStorage, 2000,
       "Testing getCertificateFromSecureStorage()\n\nSkipping Test_getCertificateFromSecureStorage(): out of "
       "memory\n" + separator,
       {"Test_getCertificateFromSecureStorage|certificate 0|error|harness",
        "Test_getCertificateFromSecureStorage|certificate 1|error|harness",
        "Test_getCertificateFromSecureStorage|certificate 2|error|harness"},
       "out of memory: no certificate buffer"},
      {"signature buffer", Test_signDigestDataWithRsaSsaV15, 2000,
       "Testing signDigestDataWithRsaSsaV15()\n\nSignatureType = 4\n" + signingSkipped +
           "Verifying signature:\n\n\nSignatureType = 6\n" + signingSkipped + "Verifying signature:\n" + separator,
       {"Test_signDigestDataWithRsaSsaV15|signature type 4|error|harness",
        "Test_signDigestDataWithRsaSsaV15|signature type 6|error|harness"},
       "out of memory: signing pass skipped"},
      {"plaintext buffer", Test_decryptDataWithRsaEsV15, 4096,
       kDecryptionHeader + "Skipping Test_decryptDataWithRsaEsV15(): out of memory\n",
       {"Test_decryptDataWithRsaEsV15|decryption|error|harness"}, "out of memory: no plaintext buffer"},
      {"buffer of the input to decrypt", Test_decryptDataWithRsaEsV15, 64,
       kDecryptionHeader +
           "Skipping Test_decryptDataWithRsaEsV15() as input file given.bin is too large: no memory for its 64 "
           "bytes\n",
       {"Test_decryptDataWithRsaEsV15|decryption|skipped|"},
       "input file given.bin is too large: no memory for its 64 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.provision_fixture();
    testsupport::write_file(ws.in_work("given.bin"), std::string(64, '\x5a'));
    decryptCertificateFile = "cert.der";
    fileToDecrypt = "given.bin";
    const std::string report = ws.root() + "/report.xml";

    EXPECT_EQ(run_in_process(ws, c.test, c.failingSize, report), c.console);

    EXPECT_EQ(reader("summary " + sh_word(report)), summary_of(c.cases));
    for (const std::string &verdict : c.cases) {
      const std::string classname = verdict.substr(0, verdict.find('|'));
      const std::string name = verdict.substr(classname.size() + 1, verdict.find('|', classname.size() + 1) -
                                                                          classname.size() - 1);
      EXPECT_EQ(reader("text " + sh_word(report) + " " + sh_word(classname) + " " + sh_word(name) + " message"),
                c.message)
          << name;
    }
  }
  decryptCertificateFile.clear();
  fileToDecrypt.clear();
}
