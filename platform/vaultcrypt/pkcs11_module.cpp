#include "pkcs11_module.h"

#include <p11-kit/p11-kit.h>

#include <dlfcn.h>

#include <string>

namespace vaultcrypt::pkcs11 {

Outcome outcome_of(CK_RV rv) {
  switch (rv) {
  case CKR_OK:
    return {VAULTCRYPT_OK, false};

  // The PIN was refused, or the user cannot log in with it.
  case CKR_PIN_INCORRECT:
  case CKR_PIN_INVALID:
  case CKR_PIN_LEN_RANGE:
  case CKR_PIN_EXPIRED:
  case CKR_PIN_LOCKED:
  case CKR_USER_PIN_NOT_INITIALIZED:
  // The key exists but may not be used so, or is no RSA key.
  case CKR_KEY_TYPE_INCONSISTENT:
  case CKR_KEY_FUNCTION_NOT_PERMITTED:
  case CKR_KEY_SIZE_RANGE:
  case CKR_KEY_UNEXTRACTABLE:
    return {VAULTCRYPT_ERR_KEY_UNREADABLE, false};

  // State the process held is no longer valid; a fresh start may succeed.
  case CKR_SESSION_HANDLE_INVALID:
  case CKR_SESSION_CLOSED:
  case CKR_OBJECT_HANDLE_INVALID:
  case CKR_KEY_HANDLE_INVALID:
  case CKR_TOKEN_NOT_PRESENT:
  case CKR_TOKEN_NOT_RECOGNIZED:
  case CKR_DEVICE_REMOVED:
  case CKR_DEVICE_ERROR:
  case CKR_SLOT_ID_INVALID:
  case CKR_CRYPTOKI_NOT_INITIALIZED:
  case CKR_USER_NOT_LOGGED_IN:
  case CKR_OPERATION_ACTIVE:
    return {VAULTCRYPT_ERR_STORAGE, true};

  // The token or its module cannot serve the call.
  case CKR_DEVICE_MEMORY:
  case CKR_TOKEN_WRITE_PROTECTED:
  case CKR_SESSION_COUNT:
  case CKR_CRYPTOKI_ALREADY_INITIALIZED:
  case CKR_FUNCTION_NOT_SUPPORTED:
    return {VAULTCRYPT_ERR_STORAGE, false};

  // Bad padding, a ciphertext of the wrong size, a mechanism the token lacks,
  // no memory, and anything else.
  default:
    return {VAULTCRYPT_ERR_OPERATION_FAILED, false};
  }
}

Outcome storage_fault(CK_RV rv) { return {VAULTCRYPT_ERR_STORAGE, outcome_of(rv).stale}; }

bool pin_refused(CK_RV rv) {
  switch (rv) {
  case CKR_PIN_INCORRECT:
  case CKR_PIN_INVALID:
  case CKR_PIN_LEN_RANGE:
  case CKR_PIN_EXPIRED:
  case CKR_PIN_LOCKED:
    return true;
  default:
    return false;
  }
}

std::string failure_text(const char *function, CK_RV rv) {
  return std::string(function) + ": " + p11_kit_strerror(rv);
}

Module load_module(const std::string &path, std::string &why) {
  if (path.empty() || path[0] != '/') {
    why = "module-path is not absolute";
    return {};
  }
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror's text starts with the path, which the line names already.
    const char *error = dlerror();
    std::string text = error != nullptr ? error : "dlopen failed";
    if (text.rfind(path + ": ", 0) == 0) {
      text.erase(0, path.size() + 2);
    }
    why = "cannot load the PKCS#11 module: " + text;
    return {};
  }
  CK_C_GetFunctionList getFunctionList = nullptr;
  void *symbol = dlsym(handle, "C_GetFunctionList");
  static_assert(sizeof symbol == sizeof getFunctionList, "function and object pointers differ");
  __builtin_memcpy(&getFunctionList, &symbol, sizeof symbol);
  CK_FUNCTION_LIST *functions = nullptr;
  const CK_RV listed = getFunctionList != nullptr ? getFunctionList(&functions) : CKR_OK;
  if (getFunctionList == nullptr || listed != CKR_OK || functions == nullptr || functions->version.major != 2) {
    why = getFunctionList == nullptr ? "no C_GetFunctionList: not a PKCS#11 module"
          : listed != CKR_OK         ? failure_text("C_GetFunctionList", listed)
          : functions == nullptr     ? "C_GetFunctionList gave no function list"
                                     : "a PKCS#11 version other than 2.x (" +
                                       std::to_string(functions->version.major) + "." +
                                       std::to_string(functions->version.minor) + ")";
    dlclose(handle); // never initialized by us
    return {};
  }
  return {functions, handle};
}

} // namespace vaultcrypt::pkcs11
