// The first process of the emulated machine that runs tests on the device's
// CPU (scripts/emulated-machine.sh). The kernel starts it from the
// initramfs, a Debian root with the build's files in it. It mounts what a
// system has before anything runs there, runs /machine/run with the console
// as its standard streams, collects every process that is left to it
// meanwhile (the first process must), says how the script ended and powers
// the machine off, which ends the emulator. Linked statically: it runs before
// anything of the root has been checked.
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The line that scripts/emulated-machine.sh looks for on the console.
constexpr const char kEndLine[] = "machine: /machine/run ended with status %d\n";

struct Mount {
  const char *type;
  const char *target;
  unsigned long flags;
  const char *data;
};

// What the tests expect of a Linux system. The root itself is the
// initramfs, a tmpfs that the kernel unpacked; /tmp is part of it.
constexpr Mount kMounts[] = {
    {"proc", "/proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr},
    {"sysfs", "/sys", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr},
    {"devtmpfs", "/dev", MS_NOSUID, "mode=0755"},
    {"devpts", "/dev/pts", MS_NOSUID | MS_NOEXEC, "gid=5,mode=0620,ptmxmode=0666"},
    {"tmpfs", "/dev/shm", MS_NOSUID | MS_NODEV, "mode=1777"},
    {"tmpfs", "/run", MS_NOSUID | MS_NODEV, "mode=0755"},
};

[[noreturn]] void power_off() {
  std::fflush(stdout);
  sync();
  reboot(RB_POWER_OFF);
  std::fprintf(stderr, "machine: cannot power off: %s\n", std::strerror(errno));
  for (;;) {
    pause();
  }
}

} // namespace

int main() {
  for (const Mount &m : kMounts) {
    if (mkdir(m.target, 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "machine: cannot make %s: %s\n", m.target, std::strerror(errno));
    }
    if (mount(m.type, m.target, m.type, m.flags, m.data) != 0) {
      std::fprintf(stderr, "machine: cannot mount %s on %s: %s\n", m.type, m.target, std::strerror(errno));
      std::printf(kEndLine, 125);
      power_off();
    }
  }
  // The links that a system's device manager makes beside devtmpfs's nodes.
  constexpr const char *kLinks[][2] = {{"/proc/self/fd", "/dev/fd"},
                                       {"/proc/self/fd/0", "/dev/stdin"},
                                       {"/proc/self/fd/1", "/dev/stdout"},
                                       {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto &link : kLinks) {
    if (symlink(link[0], link[1]) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "machine: cannot link %s: %s\n", link[1], std::strerror(errno));
    }
  }
  // The lock folder that Debian makes at boot.
  if (mkdir("/run/lock", 01777) != 0 || chmod("/run/lock", 01777) != 0) {
    std::fprintf(stderr, "machine: cannot make /run/lock: %s\n", std::strerror(errno));
  }

  std::fflush(stdout);
  const pid_t script = fork();
  if (script == 0) {
    // A session of its own, as a login's shell has.
    setsid();
    clearenv();
    setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
    setenv("HOME", "/root", 1);
    setenv("TERM", "dumb", 1);
    if (chdir("/root") != 0 && chdir("/") != 0) {
      _exit(127);
    }
    execl("/bin/sh", "sh", "/machine/run", static_cast<char *>(nullptr));
    std::fprintf(stderr, "machine: cannot run /machine/run: %s\n", std::strerror(errno));
    _exit(127);
  }
  int ended = 125;
  if (script < 0) {
    std::fprintf(stderr, "machine: cannot fork: %s\n", std::strerror(errno));
  } else {
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, 0);
      if (pid < 0) {
        if (errno == EINTR) {
          continue;
        }
        std::fprintf(stderr, "machine: waitpid: %s\n", std::strerror(errno));
        break;
      }
      if (pid == script) {
        ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
    }
  }
  std::printf(kEndLine, ended);
  power_off();
}
