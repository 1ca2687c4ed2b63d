// When a key file's stat alone may tell that it is unchanged.
//
// Two stat results of a file with equal inode, size, modification and change
// times mean that nothing was written in between, unless the file changed
// again within the same timestamp tick as before. A change made from `now`
// on cannot share a tick with one made more than a tick before `now`: such a
// file has settled. `now` must come from the clock that stamps files, the
// kernel's coarse real-time clock, which can lag the precise one: read from
// the precise clock, `now` would run ahead of the stamps and declare a file
// settled too early.
#ifndef VAULTCRYPT_FILE_FRESHNESS_H
#define VAULTCRYPT_FILE_FRESHNESS_H

#include <ctime>

namespace vaultcrypt {

constexpr clockid_t kFileTimestampClock = CLOCK_REALTIME_COARSE;

// Coarsest timestamp granularity of the file systems a store may live on
// (FAT keeps times in steps of two seconds).
constexpr time_t kTimestampGranularity = 2;

// True when a file last changed at `changed` cannot change again, from `now`
// on, without its change time moving, given timestamps `granularity` seconds
// coarse at worst.
inline bool settled(const timespec &changed, const timespec &now, time_t granularity) {
  const time_t limit = now.tv_sec - granularity;
  return changed.tv_sec < limit || (changed.tv_sec == limit && changed.tv_nsec < now.tv_nsec);
}

} // namespace vaultcrypt

#endif
