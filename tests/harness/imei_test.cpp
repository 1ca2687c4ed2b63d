// CheckIMEI on a table of identities. Every text is placed in read-only
// memory so that its last readable byte is the last byte before an
// inaccessible page: a read past the zero byte of a short string or past
// position 15 of a long one faults, and so does any write.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Read-only bytes that end where an inaccessible page begins.
class GuardedBytes {
public:
  explicit GuardedBytes(const std::string &bytes) {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (bytes.size() > page_) {
      throw std::runtime_error("text longer than a page");
    }
    void *mapped = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      throw std::runtime_error("mmap failed");
    }
    base_ = static_cast<char *>(mapped);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      throw std::runtime_error("mprotect failed");
    }
    start_ = base_ + page_ - bytes.size();
    std::memcpy(start_, bytes.data(), bytes.size());
    if (mprotect(base_, page_, PROT_READ) != 0) {
      munmap(base_, 2 * page_);
      throw std::runtime_error("mprotect failed");
    }
  }
  ~GuardedBytes() { munmap(base_, 2 * page_); }
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;

  const char *data() const { return start_; }

private:
  std::size_t page_ = 0;
  char *base_ = nullptr;
  char *start_ = nullptr;
};

// What CheckIMEI may read of text: the string with its zero byte, but no
// more than the 16 bytes at positions 0 to 15.
std::string readable_part(const std::string &text) {
  const std::string withZero = text + '\0';
  return withZero.substr(0, 16);
}

const std::string kValid = "490154203237518"; // check digit 8 is right

std::string with_char_at(std::string text, std::size_t position, char c) {
  text[position] = c;
  return text;
}

std::string zeros_with(std::initializer_list<std::pair<std::size_t, char>> digits) {
  std::string text(15, '0');
  for (const auto &[position, c] : digits) {
    text[position] = c;
  }
  return text;
}

} // namespace

TEST(CheckIMEI, LuhnCheckOfFifteenAndPlainValueOfTheSixteenthCharacter) {
  const struct {
    const char *what;
    std::string text;
    bool expected;
  } cases[] = {
      {"fifteen zeros", std::string(15, '0'), true},
      {"fifteen letters", "ABCDEFGHIJKLMNO", true},
      {"5 doubled at 1 is 1, plus 9", zeros_with({{1, '5'}, {14, '9'}}), true},
      {"1 at 0 plus 9", zeros_with({{0, '1'}, {14, '9'}}), true},
      {"1 doubled at 1 plus 9", zeros_with({{1, '1'}, {14, '9'}}), false},
      {"1 doubled at 1 plus 8", zeros_with({{1, '1'}, {14, '8'}}), true},
      {"9 doubled at 13 is 9, plus 1", zeros_with({{13, '9'}, {14, '1'}}), true},
      {"correct IMEI", kValid, true},
      {"another correct IMEI", "356938035643809", true},
      {"check digit raised", "490154203237519", false},
      {"check digit lowered", "490154203237517", false},
      {"check digit of the other lowered", "356938035643808", false},
      {"check digit 9 wraps to 0", "356938035643800", false},
      {"16th character 0", kValid + "0", true},
      {"16th character 5", kValid + "5", false},
      {"16th character 9", kValid + "9", false},
      {"16th character a letter", kValid + "A", true},
      {"16th character a blank", kValid + " ", true},
      {"16th character 2 makes up for a check digit lowered by 2", "490154203237516" "2", true},
      {"17th character is not read", kValid + "05", true},
      {"17th character is not read, 16th counts", kValid + "50", false},
      {"long string", kValid + "0" + std::string(100, '7'), true},
      {"letter at a doubled position counts 0", with_char_at(kValid, 1, 'x'), false},
      {"blank in place of a 0", with_char_at(kValid, 7, ' '), true},
      {"tab in place of a 0", with_char_at(kValid, 7, '\t'), true},
      {"sign in place of a 0", with_char_at(kValid, 2, '-'), true},
      {"plus in place of a 0", with_char_at(kValid, 7, '+'), true},
      {"byte above 127 in place of a 0", with_char_at(kValid, 7, '\xff'), true},
      // Shorter than 15 characters: the missing positions count 0.
      {"empty", "", true},
      {"one zero", "0", true},
      {"one digit", "5", false},
      {"1 then 9 doubled", "19", true},
      {"9 then 1 doubled", "91", false},
      {"identity without its check digit", "49015420323751", false},
      {"zero byte inside", std::string("19\0" "55555", 8), true},
      {"zero byte first", std::string("\0" "5", 2), true},
  };
  for (const auto &c : cases) {
    const GuardedBytes guarded(readable_part(c.text));
    EXPECT_EQ(CheckIMEI(guarded.data()), c.expected) << c.what << ": \"" << c.text << "\"";
  }
}
