// The harness's tests run inside a test program: in a workspace's work
// folder, with its store, their standard output captured, and the harness's
// non-throwing array new made to fail for one chosen size. A program that
// uses this gets a replacement of operator new[](size_t, nothrow_t).
#ifndef TEST_SUPPORT_IN_PROCESS_H
#define TEST_SUPPORT_IN_PROCESS_H

#include "workspace.h"

#include <cstddef>
#include <functional>
#include <string>

namespace testsupport {

// Runs body in the workspace's work folder with VAULTCRYPT_STORE naming its
// store, every non-throwing array new of failingSize bytes failing (none
// when it is kNoFailingAllocation). Returns what body wrote to standard
// output (the output of the commands it ran included); what was written to
// standard error is put aside.
inline constexpr std::size_t kNoFailingAllocation = static_cast<std::size_t>(-1);
std::string run_in_process(const Workspace &ws, const std::function<void()> &body,
                           std::size_t failingSize = kNoFailingAllocation);

} // namespace testsupport

#endif
