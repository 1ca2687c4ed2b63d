#include "diagnostics.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

namespace vaultcrypt {

namespace {

// The lines written so far, by a 64-bit FNV-1a hash each (0: a free slot).
// Lock-free, so that no thread can leave a lock held for a forked child to
// wait on; a child inherits the lines its parent wrote before the fork.
constexpr std::size_t kMostLines = 64;
std::array<std::atomic<std::uint64_t>, kMostLines> linesWritten{};

std::uint64_t hash_of(const std::string &line) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : line) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return hash != 0 ? hash : 1;
}

// True when this call is the first to record the line (and so writes it).
bool first_time(const std::string &line) {
  const std::uint64_t hash = hash_of(line);
  for (auto &slot : linesWritten) {
    std::uint64_t seen = slot.load();
    if (seen == 0 && slot.compare_exchange_strong(seen, hash)) {
      return true;
    }
    if (seen == hash) {
      return false;
    }
  }
  return false; // every slot taken: no more lines
}

void append_shown(std::string &line, const std::string &text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    line += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
}

} // namespace

void tell_once(const std::string &what, const std::string &why) noexcept {
  try {
    std::string line = "vaultcrypt: ";
    append_shown(line, what);
    line += ": ";
    append_shown(line, why);
    line += '\n';
    if (first_time(line)) {
      std::fputs(line.c_str(), stderr);
    }
  } catch (const std::exception &) {
    // No memory for the line: the status tells the caller all the same.
  }
}

std::string error_text(int error) {
  char buffer[128];
  // The GNU strerror_r, which returns the text (in buffer or static).
  return strerror_r(error, buffer, sizeof buffer);
}

} // namespace vaultcrypt
