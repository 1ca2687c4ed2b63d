// Host stand-in of the platform's secure certificate and key library.
//
// Secure storage is a directory: $VAULTCRYPT_STORE, or the build-time
// default. Certificate N is certs/N.der, returned byte for byte; the private
// key of key id N is keys/N.der (DER, PKCS#8 or PKCS#1 RSA). RSA is done
// with libcrypto. The parsed key is kept between calls for as long as the
// key file is unchanged, so a store that is re-provisioned under a running
// program takes effect with the next call (see KeyCache). Nothing here
// writes to the console or any log, so key material cannot leak through it.
#include "vaultcrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#define VAULTCRYPT_EXPORT __attribute__((visibility("default")))

namespace {

std::string store_path(const char *kind, std::uint32_t id) {
  const char *root = std::getenv("VAULTCRYPT_STORE");
  std::string path = (root != nullptr && *root != '\0') ? root : VAULTCRYPT_DEFAULT_STORE;
  path += '/';
  path += kind;
  path += '/';
  path += std::to_string(id);
  path += ".der";
  return path;
}

// Reads a whole store file. Returns VAULTCRYPT_ERR_NOT_FOUND when it does not
// exist and VAULTCRYPT_ERR_STORAGE when it exists but cannot be read. When
// info is given, it receives the file's status as it was before the read.
vaultcrypt_status read_store_file(const std::string &path, std::vector<std::uint8_t> &data,
                                  struct stat *info = nullptr) {
  std::FILE *file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) {
    return errno == ENOENT || errno == ENOTDIR ? VAULTCRYPT_ERR_NOT_FOUND : VAULTCRYPT_ERR_STORAGE;
  }
  if (info != nullptr && fstat(fileno(file), info) != 0) {
    std::fclose(file);
    return VAULTCRYPT_ERR_STORAGE;
  }
  std::uint8_t chunk[4096];
  vaultcrypt_status status = VAULTCRYPT_OK;
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    data.insert(data.end(), chunk, chunk + got);
    if (got < sizeof chunk) {
      if (std::ferror(file) != 0) {
        status = VAULTCRYPT_ERR_STORAGE;
      }
      break;
    }
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  std::fclose(file);
  return status;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

using KeyDigest = std::array<unsigned char, 32>; // SHA-256 of a key file's bytes

// What stat tells about a key file. Equal identities at two moments mean that
// the file was not changed in between, provided that its last change already
// lay further back than the coarsest file timestamp at the first moment.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

FileIdentity identity_of(const struct stat &info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool operator==(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool operator==(const FileIdentity &a, const FileIdentity &b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}

// Coarsest timestamp granularity of the file systems a store may live on
// (FAT keeps times in steps of two seconds).
constexpr time_t kTimestampGranularity = 2;

// True when a file last changed at `changed` cannot be changed again, from
// `now` on, without its change time moving.
bool settled(const timespec &changed, const timespec &now) {
  const time_t limit = now.tv_sec - kTimestampGranularity;
  return changed.tv_sec < limit || (changed.tv_sec == limit && changed.tv_nsec < now.tv_nsec);
}

// The last key parsed, with what identifies the file bytes it came from.
//
// Parsing a key, and the set-up of its first private-key operation, cost
// about twice the RSA operation itself, and reading the file on every call
// still a few per cent; a stat is far cheaper. So a call first stats the key
// file: when path, device, inode, size, modification and change times equal
// those recorded for the parsed key, and the file had settled when they were
// recorded, the file is unchanged and the parsed key is used. A file changed
// more recently than the timestamp granularity could be rewritten with the
// same size within the same timestamp tick, leaving every field equal; for
// such a file the call reads the bytes and compares their SHA-256 digest
// instead. Either way the key used is the one the file holds, however fast
// the store is re-provisioned under a running program. Only the digest of the
// bytes is kept beside the parsed key, not a copy of them.
class KeyCache {
public:
  // libcrypto cleans up at exit in the reverse order of registration; being
  // registered after it, the cache releases its key before that.
  KeyCache() { OPENSSL_init_crypto(0, nullptr); }
  ~KeyCache() { EVP_PKEY_free(key_); }
  KeyCache(const KeyCache &) = delete;
  KeyCache &operator=(const KeyCache &) = delete;

  // The key parsed from path when its identity alone shows it unchanged.
  Pkey find_unchanged(const std::string &path, const FileIdentity &file) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!settled_ || !(file == file_) || path != path_) {
      return Pkey();
    }
    return share();
  }

  // The key parsed from bytes with this digest; path and file, which hold
  // those bytes now, are recorded for the next call.
  Pkey find_same_bytes(const KeyDigest &digest, const std::string &path, const FileIdentity &file,
                       bool fileSettled) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (key_ == nullptr || CRYPTO_memcmp(digest.data(), digest_.data(), digest.size()) != 0) {
      return Pkey();
    }
    path_ = path;
    file_ = file;
    settled_ = fileSettled;
    return share();
  }

  // Keeps key, parsed from bytes with this digest read from path and file,
  // in place of the last one.
  void keep(EVP_PKEY *key, const KeyDigest &digest, const std::string &path,
            const FileIdentity &file, bool fileSettled) {
    if (EVP_PKEY_up_ref(key) != 1) {
      return;
    }
    Pkey taken(key);
    const std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    EVP_PKEY_free(key_);
    key_ = taken.release();
    digest_ = digest;
    file_ = file;
    settled_ = fileSettled;
  }

private:
  // A reference of the caller's own to the cached key; mutex_ is held.
  Pkey share() {
    if (key_ == nullptr || EVP_PKEY_up_ref(key_) != 1) {
      return Pkey();
    }
    return Pkey(key_);
  }

  std::mutex mutex_;
  EVP_PKEY *key_ = nullptr;
  KeyDigest digest_{};
  std::string path_;
  FileIdentity file_;
  bool settled_ = false; // file_ alone tells whether the file has changed
};

KeyCache &key_cache() {
  static KeyCache cache;
  return cache;
}

// Loads the RSA private key of keyId from the store.
vaultcrypt_status load_private_key(std::uint32_t keyId, Pkey &key) {
  const std::string path = store_path("keys", keyId);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now); // before any look at the file
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    key = key_cache().find_unchanged(path, identity_of(info));
    if (key) {
      return VAULTCRYPT_OK;
    }
  }

  std::vector<std::uint8_t> der;
  const vaultcrypt_status read = read_store_file(path, der, &info);
  if (read != VAULTCRYPT_OK) {
    OPENSSL_cleanse(der.data(), der.size());
    return read == VAULTCRYPT_ERR_NOT_FOUND ? read : VAULTCRYPT_ERR_KEY_UNREADABLE;
  }
  const FileIdentity file = identity_of(info);
  const bool fileSettled = settled(info.st_ctim, now);
  KeyDigest digest{};
  const bool digested =
      EVP_Digest(der.data(), der.size(), digest.data(), nullptr, EVP_sha256(), nullptr) == 1;
  if (digested) {
    key = key_cache().find_same_bytes(digest, path, file, fileSettled);
    if (key) {
      OPENSSL_cleanse(der.data(), der.size());
      return VAULTCRYPT_OK;
    }
  }
  const unsigned char *cursor = der.data();
  // Takes PKCS#8 PrivateKeyInfo as well as a bare PKCS#1 RSAPrivateKey.
  key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
  OPENSSL_cleanse(der.data(), der.size());
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    key.reset();
    return VAULTCRYPT_ERR_KEY_UNREADABLE;
  }
  if (digested) {
    key_cache().keep(key.get(), digest, path, file, fileSettled);
  }
  return VAULTCRYPT_OK;
}

const EVP_MD *digest_of_type(std::uint8_t signatureType) {
  switch (signatureType) {
  case VAULTCRYPT_SIG_SHA1: return EVP_sha1();
  case VAULTCRYPT_SIG_SHA224: return EVP_sha224();
  case VAULTCRYPT_SIG_SHA256: return EVP_sha256();
  case VAULTCRYPT_SIG_SHA384: return EVP_sha384();
  case VAULTCRYPT_SIG_SHA512: return EVP_sha512();
  default: return nullptr;
  }
}

// Copies a finished result into the caller's buffer, or reports the size
// needed when the capacity is too small.
vaultcrypt_status deliver(const std::uint8_t *result, std::size_t size, std::uint8_t *out,
                          std::uint32_t *outLen) {
  if (size > *outLen) {
    *outLen = static_cast<std::uint32_t>(size);
    return VAULTCRYPT_ERR_BUFFER_TOO_SMALL;
  }
  if (size != 0) {
    std::memcpy(out, result, size);
  }
  *outLen = static_cast<std::uint32_t>(size);
  return VAULTCRYPT_OK;
}

} // namespace

extern "C" {

VAULTCRYPT_EXPORT vaultcrypt_status getCertificateFromSecureStorage(std::uint8_t certId,
                                                                   std::uint8_t *cert,
                                                                   std::uint32_t *certLen) {
  if (cert == nullptr || certLen == nullptr) {
    return VAULTCRYPT_ERR_BAD_ARGUMENT;
  }
  try {
    std::vector<std::uint8_t> der;
    const vaultcrypt_status read = read_store_file(store_path("certs", certId), der);
    if (read != VAULTCRYPT_OK) {
      return read;
    }
    return deliver(der.data(), der.size(), cert, certLen);
  } catch (const std::bad_alloc &) {
    return VAULTCRYPT_ERR_STORAGE;
  }
}

VAULTCRYPT_EXPORT vaultcrypt_status signDigestDataWithRsaSsaV15(std::uint32_t keyId,
                                                               const std::uint8_t *digest,
                                                               std::uint8_t signatureType,
                                                               std::uint8_t *signature,
                                                               std::uint32_t *signatureLen) {
  const EVP_MD *md = digest_of_type(signatureType);
  if (digest == nullptr || signature == nullptr || signatureLen == nullptr || md == nullptr) {
    return VAULTCRYPT_ERR_BAD_ARGUMENT;
  }
  try {
    Pkey key;
    const vaultcrypt_status loaded = load_private_key(keyId, key);
    if (loaded != VAULTCRYPT_OK) {
      return loaded;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) {
      return VAULTCRYPT_ERR_OPERATION_FAILED;
    }
    const auto digestLen = static_cast<std::size_t>(EVP_MD_get_size(md));
    std::size_t size = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &size, digest, digestLen) <= 0) {
      return VAULTCRYPT_ERR_OPERATION_FAILED;
    }
    std::vector<std::uint8_t> result(size);
    if (EVP_PKEY_sign(ctx.get(), result.data(), &size, digest, digestLen) <= 0) {
      return VAULTCRYPT_ERR_OPERATION_FAILED;
    }
    return deliver(result.data(), size, signature, signatureLen);
  } catch (const std::exception &) { // no memory, or the key cache could not lock
    return VAULTCRYPT_ERR_OPERATION_FAILED;
  }
}

VAULTCRYPT_EXPORT vaultcrypt_status decryptDataWithRsaEsV15(std::uint32_t keyId,
                                                           const std::uint8_t *input,
                                                           std::uint32_t inputLen,
                                                           std::uint8_t *output,
                                                           std::uint32_t *outputLen) {
  if ((input == nullptr && inputLen != 0) || output == nullptr || outputLen == nullptr) {
    return VAULTCRYPT_ERR_BAD_ARGUMENT;
  }
  try {
    Pkey key;
    const vaultcrypt_status loaded = load_private_key(keyId, key);
    if (loaded != VAULTCRYPT_OK) {
      return loaded;
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
      return VAULTCRYPT_ERR_OPERATION_FAILED;
    }
    // Bad padding must be reported as a failure, not answered with random
    // bytes; libcrypto versions that know implicit rejection get it switched
    // off, older ones ignore the setting.
    EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
    static const std::uint8_t kEmpty[1] = {0};
    const std::uint8_t *in = input != nullptr ? input : kEmpty;
    std::size_t size = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, inputLen) <= 0) {
      return VAULTCRYPT_ERR_OPERATION_FAILED;
    }
    std::vector<std::uint8_t> result(size);
    if (EVP_PKEY_decrypt(ctx.get(), result.data(), &size, in, inputLen) <= 0) {
      OPENSSL_cleanse(result.data(), result.size());
      return VAULTCRYPT_ERR_OPERATION_FAILED;
    }
    const vaultcrypt_status delivered = deliver(result.data(), size, output, outputLen);
    OPENSSL_cleanse(result.data(), result.size());
    return delivered;
  } catch (const std::exception &) { // no memory, or the key cache could not lock
    return VAULTCRYPT_ERR_OPERATION_FAILED;
  }
}

} // extern "C"
