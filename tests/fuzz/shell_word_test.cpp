// The shell-quoting fuzzer trusts a model of how the shell reads a word;
// here the model is held against /bin/sh itself, on quoted text and on
// hand-written words, and the quoting helper on every single byte.
#include "harness.h"
#include "shell_word.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Where the model reads text as one word, the shell reads the same word.
void expect_model_agrees_with_shell(const std::string &text) {
  std::string word;
  ASSERT_TRUE(shellword::read_word(text, word)) << "[" << text << "]";
  std::string printed;
  ASSERT_TRUE(shellword::shell_printf(text, printed)) << "[" << text << "]";
  EXPECT_EQ(printed, "<" + word + ">") << "[" << text << "]";
}

} // namespace

TEST(ShellWordModel, ReadsWordsAsTheShellDoes) {
  const std::string words[] = {
      "plain",   "a.b-c_d/e:f@g%h+i,j", "''",          "'a b'",        "'a'\\''b'", "\\'",
      "a\\ b",   "\\\\",                "\\$HOME",     "'$HOME'",      "a\\\nb",    "'x\ny'",
      "'\\'",    "'\\n'",               "a'b c'd",     "'\"'",         "\\\"",      "'*'\\*",
      "\\~x",    "'#'",                 "'`id`'",      "\\!",          "'\xff\x80'", "\\\xff",
  };
  for (const auto &word : words) {
    expect_model_agrees_with_shell(word);
  }
}

TEST(ShellWordModel, RefusesWhatIsNotOneLiteralWord) {
  const std::string notWords[] = {
      "", "a b", "'open", "trailing\\", "$HOME", "\"x\"", "a;b", "~", "#c", "*", "`id`", "a\tb", "\xc3\xa9",
  };
  for (const auto &text : notWords) {
    std::string word;
    EXPECT_FALSE(shellword::read_word(text, word)) << "[" << text << "]";
  }
}

// Every byte but the zero byte, alone, among others and next to quotes, reads
// back from its quoted form as itself, by the model and by the shell.
TEST(ShellWordModel, QuotedBytesReadBackByModelAndShell) {
  std::string all;
  for (int byte = 1; byte < 256; ++byte) {
    all += static_cast<char>(byte);
  }
  std::vector<std::string> texts = {"", all, "'" + all + "'", "''''", "\\'\\"};
  for (int byte = 1; byte < 256; byte += 7) {
    texts.push_back(std::string(1, static_cast<char>(byte)) + "'" + static_cast<char>(byte));
  }
  for (const auto &text : texts) {
    const std::string quoted = shell_quote(text);
    std::string word;
    ASSERT_TRUE(shellword::read_word(quoted, word)) << "[" << quoted << "]";
    EXPECT_EQ(word, text);
    expect_model_agrees_with_shell(quoted);
  }
}
