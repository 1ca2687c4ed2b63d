// Bytes that the scripted key-store double writes, shared with the tests that
// predict its output.
#ifndef DOUBLE_PATTERN_H
#define DOUBLE_PATTERN_H

#include <cstdint>
#include <string>

namespace doubles {

// Byte i of the result of the call-th call (from 0) of one function.
inline std::uint8_t pattern_byte(std::uint32_t call, std::uint32_t i) {
  return static_cast<std::uint8_t>(i * 7u + call * 13u + 1u);
}

inline std::string pattern(std::uint32_t call, std::uint32_t length) {
  std::string bytes;
  for (std::uint32_t i = 0; i < length; ++i) {
    bytes += static_cast<char>(pattern_byte(call, i));
  }
  return bytes;
}

} // namespace doubles

#endif
