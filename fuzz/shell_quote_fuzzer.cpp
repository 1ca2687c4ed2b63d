// shell_quote on arbitrary text without zero bytes (they cannot reach a
// command line; they are dropped from the input). Every quoted word must read
// back as exactly the text, by the model of the shell's word reading on every
// input and by the real /bin/sh on every kShellEvery-th input (starting a
// shell for each would slow the fuzzer down a hundredfold).
#include "harness.h"
#include "shell_word.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr unsigned kShellEvery = 64;

[[noreturn]] void fail(const char *what, const std::string &text, const std::string &quoted,
                       const std::string &got) {
  std::fprintf(stderr, "%s\ntext:   [%s]\nquoted: [%s]\ngot:    [%s]\n", what, text.c_str(),
               quoted.c_str(), got.c_str());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());

  const std::string quoted = shell_quote(text);
  std::string word;
  if (!shellword::read_word(quoted, word) || word != text) {
    fail("the quoted text does not read back as one word holding the text", text, quoted, word);
  }

  static unsigned inputs = 0;
  if (inputs++ % kShellEvery == 0) {
    std::string printed;
    if (!shellword::shell_printf(quoted, printed) || printed != "<" + text + ">") {
      fail("/bin/sh does not read the quoted text back as one word holding the text", text, quoted,
           printed);
    }
  }
  return 0;
}
