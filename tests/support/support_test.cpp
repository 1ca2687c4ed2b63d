// The helpers that the tests share, where they hold logic of their own.
#include "in_process.h"
#include "processes.h"
#include "symbols.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using testsupport::Workspace;

// A match may begin inside the one before it: in "aaa" the pair "aa" is found at 0 and at 1, so
// the count is 2.
TEST(SupportText, CountFindsEveryOccurrenceOverlappingOnesToo) {
  const struct {
    std::string text;
    std::string what;
    std::size_t n;
  } cases[] = {
      {"", "x", 0}, {"abc", "x", 0}, {"abab", "ab", 2}, {"aaa", "aa", 2}, {"a\nb\na\n", "a\n", 2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(testsupport::count(c.text, c.what), c.n) << c.text << " / " << c.what;
  }
}

// The dump is two lines of 64 hex digits. It is cut only right after the line that names
// GeneratedData; the same dump after given.bin stays, and a text with nothing to cut comes back
// unchanged with found false.
TEST(SupportText, WithoutCiphertextCutsOnlyTheGeneratedCiphertextsDump) {
  const std::string line(64, 'f');
  const std::string dump = line + "\n" + line + "\n";
  const std::string calling = "\n\nCalling decryptDataWithRsaEsV15():\n";
  const struct {
    const char *name;
    std::string text;
    std::string expected;
    bool found;
  } cases[] = {
      {"generated", "before\nReading file GeneratedData of size 64\n" + dump + calling,
       "before\nReading file GeneratedData of size 64\n<ciphertext>\n" + calling, true},
      {"at the start", "Reading file GeneratedData of size 64\n" + dump + calling,
       "Reading file GeneratedData of size 64\n<ciphertext>\n" + calling, true},
      {"a file given on the command line", "Reading file given.bin of size 64\n" + dump + calling,
       "Reading file given.bin of size 64\n" + dump + calling, false},
      {"a line that is no hex right after", "Reading file GeneratedData of size 64\n" + dump + "SUCCESS\n",
       "Reading file GeneratedData of size 64\n<ciphertext>\nSUCCESS\n", true},
      {"no dump after the line", "Reading file GeneratedData of size 0\n" + calling,
       "Reading file GeneratedData of size 0\n" + calling, false},
      {"no decryption", "SUCCESS\n", "SUCCESS\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected value, so that a call that leaves it unset fails
    // below.
    bool found = !c.found;
    EXPECT_EQ(testsupport::without_ciphertext(c.text, &found), c.expected);
    EXPECT_EQ(found, c.found);
  }
}

// printf repeats its format "<%s>" for each argument left, so the output shows where every word
// began and ended. Had the shell read the words again, $x would have become 1 and the touch would
// have made the file pwned.
TEST(SupportRuns, ThroughShellHandsTheArgumentsOnUnread) {
  Workspace ws;
  const std::vector<std::string> args = {"<%s>", "a b", "$x", "'", "$(touch pwned)"};
  const testsupport::RunResult run =
      ws.run_program("/bin/sh", testsupport::through_shell("x=1; exec \"$@\" 2>&1", "/usr/bin/printf", args), "");
  EXPECT_EQ(run.out, "<a b><$x><'><$(touch pwned)>");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_FALSE(testsupport::path_exists(ws.in_work("pwned")));
}

// The script prints the user, the primary group and then all groups, of which id names the primary
// one first. With no group given, nobody gets its own primary group, hence "nobody nogroup
// nogroup".
TEST(SupportRuns, AsUserRunsWithTheUserAndGroupsGiven) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "runuser needs root";
  }
  Workspace ws(testsupport::Reach::EveryUser);
  const struct {
    testsupport::RunAs who;
    std::string ids;
  } cases[] = {
      {{"nobody", "", {}}, "nobody nogroup nogroup\n"},
      {{"nobody", "nogroup", {"users"}}, "nobody nogroup nogroup users\n"},
      {{"daemon", "users", {"adm", "staff"}}, "daemon users users adm staff\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ids);
    const std::vector<std::string> words =
        testsupport::as_user(c.who, "/bin/sh", {"-c", "echo $(id -un) $(id -gn) $(id -Gn)"});
    const testsupport::RunResult run = ws.run_program(testsupport::kRunuser, words, "");
    EXPECT_EQ(run.out, c.ids) << run.err;
  }
}

// The rows build on each other, since a folder needs its parent made first. The last two have the
// same mode, 0700, and differ in the parent alone: the sticky one keeps others from replacing the
// folder, the group-writable one does not.
TEST(SupportRuns, OthersMayChangeAFolderOfAnotherUserOrOneThatOthersWriteWithoutTheStickyBit) {
  Workspace ws(testsupport::Reach::EveryUser);
  const struct {
    std::string folder; // made below the workspace, in this order
    mode_t mode;
    bool othersMayChange;
  } cases[] = {
      {"own", 0755, false},
      {"group-writable", 0775, true},
      {"world-writable", 0777, true},
      {"sticky", 01777, false},
      {"sticky/own", 0700, false},
      {"group-writable/own", 0700, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string path = ws.root() + "/" + c.folder;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // Set by chmod because the umask would take bits such as group write off a mode given to
    // mkdir.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(testsupport::others_may_change(path), c.othersMayChange);
  }
  EXPECT_TRUE(testsupport::others_may_change(ws.root() + "/missing"));
  // Only root can give a folder away. The sticky parent does not help here, since the folder's own
  // owner may change it.
  if (geteuid() == 0) {
    const std::string theirs = ws.root() + "/sticky/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(testsupport::others_may_change(theirs));
  }
}

// The child renames itself and then waits to be killed, while the parent reads its stat line in
// three states: running, ended but not reaped, and reaped.
TEST(SupportProcesses, ProcStatReadsANameWithBlanksAndParenthesesAndSeesTheEnd) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_NAME, "x) (y z", 0, 0, 0);
    // Name and group are both set before the byte is written, so the parent cannot read the stat
    // line too early.
    setpgid(0, 0);
    (void)!write(ready[1], "", 1);
    for (;;) {
      pause();
    }
  }
  // With the parent's writing end closed, a child that dies early gives an end of file instead of
  // a read that never returns.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  const testsupport::ProcStat running = testsupport::proc_stat(child);
  EXPECT_TRUE(running.exists);
  EXPECT_TRUE(testsupport::alive(running));
  EXPECT_EQ(running.name, "x) (y z");
  EXPECT_EQ(running.parent, getpid());
  EXPECT_EQ(running.group, child);
  EXPECT_GE(running.start, testsupport::proc_stat(getpid()).start);

  ASSERT_EQ(kill(child, SIGKILL), 0);
  // kill returns before the child has ended, so the zombie state has to be awaited.
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::proc_stat(child).state == 'Z'; }));
  EXPECT_FALSE(testsupport::alive(testsupport::proc_stat(child))); // ended, not yet reaped
  EXPECT_EQ(testsupport::proc_stat(child).start, running.start);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(testsupport::proc_stat(child).exists);
}

// Entry 0 has no name and hidden is local; memcpy and __gmon_start__ are undefined. That leaves
// three names, which come back sorted and not in table order, with second@@V1 cut to second.
TEST(SupportSymbols, DefinedSymbolsAreTheGlobalAndWeakOnesThatAreDefined) {
  const std::string listing =
      "\n"
      "Symbol table '.dynsym' contains 7 entries:\n"
      "   Num:    Value          Size Type    Bind   Vis      Ndx Name\n"
      "     0: 0000000000000000     0 NOTYPE  LOCAL  DEFAULT  UND \n"
      "     1: 0000000000000000     0 FUNC    GLOBAL DEFAULT  UND memcpy@GLIBC_2.14 (2)\n"
      "     2: 0000000000001120    42 FUNC    GLOBAL DEFAULT   12 second@@V1\n"
      "     3: 0000000000001100    10 FUNC    LOCAL  DEFAULT   12 hidden\n"
      "     4: 0000000000000000     0 NOTYPE  WEAK   DEFAULT  UND __gmon_start__\n"
      "     5: 0000000000001200     8 FUNC    WEAK   DEFAULT   12 weak_one\n"
      "     6: 0000000000001000    12 FUNC    GLOBAL DEFAULT   12 _ZN1A1fEv\n";
  EXPECT_EQ(testsupport::defined_symbols(listing), (std::vector<std::string>{"_ZN1A1fEv", "second", "weak_one"}));
}

TEST(SupportInProcess, RunsInTheWorkFolderWithTheStoreCapturesStandardOutputAndFailsOneAllocation) {
  Workspace ws;
  std::string folder;
  std::string store;
  bool failed = false;
  bool otherSize = false;
  const std::string out = testsupport::run_in_process(
      ws,
      [&] {
        char here[4096];
        folder = getcwd(here, sizeof here) != nullptr ? here : "";
        store = std::getenv("VAULTCRYPT_STORE") != nullptr ? std::getenv("VAULTCRYPT_STORE") : "";
        // 77 is the size chosen to fail and 78 its neighbour, which shows that the sizes are
        // compared exactly.
        char *const buffer = new (std::nothrow) char[77];
        failed = buffer == nullptr;
        delete[] buffer;
        char *const other = new (std::nothrow) char[78];
        otherSize = other != nullptr;
        delete[] other;
        std::printf("printed, ");
        // Without the flush, the command's echo would reach the file before the buffered text.
        std::fflush(stdout);
        (void)!std::system("echo from a command; echo not here >&2");
        std::fputs("nor this\n", stderr);
      },
      77);
  EXPECT_EQ(out, "printed, from a command\n");
  EXPECT_EQ(folder, ws.work());
  EXPECT_EQ(store, ws.store());
  EXPECT_TRUE(failed);
  EXPECT_TRUE(otherSize);
  char *const after = new (std::nothrow) char[77];
  EXPECT_NE(after, nullptr);
  delete[] after;
  EXPECT_EQ(std::getenv("VAULTCRYPT_STORE"), nullptr);
}
