#include "token_session.h"

#include "token_uri.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <p11-kit/p11-kit.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

namespace vaultcrypt::token {

void after_fork_in_child();

namespace {

using Digest = std::array<std::uint8_t, 32>;

// How long a call goes on trying a set-up, and an operation whose state
// went stale (a login that failed for a reason other than the PIN among
// them), and the waits between tries: the first short, each next one
// twice as long up to the longest. A token that another process is
// rewriting (a SoftHSM2 token in files, used by parallel processes) may
// for that moment be missing from the slot list, fail to report on itself
// or refuse a login with an error; on a loaded machine that moment lasts
// tens of milliseconds, now and then a few hundred.
constexpr std::chrono::milliseconds kTryingFor{2000};
constexpr std::chrono::milliseconds kFirstWait{5};
constexpr std::chrono::milliseconds kLongestWait{500};

// The PIN goes to the token at most this many times in one call, whatever
// the token answers: a module that reported a wrong PIN with another code
// would otherwise have it presented at every try (on a TPM each wrong PIN
// counts towards the lockout). A try after a failed login waits at least
// the pause, which doubles after each: logins at 0, 0.25, 0.75 and 1.75 s
// cover the moment a token is rewritten (up to half a second measured).
constexpr int kMostLoginsPerCall = 4;
constexpr std::chrono::milliseconds kFirstLoginPause{250};

// Bounds of what a module reports, beyond which it misreports: slots with
// a token, and an RSA modulus (16384 bits).
constexpr CK_ULONG kMaxSlots = 1024;
constexpr CK_ULONG kMaxModulusBytes = 16384 / 8;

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

// Whether this thread holds the lock: a module that forks within a call of
// this thread (to start a helper, say) must not have the fork wait for it.
thread_local bool holdingLock = false;
// Whether the fork in progress on this thread took the lock.
thread_local bool lockedForFork = false;

class TokenLock {
public:
  TokenLock() {
    token_lock().lock();
    holdingLock = true;
  }
  ~TokenLock() {
    holdingLock = false;
    token_lock().unlock();
  }
  TokenLock(const TokenLock &) = delete;
  TokenLock &operator=(const TokenLock &) = delete;
};

// A fork waits until no other thread is inside a call, so that the child
// does not inherit the lock held by a thread that it does not have.
void before_fork() {
  lockedForFork = !holdingLock;
  if (lockedForFork) {
    token_lock().lock();
  }
}

void after_fork_in_parent() {
  if (lockedForFork) {
    token_lock().unlock();
  }
}

bool fork_handlers_registered() {
  static const bool registered = [] {
    token_lock(); // both made before any handler can need them
    the_token();
    return pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  }();
  return registered;
}

bool digest_of(std::initializer_list<std::pair<const void *, std::size_t>> parts, Digest &digest) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (const auto &part : parts) {
    ok = ok && EVP_DigestUpdate(ctx, part.first, part.second) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// What tells one token from another: its label and serial number.
Token::Identity identity_of(const CK_TOKEN_INFO &info) {
  Token::Identity identity;
  std::memcpy(identity.label.data(), info.label, sizeof info.label);
  std::memcpy(identity.serialNumber.data(), info.serialNumber, sizeof info.serialNumber);
  return identity;
}

void pause_for(std::chrono::nanoseconds time) {
  timespec left{static_cast<time_t>(time.count() / 1000000000), static_cast<long>(time.count() % 1000000000)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

} // namespace

Tries::Tries(std::chrono::milliseconds time)
    : deadline_(std::chrono::steady_clock::now() + time), nextWait_(kFirstWait) {}

bool Tries::wait(std::chrono::milliseconds atLeast) {
  const auto left = deadline_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    return false;
  }
  pause_for(std::min<std::chrono::nanoseconds>(std::max(nextWait_, atLeast), left));
  nextWait_ = std::min<std::chrono::milliseconds>(nextWait_ * 2, kLongestWait);
  return true;
}

// The child has no thread but this one: the lock is free again, and the
// state is the parent's.
void after_fork_in_child() {
  if (lockedForFork) {
    the_token().adopt_process();
    token_lock().unlock();
  }
}

// Exit handlers run in the reverse order of their registration, and a
// module registers its own clean-up (static destructors, atexit) when it is
// loaded. The handler is registered again after the first set-up with each
// module (each library loaded, however many function lists it hands out),
// so that it runs before the clean-up of every module that the process has
// used; the runs after the first find nothing to do.
void Token::finalize_before_module_exits() {
  if (std::find(modulesSeen_.begin(), modulesSeen_.end(), library_) != modulesSeen_.end()) {
    return;
  }
  modulesSeen_.reserve(modulesSeen_.size() + 1); // before the registration: it cannot be undone
  if (std::atexit(finalize_at_exit) == 0) {
    modulesSeen_.push_back(library_);
  }
}

void finalize_at_exit() {
  const TokenLock lock;
  Token &token = the_token();
  token.tear_down();
  token.finalizedAtExit_ = true;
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
  library_ = nullptr;
  owner_ = 0;
}

Token::SetUp Token::set_up(const std::string &uri) {
  const TokenUri parsed(uri);
  if (!parsed.valid()) {
    note_token("unusable PKCS#11 URI: " + parsed.problem());
    return SetUp::Unusable;
  }
  modulePath_ = parsed.module_path();
  std::string notLoaded;
  const pkcs11::Module module = pkcs11::load_module(modulePath_, notLoaded);
  functions_ = module.functions;
  library_ = module.library;
  if (functions_ == nullptr) {
    note_module(notLoaded);
    return SetUp::Unusable;
  }
  owner_ = getpid();
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  const CK_RV initialized = functions_->C_Initialize(&args);
  if (initialized == CKR_OK) {
    initializedHere_ = true;
  } else if (initialized != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    note_module(pkcs11::failure_text("C_Initialize", initialized));
    return SetUp::Failed;
  } else if (inheritedModule_) {
    note_module("does not start afresh in a forked child (C_Initialize: " +
                std::string(p11_kit_strerror(initialized)) + ")");
    return SetUp::Unusable;
  }
  // Otherwise initialized by another part of this process: used, but left
  // for that part to finalize.
  finalize_before_module_exits();

  CK_INFO info{};
  const CK_RV told = functions_->C_GetInfo(&info);
  if (told != CKR_OK) {
    note_module(pkcs11::failure_text("C_GetInfo", told));
    return SetUp::Failed;
  }
  if (!parsed.matches_module(info)) {
    note_token("the module does not fit the URI's library attributes");
    return SetUp::Unusable;
  }
  // A count beyond the bound, or more slots than there was room for, is a
  // module that misreports: nothing is allocated from it.
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  for (int attempt = 0; attempt < 3 && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
    CK_ULONG count = 0;
    rv = functions_->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) {
      note_module(pkcs11::failure_text("C_GetSlotList", rv));
      return SetUp::Failed;
    }
    if (count > kMaxSlots) {
      misreport(std::to_string(count) + " slots, more than 1024");
      return SetUp::Unusable;
    }
    if (count == 0) { // a null list would be a size query
      slots.clear();
      break;
    }
    slots.resize(count);
    CK_ULONG filled = count;
    rv = functions_->C_GetSlotList(CK_TRUE, slots.data(), &filled);
    if (rv == CKR_OK && filled > count) {
      misreport("more slots than there was room for");
      return SetUp::Unusable;
    }
    slots.resize(rv == CKR_OK ? filled : 0);
  }
  if (rv != CKR_OK) {
    note_module(pkcs11::failure_text("C_GetSlotList", rv));
    return SetUp::Failed;
  }
  // Exactly one token may match: two that fit the URI are not guessed
  // between. A slot or token that cannot tell about itself may be the one,
  // or a second one: the search has failed.
  std::size_t matches = 0;
  CK_SLOT_ID slot = 0;
  CK_TOKEN_INFO tokenInfo{};
  for (const CK_SLOT_ID candidate : slots) {
    if (!parsed.matches_slot_id(candidate)) {
      continue;
    }
    CK_SLOT_INFO slotInfo{};
    const CK_RV slotTold = functions_->C_GetSlotInfo(candidate, &slotInfo);
    if (slotTold != CKR_OK) {
      note_token(pkcs11::failure_text("C_GetSlotInfo", slotTold));
      return SetUp::Failed;
    }
    if ((slotInfo.flags & CKF_TOKEN_PRESENT) == 0 || !parsed.matches_slot(slotInfo)) {
      continue;
    }
    CK_TOKEN_INFO candidateToken{};
    const CK_RV tokenTold = functions_->C_GetTokenInfo(candidate, &candidateToken);
    if (tokenTold != CKR_OK) {
      note_token(pkcs11::failure_text("C_GetTokenInfo", tokenTold));
      return SetUp::Failed;
    }
    if ((candidateToken.flags & CKF_TOKEN_INITIALIZED) != 0 && parsed.matches_token(candidateToken)) {
      ++matches;
      slot = candidate;
      tokenInfo = candidateToken;
    }
  }
  if (matches > 1) {
    note_token(std::to_string(matches) + " tokens fit the URI");
    return SetUp::Unusable;
  }
  if (matches == 0) { // perhaps only for the moment
    note_token("no token fits the URI");
    return SetUp::Failed;
  }
  const CK_RV opened = functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session_);
  if (opened != CKR_OK) {
    note_token(pkcs11::failure_text("C_OpenSession", opened));
    return SetUp::Failed;
  }
  sessionOpen_ = true;
  slot_ = slot;
  loginRequired_ = (tokenInfo.flags & CKF_LOGIN_REQUIRED) != 0;
  tokenIdentity_ = identity_of(tokenInfo);
  if (!digest_of({{uri.data(), uri.size()}}, uri_)) {
    note_token("no digest of the setting (libcrypto failed)");
    return SetUp::Failed;
  }
  ready_ = true;
  return SetUp::Ready;
}

Token::SetUp Token::start(const std::string &uri, Tries &tries) {
  for (;;) {
    tear_down();
    const SetUp result = set_up(uri);
    if (result == SetUp::Ready) {
      return result;
    }
    if (result == SetUp::Unusable || !tries.wait()) {
      tear_down();
      return result;
    }
  }
}

void Token::note_token(const std::string &why) {
  diagnosis_ = {currentUri_ != nullptr ? shown_uri(*currentUri_) : std::string("pkcs11:"), why};
}

void Token::note_module(const std::string &why) { diagnosis_ = {modulePath_, why}; }

Outcome Token::failed(const char *function, CK_RV rv) {
  note_token(pkcs11::failure_text(function, rv));
  return pkcs11::outcome_of(rv);
}

Outcome Token::misreport(const std::string &what) {
  note_module("the module misreports: " + what);
  return {VAULTCRYPT_ERR_STORAGE, false};
}

bool Token::token_changed() {
  CK_TOKEN_INFO info{};
  return functions_->C_GetTokenInfo(slot_, &info) != CKR_OK || identity_of(info) != tokenIdentity_;
}

bool Token::pin_record(CK_USER_TYPE user, const Buffer &pin, Digest &record) {
  if (!salted_) {
    if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
      return false;
    }
    salted_ = true;
  }
  return digest_of({{salt_.data(), salt_.size()},
                    {tokenIdentity_.label.data(), tokenIdentity_.label.size()},
                    {tokenIdentity_.serialNumber.data(), tokenIdentity_.serialNumber.size()},
                    {&user, sizeof user},
                    {pin.data(), pin.size()}},
                   record);
}

Outcome Token::log_in(CK_USER_TYPE user) {
  if (user == CKU_USER && (!loginRequired_ || loggedIn_)) {
    return {};
  }
  Buffer pin;
  Diagnosis noPin;
  if (currentUri_ == nullptr || !read_pin(*currentUri_, pin, noPin)) {
    diagnosis_ = noPin;
    return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};
  }
  if (refusalUnrecorded_) {
    note_token(refusal_);
    return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};
  }
  // Records are made, and compared, only once a PIN has been refused: a
  // login with no refusal behind it draws no salt and makes no digest.
  if (!refused_.empty()) {
    Digest tried{};
    if (!pin_record(user, pin, tried)) {
      note_token("no record of the PIN (libcrypto failed): it is not sent");
      return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};
    }
    for (const Digest &refused : refused_) {
      if (CRYPTO_memcmp(refused.data(), tried.data(), tried.size()) == 0) {
        note_token(refusal_);
        return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};
      }
    }
  }
  if (logins_ >= kMostLoginsPerCall) { // not reached: the last one allowed ends the call
    return {VAULTCRYPT_ERR_STORAGE, false};
  }
  // Room for the record first: nothing may stop the refusal being kept.
  refused_.reserve(refused_.size() + 1);
  refusal_.reserve(160);
  ++logins_;
  CK_RV rv = functions_->C_Login(session_, user, pin.data(), pin.size());
  if (pkcs11::pin_refused(rv)) {
    Digest tried{};
    if (pin_record(user, pin, tried)) {
      refused_.push_back(tried);
    } else {
      refusalUnrecorded_ = true;
    }
    refusal_ = "the token refused the PIN (" + pkcs11::failure_text("C_Login", rv) +
               "): this process does not send it again";
  }
  pin.wipe();
  if (rv == CKR_USER_ALREADY_LOGGED_IN && user == CKU_USER) {
    // Another part of this process logged in, or so the module says: the
    // session's state tells.
    CK_SESSION_INFO info{};
    rv = functions_->C_GetSessionInfo(session_, &info);
    if (rv == CKR_OK && info.state != CKS_RO_USER_FUNCTIONS && info.state != CKS_RW_USER_FUNCTIONS) {
      rv = CKR_GENERAL_ERROR;
    }
  }
  if (rv == CKR_OK) {
    loggedIn_ = loggedIn_ || user == CKU_USER;
    loginFailed_ = false;
    return {};
  }
  if (pkcs11::pin_refused(rv)) {
    note_token(refusal_);
    return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};
  }
  // Any other failure may pass with a fresh set-up: SoftHSM2, for one, may
  // have read its token while another process rewrote it, and then takes
  // the PIN for not initialized, or fails, until it is initialized again.
  // A PIN that the token has not set up is no usable PIN; anything else is
  // the token's fault. The last login that the call may send ends it.
  loginFailed_ = true;
  loginsSpent_ = logins_ >= kMostLoginsPerCall;
  note_token(pkcs11::failure_text("C_Login", rv) +
             (loginsSpent_ ? " (" + std::to_string(logins_) + " logins in one call)" : std::string()));
  return {rv == CKR_USER_PIN_NOT_INITIALIZED ? VAULTCRYPT_ERR_KEY_UNREADABLE : VAULTCRYPT_ERR_STORAGE,
          !loginsSpent_};
}

Outcome Token::find(CK_OBJECT_CLASS objectClass, std::uint8_t id, CK_OBJECT_HANDLE &object) {
  CK_BYTE idByte = id;
  CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                            {CKA_ID, &idByte, sizeof idByte}};
  CK_RV rv = functions_->C_FindObjectsInit(session_, pattern, 2);
  if (rv != CKR_OK) {
    note_token(pkcs11::failure_text("C_FindObjectsInit", rv));
    return pkcs11::storage_fault(rv);
  }
  CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
  CK_ULONG count = 0;
  rv = functions_->C_FindObjects(session_, found, 2, &count);
  const CK_RV finished = functions_->C_FindObjectsFinal(session_);
  if (rv == CKR_OK) {
    rv = finished;
  }
  char object_named[48];
  std::snprintf(object_named, sizeof object_named, "%s with CKA_ID %02x",
                objectClass == CKO_CERTIFICATE ? "certificate" : "private key", static_cast<unsigned>(id));
  if (count > 2) {
    misreport(std::to_string(count) + " objects found, more than asked for");
    return {VAULTCRYPT_ERR_STORAGE, false};
  }
  if (rv != CKR_OK) {
    note_token(pkcs11::failure_text("C_FindObjects", rv));
    return pkcs11::storage_fault(rv);
  }
  if (count == 0) {
    note_token(std::string("no ") + object_named + " on the token");
    return {VAULTCRYPT_ERR_NOT_FOUND, false};
  }
  if (count > 1) {
    note_token(std::string("more than one ") + object_named + " on the token");
    return {VAULTCRYPT_ERR_STORAGE, false};
  }
  object = found[0];
  return {};
}

Outcome Token::session_logged_in(bool &loggedIn) {
  CK_SESSION_INFO info{};
  const CK_RV rv = functions_->C_GetSessionInfo(session_, &info);
  if (rv != CKR_OK) {
    note_token(pkcs11::failure_text("C_GetSessionInfo", rv));
    return pkcs11::storage_fault(rv);
  }
  loggedIn = info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS;
  return {};
}

Outcome Token::find_private_key(std::uint8_t id, CK_OBJECT_HANDLE &handle) {
  Outcome found = find(CKO_PRIVATE_KEY, id, handle);
  if (found.status != VAULTCRYPT_ERR_NOT_FOUND || found.stale || !loggedIn_) {
    return found;
  }
  // Private keys are invisible without a login. The login this process
  // holds may not be in force: a module that claimed one it did not make,
  // or one lost behind the library's back (the token initialized anew by
  // another process). The session's state tells; then one login more.
  bool inForce = false;
  Outcome checked = session_logged_in(inForce);
  if (checked.status != VAULTCRYPT_OK || inForce) {
    return checked.status != VAULTCRYPT_OK ? checked : found;
  }
  loggedIn_ = false;
  const Outcome loggedIn = log_in(CKU_USER);
  if (loggedIn.status != VAULTCRYPT_OK || loggedIn.stale) {
    return loggedIn;
  }
  found = find(CKO_PRIVATE_KEY, id, handle);
  if (found.status != VAULTCRYPT_ERR_NOT_FOUND || found.stale) {
    return found;
  }
  checked = session_logged_in(inForce);
  if (checked.status != VAULTCRYPT_OK) {
    return checked;
  }
  // A second login that the module claims and does not keep: it cannot say
  // whether the key is there.
  return inForce ? found : misreport("a login that it claims and does not keep");
}

Outcome Token::key(std::uint32_t keyId, Key &key) {
  if (keyId > 0xFF) { // CKA_ID is one byte
    note_token("no private key " + std::to_string(keyId) + ": a CKA_ID here is one byte");
    return {VAULTCRYPT_ERR_NOT_FOUND, false};
  }
  const auto id = static_cast<std::uint8_t>(keyId);
  // Private keys are private objects: invisible before the login.
  const Outcome loggedIn = log_in(CKU_USER);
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
  const Outcome found = find_private_key(id, handle);
  if (found.status != VAULTCRYPT_OK || found.stale) {
    return found;
  }
  // The modulus is read into room for the largest one: a larger one
  // (CKR_BUFFER_TOO_SMALL), or a length the module reports beyond the room
  // it was given, is a storage fault.
  CK_KEY_TYPE type = CKK_VENDOR_DEFINED;
  CK_BBOOL alwaysAuthenticate = CK_FALSE;
  std::uint8_t modulus[kMaxModulusBytes] = {}; // zeros where a module that claims more wrote nothing
  CK_ATTRIBUTE attributes[] = {{CKA_KEY_TYPE, &type, sizeof type},
                               {CKA_MODULUS, modulus, sizeof modulus},
                               {CKA_ALWAYS_AUTHENTICATE, &alwaysAuthenticate, sizeof alwaysAuthenticate}};
  const CK_RV rv = functions_->C_GetAttributeValue(session_, handle, attributes, 3);
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID) {
    note_token(pkcs11::failure_text("C_GetAttributeValue", rv));
    return pkcs11::storage_fault(rv);
  }
  if (attributes[0].ulValueLen != sizeof type || type != CKK_RSA) {
    char named[48];
    std::snprintf(named, sizeof named, "private key with CKA_ID %02x", static_cast<unsigned>(id));
    note_token(std::string(named) + " is no RSA key");
    return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};
  }
  // Every RSA private key has its modulus, which is no secret; its length
  // without leading zero bytes is that of a signature or ciphertext.
  const CK_ULONG modulusLen = attributes[1].ulValueLen;
  if (modulusLen > sizeof modulus) { // too large, unavailable, or misreported
    return misreport("a modulus beyond 16384 bits, or none");
  }
  CK_ULONG leadingZeros = 0;
  while (leadingZeros < modulusLen && modulus[leadingZeros] == 0) {
    ++leadingZeros;
  }
  if (modulusLen == leadingZeros) {
    return misreport("a private key without its modulus");
  }
  key.handle = handle;
  key.modulusBytes = modulusLen - leadingZeros;
  key.alwaysAuthenticate =
      attributes[2].ulValueLen == sizeof alwaysAuthenticate && alwaysAuthenticate != CK_FALSE;
  keys_.emplace_back(id, key);
  return {};
}

void Token::forget_key(std::uint32_t keyId) {
  keys_.erase(std::remove_if(keys_.begin(), keys_.end(),
                             [keyId](const std::pair<std::uint8_t, Key> &known) { return known.first == keyId; }),
              keys_.end());
}

vaultcrypt_status with_token(const std::string &uri,
                             const std::function<Outcome(Token &)> &operation) {
  if (!fork_handlers_registered()) {
    return VAULTCRYPT_ERR_STORAGE;
  }
  const TokenLock lock;
  Token &token = the_token();
  if (token.finalizedAtExit_) {
    return VAULTCRYPT_ERR_STORAGE;
  }
  token.adopt_process();
  token.currentUri_ = &uri;
  token.diagnosis_ = {};
  token.logins_ = 0;
  token.loginFailed_ = false;
  token.loginsSpent_ = false;
  struct Forget { // the URI is the caller's, valid for this call only
    Token &token;
    ~Forget() { token.currentUri_ = nullptr; }
  } forget{token};
  // The setting is compared with the one that the state was set up for,
  // when there is state, and with the one that a call last gave up on: a
  // process does not wait again and again for the same missing token, nor
  // send the PIN again and again where logins keep failing.
  Digest wanted{};
  const bool digested = digest_of({{uri.data(), uri.size()}}, wanted);
  const bool fits = token.ready_ && digested && wanted == token.uri_;
  const bool gaveUpBefore = token.gaveUp_ && digested && wanted == token.gaveUpOn_;
  Tries tries(gaveUpBefore ? std::chrono::milliseconds::zero() : kTryingFor);
  // The call's end: a call that gave up once its time was over is
  // remembered, one that got through forgets that; a failure says why.
  const auto end = [&](vaultcrypt_status status, bool gaveUp) {
    if (gaveUp && digested) {
      token.gaveUp_ = true;
      token.gaveUpOn_ = wanted;
    } else if (!gaveUp && gaveUpBefore) {
      token.gaveUp_ = false;
    }
    if (status == VAULTCRYPT_ERR_NOT_FOUND || status == VAULTCRYPT_ERR_KEY_UNREADABLE ||
        status == VAULTCRYPT_ERR_STORAGE) {
      tell_once(token.diagnosis_.empty() ? Diagnosis{shown_uri(uri), "the token failed"} : token.diagnosis_);
    }
    return status;
  };
  if (!fits) {
    const Token::SetUp started = token.start(uri, tries);
    if (started != Token::SetUp::Ready) {
      return end(VAULTCRYPT_ERR_STORAGE, started == Token::SetUp::Failed);
    }
  }
  try {
    Outcome outcome = operation(token);
    for (bool first = true;; first = false) {
      if (!outcome.stale && outcome.status != VAULTCRYPT_OK) {
        outcome.stale = token.token_changed();
      }
      if (!outcome.stale) {
        return end(outcome.status, token.loginsSpent_);
      }
      // The first time, a token re-provisioned: no need to wait; after a
      // failed login, the pause that doubles with each.
      const bool again = token.loginFailed_ ? tries.wait(kFirstLoginPause * (1 << (token.logins_ - 1)))
                         : first            ? tries.left()
                                            : tries.wait();
      if (!again) {
        token.tear_down();
        return end(outcome.status, true);
      }
      const Token::SetUp started = token.start(uri, tries);
      if (started != Token::SetUp::Ready) {
        return end(VAULTCRYPT_ERR_STORAGE, started == Token::SetUp::Failed);
      }
      token.loginFailed_ = false;
      outcome = operation(token);
    }
  } catch (...) {
    // An operation may have been left active in the session: start afresh.
    token.tear_down();
    throw;
  }
}

} // namespace vaultcrypt::token
