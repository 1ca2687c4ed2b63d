// The directory store of the stand-in key-store library.
//
// Certificate N is certs/N.der below the store directory, returned byte for
// byte; the private key of key id N is keys/N.der (DER, PKCS#8 or PKCS#1
// RSA). RSA is done with libcrypto. The parsed key is kept between calls for
// as long as the key file is unchanged, so a store that is re-provisioned
// under a running program takes effect with the next call (see KeyCache).
// Store files are read only when they are regular files of a sane size:
// anything else (a FIFO, a device, a huge file) is an unreadable item. A
// store that cannot be used says why on standard error (diagnostics.h).
#include "diagnostics.h"
#include "file_freshness.h"
#include "store.h"
#include "vaultcrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace vaultcrypt::file_store {
namespace {

std::string store_path(const std::string &dir, const char *kind, std::uint32_t id) {
  return dir + '/' + kind + '/' + std::to_string(id) + ".der";
}

// Largest store file read. Certificates and RSA keys are a few KiB; anything
// bigger is no store item, and reading it could take minutes and gigabytes.
constexpr off_t kMaxStoreFileSize = 64 * 1024;

// Tells why the store file at path, below the store folder dir, is not
// there: the folder is missing or no folder, or else the file is missing.
void tell_missing(const std::string &dir, const std::string &path, int error) {
  struct stat folder {};
  if (stat(dir.c_str(), &folder) != 0) {
    tell_once(dir, "store folder: " + error_text(errno));
  } else if (!S_ISDIR(folder.st_mode)) {
    tell_once(dir, "store folder: " + error_text(ENOTDIR));
  } else {
    tell_once(path, error_text(error));
  }
}

// Reads a whole store file, path below the store folder dir. Returns
// VAULTCRYPT_ERR_NOT_FOUND when it does not exist and VAULTCRYPT_ERR_STORAGE
// when it exists but cannot be read, is no regular file or is larger than
// kMaxStoreFileSize; either way the user is told why, once. When info is
// given, it receives the file's status as it was before the read.
vaultcrypt_status read_store_file(const std::string &dir, const std::string &path, Buffer &data,
                                  struct stat *info = nullptr) {
  // Non-blocking, so that a FIFO put in the store cannot hang the open.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      tell_missing(dir, path, error);
      return VAULTCRYPT_ERR_NOT_FOUND;
    }
    tell_once(path, error_text(error));
    return VAULTCRYPT_ERR_STORAGE;
  }
  struct stat own {};
  struct stat &status = info != nullptr ? *info : own;
  const bool statted = fstat(fd, &status) == 0;
  if (!statted || !S_ISREG(status.st_mode) || status.st_size > kMaxStoreFileSize) {
    const int error = errno;
    close(fd);
    tell_once(path, !statted                   ? error_text(error)
                    : !S_ISREG(status.st_mode) ? std::string("not a regular file")
                                               : std::string("larger than 64 KiB"));
    return VAULTCRYPT_ERR_STORAGE;
  }
  // One byte more than the cap tells a file that grew after the fstat.
  data.resize(static_cast<std::size_t>(kMaxStoreFileSize) + 1);
  std::size_t got = 0;
  vaultcrypt_status result = VAULTCRYPT_OK;
  while (got < data.size()) {
    const ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      result = VAULTCRYPT_ERR_STORAGE;
      break;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  const int error = errno;
  close(fd);
  if (result != VAULTCRYPT_OK) {
    tell_once(path, error_text(error));
  } else if (got > static_cast<std::size_t>(kMaxStoreFileSize)) {
    tell_once(path, "larger than 64 KiB");
    result = VAULTCRYPT_ERR_STORAGE;
  }
  data.resize(result == VAULTCRYPT_OK ? got : 0);
  return result;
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
vaultcrypt_status load_private_key(const std::string &dir, std::uint32_t keyId, Pkey &key) {
  const std::string path = store_path(dir, "keys", keyId);
  timespec now{};
  clock_gettime(kFileTimestampClock, &now); // before any look at the file
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    key = key_cache().find_unchanged(path, identity_of(info));
    if (key) {
      return VAULTCRYPT_OK;
    }
  }

  Buffer der;
  const vaultcrypt_status read = read_store_file(dir, path, der, &info);
  if (read != VAULTCRYPT_OK) {
    return read; // absent, or present but unreadable
  }
  const FileIdentity file = identity_of(info);
  const bool fileSettled = settled(info.st_ctim, now, kTimestampGranularity);
  KeyDigest digest{};
  const bool digested =
      EVP_Digest(der.data(), der.size(), digest.data(), nullptr, EVP_sha256(), nullptr) == 1;
  if (digested) {
    key = key_cache().find_same_bytes(digest, path, file, fileSettled);
    if (key) {
      return VAULTCRYPT_OK;
    }
  }
  const unsigned char *cursor = der.data();
  // Takes PKCS#8 PrivateKeyInfo as well as a bare PKCS#1 RSAPrivateKey.
  key.reset(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())));
  if (!key || EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    key.reset();
    tell_once(path, "no RSA private key (DER: PKCS#8 or PKCS#1)");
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

} // namespace

vaultcrypt_status certificate(const std::string &dir, std::uint8_t id, Buffer &out) {
  return read_store_file(dir, store_path(dir, "certs", id), out);
}

vaultcrypt_status sign(const std::string &dir, std::uint32_t keyId, std::uint8_t signatureType,
                       const std::uint8_t *digest, std::size_t digestLen, Buffer &out) {
  const EVP_MD *md = digest_of_type(signatureType);
  if (md == nullptr || static_cast<std::size_t>(EVP_MD_get_size(md)) != digestLen) {
    return VAULTCRYPT_ERR_BAD_ARGUMENT;
  }
  Pkey key;
  const vaultcrypt_status loaded = load_private_key(dir, keyId, key);
  if (loaded != VAULTCRYPT_OK) {
    return loaded;
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) {
    return VAULTCRYPT_ERR_OPERATION_FAILED;
  }
  std::size_t size = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &size, digest, digestLen) <= 0) {
    return VAULTCRYPT_ERR_OPERATION_FAILED;
  }
  out.resize(size);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &size, digest, digestLen) <= 0) {
    return VAULTCRYPT_ERR_OPERATION_FAILED;
  }
  out.resize(size);
  return VAULTCRYPT_OK;
}

vaultcrypt_status decrypt(const std::string &dir, std::uint32_t keyId, const std::uint8_t *input,
                          std::uint32_t inputLen, Buffer &out) {
  Pkey key;
  const vaultcrypt_status loaded = load_private_key(dir, keyId, key);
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
  out.resize(size);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, in, inputLen) <= 0) {
    return VAULTCRYPT_ERR_OPERATION_FAILED;
  }
  out.resize(size);
  return VAULTCRYPT_OK;
}

} // namespace vaultcrypt::file_store
