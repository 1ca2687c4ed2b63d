#include "token_uri.h"

#include <p11-kit/uri.h>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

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
bool safe_for_p11_kit(const std::string &uri, std::string &why) {
  if (uri.find_first_of(kUriWhiteSpace) != std::string::npos) {
    why = "white space";
    return false;
  }
  std::size_t pinValues = 0;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && (i + 2 >= uri.size() || !is_hex(uri[i + 1]) || !is_hex(uri[i + 2]))) {
      why = "a broken percent escape";
      return false;
    }
    const bool attributeStarts =
        i == sizeof kScheme - 1 || (i > 0 && std::strchr(";?&", uri[i - 1]) != nullptr);
    if (attributeStarts && uri.compare(i, 10, "pin-value=") == 0) {
      ++pinValues;
    }
  }
  if (pinValues > 1) {
    why = "more than one pin-value";
    return false;
  }
  return true;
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
bool read_pin_file(const std::string &path, Buffer &pin, std::string &why) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = "PIN file: " + error_text(errno);
    return false;
  }
  struct stat status {};
  const bool statted = fstat(fd, &status) == 0;
  if (!statted || !S_ISREG(status.st_mode) || status.st_size > kMaxPinFile) {
    why = !statted                   ? "PIN file: " + error_text(errno)
          : !S_ISREG(status.st_mode) ? "PIN file: not a regular file"
                                     : "PIN file: larger than 4 KiB";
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
  const int error = errno;
  close(fd);
  if (!ok || got > static_cast<std::size_t>(kMaxPinFile)) {
    why = ok ? "PIN file: larger than 4 KiB" : "PIN file: " + error_text(error);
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
  if (!uri_) {
    problem_ = "no memory to parse it";
    return;
  }
  if (!safe_for_p11_kit(uri, problem_)) {
    return;
  }
  const int parsed = p11_kit_uri_parse(uri.c_str(), kUriTypes, uri_.get());
  wipe_pin_value(uri_.get());
  if (parsed != P11_KIT_URI_OK) {
    problem_ = p11_kit_uri_message(parsed);
    return;
  }
  const char *modulePath = p11_kit_uri_get_module_path(uri_.get());
  if (p11_kit_uri_any_unrecognized(uri_.get()) != 0) {
    problem_ = "an attribute that names an object (object, id, type) or that p11-kit does not know";
  } else if (modulePath == nullptr) {
    problem_ = "no module-path";
  } else if (modulePath[0] != '/') {
    problem_ = "module-path is not absolute";
  } else {
    modulePath_ = modulePath;
    valid_ = true;
  }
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

bool read_pin(const std::string &uri, Buffer &pin, Diagnosis &why) {
  why = {shown_uri(uri), ""};
  if (!safe_for_p11_kit(uri, why.why)) {
    return false;
  }
  p11_kit_uri *parsed = p11_kit_uri_new();
  if (parsed == nullptr) {
    why.why = "no memory to read the PIN";
    return false;
  }
  bool found = false;
  if (p11_kit_uri_parse(uri.c_str(), kUriTypes, parsed) == P11_KIT_URI_OK) {
    const char *value = p11_kit_uri_get_pin_value(parsed);
    const char *source = p11_kit_uri_get_pin_source(parsed);
    if (value != nullptr) {
      pin.assign(reinterpret_cast<const std::uint8_t *>(value), std::strlen(value));
      found = true;
      why.why = "empty pin-value";
    } else if (source != nullptr) {
      const std::string path = pin_file_path(source);
      if (path.empty()) {
        why.why = "pin-source names no local file (file:/absolute/path)";
      } else {
        found = read_pin_file(path, pin, why.why);
        why = {path, found ? "PIN file: empty first line" : why.why};
      }
    } else {
      why.why = "no PIN: neither pin-value nor pin-source";
    }
  }
  wipe_pin_value(parsed);
  p11_kit_uri_free(parsed);
  // An empty PIN is no PIN: a login with it can only fail.
  return found && pin.size() != 0;
}

namespace {

bool is_one_of(std::string_view name, std::initializer_list<const char *> names) {
  for (const char *known : names) {
    if (name == known) {
      return true;
    }
  }
  return false;
}

int hex_digit(char c) {
  return c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Whether text, up to its first '=', starts with "pin" in a spelling a
// reader might take for it: percent escapes decoded, blanks and control
// characters left out, letters of any case.
bool starts_with_pin(std::string_view text) {
  char name[3];
  std::size_t length = 0;
  for (std::size_t i = 0; i < text.size() && text[i] != '=' && length < sizeof name; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      c = static_cast<unsigned char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    }
    if (c > 0x20 && c != 0x7f) {
      name[length++] = static_cast<char>(std::tolower(c));
    }
  }
  return length == sizeof name && std::string_view(name, length) == "pin";
}

// Appends to shown the attributes of part (separated by separator) whose
// names are kept; a kept value is cut at an '&' that starts a PIN's name.
// Nothing of part but what is kept is copied: the rest may hold the PIN.
void append_kept(std::string &shown, std::string_view part, char separator,
                 std::initializer_list<const char *> kept) {
  bool first = true;
  for (std::size_t at = 0; at <= part.size();) {
    const std::size_t end = std::min(part.find(separator, at), part.size());
    std::string_view attribute = part.substr(at, end - at);
    if (is_one_of(attribute.substr(0, attribute.find('=')), kept)) {
      for (std::size_t amp = attribute.find('&'); amp != std::string_view::npos;
           amp = attribute.find('&', amp + 1)) {
        if (starts_with_pin(attribute.substr(amp + 1))) {
          attribute = attribute.substr(0, amp);
          break;
        }
      }
      if (!first) {
        shown += separator;
      }
      shown.append(attribute.data(), attribute.size());
      first = false;
    }
    at = end + 1;
  }
}

} // namespace

std::string shown_uri(const std::string &setting) {
  const std::string_view uri(setting);
  const std::size_t query = std::min(uri.find('?'), uri.size());
  const std::size_t pathStart = std::min(sizeof kScheme - 1, query);
  std::string shown(uri.substr(0, pathStart));
  append_kept(shown, uri.substr(pathStart, query - pathStart), ';',
              {"token", "serial", "model", "manufacturer", "slot-description", "slot-manufacturer", "slot-id",
               "library-description", "library-manufacturer", "library-version"});
  if (query < uri.size()) {
    std::string modules;
    append_kept(modules, uri.substr(query + 1), '&', {"module-path", "module-name"});
    if (!modules.empty()) {
      shown += "?" + modules;
    }
  }
  return shown;
}

} // namespace vaultcrypt::token
