// The stand-in key-store library on a PKCS#11 token: SoftHSM2 tokens made by
// scripts/provision-dev-token.sh from the fixed test store, each in a scratch
// HSM directory with a SoftHSM2 configuration of its own. The file store with
// the same key is the reference; the OpenSSL tool checks the results.
#include "cases.h"
#include "token_test.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>

namespace {

using namespace tokentest;

// What the file store makes of the same call, with the fixture's store.
template <typename F> Call on_file_store(const std::string &store, const std::string &uri, F function) {
  use(store);
  Call result = function();
  use(uri);
  return result;
}

using testsupport::kSignatureTypes;

} // namespace

// The harness end to end on the token, with the URI that the script printed:
// the same console output as on the file store with the same key, but for
// the ciphertext that the OpenSSL tool makes at random; on standard error
// nothing but what the tools say on the file store too.
TEST_F(TokenTest, HarnessPrintsWhatItPrintsOnTheFileStore) {
  const std::string printedUri = exported(printed_, "VAULTCRYPT_STORE");
  ASSERT_EQ(printedUri.rfind("pkcs11:token=" + kLabel + "?", 0), 0u) << printed_;
  ASSERT_EQ(exported(printed_, "SOFTHSM2_CONF"), conf_);
  ws_.set_env("VAULTCRYPT_STORE", printedUri);
  Workspace fileWs;
  fileWs.provision_fixture();

  const auto onToken = ws_.run_harness({"key.der", "cert.der"});
  const auto onFile = fileWs.run_harness({"key.der", "cert.der"});
  const auto masked = [](const std::string &out) {
    bool found = false;
    const std::string cut = testsupport::without_ciphertext(out, &found);
    EXPECT_TRUE(found) << "no ciphertext dump";
    return cut;
  };
  EXPECT_EQ(onToken.exitStatus, 0);
  EXPECT_EQ(masked(onToken.out), masked(onFile.out));
  EXPECT_EQ(onToken.err, onFile.err);
  EXPECT_NE(onToken.out.find("Signature Verified Successfully\n"), std::string::npos);
  EXPECT_EQ(read_file(ws_.in_work("OUT_DecrypedFile")), read_file(ws_.in_work("DecryptData")));
  EXPECT_EQ(onToken.out.find(pin_), std::string::npos);
  EXPECT_EQ(onToken.err.find(pin_), std::string::npos);
}

// A PIN that holds the characters that divide a URI (& ; = ? %), given as a
// pin-value in the path or in the query, raw where RFC 7512 lets it stand
// and percent-encoded where it must be: the harness logs in with it (both
// signatures verify, the decryption succeeds), the report's store property
// is the URI without it, and no piece of it reaches the report, standard
// output or standard error.
TEST_F(TokenTest, PinWithTheUrisSeparatorsLogsInAndNoPieceOfItIsShown) {
  // Pieces of letters that no output holds by chance.
  std::vector<std::string> pieces;
  for (const char *prefix : {"qa", "qb", "qc", "qd", "qe", "qf"}) {
    pieces.push_back(random_word(prefix));
  }
  const auto &p = pieces;
  pin_ = p[0] + "&" + p[1] + "=" + p[2] + ";" + p[3] + "?" + p[4] + "%" + p[5];
  ASSERT_NO_FATAL_FAILURE(provision(ws_.store()));
  const std::string encodedTail = p[2] + "%3B" + p[3] + "%3F" + p[4] + "%25" + p[5];
  const std::string module = "module-path=" + std::string(TOKEN_TEST_MODULE);
  const struct {
    const char *name;
    std::string store;
  } cases[] = {
      {"path, last, & and = raw",
       "pkcs11:token=" + kLabel + ";pin-value=" + p[0] + "&" + p[1] + "=" + encodedTail + "?" + module},
      {"path, first", "pkcs11:pin-value=" + p[0] + "&" + p[1] + "=" + encodedTail + ";token=" + kLabel + "?" +
                          module},
      {"path, percent-encoded as the scripts write a value", "pkcs11:token=" + kLabel + ";pin-value=" + percent_encoded(pin_) + "?" +
                                      module},
      {"query, ; = ? raw", "pkcs11:token=" + kLabel + "?" + module + "&pin-value=" + p[0] + "%26" + p[1] +
                               "=" + p[2] + ";" + p[3] + "?" + p[4] + "%25" + p[5]},
  };
  const std::string report = ws_.root() + "/report.xml";
  ws_.set_env("VAULTCRYPT_PROBE_JUNIT", report);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ws_.set_env("VAULTCRYPT_STORE", c.store);
    const auto run = ws_.run_harness({"key.der", "cert.der"});
    EXPECT_EQ(count(run.out, "Signature Verified Successfully\n"), 2u) << run.out << run.err;
    EXPECT_NE(run.out.find("SUCCESS.  decryptedLen=32"), std::string::npos) << run.out;
    const auto recorded = testsupport::shell("/usr/bin/python3 " +
                                             sh_word(std::string(JUNIT_TEST_TOOLS_DIR) + "/junit_report_reader.py") +
                                             " property " + sh_word(report) + " store 2>&1");
    EXPECT_EQ(recorded.out, "pkcs11:token=" + kLabel);
    for (const std::string &text : {read_file(report), run.out, run.err}) {
      for (const std::string &piece : pieces) {
        EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in:\n" << text;
      }
    }
  }
}

// The library's lines on standard error (those that start "vaultcrypt: ").
std::vector<std::string> library_lines(const std::string &err) {
  std::istringstream in(err);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("vaultcrypt: ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Each way a store cannot be used, with the harness's six calls: the library
// writes one line on standard error that names the reason and the setting's
// value (the folder, a file in it, the module's path, the token's URI
// without its PIN, the PIN file), once however often the calls meet it, and
// no PIN nor a piece of one; standard output holds none of it.
TEST_F(TokenTest, EachWayAStoreCannotBeUsedIsToldOnceOnStandardError) {
  const std::string module = TOKEN_TEST_MODULE;
  const std::string pinFile = hsm_ + "/" + kLabel + ".pin";
  const std::string pinSource = "pin-source=file:" + percent_encoded(pinFile);
  const std::string tokenUri = "pkcs11:token=" + kLabel + "?module-path=" + module;
  const std::string wrongPin = random_word("wrong-");
  // Directory stores with one fault each, copies of the fixture's.
  const auto store_with = [&](const std::string &name, const std::string &change) {
    const std::string dir = ws_.root() + "/" + name;
    EXPECT_TRUE(testsupport::shell("cp -R " + sh_word(ws_.store()) + " " + sh_word(dir) + " && cd " +
                                   sh_word(dir) + " && " + change)
                    .ok);
    return dir;
  };
  const std::string fifoKey = store_with("fifo-key", "rm keys/0.der && mkfifo keys/0.der");
  const std::string badKey = store_with("bad-key", "printf 'no key' >keys/0.der");
  const std::string hugeCert = store_with("huge-cert", "head -c 70000 /dev/zero >certs/1.der");
  const std::string noCert = store_with("no-cert", "rm certs/2.der");
  const std::string pinFolder = ws_.root() + "/pin-folder";
  ASSERT_EQ(mkdir(pinFolder.c_str(), 0700), 0);
  // A second token, and the token's certificate 2 and key deleted from a third.
  const std::string lone = "lone-token";
  ASSERT_NO_FATAL_FAILURE(provision(ws_.store(), lone));
  ASSERT_NO_FATAL_FAILURE(provision(ws_.store(), kLabel + "-b"));
  const std::string deleted =
      sh("PIN=" + sh_word(pin_) + " pkcs11-tool --module " + sh_word(TOKEN_HOST_MODULE) + " --token-label " +
         lone + " --login --pin env:PIN --delete-object --type cert --id 02 && PIN=" + sh_word(pin_) +
         " pkcs11-tool --module " + sh_word(TOKEN_HOST_MODULE) + " --token-label " + lone +
         " --login --pin env:PIN --delete-object --type privkey --id 00");
  const std::string loneUri = "pkcs11:token=" + lone + "?module-path=" + module;
  const std::string notAModule = std::string(testsupport::busguard_standin_dir()) + "/libbusguard.so";
  const struct {
    const char *reason;
    std::string store;
    std::vector<std::string> lines;
  } cases[] = {
      {"no such folder", ws_.root() + "/no-such-store",
       {"vaultcrypt: " + ws_.root() + "/no-such-store: store folder: No such file or directory"}},
      {"a key that is no regular file", fifoKey, {"vaultcrypt: " + fifoKey + "/keys/0.der: not a regular file"}},
      {"a key that is no RSA key", badKey,
       {"vaultcrypt: " + badKey + "/keys/0.der: no RSA private key (DER: PKCS#8 or PKCS#1)"}},
      {"a certificate too large", hugeCert, {"vaultcrypt: " + hugeCert + "/certs/1.der: larger than 64 KiB"}},
      {"a certificate not in the folder", noCert,
       {"vaultcrypt: " + noCert + "/certs/2.der: No such file or directory"}},
      {"a URI that names an object", "pkcs11:token=" + kLabel + ";object=key?module-path=" + module + "&pin-value=" + pin_,
       {"vaultcrypt: " + tokenUri +
        ": unusable PKCS#11 URI: an attribute that names an object (object, id, type) or that p11-kit does not "
        "know"}},
      {"a URI with a broken escape", tokenUri + "&pin-value=" + pin_ + "%4",
       {"vaultcrypt: " + tokenUri + ": unusable PKCS#11 URI: a broken percent escape"}},
      {"a module that does not load", "pkcs11:token=" + kLabel + "?module-path=/no/such/module.so&" + pinSource,
       {"vaultcrypt: /no/such/module.so: cannot load the PKCS#11 module: cannot open shared object file: No "
        "such file or directory"}},
      {"a library that is no module", "pkcs11:token=" + kLabel + "?module-path=" + notAModule + "&" + pinSource,
       {"vaultcrypt: " + notAModule + ": no C_GetFunctionList: not a PKCS#11 module"}},
      {"no token that fits", "pkcs11:token=probe-tokne?module-path=" + module + "&" + pinSource,
       {"vaultcrypt: pkcs11:token=probe-tokne?module-path=" + module + ": no token fits the URI"}},
      {"two that fit", "pkcs11:model=SoftHSM%20v2?module-path=" + module + "&" + pinSource,
       {"vaultcrypt: pkcs11:model=SoftHSM%20v2?module-path=" + module + ": 3 tokens fit the URI"}},
      {"a PIN file that cannot be read", tokenUri + "&pin-source=file:" + percent_encoded(pinFile + ".gone"),
       {"vaultcrypt: " + pinFile + ".gone: PIN file: No such file or directory"}},
      {"a PIN source that is a folder", tokenUri + "&pin-source=" + percent_encoded(pinFolder),
       {"vaultcrypt: " + pinFolder + ": PIN file: not a regular file"}},
      {"a PIN refused", tokenUri + "&pin-value=" + wrongPin,
       {"vaultcrypt: " + tokenUri +
        ": the token refused the PIN (C_Login: The password or PIN is incorrect): this process does not send "
        "it again"}},
      {"a certificate and a key not on the token", loneUri + "&" + pinSource,
       {"vaultcrypt: " + loneUri + ": no certificate with CKA_ID 02 on the token",
        "vaultcrypt: " + loneUri + ": no private key with CKA_ID 00 on the token"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    ws_.set_env("VAULTCRYPT_STORE", c.store);
    const auto run = ws_.run_harness({"key.der", "cert.der"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(library_lines(run.err), c.lines) << run.err << deleted;
    EXPECT_EQ(run.out.find("vaultcrypt: "), std::string::npos) << run.out;
    for (const std::string &pin : {pin_, wrongPin}) {
      for (const std::string &piece : {pin.substr(0, pin.size() / 2), pin.substr(pin.size() / 2)}) {
        EXPECT_EQ(run.err.find(piece), std::string::npos) << piece << " in:\n" << run.err;
      }
    }
  }
}

// A key that the caller may not read, as the unprivileged user nobody (root
// reads every file): the harness's three key operations give one line that
// names the key file and the system's reason.
TEST(StoreLines, KeyTheCallerMayNotReadIsToldOnce) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: runs the harness as nobody on a key that only root may read";
  }
  Workspace ws(testsupport::Reach::EveryUser);
  ws.provision_fixture();
  ASSERT_TRUE(testsupport::shell("chown -R nobody " + sh_word(ws.root()) + " && chown root " +
                                 sh_word(ws.store() + "/keys/0.der") + " && chmod 0600 " +
                                 sh_word(ws.store() + "/keys/0.der"))
                  .ok);
  ws.set_env("VAULTCRYPT_STORE", ws.store());
  const Workspace::ProgramCopy harness =
      ws.copy_program(testsupport::harness_binary(), testsupport::vaultcrypt_standin_dir());
  const auto run = ws.run_program(testsupport::kRunuser,
                                  testsupport::as_user({"nobody", "", {}}, harness.binary, {"key.der", "cert.der"}),
                                  harness.libraryDir, "runuser");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(count(run.out, "returned 6 for id=0"), 2u) << run.out; // two signatures
  EXPECT_EQ(library_lines(run.err),
            std::vector<std::string>{"vaultcrypt: " + ws.store() + "/keys/0.der: Permission denied"})
      << run.err;
}

// A mistyped token label: the first call waits its two seconds for a token
// that another process may be rewriting, the others do not wait again, and
// the whole run of the harness ends within five seconds.
TEST_F(TokenTest, RunAgainstATokenThatIsNotThereEndsWithinFiveSeconds) {
  ws_.set_env("VAULTCRYPT_STORE", uri("", "token=" + kLabel + "-typo"));
  const auto start = std::chrono::steady_clock::now();
  const auto run = ws_.run_harness({"key.der", "cert.der"});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(count(run.out, "returned 6"), 5u) << run.out; // three certificates, two signatures
  std::printf("harness run against a missing token: %.2f s\n", seconds);
  EXPECT_GE(seconds, 2.0);
  EXPECT_LT(seconds, 5.0);
  EXPECT_EQ(library_lines(run.err).size(), 1u) << run.err;
}

// One run of the harness loads and initializes the module once, opens one
// session, reads the certificates without a login, logs in once, finds the
// key once, and closes the session and finalizes the module when it exits.
TEST_F(TokenTest, OneRunInitializesLogsInOnceAndFinalizesAtExit) {
  ws_.set_env("VAULTCRYPT_STORE", recorded_uri());
  const auto run = ws_.run_harness({"key.der", "cert.der"});
  ASSERT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.out.find("Signature Verified Successfully\n"), std::string::npos);
  const std::string calls = read_file(log());
  const long pid = std::atol(calls.c_str());
  ASSERT_GT(pid, 0) << calls;
  // Three certificates, then the key, found once for two signatures and a
  // decryption.
  EXPECT_EQ(calls_of(pid), "C_Initialize 0\nC_OpenSession 0\n"
                           "C_FindObjectsInit 0\nC_FindObjectsInit 0\nC_FindObjectsInit 0\n"
                           "C_Login 0\nC_FindObjectsInit 0\nC_SignInit 0\nC_SignInit 0\nC_DecryptInit 0\n"
                           "C_CloseSession 0\nC_Finalize 0\n");
  EXPECT_EQ(count(calls, "\n"), count(calls_of(pid), "\n"))
      << "calls of another process:\n" << calls;
}

// Every signature type gives the file store's signature byte for byte, which
// the OpenSSL tool verifies with the certificate; decryption returns what the
// tool encrypted, for the shortest to the longest plaintext a 2048-bit key takes.
TEST_F(TokenTest, SignaturesEqualTheFileStoresAndDecryptionRoundTrips) {
  for (const auto &t : kSignatureTypes) {
    SCOPED_TRACE(t.hash);
    std::string digest(t.digestSize, '\0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
      digest[i] = static_cast<char>(i * 7 + t.type);
    }
    const Call fromFile = on_file_store(ws_.store(), uri(), [&] { return sign(0, t.type, digest); });
    const Call fromToken = sign(0, t.type, digest);
    ASSERT_EQ(fromFile.status, VAULTCRYPT_OK);
    ASSERT_EQ(fromToken.status, VAULTCRYPT_OK);
    EXPECT_EQ(fromToken.length, 256u);
    EXPECT_EQ(testsupport::hex_dump(fromToken.result(), 32), testsupport::hex_dump(fromFile.result(), 32));
    write_file(ws_.in_work("digest"), digest);
    write_file(ws_.in_work("sig"), fromToken.result());
    EXPECT_EQ(sh(std::string("openssl pkeyutl -verify -in digest -sigfile sig -certin -inkey cert.der "
                             "-pkeyopt digest:") + t.hash),
              "Signature Verified Successfully\n");
  }
  for (const std::size_t size : {std::size_t{1}, std::size_t{32}, std::size_t{245}}) {
    SCOPED_TRACE(size);
    const std::string plain = std::string(size, 'p');
    write_file(ws_.in_work("plain"), plain);
    sh("openssl pkeyutl -encrypt -certin -inkey cert.der -keyform DER -in plain -out cipher");
    const std::string cipher = read_file(ws_.in_work("cipher"));
    ASSERT_EQ(cipher.size(), 256u);
    const Call exact = decrypt(0, cipher, static_cast<std::uint32_t>(size));
    ASSERT_EQ(exact.status, VAULTCRYPT_OK);
    EXPECT_EQ(exact.result(), plain);
    EXPECT_EQ(exact.buffer[size], 0xEE) << "written past the plaintext";
  }
}

// Every failure has its status, and writes nothing to the caller's buffer.
TEST_F(TokenTest, EachFailureHasItsStatusAndWritesNothing) {
  // Objects that make trouble: a second certificate with id 01, two keys
  // with id 05, an EC key with id 06.
  ASSERT_EQ(system(("openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out " +
                    sh_word(ws_.in_work("ec.der")))
                       .c_str()),
            0);
  const std::string login = "--login --pin env:PIN --write-object ";
  for (const char *object :
       {"certs/2.der --type cert --id 01", "keys/0.der --type privkey --id 05",
        "keys/0.der --type privkey --id 05"}) {
    ASSERT_NE(p11tool(login + sh_word(ws_.store()) + "/" + object).find("ID:"), std::string::npos) << object;
  }
  ASSERT_NE(p11tool(login + "ec.der --type privkey --id 06").find("EC"), std::string::npos);

  const std::string digest(32, '\x5a');
  const std::string garbage(256, '\x01');
  write_file(ws_.in_work("plain"), "thirty-two bytes of plain text..");
  sh("openssl pkeyutl -encrypt -certin -inkey cert.der -keyform DER -in plain -out cipher");
  const std::string cipher = read_file(ws_.in_work("cipher"));
  const std::string certificate0 = read_file(ws_.store() + "/certs/0.der");
  write_file(ws_.root() + "/pin-no-newline", pin_);
  write_file(ws_.root() + "/pin-wrong", "not-the-pin\n");

  const std::string pinValue = "pin-value=" + pin_;
  const std::string noPin = "pkcs11:token=" + kLabel + "?module-path=" + TOKEN_TEST_MODULE;
  const std::string wrongPin = "pin-value=" + random_word("wrong-");
  const std::string pinFile = "pin-source=file:" + ws_.root() + "/pin-no-newline";
  const std::string pinFileWrong = "pin-source=file:" + ws_.root() + "/pin-wrong";
  const std::string pinFileMissing = "pin-source=file:" + ws_.root() + "/no-such-file";
  const std::string pinFileRelative = "pin-source=file:pin-no-newline";

  const auto signs = [&](std::uint32_t keyId) { return [&, keyId] { return sign(keyId, 4, digest); }; };
  const auto decrypts = [&](const std::string &input, std::uint32_t capacity = 4096) {
    return [&, input, capacity] { return decrypt(0, input, capacity); };
  };
  const auto reads = [&](std::uint8_t id, std::uint32_t capacity = 4000) {
    return [&, id, capacity] { return certificate(id, capacity); };
  };
  const struct {
    const char *name;
    std::string store;
    std::function<Call()> run;
    vaultcrypt_status status;
    std::uint32_t length; // after status 3: the size needed
  } cases[] = {
      {"pin-value", uri(pinValue), signs(0), VAULTCRYPT_OK, 256},
      {"pin-source, the default URI's file with its newline", uri(), decrypts(cipher), VAULTCRYPT_OK, 32},
      {"pin-source file without a newline", uri(pinFile), signs(0), VAULTCRYPT_OK, 256},
      {"wrong PIN: key", uri(wrongPin), signs(0), VAULTCRYPT_ERR_KEY_UNREADABLE, 0},
      {"wrong PIN: key again", uri(wrongPin), decrypts(cipher), VAULTCRYPT_ERR_KEY_UNREADABLE, 0},
      {"wrong PIN: certificates need no login", uri(wrongPin), reads(0), VAULTCRYPT_OK,
       static_cast<std::uint32_t>(certificate0.size())},
      {"wrong PIN from a file", uri(pinFileWrong), signs(0), VAULTCRYPT_ERR_KEY_UNREADABLE, 0},
      {"no PIN: key", noPin, decrypts(cipher), VAULTCRYPT_ERR_KEY_UNREADABLE, 0},
      {"no PIN: certificate", noPin, reads(2), VAULTCRYPT_OK,
       static_cast<std::uint32_t>(read_file(ws_.store() + "/certs/2.der").size())},
      {"pin-source file missing", uri(pinFileMissing), signs(0), VAULTCRYPT_ERR_KEY_UNREADABLE, 0},
      {"pin-source path relative", uri(pinFileRelative), signs(0), VAULTCRYPT_ERR_KEY_UNREADABLE, 0},
      {"absent token: certificate", uri("", "token=no-such-token"), reads(0), VAULTCRYPT_ERR_STORAGE, 0},
      {"absent token: key", uri("", "token=no-such-token"), signs(0), VAULTCRYPT_ERR_STORAGE, 0},
      {"token of another serial", uri("", "token=" + kLabel + ";serial=0000"), reads(0), VAULTCRYPT_ERR_STORAGE, 0},
      {"token in a slot it is not in", uri("", "token=" + kLabel + ";slot-id=4242"), reads(0),
       VAULTCRYPT_ERR_STORAGE, 0},
      {"missing module: certificate", uri("", "token=" + kLabel, ws_.root() + "/no-module.so"), reads(0),
       VAULTCRYPT_ERR_STORAGE, 0},
      {"missing module: key", uri("", "token=" + kLabel, ws_.root() + "/no-module.so"), signs(0),
       VAULTCRYPT_ERR_STORAGE, 0},
      {"module path relative", uri("", "token=" + kLabel, "libsofthsm2.so"), reads(0), VAULTCRYPT_ERR_STORAGE, 0},
      {"module that is no PKCS#11 module", uri("", "token=" + kLabel, "/bin/true"), reads(0),
       VAULTCRYPT_ERR_STORAGE, 0},
      {"white space in the URI, ignored",
       "pkcs11:token=" + kLabel + "\n?module-path=" + TOKEN_TEST_MODULE + " &" + pinValue, signs(0),
       VAULTCRYPT_OK, 256},
      {"object attribute in the path", uri("", "token=" + kLabel + ";object=certificate%200"), reads(0),
       VAULTCRYPT_ERR_STORAGE, 0},
      {"id attribute in the path", uri("", "token=" + kLabel + ";id=%00"), signs(0), VAULTCRYPT_ERR_STORAGE, 0},
      {"type attribute in the path", uri("", "token=" + kLabel + ";type=cert"), reads(0),
       VAULTCRYPT_ERR_STORAGE, 0},
      {"unknown attribute in the path", uri("", "token=" + kLabel + ";colour=blue"), reads(0),
       VAULTCRYPT_ERR_STORAGE, 0},
      {"not a URI p11-kit reads", "pkcs11:token=%zz", reads(0), VAULTCRYPT_ERR_STORAGE, 0},
      {"missing certificate", uri(), reads(3), VAULTCRYPT_ERR_NOT_FOUND, 0},
      {"missing key", uri(), signs(1), VAULTCRYPT_ERR_NOT_FOUND, 0},
      {"key id beyond one byte", uri(), signs(0x100), VAULTCRYPT_ERR_NOT_FOUND, 0},
      {"two certificates with one id", uri(), reads(1), VAULTCRYPT_ERR_STORAGE, 0},
      {"two keys with one id", uri(), signs(5), VAULTCRYPT_ERR_STORAGE, 0},
      {"key that is no RSA key", uri(), signs(6), VAULTCRYPT_ERR_KEY_UNREADABLE, 0},
      {"bad padding", uri(), decrypts(garbage), VAULTCRYPT_ERR_OPERATION_FAILED, 0},
      {"ciphertext of the wrong size", uri(), decrypts(cipher.substr(0, 100)), VAULTCRYPT_ERR_OPERATION_FAILED, 0},
      {"empty ciphertext", uri(), decrypts(""), VAULTCRYPT_ERR_OPERATION_FAILED, 0},
      {"unknown signature type", uri(), [&] { return sign(0, 7, digest); }, VAULTCRYPT_ERR_BAD_ARGUMENT, 0},
      {"short buffer: certificate", uri(), reads(0, static_cast<std::uint32_t>(certificate0.size() - 1)),
       VAULTCRYPT_ERR_BUFFER_TOO_SMALL, static_cast<std::uint32_t>(certificate0.size())},
      {"short buffer: signature", uri(), [&] { return sign(0, 6, std::string(64, 'x'), 255); },
       VAULTCRYPT_ERR_BUFFER_TOO_SMALL, 256},
      {"short buffer: plaintext", uri(), decrypts(cipher, 31), VAULTCRYPT_ERR_BUFFER_TOO_SMALL, 32},
      {"after all that, the key still works", uri(), signs(0), VAULTCRYPT_OK, 256},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    use(c.store);
    const Call result = c.run();
    EXPECT_EQ(result.status, c.status);
    if (c.status == VAULTCRYPT_OK || c.status == VAULTCRYPT_ERR_BUFFER_TOO_SMALL) {
      EXPECT_EQ(result.length, c.length);
    }
    if (c.status != VAULTCRYPT_OK) {
      EXPECT_TRUE(result.untouched());
    } else {
      EXPECT_EQ(result.buffer[result.length], 0xEE);
    }
  }
}

// A pin-source or pin-value that gives no PIN: a FIFO (which must not hang
// the call, with the library's lock held, nor be read when it holds a PIN),
// a device, an empty file, a lone newline, a file too big, an empty
// pin-value, a file URI of another host.
// The key gives 4 at once and no login is sent; certificates need none. A
// file URI with an empty authority or "localhost" names a local file.
TEST_F(TokenTest, PinSourcesThatGiveNoPinSendNoLogin) {
  const std::string fifo = ws_.root() + "/pin-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with the right PIN waiting in it and no writer left: a reader
  // would get the PIN and then the end. Held open here for reading, so that
  // the PIN stays in it.
  const std::string fullFifo = ws_.root() + "/pin-fifo-full";
  ASSERT_EQ(mkfifo(fullFifo.c_str(), 0600), 0);
  const int writer = open(fullFifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  const int holder = open(fullFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_GE(holder, 0);
  const std::string line = pin_ + "\n";
  ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(writer);
  const std::string pinFile = ws_.root() + "/pin";
  write_file(pinFile, pin_ + "\n");
  write_file(ws_.root() + "/pin-empty", "");
  write_file(ws_.root() + "/pin-newline", "\n");
  write_file(ws_.root() + "/pin-big", pin_ + "\n" + std::string(5000, '#') + "\n");
  const auto file = [&](const std::string &path) { return "pin-source=file:" + percent_encoded(path); };
  const struct {
    const char *name;
    std::string pin;
    vaultcrypt_status status;
  } cases[] = {
      {"FIFO", file(fifo), VAULTCRYPT_ERR_KEY_UNREADABLE},
      {"FIFO with the PIN in it", file(fullFifo), VAULTCRYPT_ERR_KEY_UNREADABLE},
      {"device", file("/dev/zero"), VAULTCRYPT_ERR_KEY_UNREADABLE},
      {"empty file", file(ws_.root() + "/pin-empty"), VAULTCRYPT_ERR_KEY_UNREADABLE},
      {"lone newline", file(ws_.root() + "/pin-newline"), VAULTCRYPT_ERR_KEY_UNREADABLE},
      {"file over 4 KiB", file(ws_.root() + "/pin-big"), VAULTCRYPT_ERR_KEY_UNREADABLE},
      {"empty pin-value", "pin-value=", VAULTCRYPT_ERR_KEY_UNREADABLE},
      {"file URI of another host", "pin-source=file://elsewhere" + percent_encoded(pinFile),
       VAULTCRYPT_ERR_KEY_UNREADABLE},
      {"file URI with an empty authority", "pin-source=file://" + percent_encoded(pinFile), VAULTCRYPT_OK},
      {"file URI of localhost", "pin-source=file://localhost" + percent_encoded(pinFile), VAULTCRYPT_OK},
  };
  const std::string sha256(64, 'c');
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ws_.set_env("VAULTCRYPT_STORE", recorded_uri(c.pin));
    Workspace::Started started = ws_.start_program(TOKEN_CALLER, {"sign:0:4:" + sha256, "cert:0"},
                                                   testsupport::vaultcrypt_standin_dir());
    const long pid = started.pid;
    const auto run = Workspace::finish(started, std::chrono::seconds(20));
    ASSERT_FALSE(run.timedOut) << "hung";
    EXPECT_EQ(run.out.rfind("sign 0 4 " + std::to_string(c.status) + " ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\ncert 0 0 "), std::string::npos) << run.out;
    EXPECT_EQ(count(calls_of(pid), "C_Login "), c.status == VAULTCRYPT_OK ? 1u : 0u) << calls_of(pid);
  }
  close(holder);
}

// A PIN that the token refused is not sent again by the process: later calls
// fail without a login; once the PIN file holds the right PIN, the next call
// logs in.
TEST_F(TokenTest, RefusedPinIsNeverSentAgain) {
  const std::string pinFile = ws_.root() + "/pin";
  write_file(pinFile, random_word("wrong-") + "\n");
  use(recorded_uri("pin-source=file:" + pinFile));
  const std::string digest(32, '\x11');
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(sign(0, 4, digest).status, VAULTCRYPT_ERR_KEY_UNREADABLE);
    EXPECT_EQ(decrypt(0, std::string(256, '\x01')).status, VAULTCRYPT_ERR_KEY_UNREADABLE);
  }
  EXPECT_EQ(certificate(0).status, VAULTCRYPT_OK);
  const std::string refused = std::to_string(0xA0); // CKR_PIN_INCORRECT
  const std::string refusals = "C_Initialize 0\nC_OpenSession 0\nC_Login " + refused + "\nC_FindObjectsInit 0\n";
  EXPECT_EQ(calls_of(getpid()), refusals);

  write_file(pinFile, pin_ + "\n");
  EXPECT_EQ(sign(0, 4, digest).status, VAULTCRYPT_OK);
  EXPECT_EQ(calls_of(getpid()), refusals + "C_Login 0\nC_FindObjectsInit 0\nC_SignInit 0\n");
  EXPECT_EQ(read_file(log()).find(pin_), std::string::npos);
}

// A forked child neither uses nor finalizes the state of its parent: one
// that calls the library initializes the module itself and closes and
// finalizes only its own at exit; one that does not call it makes no call at all. The parent
// goes on with its session and login.
TEST_F(TokenTest, ForkedChildStartsAfreshAndLeavesTheParentsStateAlone) {
  use(recorded_uri("pin-value=" + pin_));
  const std::string digest(32, '\x22');
  const Call before = sign(0, 4, digest);
  ASSERT_EQ(before.status, VAULTCRYPT_OK);
  const std::string parentCalls = "C_Initialize 0\nC_OpenSession 0\nC_Login 0\nC_FindObjectsInit 0\nC_SignInit 0\n";
  ASSERT_EQ(calls_of(getpid()), parentCalls);

  write_file(ws_.in_work("plain"), "from the child");
  sh("openssl pkeyutl -encrypt -certin -inkey cert.der -keyform DER -in plain -out cipher");
  const std::string cipher = read_file(ws_.in_work("cipher"));
  std::fflush(nullptr);
  const pid_t user = fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    const Call signature = sign(0, 4, digest);
    const Call plain = decrypt(0, cipher);
    const bool ok = signature.status == VAULTCRYPT_OK && signature.result() == before.result() &&
                    plain.status == VAULTCRYPT_OK && plain.result() == "from the child";
    std::exit(ok ? 0 : 1); // runs the exit handlers
  }
  int status = -1;
  ASSERT_EQ(waitpid(user, &status, 0), user);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's results differ";
  EXPECT_EQ(calls_of(user), "C_Initialize 0\nC_OpenSession 0\nC_Login 0\nC_FindObjectsInit 0\nC_SignInit 0\n"
                            "C_DecryptInit 0\nC_CloseSession 0\nC_Finalize 0\n");

  std::fflush(nullptr);
  const pid_t bystander = fork();
  ASSERT_GE(bystander, 0);
  if (bystander == 0) {
    std::exit(0);
  }
  ASSERT_EQ(waitpid(bystander, &status, 0), bystander);
  EXPECT_EQ(calls_of(bystander), "");

  const Call after = sign(0, 4, digest);
  EXPECT_EQ(after.status, VAULTCRYPT_OK);
  EXPECT_EQ(after.result(), before.result());
  EXPECT_EQ(calls_of(getpid()), parentCalls + "C_SignInit 0\n") << "the parent set up again";
}

// The token is made anew from another store under the running process: the
// next call uses the new key and certificates; a deleted token is unusable
// until it is provisioned again.
TEST_F(TokenTest, TokenReprovisionedUnderARunningProcessTakesEffectAtTheNextCall) {
  const std::string digest(32, '\x33');
  const Call withA = sign(0, 4, digest);
  ASSERT_EQ(withA.status, VAULTCRYPT_OK);
  ASSERT_EQ(certificate(0).result(), read_file(ws_.store() + "/certs/0.der"));

  const std::string storeB = ws_.root() + "/store-b";
  ASSERT_EQ(system((sh_word(PROVISION_STORE_SCRIPT) + " " + sh_word(storeB) + " " +
                    sh_word(ws_.root() + "/work-b") + " >/dev/null 2>&1")
                       .c_str()),
            0);
  ASSERT_NO_FATAL_FAILURE(provision(storeB));
  write_file(ws_.in_work("digest"), digest);
  sh("openssl pkeyutl -sign -inkey " + sh_word(storeB + "/keys/0.der") +
     " -keyform DER -pkeyopt digest:sha256 -in digest -out expected.sig");
  const std::string expectedB = read_file(ws_.in_work("expected.sig"));
  ASSERT_EQ(expectedB.size(), 256u);
  {
    SCOPED_TRACE("token made anew from store B");
    // A certificate first: no key handle held from before is there to fail.
    EXPECT_EQ(certificate(0).result(), read_file(storeB + "/certs/0.der"));
    const Call withB = sign(0, 4, digest);
    EXPECT_EQ(withB.status, VAULTCRYPT_OK);
    EXPECT_EQ(testsupport::hex_dump(withB.result(), 32), testsupport::hex_dump(expectedB, 32));
  }
  {
    SCOPED_TRACE("token deleted");
    ASSERT_TRUE(testsupport::shell("softhsm2-util --delete-token --token " + kLabel + " >/dev/null 2>&1").ok);
    EXPECT_EQ(certificate(0).status, VAULTCRYPT_ERR_STORAGE);
    EXPECT_EQ(sign(0, 4, digest).status, VAULTCRYPT_ERR_STORAGE);
  }
  {
    SCOPED_TRACE("token made anew from store A");
    ASSERT_NO_FATAL_FAILURE(provision(ws_.store()));
    EXPECT_EQ(certificate(0).result(), read_file(ws_.store() + "/certs/0.der"));
    const Call again = sign(0, 4, digest);
    EXPECT_EQ(again.status, VAULTCRYPT_OK);
    EXPECT_EQ(again.result(), withA.result());
  }
}

// The provisioning script: one token of the label however often it runs; the
// key private (not listed before a login), sensitive and not extractable (the
// tool lists either flag that is set), the certificates public.
TEST_F(TokenTest, ProvisioningReplacesTheTokenAndTheKeyStaysInside) {
  ASSERT_NO_FATAL_FAILURE(provision(ws_.store()));
  const std::string slots = sh("softhsm2-util --show-slots");
  EXPECT_EQ(count(slots, "Label:            " + kLabel + " "), 1u) << slots;
  EXPECT_NE(read_file(conf_).find("\nlibrary.reset_on_fork = true\n"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(stat((hsm_ + "/" + kLabel + ".pin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string publicObjects = p11tool("--list-objects");
  EXPECT_EQ(publicObjects.find("Private Key Object"), std::string::npos) << publicObjects;
  EXPECT_NE(publicObjects.find("ID:         02"), std::string::npos) << publicObjects;
  const std::string allObjects = p11tool("--login --pin env:PIN --list-objects");
  const std::size_t key = allObjects.find("Private Key Object; RSA");
  ASSERT_NE(key, std::string::npos) << allObjects;
  const std::string keyPart = allObjects.substr(key, allObjects.find("Object", key + 20) - key);
  EXPECT_NE(keyPart.find("ID:         00\n"), std::string::npos) << keyPart;
  EXPECT_NE(keyPart.find("Access:     sensitive"), std::string::npos) << keyPart;
  EXPECT_EQ(keyPart.find("extractable"), std::string::npos) << keyPart;
  EXPECT_EQ(allObjects.find(pin_), std::string::npos);
}
