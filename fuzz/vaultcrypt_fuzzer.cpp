// The stand-in key-store library's signing and decryption on arbitrary input
// and output capacities, against the fixed test store. Every buffer handed to
// the library is followed by guard bytes that AddressSanitizer reports any
// access to; the guard bytes of output buffers are also checked afterwards.
//
// Input: byte 0 picks the operation, bytes 1-2 the output capacity (0-1023),
// byte 3 the key id (mostly 0, the stored key), byte 4 the signature type;
// the rest is the digest, the ciphertext or the plaintext.
//   0: sign the digest; a signature must verify with the certificate's key.
//   1: decrypt the bytes as ciphertext.
//   2: encrypt the bytes (up to 245) with the certificate's key and decrypt
//      them again: the plaintext must come back whenever it fits.
#include "vaultcrypt.h"

#include <sanitizer/asan_interface.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

EVP_PKEY *publicKey = nullptr;

[[noreturn]] void fail(const char *what, vaultcrypt_status status, std::uint32_t length,
                       std::uint32_t capacity) {
  std::fprintf(stderr, "%s (status %u, length %u, capacity %u)\n", what, status, length, capacity);
  std::abort();
}

std::size_t digest_size(std::uint8_t signatureType) {
  switch (signatureType) {
  case VAULTCRYPT_SIG_SHA1: return 20;
  case VAULTCRYPT_SIG_SHA224: return 28;
  case VAULTCRYPT_SIG_SHA256: return 32;
  case VAULTCRYPT_SIG_SHA384: return 48;
  case VAULTCRYPT_SIG_SHA512: return 64;
  default: return 0;
  }
}

const EVP_MD *digest_algorithm(std::uint8_t signatureType) {
  switch (signatureType) {
  case VAULTCRYPT_SIG_SHA1: return EVP_sha1();
  case VAULTCRYPT_SIG_SHA224: return EVP_sha224();
  case VAULTCRYPT_SIG_SHA256: return EVP_sha256();
  case VAULTCRYPT_SIG_SHA384: return EVP_sha384();
  default: return EVP_sha512();
  }
}

// size bytes followed by kGuardSize poisoned guard bytes of a known value.
// (An allocation of exactly size bytes is not enough: AddressSanitizer lets
// a zero-byte allocation take one byte.)
class Guarded {
public:
  static constexpr std::size_t kGuardSize = 16;
  static constexpr std::uint8_t kGuardByte = 0xa5;

  // The first size bytes of bytes (available of them), zero-padded.
  Guarded(const std::uint8_t *bytes, std::size_t available, std::size_t size)
      : size_(size), bytes_(new std::uint8_t[size + kGuardSize]) {
    std::memset(bytes_, 0, size);
    const std::size_t copied = available < size ? available : size;
    if (copied != 0) {
      std::memcpy(bytes_, bytes, copied);
    }
    std::memset(bytes_ + size, kGuardByte, kGuardSize);
    ASAN_POISON_MEMORY_REGION(bytes_ + size, kGuardSize);
  }
  explicit Guarded(std::size_t size) : Guarded(nullptr, 0, size) {}
  ~Guarded() {
    ASAN_UNPOISON_MEMORY_REGION(bytes_ + size_, kGuardSize);
    for (std::size_t i = 0; i < kGuardSize; ++i) {
      if (bytes_[size_ + i] != kGuardByte) {
        std::fprintf(stderr, "written past a buffer of %zu bytes\n", size_);
        std::abort();
      }
    }
    delete[] bytes_;
  }
  Guarded(const Guarded &) = delete;
  Guarded &operator=(const Guarded &) = delete;

  std::uint8_t *data() { return bytes_; }

private:
  std::size_t size_;
  std::uint8_t *bytes_;
};

// What every call must keep: a length within the capacity on success, the
// size needed beyond it when the buffer was too small.
void check_length(vaultcrypt_status status, std::uint32_t length, std::uint32_t capacity) {
  if (status == VAULTCRYPT_OK && length > capacity) {
    fail("success with a length beyond the capacity", status, length, capacity);
  }
  if (status == VAULTCRYPT_ERR_BUFFER_TOO_SMALL && length <= capacity) {
    fail("buffer too small, but the size needed fits", status, length, capacity);
  }
}

void sign(std::uint32_t keyId, std::uint8_t type, const std::uint8_t *rest, std::size_t restSize,
          std::uint32_t capacity) {
  const std::size_t size = digest_size(type);
  // For an unknown type the library must not read the digest at all.
  Guarded digest(rest, restSize, size);
  Guarded signature(capacity);
  std::uint32_t length = capacity;
  const vaultcrypt_status status =
      signDigestDataWithRsaSsaV15(keyId, digest.data(), type, signature.data(), &length);
  check_length(status, length, capacity);
  if ((size == 0) != (status == VAULTCRYPT_ERR_BAD_ARGUMENT)) {
    fail("signature type accepted or refused wrongly", status, length, capacity);
  }
  if (status == VAULTCRYPT_OK) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(publicKey, nullptr);
    const bool verified = ctx != nullptr && EVP_PKEY_verify_init(ctx) > 0 &&
                          EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                          EVP_PKEY_CTX_set_signature_md(ctx, digest_algorithm(type)) > 0 &&
                          EVP_PKEY_verify(ctx, signature.data(), length, digest.data(), size) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!verified) {
      fail("signature does not verify", status, length, capacity);
    }
  }
}

vaultcrypt_status decrypt(std::uint32_t keyId, const std::uint8_t *bytes, std::size_t size,
                          std::uint32_t capacity, std::vector<std::uint8_t> &plaintext) {
  Guarded input(bytes, size, size);
  Guarded output(capacity);
  std::uint32_t length = capacity;
  const vaultcrypt_status status = decryptDataWithRsaEsV15(
      keyId, input.data(), static_cast<std::uint32_t>(size), output.data(), &length);
  check_length(status, length, capacity);
  plaintext.clear();
  if (status == VAULTCRYPT_OK) {
    plaintext.assign(output.data(), output.data() + length);
  } else if (status == VAULTCRYPT_ERR_BUFFER_TOO_SMALL) {
    plaintext.resize(length);
  }
  return status;
}

void round_trip(std::uint32_t keyId, const std::uint8_t *rest, std::size_t restSize,
                std::uint32_t capacity) {
  const std::size_t size = restSize < 245 ? restSize : 245; // PKCS#1 v1.5 limit for RSA-2048
  std::vector<std::uint8_t> ciphertext(256);
  std::size_t ciphertextSize = ciphertext.size();
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(publicKey, nullptr);
  const bool encrypted = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) > 0 &&
                         EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
                         EVP_PKEY_encrypt(ctx, ciphertext.data(), &ciphertextSize, rest, size) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!encrypted) {
    std::fprintf(stderr, "encryption with the certificate's key failed\n");
    std::abort();
  }
  std::vector<std::uint8_t> plaintext;
  const vaultcrypt_status status = decrypt(keyId, ciphertext.data(), ciphertextSize, capacity, plaintext);
  if (keyId != 0) {
    if (status != VAULTCRYPT_ERR_NOT_FOUND) {
      fail("a key id that is not stored was used", status, 0, capacity);
    }
  } else if (size <= capacity) {
    if (status != VAULTCRYPT_OK || plaintext != std::vector<std::uint8_t>(rest, rest + size)) {
      fail("plaintext did not come back", status, static_cast<std::uint32_t>(plaintext.size()), capacity);
    }
  } else if (status != VAULTCRYPT_ERR_BUFFER_TOO_SMALL || plaintext.size() != size) {
    fail("a plaintext beyond the capacity was not refused with the size needed", status,
         static_cast<std::uint32_t>(plaintext.size()), capacity);
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The fixed test store, whose key belongs to the test certificate.
  setenv("VAULTCRYPT_STORE", FUZZ_FIXTURES_DIR "/store", 1);
  std::ifstream file(FUZZ_FIXTURES_DIR "/work/cert.der", std::ios::binary);
  const std::vector<unsigned char> der((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
  const unsigned char *cursor = der.data();
  X509 *certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  publicKey = certificate != nullptr ? X509_get_pubkey(certificate) : nullptr;
  X509_free(certificate);
  if (publicKey == nullptr) {
    std::fprintf(stderr, "cannot read the test certificate %s\n", FUZZ_FIXTURES_DIR "/work/cert.der");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 5) {
    return 0;
  }
  const std::uint8_t operation = data[0] % 3;
  const std::uint32_t capacity = (data[1] | static_cast<std::uint32_t>(data[2]) << 8) % 1024;
  const std::uint32_t keyId = data[3] < 0xf0 ? 0 : data[3] - 0xf0u + 1;
  const std::uint8_t type = data[4];
  const std::uint8_t *rest = data + 5;
  const std::size_t restSize = size - 5;

  if (operation == 0) {
    sign(keyId, type, rest, restSize, capacity);
  } else if (operation == 1) {
    std::vector<std::uint8_t> plaintext;
    decrypt(keyId, rest, restSize, capacity, plaintext);
  } else {
    round_trip(keyId, rest, restSize, capacity);
  }
  return 0;
}
