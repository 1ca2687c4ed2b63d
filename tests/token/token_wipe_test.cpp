// No copy of a PIN is freed unwiped. This program replaces free() for the
// whole process (the executable's definition comes before the C library's
// for every library loaded) and, while a call is watched, looks through each
// block freed for the PIN before handing it to the C library. Under
// AddressSanitizer or ThreadSanitizer, whose allocators are not the C
// library's, it cannot.
#include "token_test.h"

#include <malloc.h>

#include <atomic>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOKEN_WIPE_TEST_SANITIZED 1
#endif

extern "C" void __libc_free(void *block);

namespace {

std::atomic<bool> watching{false};
std::string needle;
std::atomic<int> found{0};

} // namespace

#if !defined(TOKEN_WIPE_TEST_SANITIZED)
extern "C" void free(void *block) noexcept {
  if (block != nullptr && watching.load()) {
    if (memmem(block, malloc_usable_size(block), needle.data(), needle.size()) != nullptr) {
      ++found;
    }
  }
  __libc_free(block);
}
#endif

namespace {

using namespace tokentest;

// The blocks freed unwiped with the PIN in them during call.
int unwiped_copies(const std::string &pin, const std::function<void()> &call) {
  needle = pin;
  found = 0;
  watching = true;
  call();
  watching = false;
  return found.load();
}

class TokenWipeTest : public TokenTest {
protected:
  void SetUp() override {
#if defined(TOKEN_WIPE_TEST_SANITIZED)
    GTEST_SKIP() << "a sanitizer's allocator cannot be watched through free()";
#endif
    TokenTest::SetUp();
  }
};

// URIs with the PIN in them that p11-kit would copy, or partly decode, and
// free unwiped: white space in them (ignored, as before), a broken escape and
// a second pin-value (refused). The first case shows that the watch sees a
// copy freed unwiped.
TEST_F(TokenWipeTest, NoCopyOfThePinIsFreedUnwiped) {
  const std::string pinValue = "pin-value=" + pin_;
  const std::string spaced =
      "pkcs11:token=" + kLabel + " ?module-path=" + TOKEN_TEST_MODULE + "\n&" + pinValue;
  const std::string digest(32, '\x44');
  const struct {
    const char *name;
    std::string store;
    std::function<Call()> run;
    vaultcrypt_status status;
  } cases[] = {
      {"white space: certificate", spaced, [] { return certificate(0); }, VAULTCRYPT_OK},
      {"white space: signature", spaced, [&] { return sign(0, 4, digest); }, VAULTCRYPT_OK},
      {"broken escape after the PIN", uri(pinValue + "%zz"), [] { return certificate(0); },
       VAULTCRYPT_ERR_STORAGE},
      {"broken escape at the end", uri(pinValue + "%4"), [&] { return sign(0, 4, digest); },
       VAULTCRYPT_ERR_STORAGE},
      {"two pin-values", uri(pinValue + "&pin-value=other"), [&] { return sign(0, 4, digest); },
       VAULTCRYPT_ERR_STORAGE},
      {"two pin-values, one in the path", uri(pinValue, "token=" + kLabel + ";pin-value=other"),
       [] { return certificate(0); }, VAULTCRYPT_ERR_STORAGE},
  };
  const std::string copy = "copy of " + pin_;
  EXPECT_EQ(unwiped_copies(pin_, [&] { free(strdup(copy.c_str())); }), 1) << "the watch";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    use(c.store);
    Call result;
    EXPECT_EQ(unwiped_copies(pin_, [&] { result = c.run(); }), 0);
    EXPECT_EQ(result.status, c.status);
  }
}

} // namespace
