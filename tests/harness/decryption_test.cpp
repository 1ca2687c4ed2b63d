// The decryption tests, run end to end: the real harness in a scratch
// directory against the stand-in library on the fixed test store (or the
// scripted double), with the real openssl, cat, cmp and sha256sum.
#include "cases.h"
#include "double_pattern.h"
#include "harness.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using testsupport::decryption_test_data;
using testsupport::Library;
using testsupport::path_exists;
using testsupport::read_file;
using testsupport::sh_word;
using testsupport::Workspace;
using testsupport::write_file;

#if defined(__SANITIZE_ADDRESS__)
#define HARNESS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HARNESS_UNDER_ASAN 1
#endif
#endif
#ifndef HARNESS_UNDER_ASAN
#define HARNESS_UNDER_ASAN 0
#endif

namespace {

#if !HARNESS_UNDER_ASAN
// Whether a process that limits its address space is held to the limit.
// qemu-user, which runs the programs of a cross build inside a root of their
// architecture, takes setrlimit(RLIMIT_AS) but does not apply it: it would
// bind the emulator itself.
bool address_space_limit_holds() {
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit limit{rlim_t{256} << 20, rlim_t{256} << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0) {
      _exit(2);
    }
    const void *block = mmap(nullptr, std::size_t{1} << 30, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    _exit(block == MAP_FAILED ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

const std::string kHeading = "Testing decryptDataWithRsaEsV15()\n";
const std::string kHeader = testsupport::decryption_header();
const std::string kNoInput = "Skipping Test_decryptDataWithRsaEsV15() as no input file available\n";
const std::string kFail = "Decrypt FAIL.\n";
// How the commands name the fixture's certificate and key.
const std::string kCertificateOperand = "./" + sh_word("cert.der");
const std::string kKeyOperand = sh_word("key.der");

void run_or_fail(const std::string &command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What the OpenSSL cross-check prints for the test data under the fixture
// key, worked out here with the same pipeline.
std::string expected_cross_check_output() {
  static const std::string output = [] {
    Workspace ws;
    write_file(ws.in_work("data"), decryption_test_data());
    const std::string command =
        "cd " + sh_word(ws.work()) + " && cat data | openssl rsautl -sign -inkey " +
        sh_word(std::string(testsupport::fixtures_dir()) + "/work/key.der") +
        " -keyform DER 2>/dev/null | sha256sum > hash";
    run_or_fail(command);
    return read_file(ws.in_work("hash"));
  }();
  return output;
}

std::string spaced_hex(const std::string &bytes) {
  std::string hex;
  char digits[4];
  for (const char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x ", static_cast<unsigned char>(byte));
    hex += digits;
  }
  return hex;
}

// Up to and including the printed encryption command.
std::string generation(const std::string &certificateOperand) {
  return kHeader + "Creating test file ...\n\t" + decryption_test_data() + "\n\n" + decryption_test_data() +
         "\n\topenssl pkeyutl -encrypt -certin -inkey " + certificateOperand +
         " -keyform DER -in ./DecryptData -out GeneratedData\n";
}

// From the reading line up to the line after the library call.
std::string reading(const std::string &path, const std::string &ciphertext) {
  return "Reading file " + path + " of size " + std::to_string(ciphertext.size()) + "\n" +
         testsupport::hex_dump(ciphertext, 32) +
         "\n\nCalling decryptDataWithRsaEsV15():\nAfter decryptDataWithRsaEsV15():\n";
}

std::string success(const std::string &plaintext, const std::string &reportedLength) {
  std::string text = "SUCCESS.  decryptedLen=" + reportedLength + "\n";
  if (plaintext.size() != std::stoull(reportedLength)) {
    text += "decryptedLen " + reportedLength +
            " exceeds the buffer of 4096 bytes: only 4096 bytes used\n";
  }
  return text + plaintext + "\n" + spaced_hex(plaintext) + "\n\n";
}

std::string cross_check(const std::string &keyOperand) {
  return "Check against OpenSSL:\n\tcat DecryptData | openssl rsautl -sign -inkey " + keyOperand +
         " -keyform DER | sha256sum\n" + expected_cross_check_output();
}

std::string comparison(const std::string &cmpOutput) {
  return "Check decrypted file (OUT_DecrypedFile) against Originating Data File (DecryptData):\n" +
         cmpOutput;
}

// The ciphertext this run generated, after checking that it is one RSA-2048
// block: its dump is eight lines of 64 hexadecimal digits.
std::string generated_ciphertext(const Workspace &ws) {
  const std::string path = ws.in_work("GeneratedData");
  if (!path_exists(path)) {
    ADD_FAILURE() << "no GeneratedData";
    return {};
  }
  const std::string ciphertext = read_file(path);
  EXPECT_TRUE(
      std::regex_match(testsupport::hex_dump(ciphertext, 32), std::regex("([0-9a-f]{64}\n){8}")));
  return ciphertext;
}

// The whole section of a run that generates its test data, decrypts it and
// finds everything in order.
std::string good_generated_run(const Workspace &ws, const std::string &certificateOperand,
                               const std::string &keyOperand) {
  return generation(certificateOperand) + reading("GeneratedData", generated_ciphertext(ws)) +
         success(decryption_test_data(), "32") + cross_check(keyOperand) + comparison("SUCCESS\n") +
         testsupport::kSeparator;
}

std::string encrypt_with_fixture_certificate(const Workspace &ws, const std::string &plaintext,
                                             const std::string &name) {
  write_file(ws.in_work("plain.tmp"), plaintext);
  run_or_fail(
      "cd " + sh_word(ws.work()) +
      " && openssl pkeyutl -encrypt -certin -inkey cert.der -keyform DER -in plain.tmp -out " +
      sh_word(name) + " && rm plain.tmp");
  return read_file(ws.in_work(name));
}

std::string decrypt_log(const Workspace &ws) {
  return testsupport::lines_starting_with(ws.double_log(), "decrypt ");
}

} // namespace

TEST(Decryption, GeneratesEncryptsDecryptsAndCrossChecks) {
  Workspace ws;
  ws.provision_fixture();
  const auto run = ws.run_harness({"key.der", "cert.der"});

  EXPECT_EQ(run.exitStatus, 0);
  const std::string section = testsupport::section(run.out, kHeading);
  EXPECT_EQ(section, good_generated_run(ws, kCertificateOperand, kKeyOperand));
  EXPECT_EQ(run.out.rfind(testsupport::harness_banner(testsupport::harness_binary()), 0), 0u);
  EXPECT_EQ(run.out.substr(run.out.size() - section.size()), section)
      << "the decryption tests end the run";
  EXPECT_EQ(read_file(ws.in_work("DecryptData")), decryption_test_data());
  EXPECT_EQ(read_file(ws.in_work("OUT_DecrypedFile")), decryption_test_data());
}

// A named ciphertext is decrypted as it is: no test data, no cross-checks,
// the plaintext printed and written unchanged whatever bytes it holds.
TEST(Decryption, DecryptsANamedCiphertextDirectly) {
  Workspace ws;
  ws.provision_fixture();
  const std::string plaintext = std::string("named\0\x01\xff\n\tbytes", 15);
  const std::string ciphertext = encrypt_with_fixture_certificate(ws, plaintext, "given.bin");
  write_file(ws.in_work("DecryptData"), "from an earlier run");

  const auto run = ws.run_harness({"key.der", "cert.der", "given.bin"});

  EXPECT_EQ(testsupport::section(run.out, kHeading), kHeader + reading("given.bin", ciphertext) +
                                                         success(plaintext, "15") +
                                                         testsupport::kSeparator);
  EXPECT_EQ(read_file(ws.in_work("DecryptData")), "from an earlier run");
  EXPECT_EQ(read_file(ws.in_work("OUT_DecrypedFile")), plaintext);
  EXPECT_FALSE(path_exists(ws.in_work("GeneratedData")));
}

TEST(Decryption, ChoiceOfInput) {
  const auto no_input = [](const Workspace &) {
    return kHeader + kNoInput + testsupport::kSeparator;
  };
  const struct {
    const char *name;
    std::vector<std::string> args;
    Library library;
    std::function<std::string(const Workspace &)> expected;
  } cases[] = {
      {"no settings", {}, Library::StandIn, no_input},
      {"a key without a certificate", {"key.der"}, Library::StandIn, no_input},
      {"a key with a missing certificate", {"key.der", "missing.der"}, Library::StandIn, no_input},
      {"a certificate with a missing key", {"missing.der", "cert.der"}, Library::StandIn, no_input},
      {"a missing file to decrypt with key and certificate",
       {"key.der", "cert.der", "missing.bin"},
       Library::StandIn,
       [](const Workspace &ws) { return good_generated_run(ws, kCertificateOperand, kKeyOperand); }},
      {"an empty file to decrypt",
       {"", "", "empty"},
       Library::Double,
       [](const Workspace &) {
         return kHeader + reading("empty", "") + success("", "0") + testsupport::kSeparator;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.provision_fixture();
    write_file(ws.in_work("empty"), "");
    ws.script_double("decrypt 0 0\n");

    const auto run = ws.run_harness(c.args, c.library);

    EXPECT_EQ(testsupport::section(run.out, kHeading), c.expected(ws));
    if (c.library == Library::Double) {
      EXPECT_EQ(decrypt_log(ws), "decrypt key=0 size=0 capacity=4096 input=\n");
    }
  }
}

// Paths from the command line reach the OpenSSL tool as one argument each and
// are never read by the shell as syntax.
TEST(Decryption, KeyAndCertificatePathsAreOneArgumentEach) {
  struct Case {
    std::string name;
    bool absolute;
  };
  std::vector<Case> cases = {{"plain", true}, {"$(touch pwned) it's", true}};
  for (const std::string &name : testsupport::kAwkwardNames) {
    cases.push_back({name, false});
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name + (c.absolute ? " (absolute)" : ""));
    Workspace ws;
    ws.provision_fixture();
    std::string key = c.name + ".key";
    std::string certificate = c.name + ".crt";
    ASSERT_EQ(rename(ws.in_work("key.der").c_str(), ws.in_work(key).c_str()), 0);
    ASSERT_EQ(rename(ws.in_work("cert.der").c_str(), ws.in_work(certificate).c_str()), 0);
    if (c.absolute) {
      key = ws.in_work(key);
      certificate = ws.in_work(certificate);
    }

    const auto run = ws.run_harness({key, certificate});

    const std::string certificateOperand =
        c.absolute ? sh_word(certificate) : "./" + sh_word(certificate);
    EXPECT_EQ(testsupport::section(run.out, kHeading),
              good_generated_run(ws, certificateOperand, sh_word(key)));
    EXPECT_FALSE(path_exists(ws.in_work("pwned")));
  }
}

// After a good run, a run whose decryption fails must not find the earlier
// plaintext and report SUCCESS.
TEST(Decryption, FailedDecryptionDoesNotCompareAnEarlierPlaintext) {
  Workspace ws;
  ws.provision_fixture();
  const auto good = ws.run_harness({"key.der", "cert.der"});
  ASSERT_EQ(testsupport::section(good.out, kHeading),
            good_generated_run(ws, kCertificateOperand, kKeyOperand));
  ASSERT_EQ(unlink((ws.store() + "/keys/0.der").c_str()), 0);

  const auto run = ws.run_harness({"key.der", "cert.der"});

  EXPECT_EQ(testsupport::section(run.out, kHeading),
            generation(kCertificateOperand) + reading("GeneratedData", generated_ciphertext(ws)) +
                kFail + comparison("") + testsupport::kSeparator);
  EXPECT_FALSE(path_exists(ws.in_work("OUT_DecrypedFile")));
  EXPECT_NE(run.err.find("OUT_DecrypedFile"), std::string::npos) << "cmp reports the missing file";
}

// After a good run, a run whose encryption fails must not decrypt the earlier
// ciphertext.
TEST(Decryption, FailedEncryptionDoesNotDecryptAnEarlierCiphertext) {
  Workspace ws;
  ws.provision_fixture();
  const auto good = ws.run_harness({"key.der", "cert.der"});
  ASSERT_EQ(testsupport::section(good.out, kHeading),
            good_generated_run(ws, kCertificateOperand, kKeyOperand));
  write_file(ws.in_work("cert.der"), "not a certificate");

  const auto run = ws.run_harness({"key.der", "cert.der"});

  EXPECT_EQ(testsupport::section(run.out, kHeading),
            generation(kCertificateOperand) + kNoInput + testsupport::kSeparator);
  EXPECT_FALSE(path_exists(ws.in_work("GeneratedData")));
}

// Results a real store cannot give on demand, from the scripted double; its
// first decryption call writes doubles::pattern(0, ...).
TEST(Decryption, ScriptedFailingStatus) {
  for (const char *status : {"1", "4294967295"}) {
    SCOPED_TRACE(status);
    Workspace ws;
    const std::string ciphertext = doubles::pattern(5, 40);
    write_file(ws.in_work("given.bin"), ciphertext);
    write_file(ws.in_work("OUT_DecrypedFile"), "from an earlier run");
    ws.script_double(std::string("decrypt ") + status + " 32\n");

    const auto run = ws.run_harness({"", "", "given.bin"}, Library::Double);

    EXPECT_EQ(testsupport::section(run.out, kHeading),
              kHeader + reading("given.bin", ciphertext) + kFail + testsupport::kSeparator);
    EXPECT_EQ(decrypt_log(ws), "decrypt key=0 size=40 capacity=4096 input=" +
                                   testsupport::hex_dump(ciphertext, 1000) + "\n");
    EXPECT_FALSE(path_exists(ws.in_work("OUT_DecrypedFile")));
  }
}

TEST(Decryption, ScriptedPlaintextLengths) {
  for (const char *length : {"32", "4096", "4097", "4294967295"}) {
    SCOPED_TRACE(length);
    Workspace ws;
    const std::string ciphertext = doubles::pattern(9, 64);
    write_file(ws.in_work("given.bin"), ciphertext);
    write_file(ws.in_work("OUT_DecrypedFile"), std::string(5000, 'x'));
    ws.script_double(std::string("decrypt 0 ") + length + "\n");

    const auto run = ws.run_harness({"", "", "given.bin"}, Library::Double);

    const auto usable =
        static_cast<std::uint32_t>(std::min<unsigned long long>(std::stoull(length), 4096));
    const std::string plaintext = doubles::pattern(0, usable);
    EXPECT_EQ(testsupport::section(run.out, kHeading), kHeader + reading("given.bin", ciphertext) +
                                                           success(plaintext, length) +
                                                           testsupport::kSeparator);
    EXPECT_EQ(read_file(ws.in_work("OUT_DecrypedFile")), plaintext);
  }
}

// Inputs whose size does not fit the 32-bit input size are skipped, never
// truncated. Sparse files: the size costs no disk space, and the harness
// reads none of it.
TEST(Decryption, InputOver4GiBIsSkipped) {
  for (const off_t size : {off_t{4294967296}, off_t{4294967296} + 256}) {
    SCOPED_TRACE(size);
    Workspace ws;
    ws.script_double("decrypt 0 32\n");
    write_file(ws.in_work("huge.bin"), "");
    ASSERT_EQ(truncate(ws.in_work("huge.bin").c_str(), size), 0);

    const auto run = ws.run_harness({"", "", "huge.bin"}, Library::Double);

    EXPECT_EQ(testsupport::section(run.out, kHeading),
              kHeader +
                  "Skipping Test_decryptDataWithRsaEsV15() as input file huge.bin is too large: " +
                  std::to_string(size) + " bytes do not fit the 32-bit input size\n" +
                  testsupport::kSeparator);
    EXPECT_EQ(decrypt_log(ws), "");
  }
}

// A size that fits but cannot be held in memory: the harness runs with its
// address space limited, so that the allocation fails at once.
TEST(Decryption, InputThatCannotBeHeldInMemoryIsSkipped) {
  Workspace ws;
  ws.script_double("decrypt 0 32\n");
  write_file(ws.in_work("huge.bin"), "");
  ASSERT_EQ(truncate(ws.in_work("huge.bin").c_str(), off_t{4294967295}), 0);
#if HARNESS_UNDER_ASAN
  // The address sanitizer reserves its shadow memory up front and cannot run
  // under an address-space limit; its allocator is capped instead.
  const char *asanOptions = std::getenv("ASAN_OPTIONS");
  ws.set_env("ASAN_OPTIONS", std::string(asanOptions != nullptr ? asanOptions : "") +
                                 ":allocator_may_return_null=1:max_allocation_size_mb=256");
  const std::string limit;
#else
  // Room for an emulator that may run the harness (qemu-user needs a few
  // hundred MiB of its own), none for the file. In a 32-bit address space the
  // allocation fails without a limit, and qemu-arm could not start under one.
  const std::string limit = sizeof(void *) < 8 ? "" : "ulimit -v 1048576 && ";
  if (!limit.empty() && !address_space_limit_holds()) {
    GTEST_SKIP() << "an address-space limit does not hold here (qemu-user takes setrlimit(RLIMIT_AS) "
                    "from the program it runs but does not apply it): the harness would read all "
                    "4 GiB";
  }
#endif

  const auto run = ws.run_program(
      "/bin/sh", testsupport::through_shell(limit + "exec \"$@\"", testsupport::harness_binary(), {"", "", "huge.bin"}),
      testsupport::vaultcrypt_double_dir());

  EXPECT_EQ(run.termSignal, 0);
  EXPECT_EQ(
      testsupport::section(run.out, kHeading),
      kHeader +
          "Skipping Test_decryptDataWithRsaEsV15() as input file huge.bin is too large: no memory "
          "for its 4294967295 bytes\n" +
          testsupport::kSeparator);
  EXPECT_EQ(decrypt_log(ws), "");
}

// A pipe (as from the shell's process substitution) has no size to seek to:
// skipped, where a size of -1 would otherwise become 4294967295.
TEST(Decryption, InputWithoutASizeIsSkipped) {
  Workspace ws;
  ws.script_double("decrypt 0 32\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds[0]);

  const auto run = ws.run_harness({"", "", path}, Library::Double);
  close(fds[0]);
  close(fds[1]);

  EXPECT_EQ(testsupport::section(run.out, kHeading),
            kHeader + "Skipping Test_decryptDataWithRsaEsV15() as the size of input file " + path +
                " cannot be determined\n" + testsupport::kSeparator);
  EXPECT_EQ(decrypt_log(ws), "");
}
