// CAN access control of the platform library libbusguard.
#ifndef CAN_ACCESS_CONTROL_H
#define CAN_ACCESS_CONTROL_H

class CAN_AccessControl {
public:
  // True when CAN access is locked from now on, until unfreezeBus releases
  // it; false when the lock was not taken.
  static bool freezeBus();
  // True when the lock has been released; false otherwise.
  static bool unfreezeBus();
};

#endif
