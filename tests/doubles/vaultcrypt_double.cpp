// Scripted double of the key-store library, for results a real store cannot
// give on demand (a chosen status, a length beyond the capacity).
//
// $VAULTCRYPT_DOUBLE_SCRIPT names a file of lines "<function> <status> <length>",
// <function> being cert, sign or decrypt. Each call takes the next line of its
// own function; a call with no line left returns status 99. On status 0 the
// double writes min(length, capacity) bytes of doubles::pattern_byte(call, i)
// and reports <length>, however large. On any other status it writes nothing.
//
// Each call is appended to $VAULTCRYPT_DOUBLE_LOG, one line:
//   cert id=<id> capacity=<n>
//   sign key=<id> type=<t> capacity=<n> digest=<hex>   (digest as long as the type's)
//   decrypt key=<id> size=<n> capacity=<n> input=<hex>
#include "double_pattern.h"
#include "vaultcrypt.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Response {
  std::uint32_t status;
  std::uint32_t length;
};

struct Script {
  std::map<std::string, std::vector<Response>> responses;
  std::map<std::string, std::size_t> calls;
};

Script &script() {
  static Script loaded = [] {
    Script s;
    const char *path = std::getenv("VAULTCRYPT_DOUBLE_SCRIPT");
    std::ifstream in(path != nullptr ? path : "");
    std::string function;
    unsigned long long status = 0;
    unsigned long long length = 0;
    while (in >> function >> status >> length) {
      s.responses[function].push_back(
          {static_cast<std::uint32_t>(status), static_cast<std::uint32_t>(length)});
    }
    return s;
  }();
  return loaded;
}

void log_line(const std::string &line) {
  const char *path = std::getenv("VAULTCRYPT_DOUBLE_LOG");
  if (path != nullptr) {
    std::ofstream(path, std::ios::app) << line << '\n';
  }
}

std::string hex(const std::uint8_t *bytes, std::uint32_t size) {
  std::string text;
  char digits[3];
  for (std::uint32_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

vaultcrypt_status respond(const char *function, std::uint8_t *out, std::uint32_t *len) {
  Script &s = script();
  const std::size_t call = s.calls[function]++;
  const auto &list = s.responses[function];
  if (call >= list.size()) {
    return 99;
  }
  const Response response = list[call];
  if (response.status != 0) {
    return response.status;
  }
  const std::uint32_t written = response.length < *len ? response.length : *len;
  for (std::uint32_t i = 0; i < written; ++i) {
    out[i] = doubles::pattern_byte(static_cast<std::uint32_t>(call), i);
  }
  *len = response.length;
  return 0;
}

} // namespace

extern "C" {

vaultcrypt_status getCertificateFromSecureStorage(std::uint8_t certId, std::uint8_t *cert,
                                                  std::uint32_t *certLen) {
  log_line("cert id=" + std::to_string(certId) + " capacity=" + std::to_string(*certLen));
  return respond("cert", cert, certLen);
}

vaultcrypt_status signDigestDataWithRsaSsaV15(std::uint32_t keyId, const std::uint8_t *digest,
                                              std::uint8_t signatureType, std::uint8_t *signature,
                                              std::uint32_t *signatureLen) {
  static const std::map<std::uint8_t, std::uint32_t> kDigestSizes = {
      {2, 20}, {3, 28}, {4, 32}, {5, 48}, {6, 64}};
  const auto size = kDigestSizes.find(signatureType);
  log_line("sign key=" + std::to_string(keyId) + " type=" + std::to_string(signatureType) +
           " capacity=" + std::to_string(*signatureLen) +
           " digest=" + hex(digest, size == kDigestSizes.end() ? 0 : size->second));
  return respond("sign", signature, signatureLen);
}

vaultcrypt_status decryptDataWithRsaEsV15(std::uint32_t keyId, const std::uint8_t *input,
                                          std::uint32_t inputLen, std::uint8_t *output,
                                          std::uint32_t *outputLen) {
  log_line("decrypt key=" + std::to_string(keyId) + " size=" + std::to_string(inputLen) +
           " capacity=" + std::to_string(*outputLen) + " input=" + hex(input, inputLen));
  return respond("decrypt", output, outputLen);
}

} // extern "C"
