#include "token_session.h"

#include "token_uri.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace vaultcrypt::token {

namespace {

std::mutex &token_lock() {
  static std::mutex lock;
  return lock;
}

// Never destroyed: the state may still be needed by the exit handler, which
// runs while static objects are being destroyed.
Token &the_token() {
  static Token *token = new Token;
  return *token;
}

bool digest_of(std::initializer_list<std::pair<const void *, std::size_t>> parts,
               std::array<std::uint8_t, 32> &digest) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const auto &part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.first, part.second) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

} // namespace

void finalize_at_exit() {
  const std::lock_guard<std::mutex> lock(token_lock());
  the_token().tear_down();
}

// A forked child has a copy of the parent's state, which is not its own: the
// module's sessions and login belong to the parent. The child neither uses
// nor finalizes it and sets up afresh (C_Initialize in the child). A module
// that starts afresh in a forked child accepts that; one that still answers
// "already initialized" would have the child use the parent's sessions (on a
// TPM the parent's next commands then fail their authorization checks, each
// failure counting towards the lockout), so the token is then unusable in
// the child.
void Token::adopt_process() {
  if (owner_ != 0 && owner_ != getpid()) {
    inheritedModule_ = true;
    ready_ = false;
    initializedHere_ = false;
    sessionOpen_ = false;
    session_ = CK_INVALID_HANDLE;
    loggedIn_ = false;
    keys_.clear();
    owner_ = 0;
  }
}

void Token::tear_down() {
  if (owner_ == getpid() && functions_ != nullptr) {
    if (sessionOpen_) {
      functions_->C_CloseSession(session_);
    }
    if (initializedHere_) {
      functions_->C_Finalize(nullptr);
    }
  }
  ready_ = false;
  initializedHere_ = false;
  sessionOpen_ = false;
  session_ = CK_INVALID_HANDLE;
  loggedIn_ = false;
  loginRequired_ = false;
  keys_.clear();
  functions_ = nullptr;
  owner_ = 0;
}

bool Token::set_up(const std::string &uri) {
  const TokenUri parsed(uri);
  if (!parsed.valid()) {
    return false;
  }
  functions_ = pkcs11::load_module(parsed.module_path());
  if (functions_ == nullptr) {
    return false;
  }
  owner_ = getpid();
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV initialized = functions_->C_Initialize(&args);
  if (initialized == CKR_OK) {
    initializedHere_ = true;
    static bool exitHandler = false;
    if (!exitHandler) {
      // Registered after the module was loaded, so that it runs before the
      // module's own clean-up at exit.
      exitHandler = std::atexit(finalize_at_exit) == 0;
    }
  } else if (initialized != CKR_CRYPTOKI_ALREADY_INITIALIZED || inheritedModule_) {
    return false;
  } // else initialized by another part of this process: used, but left for
    // that part to finalize.


  CK_INFO info{};
  if (functions_->C_GetInfo(&info) != CKR_OK || !parsed.matches_module(info)) {
    return false;
  }
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  for (int attempt = 0; attempt < 3 && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
    CK_ULONG count = 0;
    rv = functions_->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
      return false;
    }
    slots.resize(count);
    rv = functions_->C_GetSlotList(CK_TRUE, slots.data(), &count);
    slots.resize(std::min<CK_ULONG>(count, slots.size()));
  }
  if (rv != CKR_OK) {
    return false;
  }
  // Exactly one token may match: two that fit the URI are not guessed between.
  std::size_t matches = 0;
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO tokenInfo{};
  for (const CK_SLOT_ID candidate : slots) {
    CK_SLOT_INFO slotInfo{};
    CK_TOKEN_INFO candidateToken{};
    if (functions_->C_GetSlotInfo(candidate, &slotInfo) == CKR_OK &&
        (slotInfo.flags & CKF_TOKEN_PRESENT) != 0 && parsed.matches_slot(candidate, slotInfo) &&
        functions_->C_GetTokenInfo(candidate, &candidateToken) == CKR_OK &&
        (candidateToken.flags & CKF_TOKEN_INITIALIZED) != 0 && parsed.matches_token(candidateToken)) {
      ++matches;
      slot = candidate;
      tokenInfo = candidateToken;
    }
  }
  if (matches != 1) {
    return false;
  }
  if (functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK) {
    return false;
  }
  sessionOpen_ = true;
  slot_ = slot;
  loginRequired_ = (tokenInfo.flags & CKF_LOGIN_REQUIRED) != 0;
  if (!digest_of({{tokenInfo.label, sizeof tokenInfo.label},
                  {tokenInfo.serialNumber, sizeof tokenInfo.serialNumber}},
                 tokenIdentity_) ||
      !digest_of({{uri.data(), uri.size()}}, uri_)) {
    return false;
  }
  ready_ = true;
  return true;
}

bool Token::token_changed() {
  CK_TOKEN_INFO info{};
  Digest identity{};
  return functions_->C_GetTokenInfo(slot_, &info) != CKR_OK ||
         !digest_of({{info.label, sizeof info.label}, {info.serialNumber, sizeof info.serialNumber}},
                    identity) ||
         identity != tokenIdentity_;
}

Outcome Token::log_in() {
  if (!loginRequired_ || loggedIn_) {
    return {};
  }
  if (!salted_) {
    if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
      return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};
    }
    salted_ = true;
  }
  Buffer pin;
  Digest attempt{};
  if (currentUri_ == nullptr || !read_pin(*currentUri_, pin) ||
      !digest_of({{salt_.data(), salt_.size()},
                  {tokenIdentity_.data(), tokenIdentity_.size()},
                  {pin.data(), pin.size()}},
                 attempt)) {
    return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};
  }
  for (const Digest &refused : refused_) {
    if (CRYPTO_memcmp(refused.data(), attempt.data(), attempt.size()) == 0) {
      return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};
    }
  }
  // Room for the record first: nothing may stop the refusal being kept.
  refused_.reserve(refused_.size() + 1);
  const CK_RV rv = functions_->C_Login(session_, CKU_USER, pin.data(), pin.size());
  pin.wipe();
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
    loggedIn_ = true;
    return {};
  }
  const Outcome outcome = pkcs11::outcome_of(rv);
  if (!outcome.stale && outcome.status == VAULTCRYPT_ERR_KEY_UNREADABLE) {
    refused_.push_back(attempt);
  }
  return outcome;
}

Outcome Token::find(CK_OBJECT_CLASS objectClass, std::uint8_t id, CK_OBJECT_HANDLE &object) {
  CK_BYTE idByte = id;
  CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                            {CKA_ID, &idByte, sizeof idByte}};
  CK_RV rv = functions_->C_FindObjectsInit(session_, pattern, 2);
  if (rv != CKR_OK) {
    return pkcs11::outcome_of(rv);
  }
  CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
  CK_ULONG count = 0;
  rv = functions_->C_FindObjects(session_, found, 2, &count);
  const CK_RV finished = functions_->C_FindObjectsFinal(session_);
  if (rv == CKR_OK) {
    rv = finished;
  }
  if (rv != CKR_OK) {
    return pkcs11::outcome_of(rv);
  }
  if (count == 0) {
    return {VAULTCRYPT_ERR_NOT_FOUND, false};
  }
  if (count > 1) {
    return {VAULTCRYPT_ERR_STORAGE, false};
  }
  object = found[0];
  return {};
}

Outcome Token::key(std::uint32_t keyId, Key &key) {
  if (keyId > 0xFF) { // CKA_ID is one byte
    return {VAULTCRYPT_ERR_NOT_FOUND, false};
  }
  const auto id = static_cast<std::uint8_t>(keyId);
  // Private keys are private objects: invisible before the login.
  const Outcome loggedIn = log_in();
  if (loggedIn.status != VAULTCRYPT_OK || loggedIn.stale) {
    return loggedIn;
  }
  for (const auto &known : keys_) {
    if (known.first == id) {
      key = known.second;
      return {};
    }
  }
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  const Outcome found = find(CKO_PRIVATE_KEY, id, handle);
  if (found.status != VAULTCRYPT_OK || found.stale) {
    return found;
  }
  CK_KEY_TYPE type = CKK_VENDOR_DEFINED;
  CK_ATTRIBUTE attributes[] = {{CKA_KEY_TYPE, &type, sizeof type}, {CKA_MODULUS, nullptr, 0}};
  const CK_RV rv = functions_->C_GetAttributeValue(session_, handle, attributes, 2);
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
    return pkcs11::outcome_of(rv);
  }
  if (attributes[0].ulValueLen != sizeof type || type != CKK_RSA) {
    return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};
  }
  // Without the modulus, room for the largest keys; a token that needs more
  // says so, and the operation asks again.
  constexpr CK_ULONG kDefaultModulusBytes = 512;
  const CK_ULONG modulus = attributes[1].ulValueLen;
  key.handle = handle;
  key.modulusBytes = modulus != CK_UNAVAILABLE_INFORMATION && modulus != 0 ? modulus : kDefaultModulusBytes;
  keys_.emplace_back(id, key);
  return {};
}

vaultcrypt_status with_token(const std::string &uri,
                             const std::function<Outcome(Token &)> &operation) {
  const std::lock_guard<std::mutex> lock(token_lock());
  Token &token = the_token();
  token.adopt_process();
  Token::Digest wanted{};
  if (!digest_of({{uri.data(), uri.size()}}, wanted)) {
    return VAULTCRYPT_ERR_STORAGE;
  }
  if (!token.ready_ || wanted != token.uri_) {
    token.tear_down();
    if (!token.set_up(uri)) {
      token.tear_down();
      return VAULTCRYPT_ERR_STORAGE;
    }
  }
  token.currentUri_ = &uri;
  struct Forget { // the URI is the caller's, valid for this call only
    Token &token;
    ~Forget() { token.currentUri_ = nullptr; }
  } forget{token};
  try {
    Outcome outcome = operation(token);
    if (!outcome.stale && outcome.status != VAULTCRYPT_OK) {
      outcome.stale = token.token_changed();
    }
    if (outcome.stale) {
      token.tear_down();
      if (!token.set_up(uri)) {
        token.tear_down();
        return VAULTCRYPT_ERR_STORAGE;
      }
      outcome = operation(token);
      if (outcome.stale) {
        token.tear_down();
        return VAULTCRYPT_ERR_STORAGE;
      }
    }
    return outcome.status;
  } catch (...) {
    // An operation may have been left active in the session: start afresh.
    token.tear_down();
    throw;
  }
}

} // namespace vaultcrypt::token
