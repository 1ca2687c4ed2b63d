// The scripts' shared shell library, scripts/lib.sh, run by the shells that
// run the scripts (dash as /bin/sh, and bash), and what the provisioning
// scripts leave behind when a signal ends them.
#include "cases.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>
#include <p11-kit/uri.h>

#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using testsupport::path_exists;
using testsupport::read_file;
using testsupport::RunResult;
using testsupport::sh_word;
using testsupport::Workspace;

namespace {

const std::string kScripts = SCRIPTS_DIR;
const std::string kLibrary = kScripts + "/lib.sh";
const char *const kShells[] = {"/bin/sh", "/bin/bash"};

// Runs a function of the library with the given words in shell.
RunResult call(Workspace &ws, const std::string &shell, const std::vector<std::string> &words) {
  std::vector<std::string> args = {"-c", ". \"$0\" && \"$@\"", kLibrary};
  args.insert(args.end(), words.begin(), words.end());
  return ws.run_program(shell, args, "");
}

// Text that a shell or a URI takes apart if it can: quotes, expansions,
// globs, separators, escapes, control bytes, newlines (trailing ones too,
// which command substitution drops), UTF-8 and bytes that are no UTF-8: the
// awkward file names, and text that no file name holds or that only a shell
// or a URI minds.
const std::vector<std::string> kAwkward = [] {
  std::vector<std::string> texts = {
      "",
      "plain",
      " two  words ",
      "'",
      "''a''",
      "back\\slash\\",
      "-n",
      "a;b&c|d<e>f(g)",
      "trailing newlines\n\n",
      "\t\x01\x1b\x7f",
      "%41%",
      "\x80\xfe\xff no UTF-8",
  };
  texts.insert(texts.end(), testsupport::kAwkwardNames.begin(), testsupport::kAwkwardNames.end());
  return texts;
}();

std::string printable(const std::string &text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown;
}

} // namespace

// What sh_quote makes of a text is one word that gives the text back, byte
// for byte, to either shell, whichever shell quoted it.
TEST(ShellLibrary, QuotedTextIsOneWordWithEveryByte) {
  Workspace ws;
  for (const std::string &text : kAwkward) {
    for (const char *quoting : kShells) {
      SCOPED_TRACE(std::string(quoting) + " quoting [" + printable(text) + "]");
      const RunResult quoted = call(ws, quoting, {"sh_quote", text});
      ASSERT_EQ(quoted.exitStatus, 0) << quoted.err;
      ASSERT_EQ(quoted.err, "");
      for (const char *reading : kShells) {
        SCOPED_TRACE(std::string("read by ") + reading);
        const RunResult back = ws.run_program(reading, {"-c", "printf '<%s>' " + quoted.out + " " + quoted.out}, "");
        EXPECT_EQ(back.exitStatus, 0) << back.err;
        EXPECT_EQ(back.out, "<" + text + "><" + text + ">") << quoted.out;
      }
    }
  }
}

namespace {

struct Parsed {
  bool ok = false;
  std::string label;      // CKA_LABEL of the path (object=...)
  std::string modulePath; // module-path=...
  std::string pinSource;  // pin-source=...
};

// A URI as the token store reads it: through p11-kit's parser.
Parsed parse(const std::string &uri) {
  Parsed parsed;
  P11KitUri *p11 = p11_kit_uri_new();
  if (p11 == nullptr) {
    return parsed;
  }
  if (p11_kit_uri_parse(uri.c_str(), P11_KIT_URI_FOR_ANY, p11) == P11_KIT_URI_OK) {
    parsed.ok = true;
    if (const CK_ATTRIBUTE *label = p11_kit_uri_get_attribute(p11, CKA_LABEL)) {
      parsed.label.assign(static_cast<const char *>(label->pValue), label->ulValueLen);
    }
    if (const char *module = p11_kit_uri_get_module_path(p11)) {
      parsed.modulePath = module;
    }
    if (const char *pin = p11_kit_uri_get_pin_source(p11)) {
      parsed.pinSource = pin;
    }
  }
  p11_kit_uri_free(p11);
  return parsed;
}

bool unreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-._~", c) != nullptr;
}

// True when text holds only unreserved characters, the extra ones given and
// %XX with upper-case hex digits.
bool only(const std::string &text, const char *extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2])) || std::islower(static_cast<unsigned char>(text[i + 1])) ||
          std::islower(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
      i += 2;
    } else if (!unreserved(text[i]) && std::strchr(extra, text[i]) == nullptr) {
      return false;
    }
  }
  return true;
}

} // namespace

// A value goes into a PKCS#11 URI with RFC 3986's unreserved characters as
// they are (and "/" in the query), every other byte percent-encoded; p11-kit
// reads each value back byte for byte, in the path and in the query.
TEST(ShellLibrary, Pkcs11UriValuesReadBackThroughP11Kit) {
  Workspace ws;
  const struct {
    std::string text;
    std::string pathValue;
    std::string queryValue;
  } cases[] = {
      {"vaultcrypt-dev_1.0~x", "vaultcrypt-dev_1.0~x", "vaultcrypt-dev_1.0~x"},
      {"/usr/lib/softhsm/libsofthsm2.so", "%2Fusr%2Flib%2Fsofthsm%2Flibsofthsm2.so", "/usr/lib/softhsm/libsofthsm2.so"},
      {"/a b;c?d&e=f%g:h", "%2Fa%20b%3Bc%3Fd%26e%3Df%25g%3Ah", "/a%20b%3Bc%3Fd%26e%3Df%25g%3Ah"},
      {"\xc3\xa9\x01\x7f\xff\n", "%C3%A9%01%7F%FF%0A", "%C3%A9%01%7F%FF%0A"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    for (const char *shell : kShells) {
      SCOPED_TRACE(std::string(shell) + " [" + printable(c.text) + "]");
      const RunResult path = call(ws, shell, {"pkcs11_path_value", c.text});
      const RunResult query = call(ws, shell, {"pkcs11_query_value", c.text});
      EXPECT_EQ(path.exitStatus, 0) << path.err;
      EXPECT_EQ(query.exitStatus, 0) << query.err;
      EXPECT_EQ(path.out, c.pathValue);
      EXPECT_EQ(query.out, c.queryValue);
    }
  }

  // Every byte but NUL, which no shell variable holds, and the awkward texts.
  std::vector<std::string> texts = kAwkward;
  std::string everyByte;
  for (int byte = 1; byte < 256; ++byte) {
    everyByte += static_cast<char>(byte);
  }
  texts.push_back(everyByte);
  for (const std::string &text : texts) {
    SCOPED_TRACE("[" + printable(text) + "]");
    const std::string path = call(ws, "/bin/sh", {"pkcs11_path_value", text}).out;
    const std::string query = call(ws, "/bin/sh", {"pkcs11_query_value", text}).out;
    EXPECT_TRUE(only(path, "")) << path;
    EXPECT_TRUE(only(query, "/")) << query;
    const Parsed parsed = parse("pkcs11:object=" + path + "?module-path=" + query + "&pin-source=file:" + query);
    ASSERT_TRUE(parsed.ok) << path << " " << query;
    EXPECT_EQ(parsed.label, text);
    EXPECT_EQ(parsed.modulePath, text);
    EXPECT_EQ(parsed.pinSource, "file:" + text);
  }
}

namespace {

// A tool that blocks: at the call that has the word $BLOCK_AT among its
// arguments (every call when that is empty) it lists the files of the
// temporary folder into $MARKS/blocked and waits for $MARKS/release (10 s at
// most), then fails; other calls go to the real tool.
const char kBlockingTool[] = R"(#!/bin/sh
block=
if [ -z "$BLOCK_AT" ]; then
  block=1
fi
for word; do
  [ "$word" != "$BLOCK_AT" ] || block=1
done
if [ -z "$block" ]; then
  PATH=$REAL_PATH exec "${0##*/}" "$@"
fi
find "$TMPDIR" -type f >"$MARKS/listing"
mv "$MARKS/listing" "$MARKS/blocked"
i=0
while [ ! -e "$MARKS/release" ] && [ $i -lt 200 ]; do
  sleep 0.05
  i=$((i + 1))
done
exit 1
)";

} // namespace

// A provisioning script ended by a signal while one of its tools runs
// removes its temporary files, the private key among them, and then ends by
// that signal: a TERM or HUP sent to the script alone takes effect when the
// tool has ended, an INT to its whole process group (a terminal's Ctrl-C)
// ends the tool too.
TEST(ProvisioningScripts, ASignalLeavesNoTemporaryFileBehind) {
  const struct {
    std::string script;
    std::vector<std::string> tools; // faked on PATH
    std::string blockAt;            // the word at which a fake blocks, "" at every call
    std::string secret;             // a file of the temporary folder at that moment
  } scripts[] = {
      // With the fresh key and the CA keys in its scratch folder.
      {"provision-dev-store.sh", {"openssl"}, "x509", "/key.der"},
      // With the key in PEM for tpm2_ptool.
      {"provision-tpm-token.sh", {"tpm2_ptool", "pkcs11-tool"}, "", "/key.pem"},
      // With its log of the tools' output.
      {"provision-dev-token.sh", {"softhsm2-util"}, "", "/tmp."},
  };
  const struct {
    int signal;
    bool toGroup;
  } signals[] = {{SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}};

  for (const auto &s : scripts) {
    for (const auto &sig : signals) {
      SCOPED_TRACE(s.script + ", " + strsignal(sig.signal) + (sig.toGroup ? " to the group" : " to the script"));
      Workspace ws;
      ws.provision_fixture();
      const std::string tmp = ws.root() + "/tmp";
      const std::string marks = ws.root() + "/marks";
      const std::string fakes = ws.root() + "/fakes";
      ASSERT_TRUE(testsupport::shell("mkdir " + sh_word(tmp) + " " + sh_word(marks) + " " + sh_word(fakes)).ok);
      for (const auto &tool : s.tools) {
        testsupport::write_file(fakes + "/" + tool, kBlockingTool);
        ASSERT_TRUE(testsupport::shell("chmod 0755 " + sh_word(fakes + "/" + tool)).ok);
      }
      const char *path = std::getenv("PATH");
      const std::string realPath = path != nullptr ? path : "/usr/bin:/bin";
      ws.set_env("PATH", fakes + ":" + realPath);
      ws.set_env("REAL_PATH", realPath);
      ws.set_env("BLOCK_AT", s.blockAt);
      ws.set_env("MARKS", marks);
      ws.set_env("TMPDIR", tmp);
      // Modules that the scripts look for before their first tool runs.
      ws.set_env("TPM2_PKCS11_MODULE", ws.in_work("key.der"));
      ws.set_env("SOFTHSM2_MODULE", ws.in_work("key.der"));
      testsupport::write_file(ws.in_work("pin"), "1234\n");
      const std::vector<std::string> args =
          s.script == "provision-dev-store.sh"   ? std::vector<std::string>{ws.root() + "/new-store", ws.root() + "/new-work"}
          : s.script == "provision-tpm-token.sh" ? std::vector<std::string>{ws.store(), "pin", "pin"}
                                                 : std::vector<std::string>{ws.store(), ws.root() + "/hsm"};
      ws.set_own_process_group(true);
      auto started = ws.start_program(kScripts + "/" + s.script, args, "");

      const bool blocked = testsupport::wait_until([&] { return path_exists(marks + "/blocked"); },
                                                   std::chrono::seconds(30));
      if (blocked) {
        EXPECT_NE(read_file(marks + "/blocked").find(s.secret), std::string::npos) << read_file(marks + "/blocked");
        kill(sig.toGroup ? -started.pid : started.pid, sig.signal);
      }
      testsupport::write_file(marks + "/release", "");
      const RunResult run = Workspace::finish(started, std::chrono::seconds(30));
      ASSERT_TRUE(blocked) << run.err;
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(run.termSignal, sig.signal) << "exit status " << run.exitStatus << ": " << run.err;
      const auto left = testsupport::shell("find " + sh_word(tmp) + " -mindepth 1");
      EXPECT_TRUE(left.ok);
      EXPECT_EQ(left.out, "");
    }
  }
}
