// A PKCS#11 module for the tests in front of a real one
// ($FAULT_MODULE_TARGET). It passes every call on, and
// - appends a line for each call that sets up, logs in, looks up an object
//   or starts an operation to $FAULT_MODULE_LOG: "<pid> <function> <return
//   value>" (C_Login:context for a context-specific login). Only the fact of
//   a login is written, never the PIN;
// - counts the calls of the functions that the key-store library uses
//   (fault_module_calls; fault_module_call tells which function each was)
//   and, once armed (fault_module_arm), answers a chosen return value
//   instead of the real module at the K-th counted call and the next
//   times-1, of one function or of all. A faulted call is not passed on,
//   except C_Sign and C_Decrypt: a real module ends the operation when
//   either fails, so the call is passed on and its answer replaced
//   (CKR_BUFFER_TOO_SMALL: passed on as a size query, which keeps the
//   operation going). kEmptySlotList at C_GetSlotList answers CKR_OK with no
//   slots, as a module does for a moment while its token is rewritten.
//   fault_module_arm_for answers the value at every call of a function for
//   a given time instead; fault_module_precede puts one call that answers
//   another value before the armed ones;
// - misreports, as a token driver with a fault does, when armed with one of
//   the values below instead of a return value: the call is passed on and
//   what it reports altered when it succeeded, or success is claimed
//   without passing it on. The lengths and counts altered are the slot
//   count of C_GetSlotList, the object count of C_FindObjects, the lengths
//   of the attributes of variable length (CKA_VALUE, CKA_MODULUS) that
//   C_GetAttributeValue reports, and the result length of C_Sign and
//   C_Decrypt. C_GetAttributeValue:size and C_GetAttributeValue:read, as
//   the function to count, count only its size queries (every value
//   pointer null) or only its reads.
// - with $FAULT_MODULE_TIMES set, appends to that file a line for each call
//   of the functions above and of C_GetSlotList, C_GetSlotInfo,
//   C_GetTokenInfo and C_FindObjects: "<pid> <microseconds, monotonic>
//   <function> <return value>", C_GetSlotList:none for a slot list that
//   came back empty (scripts/token-parallel.sh --trace reads it).
// A forked child inherits the armed fault and the count.
#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr CK_RV kEmptySlotList = CKR_VENDOR_DEFINED | 0x51;
// Misreports (see the top of the file).
constexpr CK_RV kLengthSet = CKR_VENDOR_DEFINED | 0x60;      // to fault_module_misreported_length's value
constexpr CK_RV kLengthOneMore = CKR_VENDOR_DEFINED | 0x61;  // one more than the real one
constexpr CK_RV kCountOverAsked = CKR_VENDOR_DEFINED | 0x62; // one more than there was room for
constexpr CK_RV kClaimSuccess = CKR_VENDOR_DEFINED | 0x63;   // CKR_OK, not passed on

CK_FUNCTION_LIST *target = nullptr;
CK_FUNCTION_LIST wrapped;

std::atomic<unsigned long> calls{0};   // counted calls since armed
std::atomic<unsigned long> faultAt{0}; // 0: not armed
std::atomic<unsigned long> faultTimes{0};
std::atomic<CK_RV> faultValue{CKR_OK};
std::atomic<CK_RV> faultFirst{CKR_OK}; // CKR_OK: the first faulted call answers faultValue too
std::atomic<const char *> faultFunction{nullptr}; // nullptr: any function
std::atomic<const char *> lastFaulted{""};
std::atomic<CK_ULONG> misreportedLength{0x7fffffff};
std::atomic<long long> faultUntil{0}; // CLOCK_MONOTONIC microseconds; 0: no fault by time

long long now_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
// The functions of the first counted calls since armed, in order.
constexpr unsigned long kTraced = 64;
std::atomic<const char *> traced[kTraced];

void append(const char *variable, const char *line, int size) {
  const char *path = std::getenv(variable);
  const int fd = path != nullptr ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
  if (fd >= 0) {
    if (size > 0) {
      (void)!write(fd, line, static_cast<std::size_t>(size));
    }
    close(fd);
  }
}

// A call in the timing log, when there is one.
CK_RV timed(const char *function, CK_RV rv) {
  if (std::getenv("FAULT_MODULE_TIMES") != nullptr) {
    char line[160];
    const int size = std::snprintf(line, sizeof line, "%ld %lld %s %lu\n", static_cast<long>(getpid()),
                                   now_us(), function, static_cast<unsigned long>(rv));
    append("FAULT_MODULE_TIMES", line, size);
  }
  return rv;
}

// A call in the call log and the timing log, when there are.
CK_RV note(const char *function, CK_RV rv) {
  if (std::getenv("FAULT_MODULE_LOG") != nullptr) {
    char line[128];
    const int size = std::snprintf(line, sizeof line, "%ld %s %lu\n", static_cast<long>(getpid()), function,
                                   static_cast<unsigned long>(rv));
    append("FAULT_MODULE_LOG", line, size);
  }
  return timed(function, rv);
}

// Counts a call of function (of its kind, when only calls of that kind are
// counted); true, with the value to answer, when it is one of the faulted
// calls.
bool faulted(const char *function, CK_RV &rv, const char *kind = nullptr) {
  const char *only = faultFunction.load();
  if (only != nullptr && std::strcmp(only, function) != 0 &&
      (kind == nullptr || std::strcmp(only, kind) != 0)) {
    return false;
  }
  const unsigned long n = ++calls;
  if (n <= kTraced) {
    traced[n - 1] = function;
  }
  const long long until = faultUntil.load();
  const unsigned long at = faultAt.load();
  if (until != 0 ? now_us() >= until : at == 0 || n < at || n - at >= faultTimes.load()) {
    return false;
  }
  rv = n == at && faultFirst.load() != CKR_OK ? faultFirst.load() : faultValue.load();
  lastFaulted = function;
  return true;
}

bool misreports(CK_RV rv) {
  return rv == kLengthSet || rv == kLengthOneMore || rv == kCountOverAsked || rv == kClaimSuccess;
}

// What a faulted call of a function that reports no length answers: the
// success claimed without passing it on, the call passed on for any other
// misreport, or else the return value.
template <typename Call> CK_RV answer(CK_RV rv, Call call) {
  if (rv == kClaimSuccess) {
    return CKR_OK;
  }
  return misreports(rv) ? call() : rv;
}

// A call of a function that reports no length, passed on unless faulted.
template <typename Call> CK_RV passed(const char *function, Call call) {
  CK_RV rv;
  return faulted(function, rv) ? answer(rv, call) : call();
}

// A length or count that a call reported, as the misreport has it; room is
// what the caller gave.
CK_ULONG misreported(CK_RV rv, CK_ULONG real, CK_ULONG room) {
  switch (rv) {
  case kLengthSet: return misreportedLength.load();
  case kLengthOneMore: return real + 1;
  case kCountOverAsked: return room + 1;
  default: return real;
  }
}

CK_RV initialize(CK_VOID_PTR args) {
  return note("C_Initialize", passed("C_Initialize", [&] { return target->C_Initialize(args); }));
}

CK_RV finalize(CK_VOID_PTR reserved) {
  return note("C_Finalize", passed("C_Finalize", [&] { return target->C_Finalize(reserved); }));
}

CK_RV get_info(CK_INFO_PTR info) {
  return passed("C_GetInfo", [&] { return target->C_GetInfo(info); });
}

CK_RV slot_list(CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  CK_RV rv;
  if (!faulted("C_GetSlotList", rv)) {
    return target->C_GetSlotList(present, slots, count);
  }
  if (rv == kEmptySlotList) {
    *count = 0;
    return CKR_OK;
  }
  if (!misreports(rv) || rv == kClaimSuccess) {
    return rv == kClaimSuccess ? CKR_OK : rv;
  }
  const CK_ULONG room = *count;
  const CK_RV real = target->C_GetSlotList(present, slots, count);
  if (real == CKR_OK && (slots != nullptr || rv != kCountOverAsked)) {
    *count = misreported(rv, *count, room);
  }
  return real;
}

CK_RV get_slot_list(CK_BBOOL present, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  const CK_RV rv = slot_list(present, slots, count);
  return timed(rv == CKR_OK && *count == 0 ? "C_GetSlotList:none" : "C_GetSlotList", rv);
}

CK_RV get_slot_info(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  return timed("C_GetSlotInfo", passed("C_GetSlotInfo", [&] { return target->C_GetSlotInfo(slot, info); }));
}

CK_RV get_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  return timed("C_GetTokenInfo",
               passed("C_GetTokenInfo", [&] { return target->C_GetTokenInfo(slot, info); }));
}

CK_RV open_session(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                   CK_SESSION_HANDLE_PTR session) {
  return note("C_OpenSession", passed("C_OpenSession", [&] {
                return target->C_OpenSession(slot, flags, app, notify, session);
              }));
}

CK_RV close_session(CK_SESSION_HANDLE session) {
  return note("C_CloseSession", passed("C_CloseSession", [&] { return target->C_CloseSession(session); }));
}

CK_RV get_session_info(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  return passed("C_GetSessionInfo", [&] { return target->C_GetSessionInfo(session, info); });
}

CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  const CK_RV rv = passed("C_Login", [&] { return target->C_Login(session, user, pin, pinLen); });
  return note(user == CKU_CONTEXT_SPECIFIC ? "C_Login:context" : "C_Login", rv);
}

CK_RV find_objects_init(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR pattern, CK_ULONG count) {
  return note("C_FindObjectsInit", passed("C_FindObjectsInit", [&] {
                return target->C_FindObjectsInit(session, pattern, count);
              }));
}

CK_RV objects_found(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                    CK_ULONG_PTR count) {
  CK_RV rv;
  if (!faulted("C_FindObjects", rv)) {
    return target->C_FindObjects(session, objects, max, count);
  }
  if (!misreports(rv) || rv == kClaimSuccess) {
    return rv == kClaimSuccess ? CKR_OK : rv;
  }
  const CK_RV real = target->C_FindObjects(session, objects, max, count);
  if (real == CKR_OK) {
    *count = misreported(rv, *count, max);
  }
  return real;
}

CK_RV find_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                   CK_ULONG_PTR count) {
  return timed("C_FindObjects", objects_found(session, objects, max, count));
}

CK_RV find_objects_final(CK_SESSION_HANDLE session) {
  return passed("C_FindObjectsFinal", [&] { return target->C_FindObjectsFinal(session); });
}

CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                          CK_ULONG count) {
  bool sizeQuery = true;
  for (CK_ULONG i = 0; i < count; ++i) {
    sizeQuery = sizeQuery && attributes[i].pValue == nullptr;
  }
  CK_RV rv;
  if (!faulted("C_GetAttributeValue", rv,
               sizeQuery ? "C_GetAttributeValue:size" : "C_GetAttributeValue:read")) {
    return target->C_GetAttributeValue(session, object, attributes, count);
  }
  if (!misreports(rv) || rv == kClaimSuccess) {
    return rv == kClaimSuccess ? CKR_OK : rv;
  }
  const CK_RV real = target->C_GetAttributeValue(session, object, attributes, count);
  for (CK_ULONG i = 0; real == CKR_OK && i < count; ++i) {
    if ((attributes[i].type == CKA_VALUE || attributes[i].type == CKA_MODULUS) &&
        attributes[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
      attributes[i].ulValueLen = misreported(rv, attributes[i].ulValueLen, attributes[i].ulValueLen);
    }
  }
  return real;
}

CK_RV sign_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return note("C_SignInit",
              passed("C_SignInit", [&] { return target->C_SignInit(session, mechanism, key); }));
}

CK_RV decrypt_init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return note("C_DecryptInit",
              passed("C_DecryptInit", [&] { return target->C_DecryptInit(session, mechanism, key); }));
}

// C_Sign and C_Decrypt: see the top of the file.
CK_RV finish_operation(const char *function, CK_C_Sign real, CK_SESSION_HANDLE session, CK_BYTE_PTR in,
                       CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  CK_RV rv;
  if (!faulted(function, rv)) {
    return real(session, in, inLen, out, outLen);
  }
  if (rv == kClaimSuccess) {
    return CKR_OK;
  }
  if (misreports(rv)) {
    const CK_ULONG room = *outLen;
    const CK_RV answered = real(session, in, inLen, out, outLen);
    if (answered == CKR_OK) {
      *outLen = misreported(rv, *outLen, room);
    }
    return answered;
  }
  (void)real(session, in, inLen, rv == CKR_BUFFER_TOO_SMALL ? nullptr : out, outLen);
  return rv;
}

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
           CK_ULONG_PTR signatureLen) {
  return finish_operation("C_Sign", target->C_Sign, session, data, dataLen, signature, signatureLen);
}

CK_RV decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR input, CK_ULONG inputLen, CK_BYTE_PTR output,
              CK_ULONG_PTR outputLen) {
  return finish_operation("C_Decrypt", target->C_Decrypt, session, input, inputLen, output, outputLen);
}

} // namespace

#define FAULT_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

// Arms the fault: the at-th counted call from now on (1 for the next) and
// the next times-1 answer rv. function names the one function whose calls
// are counted (a string that lives on), or is nullptr for all. at 0 disarms.
// The count starts afresh either way.
FAULT_MODULE_EXPORT void fault_module_arm(const char *function, unsigned long at, CK_RV rv,
                                          unsigned long times) {
  faultAt = 0;
  faultUntil = 0;
  faultFunction = function;
  faultValue = rv;
  faultFirst = CKR_OK;
  faultTimes = times;
  calls = 0;
  lastFaulted = "";
  faultAt = at;
}

// Arms the fault by time: every call of function (nullptr: any) answers rv
// from now on for the given time. The count starts afresh.
FAULT_MODULE_EXPORT void fault_module_arm_for(const char *function, unsigned long milliseconds, CK_RV rv) {
  fault_module_arm(function, 0, rv, 0);
  faultUntil = now_us() + static_cast<long long>(milliseconds) * 1000;
}

// Puts one faulted call before the armed ones, which answers first: a try
// that fails, then the armed fault in the tries after it.
FAULT_MODULE_EXPORT void fault_module_precede(CK_RV first) {
  faultTimes = faultTimes.load() + 1;
  faultFirst = first;
}

// The length that kLengthSet reports (0x7fffffff until set).
FAULT_MODULE_EXPORT void fault_module_misreported_length(CK_ULONG length) { misreportedLength = length; }

// The calls counted since fault_module_arm.
FAULT_MODULE_EXPORT unsigned long fault_module_calls() { return calls.load(); }

// The function of the n-th counted call since fault_module_arm (from 1);
// nullptr for a call not made or not traced.
FAULT_MODULE_EXPORT const char *fault_module_call(unsigned long n) {
  return n >= 1 && n <= kTraced && n <= calls.load() ? traced[n - 1].load() : nullptr;
}

// The function that answered the last fault, "" when none did.
FAULT_MODULE_EXPORT const char *fault_module_faulted() { return lastFaulted.load(); }

FAULT_MODULE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (target == nullptr) {
    const char *path = std::getenv("FAULT_MODULE_TARGET");
    void *module = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    void *symbol = module != nullptr ? dlsym(module, "C_GetFunctionList") : nullptr;
    CK_C_GetFunctionList get = nullptr;
    std::memcpy(&get, &symbol, sizeof get);
    if (get == nullptr || get(&target) != CKR_OK) {
      target = nullptr;
      return CKR_GENERAL_ERROR;
    }
    wrapped = *target;
    wrapped.C_Initialize = initialize;
    wrapped.C_Finalize = finalize;
    wrapped.C_GetInfo = get_info;
    wrapped.C_GetSlotList = get_slot_list;
    wrapped.C_GetSlotInfo = get_slot_info;
    wrapped.C_GetTokenInfo = get_token_info;
    wrapped.C_OpenSession = open_session;
    wrapped.C_CloseSession = close_session;
    wrapped.C_GetSessionInfo = get_session_info;
    wrapped.C_Login = login;
    wrapped.C_FindObjectsInit = find_objects_init;
    wrapped.C_FindObjects = find_objects;
    wrapped.C_FindObjectsFinal = find_objects_final;
    wrapped.C_GetAttributeValue = get_attribute_value;
    wrapped.C_SignInit = sign_init;
    wrapped.C_Sign = sign;
    wrapped.C_DecryptInit = decrypt_init;
    wrapped.C_Decrypt = decrypt;
  }
  *list = &wrapped;
  return CKR_OK;
}
