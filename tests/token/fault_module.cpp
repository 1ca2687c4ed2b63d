// A PKCS#11 module for the tests that passes every call on to a real module
// ($RECORDING_MODULE_TARGET) and appends a line for each call that sets up,
// logs in, looks up an object or starts an operation to $RECORDING_MODULE_LOG:
// "<pid> <function> <return value>". Only the fact of a login is written,
// never the PIN.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

CK_FUNCTION_LIST *target = nullptr;
CK_FUNCTION_LIST recording;

void note(const char *function, CK_RV rv) {
  const char *path = std::getenv("RECORDING_MODULE_LOG");
  if (path == nullptr) {
    return;
  }
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[128];
    const int size = std::snprintf(line, sizeof line, "%ld %s %lu\n", static_cast<long>(getpid()),
                                   function, static_cast<unsigned long>(rv));
    if (size > 0) {
      (void)!write(fd, line, static_cast<std::size_t>(size));
    }
    close(fd);
  }
}

CK_RV initialize(CK_VOID_PTR args) {
  const CK_RV rv = target->C_Initialize(args);
  note("C_Initialize", rv);
  return rv;
}

CK_RV finalize(CK_VOID_PTR reserved) {
  const CK_RV rv = target->C_Finalize(reserved);
  note("C_Finalize", rv);
  return rv;
}

CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                   CK_SESSION_HANDLE_PTR session) {
  const CK_RV rv = target->C_OpenSession(slot, flags, app, notify, session);
  note("C_OpenSession", rv);
  return rv;
}

CK_RV close_session(CK_SESSION_HANDLE session) {
  const CK_RV rv = target->C_CloseSession(session);
  note("C_CloseSession", rv);
  return rv;
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  const CK_RV rv = target->C_Login(session, user, pin, pinLen);
  note("C_Login", rv);
  return rv;
}

CK_RV find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR pattern, CK_ULONG count) {
  const CK_RV rv = target->C_FindObjectsInit(session, pattern, count);
  note("C_FindObjectsInit", rv);
  return rv;
}

CK_RV sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = target->C_SignInit(session, mechanism, key);
  note("C_SignInit", rv);
  return rv;
}

CK_RV decrypt_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  const CK_RV rv = target->C_DecryptInit(session, mechanism, key);
  note("C_DecryptInit", rv);
  return rv;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (target == nullptr) {
    const char *path = std::getenv("RECORDING_MODULE_TARGET");
    void *module = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    void *symbol = module != nullptr ? dlsym(module, "C_GetFunctionList") : nullptr;
    CK_C_GetFunctionList get = nullptr;
    std::memcpy(&get, &symbol, sizeof get);
    if (get == nullptr || get(&target) != CKR_OK) {
      target = nullptr;
      return CKR_GENERAL_ERROR;
    }
    recording = *target;
    recording.C_Initialize = initialize;
    recording.C_Finalize = finalize;
    recording.C_OpenSession = open_session;
    recording.C_CloseSession = close_session;
    recording.C_Login = login;
    recording.C_FindObjectsInit = find_objects_init;
    recording.C_SignInit = sign_init;
    recording.C_DecryptInit = decrypt_init;
  }
  *list = &recording;
  return CKR_OK;
}
