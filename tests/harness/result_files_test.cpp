// Result files of the harness across runs: whatever an earlier run left under
// a result's name, a check (cmp, openssl pkeyutl -verify) judges this run's
// result or none. Real harness runs in a scratch directory; the scripted
// double supplies results that differ from the good ones an earlier run left.
#include "double_pattern.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using testsupport::count;
using testsupport::Library;
using testsupport::path_exists;
using testsupport::read_file;
using testsupport::sh_word;
using testsupport::Workspace;

namespace {

const char *const kVerified = "Signature Verified Successfully\n";

// The result files of a run that generates its own test data.
const std::vector<std::string> kResultFiles = {
    "ReadCertificate0", "ReadCertificate1", "ReadCertificate2", "Digest32",
    "Digest32.signature", "Digest64",       "Digest64.signature", "DecryptData",
    "OUT_DecrypedFile"};

// The lines that cmp's "&& echo SUCCESS" prints (not "SUCCESS.  decryptedLen=").
std::size_t cmp_successes(const std::string &out) {
  return count("\n" + out, "\nSUCCESS\n");
}

bool is_regular_file(const std::string &path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Every result file of a good run with the stand-in on the fixture store.
std::vector<std::string> good_run_files(Workspace &ws) {
  const auto good = ws.run_harness({"key.der", "cert.der"});
  EXPECT_EQ(count(good.out, kVerified), 2u);
  EXPECT_EQ(cmp_successes(good.out), 4u);
  std::vector<std::string> contents;
  for (const auto &name : kResultFiles) {
    contents.push_back(read_file(ws.in_work(name)));
  }
  return contents;
}

// Runs a copy of the harness as the unprivileged user nobody, who owns the
// workspace: root passes every permission check, so a read-only file is only
// read-only for someone else.
testsupport::RunResult run_harness_as_nobody(Workspace &ws, const std::vector<std::string> &args) {
  const Workspace::ProgramCopy harness =
      ws.copy_program(testsupport::harness_binary(), testsupport::vaultcrypt_double_dir());
  return ws.run_program(testsupport::kRunuser, testsupport::as_user({"nobody", "", {}}, harness.binary, args),
                        harness.libraryDir, "runuser");
}

} // namespace

// An earlier run's good results, made read-only: a run as an ordinary user
// whose library returns other bytes must have those bytes judged, not the
// old files. Without removing the old file first, the verify commands accept
// the old signatures and cmp the old plaintext.
TEST(ResultFiles, ReadOnlyResultsOfAnEarlierRunAreReplacedNotJudged) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the harness as another user";
  }
  Workspace ws(testsupport::Reach::EveryUser);
  ws.provision_fixture();
  good_run_files(ws);
  testsupport::write_file(ws.in_work("DecryptData"), "an earlier run's data");
  for (const auto &name : kResultFiles) {
    ASSERT_EQ(chmod(ws.in_work(name).c_str(), 0444), 0) << name;
  }
  ASSERT_TRUE(testsupport::shell("chown -R nobody " + sh_word(ws.root())).ok);
  ws.script_double("cert 0 100\ncert 0 101\ncert 0 102\nsign 0 256\nsign 0 256\ndecrypt 0 32\n");

  const auto run = run_harness_as_nobody(ws, {"key.der", "cert.der"});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(count(run.out, kVerified), 0u) << run.out;
  EXPECT_EQ(cmp_successes(run.out), 0u) << run.out;
  EXPECT_EQ(count(run.out, "could not be written"), 0u) << run.out;
  // Each file holds what this run produced: call n of a function gives pattern(n, ...).
  for (std::uint32_t id = 0; id < 3; ++id) {
    EXPECT_EQ(read_file(ws.in_work("ReadCertificate" + std::to_string(id))),
              doubles::pattern(id, 100 + id));
  }
  EXPECT_EQ(read_file(ws.in_work("Digest32.signature")), doubles::pattern(0, 256));
  EXPECT_EQ(read_file(ws.in_work("Digest64.signature")), doubles::pattern(1, 256));
  EXPECT_EQ(read_file(ws.in_work("DecryptData")), testsupport::decryption_test_data());
  EXPECT_EQ(read_file(ws.in_work("OUT_DecrypedFile")), doubles::pattern(0, 32));
}

// A result name that is a link to /dev/full, which accepts the open and
// refuses the bytes: the link goes, the result is written and judged.
TEST(ResultFiles, LinkToADeviceThatRefusesWritesIsReplaced) {
  Workspace ws;
  ws.provision_fixture();
  const auto expected = good_run_files(ws);
  for (const auto &name : kResultFiles) {
    // Not the test data: cat would read /dev/full without end.
    if (name != "DecryptData") {
      ASSERT_EQ(unlink(ws.in_work(name).c_str()), 0);
      ASSERT_EQ(symlink("/dev/full", ws.in_work(name).c_str()), 0) << name;
    }
  }

  const auto run = ws.run_harness({"key.der", "cert.der"});

  EXPECT_EQ(count(run.out, kVerified), 2u) << run.out;
  EXPECT_EQ(cmp_successes(run.out), 4u) << run.out;
  for (std::size_t i = 0; i < kResultFiles.size(); ++i) {
    SCOPED_TRACE(kResultFiles[i]);
    // Read only when it is no longer the link: /dev/full reads without end.
    ASSERT_TRUE(is_regular_file(ws.in_work(kResultFiles[i])));
    EXPECT_EQ(read_file(ws.in_work(kResultFiles[i])), expected[i]);
  }
}

// A result that cannot be written at all (a folder with something in it has
// its name) is reported on one line, and the check that would read it is
// left out; the other checks run as usual.
TEST(ResultFiles, ResultThatCannotBeWrittenLeavesItsCheckOut) {
  const struct {
    const char *blocked;
    std::string line;
    std::size_t verified;
    std::size_t cmpSuccesses;
    const char *absent; // what the left-out check would have printed
  } cases[] = {
      {"ReadCertificate0", "ReadCertificate0 could not be written: comparison left out\n", 2, 3,
       "Check against Originating Certificate File 'file_1021'"},
      {"Digest32", "Digest32 could not be written: verification left out\n", 1, 4, nullptr},
      {"Digest64.signature", "Digest64.signature could not be written: verification left out\n", 1,
       4, nullptr},
      {"DecryptData", "DecryptData could not be written: encryption left out\n", 2, 3,
       "openssl pkeyutl -encrypt"},
      {"OUT_DecrypedFile", "OUT_DecrypedFile could not be written: comparison left out\n", 2, 3,
       "Check decrypted file"},
      // An earlier run's ciphertext that cannot be removed is not decrypted.
      {"GeneratedData", "GeneratedData of an earlier run could not be removed: decryption left out\n",
       2, 3, "Reading file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.blocked);
    Workspace ws;
    ws.provision_fixture();
    ASSERT_EQ(mkdir(ws.in_work(c.blocked).c_str(), 0755), 0);
    testsupport::write_file(ws.in_work(c.blocked) + "/keep", "");

    const auto run = ws.run_harness({"key.der", "cert.der"});

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(count(run.out, c.line), 1u) << run.out;
    EXPECT_EQ(count(run.out, "could not be"), 1u) << run.out;
    EXPECT_EQ(count(run.out, kVerified), c.verified) << run.out;
    EXPECT_EQ(cmp_successes(run.out), c.cmpSuccesses) << run.out;
    if (c.absent != nullptr) {
      EXPECT_EQ(run.out.find(c.absent), std::string::npos) << run.out;
    }
  }
  // Both verifications of the signing test are printed where they ran.
  Workspace ws;
  ws.provision_fixture();
  ASSERT_EQ(mkdir(ws.in_work("Digest32").c_str(), 0755), 0);
  testsupport::write_file(ws.in_work("Digest32/keep"), "");
  const auto run = ws.run_harness({"key.der", "cert.der"});
  EXPECT_EQ(count(run.out, "Verifying signature:\n"), 1u) << run.out;
}

// Bytes refused when the stream is flushed at its close (here by a file size
// limit, as a full disk would): reported and the partial file removed. The
// signature's verify command and the plaintext's comparison still run and
// find no file; the certificate's comparison is left out.
TEST(ResultFiles, WriteThatFailsAtCloseIsReportedAndTheFileRemoved) {
  // cmp reads /proc/self/maps (for its stack overflow handler). qemu-user,
  // which runs the programs of a cross build inside a root of their
  // architecture, serves that file from a memory file that it writes, and
  // the file size limit counts those writes: cmp would die of SIGXFSZ.
  if (!testsupport::shell("ulimit -f 1 && exec cmp /dev/null /dev/null 2>&1").ok) {
    GTEST_SKIP() << "a program that writes no file does not run under a file size limit here "
                    "(qemu-user writes its stand-in of /proc/self/maps under the limit)";
  }
  Workspace ws;
  ws.provision_fixture();
  ws.script_double("cert 0 2000\ncert 0 10\ncert 0 10\nsign 0 2000\nsign 0 20\ndecrypt 0 4000\n");
  // One block (512 or 1024 bytes, as the shell counts): the 2000- and
  // 4000-byte results do not fit, everything else does. The harness ignores
  // the signal that a write beyond the limit would otherwise end it with.
  const std::vector<std::string> args = testsupport::through_shell(
      "trap '' XFSZ; ulimit -f 1 && exec \"$@\"", testsupport::harness_binary(), {"key.der", "cert.der"});

  const auto run = ws.run_program("/bin/sh", args, testsupport::vaultcrypt_double_dir());

  EXPECT_EQ(run.termSignal, 0);
  EXPECT_EQ(count(run.out, "ReadCertificate0 could not be written: comparison left out\n"), 1u)
      << run.out;
  EXPECT_EQ(count(run.out, "Digest32.signature could not be written\n"), 1u) << run.out;
  EXPECT_EQ(count(run.out, "OUT_DecrypedFile could not be written\n"), 1u) << run.out;
  EXPECT_EQ(count(run.out, "could not be written"), 3u) << run.out;
  EXPECT_EQ(count(run.out, "Verifying signature:\n"), 2u) << run.out;
  EXPECT_EQ(count(run.out, "Check decrypted file (OUT_DecrypedFile) against Originating Data File "
                           "(DecryptData):\n"),
            1u)
      << run.out;
  EXPECT_EQ(count(run.out, "SUCCESS\n"), 0u) << run.out;
  EXPECT_NE(run.err.find("OUT_DecrypedFile"), std::string::npos) << run.err; // cmp: no such file
  for (const char *name : {"ReadCertificate0", "Digest32.signature", "OUT_DecrypedFile"}) {
    EXPECT_FALSE(path_exists(ws.in_work(name))) << name;
  }
  EXPECT_EQ(read_file(ws.in_work("Digest64.signature")), doubles::pattern(1, 20));
}
