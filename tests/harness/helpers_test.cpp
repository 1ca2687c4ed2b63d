/*
 * Checks file_exists against real files, folders and links in a scratch workspace, and shell_quote
 * by letting a real shell read its output back.
 */
#include "cases.h"
#include "harness.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using testsupport::Workspace;

TEST(FileExists, AnswersLikeTheExistenceTest) {
  Workspace ws;
  const std::string file = ws.in_work("file");
  testsupport::write_file(file, "x");
  ASSERT_EQ(symlink(file.c_str(), ws.in_work("link-to-file").c_str()), 0);
  // The link itself is there but its target is not, so the expected false shows that the answer is
  // about the end of a link.
  ASSERT_EQ(symlink(ws.in_work("missing").c_str(), ws.in_work("dangling").c_str()), 0);

  const struct {
    std::string path;
    bool exists;
  } cases[] = {
      {"", false},
      {ws.work(), true},
      {file, true},
      {ws.in_work("link-to-file"), true},
      {ws.in_work("dangling"), false},
      {ws.in_work("missing"), false},
      {file + "/below-a-file", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(file_exists(c.path), c.exists) << "path: " << c.path;
  }
}

// The quoted word, read back by the shell, is the original text as one argument.
TEST(ShellQuote, ShellReadsBackExactlyOneWord) {
  std::vector<std::string> samples = {"", "plain", "'", "''"};
  samples.insert(samples.end(), testsupport::kAwkwardNames.begin(), testsupport::kAwkwardNames.end());
  Workspace ws;
  for (const auto &sample : samples) {
    // printf repeats its format for each argument, so the bar exposes a split word: "a b" must
    // give "a b|", where two words would give "a|b|".
    const std::string command = "cd " + testsupport::sh_word(ws.work()) + " && printf '%s|' " +
                                shell_quote(sample) + " > out";
    ASSERT_EQ(std::system(command.c_str()), 0) << sample;
    EXPECT_EQ(testsupport::read_file(ws.in_work("out")), sample + "|") << sample;
    // The workspace serves all samples, so a file made by one also fails those after it; the first
    // one reported is the cause.
    EXPECT_FALSE(testsupport::path_exists(ws.in_work("pwned"))) << sample;
  }
}
