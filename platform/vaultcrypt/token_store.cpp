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

#include <algorithm>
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

// Largest certificate read, as in the directory store.
constexpr CK_ULONG kMaxCertificate = 64 * 1024;

// Bytes of PKCS#1 v1.5 encryption padding: the most a plaintext may take is
// the modulus length less these.
constexpr CK_ULONG kEncryptionPadding = 11;

// C_SignInit and C_Sign, or C_DecryptInit and C_Decrypt, and what the
// result must be to be one.
using InitFunction = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
using RunFunction = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
enum class Result { Signature, Plaintext };

// Whether a result of length bytes in out (which is as long as the modulus)
// can be what the module says it is. An RSASSA-PKCS1-v1_5 signature is
// exactly as long as the modulus and never zero (zero to any power is zero,
// never an encoded message); an RSAES-PKCS1-v1_5 plaintext is at most the
// modulus length less the padding. A module that answers success and
// writes nothing leaves the library's zeros.
bool plausible(Result kind, const Buffer &out, CK_ULONG length) {
  if (kind == Result::Plaintext) {
    return length <= out.size() && length + kEncryptionPadding <= out.size();
  }
  return length == out.size() &&
         std::any_of(out.data(), out.data() + out.size(), [](std::uint8_t byte) { return byte != 0; });
}

// One CKM_RSA_PKCS operation with key keyId over input, into out: the init,
// the context-specific login that a key with CKA_ALWAYS_AUTHENTICATE needs,
// and the operation itself, into room for the modulus, which holds any
// result. A module that then asks for more room, or reports a result that
// cannot be one, misreports (VAULTCRYPT_ERR_STORAGE).
Outcome rsa_operation(Token &token, std::uint32_t keyId, InitFunction init, RunFunction run, Result kind,
                      CK_BYTE_PTR input, CK_ULONG inputLen, Buffer &out) {
  token::Key key;
  const Outcome found = token.key(keyId, key);
  if (found.status != VAULTCRYPT_OK || found.stale) {
    return found;
  }
  // Each try starts from zeros, before the operation starts: a try before
  // this one may have written into the same buffer and failed, and what a
  // module that then claims success without writing leaves must be zeros,
  // never that try's bytes.
  out.resize(key.modulusBytes);
  out.wipe();
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = init(token.session(), &mechanism, key.handle);
  if (rv != CKR_OK) {
    return token.failed(kind == Result::Signature ? "C_SignInit" : "C_DecryptInit", rv);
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
  if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
    return token.failed(kind == Result::Signature ? "C_Sign" : "C_Decrypt", rv);
  }
  if (rv == CKR_BUFFER_TOO_SMALL || !plausible(kind, out, length)) {
    token.forget_key(keyId); // its modulus may be what was misreported
    return token.misreport(rv == CKR_BUFFER_TOO_SMALL ? "more room asked for than the modulus takes"
                           : kind == Result::Plaintext
                               ? "a plaintext longer than the modulus less 11 bytes"
                               : "a signature not as long as the modulus, or all zero");
  }
  out.resize(length);
  return {};
}

// Certificate object's value, of the length that its size query gave. A read
// that gives another length, or finds the room too small, saw the object
// change under the call (or a module that misreports): it is looked at once
// more, then given up (VAULTCRYPT_ERR_STORAGE).
Outcome read_certificate(Token &token, CK_OBJECT_HANDLE object, Buffer &out) {
  for (int look = 0; look < 2; ++look) {
    // The size first: a read into a buffer too small reports none.
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    CK_RV rv = token.functions()->C_GetAttributeValue(token.session(), object, &value, 1);
    if (rv != CKR_OK) {
      // A certificate that is there but cannot be read is a storage fault.
      token.failed("C_GetAttributeValue", rv);
      return pkcs11::storage_fault(rv);
    }
    const CK_ULONG size = value.ulValueLen;
    if (size > kMaxCertificate) { // too large, unavailable, or misreported
      return token.misreport("a certificate size beyond 64 KiB, or none");
    }
    out.resize(size);
    value.pValue = out.data();
    rv = token.functions()->C_GetAttributeValue(token.session(), object, &value, 1);
    if (rv == CKR_OK && value.ulValueLen == size) {
      return {};
    }
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) {
      token.failed("C_GetAttributeValue", rv);
      return pkcs11::storage_fault(rv);
    }
  }
  return token.misreport("a certificate read of another length than its size query, twice");
}

} // namespace

vaultcrypt_status certificate(const std::string &uri, std::uint8_t id, Buffer &out) {
  return token::with_token(uri, [&](Token &token) -> Outcome {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    const Outcome found = token.find(CKO_CERTIFICATE, id, object);
    if (found.status != VAULTCRYPT_OK || found.stale) {
      return found;
    }
    return read_certificate(token, object, out);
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
    return rsa_operation(token, keyId, token.functions()->C_SignInit, token.functions()->C_Sign,
                         Result::Signature, input, inputLen, out);
  });
}

vaultcrypt_status decrypt(const std::string &uri, std::uint32_t keyId, const std::uint8_t *input,
                          std::uint32_t inputLen, Buffer &out) {
  static std::uint8_t empty[1] = {0};
  // The token takes a non-const pointer; it does not write through it.
  CK_BYTE_PTR data = input != nullptr ? const_cast<std::uint8_t *>(input) : empty;
  return token::with_token(uri, [&](Token &token) {
    return rsa_operation(token, keyId, token.functions()->C_DecryptInit, token.functions()->C_Decrypt,
                         Result::Plaintext, data, inputLen, out);
  });
}

} // namespace vaultcrypt::token_store
