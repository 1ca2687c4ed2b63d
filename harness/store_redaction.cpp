// The redaction of the key store setting: a PKCS#11 URI without its PIN.
#include "store_redaction.h"

#include <algorithm>
#include <string>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Whether a URI attribute ("name=value", or a bare name) names a PIN. p11-kit
// takes "pin-value" and "pin-source", and "pinfile" as another name for
// "pin-source", in the path as in the query, and reads a name with blanks
// and line breaks left out; the name is matched more loosely than that, with
// percent escapes decoded, every blank and control character left out and
// letters of any case, so that no spelling of these names that any reader of
// the URI might take for them keeps its value.
bool names_a_pin(const std::string &attribute) {
  const std::string name = attribute.substr(0, attribute.find('='));
  std::string key;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
      c = static_cast<unsigned char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    }
    if (c <= 0x20 || c == 0x7f) {
      continue;
    }
    key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return key == "pin-value" || key == "pin-source" || key == "pinfile";
}

// Where a kept path attribute's value holds an '&' that starts something
// naming a PIN ("token=T&pin-value=1"): the position of that '&', or npos.
// p11-kit reads such a value as one label, but the '&' is more likely a slip
// for ';' than part of a label.
std::size_t pin_slip(const std::string &attribute) {
  for (std::size_t amp = attribute.find('&'); amp != std::string::npos;) {
    const std::size_t next = attribute.find('&', amp + 1);
    if (names_a_pin(attribute.substr(amp + 1, next == std::string::npos ? next : next - amp - 1))) {
      return amp;
    }
    amp = next;
  }
  return std::string::npos;
}

} // namespace

std::string report_store_name(const std::string &store) {
  // The query, the part from the first '?' on, is left out whole: it names
  // the module and may hold the PIN, and p11-kit ignores attributes there
  // that it does not know, whatever they hold.
  const std::string path = store.substr(0, store.find('?'));
  // The path's attributes follow the scheme ("pkcs11:") and are separated by
  // ';' alone (RFC 7512): a raw '&' or '=' is part of a value, so a PIN
  // attribute goes whole, whatever it holds. A part without '=' is no
  // attribute: it is the rest of the value before it, cut by a raw ';' that
  // should have been percent-encoded, and goes with it.
  const std::size_t colon = path.find(':');
  const std::size_t start = colon == std::string::npos ? 0 : colon + 1;
  std::string name = path.substr(0, start);
  bool first = true;
  bool inPin = false; // the part before ended in a PIN
  for (std::size_t at = start;;) {
    const std::size_t end = std::min(path.find(';', at), path.size());
    const std::string attribute = path.substr(at, end - at);
    const bool pin = names_a_pin(attribute);
    const bool rest = !pin && attribute.find('=') == std::string::npos;
    if (pin) {
      inPin = true;
    } else if (!(rest && inPin)) {
      const std::size_t slip = pin_slip(attribute);
      if (!first) {
        name += ';';
      }
      name += attribute.substr(0, slip);
      first = false;
      inPin = slip != std::string::npos;
    }
    if (end == path.size()) {
      break;
    }
    at = end + 1;
  }
  return name;
}
