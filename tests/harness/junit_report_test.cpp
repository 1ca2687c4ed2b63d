// The JUnit XML report of a harness run (VAULTCRYPT_PROBE_JUNIT): real runs
// in a scratch directory, each report read back by a real XML parser (Python's
// expat-based ElementTree), checked against an XML schema of the JUnit format
// with xmllint and read by junitparser, a JUnit reader that Debian packages.
// Every run with a report is paired with the same run without one: the
// console must not change.
#include "double_pattern.h"
#include "junit_report.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using testsupport::Library;
using testsupport::path_exists;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::sh_word;
using testsupport::Workspace;
using testsupport::write_file;

namespace {

const std::string kTools = JUNIT_TEST_TOOLS_DIR;
const std::string kPython = "/usr/bin/python3"; // Debian's, with junitparser

const char *const kCertificateClass = "Test_getCertificateFromSecureStorage";
const char *const kSigningClass = "Test_signDigestDataWithRsaSsaV15";
const char *const kDecryptionClass = "Test_decryptDataWithRsaEsV15";

// What the reader script prints, with its exit status.
testsupport::ShellResult reader(const std::string &args) {
  return testsupport::shell(kPython + " " + sh_word(kTools + "/junit_report_reader.py") + " " + args +
                            " 2>&1");
}

std::string summary(const std::string &report) {
  const auto result = reader("summary " + sh_word(report));
  EXPECT_TRUE(result.ok) << result.out;
  return result.out;
}

std::string case_text(const std::string &report, const char *classname, const std::string &name,
                      const char *what) {
  const auto result = reader("text " + sh_word(report) + " " + sh_word(classname) + " " +
                             sh_word(name) + " " + what);
  EXPECT_TRUE(result.ok) << result.out;
  return result.out;
}

std::string property(const std::string &report, const std::string &name) {
  const auto result = reader("property " + sh_word(report) + " " + sh_word(name));
  EXPECT_TRUE(result.ok) << result.out;
  return result.out;
}

// The summary that the reader prints for a report whose seven cases have
// these verdicts ("pass|", "failure|<type>", "skipped|", "error|harness"), in
// the order of the harness's cases.
std::string expected_summary(const std::vector<std::string> &verdicts) {
  static const char *const kCases[] = {
      "Test_getCertificateFromSecureStorage|certificate 0",
      "Test_getCertificateFromSecureStorage|certificate 1",
      "Test_getCertificateFromSecureStorage|certificate 2",
      "Test_signDigestDataWithRsaSsaV15|signature type 4",
      "Test_signDigestDataWithRsaSsaV15|signature type 6",
      "Test_decryptDataWithRsaEsV15|decryption",
      "Test_decryptDataWithRsaEsOaep|OAEP",
  };
  unsigned failures = 0;
  unsigned errors = 0;
  unsigned skipped = 0;
  std::string cases;
  for (std::size_t i = 0; i < verdicts.size() && i < 7; ++i) {
    failures += verdicts[i].rfind("failure|", 0) == 0;
    errors += verdicts[i].rfind("error|", 0) == 0;
    skipped += verdicts[i].rfind("skipped|", 0) == 0;
    cases += std::string(kCases[i]) + "|" + verdicts[i] + "\n";
  }
  const std::string counts = "tests=" + std::to_string(verdicts.size()) + " failures=" +
                             std::to_string(failures) + " errors=" + std::to_string(errors) +
                             " skipped=" + std::to_string(skipped);
  return "testsuites " + counts + "\ntestsuite name=VaultCryptoProbe_Suite " + counts +
         "\nattributes ok\n" + cases;
}

// Console text with what differs between two good runs made equal: the
// ciphertext that the OpenSSL tool makes (random padding) and the thread
// number in front of the tool's error lines.
std::string comparable(const std::string &text) {
  return std::regex_replace(testsupport::without_ciphertext(text), std::regex("[0-9A-F]{6,}:error:"),
                            "<thread>:error:");
}

// Runs the harness without and then with a report at reportPath, and checks
// that the console is the same. Returns the run with the report.
RunResult run_with_report(Workspace &ws, const std::vector<std::string> &args,
                          const std::string &reportPath, Library library = Library::StandIn) {
  const RunResult plain = ws.run_harness(args, library);
  ws.set_env(kJunitReportVariable, reportPath);
  const RunResult reported = ws.run_harness(args, library);
  ws.set_env(kJunitReportVariable, "");
  EXPECT_EQ(plain.exitStatus, 0);
  EXPECT_EQ(reported.exitStatus, 0);
  EXPECT_EQ(comparable(reported.out), comparable(plain.out));
  EXPECT_EQ(comparable(reported.err), comparable(plain.err));
  return reported;
}

// Names in a folder that the report writer's temporary file would have.
std::vector<std::string> temporary_files(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind(".VaultCryptoProbe_Suite-report.", 0) == 0) {
        names.push_back(name);
      }
    }
    closedir(dir);
  }
  return names;
}

std::string cmp_command(int id) {
  static const char *const kOriginating[] = {"file_1021", "file_1024", "file_1025"};
  return "cmp ReadCertificate" + std::to_string(id) + " " + kOriginating[id] + " && echo SUCCESS";
}

std::string verify_command(int digestSize, const std::string &certificate) {
  return "openssl pkeyutl -verify -in Digest" + std::to_string(digestSize) + " -sigfile Digest" +
         std::to_string(digestSize) + ".signature -certin -inkey " + sh_word(certificate) +
         " -pkeyopt digest:sha" + (digestSize == 32 ? "256" : "512");
}

// Text as an XML parser gives it back from the report: bytes that are not
// UTF-8 and control characters other than tab, line feed and carriage return
// come back as U+FFFD. For text whose bytes of 0x80 and above stand alone.
std::string as_read_back(const std::string &text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')) {
      out += "\xef\xbf\xbd";
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace

TEST(JunitReport, HappyPathPassesEveryCheckThatRan) {
  Workspace ws;
  ws.provision_fixture();
  const std::string report = ws.root() + "/report.xml";
  write_file(report, "an older report\n");

  run_with_report(ws, {"key.der", "cert.der"}, report);

  EXPECT_EQ(summary(report), expected_summary({"pass|", "pass|", "pass|", "pass|", "pass|", "pass|",
                                               "skipped|"}));
  for (int id = 0; id < 3; ++id) {
    const std::string length =
        std::to_string(read_file(ws.store() + "/certs/" + std::to_string(id) + ".der").size());
    EXPECT_EQ(case_text(report, kCertificateClass, "certificate " + std::to_string(id), "out"),
              "getCertificateFromSecureStorage() returned 0 for id=" + std::to_string(id) +
                  ", KeyLen " + length + "\n$ " + cmp_command(id) + "\n[exit status 0]\n");
  }
  EXPECT_EQ(case_text(report, kSigningClass, "signature type 4", "out"),
            "signDigestDataWithRsaSsaV15() returned 0 for id=0, type 4, SigLen 256\n$ " +
                verify_command(32, "cert.der") + "\n[exit status 0]\n");
  EXPECT_EQ(case_text(report, kSigningClass, "signature type 6", "out"),
            "signDigestDataWithRsaSsaV15() returned 0 for id=0, type 6, SigLen 256\n$ " +
                verify_command(64, "cert.der") + "\n[exit status 0]\n");
  EXPECT_EQ(case_text(report, kDecryptionClass, "decryption", "out"),
            "$ cat DecryptData\n[exit status 0]\n"
            "$ openssl pkeyutl -encrypt -certin -inkey ./" + sh_word("cert.der") +
                " -keyform DER -in ./DecryptData -out GeneratedData\n[exit status 0]\n"
                "decryptDataWithRsaEsV15() returned 0 for id=0, decryptedLen 32\n"
                "$ cat DecryptData | openssl rsautl -sign -inkey " + sh_word("key.der") +
                " -keyform DER | sha256sum\n[exit status 0]\n"
                "$ cmp OUT_DecrypedFile DecryptData && echo SUCCESS\n[exit status 0]\n");
  EXPECT_EQ(case_text(report, "Test_decryptDataWithRsaEsOaep", "OAEP", "message"),
            "placeholder: the library offers no OAEP decryption yet");
  EXPECT_EQ(property(report, "key"), "key.der");
  EXPECT_EQ(property(report, "certificate"), "cert.der");
  EXPECT_EQ(property(report, "file to decrypt"), "");
  EXPECT_EQ(property(report, "store"), ws.store());

  // Written whole under a temporary name and renamed: nothing else is left,
  // and the file is as readable as any the user creates.
  EXPECT_TRUE(temporary_files(ws.root()).empty());
  const mode_t mask = umask(0);
  umask(mask);
  struct stat info {};
  ASSERT_EQ(stat(report.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

// Statuses that a real store does not give on demand, from the scripted
// double: each failure names the function and the status, or the length.
TEST(JunitReport, LibraryFailuresAreFailuresOfTheirCases) {
  Workspace ws;
  write_file(ws.in_work("given.bin"), doubles::pattern(3, 40));
  ws.script_double("cert 7 0\ncert 0 10\ncert 0 2001\nsign 5 0\nsign 0 256\ndecrypt 4294967295 0\n");
  const std::string report = ws.root() + "/report.xml";

  run_with_report(ws, {"", "", "given.bin"}, report, Library::Double);

  EXPECT_EQ(summary(report),
            expected_summary({"failure|status", "pass|", "failure|length", "failure|status",
                              "failure|cross-check", "failure|status", "skipped|"}));
  EXPECT_EQ(case_text(report, kCertificateClass, "certificate 0", "message"),
            "getCertificateFromSecureStorage() returned 7 for id=0");
  EXPECT_EQ(case_text(report, kCertificateClass, "certificate 1", "out"),
            "getCertificateFromSecureStorage() returned 0 for id=1, KeyLen 10\n"
            "not cross-checked: no originating certificate file file_1024\n");
  EXPECT_EQ(case_text(report, kCertificateClass, "certificate 2", "message"),
            "KeyLen 2001 exceeds the buffer of 2000 bytes");
  EXPECT_EQ(case_text(report, kSigningClass, "signature type 4", "message"),
            "signDigestDataWithRsaSsaV15() returned 5 for id=0, type 4");
  // The verify command still ran, on no signature, and failed as well.
  const std::string details = case_text(report, kSigningClass, "signature type 4", "details");
  EXPECT_EQ(details.rfind("status: signDigestDataWithRsaSsaV15() returned 5 for id=0, type 4\n"
                          "cross-check: exit status ",
                          0),
            0u)
      << details;
  // The failed verification names the command and the status it exited with.
  const std::string out = case_text(report, kSigningClass, "signature type 6", "out");
  const std::string command = verify_command(64, "");
  std::smatch status;
  ASSERT_TRUE(std::regex_search(out, status, std::regex("\\[exit status ([1-9][0-9]*)\\]")))
      << out;
  EXPECT_EQ(case_text(report, kSigningClass, "signature type 6", "message"),
            "exit status " + status[1].str() + ": " + command);
  EXPECT_NE(out.find("$ " + command + "\n[exit status " + status[1].str() + "]\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(case_text(report, kDecryptionClass, "decryption", "message"),
            "decryptDataWithRsaEsV15() returned 4294967295 for id=0");
}

// A certificate of another key: both signatures fail their verification and
// the library cannot decrypt what was encrypted for the other key.
TEST(JunitReport, SignatureThatDoesNotVerifyFailsItsCase) {
  Workspace ws;
  ws.provision_fixture();
  ASSERT_TRUE(testsupport::shell("cd " + sh_word(ws.work()) +
                                 " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key "
                                 "-outform DER -out other.der -subj /CN=other -days 1 2>&1")
                  .ok);
  const std::string report = ws.root() + "/report.xml";

  run_with_report(ws, {"key.der", "other.der"}, report);

  // Whether the library reports the wrong key or returns other bytes that cmp
  // then rejects is the library's business: either way the case fails.
  EXPECT_EQ(std::regex_replace(summary(report), std::regex("decryption\\|failure\\|(status|cross-check)\n"),
                               "decryption|failure|either\n"),
            expected_summary({"pass|", "pass|", "pass|", "failure|cross-check", "failure|cross-check",
                              "failure|either", "skipped|"}));
  for (const int size : {32, 64}) {
    const std::string name = size == 32 ? "signature type 4" : "signature type 6";
    const std::string message = case_text(report, kSigningClass, name, "message");
    EXPECT_EQ(message.substr(message.find(':')), ": " + verify_command(size, "other.der"));
    EXPECT_NE(message, "exit status 0: " + verify_command(size, "other.der"));
  }
}

// Without the originating certificate files nothing is compared: the reads
// pass and their output says that they were not cross-checked.
TEST(JunitReport, NoOriginatingFilesPassWithoutCrossCheck) {
  Workspace ws;
  ws.provision_fixture();
  for (const char *name : {"file_1021", "file_1024", "file_1025"}) {
    ASSERT_EQ(unlink(ws.in_work(name).c_str()), 0);
  }
  const std::string report = ws.in_work("report.xml");

  // A relative path, taken from the current directory.
  run_with_report(ws, {"key.der", "cert.der"}, "report.xml");
  EXPECT_TRUE(temporary_files(ws.work()).empty());

  EXPECT_EQ(summary(report), expected_summary({"pass|", "pass|", "pass|", "pass|", "pass|", "pass|",
                                               "skipped|"}));
  const char *const originating[] = {"file_1021", "file_1024", "file_1025"};
  for (int id = 0; id < 3; ++id) {
    const std::string out =
        case_text(report, kCertificateClass, "certificate " + std::to_string(id), "out");
    EXPECT_NE(out.find(std::string("\nnot cross-checked: no originating certificate file ") +
                       originating[id] + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("$ "), std::string::npos) << out;
  }
}

// Nothing to decrypt: the decryption case is skipped with the reason; when
// the encryption of the test data failed, the reason says with which status.
TEST(JunitReport, NoInputToDecryptIsSkippedWithTheReason) {
  {
    Workspace ws;
    ws.provision_fixture();
    const std::string report = ws.root() + "/report.xml";
    run_with_report(ws, {}, report);
    // No certificate: the verify commands run with an empty operand and fail.
    EXPECT_EQ(summary(report),
              expected_summary({"pass|", "pass|", "pass|", "failure|cross-check",
                                "failure|cross-check", "skipped|", "skipped|"}));
    EXPECT_EQ(case_text(report, kDecryptionClass, "decryption", "message"),
              "no input file available");
    EXPECT_EQ(case_text(report, kDecryptionClass, "decryption", "out"), "");
  }
  {
    Workspace ws;
    ws.provision_fixture();
    write_file(ws.in_work("broken.der"), "not a certificate");
    const std::string report = ws.root() + "/report.xml";
    run_with_report(ws, {"key.der", "broken.der"}, report);
    const std::string message = case_text(report, kDecryptionClass, "decryption", "message");
    EXPECT_TRUE(std::regex_match(
        message, std::regex("no input file available: the encryption command exited with status [1-9][0-9]*")))
        << message;
    const std::string text = summary(report);
    EXPECT_NE(text.find("Test_decryptDataWithRsaEsV15|decryption|skipped|\n"), std::string::npos)
        << text;
  }
}

// An input to decrypt whose size does not fit the 32-bit input size, or
// that has no size (a pipe), is skipped with the reason.
TEST(JunitReport, InputTooLargeOrWithoutASizeIsSkippedWithTheReason) {
  Workspace ws;
  ws.provision_fixture();
  write_file(ws.in_work("huge.bin"), "");
  ASSERT_EQ(truncate(ws.in_work("huge.bin").c_str(), off_t{4294967296}), 0); // sparse: costs no disk
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string pipePath = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds[0]);
  const struct {
    const char *name;
    std::string input;
    std::string reason;
  } cases[] = {
      {"over 4 GiB", "huge.bin",
       "input file huge.bin is too large: 4294967296 bytes do not fit the 32-bit input size"},
      {"a pipe", pipePath, "the size of input file " + pipePath + " cannot be determined"},
  };
  const std::string report = ws.root() + "/report.xml";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    run_with_report(ws, {"key.der", "cert.der", c.input}, report);
    EXPECT_EQ(summary(report), expected_summary({"pass|", "pass|", "pass|", "pass|", "pass|", "skipped|",
                                                 "skipped|"}));
    EXPECT_EQ(case_text(report, kDecryptionClass, "decryption", "message"), c.reason);
  }
  close(fds[0]);
  close(fds[1]);
}

// A result file that cannot be written (a folder with something in it has
// its name), or an earlier run's that cannot be removed, fails its case with
// the type write.
TEST(JunitReport, ResultFileThatCannotBeWrittenFailsItsCaseAsWrite) {
  const struct {
    const char *blocked;
    std::size_t at; // the case, in the harness's order
    const char *classname;
    const char *name;
    std::string message;
  } cases[] = {
      {"ReadCertificate0", 0, kCertificateClass, "certificate 0", "ReadCertificate0 could not be written"},
      {"Digest64.signature", 4, kSigningClass, "signature type 6", "Digest64.signature could not be written"},
      {"OUT_DecrypedFile", 5, kDecryptionClass, "decryption", "OUT_DecrypedFile could not be written"},
      {"GeneratedData", 5, kDecryptionClass, "decryption", "GeneratedData of an earlier run could not be removed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.blocked);
    Workspace ws;
    ws.provision_fixture();
    ASSERT_EQ(mkdir(ws.in_work(c.blocked).c_str(), 0755), 0);
    write_file(ws.in_work(c.blocked) + "/keep", "");
    const std::string report = ws.root() + "/report.xml";

    run_with_report(ws, {"key.der", "cert.der"}, report);

    std::vector<std::string> verdicts = {"pass|", "pass|", "pass|", "pass|", "pass|", "pass|", "skipped|"};
    verdicts[c.at] = "failure|write";
    EXPECT_EQ(summary(report), expected_summary(verdicts));
    EXPECT_EQ(case_text(report, c.classname, c.name, "message"), c.message);
  }
}

// Paths full of XML and shell syntax, control characters and bytes that are
// not UTF-8, for the certificate, the key and the report itself: the report
// stays well-formed and holds each path as a parser reads it back.
TEST(JunitReport, PathsOfAnyBytesAreEscaped) {
  std::string certificate; // every byte a file name can hold
  for (int byte = 1; byte < 256; ++byte) {
    if (byte != '/') {
      certificate += static_cast<char>(byte);
    }
  }
  const std::string key = "<key & \"quotes\" 'single' $(touch pwned) `touch pwned` ]]> \xc3\xa9.der";
  Workspace ws;
  ws.provision_fixture();
  ASSERT_EQ(rename(ws.in_work("cert.der").c_str(), ws.in_work(certificate).c_str()), 0);
  ASSERT_EQ(rename(ws.in_work("key.der").c_str(), ws.in_work(key).c_str()), 0);
  const std::string report = ws.root() + "/report <&>'\"$(touch pwned)\xff.xml";

  run_with_report(ws, {key, certificate}, report);

  EXPECT_FALSE(path_exists(ws.in_work("pwned")));
  EXPECT_EQ(summary(report), expected_summary({"pass|", "pass|", "pass|", "pass|", "pass|", "pass|",
                                               "skipped|"}));
  EXPECT_EQ(property(report, "certificate"), as_read_back(certificate));
  EXPECT_EQ(property(report, "key"), key);
  EXPECT_EQ(case_text(report, kSigningClass, "signature type 4", "out"),
            "signDigestDataWithRsaSsaV15() returned 0 for id=0, type 4, SigLen 256\n$ " +
                as_read_back(verify_command(32, certificate)) + "\n[exit status 0]\n");
  const std::string decryption = case_text(report, kDecryptionClass, "decryption", "out");
  EXPECT_NE(decryption.find("$ cat DecryptData | openssl rsautl -sign -inkey " + sh_word(key) +
                            " -keyform DER | sha256sum\n"),
            std::string::npos)
      << decryption;
  EXPECT_TRUE(temporary_files(ws.root()).empty());
}

// A report that cannot be written: one line on standard error, the console
// as without the report, exit status 0, no temporary file left, and an older
// report, where there is one, left whole.
TEST(JunitReport, ReportThatCannotBeWrittenGivesOneLineOnStandardError) {
  Workspace ws;
  ws.provision_fixture();
  ASSERT_EQ(mkdir((ws.root() + "/a folder").c_str(), 0755), 0);
  write_file(ws.root() + "/a folder/keep", "");
  const struct {
    const char *name;
    std::string path;
    std::string reason;
  } cases[] = {
      {"missing folder", ws.root() + "/missing/report.xml", "No such file or directory"},
      {"a folder in the way", ws.root() + "/a folder", "Is a directory"},
      {"control characters in the path", ws.root() + "/missing\n\x1b[2J/report.xml",
       "No such file or directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult plain = ws.run_harness({"key.der", "cert.der"});
    ws.set_env(kJunitReportVariable, c.path);
    const RunResult reported = ws.run_harness({"key.der", "cert.der"});
    ws.set_env(kJunitReportVariable, "");

    EXPECT_EQ(reported.exitStatus, 0);
    EXPECT_EQ(comparable(reported.out), comparable(plain.out));
    std::string shown = c.path;
    for (char &ch : shown) {
      ch = static_cast<unsigned char>(ch) < 0x20 ? '?' : ch;
    }
    EXPECT_EQ(comparable(reported.err), comparable(plain.err) + "VaultCryptoProbe_Suite: JUnit report " +
                                            shown + " not written: " + c.reason + "\n");
    EXPECT_TRUE(temporary_files(ws.root()).empty());
  }

  // A write that fails part way (here at a file size limit, as on a full
  // disk) leaves the older report as it was.
  const std::string report = ws.root() + "/report.xml";
  write_file(report, "an older report\n");
  const std::vector<std::string> args = testsupport::through_shell(
      "trap '' XFSZ; ulimit -f 1 && exec \"$@\"", testsupport::harness_binary(), {"key.der", "cert.der"});
  const RunResult plain = ws.run_program("/bin/sh", args, testsupport::vaultcrypt_standin_dir());
  ws.set_env(kJunitReportVariable, report);
  const RunResult reported = ws.run_program("/bin/sh", args, testsupport::vaultcrypt_standin_dir());
  EXPECT_EQ(reported.exitStatus, 0);
  EXPECT_EQ(comparable(reported.out), comparable(plain.out));
  EXPECT_EQ(comparable(reported.err), comparable(plain.err) + "VaultCryptoProbe_Suite: JUnit report " +
                                          report + " not written: File too large\n");
  EXPECT_EQ(read_file(report), "an older report\n");
  EXPECT_TRUE(temporary_files(ws.root()).empty());
}

namespace {

// What is at a path, without following a link: a link's text, a file's
// owner, group, mode and content, or the kind of anything else.
std::string what_is_at(const std::string &path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    return "nothing";
  }
  if (S_ISLNK(info.st_mode)) {
    char text[4096];
    const ssize_t length = readlink(path.c_str(), text, sizeof text);
    return "link to " + std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  if (S_ISREG(info.st_mode)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "file " + std::to_string(info.st_uid) + ":" + std::to_string(info.st_gid) + " " + mode +
           " " + read_file(path);
  }
  return S_ISFIFO(info.st_mode) ? "FIFO" : S_ISCHR(info.st_mode) ? "character device" : "other";
}

// what_is_at for every entry of a folder, by name.
std::string folder_state(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(folder.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  std::string state;
  for (const auto &name : names) {
    if (name != "." && name != "..") {
      state += name + ": " + what_is_at(folder + "/" + name) + "\n";
    }
  }
  return state;
}

// what_is_at for a file that holds a complete report.
std::string report_file(uid_t owner, gid_t group, mode_t mode, const std::string &path) {
  const std::string text = read_file(path);
  const bool whole = text.rfind("<?xml", 0) == 0 &&
                     text.size() > 14 && text.compare(text.size() - 14, 14, "</testsuites>\n") == 0;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  return "file " + std::to_string(owner) + ":" + std::to_string(group) + " " + octal + " " +
         (whole ? text : "not a whole report: " + text);
}

const char *const kNotWritten = "VaultCryptoProbe_Suite: JUnit report ";

// Runs a copy of the harness as nobody, with the groups nogroup (its own)
// and users: root passes every permission check, nobody does not.
RunResult run_report_as_nobody(Workspace &ws, const Workspace::ProgramCopy &harness) {
  const testsupport::RunAs nobody = {"nobody", "nogroup", {"users"}};
  return ws.run_program(testsupport::kRunuser, testsupport::as_user(nobody, harness.binary, {}), harness.libraryDir,
                        "runuser");
}

// A group of this process other than its effective one, which a file it
// makes does not get; -1 when it has none.
gid_t other_group_of_this_process() {
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
  const int count = getgroups(static_cast<int>(groups.size()), groups.data());
  for (int i = 0; i < count; ++i) {
    if (groups[static_cast<std::size_t>(i)] != getegid()) {
      return groups[static_cast<std::size_t>(i)];
    }
  }
  return static_cast<gid_t>(-1);
}

} // namespace

// The report goes where the path leads: a link at the path stays a link and
// the file it leads to is replaced, in that file's folder (a relative link
// from the link's own folder), keeping its mode, owner and group; a link
// that leads nowhere yet gets a new file at its end.
//
// Root keeps an owner and a group that it is not. Another user keeps the
// group only, one they belong to: here a supplementary group, which a new
// file would not get. A user with no group but their own can show the mode
// only; ReplacedReportKeepsWhatTheUserMaySet (run by root) shows what
// another user keeps, as nobody with a supplementary group.
TEST(JunitReport, ReportReplacesTheFileThatItsPathLeadsTo) {
  Workspace ws;
  ws.provision_fixture();
  const bool root = geteuid() == 0;
  const gid_t otherGroup = other_group_of_this_process();
  const uid_t owner = root ? 4242 : geteuid(); // root may keep any owner
  const gid_t group = root ? 4343 : otherGroup != static_cast<gid_t>(-1) ? otherGroup : getegid();
  if (!root && group == getegid()) {
    std::printf("no supplementary group: the replaced reports' group is not shown to be kept here\n");
  }
  const mode_t mask = umask(0);
  umask(mask);
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links; // name, text, in the case's folder
    bool older;                                             // an older report at the target
    std::string target;
  };
  const std::string caseRoot = ws.root() + "/cases";
  const std::vector<Case> cases = {
      {"a report file", {}, true, "report.xml"},
      {"a link into a collector's folder", {{"report.xml", "collector/report.xml"}}, true,
       "collector/report.xml"},
      {"links, absolute and relative to their own folder",
       {{"report.xml", "@/via"}, {"via", "collector/next"}, {"collector/next", "report.xml"}},
       true, "collector/report.xml"},
      {"a link that leads nowhere yet", {{"report.xml", "collector/report.xml"}}, false,
       "collector/report.xml"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case &c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string folder = caseRoot + "/" + std::to_string(n);
    ASSERT_TRUE(testsupport::shell("mkdir -p " + sh_word(folder + "/collector")).ok);
    std::vector<std::pair<std::string, std::string>> links; // "@" stands for the case's folder
    for (const auto &link : c.links) {
      const std::string text = link.second[0] == '@' ? folder + link.second.substr(1) : link.second;
      links.emplace_back(link.first, text);
      ASSERT_EQ(symlink(text.c_str(), (folder + "/" + link.first).c_str()), 0);
    }
    const std::string target = folder + "/" + c.target;
    if (c.older) {
      write_file(target, "an older report\n");
      ASSERT_EQ(chown(target.c_str(), owner, group), 0);
      ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    }

    run_with_report(ws, {"key.der", "cert.der"}, folder + "/report.xml");

    for (const auto &link : links) {
      EXPECT_EQ(what_is_at(folder + "/" + link.first), "link to " + link.second);
    }
    EXPECT_EQ(what_is_at(target), c.older ? report_file(owner, group, 0640, target)
                                          : report_file(geteuid(), getegid(), 0666 & ~mask, target));
    EXPECT_TRUE(temporary_files(folder).empty());
    EXPECT_TRUE(temporary_files(folder + "/collector").empty());
  }
}

namespace {

// Runs the harness with the report at path, which it must leave alone: one
// line on standard error that gives the reason, the console otherwise as in
// plain (a run without a report), and nothing in folder changed.
void expect_left_alone(Workspace &ws, const std::string &folder, const RunResult &plain,
                       const std::string &path, const std::string &reason) {
  const std::string before = folder_state(folder);
  ws.set_env(kJunitReportVariable, path);
  Workspace::Started started =
      ws.start_program(testsupport::harness_binary(), {"key.der", "cert.der"},
                       testsupport::vaultcrypt_standin_dir());
  const RunResult reported = Workspace::finish(started, std::chrono::seconds(60));
  ws.set_env(kJunitReportVariable, "");

  EXPECT_FALSE(reported.timedOut);
  EXPECT_EQ(reported.exitStatus, 0);
  EXPECT_EQ(comparable(reported.out), comparable(plain.out));
  EXPECT_EQ(comparable(reported.err), comparable(plain.err) + kNotWritten + path + " not written: " + reason + "\n");
  EXPECT_EQ(folder_state(folder), before);
}

} // namespace

// A path that leads to anything but a regular file is left as it is and
// never opened (a FIFO without a reader would block the writer): one line on
// standard error, the console otherwise as without a report. /proc/self/fd/1
// is what /dev/stdout leads to; naming it directly keeps /dev out of reach
// should this ever break.
TEST(JunitReport, PathThatLeadsToNoRegularFileIsLeftAlone) {
  Workspace ws;
  ws.provision_fixture();
  const std::string folder = ws.root() + "/cases";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("loop", (folder + "/loop").c_str()), 0);
  ASSERT_EQ(symlink("fifo", (folder + "/link to a fifo").c_str()), 0);
  struct Case {
    const char *name;
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {"a FIFO without a reader", folder + "/link to a fifo", "not a regular file (a FIFO)"},
      {"standard output, a pipe", "/proc/self/fd/1", "not a regular file (a FIFO)"},
      {"a link to itself", folder + "/loop", "Too many levels of symbolic links"},
  };
  const RunResult plain = ws.run_harness({"key.der", "cert.der"});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    expect_left_alone(ws, folder, plain, c.path, c.reason);
  }

  // Standard output or error that is a regular file: the console log is
  // kept, not replaced by the report.
  for (const int fd : {1, 2}) {
    const std::string stream = fd == 1 ? "standard output" : "standard error";
    SCOPED_TRACE(stream);
    const std::vector<std::string> args = testsupport::through_shell(
        "exec \"$@\" " + std::to_string(fd) + "> console.log", testsupport::harness_binary(), {"key.der", "cert.der"});
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ws.set_env(kJunitReportVariable, path);
    const RunResult toFile = ws.run_program("/bin/sh", args, testsupport::vaultcrypt_standin_dir());
    EXPECT_EQ(toFile.exitStatus, 0);
    const std::string log = read_file(ws.in_work("console.log"));
    const std::string line = kNotWritten + path + " not written: it is the harness's " + stream + "\n";
    EXPECT_EQ(comparable(fd == 1 ? log : toFile.out), comparable(plain.out));
    EXPECT_EQ(comparable(fd == 1 ? toFile.err : log), comparable(plain.err) + line);
    EXPECT_TRUE(temporary_files(ws.work()).empty());
  }
}

// The suite's timestamp is the run's start in UTC, whatever time zone the
// harness runs in: between the moments just before and after the run, as
// UTC tells them.
TEST(JunitReport, TimestampIsUtcInAnyTimeZone) {
  Workspace ws;
  ws.provision_fixture();
  const std::string report = ws.root() + "/report.xml";
  ws.set_env(kJunitReportVariable, report);
  for (const char *zone : {"UTC0", "XYZ-14", "ABC+12"}) {
    SCOPED_TRACE(zone);
    ws.set_env("TZ", zone);
    const std::time_t before = std::time(nullptr);
    ws.run_harness({"key.der", "cert.der"});
    const std::time_t after = std::time(nullptr);

    std::smatch stamp;
    const std::string text = read_file(report);
    ASSERT_TRUE(std::regex_search(text, stamp, std::regex("<testsuite [^>]* timestamp=\"([^\"]*)\""))) << text;
    const std::string timestamp = stamp[1];
    std::tm utc{};
    const char *const end = strptime(timestamp.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
    ASSERT_TRUE(end != nullptr && *end == '\0') << timestamp;
    const std::time_t at = timegm(&utc);
    EXPECT_LE(before, at) << timestamp;
    EXPECT_LE(at, after) << timestamp;
  }
}

// A new report in a folder with the set-group-ID bit gets the folder's group,
// one that the user's new files do not get elsewhere.
TEST(JunitReport, NewReportInASetGroupIdFolderGetsTheFoldersGroup) {
  const bool root = geteuid() == 0;
  const gid_t group = root ? 4343 : other_group_of_this_process();
  if (group == static_cast<gid_t>(-1)) {
    GTEST_SKIP() << "this user belongs to no group but their own, which every new file gets anyway";
  }
  Workspace ws;
  ws.provision_fixture();
  const std::string folder = ws.root() + "/set-group-ID";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
  const mode_t mask = umask(0);
  umask(mask);

  run_with_report(ws, {"key.der", "cert.der"}, folder + "/report.xml");

  EXPECT_EQ(what_is_at(folder + "/report.xml"),
            report_file(geteuid(), group, 0666 & ~mask, folder + "/report.xml"));
}

// A link to a device is left alone too. The device is a twin of /dev/null
// made here, so that /dev stays out of reach should this ever break.
TEST(JunitReport, PathThatLeadsToADeviceIsLeftAlone) {
  Workspace ws;
  ws.provision_fixture();
  const std::string folder = ws.root() + "/cases";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  if (mknod((folder + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "no device node can be made here (mknod: " << std::strerror(errno)
                 << "; it needs CAP_MKNOD)";
  }
  ASSERT_EQ(symlink("null", (folder + "/device link").c_str()), 0);
  const RunResult plain = ws.run_harness({"key.der", "cert.der"});
  expect_left_alone(ws, folder, plain, folder + "/device link", "not a regular file (a character device)");
}

// As an ordinary user, nobody here: a replaced report keeps its mode, and
// its group where the user belongs to it (else it has the group that a new
// file there gets: a set-group-ID folder's); the owner becomes the user. A
// report that the user may not replace (another user's, in a folder with
// the sticky bit) stays whole, with one line on standard error.
TEST(JunitReport, ReplacedReportKeepsWhatTheUserMaySet) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the harness as another user";
  }
  // Each look-up overwrites the last one's answer: the numbers are taken at once.
  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t nobodyId = nobody->pw_uid;
  const gid_t nogroupId = nobody->pw_gid;
  const group *users = getgrnam("users");
  ASSERT_NE(users, nullptr);
  const gid_t usersId = users->gr_gid;
  const group *adm = getgrnam("adm");
  ASSERT_NE(adm, nullptr);
  const gid_t admId = adm->gr_gid;
  const group *staff = getgrnam("staff");
  ASSERT_NE(staff, nullptr);
  const gid_t staffId = staff->gr_gid;
  Workspace ws(testsupport::Reach::EveryUser);
  ws.script_double("");
  const Workspace::ProgramCopy harness =
      ws.copy_program(testsupport::harness_binary(), testsupport::vaultcrypt_double_dir());
  const std::string own = ws.root() + "/own";    // nobody's folder
  const std::string shared = ws.root() + "/tmp"; // like /tmp: anyone's, sticky
  const std::string setGroupId = ws.root() + "/staff"; // nobody's, its group staff, set-group-ID
  ASSERT_TRUE(testsupport::shell("chown -R nobody " + sh_word(ws.root()) + " && mkdir " + sh_word(own) +
                                 " " + sh_word(shared) + " && chown nobody " + sh_word(own) +
                                 " && chmod 1777 " + sh_word(shared) + " && mkdir " + sh_word(setGroupId) +
                                 " && chown nobody:staff " + sh_word(setGroupId) + " && chmod 2775 " +
                                 sh_word(setGroupId))
                  .ok);
  const RunResult plain = run_report_as_nobody(ws, harness);
  ASSERT_EQ(plain.exitStatus, 0) << plain.err;

  const struct {
    const char *name;
    std::string path;
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t newOwner;
    gid_t newGroup;
    std::string reason; // empty: written
  } cases[] = {
      {"a group nobody belongs to", own + "/a.xml", nobodyId, usersId, 0640, nobodyId, usersId, ""},
      {"a group nobody does not belong to", own + "/b.xml", nobodyId, admId, 0640, nobodyId, nogroupId,
       ""},
      {"a file nobody does not own", own + "/c.xml", 0, usersId, 0604, nobodyId, usersId, ""},
      // The group it cannot keep is the folder's, which every new file there gets.
      {"a group nobody does not belong to, in a set-group-ID folder", setGroupId + "/e.xml", nobodyId, admId,
       0640, nobodyId, staffId, ""},
      {"another user's file in a sticky folder", shared + "/d.xml", 0, 0, 0666, 0, 0,
       "Operation not permitted"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.path, "an older report\n");
    ASSERT_EQ(chown(c.path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    const std::string before = what_is_at(c.path);
    ws.set_env(kJunitReportVariable, c.path);

    const RunResult reported = run_report_as_nobody(ws, harness);

    EXPECT_EQ(reported.exitStatus, 0);
    EXPECT_EQ(comparable(reported.out), comparable(plain.out));
    if (c.reason.empty()) {
      EXPECT_EQ(comparable(reported.err), comparable(plain.err));
      EXPECT_EQ(what_is_at(c.path), report_file(c.newOwner, c.newGroup, c.mode, c.path));
    } else {
      EXPECT_EQ(comparable(reported.err),
                comparable(plain.err) + kNotWritten + c.path + " not written: " + c.reason + "\n");
      EXPECT_EQ(what_is_at(c.path), before);
    }
    const std::size_t slash = c.path.rfind('/');
    EXPECT_TRUE(temporary_files(c.path.substr(0, slash)).empty());
  }
}

// The report holds no secret: wherever a store URI puts a PIN, in the query or
// (as p11-kit also takes it) in the path, it reaches neither the report nor
// the console. The stand-in library is given the URI and fails on it (no
// such module), so its own handling of the URI is part of the run.
TEST(JunitReport, NoPinOfTheStoreUriReachesTheReportOrTheConsole) {
  const std::string pin = "4711-secret";
  const struct {
    const char *name;
    std::string store;
    std::string recorded;
  } cases[] = {
      {"query", "pkcs11:token=probe;object=key0?module-path=/nowhere/probe.so&pin-value=" + pin,
       "pkcs11:token=probe;object=key0"},
      {"path, last", "pkcs11:token=probe;pin-value=" + pin + "?module-path=/nowhere/probe.so",
       "pkcs11:token=probe"},
      {"path, first", "pkcs11:pin-source=file:/" + pin + ";token=probe?module-path=/nowhere/probe.so",
       "pkcs11:token=probe"},
      {"path, pinfile", "pkcs11:token=probe;pinfile=/" + pin + "?module-path=/nowhere/probe.so",
       "pkcs11:token=probe"},
      {"path and query, blank in the name",
       "pkcs11:token=probe; pin -value=" + pin + "?module-path=/nowhere/probe.so&pin-value=" + pin,
       "pkcs11:token=probe"},
  };
  Workspace ws;
  ws.provision_fixture();
  const std::string report = ws.root() + "/report.xml";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ws.set_env("VAULTCRYPT_STORE", c.store);

    const RunResult run = run_with_report(ws, {"key.der", "cert.der"}, report);

    EXPECT_EQ(property(report, "store"), c.recorded);
    for (const std::string &text : {read_file(report), run.out, run.err}) {
      EXPECT_EQ(text.find(pin), std::string::npos) << text;
    }
  }
}

// Reports as a JUnit consumer takes them: they pass a schema of the JUnit
// format (which rejects a report without its hostname) and junitparser reads
// the same counts and verdicts as the report declares.
TEST(JunitReport, JunitConsumersReadTheReport) {
  Workspace ws;
  ws.provision_fixture();
  const std::string good = ws.root() + "/good.xml";
  const std::string failing = ws.root() + "/failing.xml";
  ws.set_env(kJunitReportVariable, good);
  ws.run_harness({"key.der", "cert.der"});
  ws.set_env(kJunitReportVariable, failing);
  ws.script_double("cert 7 0\ncert 0 10\ncert 0 2001\nsign 5 0\nsign 0 256\ndecrypt 0 32\n");
  ws.run_harness({"key.der", "cert.der"}, Library::Double);

  const std::string schema = sh_word(kTools + "/junit.xsd");
  for (const auto &report : {good, failing}) {
    const auto validation = testsupport::shell("xmllint --noout --schema " + schema + " " +
                                               sh_word(report) + " 2>&1");
    EXPECT_TRUE(validation.ok) << validation.out;
  }
  const std::string stripped = ws.root() + "/no-hostname.xml";
  write_file(stripped,
             std::regex_replace(read_file(good), std::regex(" hostname=\"[^\"]*\""), ""));
  EXPECT_FALSE(testsupport::shell("xmllint --noout --schema " + schema + " " + sh_word(stripped) +
                                  " 2>&1")
                   .ok);

  const auto passed = reader("consume " + sh_word(good));
  ASSERT_TRUE(passed.ok) << passed.out;
  EXPECT_EQ(passed.out,
            "VaultCryptoProbe_Suite declared=[7, 0, 0, 1] counted=[7, 0, 0, 1]\n"
            "Test_getCertificateFromSecureStorage|certificate 0|passed\n"
            "Test_getCertificateFromSecureStorage|certificate 1|passed\n"
            "Test_getCertificateFromSecureStorage|certificate 2|passed\n"
            "Test_signDigestDataWithRsaSsaV15|signature type 4|passed\n"
            "Test_signDigestDataWithRsaSsaV15|signature type 6|passed\n"
            "Test_decryptDataWithRsaEsV15|decryption|passed\n"
            "Test_decryptDataWithRsaEsOaep|OAEP|Skipped\n");
  const auto failed = reader("consume " + sh_word(failing));
  ASSERT_TRUE(failed.ok) << failed.out;
  EXPECT_EQ(failed.out,
            "VaultCryptoProbe_Suite declared=[7, 6, 0, 1] counted=[7, 6, 0, 1]\n"
            "Test_getCertificateFromSecureStorage|certificate 0|Failure\n"
            "Test_getCertificateFromSecureStorage|certificate 1|Failure\n"
            "Test_getCertificateFromSecureStorage|certificate 2|Failure\n"
            "Test_signDigestDataWithRsaSsaV15|signature type 4|Failure\n"
            "Test_signDigestDataWithRsaSsaV15|signature type 6|Failure\n"
            "Test_decryptDataWithRsaEsV15|decryption|Failure\n"
            "Test_decryptDataWithRsaEsOaep|OAEP|Skipped\n");
}

// The escaping itself, byte by byte.
TEST(JunitReport, XmlTextEscapesMarkupAndReplacesWhatXmlCannotHold) {
  const std::string replacement = "\xef\xbf\xbd";
  const struct {
    const char *name;
    std::string text;
    std::string asText;
    std::string asAttribute;
  } cases[] = {
      {"markup", "<a & b> \"c\" 'd'", "&lt;a &amp; b&gt; \"c\" 'd'",
       "&lt;a &amp; b&gt; &quot;c&quot; 'd'"},
      {"white space", "a\tb\nc\rd", "a\tb\nc&#13;d", "a&#9;b&#10;c&#13;d"},
      {"control characters", std::string("\x01\x1b\x1f\x7f", 4) + std::string(1, '\0'),
       replacement + replacement + replacement + "\x7f" + replacement,
       replacement + replacement + replacement + "\x7f" + replacement},
      {"valid UTF-8", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbd",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbd",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbd"},
      {"lone bytes", "a\xff" "b\x80", "a" + replacement + "b" + replacement,
       "a" + replacement + "b" + replacement},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", replacement + replacement + replacement + replacement +
                                               replacement,
       replacement + replacement + replacement + replacement + replacement},
      {"surrogate", "\xed\xa0\x80", replacement + replacement + replacement,
       replacement + replacement + replacement},
      {"not characters of XML", "\xef\xbf\xbe\xef\xbf\xbf",
       replacement + replacement + replacement + replacement + replacement + replacement,
       replacement + replacement + replacement + replacement + replacement + replacement},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", replacement + replacement + replacement + replacement,
       replacement + replacement + replacement + replacement},
      {"cut short", "x\xe2\x82", "x" + replacement + replacement, "x" + replacement + replacement},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xml_text(c.text, false), c.asText);
    EXPECT_EQ(xml_text(c.text, true), c.asAttribute);
  }
}
