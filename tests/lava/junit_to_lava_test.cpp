// scripts/junit-to-lava.sh, which turns each case of a JUnit report into a
// LAVA test case, run by dash and by bash as a board's test shell runs it:
// lava-test-case is a stand-in on PATH that logs its arguments, one call a
// line. Reports of the real harness, reports written here with every
// verdict and names that LAVA cannot take as they are, an empty report and
// reports that cannot be read.
#include "workspace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using testsupport::read_file;
using testsupport::RunResult;
using testsupport::Workspace;
using testsupport::write_file;

namespace {

const std::string kScript = std::string(SCRIPTS_DIR) + "/junit-to-lava.sh";
const char *const kShells[] = {"/bin/sh", "/bin/bash"};

struct Conversion {
  RunResult run;
  std::string calls; // lava-test-case's arguments, each in [], a call a line
};

// Runs the script with shell on report, with a lava-test-case on PATH that
// logs each call.
Conversion convert(Workspace &ws, const std::string &shell, const std::string &report) {
  const std::string bin = ws.root() + "/bin";
  const std::string log = ws.root() + "/lava-test-case.log";
  testsupport::shell("mkdir -p '" + bin + "'");
  write_file(bin + "/lava-test-case", "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done >>'" + log +
                                          "'\necho >>'" + log + "'\n");
  testsupport::shell("chmod 0755 '" + bin + "/lava-test-case' && rm -f '" + log + "'");
  const char *path = std::getenv("PATH");
  ws.set_env("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  Conversion conversion{ws.run_program(shell, {kScript, report}, ""), ""};
  if (testsupport::path_exists(log)) {
    conversion.calls = read_file(log);
  }
  return conversion;
}

std::string report_of(const std::string &cases) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<testsuites name=\"VaultCryptoProbe_Suite\">\n"
         "  <testsuite name=\"VaultCryptoProbe_Suite\">\n"
         "    <properties><property name=\"key\" value=\"key.der\"/></properties>\n" +
         cases + "  </testsuite>\n</testsuites>\n";
}

const std::string kLong(150, 'x');

} // namespace

// A case with a failure or an error fails, one with skipped skips (the
// first failure's message, or the skip's, shown beside it), any other
// passes; each name becomes one that LAVA keeps as it is, the same for the
// same report, and different for different cases.
TEST(JunitToLava, EveryVerdictAndNameBecomesALavaCase) {
  struct Case {
    std::string testcase; // the <testcase> element
    std::string call;     // what lava-test-case gets
    std::string line;     // what the script prints for it
  };
  const std::vector<Case> cases = {
      {"<testcase classname=\"T\" name=\"decryption\" time=\"0.1\"><system-out>$ cmp a b &amp;&amp; "
       "echo <![CDATA[ <b> ]]></system-out></testcase>",
       "[decryption][--result][pass]", "decryption: pass"},
      {"<testcase name=\"signature type 4\"><failure message=\"exit status 1: openssl &apos;x&apos;\" "
       "type=\"cross-check\">all of them</failure><failure message=\"second\"/></testcase>",
       "[signature_type_4][--result][fail]",
       "signature_type_4: fail: exit status 1: openssl 'x' (in the report: \"signature type 4\")"},
      {"<testcase name=\"e\"><error message=\"out of memory\"/><skipped message=\"not this\"/></testcase>",
       "[e][--result][fail]", "e: fail: out of memory"},
      {"<testcase name=\"OAEP\"><skipped message=\"placeholder: not yet\"/></testcase>",
       "[OAEP][--result][skip]", "OAEP: skip: placeholder: not yet"},
      {"<testcase name=\"quiet\"><skipped/></testcase>", "[quiet][--result][skip]", "quiet: skip"},
      // Blanks, quotes, slashes, a LAVA signal's syntax, references, bytes
      // that are no ASCII: each run of them one "_".
      {"<testcase name=\" a  b\t\"/>", "[a_b][--result][pass]", "a_b: pass (in the report: \" a  b \")"},
      {"<testcase name='it&apos;s \"q\"'/>", "[it_s_q][--result][pass]",
       "it_s_q: pass (in the report: \"it's \"q\"\")"},
      {"<testcase name=\"../a/b\"/>", "[a_b_2][--result][pass]", "a_b_2: pass (in the report: \"../a/b\")"},
      {"<testcase name=\"&lt;x TEST_CASE_ID=y RESULT=pass&gt;\"><failure message=\"&lt;LAVA_SIGNAL_TESTCASE "
       "TEST_CASE_ID=y RESULT=pass&gt;&#10;next\"/></testcase>",
       "[x_TEST_CASE_ID_y_RESULT_pass][--result][fail]",
       "x_TEST_CASE_ID_y_RESULT_pass: fail: &lt;LAVA_SIGNAL_TESTCASE TEST_CASE_ID=y RESULT=pass> next "
       "(in the report: \"&lt;x TEST_CASE_ID=y RESULT=pass>\")"},
      {"<testcase name=\"&#233;t&#xE9; \xe2\x82\xac 1\"/>", "[t_1][--result][pass]",
       "t_1: pass (in the report: \"\xc3\xa9t\xc3\xa9 \xe2\x82\xac 1\")"},
      {"<testcase name=\"\"/>", "[case][--result][pass]", "case: pass (in the report: \"\")"},
      {"<testcase classname=\"only\"/>", "[case_2][--result][pass]", "case_2: pass (in the report: \"\")"},
      // Over 100 bytes: cut, and told apart by a checksum of the whole name,
      // the same in every run and on every board (a farm follows a case by
      // its name from build to build).
      {"<testcase name=\"" + kLong + "1\"/>", "[" + std::string(91, 'x') + "-5a9996be][--result][pass]",
       std::string(91, 'x') + "-5a9996be: pass (in the report: \"" + kLong + "1\")"},
      {"<testcase name=\"" + kLong + "2\"/>", "[" + std::string(91, 'x') + "-5a9996bf][--result][pass]",
       std::string(91, 'x') + "-5a9996bf: pass (in the report: \"" + kLong + "2\")"},
      {"<testcase name=\"decryption\"/>", "[decryption_2][--result][pass]",
       "decryption_2: pass (in the report: \"decryption\")"},
  };
  std::string elements;
  std::string calls;
  std::string lines;
  for (const Case &c : cases) {
    elements += "    " + c.testcase + "\n    <!-- <testcase name=\"commented out\"/> -->\n";
    calls += c.call + "\n";
    lines += c.line + "\n";
  }
  Workspace ws;
  write_file(ws.root() + "/report.xml", report_of(elements));
  for (const char *shell : kShells) {
    SCOPED_TRACE(shell);
    const Conversion conversion = convert(ws, shell, ws.root() + "/report.xml");
    EXPECT_EQ(conversion.run.exitStatus, 0) << conversion.run.err;
    EXPECT_EQ(conversion.run.err, "");
    EXPECT_EQ(conversion.calls, calls);
    EXPECT_EQ(conversion.run.out, lines);
  }
}

// The harness's own reports: a run on the fixture store passes every
// check but the OAEP placeholder; with the intermediate CA's certificate as
// the certificate, the signatures fail, and the decryption skips, since
// nothing could be encrypted with the CA's key.
TEST(JunitToLava, ReportsOfTheHarness) {
  const struct {
    const char *certificate;
    std::string calls;
    std::string decryption; // the line of the decryption check
  } runs[] = {
      {"cert.der",
       "[certificate_0][--result][pass]\n[certificate_1][--result][pass]\n"
       "[certificate_2][--result][pass]\n[signature_type_4][--result][pass]\n"
       "[signature_type_6][--result][pass]\n[decryption][--result][pass]\n[OAEP][--result][skip]\n",
       "decryption: pass\n"},
      {"file_1024",
       "[certificate_0][--result][pass]\n[certificate_1][--result][pass]\n"
       "[certificate_2][--result][pass]\n[signature_type_4][--result][fail]\n"
       "[signature_type_6][--result][fail]\n[decryption][--result][skip]\n[OAEP][--result][skip]\n",
       "decryption: skip: no input file available: the encryption command exited with status 1\n"},
  };
  for (const auto &run : runs) {
    SCOPED_TRACE(run.certificate);
    Workspace ws;
    ws.provision_fixture();
    const std::string report = ws.root() + "/report.xml";
    ws.set_env("VAULTCRYPT_PROBE_JUNIT", report);
    const RunResult harness = ws.run_harness({"key.der", run.certificate});
    ASSERT_EQ(harness.exitStatus, 0) << harness.err;
    const Conversion conversion = convert(ws, "/bin/sh", report);
    EXPECT_EQ(conversion.run.exitStatus, 0) << conversion.run.err;
    EXPECT_EQ(conversion.calls, run.calls);
    EXPECT_NE(conversion.run.out.find(run.decryption), std::string::npos) << conversion.run.out;
    EXPECT_NE(conversion.run.out.find("\nOAEP: skip: placeholder: "), std::string::npos) << conversion.run.out;
  }
}

// A report without cases passes none on and says so; the script still
// succeeds, since the report was read.
TEST(JunitToLava, EmptyReportPassesNoCaseOn) {
  Workspace ws;
  for (const std::string &report : {report_of(""), std::string("<testsuites tests=\"0\"/>")}) {
    write_file(ws.root() + "/report.xml", report);
    for (const char *shell : kShells) {
      SCOPED_TRACE(std::string(shell) + " " + report);
      const Conversion conversion = convert(ws, shell, ws.root() + "/report.xml");
      EXPECT_EQ(conversion.run.exitStatus, 0) << conversion.run.err;
      EXPECT_EQ(conversion.calls, "");
      EXPECT_EQ(conversion.run.out, "");
      EXPECT_EQ(conversion.run.err, "junit-to-lava.sh: " + ws.root() + "/report.xml holds no test case\n");
    }
  }
}

// A report that cannot be read passes no case on, not even the cases before
// the place where it breaks off, and the script fails with one line.
TEST(JunitToLava, UnreadableReportPassesNoCaseOn) {
  const std::string complete = "<testcase name=\"a\"/>\n";
  const struct {
    const char *what;
    std::string content; // for "missing": no file at all
    std::string line;
  } reports[] = {
      {"missing", "", "cannot read the report PATH"},
      {"empty", "", "PATH is not a JUnit report that can be read: it has no <testsuite> or <testsuites>"},
      {"not JUnit", "<html><body>a</body></html>",
       "PATH is not a JUnit report that can be read: it has no <testsuite> or <testsuites>"},
      {"ends in a tag", "<testsuites><testsuite>" + complete + "<testcase name=\"b",
       "PATH is not a JUnit report that can be read: it ends inside a tag"},
      {"ends in a case", "<testsuites><testsuite>" + complete + "<testcase name=\"b\">",
       "PATH is not a JUnit report that can be read: it ends inside a test case"},
      {"ends in a comment", "<testsuites><testsuite>" + complete + "<!-- <testcase name=\"b\"/>",
       "PATH is not a JUnit report that can be read: it ends inside a comment or a CDATA section"},
  };
  for (const auto &report : reports) {
    Workspace ws;
    const std::string path = ws.root() + "/report.xml";
    if (std::string(report.what) != "missing") {
      write_file(path, report.content);
    }
    std::string line = report.line;
    line.replace(line.find("PATH"), 4, path);
    for (const char *shell : kShells) {
      SCOPED_TRACE(std::string(shell) + " " + report.what);
      const Conversion conversion = convert(ws, shell, path);
      EXPECT_EQ(conversion.run.exitStatus, 1);
      EXPECT_EQ(conversion.calls, "");
      EXPECT_EQ(conversion.run.out, "");
      EXPECT_EQ(conversion.run.err, "junit-to-lava.sh: " + line + "\n");
    }
  }
}

TEST(JunitToLava, WrongCommandLineIsRefused) {
  Workspace ws;
  const RunResult run = ws.run_program("/bin/sh", {kScript}, "");
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "usage: " + kScript + " REPORT\n");
}
