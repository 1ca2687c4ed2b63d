// The stand-in key-store library on its own, checked against the OpenSSL tool.
#include "vaultcrypt.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using testsupport::read_file;
using testsupport::Workspace;
using testsupport::write_file;

namespace {

class StandIn : public ::testing::Test {
protected:
  void SetUp() override {
    ws_.provision_fixture();
    setenv("VAULTCRYPT_STORE", ws_.store().c_str(), 1);
  }
  void TearDown() override { unsetenv("VAULTCRYPT_STORE"); }

  // Runs a command in the work directory; returns what it printed.
  std::string sh(const std::string &command) {
    return testsupport::shell("cd " + testsupport::sh_word(ws_.work()) + " && { " + command +
                              " ; } 2>&1")
        .out;
  }

  Workspace ws_;
};

std::string bytes_of(const std::uint8_t *data, std::uint32_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}

} // namespace

TEST_F(StandIn, CertificateIsReturnedByteForByte) {
  for (std::uint8_t id = 0; id < 3; ++id) {
    std::vector<std::uint8_t> buffer(2000);
    std::uint32_t length = 2000;
    ASSERT_EQ(getCertificateFromSecureStorage(id, buffer.data(), &length), VAULTCRYPT_OK);
    EXPECT_EQ(bytes_of(buffer.data(), length),
              read_file(ws_.store() + "/certs/" + std::to_string(id) + ".der"));
  }
}

TEST_F(StandIn, SignaturesVerifyWithTheOpenSslToolForEachType) {
  const struct {
    std::uint8_t type;
    std::size_t digestSize;
    const char *digestName;
  } types[] = {{2, 20, "sha1"}, {3, 28, "sha224"}, {4, 32, "sha256"}, {5, 48, "sha384"}, {6, 64, "sha512"}};
  for (const auto &t : types) {
    SCOPED_TRACE(t.digestName);
    std::vector<std::uint8_t> digest(t.digestSize);
    for (std::size_t i = 0; i < digest.size(); ++i) {
      digest[i] = static_cast<std::uint8_t>(i * 3 + t.type);
    }
    std::vector<std::uint8_t> signature(2000);
    std::uint32_t length = 2000;
    ASSERT_EQ(signDigestDataWithRsaSsaV15(0, digest.data(), t.type, signature.data(), &length),
              VAULTCRYPT_OK);
    EXPECT_EQ(length, 256u);
    write_file(ws_.in_work("digest"), bytes_of(digest.data(), static_cast<std::uint32_t>(digest.size())));
    write_file(ws_.in_work("sig"), bytes_of(signature.data(), length));
    EXPECT_EQ(sh(std::string("openssl pkeyutl -verify -in digest -sigfile sig -certin -inkey cert.der "
                             "-pkeyopt digest:") + t.digestName),
              "Signature Verified Successfully\n");
  }
}

TEST_F(StandIn, DecryptsWhatTheOpenSslToolEncrypted) {
  const std::string plain = "0123456789:;<=>?@ABCDEFGHIJKLMNO";
  write_file(ws_.in_work("plain"), plain);
  sh("openssl pkeyutl -encrypt -certin -inkey cert.der -keyform DER -in plain -out cipher");
  const std::string cipher = read_file(ws_.in_work("cipher"));
  ASSERT_EQ(cipher.size(), 256u);

  std::vector<std::uint8_t> out(4096);
  std::uint32_t length = 4096;
  ASSERT_EQ(decryptDataWithRsaEsV15(0, reinterpret_cast<const std::uint8_t *>(cipher.data()),
                                    static_cast<std::uint32_t>(cipher.size()), out.data(), &length),
            VAULTCRYPT_OK);
  EXPECT_EQ(bytes_of(out.data(), length), plain);

  // Exactly the size of the plaintext is enough; one byte less is not, and
  // then nothing is written and the size needed is reported.
  std::vector<std::uint8_t> tight(plain.size() + 8, 0xEE);
  length = static_cast<std::uint32_t>(plain.size());
  ASSERT_EQ(decryptDataWithRsaEsV15(0, reinterpret_cast<const std::uint8_t *>(cipher.data()), 256,
                                    tight.data(), &length),
            VAULTCRYPT_OK);
  EXPECT_EQ(bytes_of(tight.data(), length), plain);
  EXPECT_EQ(tight[plain.size()], 0xEE);
  std::vector<std::uint8_t> small(plain.size(), 0xEE);
  length = static_cast<std::uint32_t>(plain.size() - 1);
  EXPECT_EQ(decryptDataWithRsaEsV15(0, reinterpret_cast<const std::uint8_t *>(cipher.data()), 256,
                                    small.data(), &length),
            VAULTCRYPT_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, plain.size());
  EXPECT_EQ(small, std::vector<std::uint8_t>(plain.size(), 0xEE));
}

TEST_F(StandIn, EachFailureHasItsOwnStatusAndWritesNothing) {
  const std::vector<std::uint8_t> digest(64, 0x42);
  const std::vector<std::uint8_t> garbage(256, 0x01);
  std::vector<std::uint8_t> buffer(2000, 0xEE);
  std::uint32_t length = 0;

  write_file(ws_.store() + "/keys/1.der", "not a key");
  ASSERT_EQ(mkdir((ws_.store() + "/certs/4.der").c_str(), 0755), 0); // present, unreadable
  ASSERT_EQ(system(("openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                    "-outform DER -out '" + ws_.store() + "/keys/2.der'").c_str()), 0);

  const struct {
    const char *name;
    vaultcrypt_status status;
    std::uint32_t capacity;
    std::function<vaultcrypt_status(std::uint32_t *)> call;
  } cases[] = {
      {"certificate: null buffer", VAULTCRYPT_ERR_BAD_ARGUMENT, 2000,
       [&](std::uint32_t *len) { return getCertificateFromSecureStorage(0, nullptr, len); }},
      {"certificate: null length", VAULTCRYPT_ERR_BAD_ARGUMENT, 2000,
       [&](std::uint32_t *) { return getCertificateFromSecureStorage(0, buffer.data(), nullptr); }},
      {"certificate: missing id", VAULTCRYPT_ERR_NOT_FOUND, 2000,
       [&](std::uint32_t *len) { return getCertificateFromSecureStorage(3, buffer.data(), len); }},
      {"certificate: unreadable", VAULTCRYPT_ERR_STORAGE, 2000,
       [&](std::uint32_t *len) { return getCertificateFromSecureStorage(4, buffer.data(), len); }},
      {"certificate: buffer too small", VAULTCRYPT_ERR_BUFFER_TOO_SMALL, 100,
       [&](std::uint32_t *len) { return getCertificateFromSecureStorage(0, buffer.data(), len); }},
      {"sign: null digest", VAULTCRYPT_ERR_BAD_ARGUMENT, 2000,
       [&](std::uint32_t *len) { return signDigestDataWithRsaSsaV15(0, nullptr, 4, buffer.data(), len); }},
      {"sign: unknown type", VAULTCRYPT_ERR_BAD_ARGUMENT, 2000,
       [&](std::uint32_t *len) { return signDigestDataWithRsaSsaV15(0, digest.data(), 7, buffer.data(), len); }},
      {"sign: missing key", VAULTCRYPT_ERR_NOT_FOUND, 2000,
       [&](std::uint32_t *len) { return signDigestDataWithRsaSsaV15(9, digest.data(), 4, buffer.data(), len); }},
      {"sign: garbage key", VAULTCRYPT_ERR_KEY_UNREADABLE, 2000,
       [&](std::uint32_t *len) { return signDigestDataWithRsaSsaV15(1, digest.data(), 4, buffer.data(), len); }},
      {"sign: key not RSA", VAULTCRYPT_ERR_KEY_UNREADABLE, 2000,
       [&](std::uint32_t *len) { return signDigestDataWithRsaSsaV15(2, digest.data(), 4, buffer.data(), len); }},
      {"sign: buffer too small", VAULTCRYPT_ERR_BUFFER_TOO_SMALL, 255,
       [&](std::uint32_t *len) { return signDigestDataWithRsaSsaV15(0, digest.data(), 6, buffer.data(), len); }},
      {"decrypt: null output", VAULTCRYPT_ERR_BAD_ARGUMENT, 4096,
       [&](std::uint32_t *len) { return decryptDataWithRsaEsV15(0, garbage.data(), 256, nullptr, len); }},
      {"decrypt: missing key", VAULTCRYPT_ERR_NOT_FOUND, 4096,
       [&](std::uint32_t *len) { return decryptDataWithRsaEsV15(9, garbage.data(), 256, buffer.data(), len); }},
      {"decrypt: bad padding", VAULTCRYPT_ERR_OPERATION_FAILED, 4096,
       [&](std::uint32_t *len) { return decryptDataWithRsaEsV15(0, garbage.data(), 256, buffer.data(), len); }},
      {"decrypt: wrong size", VAULTCRYPT_ERR_OPERATION_FAILED, 4096,
       [&](std::uint32_t *len) { return decryptDataWithRsaEsV15(0, garbage.data(), 100, buffer.data(), len); }},
      {"decrypt: empty input", VAULTCRYPT_ERR_OPERATION_FAILED, 4096,
       [&](std::uint32_t *len) { return decryptDataWithRsaEsV15(0, nullptr, 0, buffer.data(), len); }},
  };
  for (const auto &c : cases) {
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    length = c.capacity;
    EXPECT_EQ(c.call(&length), c.status) << c.name;
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(2000, 0xEE)) << c.name;
  }
}

// The store is re-provisioned under the running program: every call after a
// change signs and decrypts with the key that the file holds then, however the
// file was replaced, although the parsed key is kept between calls.
class Reprovisioned : public StandIn {
protected:
  void SetUp() override {
    StandIn::SetUp();
    keyA_ = read_file(ws_.in_work("key.der"));
    write_file(ws_.in_work("plain"), kPlain);
    write_file(ws_.in_work("digest"), std::string(32, '\x5a'));
  }

  // The library's signature and decryption with the key in the store equal
  // what the OpenSSL tool makes with keyDer.
  void expect_key(const std::string &keyDer) {
    write_file(ws_.in_work("expected.der"), keyDer);
    sh("openssl pkeyutl -sign -inkey expected.der -keyform DER -pkeyopt digest:sha256 -in digest "
       "-out expected.sig && openssl pkeyutl -encrypt -inkey expected.der -keyform DER -in plain "
       "-out cipher");
    const std::string cipher = read_file(ws_.in_work("cipher"));
    ASSERT_EQ(cipher.size(), 256u);
    const std::string digest = read_file(ws_.in_work("digest"));
    std::vector<std::uint8_t> out(4096);
    std::uint32_t length = 2000;
    ASSERT_EQ(signDigestDataWithRsaSsaV15(0, reinterpret_cast<const std::uint8_t *>(digest.data()),
                                          VAULTCRYPT_SIG_SHA256, out.data(), &length),
              VAULTCRYPT_OK);
    EXPECT_EQ(testsupport::hex_dump(bytes_of(out.data(), length), 32),
              testsupport::hex_dump(read_file(ws_.in_work("expected.sig")), 32));
    length = 4096;
    ASSERT_EQ(decryptDataWithRsaEsV15(0, reinterpret_cast<const std::uint8_t *>(cipher.data()), 256,
                                      out.data(), &length),
              VAULTCRYPT_OK);
    EXPECT_EQ(bytes_of(out.data(), length), kPlain);
  }

  void expect_failure(vaultcrypt_status status) {
    const std::vector<std::uint8_t> digest(32, 0x5a);
    std::vector<std::uint8_t> out(2000);
    std::uint32_t length = 2000;
    EXPECT_EQ(signDigestDataWithRsaSsaV15(0, digest.data(), VAULTCRYPT_SIG_SHA256, out.data(), &length),
              status);
    length = 2000;
    EXPECT_EQ(decryptDataWithRsaEsV15(0, digest.data(), 32, out.data(), &length), status);
  }

  const std::string kPlain = "re-provisioned while running....";
  const std::string keyFile_ = ws_.store() + "/keys/0.der";
  std::string keyA_; // the fixture key, in the store at the start
};

TEST_F(Reprovisioned, KeyTakesEffectWithTheNextCall) {
  struct stat before {};
  struct stat after {};
  {
    SCOPED_TRACE("fixture key, twice");
    expect_key(keyA_);
    expect_key(keyA_);
  }

  // The provisioning script copies a fresh key over the old file.
  ASSERT_EQ(std::system(("'" + std::string(PROVISION_SCRIPT) + "' '" + ws_.store() + "' '" +
                         ws_.root() + "/next' >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string keyB = read_file(ws_.root() + "/next/key.der");
  ASSERT_NE(keyB, keyA_);
  {
    SCOPED_TRACE("store re-provisioned by the script");
    expect_key(keyB);
  }
  {
    SCOPED_TRACE("old key renamed over the file");
    write_file(keyFile_ + ".new", keyA_);
    ASSERT_EQ(std::rename((keyFile_ + ".new").c_str(), keyFile_.c_str()), 0);
    expect_key(keyA_);
  }
  {
    SCOPED_TRACE("file rewritten in place");
    ASSERT_EQ(stat(keyFile_.c_str(), &before), 0);
    write_file(keyFile_, keyB);
    ASSERT_EQ(stat(keyFile_.c_str(), &after), 0);
    ASSERT_EQ(before.st_ino, after.st_ino);
    expect_key(keyB);
  }
  {
    SCOPED_TRACE("key removed, garbage, provisioned again");
    ASSERT_EQ(std::remove(keyFile_.c_str()), 0);
    expect_failure(VAULTCRYPT_ERR_NOT_FOUND);
    write_file(keyFile_, "not a key");
    expect_failure(VAULTCRYPT_ERR_KEY_UNREADABLE);
    write_file(keyFile_, keyB);
    expect_key(keyB);
  }
}

// A key file whose last change lies seconds back is trusted by what stat
// says about it. Rewritten in place with a key of the same size and its
// modification time put back, only its change time tells; the next call must
// still use the new key.
TEST_F(Reprovisioned, SettledFileRewrittenInPlaceWithItsTimesPutBack) {
  sh("openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -outform DER -out b.der");
  const std::string keyB = read_file(ws_.in_work("b.der"));
  // Bytes after the key's DER structure are not read: padding gives both
  // files the same size.
  const std::size_t size = std::max(keyA_.size(), keyB.size()) + 16;
  const auto padded = [size](const std::string &key) { return key + std::string(size - key.size(), '\0'); };

  write_file(keyFile_, padded(keyA_));
  struct stat before {};
  ASSERT_EQ(stat(keyFile_.c_str(), &before), 0);
  // Until the file has settled: longer ago than the coarsest timestamps.
  for (timespec now{}; clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec <= before.st_ctim.tv_sec + 3;) {
    poll(nullptr, 0, 100);
  }
  {
    SCOPED_TRACE("settled file, twice");
    expect_key(keyA_);
    expect_key(keyA_);
  }

  write_file(keyFile_, padded(keyB));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, keyFile_.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(keyFile_.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  {
    SCOPED_TRACE("rewritten in place, same size, modification time put back");
    expect_key(keyB);
  }
}
