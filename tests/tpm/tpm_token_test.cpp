// The key store on a TPM 2.0 through tpm2-pkcs11: the shared fixture
// (tests/tpm/setup.sh) provisioned a token from a development store, on a
// simulated TPM behind tpm2-abrmd, or on the emulated machine's TPM through
// /dev/tpmrm0 as a device has it; the harness and the library run on that
// token and on the store's directory, and must agree byte for byte.
#include "token_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using testsupport::read_file;
using testsupport::RunResult;
using testsupport::section;
using testsupport::sh_word;
using testsupport::shell;
using testsupport::Workspace;
using tpmfixture::clear_lockout;
using tpmfixture::hex_digest;
using tpmfixture::lines_of;
using tpmfixture::lockout_counter;
using tpmfixture::probe;
using tpmfixture::provision;
using tpmfixture::status_of;
using tpmfixture::uri_with_pin;
using tpmfixture::without_ciphertext;

namespace {

const std::string kModuleError = "ERROR:";

const char *const kWrongPin = "wrong-PIN-0000";

// Every line of err comes from the module or its TPM stack, but the
// library's own (those that start "vaultcrypt: "), which are exactly said.
void expect_only_module_lines(const std::string &err, const std::vector<std::string> &said = {}) {
  std::istringstream lines(err);
  std::vector<std::string> own;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("vaultcrypt: ", 0) == 0) {
      own.push_back(line);
    } else {
      EXPECT_TRUE(line.rfind("ERROR:", 0) == 0 || line.rfind("WARNING:esys:", 0) == 0) << line;
    }
  }
  EXPECT_EQ(own, said) << err;
}

// A token URI as the library's lines show it: without its PIN attribute
// (the last of the query, as the fixture's URI has it).
std::string shown(const std::string &uri) { return uri.substr(0, uri.rfind('&')); }

// The module's path in a URI.
std::string module_of(const std::string &uri) {
  const std::size_t start = uri.find("module-path=") + 12;
  return uri.substr(start, uri.find('&', start) - start);
}

class TpmToken : public ::testing::Test {
protected:
  void SetUp() override {
    uri_ = tpmfixture::uri();
    ASSERT_FALSE(uri_.empty()) << "the shared fixture is missing: its set-up (tpm_fixture_setup, tpm_device_setup) failed, see its output";
    pin_ = read_file(tpmfixture::dir() + "/pin");
    pin_.resize(pin_.find('\n'));
  }

  // Neither the PIN of the token nor the wrong one shows anywhere.
  void expect_no_pin(const RunResult &run) {
    for (const std::string &pin : {pin_, std::string(kWrongPin)}) {
      EXPECT_EQ(run.out.find(pin), std::string::npos);
      EXPECT_EQ(run.err.find(pin), std::string::npos);
    }
  }

  std::string uri_;
  std::string pin_;
};

using testsupport::SignatureType;
const auto &kTypes = testsupport::kSignatureTypes;

} // namespace

// The harness run that docs/key-store.md promises, once on the store's
// directory and once on the token: the same console output (the
// ciphertext's random padding aside) and, on standard error, only what the
// tools wrote in the directory run.
TEST_F(TpmToken, HarnessRunIsTheSameAsOnTheDirectoryStore) {
  Workspace onDirectory;
  Workspace onToken;
  ASSERT_NO_FATAL_FAILURE(provision(onDirectory));
  ASSERT_NO_FATAL_FAILURE(provision(onToken));
  onToken.set_env("VAULTCRYPT_STORE", uri_);
  const auto expected = onDirectory.run_harness({"key.der", "cert.der"});
  const auto actual = onToken.run_harness({"key.der", "cert.der"});
  EXPECT_EQ(actual.exitStatus, 0);
  EXPECT_EQ(without_ciphertext(actual.out), without_ciphertext(expected.out));
  EXPECT_EQ(actual.err, expected.err);
  EXPECT_EQ(actual.err.find(kModuleError), std::string::npos);
  expect_no_pin(actual);
  // The directory run itself is a good one: both signatures verified, the
  // three certificates and the decrypted data equal to their originals.
  std::size_t verified = 0;
  std::size_t equal = 0;
  for (std::istringstream lines(expected.out); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    verified += line == "Signature Verified Successfully";
    equal += line == "SUCCESS";
  }
  EXPECT_EQ(verified, 2u) << expected.out;
  EXPECT_EQ(equal, 4u) << expected.out;
  for (const char *file : {"Digest32.signature", "Digest64.signature", "OUT_DecrypedFile",
                           "ReadCertificate0", "ReadCertificate1", "ReadCertificate2"}) {
    EXPECT_EQ(read_file(onToken.in_work(file)), read_file(onDirectory.in_work(file))) << file;
  }
}

// With a named ciphertext nothing is random: the outputs are equal as a whole.
TEST_F(TpmToken, HarnessRunOnANamedCiphertextIsByteIdentical) {
  Workspace onDirectory;
  Workspace onToken;
  ASSERT_NO_FATAL_FAILURE(provision(onDirectory));
  ASSERT_NO_FATAL_FAILURE(provision(onToken));
  const auto made = shell("cd " + sh_word(onDirectory.work()) +
                          " && head -c 100 /dev/urandom >plain && openssl pkeyutl -encrypt -certin "
                          "-inkey cert.der -keyform DER -in plain -out secret.bin 2>&1 && cp secret.bin " +
                          sh_word(onToken.work()));
  ASSERT_TRUE(made.ok) << made.out;
  onToken.set_env("VAULTCRYPT_STORE", uri_);
  const auto expected = onDirectory.run_harness({"key.der", "cert.der", "secret.bin"});
  const auto actual = onToken.run_harness({"key.der", "cert.der", "secret.bin"});
  EXPECT_EQ(actual.out, expected.out);
  EXPECT_EQ(actual.err, expected.err);
  EXPECT_EQ(read_file(onToken.in_work("OUT_DecrypedFile")), read_file(onDirectory.in_work("plain")));
}

// Every signature type: the token's signature is the directory store's, byte
// for byte, and the OpenSSL tool verifies it with the key's certificate.
TEST_F(TpmToken, SignaturesOfEveryTypeMatchTheDirectoryStoreAndVerify) {
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(provision(ws));
  std::vector<std::string> ops;
  for (const auto &t : kTypes) {
    ops.push_back("sign:0:" + std::to_string(t.type) + ":" + hex_digest(t, "vehicle report"));
  }
  const auto onDirectory = probe(ws, "", ops);
  const auto onToken = probe(ws, uri_, ops);
  EXPECT_EQ(onToken.err, "");
  ASSERT_EQ(lines_of(onToken.out).size(), std::size(kTypes)) << onToken.out;
  EXPECT_EQ(onToken.out, onDirectory.out);
  const auto lines = lines_of(onToken.out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kTypes[i].hash);
    EXPECT_EQ(status_of(lines[i]), "0") << lines[i];
    const std::string hex = lines[i].substr(lines[i].rfind(' ') + 1);
    std::string signature;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
      signature += static_cast<char>(std::strtoul(hex.substr(at, 2).c_str(), nullptr, 16));
    }
    testsupport::write_file(ws.in_work("signature"), signature);
    const auto verified =
        shell("cd " + sh_word(ws.work()) + " && printf '%s' 'vehicle report' | openssl dgst -" +
              kTypes[i].hash + " -binary >digest && openssl pkeyutl -verify -certin -inkey cert.der "
              "-keyform DER -pkeyopt digest:" + kTypes[i].hash + " -in digest -sigfile signature 2>&1");
    EXPECT_TRUE(verified.ok) << verified.out;
    EXPECT_EQ(verified.out, "Signature Verified Successfully\n");
  }
}

// Plaintexts of several lengths, encrypted by the OpenSSL tool with the
// certificate, come back whole, all in one process.
TEST_F(TpmToken, DecryptionRoundTrips) {
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(provision(ws));
  const std::size_t lengths[] = {1, 32, 117, 245};
  std::vector<std::string> ops;
  std::string expected;
  for (const auto length : lengths) {
    const std::string name = "plain" + std::to_string(length);
    const auto made = shell("cd " + sh_word(ws.work()) + " && head -c " + std::to_string(length) +
                            " /dev/urandom >" + name + " && openssl pkeyutl -encrypt -certin -inkey cert.der "
                            "-keyform DER -in " + name + " -out " + name + ".bin 2>&1 && od -An -v -tx1 " +
                            name + " | tr -d ' \\n'");
    ASSERT_TRUE(made.ok) << made.out;
    ops.push_back("decrypt:0:" + ws.in_work(name + ".bin"));
    expected += "decrypt 0 0 " + made.out + "\n";
  }
  const auto run = probe(ws, uri_, ops);
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
}

// The failures a token can give on demand, each with its status; the process
// goes on working after each. Standard error holds the module's own lines at
// most, and only where a call failed.
TEST_F(TpmToken, FailuresGiveTheirStatusesAndTheProcessGoesOn) {
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(provision(ws));
  // A block that is not RSAES-PKCS1-v1_5 padded (type 1 instead of 2),
  // encrypted raw: it decrypts, and the padding check refuses it.
  const auto made = shell(
      "cd " + sh_word(ws.work()) +
      " && { printf '\\000\\001'; head -c 254 /dev/zero | tr '\\000' '\\377'; } >block && openssl pkeyutl "
      "-encrypt -certin -inkey cert.der -keyform DER -pkeyopt rsa_padding_mode:none -in block -out "
      "badpad.bin 2>&1");
  ASSERT_TRUE(made.ok) << made.out;
  const std::string sha256 = hex_digest(kTypes[2], "x");
  const struct {
    const char *name;
    std::vector<std::string> ops;
    std::vector<std::string> statuses;
    std::vector<std::string> said; // the library's lines on standard error
  } cases[] = {
      {"bad padding, then a good ciphertext and a signature",
       {"decrypt:0:" + ws.in_work("badpad.bin"), "decrypt:0:" + ws.in_work("good.bin"),
        "sign:0:4:" + sha256},
       {"5", "0", "0"},
       {}},
      {"missing certificate, then the ones there",
       {"cert:3", "cert:255", "cert:0", "cert:2"},
       {"2", "2", "0", "0"},
       {"vaultcrypt: " + shown(uri_) + ": no certificate with CKA_ID 03 on the token",
        "vaultcrypt: " + shown(uri_) + ": no certificate with CKA_ID ff on the token"}},
      {"missing key, then key 0",
       {"sign:1:4:" + sha256, "decrypt:7:" + ws.in_work("good.bin"), "sign:0:4:" + sha256},
       {"2", "2", "0"},
       {"vaultcrypt: " + shown(uri_) + ": no private key with CKA_ID 01 on the token",
        "vaultcrypt: " + shown(uri_) + ": no private key with CKA_ID 07 on the token"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = probe(ws, uri_, c.ops);
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), c.statuses.size()) << run.out << run.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(status_of(lines[i]), c.statuses[i]) << lines[i];
    }
    expect_only_module_lines(run.err, c.said);
  }
  // The good decryption after the refused one gives the plaintext.
  const auto run = probe(ws, uri_, {"decrypt:0:" + ws.in_work("badpad.bin"), "decrypt:0:" + ws.in_work("good.bin")});
  EXPECT_EQ(run.out, "decrypt 0 5 \ndecrypt 0 0 726f756e642074726970\n");
}

// A TPM that cannot be reached (here: a device that does not exist) makes
// the token unusable: 6 for certificates and keys alike, and no login.
TEST_F(TpmToken, UnreachableTpmGivesStatus6) {
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(provision(ws));
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
  ws.set_env("TPM2_PKCS11_TCTI", "device:" + ws.root() + "/no-such-tpm");
  const auto run = probe(ws, uri_, {"cert:0", "sign:0:4:" + hex_digest(kTypes[2], "x"),
                                    "decrypt:0:" + ws.in_work("good.bin")});
  EXPECT_EQ(run.out, "cert 0 6 \nsign 0 4 6 \ndecrypt 0 6 \n");
  EXPECT_NE(run.err.find(kModuleError), std::string::npos) << "the module says why";
  expect_only_module_lines(run.err, {"vaultcrypt: " + module_of(uri_) + ": C_Initialize: Internal error"});
  expect_no_pin(run);
  EXPECT_EQ(lockout_counter(), 0);
}

// A refused PIN gives 4 for every key operation, and certificates, public on
// the token, are still read. Through pin-value or pin-source alike.
TEST_F(TpmToken, WrongPinGivesStatus4ForKeysOnly) {
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(provision(ws));
  testsupport::write_file(ws.in_work("wrong-pin"), std::string(kWrongPin) + "\n");
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
  const std::string sha256 = hex_digest(kTypes[2], "x");
  for (const std::string &pin : {"pin-value=" + std::string(kWrongPin),
                                 "pin-source=file:" + ws.in_work("wrong-pin")}) {
    SCOPED_TRACE(pin);
    const auto run = probe(ws, uri_with_pin(pin),
                           {"cert:0", "sign:0:4:" + sha256, "decrypt:0:" + ws.in_work("good.bin"), "cert:1"});
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(status_of(lines[0]), "0");
    EXPECT_EQ(lines[1], "sign 0 4 4 ");
    EXPECT_EQ(lines[2], "decrypt 0 4 ");
    EXPECT_EQ(status_of(lines[3]), "0");
    expect_only_module_lines(run.err, {"vaultcrypt: " + shown(uri_) +
                                       ": the token refused the PIN (C_Login: The password or PIN is "
                                       "incorrect): this process does not send it again"});
    expect_no_pin(run);
  }
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
}

// Every wrong PIN counts towards the TPM's dictionary-attack lockout, so a
// process sends a refused PIN once at most, whatever it is asked to do: the
// TPM's lockout counter goes up by exactly one per process, and not at all
// for a process that reads certificates only, or whose PIN is right.
TEST_F(TpmToken, OneProcessWithAWrongPinSendsOneLoginAtMost) {
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(provision(ws));
  const std::string sha256 = hex_digest(kTypes[2], "x");
  std::vector<std::string> many;
  for (int round = 0; round < 3; ++round) {
    for (const auto &t : kTypes) {
      many.push_back("sign:0:" + std::to_string(t.type) + ":" + hex_digest(t, "x"));
    }
    many.push_back("decrypt:0:" + ws.in_work("good.bin"));
    many.push_back("cert:" + std::to_string(round));
  }
  const std::string wrong = uri_with_pin("pin-value=" + std::string(kWrongPin));
  const struct {
    const char *name;
    std::string uri;
    std::vector<std::string> ops;
    int logins; // refused logins that the counter shows
  } cases[] = {
      {"wrong PIN, certificates only", wrong, {"cert:0", "cert:1", "cert:2", "cert:0"}, 0},
      {"wrong PIN, one signature", wrong, {"sign:0:4:" + sha256}, 1},
      {"wrong PIN, eighteen key operations", wrong, many, 1},
      {"right PIN, eighteen key operations", uri_, many, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(clear_lockout());
    const auto run = probe(ws, c.uri, c.ops);
    EXPECT_EQ(lines_of(run.out).size(), c.ops.size()) << run.out;
    EXPECT_EQ(lockout_counter(), c.logins);
  }

  // The harness with a wrong PIN: two signatures and a decryption refused,
  // the certificates read, one refused login.
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
  ws.set_env("VAULTCRYPT_STORE", wrong);
  const auto run = ws.run_harness({"key.der", "cert.der"});
  EXPECT_EQ(lockout_counter(), 1);
  const std::string signing = section(run.out, "Testing signDigestDataWithRsaSsaV15()\n");
  EXPECT_EQ(testsupport::count(signing, "returned 4 for id=0"), 2u) << signing;
  EXPECT_NE(run.out.find("Decrypt FAIL.\n"), std::string::npos);
  expect_no_pin(run);
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
}

// In lockout the TPM refuses the right PIN too: key operations give 4,
// certificates still come. The threshold is lowered to two for the test and
// restored, and the lockout cleared, whatever happens.
TEST_F(TpmToken, InLockoutTheRightPinIsRefusedToo) {
  struct Restore {
    ~Restore() {
      shell("tpm2_dictionarylockout --clear-lockout && tpm2_dictionarylockout --setup-parameters "
            "--max-tries=32");
    }
  } restore;
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(provision(ws));
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
  ASSERT_TRUE(shell("tpm2_dictionarylockout --setup-parameters --max-tries=2").ok);
  const std::string sign = "sign:0:4:" + hex_digest(kTypes[2], "x");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(probe(ws, uri_with_pin("pin-value=" + std::string(kWrongPin)), {sign}).out, "sign 0 4 4 \n");
  }
  EXPECT_EQ(lockout_counter(), 2);
  EXPECT_NE(shell("tpm2_getcap properties-variable").out.find("inLockout:                 1"), std::string::npos);
  const auto locked = probe(ws, uri_, {"cert:0", sign, "decrypt:0:" + ws.in_work("good.bin")});
  const auto lines = lines_of(locked.out);
  ASSERT_EQ(lines.size(), 3u) << locked.out;
  EXPECT_EQ(status_of(lines[0]), "0");
  EXPECT_EQ(lines[1], "sign 0 4 4 ");
  EXPECT_EQ(lines[2], "decrypt 0 4 ");
  EXPECT_NE(locked.err.find("DA lockout mode"), std::string::npos) << locked.err;
  expect_only_module_lines(locked.err, {"vaultcrypt: " + shown(uri_) +
                                        ": the token refused the PIN (C_Login: The password or PIN is "
                                        "locked): this process does not send it again"});

  // Cleared, the right PIN works again.
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
  EXPECT_EQ(status_of(probe(ws, uri_, {sign}).out), "0");
}

// A forked child that calls the library must leave its parent's state alone.
// On a TPM that state includes tpm2-pkcs11's authorization sessions with the
// TPM: should the child use them, the parent's next commands fail their
// HMAC check, and each such failure counts towards the dictionary-attack
// lockout like a wrong PIN. Whatever the child gets, the parent keeps
// working and the lockout counter stays at 0.
TEST_F(TpmToken, ForkedChildLeavesTheParentsTpmSessionsAlone) {
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(provision(ws));
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
  const std::string sign = "sign:0:4:" + hex_digest(kTypes[2], "x");
  const std::string decrypt = "decrypt:0:" + ws.in_work("good.bin");
  const auto run = probe(ws, uri_, {sign, "child:" + sign, "child:" + decrypt, sign, decrypt, sign});
  const auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out << run.err;
  for (const std::size_t parent : {0u, 3u, 4u, 5u}) {
    EXPECT_EQ(status_of(lines[parent]), "0") << lines[parent];
  }
  // tpm2-pkcs11 does not start afresh in a forked child, which therefore gets
  // 6 and nothing else. A module that did would give the child what the
  // parent got: the same signature (PKCS#1 v1.5 signatures are fixed by key
  // and digest) and the same plaintext.
  EXPECT_TRUE(lines[1] == "child sign 0 4 6 " || lines[1] == "child " + lines[0]) << lines[1];
  EXPECT_TRUE(lines[2] == "child decrypt 0 6 " || lines[2] == "child " + lines[4]) << lines[2];
  EXPECT_EQ(lockout_counter(), 0) << run.err;
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
}

// Processes at once on one TPM, as parallel jobs on a test station have
// them: 40 in all, 4 at a time, each signing once. The resource manager
// (tpm2-abrmd, or the kernel's behind /dev/tpmrm0 on a device) keeps their
// sessions and loaded objects apart: each process gets the directory
// store's signature, and no authorization fails.
TEST_F(TpmToken, ProcessesAtOnceEachGetTheirSignature) {
  constexpr std::size_t kProcesses = 40;
  constexpr std::size_t kAtOnce = 4;
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(provision(ws));
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
  const std::string sign = "sign:0:4:" + hex_digest(kTypes[2], "parallel processes");
  const auto expected = probe(ws, "", {sign});
  ASSERT_EQ(status_of(expected.out), "0") << expected.out << expected.err;
  ws.set_env("VAULTCRYPT_STORE", uri_);
  std::vector<Workspace::Started> running;
  std::vector<RunResult> ended;
  std::size_t started = 0;
  while (ended.size() < kProcesses) {
    if (started < kProcesses && running.size() < kAtOnce) {
      running.push_back(ws.start_program(tpmfixture::probe_binary(), {sign}, testsupport::vaultcrypt_standin_dir()));
      ++started;
      continue;
    }
    // The next one to end (left for finish to collect), whichever it is.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
    const auto process = std::find_if(running.begin(), running.end(),
                                       [&](const Workspace::Started &p) { return p.pid == info.si_pid; });
    ASSERT_NE(process, running.end()) << "an unknown child ended: " << info.si_pid;
    ended.push_back(Workspace::finish(*process));
    running.erase(process);
  }
  std::size_t good = 0;
  for (std::size_t i = 0; i < ended.size(); ++i) {
    const bool same = ended[i].exitStatus == 0 && ended[i].out == expected.out && ended[i].err.empty();
    good += same;
    EXPECT_TRUE(same) << "process " << i << " ended " << ended[i].exitStatus << ": " << ended[i].out
                      << ended[i].err;
  }
  EXPECT_EQ(good, kProcesses);
  EXPECT_EQ(lockout_counter(), 0);
}

// The token as provisioned, seen through the module with a stock tool: the
// certificates and the public key under one-byte ids, each certificate the
// store's. And tpm2-pkcs11 itself counts a wrong PIN towards the lockout,
// which the test above relies on.
TEST_F(TpmToken, ProvisionedObjectsAndTheModulesOwnLockoutCount) {
  const auto module = uri_.substr(uri_.find("module-path=") + 12,
                                  uri_.find('&') - uri_.find("module-path=") - 12);
  const std::string tool = "pkcs11-tool --module " + sh_word(module) + " --token-label vaultcrypt";
  const auto listed = shell(tool + " --list-objects 2>&1");
  ASSERT_TRUE(listed.ok) << listed.out;
  std::string ids;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("  ID:") == 0) {
      ids += line.substr(line.find_last_of(' ') + 1) + " ";
    }
  }
  EXPECT_EQ(ids, "00 00 01 02 ") << listed.out;
  for (int id = 0; id < 3; ++id) {
    const auto read = shell(tool + " --read-object --type cert --id 0" + std::to_string(id) +
                            " 2>/dev/null | cmp - " + sh_word(tpmfixture::dir() + "/store/certs/" + std::to_string(id) + ".der"));
    EXPECT_TRUE(read.ok) << id;
  }

  ASSERT_NO_FATAL_FAILURE(clear_lockout());
  const auto refused = shell(tool + " --login --pin " + kWrongPin + " --list-objects 2>&1");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.out.find("CKR_PIN_INCORRECT"), std::string::npos) << refused.out;
  EXPECT_EQ(lockout_counter(), 1);
  ASSERT_NO_FATAL_FAILURE(clear_lockout());
}
