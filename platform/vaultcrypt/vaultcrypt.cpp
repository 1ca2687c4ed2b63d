// Host stand-in of the platform's secure certificate and key library: the
// three exported functions.
//
// $VAULTCRYPT_STORE names the secure storage: a PKCS#11 token by its URI
// ("pkcs11:..."), or else a directory (the build-time default when unset or
// empty). Each function checks its arguments, has the backend compute the
// result into the library's own memory and copies it out under one rule:
// never more than the capacity passed in; a result that does not fit gives
// VAULTCRYPT_ERR_BUFFER_TOO_SMALL with the size needed in the length. A store
// that cannot be used says why on standard error, once (diagnostics.h);
// nothing else is written to the console or any log.
#include "store.h"
#include "token_uri.h"
#include "vaultcrypt.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#define VAULTCRYPT_EXPORT __attribute__((visibility("default")))

namespace vaultcrypt {

void Buffer::wipe() {
  if (!bytes_.empty()) {
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
}

void Buffer::resize(std::size_t size) {
  if (size <= bytes_.capacity()) {
    bytes_.resize(size);
    return;
  }
  std::vector<std::uint8_t> larger(size);
  if (!bytes_.empty()) {
    std::memcpy(larger.data(), bytes_.data(), bytes_.size());
  }
  wipe();
  bytes_.swap(larger);
}

void Buffer::assign(const std::uint8_t *bytes, std::size_t size) {
  wipe();
  bytes_.clear();
  resize(size);
  if (size != 0) {
    std::memcpy(bytes_.data(), bytes, size);
  }
}

std::size_t digest_length(std::uint8_t signatureType) {
  switch (signatureType) {
  case VAULTCRYPT_SIG_SHA1: return 20;
  case VAULTCRYPT_SIG_SHA224: return 28;
  case VAULTCRYPT_SIG_SHA256: return 32;
  case VAULTCRYPT_SIG_SHA384: return 48;
  case VAULTCRYPT_SIG_SHA512: return 64;
  default: return 0;
  }
}

} // namespace vaultcrypt

namespace {

using vaultcrypt::Buffer;

// The setting for one call. It may name code to load (a token URI's
// module-path), so a program that runs with privileges its caller lacks
// (set-user-ID, set-group-ID, file capabilities) ignores the environment's
// and uses the built-in directory. A token URI may hold the PIN
// (pin-value): the library's copy is wiped when the call is done.
class StoreSetting {
public:
  StoreSetting() {
    const char *raw = secure_getenv("VAULTCRYPT_STORE");
    vaultcrypt::token::copy_store_setting(raw != nullptr && *raw != '\0' ? raw : VAULTCRYPT_DEFAULT_STORE,
                                          value_);
  }
  ~StoreSetting() { OPENSSL_cleanse(value_.data(), value_.size()); }
  StoreSetting(const StoreSetting &) = delete;
  StoreSetting &operator=(const StoreSetting &) = delete;
  const std::string &value() const { return value_; }

private:
  std::string value_;
};

// Copies a finished result into the caller's buffer, or reports the size
// needed when the capacity is too small.
vaultcrypt_status deliver(const Buffer &result, std::uint8_t *out, std::uint32_t *outLen) {
  const std::size_t size = result.size();
  if (size > *outLen) {
    *outLen = static_cast<std::uint32_t>(size);
    return VAULTCRYPT_ERR_BUFFER_TOO_SMALL;
  }
  if (size != 0) {
    std::memcpy(out, result.data(), size);
  }
  *outLen = static_cast<std::uint32_t>(size);
  return VAULTCRYPT_OK;
}

// One call: has the backend that the setting names compute the result into
// the library's own memory, then copies it out. call(isToken, store, result)
// runs the backend; failure is the status for an exception (no memory, or a
// lock that could not be taken).
template <typename Call>
vaultcrypt_status compute_and_deliver(const Call &call, std::uint8_t *out, std::uint32_t *outLen,
                                      vaultcrypt_status failure) {
  try {
    Buffer result;
    const StoreSetting setting;
    const std::string &store = setting.value();
    const vaultcrypt_status status = call(vaultcrypt::token::is_token_uri(store.c_str()), store, result);
    return status != VAULTCRYPT_OK ? status : deliver(result, out, outLen);
  } catch (const std::exception &) {
    return failure;
  }
}

} // namespace

extern "C" {

VAULTCRYPT_EXPORT vaultcrypt_status getCertificateFromSecureStorage(std::uint8_t certId,
                                                                   std::uint8_t *cert,
                                                                   std::uint32_t *certLen) {
  if (cert == nullptr || certLen == nullptr) {
    return VAULTCRYPT_ERR_BAD_ARGUMENT;
  }
  return compute_and_deliver(
      [&](bool token, const std::string &store, Buffer &result) {
        return token ? vaultcrypt::token_store::certificate(store, certId, result)
                     : vaultcrypt::file_store::certificate(store, certId, result);
      },
      cert, certLen, VAULTCRYPT_ERR_STORAGE);
}

VAULTCRYPT_EXPORT vaultcrypt_status signDigestDataWithRsaSsaV15(std::uint32_t keyId,
                                                               const std::uint8_t *digest,
                                                               std::uint8_t signatureType,
                                                               std::uint8_t *signature,
                                                               std::uint32_t *signatureLen) {
  const std::size_t digestLen = vaultcrypt::digest_length(signatureType);
  if (digest == nullptr || signature == nullptr || signatureLen == nullptr || digestLen == 0) {
    return VAULTCRYPT_ERR_BAD_ARGUMENT;
  }
  return compute_and_deliver(
      [&](bool token, const std::string &store, Buffer &result) {
        return token ? vaultcrypt::token_store::sign(store, keyId, signatureType, digest, digestLen, result)
                     : vaultcrypt::file_store::sign(store, keyId, signatureType, digest, digestLen, result);
      },
      signature, signatureLen, VAULTCRYPT_ERR_OPERATION_FAILED);
}

VAULTCRYPT_EXPORT vaultcrypt_status decryptDataWithRsaEsV15(std::uint32_t keyId,
                                                           const std::uint8_t *input,
                                                           std::uint32_t inputLen,
                                                           std::uint8_t *output,
                                                           std::uint32_t *outputLen) {
  if ((input == nullptr && inputLen != 0) || output == nullptr || outputLen == nullptr) {
    return VAULTCRYPT_ERR_BAD_ARGUMENT;
  }
  return compute_and_deliver(
      [&](bool token, const std::string &store, Buffer &result) {
        return token ? vaultcrypt::token_store::decrypt(store, keyId, input, inputLen, result)
                     : vaultcrypt::file_store::decrypt(store, keyId, input, inputLen, result);
      },
      output, outputLen, VAULTCRYPT_ERR_OPERATION_FAILED);
}

} // extern "C"
