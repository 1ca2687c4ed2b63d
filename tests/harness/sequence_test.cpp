// The harness as a whole: banner and usage, the path settings taken by
// position, and the four tests run in order with nothing between them.
#include "workspace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using testsupport::count;
using testsupport::section;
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
