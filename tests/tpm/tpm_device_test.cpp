// The TPM as a device reaches it, on the emulated machine of
// scripts/cross-test.sh: what a device has around the token that the
// fixture made there (tests/tpm/setup.sh --device), beyond what
// tpm_token_test shows on any TPM. The kernel's resource manager
// /dev/tpmrm0 is for the group tss, as Debian's device manager rule makes
// it, and so a user runs the key store on the TPM as a member of that group
// and is refused outside it.
#include "token_fixture.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

using testsupport::count;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::sh_word;
using testsupport::shell;
using testsupport::Workspace;

namespace {

const std::string kDevice = "/dev/tpmrm0";
// Made by the fixture's set-up, a member of the group tss; and a user that
// is not.
const std::string kMember = "tpm-user";
const std::string kOutsider = "nobody";

// The value of KEY="..." in the rule for the kernel's device names pattern
// (tpmrm[0-9]*, say) of Debian's tpm-udev; the default where the rule sets
// none.
std::string udev_setting(const std::string &pattern, const std::string &key, const std::string &unset) {
  std::string rules;
  for (const char *path : {"/usr/lib/udev/rules.d/60-tpm-udev.rules", "/lib/udev/rules.d/60-tpm-udev.rules"}) {
    if (testsupport::path_exists(path)) {
      rules = read_file(path);
      break;
    }
  }
  EXPECT_FALSE(rules.empty()) << "no 60-tpm-udev.rules in the root (package tpm-udev)";
  std::istringstream lines(rules);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("KERNEL==\"" + pattern + "\"") == std::string::npos) {
      continue;
    }
    std::smatch match;
    if (std::regex_search(line, match, std::regex("[ ,]" + key + "=\"([^\"]*)\""))) {
      return match[1];
    }
    return unset;
  }
  ADD_FAILURE() << "no rule for " << pattern << " in 60-tpm-udev.rules";
  return "";
}

// The user's groups, as a login gets them.
std::string groups_of(const std::string &user) {
  return shell("id -nG " + sh_word(user) + " 2>&1").out;
}

bool in_group(const std::string &user, const std::string &group) {
  std::istringstream words(groups_of(user));
  for (std::string word; words >> word;) {
    if (word == group) {
      return true;
    }
  }
  return false;
}

// What a user of the device has: in a folder that every user reaches, the
// store and work files, a copy of the token database and of the PIN file,
// all the user's, and copies of the harness and the probe with the stand-in
// library. Runs go through runuser with the TPM settings of the fixture.
class AsUser {
public:
  explicit AsUser(const std::string &user) : user_(user) {
    tpmfixture::provision(ws_);
    harness_ = ws_.copy_program(testsupport::harness_binary(), testsupport::vaultcrypt_standin_dir());
    probe_ = ws_.copy_program(tpmfixture::probe_binary(), testsupport::vaultcrypt_standin_dir());
    const std::string database = ws_.root() + "/pkcs11-store";
    const std::string pin = ws_.root() + "/pin";
    const auto copied = shell("cp -R " + sh_word(tpmfixture::dir() + "/pkcs11-store") + " " + sh_word(database) +
                              " && cp " + sh_word(tpmfixture::dir() + "/pin") + " " + sh_word(pin) +
                              " && chown -R " + sh_word(user) + " " + sh_word(database) + " " + sh_word(pin) +
                              " " + sh_word(ws_.store()) + " " + sh_word(ws_.work()) + " 2>&1");
    EXPECT_TRUE(copied.ok) << copied.out;
    ws_.set_env("TPM2_PKCS11_STORE", database);
    token_ = tpmfixture::uri_with_pin("pin-source=file:" + pin);
  }

  RunResult harness(bool onToken) { return run(harness_, {"key.der", "cert.der"}, onToken); }
  RunResult probe(const std::vector<std::string> &ops) { return run(probe_, ops, true); }
  std::string in_work(const std::string &name) const { return ws_.in_work(name); }

private:
  RunResult run(const Workspace::ProgramCopy &program, const std::vector<std::string> &args, bool onToken) {
    ws_.set_env("VAULTCRYPT_STORE", onToken ? token_ : ws_.store());
    return ws_.run_program(testsupport::kRunuser, testsupport::as_user({user_, "", {}}, program.binary, args),
                           program.libraryDir, "runuser");
  }

  std::string user_;
  Workspace ws_{testsupport::Reach::EveryUser};
  Workspace::ProgramCopy harness_;
  Workspace::ProgramCopy probe_;
  std::string token_;
};

class TpmDevice : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(tpmfixture::uri().empty())
        << "the shared fixture is missing: tpm_device_setup failed, see its output";
  }
};

} // namespace

// The TPM's nodes have the owner, group and mode that Debian's tpm-udev rule
// gives them (the machine has no udev: its first process sets them so): the
// TPM itself for the user tss, the resource manager for the group tss too.
TEST_F(TpmDevice, NodesAreAsDebiansDeviceRuleMakesThem) {
  const struct {
    const char *node;
    const char *pattern;
  } nodes[] = {{"/dev/tpm0", "tpm[0-9]*"}, {"/dev/tpmrm0", "tpmrm[0-9]*"}};
  for (const auto &n : nodes) {
    SCOPED_TRACE(n.node);
    struct stat info {};
    ASSERT_EQ(stat(n.node, &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    const passwd *owner = getpwuid(info.st_uid);
    const group *group = getgrgid(info.st_gid);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(owner->pw_name, udev_setting(n.pattern, "OWNER", "root"));
    EXPECT_EQ(group->gr_name, udev_setting(n.pattern, "GROUP", "root"));
    EXPECT_EQ(info.st_mode & 07777, std::stoul(udev_setting(n.pattern, "MODE", "0600"), nullptr, 8));
  }
  // What docs/key-store.md tells a device's users.
  EXPECT_EQ(udev_setting("tpmrm[0-9]*", "GROUP", "root"), "tss");
  EXPECT_EQ(udev_setting("tpmrm[0-9]*", "MODE", "0600"), "0660");
}

// A member of the group tss runs the harness whole on the TPM: the same
// console output as on the store's directory, as on this machine's TPM for
// root.
TEST_F(TpmDevice, MemberOfTheGroupTssRunsTheHarnessOnTheTpm) {
  ASSERT_TRUE(in_group(kMember, "tss")) << groups_of(kMember);
  AsUser member(kMember);
  const auto onDirectory = member.harness(false);
  const std::string signature = read_file(member.in_work("Digest32.signature"));
  const auto onToken = member.harness(true);
  EXPECT_EQ(onToken.exitStatus, 0);
  EXPECT_EQ(tpmfixture::without_ciphertext(onToken.out), tpmfixture::without_ciphertext(onDirectory.out));
  EXPECT_EQ(onToken.err, onDirectory.err);
  EXPECT_EQ(count(onToken.out, "Signature Verified Successfully\n"), 2u) << onToken.out;
  EXPECT_NE(onToken.out.find("SUCCESS.  decryptedLen=32\n"), std::string::npos) << onToken.out;
  ASSERT_TRUE(testsupport::path_exists(member.in_work("Digest32.signature")));
  EXPECT_EQ(read_file(member.in_work("Digest32.signature")), signature);
  EXPECT_EQ(tpmfixture::lockout_counter(), 0);
}

// A user outside the group tss cannot open /dev/tpmrm0: status 6 for
// certificates and keys alike, with a line on standard error that says why,
// and no authorization reaches the TPM. The same user's copy of the token
// database and PIN file as the member's above: only the group differs.
TEST_F(TpmDevice, UserOutsideTheGroupTssIsRefusedWithStatus6) {
  ASSERT_FALSE(in_group(kOutsider, "tss")) << groups_of(kOutsider);
  ASSERT_NO_FATAL_FAILURE(tpmfixture::clear_lockout());
  AsUser outsider(kOutsider);
  const std::string sign = "sign:0:4:" + tpmfixture::hex_digest(testsupport::kSignatureTypes[2], "x");
  const auto probed = outsider.probe({"cert:0", sign, "decrypt:0:" + outsider.in_work("good.bin")});
  EXPECT_EQ(probed.exitStatus, 0) << probed.err;
  EXPECT_EQ(probed.out, "cert 0 6 \nsign 0 4 6 \ndecrypt 0 6 \n");
  EXPECT_NE(probed.err.find(kDevice), std::string::npos) << probed.err;
  EXPECT_NE(probed.err.find("Permission denied"), std::string::npos) << probed.err;
  // And the key store's own line, once for the three calls.
  std::istringstream lines(probed.err);
  std::vector<std::string> own;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("vaultcrypt: ", 0) == 0) {
      own.push_back(line);
    }
  }
  EXPECT_EQ(own.size(), 1u) << probed.err;

  const auto run = outsider.harness(true);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(count(run.out, "getCertificateFromSecureStorage() returned 6 for id="), 3u) << run.out;
  EXPECT_EQ(count(run.out, "signDigestDataWithRsaSsaV15() returned 6 for id=0"), 2u) << run.out;
  EXPECT_NE(run.out.find("Decrypt FAIL.\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Signature Verified"), std::string::npos) << run.out;
  EXPECT_NE(run.err, "");
  EXPECT_EQ(tpmfixture::lockout_counter(), 0);
}
