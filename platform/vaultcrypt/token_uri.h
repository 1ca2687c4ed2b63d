// A token named by a PKCS#11 URI (RFC 7512), as $VAULTCRYPT_STORE gives it:
//   pkcs11:token=LABEL[;serial=..;model=..;manufacturer=..;slot-id=N]
//     ?module-path=/absolute/module.so&pin-source=file:/path   (or &pin-value=PIN)
// Parsing and matching are p11-kit's; the PIN file is read here.
#ifndef VAULTCRYPT_TOKEN_URI_H
#define VAULTCRYPT_TOKEN_URI_H

#include "store.h"

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>

struct p11_kit_uri;

namespace vaultcrypt::token {

// True when a store setting names a token rather than a directory.
bool is_token_uri(const std::string &store);

class TokenUri {
public:
  // Parses uri; valid() tells whether it is usable: a PKCS#11 URI that
  // p11-kit reads, with nothing in its path that p11-kit does not know, and
  // an absolute module-path. The PIN is not kept (see read_pin).
  explicit TokenUri(const std::string &uri);
  ~TokenUri();
  TokenUri(const TokenUri &) = delete;
  TokenUri &operator=(const TokenUri &) = delete;

  bool valid() const { return valid_; }
  const std::string &module_path() const { return modulePath_; }

  // Whether the module, slot and token that these describe are the ones named.
  bool matches_module(const CK_INFO &info) const;
  bool matches_slot(CK_SLOT_ID id, const CK_SLOT_INFO &info) const;
  bool matches_token(const CK_TOKEN_INFO &info) const;

private:
  struct UriDeleter {
    void operator()(p11_kit_uri *uri) const;
  };
  std::unique_ptr<p11_kit_uri, UriDeleter> uri_;
  std::string modulePath_;
  bool valid_ = false;
};

// The PIN that uri gives: its pin-value, or the first line of the file that
// its pin-source names (file:/absolute/path or /absolute/path; the newline
// that ends the line is not part of the PIN). False when there is neither,
// or the file cannot be read. The PIN is only ever held in pin, which wipes
// itself; p11-kit's own copy of a pin-value is wiped before it is freed.
bool read_pin(const std::string &uri, Buffer &pin);

} // namespace vaultcrypt::token

#endif
