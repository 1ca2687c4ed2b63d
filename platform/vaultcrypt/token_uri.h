// A token named by a PKCS#11 URI (RFC 7512), as $VAULTCRYPT_STORE gives it:
//   pkcs11:token=LABEL[;serial=..;model=..;manufacturer=..;slot-id=N]
//     ?module-path=/absolute/module.so&pin-source=file:/path   (or &pin-value=PIN)
// The URI names a token, never an object: certificates and keys are chosen
// by the caller's ids, so object attributes (object, id, type) make it
// unusable. Parsing and matching are p11-kit's; the PIN file is read here.
#ifndef VAULTCRYPT_TOKEN_URI_H
#define VAULTCRYPT_TOKEN_URI_H

#include "diagnostics.h"
#include "store.h"

#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>

struct p11_kit_uri;

namespace vaultcrypt::token {

// True when a store setting names a token rather than a directory.
bool is_token_uri(const char *store);

// Copies the store setting raw into setting, which is empty and which its
// owner wipes: a token URI without the white space that p11-kit ignores
// (blank, newline, carriage return, vertical tab; RFC 3986, appendix C),
// since p11-kit strips it in a copy of the whole URI, PIN included, that it
// frees unwiped. The copy is made in one allocation, so that growing leaves
// no copy behind.
void copy_store_setting(const char *raw, std::string &setting);

class TokenUri {
public:
  // Parses uri; valid() tells whether it is usable: a PKCS#11 URI that
  // p11-kit reads, with nothing in its path but token, slot and module
  // attributes, at most one pin-value, and an absolute module-path. The PIN
  // is not kept (see read_pin).
  explicit TokenUri(const std::string &uri);
  ~TokenUri();
  TokenUri(const TokenUri &) = delete;
  TokenUri &operator=(const TokenUri &) = delete;

  bool valid() const { return valid_; }
  // Why the URI is not usable; empty when it is.
  const std::string &problem() const { return problem_; }
  const std::string &module_path() const { return modulePath_; }

  // Whether the module, slot and token that these describe are the ones named.
  bool matches_module(const CK_INFO &info) const;
  bool matches_slot_id(CK_SLOT_ID id) const;
  bool matches_slot(const CK_SLOT_INFO &info) const;
  bool matches_token(const CK_TOKEN_INFO &info) const;

private:
  struct UriDeleter {
    void operator()(p11_kit_uri *uri) const;
  };
  std::unique_ptr<p11_kit_uri, UriDeleter> uri_;
  std::string modulePath_;
  std::string problem_;
  bool valid_ = false;
};

// The token URI of a store setting as the library's lines on standard error
// show it: the scheme, the path attributes that describe a token, slot or
// module library (token, serial, model, manufacturer, slot-*, library-*)
// and the query's module-path and module-name, each as written; nothing
// else, so no PIN attribute, nor an attribute that p11-kit would not know
// (which may be the rest of a PIN cut by a raw ';'). A kept value is cut
// where it holds '&' followed by something that names a PIN (a slip for
// ';' in "token=T&pin-value=1", which p11-kit reads as one label).
std::string shown_uri(const std::string &setting);

// The PIN that uri gives: its pin-value, or the first line of the file that
// its pin-source names (file:/absolute/path, file:///absolute/path,
// file://localhost/absolute/path or /absolute/path; the newline that ends
// the line is not part of the PIN). The file must be a regular file of at
// most 4 KiB: a FIFO or a device is not read. False when there is no PIN,
// the PIN is empty, or the file cannot be read so. The library holds the PIN
// only in pin, which wipes itself, and wipes p11-kit's decoded pin-value
// before it is freed. A URI that would make p11-kit free a copy of the PIN
// unwiped (white space in it, a second pin-value, a broken percent escape
// after the PIN) never reaches p11-kit: copy_store_setting and the URI's own
// check see to that. When there is no PIN, why says why: the PIN file's
// path with the reason it cannot be read, or what is wrong in the URI.
bool read_pin(const std::string &uri, Buffer &pin, Diagnosis &why);

} // namespace vaultcrypt::token

#endif
