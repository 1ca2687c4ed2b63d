// What /proc tells of a process, for the tests that follow the processes of
// a run (the runner's command, wherever its processes were handed to).
#ifndef TEST_SUPPORT_PROCESSES_H
#define TEST_SUPPORT_PROCESSES_H

#include <sys/types.h>

#include <string>

namespace testsupport {

// The whole file, or what could be read of it: the files of a process in
// /proc fail to read once it is gone (a stream would throw then).
std::string read_what_can_be_read(const std::string &path);

// The fields of /proc/PID/stat that the tests need.
struct ProcStat {
  bool exists = false; // false when there is no such process (or it could not be read)
  std::string name;    // what the process calls itself, which may hold blanks and parentheses
  char state = 0;      // 'R', 'S', 'T', 'Z' (ended, not yet reaped) ...
  pid_t parent = 0;
  pid_t group = 0;     // its process group
  unsigned long long start = 0; // since boot, in clock ticks: with the PID, names the process
};
ProcStat proc_stat(pid_t pid);

// Whether the process exists and has not ended (a zombie has ended).
bool alive(const ProcStat &process);

} // namespace testsupport

#endif
