// The first process of the emulated machine that runs tests on the device's
// CPU (scripts/emulated-machine.sh). The kernel starts it from the
// initramfs, a Debian root with the build's files in it. It mounts what a
// system has before anything runs there, loads the kernel modules that
// /machine/load-modules names (the TPM's driver), waits for the device
// nodes that /machine/devices names and gives them the owner, group and
// mode that a device manager's rules would (the initramfs has no udev), runs
// /machine/run with the console as its standard streams, collects every
// process that is left to it meanwhile (the first process must), says how
// the script ended and powers the machine off, which ends the emulator.
// Linked statically: it runs before anything of the root has been checked.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The script's status when the machine could not get it started.
constexpr int kNotStarted = 125;

[[noreturn]] void end_before_the_script() {
  std::printf(kEndLine, kNotStarted);
  power_off();
}

// The lines of a file of /machine; none when it is not there.
std::vector<std::string> lines_of(const char *path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Each module of /machine/load-modules (one path a line, in the order they
// load), as modprobe would load it: a module built into the kernel already
// is fine.
bool load_modules() {
  for (const std::string &path : lines_of("/machine/load-modules")) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "machine: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    const long loaded = syscall(SYS_finit_module, fd, "", 0);
    const int error = errno;
    close(fd);
    if (loaded != 0 && error != EEXIST) {
      std::fprintf(stderr, "machine: cannot load %s: %s\n", path.c_str(), std::strerror(error));
      return false;
    }
  }
  return true;
}

// The id of name in the root's /etc/passwd or /etc/group (name:x:id:...),
// or -1.
long id_of(const char *table, const std::string &name) {
  std::ifstream file(table);
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string entry;
    std::string password;
    std::string id;
    if (std::getline(fields, entry, ':') && entry == name && std::getline(fields, password, ':') &&
        std::getline(fields, id, ':') && !id.empty() && id.find_first_not_of("0123456789") == std::string::npos) {
      return std::strtol(id.c_str(), nullptr, 10);
    }
  }
  return -1;
}

// Each node of /machine/devices ("PATH OWNER GROUP MODE" a line, the mode in
// octal), once the driver has made it (within ten seconds), with that
// owner, group and mode.
bool set_up_devices() {
  for (const std::string &line : lines_of("/machine/devices")) {
    std::istringstream fields(line);
    std::string path;
    std::string owner;
    std::string group;
    std::string mode;
    if (!(fields >> path >> owner >> group >> mode)) {
      std::fprintf(stderr, "machine: /machine/devices: not PATH OWNER GROUP MODE: %s\n", line.c_str());
      return false;
    }
    const long uid = id_of("/etc/passwd", owner);
    const long gid = id_of("/etc/group", group);
    if (uid < 0 || gid < 0) {
      std::fprintf(stderr, "machine: %s: no user %s or no group %s in the root\n", path.c_str(), owner.c_str(),
                   group.c_str());
      return false;
    }
    struct stat node {};
    for (int waited = 0; stat(path.c_str(), &node) != 0 || !S_ISCHR(node.st_mode); waited += 50) {
      if (waited >= 10000) {
        std::fprintf(stderr, "machine: no device %s within 10 s after loading the modules\n", path.c_str());
        return false;
      }
      const timespec pause{0, 50 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    if (chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0 ||
        chmod(path.c_str(), static_cast<mode_t>(std::strtoul(mode.c_str(), nullptr, 8))) != 0) {
      std::fprintf(stderr, "machine: cannot set %s to %s:%s %s: %s\n", path.c_str(), owner.c_str(), group.c_str(),
                   mode.c_str(), std::strerror(errno));
      return false;
    }
    std::printf("machine: %s %s:%s %s\n", path.c_str(), owner.c_str(), group.c_str(), mode.c_str());
  }
  return true;
}

} // namespace

int main() {
  for (const Mount &m : kMounts) {
    if (mkdir(m.target, 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "machine: cannot make %s: %s\n", m.target, std::strerror(errno));
    }
    if (mount(m.type, m.target, m.type, m.flags, m.data) != 0) {
      std::fprintf(stderr, "machine: cannot mount %s on %s: %s\n", m.type, m.target, std::strerror(errno));
      end_before_the_script();
    }
  }
  if (!load_modules() || !set_up_devices()) {
    end_before_the_script();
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
  int ended = kNotStarted;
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
