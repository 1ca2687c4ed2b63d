// The Debian packages of this build, unpacked into a scratch root the way
// dpkg puts them onto a device, and the installed programs run from there.
#include "workspace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::read_file;
using testsupport::sh_word;
using testsupport::ShellResult;
using testsupport::Workspace;

namespace {

const std::string kPrograms = "telematics-tools";
const std::string kStandIns = "telematics-tools-standin";
// Where the packages put libraries, relative to the root: usr/lib, or
// usr/lib/<triplet> for a build configured with the prefix /usr.
const std::string kLibDir = PACKAGE_LIBDIR;

// The names in a folder, without . and ..; none when it cannot be read.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *entry = readdir(d)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(d);
  }
  return names;
}

// The one package file of the given package name that CPack made.
std::string deb(const std::string &package) {
  std::vector<std::string> found;
  for (const auto &name : entries(PACKAGE_DIR)) {
    if (name.rfind(package + "_", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".deb") == 0) {
      found.push_back(std::string(PACKAGE_DIR) + "/" + name);
    }
  }
  if (found.size() != 1) {
    throw std::runtime_error("expected one " + package + " package in " PACKAGE_DIR);
  }
  return found.front();
}

std::string field(const std::string &debFile, const std::string &name) {
  const ShellResult shell = testsupport::shell("dpkg-deb -f " + sh_word(debFile) + " " + name + " 2>&1");
  EXPECT_TRUE(shell.ok) << shell.out;
  return shell.out.substr(0, shell.out.find('\n'));
}

void unpack(const std::string &debFile, const std::string &root) {
  const ShellResult shell = testsupport::shell("dpkg-deb -x " + sh_word(debFile) + " " + sh_word(root) + " 2>&1");
  ASSERT_TRUE(shell.ok) << shell.out;
}

// The Debian architecture of an ELF file, from its machine field.
std::string debian_architecture(const std::string &elfFile) {
  const std::string header = read_file(elfFile).substr(0, 20);
  if (header.size() < 20 || header.compare(0, 4, "\x7f" "ELF") != 0) {
    return "not ELF";
  }
  const bool wide = header[4] == 2;
  const bool little = header[5] == 1;
  const unsigned lo = static_cast<unsigned char>(header[little ? 18 : 19]);
  const unsigned hi = static_cast<unsigned char>(header[little ? 19 : 18]);
  switch (lo | hi << 8) {
  case 183: return "arm64";
  case 40: return "armhf";
  case 62: return wide ? "amd64" : "x32";
  case 3: return "i386";
  default: return "machine " + std::to_string(lo | hi << 8);
  }
}

} // namespace

TEST(Packages, ProgramsRunFromTheUnpackedRootWithTheStandInsBesideThem) {
  Workspace ws;
  ws.provision_fixture();
  const std::string root = ws.root() + "/root";
  const std::string harness = root + "/usr/bin/VaultCryptoProbe_Suite";

  // The programs alone, as on a device image: no library of their own.
  unpack(deb(kPrograms), root);
  ASSERT_TRUE(testsupport::path_exists(harness));
  EXPECT_FALSE(testsupport::path_exists(root + "/" + kLibDir + "/libvaultcrypt.so"));
  const auto withoutLibrary = ws.run_program(harness, {"key.der", "cert.der"}, "");
  EXPECT_EQ(withoutLibrary.exitStatus, 127);
  EXPECT_NE(withoutLibrary.err.find("libvaultcrypt.so"), std::string::npos) << withoutLibrary.err;

  // With the stand-ins unpacked into the same root, the installed harness
  // finds its library there and says what the harness of the build tree says
  // on the same store (all but the ciphertext, whose padding is random).
  unpack(deb(kStandIns), root);
  EXPECT_TRUE(testsupport::path_exists(root + "/usr/include/vaultcrypt.h"));
  const auto run = ws.run_program(harness, {"key.der", "cert.der"}, "", "VaultCryptoProbe_Suite");
  Workspace built;
  built.provision_fixture();
  const auto reference = built.run_program(testsupport::harness_binary(), {"key.der", "cert.der"},
                                           testsupport::vaultcrypt_standin_dir(), "VaultCryptoProbe_Suite");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, reference.err);
  for (const char *heading : {"Testing getCertificateFromSecureStorage()\n", "Testing signDigestDataWithRsaSsaV15()\n"}) {
    const std::string section = testsupport::section(run.out, heading);
    EXPECT_FALSE(section.empty()) << heading;
    EXPECT_EQ(section, testsupport::section(reference.out, heading));
  }
  EXPECT_EQ(testsupport::lines_starting_with(run.out, "SUCCESS"),
            "SUCCESS\nSUCCESS\nSUCCESS\nSUCCESS.  decryptedLen=32\nSUCCESS\n");
  for (const char *file : {"ReadCertificate0", "ReadCertificate1", "ReadCertificate2", "Digest32.signature",
                           "Digest64.signature", "OUT_DecrypedFile"}) {
    EXPECT_EQ(read_file(ws.in_work(file)), read_file(built.in_work(file))) << file;
  }
}

TEST(Packages, InstalledRunnerHoldsTheStandInLockWhileTheCommandRuns) {
  Workspace ws;
  const std::string root = ws.root() + "/root";
  unpack(deb(kPrograms), root);
  unpack(deb(kStandIns), root);
  EXPECT_TRUE(testsupport::path_exists(root + "/usr/include/CAN_AccessControl.h"));
  const std::string lock = ws.root() + "/can.lock";
  ws.set_env("BUSGUARD_LOCK_FILE", lock);

  const std::string command = "flock -n \"$BUSGUARD_LOCK_FILE\" true || echo lock held";
  const auto run = ws.run_program(root + "/usr/bin/freezeBUS", {command}, "");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "FreezeBUS\nfreezeBUS() returned SUCCESS\n\tExecuting : " + command +
                         "\nlock held\nUnfreezeBUS\nunfreezeBUS() returned SUCCESS\n");
  EXPECT_TRUE(testsupport::lock_is_free(lock));
}

// The stand-in package's tmpfiles.d entry, applied as at boot: the default
// lock file is root's, mode 0644, also where another user had made it
// first; every user then locks it, and no other user may remove it.
TEST(Packages, TmpfilesEntryMakesTheDefaultLockFileRootsForEveryUser) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "makes files of root and runs the runner as nobody: needs root";
  }
  if (!testsupport::shell("command -v systemd-tmpfiles").ok) {
    GTEST_SKIP() << "systemd-tmpfiles is not installed here (package systemd or systemd-standalone-tmpfiles)";
  }
  Workspace ws(testsupport::Reach::EveryUser);
  const std::string root = ws.root() + "/root";
  unpack(deb(kPrograms), root);
  unpack(deb(kStandIns), root);
  const std::string lock = root + BUSGUARD_DEFAULT_LOCK_FILE;
  const std::string lockFolder = lock.substr(0, lock.rfind('/'));
  ASSERT_TRUE(
      testsupport::shell("mkdir -p " + sh_word(lockFolder) + " && chmod 1777 " + sh_word(lockFolder)).ok);
  ASSERT_EQ(chmod(ws.work().c_str(), 0777), 0);
  ws.set_env("BUSGUARD_LOCK_FILE", lock);
  const auto run_as = [&](const std::string &user, const std::string &command) {
    return ws.run_program(testsupport::kRunuser,
                          testsupport::as_user({user, "", {}}, root + "/usr/bin/freezeBUS", {command}), "", "runuser");
  };
  const std::string tmpfiles =
      "systemd-tmpfiles --root=" + sh_word(root) + " --create telematics-tools-standin.conf 2>&1";
  const auto expect_file_of_root = [&] {
    struct stat info {};
    ASSERT_EQ(lstat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  };

  // At boot: made afresh. Another user's file (made by that user's first
  // lock before the entry was there), whoever may use it: made root's.
  for (const bool nobodyFirst : {false, true}) {
    SCOPED_TRACE(nobodyFirst ? "nobody's file before" : "no file before");
    unlink(lock.c_str());
    if (nobodyFirst) {
      ASSERT_EQ(run_as("nobody", "true").exitStatus, 0);
      EXPECT_NE(run_as("root", "true").exitStatus, 0);
    }
    const ShellResult made = testsupport::shell(tmpfiles);
    ASSERT_TRUE(made.ok) << made.out;
    expect_file_of_root();
    for (const std::string user : {"nobody", "root"}) {
      const auto run = run_as(user, "echo locked");
      EXPECT_EQ(run.out, "FreezeBUS\nfreezeBUS() returned SUCCESS\n\tExecuting : echo locked\nlocked\n"
                         "UnfreezeBUS\nunfreezeBUS() returned SUCCESS\n")
          << user << ": " << run.err;
      EXPECT_EQ(run.exitStatus, 0);
    }
    const auto removal = testsupport::shell("runuser -u nobody -- rm -f " + sh_word(lock) + " 2>&1");
    EXPECT_FALSE(removal.ok) << removal.out;
    expect_file_of_root();
  }
}

// The provisioning scripts of the stand-in package, run from where it puts
// them (they find their shell library beside them), make a store that the
// installed harness uses, and a SoftHSM2 token from it.
TEST(Packages, ProvisioningScriptsRunFromTheUnpackedRoot) {
  Workspace ws;
  const std::string root = ws.root() + "/root";
  unpack(deb(kPrograms), root);
  unpack(deb(kStandIns), root);
  const std::string scripts = root + "/usr/share/" + kStandIns;

  const auto store = ws.run_program(scripts + "/provision-dev-store.sh", {ws.store(), ws.work()}, "");
  ASSERT_EQ(store.exitStatus, 0) << store.err;
  EXPECT_EQ(store.out, "");
  const auto run = ws.run_program(root + "/usr/bin/VaultCryptoProbe_Suite", {"key.der", "cert.der"}, "");
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(testsupport::lines_starting_with(run.out, "SUCCESS") +
                testsupport::lines_starting_with(run.out, "Signature Verified"),
            "SUCCESS\nSUCCESS\nSUCCESS\nSUCCESS.  decryptedLen=32\nSUCCESS\n"
            "Signature Verified Successfully\nSignature Verified Successfully\n");

  const std::string hsm = ws.root() + "/hsm";
  const auto token = ws.run_program(scripts + "/provision-dev-token.sh", {ws.store(), hsm, "packaged"}, "");
  ASSERT_EQ(token.exitStatus, 0) << token.err;
  EXPECT_EQ(token.out.rfind("export SOFTHSM2_CONF='" + hsm + "/softhsm2.conf'\n", 0), 0u) << token.out;
  EXPECT_NE(token.out.find("export VAULTCRYPT_STORE='pkcs11:token=packaged?module-path="), std::string::npos)
      << token.out;
  const ShellResult slots = testsupport::shell("SOFTHSM2_CONF=" + sh_word(hsm + "/softhsm2.conf") +
                                               " softhsm2-util --show-slots 2>&1");
  EXPECT_TRUE(slots.ok) << slots.out;
  EXPECT_NE(slots.out.find("Label:            packaged "), std::string::npos) << slots.out;

  // The TPM's script is there and finds its library beside it: asked
  // nothing, it says how to call it. It makes a token on the emulated
  // machine's TPM (tests/tpm, scripts/cross-test.sh).
  const auto tpm = ws.run_program(scripts + "/provision-tpm-token.sh", {}, "");
  EXPECT_EQ(tpm.exitStatus, 2) << tpm.err;
  EXPECT_EQ(tpm.err.rfind("usage: " + scripts + "/provision-tpm-token.sh [--label LABEL] STORE PIN_FILE SO_PIN_FILE\n", 0), 0u)
      << tpm.err;
}

TEST(Packages, ControlFieldsAndStrippedFilesMatchTheTarget) {
  Workspace ws;
  const std::string root = ws.root() + "/root";
  const struct {
    std::string package;
    std::string elfFile; // a file of the package, relative to the root
  } packages[] = {{kPrograms, "usr/bin/VaultCryptoProbe_Suite"}, {kStandIns, kLibDir + "/libvaultcrypt.so"}};
  for (const auto &p : packages) {
    SCOPED_TRACE(p.package);
    const std::string file = deb(p.package);
    unpack(file, root);
    EXPECT_EQ(field(file, "Package"), p.package);
    EXPECT_EQ(field(file, "Architecture"), debian_architecture(root + "/" + p.elfFile));
    EXPECT_EQ(field(file, "Version"), field(deb(kPrograms), "Version"));
    // Debian's documentation of the package; the changelog's latest entry
    // is this version.
    const std::string doc = root + "/usr/share/doc/" + p.package;
    EXPECT_EQ(read_file(doc + "/copyright").rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
    const ShellResult changelog = testsupport::shell("gzip -dc " + sh_word(doc + "/changelog.gz") + " | head -n 1");
    EXPECT_EQ(changelog.out.rfind(kPrograms + " (" + field(file, "Version") + ") ", 0), 0u) << changelog.out;
  }
  // The loader's cache learns of the stand-in libraries on install.
  const ShellResult triggers = testsupport::shell("dpkg-deb -I " + sh_word(deb(kStandIns)) + " triggers 2>&1");
  EXPECT_EQ(triggers.out, "activate-noawait ldconfig\n");
  for (const std::string &dir : {std::string("usr/bin"), kLibDir}) {
    EXPECT_FALSE(entries(root + "/" + dir).empty()) << dir;
    for (const auto &name : entries(root + "/" + dir)) {
      struct stat info {};
      if (lstat((root + "/" + dir + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        continue; // usr/lib/tmpfiles.d, where the library folder is usr/lib
      }
      const ShellResult sections = testsupport::shell(std::string(READELF) + " -S -W " + sh_word(root + "/" + dir + "/" + name) + " 2>&1");
      ASSERT_TRUE(sections.ok) << sections.out;
      EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << name << " is not stripped";
      EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos) << name << " is not stripped";
    }
  }
}

TEST(Packages, EveryProgramHasAManPageThatRendersCleanly) {
  Workspace ws;
  const std::string root = ws.root() + "/root";
  unpack(deb(kPrograms), root);
  const std::string manDir = root + "/usr/share/man/man1";

  std::set<std::string> programs;
  for (const auto &name : entries(root + "/usr/bin")) {
    programs.insert(name);
  }
  // Compressed with gzip -9n: no file name (flag 0x08) and no time stamp in
  // the header, so that a rebuild gives the same bytes.
  std::set<std::string> pages;
  for (const auto &name : entries(manDir)) {
    EXPECT_GT(name.size(), 5u);
    EXPECT_EQ(name.compare(name.size() - 5, 5, ".1.gz"), 0) << name;
    pages.insert(name.substr(0, name.rfind(".1")));
    const std::string header = read_file(manDir + "/" + name).substr(0, 8);
    EXPECT_EQ(header.substr(0, 3), "\x1f\x8b\x08") << name;
    EXPECT_EQ(header.size() == 8 ? header[3] & 0x08 : -1, 0) << name;
    EXPECT_EQ(header.substr(4), std::string(4, '\0')) << name;
  }
  EXPECT_FALSE(programs.empty());
  EXPECT_EQ(pages, programs);

  std::string allText;
  for (const auto &program : programs) {
    SCOPED_TRACE(program);
    const std::string page = "gzip -dc " + sh_word(manDir + "/" + program + ".1.gz") + " | ";
    const ShellResult warnings = testsupport::shell(page + "groff -man -Tutf8 -ww -z 2>&1");
    EXPECT_TRUE(warnings.ok);
    EXPECT_EQ(warnings.out, "");
    const ShellResult text = testsupport::shell(page + "groff -man -Tascii -P-cbou 2>&1");
    ASSERT_TRUE(text.ok) << text.out;
    for (const char *heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "ARGUMENTS", "FILES", "EXIT STATUS",
                                "ENVIRONMENT", "EXAMPLES"}) {
      EXPECT_NE(text.out.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
    }
    EXPECT_NE(text.out.find(program), std::string::npos);
    allText += text.out;
  }
  EXPECT_NE(allText.find("VAULTCRYPT_STORE"), std::string::npos);
  EXPECT_NE(allText.find("BUSGUARD_LOCK_FILE"), std::string::npos);
}

// The man pages send their readers to pages of docs/ by the path where a
// package installs them: each such path is in the packages, holding the page
// as it is in the source, and no page is named by its source path alone.
TEST(Packages, EveryDocumentThatAManPageNamesIsInstalled) {
  Workspace ws;
  const std::string root = ws.root() + "/root";
  unpack(deb(kPrograms), root);
  unpack(deb(kStandIns), root);
  const std::string manDir = root + "/usr/share/man/man1";
  const std::regex installed(R"(/usr/share/doc/[A-Za-z0-9_.-]+/([A-Za-z0-9_-]+\.md)\.gz)");
  const std::regex inSource(R"(docs/([A-Za-z0-9_-]+\.md))");
  int named = 0;
  for (const auto &name : entries(manDir)) {
    SCOPED_TRACE(name);
    const ShellResult page = testsupport::shell("gzip -dc " + sh_word(manDir + "/" + name));
    ASSERT_TRUE(page.ok);
    // The source of the page: a minus sign is \- there.
    const std::string text = std::regex_replace(page.out, std::regex(R"(\\-)"), "-");
    std::set<std::string> installedPages;
    for (std::sregex_iterator it(text.begin(), text.end(), installed), end; it != end; ++it) {
      ++named;
      const std::string path = (*it)[0].str();
      installedPages.insert((*it)[1].str());
      const ShellResult doc = testsupport::shell("gzip -dc " + sh_word(root + path) + " 2>&1");
      EXPECT_TRUE(doc.ok) << path << ": " << doc.out;
      EXPECT_TRUE(doc.out == read_file(SOURCE_DIR "/docs/" + (*it)[1].str()))
          << path << " differs from docs/" << (*it)[1].str();
    }
    for (std::sregex_iterator it(text.begin(), text.end(), inSource), end; it != end; ++it) {
      EXPECT_EQ(installedPages.count((*it)[1].str()), 1u)
          << "docs/" << (*it)[1].str() << " is named without the path where it is installed";
    }
  }
  EXPECT_GT(named, 0) << "no man page names an installed document";
}
