// The harness as a whole: banner and usage, the path settings taken by
// position, and the four tests run in order with nothing between them.
#include "cases.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using testsupport::count;
using testsupport::read_file;
using testsupport::section;
using testsupport::sh_word;
using testsupport::Workspace;

namespace {

const std::string kCertificateHeading = "Testing getCertificateFromSecureStorage()\n";
const std::string kSigningHeading = "Testing signDigestDataWithRsaSsaV15()\n";
const std::string kDecryptionHeading = "Testing decryptDataWithRsaEsV15()\n";
const std::string kDecryptionHeader = testsupport::decryption_header();

// The whole output is the banner followed by the three tests' sections, the
// last of which ends with the OAEP placeholder's separator line.
void expect_whole_sequence(const std::string &out, const std::string &argv0) {
  const std::string certificate = section(out, kCertificateHeading);
  const std::string signing = section(out, kSigningHeading);
  const std::string decryption = section(out, kDecryptionHeading);
  ASSERT_FALSE(certificate.empty());
  ASSERT_FALSE(signing.empty());
  ASSERT_FALSE(decryption.empty());
  EXPECT_EQ(out, testsupport::harness_banner(argv0) + certificate + signing + decryption);
}

} // namespace

TEST(Sequence, FullRunIsBannerThenEveryTestInOrder) {
  Workspace ws;
  ws.provision_fixture();
  const auto run = ws.run_harness({"key.der", "cert.der"});
  EXPECT_EQ(run.exitStatus, 0);
  expect_whole_sequence(run.out, testsupport::harness_binary());
  EXPECT_EQ(count(run.out, "Signature Verified Successfully\n"), 2u);
  EXPECT_EQ(count(run.out, "SUCCESS\n"), 4u) << "three certificates and the decrypted file";
}

// Position alone decides which setting an argument fills; the fourth and
// later arguments are ignored without a word.
TEST(Sequence, SettingsAreTakenByPosition) {
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::size_t verified;        // signatures the tool accepts (needs the certificate)
    std::string decryptionStart; // how the decryption test goes on after its header
  } cases[] = {
      {"no arguments", {}, 0,
       "Skipping Test_decryptDataWithRsaEsV15() as no input file available\n"},
      {"key only", {"key.der"}, 0,
       "Skipping Test_decryptDataWithRsaEsV15() as no input file available\n"},
      {"empty key word, then the certificate", {"", "cert.der"}, 2,
       "Skipping Test_decryptDataWithRsaEsV15() as no input file available\n"},
      {"five arguments", {"key.der", "cert.der", "cert.der", "ignored", "also ignored"}, 2,
       "Reading file cert.der of size " +
           std::to_string(testsupport::read_file(std::string(testsupport::fixtures_dir()) + "/work/cert.der").size()) +
           "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.provision_fixture();
    const auto run = ws.run_harness(c.args);
    EXPECT_EQ(run.exitStatus, 0);
    expect_whole_sequence(run.out, testsupport::harness_binary());
    EXPECT_EQ(count(run.out, "Signature Verified Successfully\n"), c.verified);
    EXPECT_EQ(section(run.out, kDecryptionHeading).substr(0, kDecryptionHeader.size() + c.decryptionStart.size()),
              kDecryptionHeader + c.decryptionStart);
    EXPECT_EQ(run.out.find("ignored"), std::string::npos);
  }
}

TEST(Sequence, UsageLineShowsTheProgramAsStarted) {
  Workspace ws;
  ASSERT_EQ(symlink(testsupport::harness_binary(), ws.in_work("VaultCryptoProbe_Suite").c_str()), 0);
  for (const std::string &argv0 :
       std::vector<std::string>{"./VaultCryptoProbe_Suite", ws.in_work("VaultCryptoProbe_Suite")}) {
    const auto run = ws.run_program(ws.in_work("VaultCryptoProbe_Suite"), {},
                                    testsupport::vaultcrypt_standin_dir(), argv0);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out.rfind(testsupport::harness_banner(argv0), 0), 0u) << argv0;
  }
}

// Started with standard output, error or input closed, the harness opens
// /dev/null there before anything else: the commands it starts get them
// open (cmp's "&& echo SUCCESS" has somewhere to write, and no tool
// complains), nothing the harness or its libraries open takes their
// numbers, and what is left open says what it says in a run with all open.
TEST(Sequence, ClosedStandardDescriptorsAreOpenedOnDevNullFirst) {
  Workspace ws;
  ws.provision_fixture();
  // A cmp first on the PATH that notes the descriptors 0-2 it was started
  // with, then runs the real one.
  const std::string log = ws.root() + "/descriptors";
  const std::string bin = ws.root() + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  std::string cmp = testsupport::shell("command -v cmp").out;
  cmp = cmp.substr(0, cmp.find('\n'));
  testsupport::write_file(bin + "/cmp", "#!/bin/sh\n"
                                        "d0=$(readlink /proc/$$/fd/0 2>/dev/null || echo closed)\n"
                                        "d1=$(readlink /proc/$$/fd/1 2>/dev/null || echo closed)\n"
                                        "d2=$(readlink /proc/$$/fd/2 2>/dev/null || echo closed)\n"
                                        "echo \"$d0 $d1 $d2\" >> " + sh_word(log) + "\n"
                                        "exec " + sh_word(cmp) + " \"$@\"\n");
  ASSERT_EQ(chmod((bin + "/cmp").c_str(), 0755), 0);
  const char *path = std::getenv("PATH");
  ws.set_env("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  const std::vector<std::string> resultFiles = {
      "ReadCertificate0", "ReadCertificate1", "ReadCertificate2", "Digest32", "Digest32.signature",
      "Digest64",         "Digest64.signature", "DecryptData",    "OUT_DecrypedFile"};
  const auto run = [&](const std::string &redirection) {
    unlink(log.c_str());
    return ws.run_program("/bin/sh",
                          testsupport::through_shell("exec \"$@\" " + redirection, testsupport::harness_binary(),
                                                     {"key.der", "cert.der"}),
                          testsupport::vaultcrypt_standin_dir());
  };
  const auto plain = run("");
  ASSERT_EQ(plain.exitStatus, 0);
  ASSERT_EQ(count(plain.out, "SUCCESS\n"), 4u);
  std::vector<std::string> plainFiles;
  for (const auto &name : resultFiles) {
    plainFiles.push_back(read_file(ws.in_work(name)));
  }

  for (const auto &c : testsupport::kClosedStandardDescriptors) {
    SCOPED_TRACE(c.redirection);
    for (const auto &name : resultFiles) {
      unlink(ws.in_work(name).c_str());
    }
    const auto closed = run(c.redirection);
    EXPECT_EQ(closed.exitStatus, 0);
    const auto is_closed = [&](int fd) {
      return std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
    };
    // The ciphertext of the test data differs from run to run (random padding).
    EXPECT_EQ(testsupport::without_ciphertext(closed.out),
              is_closed(1) ? "" : testsupport::without_ciphertext(plain.out));
    EXPECT_EQ(closed.err, is_closed(2) ? "" : plain.err);
    for (std::size_t i = 0; i < resultFiles.size(); ++i) {
      EXPECT_EQ(read_file(ws.in_work(resultFiles[i])), plainFiles[i]) << resultFiles[i];
    }
    // Three certificates and the decrypted test data.
    std::istringstream calls(testsupport::path_exists(log) ? read_file(log) : "");
    int cmpCalls = 0;
    for (std::string line; std::getline(calls, line); ++cmpCalls) {
      std::istringstream fields(line);
      std::vector<std::string> descriptors(3);
      fields >> descriptors[0] >> descriptors[1] >> descriptors[2];
      for (const int fd : c.closed) {
        EXPECT_EQ(descriptors[static_cast<std::size_t>(fd)], "/dev/null") << "descriptor " << fd;
      }
    }
    EXPECT_EQ(cmpCalls, 4);
  }
}
