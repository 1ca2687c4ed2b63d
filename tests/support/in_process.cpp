/*
 * Runs a function inside the test program as if it were a separate command: environment, working
 * folder and descriptors 1 and 2 are switched before the call and switched back after it. The
 * replaced operator new[] and run_in_process share one process-wide size, which is set just around
 * the call.
 */
#include "in_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {
std::size_t failingAllocationSize = testsupport::kNoFailingAllocation;
}

// The harness allocates its buffers with the non-throwing array new.
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  if (size == failingAllocationSize) {
    return nullptr;
  }
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace testsupport {

std::string run_in_process(const Workspace &ws, const std::function<void()> &body, std::size_t failingSize) {
  const std::string captured = ws.root() + "/stdout";
  char previous[4096];
  EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
  EXPECT_EQ(setenv("VAULTCRYPT_STORE", ws.store().c_str(), 1), 0);
  EXPECT_EQ(chdir(ws.work().c_str()), 0);
  // Text still buffered from before must go to the old standard output, not into the capture file.
  std::fflush(stdout);
  const int savedStdout = dup(1);
  const int savedStderr = dup(2);
  const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int errors = open((ws.root() + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(dup2(file, 1), 0);
  EXPECT_GE(dup2(errors, 2), 0);
  close(file);
  close(errors);
  failingAllocationSize = failingSize;
  body();
  failingAllocationSize = kNoFailingAllocation;
  // What body left in the stdio buffer must reach the file before descriptor 1 is switched back.
  std::fflush(stdout);
  dup2(savedStdout, 1);
  dup2(savedStderr, 2);
  close(savedStdout);
  close(savedStderr);
  EXPECT_EQ(chdir(previous), 0);
  EXPECT_EQ(unsetenv("VAULTCRYPT_STORE"), 0);
  return read_file(captured);
}

} // namespace testsupport
