// The PKCS#11 module of a token: loading it, and what its return values mean
// to the library's callers.
#ifndef VAULTCRYPT_PKCS11_MODULE_H
#define VAULTCRYPT_PKCS11_MODULE_H

#include "vaultcrypt.h"

#include <p11-kit/pkcs11.h>

#include <string>

namespace vaultcrypt::pkcs11 {

// What one return value of the module means for the call in progress.
struct Outcome {
  vaultcrypt_status status = VAULTCRYPT_OK;
  // The session, an object handle or the token itself went away (the token
  // was re-provisioned or removed, the module lost its state): set up afresh
  // and try again.
  bool stale = false;
};

// The one table from return values to statuses; a value it does not list is
// a failed operation.
Outcome outcome_of(CK_RV rv);

// A failure to find or read an object is a storage fault, whatever the
// module answered (VAULTCRYPT_ERR_STORAGE, stale as the table has it).
Outcome storage_fault(CK_RV rv);

// The module refused the PIN itself: a final answer, never to be tried
// again with the same PIN (a TPM counts each try towards its lockout).
bool pin_refused(CK_RV rv);

// "FUNCTION: what the return value means", for the lines on standard error.
std::string failure_text(const char *function, CK_RV rv);

// A module as loaded: its function list, and the library it came from.
// The library tells one module from another: dlopen gives the same handle
// for every load of one file, while a module may hand out a new function
// list at every C_GetFunctionList (p11-kit's proxy module does).
struct Module {
  CK_FUNCTION_LIST *functions = nullptr;
  const void *library = nullptr;
};

// The module at an absolute path, loaded with dlopen and C_GetFunctionList;
// functions is nullptr, and why says why, when the path is not absolute or
// the file is no usable module. A module once loaded stays loaded for the life of the
// process: another part of the program may use it too, and unloading a
// library that keeps state of its own (a crypto library, threads) at exit is
// not safe.
Module load_module(const std::string &path, std::string &why);

} // namespace vaultcrypt::pkcs11

#endif
