#include "token_uri.h"

#include <p11-kit/uri.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vaultcrypt::token {

namespace {

constexpr char kScheme[] = "pkcs11:";

// The parts of a URI that locate the token. Object attributes are not among
// them: p11-kit then counts them as unrecognized, which makes the URI
// unusable. Query attributes other than the module path and PIN are
// p11-kit's business and are ignored.
constexpr auto kUriTypes =
    static_cast<P11KitUriType>(P11_KIT_URI_FOR_TOKEN | P11_KIT_URI_FOR_MODULE | P11_KIT_URI_FOR_SLOT);

// White space that p11-kit strips from a URI before parsing it.
constexpr char kUriWhiteSpace[] = " \n\r\v";

// Largest PIN file read; PKCS#11 tokens take far shorter PINs.
constexpr off_t kMaxPinFile = 4096;

// p11-kit keeps a parsed pin-value in memory of its own, which it frees
// without wiping: wipe it first.
void wipe_pin_value(p11_kit_uri *uri) {
  const char *value = p11_kit_uri_get_pin_value(uri);
  if (value != nullptr) {
    OPENSSL_cleanse(const_cast<char *>(value), std::strlen(value));
    p11_kit_uri_set_pin_value(uri, nullptr);
  }
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether p11-kit may be given uri without freeing a copy of its PIN
// unwiped: no white space (stripped in a copy of the whole URI), every
// percent sign followed by two hex digits (a broken escape makes p11-kit
// free the partly decoded value) and at most one pin-value (p11-kit frees
// an earlier one when it meets the next).
bool safe_for_p11_kit(const std::string &uri) {
  if (uri.find_first_of(kUriWhiteSpace) != std::string::npos) {
    return false;
  }
  std::size_t pinValues = 0;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && (i + 2 >= uri.size() || !is_hex(uri[i + 1]) || !is_hex(uri[i + 2]))) {
      return false;
    }
    const bool attributeStarts =
        i == sizeof kScheme - 1 || (i > 0 && std::strchr(";?&", uri[i - 1]) != nullptr);
    if (attributeStarts && uri.compare(i, 10, "pin-value=") == 0) {
      ++pinValues;
    }
  }
  return pinValues <= 1;
}

// The path that a pin-source names: file:/path, file:///path,
// file://localhost/path (RFC 8089) or /path; empty for anything else.
std::string pin_file_path(const std::string &source) {
  std::string path = source;
  if (path.rfind("file:", 0) == 0) {
    path.erase(0, 5);
    if (path.rfind("//", 0) == 0) {
      const std::size_t pathStart = path.find('/', 2);
      const std::string host = path.substr(2, pathStart == std::string::npos ? pathStart : pathStart - 2);
      if (pathStart == std::string::npos || (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0)) {
        return {};
      }
      path.erase(0, pathStart);
    }
  }
  return !path.empty() && path[0] == '/' ? path : std::string();
}

// The first line of a regular file of at most kMaxPinFile bytes. Opened
// without blocking, so that a FIFO cannot hang the call (with the library's
// lock held), and never as a controlling terminal (a session leader without
// one would otherwise acquire a terminal named here, and with it its
// signals); a FIFO or a device is refused unread (the device's bytes might
// otherwise be sent as a PIN, each try counting towards a lockout).
bool read_pin_file(const std::string &path, Buffer &pin) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > kMaxPinFile) {
    close(fd);
    return false;
  }
  Buffer content;
  content.resize(static_cast<std::size_t>(kMaxPinFile) + 1); // one more tells a file that grew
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
  if (!ok || got > static_cast<std::size_t>(kMaxPinFile)) {
    return false;
  }
  const auto *end = static_cast<const std::uint8_t *>(std::memchr(content.data(), '\n', got));
  const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - content.data()) : got;
  pin.assign(content.data(), length);
  return true;
}

} // namespace

bool is_token_uri(const char *store) { return std::strncmp(store, kScheme, sizeof kScheme - 1) == 0; }

void copy_store_setting(const char *raw, std::string &setting) {
  const bool token = is_token_uri(raw);
  setting.reserve(std::strlen(raw));
  for (const char *c = raw; *c != '\0'; ++c) {
    if (!token || std::strchr(kUriWhiteSpace, *c) == nullptr) {
      setting.push_back(*c);
    }
  }
}

void TokenUri::UriDeleter::operator()(p11_kit_uri *uri) const {
  wipe_pin_value(uri);
  p11_kit_uri_free(uri);
}

TokenUri::TokenUri(const std::string &uri) : uri_(p11_kit_uri_new()) {
  if (!uri_ || !safe_for_p11_kit(uri) ||
      p11_kit_uri_parse(uri.c_str(), kUriTypes, uri_.get()) != P11_KIT_URI_OK) {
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

bool TokenUri::matches_slot_id(CK_SLOT_ID id) const {
  const CK_SLOT_ID wanted = p11_kit_uri_get_slot_id(uri_.get());
  return wanted == static_cast<CK_SLOT_ID>(-1) || wanted == id;
}

bool TokenUri::matches_slot(const CK_SLOT_INFO &info) const {
  return p11_kit_uri_match_slot_info(uri_.get(), &info) == 1;
}

bool TokenUri::matches_token(const CK_TOKEN_INFO &info) const {
  return p11_kit_uri_match_token_info(uri_.get(), &info) == 1;
}

bool read_pin(const std::string &uri, Buffer &pin) {
  if (!safe_for_p11_kit(uri)) {
    return false;
  }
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
      const std::string path = pin_file_path(source);
      found = !path.empty() && read_pin_file(path, pin);
    }
  }
  wipe_pin_value(parsed);
  p11_kit_uri_free(parsed);
  // An empty PIN is no PIN: a login with it can only fail.
  return found && pin.size() != 0;
}

} // namespace vaultcrypt::token
