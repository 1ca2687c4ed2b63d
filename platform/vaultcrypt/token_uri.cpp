#include "token_uri.h"

#include <p11-kit/uri.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vaultcrypt::token {

namespace {

constexpr char kScheme[] = "pkcs11:";

// The parts of a URI that locate the token; query attributes other than the
// module path and PIN are p11-kit's business and are ignored.
constexpr auto kUriTypes = static_cast<P11KitUriType>(
    P11_KIT_URI_FOR_OBJECT_ON_TOKEN_AND_MODULE | P11_KIT_URI_FOR_SLOT);

// Longest PIN file line taken; PKCS#11 tokens take far shorter PINs.
constexpr std::size_t kMaxPinFile = 4096;

// p11-kit keeps a parsed pin-value in memory of its own, which it frees
// without wiping: wipe it first.
void wipe_pin_value(p11_kit_uri *uri) {
  const char *value = p11_kit_uri_get_pin_value(uri);
  if (value != nullptr) {
    OPENSSL_cleanse(const_cast<char *>(value), std::strlen(value));
    p11_kit_uri_set_pin_value(uri, nullptr);
  }
}

bool read_pin_file(const char *source, Buffer &pin) {
  std::string path = source;
  if (path.rfind("file:", 0) == 0) {
    path.erase(0, 5);
    if (path.rfind("//", 0) == 0) { // file:///path: empty authority
      path.erase(0, 2);
    }
  }
  if (path.empty() || path[0] != '/') {
    return false;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  Buffer content;
  content.resize(kMaxPinFile);
  std::size_t got = 0;
  bool ok = true;
  while (got < content.size()) {
    const ssize_t n = read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ok = false;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (!ok) {
    return false;
  }
  const auto *end = static_cast<const std::uint8_t *>(std::memchr(content.data(), '\n', got));
  const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - content.data()) : got;
  pin.assign(content.data(), length);
  return true;
}

} // namespace

bool is_token_uri(const std::string &store) { return store.rfind(kScheme, 0) == 0; }

void TokenUri::UriDeleter::operator()(p11_kit_uri *uri) const {
  wipe_pin_value(uri);
  p11_kit_uri_free(uri);
}

TokenUri::TokenUri(const std::string &uri) : uri_(p11_kit_uri_new()) {
  if (!uri_ || p11_kit_uri_parse(uri.c_str(), kUriTypes, uri_.get()) != P11_KIT_URI_OK) {
    return;
  }
  wipe_pin_value(uri_.get());
  const char *modulePath = p11_kit_uri_get_module_path(uri_.get());
  if (modulePath == nullptr || modulePath[0] != '/' || p11_kit_uri_any_unrecognized(uri_.get()) != 0) {
    return;
  }
  modulePath_ = modulePath;
  valid_ = true;
}

TokenUri::~TokenUri() = default;

bool TokenUri::matches_module(const CK_INFO &info) const {
  return p11_kit_uri_match_module_info(uri_.get(), &info) == 1;
}

bool TokenUri::matches_slot(CK_SLOT_ID id, const CK_SLOT_INFO &info) const {
  const CK_SLOT_ID wanted = p11_kit_uri_get_slot_id(uri_.get());
  return (wanted == static_cast<CK_SLOT_ID>(-1) || wanted == id) &&
         p11_kit_uri_match_slot_info(uri_.get(), &info) == 1;
}

bool TokenUri::matches_token(const CK_TOKEN_INFO &info) const {
  return p11_kit_uri_match_token_info(uri_.get(), &info) == 1;
}

bool read_pin(const std::string &uri, Buffer &pin) {
  p11_kit_uri *parsed = p11_kit_uri_new();
  if (parsed == nullptr) {
    return false;
  }
  bool found = false;
  if (p11_kit_uri_parse(uri.c_str(), kUriTypes, parsed) == P11_KIT_URI_OK) {
    const char *value = p11_kit_uri_get_pin_value(parsed);
    const char *source = p11_kit_uri_get_pin_source(parsed);
    if (value != nullptr) {
      pin.assign(reinterpret_cast<const std::uint8_t *>(value), std::strlen(value));
      found = true;
    } else if (source != nullptr) {
      found = read_pin_file(source, pin);
    }
  }
  wipe_pin_value(parsed);
  p11_kit_uri_free(parsed);
  return found;
}

} // namespace vaultcrypt::token
