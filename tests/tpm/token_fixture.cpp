/*
 * Connects the TPM tests to a token provisioned on disk beforehand, and turns the output of
 * command-line tools into values they can compare. The fixture's settings travel through this
 * process's environment: uri() puts them there, and the shells and probes started later inherit
 * them. So uri() has to run before lockout_counter(), clear_lockout() or a probe on the token. The
 * remaining helpers fill a workspace, run the probe in it and take its lines apart.
 */
#include "token_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using testsupport::read_file;
using testsupport::sh_word;
using testsupport::shell;

namespace tpmfixture {

const std::string &dir() {
  static const std::string folder = TPM_FIXTURE_DIR;
  return folder;
}

std::string uri() {
  // The lambda runs once per process, so a failed set-up is remembered as an empty URI and not
  // tried again.
  static const std::string uri = [] {
    if (!testsupport::path_exists(dir() + "/uri")) {
      return std::string();
    }
    // A simulated TPM's resource manager is on a D-Bus bus of its own; a
    // device's is the kernel's.
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "TPM2_PKCS11_TCTI", "TPM2TOOLS_TCTI",
                             "TPM2_PKCS11_STORE"}) {
      // The env file is sourced in a child shell, whose variables end with it; printing one value
      // per run brings each back here.
      const auto value = shell(". " + sh_word(dir() + "/env") + " && printf '%s' \"$" + name + "\"");
      const bool needed = std::string(name) != "DBUS_SESSION_BUS_ADDRESS";
      if (!value.ok || (needed && value.out.empty())) {
        return std::string();
      }
      if (!value.out.empty()) {
        setenv(name, value.out.c_str(), 1);
      }
    }
    // Under LeakSanitizer: what tpm2-pkcs11 itself leaks is not ours.
    const char *lsan = std::getenv("LSAN_OPTIONS");
    // Appended after a colon, so options the caller already set stay in force.
    setenv("LSAN_OPTIONS",
           ((lsan != nullptr && *lsan != '\0' ? std::string(lsan) + ":" : std::string()) +
            "print_suppressions=0:suppressions=" + TPM_LSAN_SUPPRESSIONS)
               .c_str(),
           1);
    std::string text = read_file(dir() + "/uri");
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  }();
  return uri;
}

std::string uri_with_pin(const std::string &pinAttribute) {
  const std::string full = uri();
  // Cuts from "&pin-source=" to the end, so whatever follows the PIN attribute in the URI is
  // dropped with it.
  return full.substr(0, full.find("&pin-source=")) + "&" + pinAttribute;
}

int lockout_counter() {
  const auto caps = shell("tpm2_getcap properties-variable");
  const std::string key = "TPM2_PT_LOCKOUT_COUNTER: ";
  const auto at = caps.out.find(key);
  if (!caps.ok || at == std::string::npos) {
    ADD_FAILURE() << "no lockout counter from tpm2_getcap: " << caps.out;
    return -1;
  }
  // Base 16 accepts the 0x prefix: "0x1F" gives 31.
  return static_cast<int>(std::strtol(caps.out.c_str() + at + key.size(), nullptr, 16));
}

void clear_lockout() {
  const auto cleared = shell("tpm2_dictionarylockout --clear-lockout 2>&1");
  ASSERT_TRUE(cleared.ok) << cleared.out;
  ASSERT_EQ(lockout_counter(), 0);
}

void provision(testsupport::Workspace &ws) {
  // The trailing "/." copies each folder's contents, hidden files too, into the existing directory
  // instead of nesting the folder inside it.
  const auto copied = shell("cp -R " + sh_word(dir() + "/store/.") + " " + sh_word(ws.store()) + " && cp -R " +
                            sh_word(dir() + "/work/.") + " " + sh_word(ws.work()) + " 2>&1");
  ASSERT_TRUE(copied.ok) << copied.out;
  const auto made = shell("cd " + sh_word(ws.work()) +
                          " && printf 'round trip' >plain && openssl pkeyutl -encrypt -certin -inkey "
                          "cert.der -keyform DER -in plain -out good.bin 2>&1");
  ASSERT_TRUE(made.ok) << made.out;
}

const char *probe_binary() { return TPM_PROBE_BINARY; }

testsupport::RunResult probe(testsupport::Workspace &ws, const std::string &uri,
                             const std::vector<std::string> &ops) {
  if (!uri.empty()) {
    ws.set_env("VAULTCRYPT_STORE", uri);
  }
  return ws.run_program(probe_binary(), ops, testsupport::vaultcrypt_standin_dir());
}

std::vector<std::string> lines_of(const std::string &out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string status_of(const std::string &line) {
  std::istringstream in(line);
  std::string op;
  std::string field;
  in >> op;
  // "sign 0 4 6" has key and type before the status, "cert 0 6" only the id; both give "6".
  const int skip = op == "sign" ? 2 : 1;
  for (int i = 0; i < skip; ++i) {
    in >> field;
  }
  in >> field;
  return field;
}

std::string hex_digest(const testsupport::SignatureType &t, const std::string &message) {
  // Without -v, od would shorten repeated lines to "*" and lose digits.
  const auto digest = shell("printf '%s' " + sh_word(message) + " | openssl dgst -" + t.hash +
                            " -binary | od -An -v -tx1 | tr -d ' \\n'");
  EXPECT_TRUE(digest.ok);
  EXPECT_EQ(digest.out.size(), 2 * t.digestSize);
  return digest.out;
}

std::string without_ciphertext(const std::string &out) {
  bool found = false;
  const std::string cut = testsupport::without_ciphertext(out, &found);
  EXPECT_TRUE(found) << "no generated ciphertext in the output";
  return cut;
}

} // namespace tpmfixture
