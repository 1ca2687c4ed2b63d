// The digest signing test, run end to end: the real harness in a scratch
// directory, against the stand-in library on the fixed test store or the
// scripted double, verified by the real OpenSSL tool. Expected signatures are
// made here with the OpenSSL tool from the test key, not by the harness.
#include "cases.h"
#include "double_pattern.h"
#include "harness.h"
#include "in_process.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using testsupport::Library;
using testsupport::path_exists;
using testsupport::read_file;
using testsupport::sh_word;
using testsupport::Workspace;

namespace {

const std::string kHeading = "Testing signDigestDataWithRsaSsaV15()\n";
const std::string kVerified = "Signature Verified Successfully\n";
const std::string kNotVerified = "Signature Verification Failure\n";

// The fixed test digest: byte i is i + 32.
std::string digest_bytes(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) {
    bytes += static_cast<char>(i + 32);
  }
  return bytes;
}

struct Pass {
  int type;
  std::size_t digestSize;
  const char *digest; // as the verify command names it
  std::string digestFile() const { return "Digest" + std::to_string(digestSize); }
  std::string signatureFile() const { return digestFile() + ".signature"; }
};
const Pass kPasses[] = {{4, 32, "sha256"}, {6, 64, "sha512"}};

// What a signing pass prints before the library call.
std::string pass_start(const Pass &pass) {
  return "SignatureType = " + std::to_string(pass.type) + "\n" + pass.digestFile() + "=" +
         digest_bytes(pass.digestSize) + "\n";
}

// A successful signing pass: reported length, dump of the bytes used, closing newlines.
std::string signed_pass(const Pass &pass, const std::string &bytes, std::uint32_t reported) {
  std::string text = pass_start(pass) + "Returned SigLen " + std::to_string(reported) + "\n";
  if (reported > 2000) {
    text += "SigLen " + std::to_string(reported) + " exceeds the buffer of 2000 bytes: only 2000 bytes used\n";
  }
  return text + testsupport::hex_dump(bytes, 32) + "\n\n";
}

std::string failed_pass(const Pass &pass, std::uint32_t status) {
  return pass_start(pass) + "\nsignDigestDataWithRsaSsaV15() returned " + std::to_string(status) +
         " for id=0\n\n\n";
}

// The whole section: both passes, each followed by what its verify command printed.
std::string signing_section(const std::string &pass1, const std::string &verify1,
                            const std::string &pass2, const std::string &verify2) {
  return kHeading + "\n" + pass1 + "Verifying signature:\n" + verify1 + "\n\n" + pass2 +
         "Verifying signature:\n" + verify2 + testsupport::kSeparator;
}

// RSASSA-PKCS1-v1_5 signature of the pass's test digest, made by the OpenSSL
// tool with the key file that belongs to the fixture store's key 0.
std::string openssl_signature(const Workspace &ws, const Pass &pass) {
  const std::string in = ws.root() + "/expected.digest";
  const std::string out = ws.root() + "/expected.signature";
  testsupport::write_file(in, digest_bytes(pass.digestSize));
  const std::string command = "openssl pkeyutl -sign -inkey " + sh_word(ws.in_work("key.der")) +
                              " -pkeyopt digest:" + pass.digest + " -in " + sh_word(in) +
                              " -out " + sh_word(out);
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "cannot sign with the test key: " << command;
    return {};
  }
  return read_file(out);
}

// Puts a recording openssl first on the harness's PATH: it logs its
// arguments exactly as received, then runs the real tool with them.
class OpensslRecorder {
public:
  explicit OpensslRecorder(Workspace &ws) : log_(ws.root() + "/openssl.args") {
    std::string real = testsupport::shell("command -v openssl").out;
    while (!real.empty() && real.back() == '\n') {
      real.pop_back();
    }
    const std::string bin = ws.root() + "/bin";
    EXPECT_EQ(mkdir(bin.c_str(), 0755), 0);
    testsupport::write_file(bin + "/openssl", "#!/bin/sh\nprintf '%s\\0' \"$#\" \"$@\" >> " +
                                                  sh_word(log_) + "\nexec " + sh_word(real) +
                                                  " \"$@\"\n");
    EXPECT_EQ(chmod((bin + "/openssl").c_str(), 0755), 0);
    const char *path = std::getenv("PATH");
    ws.set_env("PATH", bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }

  // The argument lists of the verify commands, in the order they ran.
  std::vector<std::vector<std::string>> verify_calls() const {
    std::vector<std::string> fields;
    if (path_exists(log_)) {
      const std::string text = read_file(log_);
      for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        fields.push_back(text.substr(start, end - start));
      }
    }
    std::vector<std::vector<std::string>> calls;
    for (std::size_t i = 0; i < fields.size();) {
      const std::size_t count = std::stoul(fields[i++]);
      std::vector<std::string> args(fields.begin() + static_cast<long>(i),
                                    fields.begin() + static_cast<long>(i + count));
      i += count;
      if (args.size() >= 2 && args[0] == "pkeyutl" && args[1] == "-verify") {
        calls.push_back(args);
      }
    }
    return calls;
  }

private:
  std::string log_;
};

std::vector<std::vector<std::string>> expected_verify_calls(const std::string &certificate) {
  std::vector<std::vector<std::string>> calls;
  for (const Pass &pass : kPasses) {
    calls.push_back({"pkeyutl", "-verify", "-in", pass.digestFile(), "-sigfile", pass.signatureFile(),
                     "-certin", "-inkey", certificate, "-pkeyopt", std::string("digest:") + pass.digest});
  }
  return calls;
}

// The section of a run on the fixture store that signs both digests.
std::string good_section(const Workspace &ws, const std::string &verify1, const std::string &verify2) {
  return signing_section(signed_pass(kPasses[0], openssl_signature(ws, kPasses[0]), 256), verify1,
                         signed_pass(kPasses[1], openssl_signature(ws, kPasses[1]), 256), verify2);
}

void expect_files_of_good_run(const Workspace &ws) {
  for (const Pass &pass : kPasses) {
    SCOPED_TRACE(pass.digestFile());
    EXPECT_EQ(read_file(ws.in_work(pass.digestFile())), digest_bytes(pass.digestSize));
    EXPECT_EQ(read_file(ws.in_work(pass.signatureFile())), openssl_signature(ws, pass));
  }
}

} // namespace

TEST(DigestSigning, SignsDumpsWritesAndVerifiesWithTheRealTool) {
  Workspace ws;
  ws.provision_fixture();
  OpensslRecorder recorder(ws);
  const std::string expected = good_section(ws, kVerified, kVerified);

  for (int run = 1; run <= 2; ++run) { // a second run rewrites the same files
    SCOPED_TRACE("run " + std::to_string(run));
    const auto result = ws.run_harness({"key.der", "cert.der"});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(testsupport::section(result.out, kHeading), expected);
    expect_files_of_good_run(ws);
  }
  const auto calls = expected_verify_calls("cert.der");
  EXPECT_EQ(recorder.verify_calls(), std::vector<std::vector<std::string>>({calls[0], calls[1], calls[0], calls[1]}));
}

// Whatever the certificate path holds reaches the tool as one argument, and
// nothing of it is run by the shell.
TEST(DigestSigning, CertificatePathWithShellSyntaxIsOneOperand) {
  std::vector<std::string> names;
  for (const std::string &name : testsupport::kAwkwardNames) {
    names.push_back(name + ".der");
  }
  Workspace ws;
  ws.provision_fixture();
  OpensslRecorder recorder(ws);
  const std::string expected = good_section(ws, kVerified, kVerified);
  std::vector<std::vector<std::string>> expectedCalls;
  for (const auto &name : names) {
    SCOPED_TRACE(name);
    testsupport::write_file(ws.in_work(name), read_file(ws.in_work("cert.der")));
    const auto result = ws.run_harness({"key.der", name});
    EXPECT_EQ(testsupport::section(result.out, kHeading), expected);
    EXPECT_FALSE(path_exists(ws.in_work("pwned")));
    for (const auto &call : expected_verify_calls(name)) {
      expectedCalls.push_back(call);
    }
  }
  // An absolute path through a folder whose name is shell syntax too.
  const std::string folder = ws.in_work("$(touch pwned) 'a' \"b\"");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  testsupport::write_file(folder + "/cert.der", read_file(ws.in_work("cert.der")));
  const auto result = ws.run_harness({"key.der", folder + "/cert.der"});
  EXPECT_EQ(testsupport::section(result.out, kHeading), expected);
  EXPECT_FALSE(path_exists(ws.in_work("pwned")));
  for (const auto &call : expected_verify_calls(folder + "/cert.der")) {
    expectedCalls.push_back(call);
  }
  EXPECT_EQ(recorder.verify_calls(), expectedCalls);
}

// Without a certificate the passes still sign; the verify commands run with
// an empty operand after -inkey, and the tool complains.
TEST(DigestSigning, NoCertificateStillSignsAndVerifiesWithEmptyOperand) {
  Workspace ws;
  ws.provision_fixture();
  OpensslRecorder recorder(ws);
  const auto result = ws.run_harness({"key.der"});
  EXPECT_EQ(testsupport::section(result.out, kHeading), good_section(ws, "", ""));
  expect_files_of_good_run(ws);
  EXPECT_EQ(recorder.verify_calls(), expected_verify_calls(""));
  EXPECT_FALSE(result.err.empty());
}

// Results a real store cannot give on demand, from the scripted double. Each
// run starts over stale signature files of an earlier run: a successful pass
// replaces its file exactly, a failing one removes it, so that its verify
// command cannot accept the old signature.
TEST(DigestSigning, ScriptedStatusesAndLengths) {
  struct Step {
    std::uint32_t status;
    std::uint32_t length;
    const char *verify; // what the real tool prints on stdout for the file left
  };
  const struct {
    const char *name;
    Step steps[2];
  } cases[] = {
      {"full lines and a short last line", {{0, 256, kNotVerified.c_str()}, {0, 100, kNotVerified.c_str()}}},
      {"failures, one with the top bit set", {{7, 0, ""}, {4294967295u, 0, ""}}},
      {"empty and oversized signatures", {{0, 0, kNotVerified.c_str()}, {0, 4000000000u, kNotVerified.c_str()}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.provision_fixture();
    std::string script;
    for (const auto &step : c.steps) {
      script += "sign " + std::to_string(step.status) + " " + std::to_string(step.length) + "\n";
    }
    ws.script_double(script);
    for (const Pass &pass : kPasses) {
      testsupport::write_file(ws.in_work(pass.signatureFile()), std::string(3000, 'x'));
    }

    const auto result = ws.run_harness({"key.der", "cert.der"}, Library::Double);

    std::string passes[2];
    for (std::uint32_t call = 0; call < 2; ++call) {
      const Step &step = c.steps[call];
      const Pass &pass = kPasses[call];
      EXPECT_EQ(read_file(ws.in_work(pass.digestFile())), digest_bytes(pass.digestSize));
      const std::string signatureFile = ws.in_work(pass.signatureFile());
      if (step.status != 0) {
        passes[call] = failed_pass(pass, step.status);
        EXPECT_FALSE(path_exists(signatureFile)) << pass.signatureFile();
        continue;
      }
      const std::string bytes = doubles::pattern(call, step.length > 2000 ? 2000 : step.length);
      passes[call] = signed_pass(pass, bytes, step.length);
      EXPECT_EQ(read_file(signatureFile), bytes) << pass.signatureFile();
    }
    EXPECT_EQ(testsupport::section(result.out, kHeading),
              signing_section(passes[0], c.steps[0].verify, passes[1], c.steps[1].verify));
    EXPECT_EQ(testsupport::lines_starting_with(ws.double_log(), "sign "),
              "sign key=0 type=4 capacity=2000 digest=" +
                  testsupport::hex_dump(digest_bytes(32), 1000) +
                  "\nsign key=0 type=6 capacity=2000 digest=" +
                  testsupport::hex_dump(digest_bytes(64), 1000) + "\n");
  }
}

// A signing pass that fails after a good run must not let its verify command
// accept the good run's signature file.
TEST(DigestSigning, FailedSigningAfterGoodRunDoesNotVerify) {
  Workspace ws;
  ws.provision_fixture();
  const auto good = ws.run_harness({"key.der", "cert.der"});
  ASSERT_EQ(testsupport::section(good.out, kHeading), good_section(ws, kVerified, kVerified));

  ws.script_double("sign 7 0\nsign 5 0\n");
  OpensslRecorder recorder(ws);
  const auto failed = ws.run_harness({"key.der", "cert.der"}, Library::Double);

  EXPECT_EQ(testsupport::section(failed.out, kHeading),
            signing_section(failed_pass(kPasses[0], 7), "", failed_pass(kPasses[1], 5), ""));
  // The verify commands ran, on signature files that are no longer there.
  EXPECT_EQ(recorder.verify_calls(), expected_verify_calls("cert.der"));
  for (const Pass &pass : kPasses) {
    EXPECT_FALSE(path_exists(ws.in_work(pass.signatureFile()))) << pass.signatureFile();
  }
}

// A buffer that cannot be allocated skips its signing pass with a line that
// says so; the pass removes an earlier signature and the test goes on.
TEST(DigestSigning, OutOfMemoryIsReportedAndSkipsOnlyThatPass) {
  const std::string skipped = "Signing pass skipped: out of memory\n\n";
  const struct {
    const char *name;
    std::size_t failingSize;
    bool firstSigns;
  } cases[] = {
      {"signature buffer", 2000, false},
      {"second digest buffer", 64, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ws.provision_fixture();
    for (const Pass &pass : kPasses) {
      testsupport::write_file(ws.in_work(pass.signatureFile()), openssl_signature(ws, pass));
    }
    decryptCertificateFile = "cert.der";

    const std::string out = testsupport::run_in_process(ws, Test_signDigestDataWithRsaSsaV15, c.failingSize);

    const std::string first =
        c.firstSigns ? signed_pass(kPasses[0], openssl_signature(ws, kPasses[0]), 256)
                     : "SignatureType = 4\n" + skipped;
    EXPECT_EQ(out, signing_section(first, c.firstSigns ? kVerified : "", "SignatureType = 6\n" + skipped, ""));
    EXPECT_EQ(path_exists(ws.in_work(kPasses[0].signatureFile())), c.firstSigns);
    EXPECT_FALSE(path_exists(ws.in_work(kPasses[1].signatureFile())));
  }
  decryptCertificateFile.clear();
}
