// The stand-in key-store library on its own, checked against the OpenSSL tool.
#include "cases.h"
#include "file_freshness.h"
#include "symbols.h"
#include "vaultcrypt.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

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
  explicit StandIn(testsupport::Reach reach = testsupport::Reach::Owner) : ws_(reach) {}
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

// The same, in a workspace that every user can reach: for calls made by a
// child that has dropped root.
class StandInForEveryUser : public StandIn {
protected:
  StandInForEveryUser() : StandIn(testsupport::Reach::EveryUser) {}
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
  for (const auto &t : testsupport::kSignatureTypes) {
    SCOPED_TRACE(t.hash);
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
                             "-pkeyopt digest:") + t.hash),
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
                    "-outform DER -out " + testsupport::sh_word(ws_.store() + "/keys/2.der")).c_str()), 0);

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
    if (c.status != VAULTCRYPT_ERR_BUFFER_TOO_SMALL) { // that one has its own test
      EXPECT_EQ(length, c.capacity) << c.name << ": the length changed";
    }
  }
}

// A buffer one byte too small, or none at all: status 3, nothing written, and
// the length set to the size needed, with which the call then succeeds.
TEST_F(StandIn, BufferTooSmallGetsTheSizeNeededInTheLength) {
  const std::vector<std::uint8_t> digest(64, 0x42);
  struct Call {
    std::string name;
    std::uint32_t needed;
    std::function<vaultcrypt_status(std::uint8_t *, std::uint32_t *)> call;
  };
  std::vector<Call> calls;
  for (std::uint8_t id = 0; id < 3; ++id) {
    const std::string stored = read_file(ws_.store() + "/certs/" + std::to_string(id) + ".der");
    calls.push_back({"certificate " + std::to_string(id), static_cast<std::uint32_t>(stored.size()),
                     [id](std::uint8_t *out, std::uint32_t *len) {
                       return getCertificateFromSecureStorage(id, out, len);
                     }});
  }
  for (const auto &t : testsupport::kSignatureTypes) {
    const std::uint8_t type = t.type;
    calls.push_back({"signature type " + std::to_string(type), 256,
                     [&digest, type](std::uint8_t *out, std::uint32_t *len) {
                       return signDigestDataWithRsaSsaV15(0, digest.data(), type, out, len);
                     }});
  }
  for (const Call &c : calls) {
    for (const std::uint32_t capacity : {c.needed - 1, 0u}) {
      SCOPED_TRACE(c.name + ", capacity " + std::to_string(capacity));
      std::vector<std::uint8_t> buffer(c.needed, 0xEE);
      std::uint32_t length = capacity;
      EXPECT_EQ(c.call(buffer.data(), &length), VAULTCRYPT_ERR_BUFFER_TOO_SMALL);
      EXPECT_EQ(length, c.needed);
      EXPECT_EQ(buffer, std::vector<std::uint8_t>(c.needed, 0xEE));
      EXPECT_EQ(c.call(buffer.data(), &length), VAULTCRYPT_OK);
      EXPECT_EQ(length, c.needed);
    }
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
  ASSERT_EQ(std::system((testsupport::sh_word(PROVISION_SCRIPT) + " " + testsupport::sh_word(ws_.store()) +
                         " " + testsupport::sh_word(ws_.root() + "/next") + " >/dev/null 2>&1")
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

namespace {

// What a library call returned in a child process, which may drop root first;
// finished is false when the call did not return within the limit (the child
// is then killed).
struct ChildCall {
  bool finished = false;
  vaultcrypt_status status = 0;
};

ChildCall call_in_child(const std::function<vaultcrypt_status()> &call, bool asNobody = false) {
  const passwd *nobody = getpwnam("nobody");
  if (asNobody && nobody == nullptr) {
    ADD_FAILURE() << "no user nobody";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (asNobody && (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
                     setuid(nobody->pw_uid) != 0)) {
      _exit(200);
    }
    const vaultcrypt_status status = call();
    _exit(status <= 100 ? static_cast<int>(status) : 100);
  }
  int waitStatus = 0;
  const bool ended = testsupport::wait_until(
      [&] { return waitpid(pid, &waitStatus, WNOHANG) == pid; }, std::chrono::seconds(20));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &waitStatus, 0);
    return {};
  }
  EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 200) << "child failed: " << waitStatus;
  return {true, static_cast<vaultcrypt_status>(WEXITSTATUS(waitStatus))};
}

} // namespace

// Only a regular file of a sane size is a store item. Anything else put at a
// store path must neither hang the call (a FIFO), nor read without end (a
// device), nor report a wrapped-around size (a file beyond 4 GiB): it is an
// item that cannot be read, for certificates and keys alike.
TEST_F(StandIn, WhatIsNoRegularFileOfSaneSizeIsUnreadable) {
  const std::string certs = ws_.store() + "/certs/";
  const std::string keys = ws_.store() + "/keys/";
  const auto make = [](const std::string &command) {
    ASSERT_TRUE(testsupport::shell(command + " 2>&1").ok) << command;
  };
  const struct {
    const char *name;
    std::string command; // makes item N in certs/ and keys/ ({} is the path)
  } items[] = {
      {"FIFO", "mkfifo {}"},
      {"link to /dev/zero", "ln -s /dev/zero {}"},
      {"folder", "mkdir {}"},
      {"sparse file of 4 GiB and 10 bytes", "truncate -s 4294967306 {}"},
      {"file one byte beyond 64 KiB", "truncate -s 65537 {}"},
  };
  std::uint8_t id = 3;
  for (const auto &item : items) {
    SCOPED_TRACE(item.name);
    for (const std::string &dir : {certs, keys}) {
      std::string command = item.command;
      command.replace(command.find("{}"), 2, testsupport::sh_word(dir + std::to_string(id) + ".der"));
      make(command);
    }
    std::vector<std::uint8_t> buffer(2000, 0xEE);
    const std::vector<std::uint8_t> digest(32, 0x11);
    const ChildCall results[] = {
        call_in_child([&] {
          std::uint32_t length = 2000;
          return getCertificateFromSecureStorage(id, buffer.data(), &length);
        }),
        call_in_child([&] {
          std::uint32_t length = 2000;
          return signDigestDataWithRsaSsaV15(id, digest.data(), 4, buffer.data(), &length);
        }),
        call_in_child([&] {
          std::uint32_t length = 2000;
          return decryptDataWithRsaEsV15(id, digest.data(), 32, buffer.data(), &length);
        }),
    };
    for (const ChildCall &result : results) {
      EXPECT_TRUE(result.finished) << "the call did not return";
      EXPECT_EQ(result.status, VAULTCRYPT_ERR_STORAGE);
    }
    ++id;
  }

  // 64 KiB is still read: the certificate's size comes back with status 3.
  make("truncate -s 65536 " + testsupport::sh_word(certs + "9.der"));
  std::vector<std::uint8_t> buffer(2000);
  std::uint32_t length = 2000;
  EXPECT_EQ(getCertificateFromSecureStorage(9, buffer.data(), &length), VAULTCRYPT_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 65536u);
}

// A store file that the caller may not read is present but unreadable (6),
// a key no different from a certificate; 4 stays for a key that was read and
// is no usable RSA private key. Run as an unprivileged user: root reads
// every file.
TEST_F(StandInForEveryUser, FileTheCallerMayNotReadIsUnreadable) {
  for (const std::string &dir : {ws_.root(), ws_.store(), ws_.store() + "/keys", ws_.store() + "/certs"}) {
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
  }
  // Copies under ids that no call has loaded yet: the key kept from an
  // earlier call is not what this is about.
  const std::string key = ws_.store() + "/keys/7.der";
  const std::string certificate = ws_.store() + "/certs/7.der";
  write_file(key, read_file(ws_.store() + "/keys/0.der"));
  write_file(certificate, read_file(ws_.store() + "/certs/0.der"));
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);
  ASSERT_EQ(chmod(certificate.c_str(), 0600), 0);
  write_file(ws_.store() + "/keys/8.der", "not a key");
  ASSERT_EQ(chmod((ws_.store() + "/keys/8.der").c_str(), 0644), 0);

  std::vector<std::uint8_t> buffer(2000);
  const std::vector<std::uint8_t> digest(32, 0x11);
  const struct {
    const char *name;
    vaultcrypt_status status;
    std::function<vaultcrypt_status()> call;
  } cases[] = {
      {"certificate", VAULTCRYPT_ERR_STORAGE,
       [&] {
         std::uint32_t length = 2000;
         return getCertificateFromSecureStorage(7, buffer.data(), &length);
       }},
      {"sign", VAULTCRYPT_ERR_STORAGE,
       [&] {
         std::uint32_t length = 2000;
         return signDigestDataWithRsaSsaV15(7, digest.data(), 4, buffer.data(), &length);
       }},
      {"decrypt", VAULTCRYPT_ERR_STORAGE,
       [&] {
         std::uint32_t length = 2000;
         return decryptDataWithRsaEsV15(7, digest.data(), 32, buffer.data(), &length);
       }},
      {"readable garbage key", VAULTCRYPT_ERR_KEY_UNREADABLE,
       [&] {
         std::uint32_t length = 2000;
         return signDigestDataWithRsaSsaV15(8, digest.data(), 4, buffer.data(), &length);
       }},
  };
  for (const auto &c : cases) {
    const ChildCall result = call_in_child(c.call, true);
    EXPECT_TRUE(result.finished) << c.name;
    EXPECT_EQ(result.status, c.status) << c.name;
  }
}

// Each platform library's exported interface is exactly its functions (the
// key store's with its token store and p11-kit linked in), as the build's
// readelf lists them: the target's in a cross build.
TEST(PlatformLibraries, EachExportsExactlyItsInterface) {
  const struct {
    std::string library;
    std::vector<std::string> symbols; // sorted
  } libraries[] = {
      {std::string(testsupport::vaultcrypt_standin_dir()) + "/libvaultcrypt.so",
       {"decryptDataWithRsaEsV15", "getCertificateFromSecureStorage", "signDigestDataWithRsaSsaV15"}},
      {std::string(testsupport::busguard_standin_dir()) + "/libbusguard.so",
       {"_ZN17CAN_AccessControl11unfreezeBusEv", "_ZN17CAN_AccessControl9freezeBusEv"}},
  };
  for (const auto &l : libraries) {
    EXPECT_EQ(testsupport::exported_symbols(l.library), l.symbols) << l.library;
  }
}

// When a key file's stat alone may be trusted: only once its last change lies
// more than the coarsest timestamp tick before the moment of the look.
TEST(KeyFileFreshness, SettledOnlyOnceTheLastChangeIsMoreThanATickOld) {
  const timespec now{100, 500};
  const struct {
    timespec changed;
    time_t granularity;
    bool settled;
  } cases[] = {
      {{97, 999999999}, 2, true}, {{98, 499}, 2, true},   {{98, 500}, 2, false}, {{98, 501}, 2, false},
      {{99, 0}, 2, false},        {{100, 500}, 2, false}, {{101, 0}, 2, false},  {{99, 499}, 1, true},
      {{99, 500}, 1, false},      {{100, 499}, 0, true},  {{100, 500}, 0, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vaultcrypt::settled(c.changed, now, c.granularity), c.settled)
        << c.changed.tv_sec << "." << c.changed.tv_nsec << " with a tick of " << c.granularity << " s";
  }
}

// "Now" comes from the clock that stamps files: a file changed after the
// library read the clock never carries an earlier change time. Read from the
// precise clock, "now" can run ahead of the stamp of a later change.
TEST(KeyFileFreshness, ClockNeverRunsAheadOfTheStampOfALaterChange) {
  Workspace ws;
  const std::string file = ws.root() + "/stamped";
  for (int i = 0; i < 2000; ++i) {
    timespec now{};
    ASSERT_EQ(clock_gettime(vaultcrypt::kFileTimestampClock, &now), 0);
    write_file(file, "x");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    ASSERT_FALSE(info.st_ctim.tv_sec < now.tv_sec ||
                 (info.st_ctim.tv_sec == now.tv_sec && info.st_ctim.tv_nsec < now.tv_nsec))
        << "change " << info.st_ctim.tv_sec << "." << info.st_ctim.tv_nsec << " before now " << now.tv_sec
        << "." << now.tv_nsec;
  }
}
