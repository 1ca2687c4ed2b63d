// Scripted double of the CAN access-control library, for results the real
// lock cannot give on demand (an unlock that fails).
//
// $BUSGUARD_DOUBLE_FREEZE and $BUSGUARD_DOUBLE_UNFREEZE give the result of
// freezeBus and unfreezeBus: "false" makes the call fail, anything else (or
// unset) makes it succeed. The double locks nothing.
//
// Each call is appended to $BUSGUARD_DOUBLE_LOG as one line with its name,
// "freezeBus" or "unfreezeBus".
#pragma GCC visibility push(default)
#include "CAN_AccessControl.h"
#pragma GCC visibility pop

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

bool scripted_result(const char *call, const char *variable) {
  const char *log = std::getenv("BUSGUARD_DOUBLE_LOG");
  if (log != nullptr) {
    std::ofstream(log, std::ios::app) << call << '\n';
  }
  const char *result = std::getenv(variable);
  return result == nullptr || std::strcmp(result, "false") != 0;
}

} // namespace

bool CAN_AccessControl::freezeBus() { return scripted_result("freezeBus", "BUSGUARD_DOUBLE_FREEZE"); }

bool CAN_AccessControl::unfreezeBus() {
  return scripted_result("unfreezeBus", "BUSGUARD_DOUBLE_UNFREEZE");
}
