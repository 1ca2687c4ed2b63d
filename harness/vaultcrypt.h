// Secure certificate and key library of the device platform (libvaultcrypt).
//
// The harness calls these three functions; on the device the platform's own
// shared library provides them, on a development machine the stand-in built
// from platform/vaultcrypt does.
//
// Every function returns a status: 0 is success, any other value a failure.
// A length argument holds the output buffer's capacity on entry and the
// number of bytes produced on successful return. After a failure the output
// buffer holds nothing to use. The stand-in then leaves the length as it was,
// except for VAULTCRYPT_ERR_BUFFER_TOO_SMALL, where it sets it to the size
// needed; the device's library promises no such thing, so the harness reads
// neither the buffer nor the length after a failure.
#ifndef VAULTCRYPT_H
#define VAULTCRYPT_H

#include <cstdint>

using vaultcrypt_status = std::uint32_t;

// Status values of the stand-in library. Callers other than the stand-in's
// own tests treat every non-zero status as an opaque failure: the device's
// library may use other values.
enum : vaultcrypt_status {
  VAULTCRYPT_OK = 0,
  VAULTCRYPT_ERR_BAD_ARGUMENT = 1,     // null pointer, unknown signature type
  VAULTCRYPT_ERR_NOT_FOUND = 2,        // no such certificate or key in the store (on a
                                       // token: no object of that class and id)
  VAULTCRYPT_ERR_BUFFER_TOO_SMALL = 3, // result larger than the capacity passed in;
                                       // the length is set to the size needed
  VAULTCRYPT_ERR_KEY_UNREADABLE = 4,   // key read but not a usable RSA private key; on a
                                       // token also: PIN refused or missing, key not
                                       // permitted for the operation
  VAULTCRYPT_ERR_OPERATION_FAILED = 5, // RSA operation failed, bad padding included
  VAULTCRYPT_ERR_STORAGE = 6,          // store item (certificate or key) present but could
                                       // not be read: no permission, no regular file, or
                                       // larger than 64 KiB; on a token: URI, module or
                                       // token unusable, two objects with one id, a
                                       // search or read that failed, a login that failed
                                       // but not for the PIN, a call after the exit handler,
                                       // a module whose counts or lengths are beyond bounds
                                       // or contradict what the library knows (a result
                                       // that cannot be right is never a success)
};

// Signature types: the hash algorithm whose finished digest is signed, by
// the TLS 1.2 HashAlgorithm numbering. The type also fixes the digest length.
enum : std::uint8_t {
  VAULTCRYPT_SIG_SHA1 = 2,   // 20-byte digest
  VAULTCRYPT_SIG_SHA224 = 3, // 28-byte digest
  VAULTCRYPT_SIG_SHA256 = 4, // 32-byte digest
  VAULTCRYPT_SIG_SHA384 = 5, // 48-byte digest
  VAULTCRYPT_SIG_SHA512 = 6, // 64-byte digest
};

extern "C" {

// Copies certificate certId, as stored, into cert.
vaultcrypt_status getCertificateFromSecureStorage(std::uint8_t certId,
                                                  std::uint8_t *cert,
                                                  std::uint32_t *certLen);

// RSASSA-PKCS1-v1_5 signature with private key keyId over digest, taken as
// the finished hash of the algorithm that signatureType names.
vaultcrypt_status signDigestDataWithRsaSsaV15(std::uint32_t keyId,
                                              const std::uint8_t *digest,
                                              std::uint8_t signatureType,
                                              std::uint8_t *signature,
                                              std::uint32_t *signatureLen);

// RSAES-PKCS1-v1_5 decryption of inputLen bytes with private key keyId.
vaultcrypt_status decryptDataWithRsaEsV15(std::uint32_t keyId,
                                          const std::uint8_t *input,
                                          std::uint32_t inputLen,
                                          std::uint8_t *output,
                                          std::uint32_t *outputLen);

} // extern "C"

#endif
