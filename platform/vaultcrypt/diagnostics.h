// Telling the user why a store cannot be used: one line on standard error
//   vaultcrypt: WHAT: WHY
// where WHAT names the setting's value that the line is about (the store
// folder, a file in it, the token's URI without its PIN, the module's path,
// the PIN file's path) and WHY the reason. Each line is written the first
// time that this process meets it, never again: a program that calls the
// library in a loop gets it once. Nothing here ever holds a PIN.
#ifndef VAULTCRYPT_DIAGNOSTICS_H
#define VAULTCRYPT_DIAGNOSTICS_H

#include <string>

namespace vaultcrypt {

// What is wrong, and with which value.
struct Diagnosis {
  std::string what;
  std::string why;
  bool empty() const { return why.empty(); }
};

// Writes "vaultcrypt: WHAT: WHY" on standard error unless this process (or
// the one it was forked from, before the fork) has written that line
// already. Control characters in either part are shown as '?', so that the
// line stays one line. Safe from any thread and in a forked child; at most
// 64 different lines are written per process.
void tell_once(const std::string &what, const std::string &why) noexcept;
inline void tell_once(const Diagnosis &diagnosis) noexcept { tell_once(diagnosis.what, diagnosis.why); }

// The text of errno value error, as strerror gives it.
std::string error_text(int error);

} // namespace vaultcrypt

#endif
