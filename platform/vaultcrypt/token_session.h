// The process's one connection to a token: the loaded module, the slot, one
// session and the login. All of it is set up on first use, kept between
// calls, guarded by one lock, and finalized at exit by the process that set
// it up. A fork never hands the lock over held, nor the state to the child.
#ifndef VAULTCRYPT_TOKEN_SESSION_H
#define VAULTCRYPT_TOKEN_SESSION_H

#include "diagnostics.h"
#include "pkcs11_module.h"
#include "store.h"

#include <p11-kit/pkcs11.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vaultcrypt::token {

using pkcs11::Outcome;

// A private key on the token, as an operation needs it.
struct Key {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  // Length of the modulus without leading zero bytes: of a signature or
  // ciphertext, exactly; of a plaintext, at most this less 11.
  CK_ULONG modulusBytes = 0;
  // CKA_ALWAYS_AUTHENTICATE: each operation needs the PIN once more, right
  // after its init (a context-specific login).
  bool alwaysAuthenticate = false;
};

// The tries of one call while its faults may pass: for a while after the
// call began, with waits that grow between them.
class Tries {
public:
  explicit Tries(std::chrono::milliseconds time);
  // Whether time is left for another try.
  bool left() const { return std::chrono::steady_clock::now() < deadline_; }
  // Waits before another try, at least atLeast (up to the end of the time);
  // false, without waiting, once the time is up.
  bool wait(std::chrono::milliseconds atLeast = std::chrono::milliseconds::zero());

private:
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds nextWait_;
};

// Closes the session and finalizes the module, when this process set them
// up; registered with atexit after the first set-up with each module. Later calls of
// the library fail (VAULTCRYPT_ERR_STORAGE) and set nothing up again: the
// module and the libraries under it may be torn down already.
void finalize_at_exit();

class Token {
public:
  // What tells one token from another: its label and serial number.
  struct Identity {
    std::array<CK_UTF8CHAR, 32> label{};
    std::array<CK_CHAR, 16> serialNumber{};
    bool operator!=(const Identity &other) const {
      return label != other.label || serialNumber != other.serialNumber;
    }
  };

  CK_FUNCTION_LIST *functions() const { return functions_; }
  CK_SESSION_HANDLE session() const { return session_; }

  // The one object of this class whose CKA_ID is the single byte id:
  // VAULTCRYPT_ERR_NOT_FOUND when there is none, VAULTCRYPT_ERR_STORAGE
  // when there are several or the search failed.
  Outcome find(CK_OBJECT_CLASS objectClass, std::uint8_t id, CK_OBJECT_HANDLE &object);

  // Private key keyId, an RSA key, after logging in when the token wants it.
  // Found keys are remembered until the token is set up again.
  Outcome key(std::uint32_t keyId, Key &key);

  // Forgets what key() found for keyId: a result that contradicts it may
  // come from a misreport in the look-up.
  void forget_key(std::uint32_t keyId);

  // The context-specific login that an operation with such a key needs
  // right after its init.
  Outcome authenticate_operation() { return log_in(CKU_CONTEXT_SPECIFIC); }

  // What a failed call tells the user (diagnostics.h), noted where the
  // failure is found; the last note of a call that fails is its line. Of
  // the token, named by its URI without a PIN:
  void note_token(const std::string &why);
  // the module's answer rv to function, as outcome_of has it;
  Outcome failed(const char *function, CK_RV rv);
  // and of the module, named by its path: a count or length that cannot
  // be right (VAULTCRYPT_ERR_STORAGE).
  Outcome misreport(const std::string &what);

private:
  friend vaultcrypt_status with_token(const std::string &uri,
                                      const std::function<Outcome(Token &)> &operation);
  friend void finalize_at_exit();
  friend void after_fork_in_child();
  using Digest = std::array<std::uint8_t, 32>;

  // What a set-up came to: Failed may pass (a token busy, or rewritten by
  // another process), Unusable will not (no usable URI or module, two
  // tokens that fit the URI).
  enum class SetUp { Ready, Failed, Unusable };
  SetUp set_up(const std::string &uri);
  // Sets up afresh, trying again after a wait while the set-up fails in a
  // way that may pass and tries has time left: Failed once the time is up.
  SetUp start(const std::string &uri, Tries &tries);
  void note_module(const std::string &why);
  void tear_down();
  void adopt_process();
  void finalize_before_module_exits();
  Outcome log_in(CK_USER_TYPE user);
  // The record of a PIN that the token refused: a salted digest of the
  // token, the user type and the PIN; the salt is drawn for the first one.
  bool pin_record(CK_USER_TYPE user, const Buffer &pin, Digest &record);
  // Whether the module says that the session is logged in as the user.
  Outcome session_logged_in(bool &loggedIn);
  // find() for a private key, which a login that is not in force hides:
  // when none is found while the library holds a login, the session's state
  // is asked and, when the login is not in force, the user logged in again
  // once. VAULTCRYPT_ERR_STORAGE when the module claims that login too but
  // does not keep it.
  Outcome find_private_key(std::uint8_t id, CK_OBJECT_HANDLE &handle);
  bool token_changed();

  pid_t owner_ = 0; // the process that set the state up
  bool ready_ = false;
  bool finalizedAtExit_ = false;
  Digest uri_{};    // digest of the setting that the state was set up for
  const std::string *currentUri_ = nullptr; // during a call
  CK_FUNCTION_LIST *functions_ = nullptr;
  const void *library_ = nullptr; // what the module was loaded from
  std::string modulePath_;        // and its path, for the lines on standard error
  bool initializedHere_ = false; // C_Initialize was ours: C_Finalize is ours too
  // This process is a forked child of one that had the module set up: what
  // the module holds in here is the parent's, never to be used.
  bool inheritedModule_ = false;
  CK_SLOT_ID slot_ = 0;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  bool sessionOpen_ = false;
  bool loginRequired_ = false;
  bool loggedIn_ = false;
  Identity tokenIdentity_;
  std::vector<std::pair<std::uint8_t, Key>> keys_;
  // The libraries of the modules after whose first set-up the exit handler
  // was registered.
  std::vector<const void *> modulesSeen_;
  // Salted digests of (token, user type, PIN) that the token refused: such a
  // PIN is never sent again by this process, since every wrong PIN may count
  // towards locking the token. Kept across set-ups; a fork inherits them.
  std::array<std::uint8_t, 32> salt_{};
  bool salted_ = false;
  std::vector<Digest> refused_;
  // A refusal that could not be recorded (no salt, no digest): no PIN is
  // sent again by this process.
  bool refusalUnrecorded_ = false;
  std::string refusal_; // what the token answered the refused PIN

  // The call in progress: why it fails, as far as known; the logins it has
  // sent (the PIN goes at most kMostLoginsPerCall times per call, whatever
  // the token answers); whether the last failed for a reason other than
  // the PIN, and whether that was the last one allowed.
  Diagnosis diagnosis_;
  int logins_ = 0;
  bool loginFailed_ = false;
  bool loginsSpent_ = false;
  // The setting for which a call last gave up once its time of tries was
  // over (a token that is not there, a login that keeps failing): later
  // calls for it try once, without waiting, until one of them gets through.
  Digest gaveUpOn_{};
  bool gaveUp_ = false;
};

// Runs operation on the token that uri names, under the process-wide lock,
// after setting the token up when this process has not yet done so for this
// uri. An operation that reports the state stale (a login that failed for a
// reason other than the PIN among them) is run again after a fresh set-up,
// with waits in between, while the call's Tries have time left; so is one
// that failed otherwise (an object not found, say) when the token is no
// longer the one set up: a module may go on answering from what it knew of
// a token that was deleted and made anew. A token that cannot be set up
// gives VAULTCRYPT_ERR_STORAGE. A call that fails (status 2, 4 or 6) tells
// the user why, once per reason and process.
vaultcrypt_status with_token(const std::string &uri,
                             const std::function<Outcome(Token &)> &operation);

} // namespace vaultcrypt::token

#endif
