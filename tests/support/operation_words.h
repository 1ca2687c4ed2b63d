// The words of the small programs that drive the key-store library from a
// test ("cert:0", "sign:0:4:<hex digest>"): an operation split at its colons,
// and hex digits read back into bytes.
#ifndef TEST_SUPPORT_OPERATION_WORDS_H
#define TEST_SUPPORT_OPERATION_WORDS_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> fields_of(const std::string &op) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (std::string::size_type colon; (colon = op.find(':', start)) != std::string::npos; start = colon + 1) {
    fields.push_back(op.substr(start, colon - start));
  }
  fields.push_back(op.substr(start));
  return fields;
}

inline std::vector<std::uint8_t> from_hex(const std::string &hex) {
  std::vector<std::uint8_t> bytes;
  for (std::string::size_type i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

} // namespace testsupport

#endif
