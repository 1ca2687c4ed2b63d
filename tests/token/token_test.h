// The tests of the key store on a PKCS#11 token: SoftHSM2 tokens made by
// scripts/provision-dev-token.sh from the fixed test store, each in a scratch
// HSM directory with a SoftHSM2 configuration of its own, and one call of the
// library as a test sees it.
#ifndef TOKEN_TEST_H
#define TOKEN_TEST_H

#include "vaultcrypt.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tokentest {

using testsupport::count;
using testsupport::read_file;
using testsupport::sh_word;
using testsupport::Workspace;
using testsupport::write_file;

inline const std::string kLabel = "probe-token";

inline std::string bytes_of(const std::vector<std::uint8_t> &data, std::uint32_t size) {
  return std::string(reinterpret_cast<const char *>(data.data()), size);
}

inline const std::uint8_t *bytes(const std::string &text) {
  return reinterpret_cast<const std::uint8_t *>(text.data());
}

// A fresh random word, so that no two tests share a PIN and a PIN found in
// some output can only have come from this test.
inline std::string random_word(const std::string &prefix) {
  const auto random = testsupport::shell("od -An -N8 -tx1 /dev/urandom | tr -d ' \\n'");
  return prefix + random.out;
}

// One call of the library with a buffer of the given capacity, filled with
// 0xEE beforehand.
struct Call {
  vaultcrypt_status status = 0xFFFF;
  std::uint32_t length = 0;
  std::vector<std::uint8_t> buffer;
  std::string result() const { return bytes_of(buffer, length); }
  bool untouched() const { return buffer == std::vector<std::uint8_t>(buffer.size(), 0xEE); }
};

inline Call call(std::uint32_t capacity,
          const std::function<vaultcrypt_status(std::uint8_t *, std::uint32_t *)> &function) {
  Call c;
  c.buffer.assign(capacity + 64, 0xEE); // room behind the capacity shows an overrun
  c.length = capacity;
  c.status = function(c.buffer.data(), &c.length);
  return c;
}

inline Call certificate(std::uint8_t id, std::uint32_t capacity = 4000) {
  return call(capacity, [&](std::uint8_t *out, std::uint32_t *len) {
    return getCertificateFromSecureStorage(id, out, len);
  });
}

inline Call sign(std::uint32_t keyId, std::uint8_t type, const std::string &digest,
                 std::uint32_t capacity = 2000) {
  return call(capacity, [&](std::uint8_t *out, std::uint32_t *len) {
    return signDigestDataWithRsaSsaV15(keyId, bytes(digest), type, out, len);
  });
}

inline Call decrypt(std::uint32_t keyId, const std::string &input, std::uint32_t capacity = 4096) {
  return call(capacity, [&](std::uint8_t *out, std::uint32_t *len) {
    return decryptDataWithRsaEsV15(keyId, input.empty() ? nullptr : bytes(input),
                                   static_cast<std::uint32_t>(input.size()), out, len);
  });
}

// A path as a URI's query holds it: every byte but unreserved characters
// and "/" percent-encoded.
inline std::string percent_encoded(const std::string &path) {
  std::string encoded;
  for (const char c : path) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-._~/", c) != nullptr) {
      encoded += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      encoded += hex;
    }
  }
  return encoded;
}

// The value that an "export NAME='value'" line of the provisioning script gives.
inline std::string exported(const std::string &script, const std::string &name) {
  const std::string start = "export " + name + "='";
  const std::size_t at = script.find(start);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t end = script.find("'\n", at + start.size());
  return end == std::string::npos ? std::string() : script.substr(at + start.size(), end - at - start.size());
}

inline void use(const std::string &store) { setenv("VAULTCRYPT_STORE", store.c_str(), 1); }


class TokenTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (*TOKEN_TEST_SKIP_REASON != '\0') {
      GTEST_SKIP() << TOKEN_TEST_SKIP_REASON;
    }
    ws_.provision_fixture();
    // Characters that the URI must carry percent-encoded.
    hsm_ = ws_.root() + "/hsm 1&%";
    pin_ = random_word("pin-");
    ASSERT_NO_FATAL_FAILURE(provision(ws_.store()));
    conf_ = hsm_ + "/softhsm2.conf";
    setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
    ws_.set_env("SOFTHSM2_CONF", conf_);
    use(uri());
    // The library moves to this test's token now: what it still held from
    // an earlier test is let go of here, not in a call that a test records.
    ASSERT_EQ(certificate(0).status, VAULTCRYPT_OK);
  }

  void TearDown() override {
    unsetenv("VAULTCRYPT_STORE");
    unsetenv("SOFTHSM2_CONF");
    unsetenv("FAULT_MODULE_TARGET");
    unsetenv("FAULT_MODULE_LOG");
  }

  // (Re-)makes the token label (kLabel unless given) from a store with the
  // script; keeps what it printed.
  void provision(const std::string &store, const std::string &label = kLabel) {
    const auto run = testsupport::shell("SOFTHSM2_MODULE=" + sh_word(TOKEN_HOST_MODULE) + " " +
                                        sh_word(PROVISION_TOKEN_SCRIPT) + " " + sh_word(store) + " " +
                                        sh_word(hsm_) + " " + label + " " + sh_word(pin_) + " 2>&1");
    ASSERT_TRUE(run.ok) << run.out;
    ASSERT_EQ(run.out.find(pin_), std::string::npos) << "the script printed the PIN";
    printed_ = run.out;
  }

  // A URI of the token kLabel through module, with query part pin (the PIN
  // file by default).
  std::string uri(const std::string &pin = "", const std::string &path = "token=" + kLabel,
                  const std::string &module = TOKEN_TEST_MODULE) const {
    return "pkcs11:" + path + "?module-path=" + module + "&" +
           (pin.empty() ? "pin-source=file:" + percent_encoded(hsm_ + "/" + kLabel + ".pin") : pin);
  }

  // Through the fault module (tests/token/fault_module.cpp), which records
  // calls to log() and answers faults once armed.
  std::string recorded_uri(const std::string &pin = "") {
    setenv("FAULT_MODULE_TARGET", TOKEN_TEST_MODULE, 1);
    setenv("FAULT_MODULE_LOG", log().c_str(), 1);
    ws_.set_env("FAULT_MODULE_TARGET", TOKEN_TEST_MODULE);
    ws_.set_env("FAULT_MODULE_LOG", log());
    return uri(pin, "token=" + kLabel, FAULT_MODULE);
  }
  std::string log() const { return ws_.root() + "/calls.log"; }
  // The recorded calls of one process, "function return-value" a line.
  std::string calls_of(long pid) const {
    std::istringstream lines(testsupport::path_exists(log()) ? read_file(log()) : "");
    std::string line;
    std::string kept;
    const std::string prefix = std::to_string(pid) + " ";
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) == 0) {
        kept += line.substr(prefix.size()) + "\n";
      }
    }
    return kept;
  }

  // Runs a command with the HSM's configuration in the work directory;
  // returns what it printed.
  std::string sh(const std::string &command) {
    return testsupport::shell("cd " + sh_word(ws_.work()) + " && { " + command + " ; } 2>&1").out;
  }
  std::string p11tool(const std::string &arguments) {
    return sh("PIN=" + sh_word(pin_) + " pkcs11-tool --module " + sh_word(TOKEN_HOST_MODULE) +
              " --token-label " + kLabel + " " + arguments);
  }

  Workspace ws_;
  std::string hsm_;
  std::string conf_;
  std::string pin_;
  std::string printed_; // what the provisioning script printed last
};

} // namespace tokentest

#endif
