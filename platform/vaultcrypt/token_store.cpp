// The token store: certificates and keys on a PKCS#11 token that
// $VAULTCRYPT_STORE names by URI (see token_uri.h). Certificate N is the
// CKO_CERTIFICATE whose CKA_ID is the single byte N, read without logging in;
// key N is the CKO_PRIVATE_KEY with that CKA_ID, an RSA key that never leaves
// the token. Signing is CKM_RSA_PKCS over the DigestInfo of the type's hash
// (RFC 8017, 9.2) followed by the digest, decryption CKM_RSA_PKCS: with the
// same key, the same bytes as the directory store. The token writes only into
// the library's own memory.
#include "store.h"
#include "token_session.h"

#include <cstring>

namespace vaultcrypt::token_store {

namespace {

using pkcs11::Outcome;
using token::Token;

// DER of the DigestInfo that precedes a digest of each type, up to the digest
// itself (RFC 8017, 9.2, note 1).
struct DigestInfoPrefix {
  std::uint8_t length;
  std::uint8_t bytes[19];
};

const DigestInfoPrefix *prefix_of(std::uint8_t signatureType) {
  static const DigestInfoPrefix kSha1 = {
      15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}};
  static const DigestInfoPrefix kSha224 = {19, {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c}};
  static const DigestInfoPrefix kSha256 = {19, {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}};
  static const DigestInfoPrefix kSha384 = {19, {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30}};
  static const DigestInfoPrefix kSha512 = {19, {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40}};
  switch (signatureType) {
  case VAULTCRYPT_SIG_SHA1: return &kSha1;
  case VAULTCRYPT_SIG_SHA224: return &kSha224;
  case VAULTCRYPT_SIG_SHA256: return &kSha256;
  case VAULTCRYPT_SIG_SHA384: return &kSha384;
  case VAULTCRYPT_SIG_SHA512: return &kSha512;
  default: return nullptr;
  }
}

constexpr std::size_t kMaxDigest = 64;

// C_SignInit and C_Sign, or C_DecryptInit and C_Decrypt.
using InitFunction = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
using RunFunction = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);

// One CKM_RSA_PKCS operation with key keyId over input, into out: the init,
// the context-specific login that a key with CKA_ALWAYS_AUTHENTICATE needs,
// and the operation itself, once more with the size that the token asks
// for when out was too small (the operation stays active for that).
Outcome rsa_operation(Token &token, std::uint32_t keyId, InitFunction init, RunFunction run,
                      CK_BYTE_PTR input, CK_ULONG inputLen, Buffer &out) {
  token::Key key;
  const Outcome found = token.key(keyId, key);
  if (found.status != VAULTCRYPT_OK || found.stale) {
    return found;
  }
  out.resize(key.modulusBytes); // before the operation starts
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = init(token.session(), &mechanism, key.handle);
  if (rv != CKR_OK) {
    return pkcs11::outcome_of(rv);
  }
  CK_ULONG length = out.size();
  if (key.alwaysAuthenticate) {
    const Outcome authenticated = token.authenticate_operation();
    if (authenticated.status != VAULTCRYPT_OK || authenticated.stale) {
      // The operation is still active: without the login the module
      // refuses it, which ends it.
      (void)run(token.session(), input, inputLen, out.data(), &length);
      return authenticated;
    }
  }
  rv = run(token.session(), input, inputLen, out.data(), &length);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    out.resize(length);
    length = out.size();
    rv = run(token.session(), input, inputLen, out.data(), &length);
  }
  if (rv != CKR_OK || length > out.size()) {
    return pkcs11::outcome_of(rv != CKR_OK ? rv : CKR_GENERAL_ERROR);
  }
  out.resize(length);
  return {};
}

} // namespace

vaultcrypt_status certificate(const std::string &uri, std::uint8_t id, Buffer &out) {
  return token::with_token(uri, [&](Token &token) -> Outcome {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    const Outcome found = token.find(CKO_CERTIFICATE, id, object);
    if (found.status != VAULTCRYPT_OK || found.stale) {
      return found;
    }
    // The size first: a read into a buffer too small reports none.
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    CK_RV rv = token.functions()->C_GetAttributeValue(token.session(), object, &value, 1);
    if (rv == CKR_OK && value.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
      out.resize(value.ulValueLen);
      value.pValue = out.data();
      rv = token.functions()->C_GetAttributeValue(token.session(), object, &value, 1);
    }
    if (rv != CKR_OK || value.ulValueLen == CK_UNAVAILABLE_INFORMATION || value.ulValueLen > out.size()) {
      // A certificate that is there but cannot be read is a storage fault.
      return pkcs11::storage_fault(rv);
    }
    out.resize(value.ulValueLen);
    return {};
  });
}

vaultcrypt_status sign(const std::string &uri, std::uint32_t keyId, std::uint8_t signatureType,
                       const std::uint8_t *digest, std::size_t digestLen, Buffer &out) {
  const DigestInfoPrefix *prefix = prefix_of(signatureType);
  if (prefix == nullptr || digestLen > kMaxDigest) {
    return VAULTCRYPT_ERR_BAD_ARGUMENT;
  }
  std::uint8_t input[sizeof prefix->bytes + kMaxDigest];
  std::memcpy(input, prefix->bytes, prefix->length);
  std::memcpy(input + prefix->length, digest, digestLen);
  const auto inputLen = static_cast<CK_ULONG>(prefix->length + digestLen);
  return token::with_token(uri, [&](Token &token) {
    return rsa_operation(token, keyId, token.functions()->C_SignInit, token.functions()->C_Sign, input,
                         inputLen, out);
  });
}

vaultcrypt_status decrypt(const std::string &uri, std::uint32_t keyId, const std::uint8_t *input,
                          std::uint32_t inputLen, Buffer &out) {
  static std::uint8_t empty[1] = {0};
  // The token takes a non-const pointer; it does not write through it.
  CK_BYTE_PTR data = input != nullptr ? const_cast<std::uint8_t *>(input) : empty;
  return token::with_token(uri, [&](Token &token) {
    return rsa_operation(token, keyId, token.functions()->C_DecryptInit, token.functions()->C_Decrypt, data,
                         inputLen, out);
  });
}

} // namespace vaultcrypt::token_store
