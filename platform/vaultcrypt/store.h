// Backends of the stand-in key-store library.
//
// The three exported functions (vaultcrypt.cpp) check their arguments, pick
// the backend that $VAULTCRYPT_STORE names and let it compute the result into
// the library's own memory; they alone copy a result out to the caller, never
// more than the capacity passed in. A backend never sees a caller's buffer.
#ifndef VAULTCRYPT_STORE_H
#define VAULTCRYPT_STORE_H

#include "vaultcrypt.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vaultcrypt {

// A result in the library's own memory; wiped when released, since it may
// hold a plaintext.
class Buffer {
public:
  Buffer() = default;
  ~Buffer() { wipe(); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;

  std::uint8_t *data() { return bytes_.data(); }
  const std::uint8_t *data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  // Growing may move the bytes: the old copy is wiped first.
  void resize(std::size_t size);
  void assign(const std::uint8_t *bytes, std::size_t size);
  void wipe();

private:
  std::vector<std::uint8_t> bytes_;
};

// Length of the finished digest that a signature type signs, 0 for a type
// the library does not know.
std::size_t digest_length(std::uint8_t signatureType);

// The directory store: certs/N.der and keys/N.der below dir.
namespace file_store {
vaultcrypt_status certificate(const std::string &dir, std::uint8_t id, Buffer &out);
vaultcrypt_status sign(const std::string &dir, std::uint32_t keyId, std::uint8_t signatureType,
                       const std::uint8_t *digest, std::size_t digestLen, Buffer &out);
vaultcrypt_status decrypt(const std::string &dir, std::uint32_t keyId, const std::uint8_t *input,
                          std::uint32_t inputLen, Buffer &out);
} // namespace file_store

// The token store: a PKCS#11 token named by a URI that starts with "pkcs11:"
// (token_store.cpp).
namespace token_store {
vaultcrypt_status certificate(const std::string &uri, std::uint8_t id, Buffer &out);
vaultcrypt_status sign(const std::string &uri, std::uint32_t keyId, std::uint8_t signatureType,
                       const std::uint8_t *digest, std::size_t digestLen, Buffer &out);
vaultcrypt_status decrypt(const std::string &uri, std::uint32_t keyId, const std::uint8_t *input,
                          std::uint32_t inputLen, Buffer &out);
} // namespace token_store

} // namespace vaultcrypt

#endif
