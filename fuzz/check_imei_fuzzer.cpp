// CheckIMEI on arbitrary bytes. Each input is copied up to its first zero
// byte into an allocation of exactly that string, so that AddressSanitizer
// reports a read past the zero byte; the result is compared with the check
// computed here another way.
#include "harness.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The check total: digits at 0..14 by the Luhn rule (odd positions doubled,
// digit sum taken), the digit at 15 added as it is; other bytes count 0.
bool expected_check(const char *text, std::size_t length) {
  static const int kDoubledDigitSum[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  int total = 0;
  for (std::size_t position = 0; position < 16 && position < length; ++position) {
    const char c = text[position];
    if (c < '0' || c > '9') {
      continue;
    }
    const int digit = c - '0';
    total += (position % 2 == 1 && position < 15) ? kDoubledDigitSum[digit] : digit;
  }
  return total % 10 == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto *bytes = reinterpret_cast<const char *>(data);
  const std::size_t length = strnlen(bytes, size);
  auto *text = new char[length + 1];
  std::memcpy(text, bytes, length);
  text[length] = '\0';

  const bool result = CheckIMEI(text);
  if (result != expected_check(text, length)) {
    std::fprintf(stderr, "CheckIMEI(\"%s\") returned %d\n", text, result ? 1 : 0);
    std::abort();
  }
  delete[] text;
  return 0;
}
