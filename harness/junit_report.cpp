// The JUnit XML report of a harness run: what the tests record, how it is
// written as XML and how it reaches its file.
#include "junit_report.h"
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

const char *const kJunitReportVariable = "VAULTCRYPT_PROBE_JUNIT";

namespace {

using Clock = std::chrono::steady_clock;

struct Failure {
  std::string type;
  std::string message;
};

struct TestCase {
  std::string classname;
  std::string name;
  Clock::time_point start;
  double seconds = 0;
  std::vector<Failure> failures;
  std::vector<std::string> errors;
  bool skipped = false;
  std::string skipReason;
  std::string out; // system-out
};

struct Run {
  Clock::time_point start = Clock::now();
  std::time_t wallStart = std::time(nullptr);
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<TestCase> cases;
  bool caseOpen = false;
  bool incomplete = false; // something could not be recorded (out of memory)
};

Run &run() {
  static Run theRun;
  return theRun;
}

TestCase *open_case() {
  Run &r = run();
  return r.caseOpen && !r.cases.empty() ? &r.cases.back() : nullptr;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
  return text;
}

void append_replacement(std::string &out) { out += "\xef\xbf\xbd"; }

// Length of the well-formed UTF-8 sequence of an XML character at text[i],
// 0 when the bytes there are none.
std::size_t utf8_character_length(const std::string &text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  } else {
    return 0;
  }
  static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000}; // shorter is overlong
  std::uint32_t codePoint = lead & (0x7Fu >> length);
  const std::uint32_t least = kLeast[length];
  if (text.size() - i < length) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) {
      return 0;
    }
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3Fu);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  const bool noCharacter = codePoint == 0xFFFE || codePoint == 0xFFFF; // not XML characters
  if (codePoint < least || codePoint > 0x10FFFF || surrogate || noCharacter) {
    return 0;
  }
  return length;
}

std::string attribute(const char *name, const std::string &value) {
  return std::string(" ") + name + "=\"" + xml_text(value, true) + "\"";
}

std::string render() {
  Run &r = run();
  unsigned failures = 0;
  unsigned errors = 0;
  unsigned skipped = 0;
  std::string cases;
  for (const TestCase &c : r.cases) {
    cases += "    <testcase" + attribute("classname", c.classname) + attribute("name", c.name) +
             attribute("time", seconds_text(c.seconds)) + ">\n";
    if (!c.errors.empty()) {
      ++errors;
      std::string all;
      for (const auto &error : c.errors) {
        all += error + "\n";
      }
      cases += "      <error" + attribute("message", c.errors.front()) + attribute("type", "harness") +
               ">" + xml_text(all, false) + "</error>\n";
    } else if (!c.failures.empty()) {
      ++failures;
      std::string all;
      for (const auto &failure : c.failures) {
        all += failure.type + ": " + failure.message + "\n";
      }
      cases += "      <failure" + attribute("message", c.failures.front().message) +
               attribute("type", c.failures.front().type) + ">" + xml_text(all, false) +
               "</failure>\n";
    } else if (c.skipped) {
      ++skipped;
      cases += "      <skipped" + attribute("message", c.skipReason) + "/>\n";
    }
    cases += "      <system-out>" + xml_text(c.out, false) + "</system-out>\n";
    cases += "    </testcase>\n";
  }

  char hostname[256] = {};
  if (gethostname(hostname, sizeof hostname - 1) != 0) {
    hostname[0] = '\0';
  }
  char timestamp[32] = {};
  std::tm utc{};
  if (gmtime_r(&r.wallStart, &utc) == nullptr ||
      std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
    timestamp[0] = '\0';
  }
  const std::string counts = attribute("tests", std::to_string(r.cases.size())) +
                             attribute("failures", std::to_string(failures)) +
                             attribute("errors", std::to_string(errors)) +
                             attribute("skipped", std::to_string(skipped)) +
                             attribute("time", seconds_text(seconds_since(r.start)));
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  xml += "<testsuites" + attribute("name", "VaultCryptoProbe_Suite") + counts + ">\n";
  xml += "  <testsuite" + attribute("name", "VaultCryptoProbe_Suite") + counts +
         attribute("timestamp", timestamp) + attribute("hostname", hostname) + ">\n";
  if (!r.properties.empty()) {
    xml += "    <properties>\n";
    for (const auto &property : r.properties) {
      xml += "      <property" + attribute("name", property.first) +
             attribute("value", property.second) + "/>\n";
    }
    xml += "    </properties>\n";
  }
  xml += cases;
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

// The path for a message line: control characters as '?', so that it stays
// one line.
std::string printable(const std::string &text) {
  std::string shown = text;
  for (char &c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  return shown;
}

bool write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The name that a path leads to once its symbolic links are followed, one by
// one as the kernel follows them (at most 40): the file to replace, or where
// a new one goes when the last link or the path itself leads nowhere yet.
// False with errno set when the links cannot be followed.
bool follow_links(const std::string &path, std::string &target) {
  constexpr int kMostLinks = 40;
  target = path;
  for (int links = 0;; ++links) {
    struct stat info {};
    if (lstat(target.c_str(), &info) != 0) {
      return errno == ENOENT;
    }
    if (!S_ISLNK(info.st_mode)) {
      return true;
    }
    if (links == kMostLinks) {
      errno = ELOOP;
      return false;
    }
    std::string text(256, '\0');
    ssize_t length = 0;
    while ((length = readlink(target.c_str(), &text[0], text.size())) >= 0 &&
           static_cast<std::size_t>(length) == text.size()) {
      text.resize(text.size() * 2); // may have been cut short
    }
    if (length < 0) {
      return false;
    }
    text.resize(static_cast<std::size_t>(length));
    target = !text.empty() && text[0] == '/' ? text : folder_of(target) + "/" + text;
  }
}

// What a file that is no regular file is, for the message.
std::string kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return "not a regular file (a FIFO)";
  }
  if (S_ISCHR(mode)) {
    return "not a regular file (a character device)";
  }
  if (S_ISBLK(mode)) {
    return "not a regular file (a block device)";
  }
  if (S_ISSOCK(mode)) {
    return "not a regular file (a socket)";
  }
  return "not a regular file";
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the harness's standard output or error is the file at info.
const char *console_stream_of(const struct stat &info) {
  struct stat stream {};
  if (fstat(STDOUT_FILENO, &stream) == 0 && same_file(stream, info)) {
    return "standard output";
  }
  if (fstat(STDERR_FILENO, &stream) == 0 && same_file(stream, info)) {
    return "standard error";
  }
  return nullptr;
}

// Gives the new report (fd) the owner, group and mode of the one it replaces,
// as far as the user may: root keeps all three; others keep the group when
// they belong to it, never another user's ownership.
bool take_over_attributes(int fd, const struct stat &old) {
  struct stat fresh {};
  if (fstat(fd, &fresh) == 0 && (fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
      fchown(fd, old.st_uid, old.st_gid) != 0 && fresh.st_gid != old.st_gid) {
    // The user may not give the file away: the group alone, which the
    // kernel allows for a group the user belongs to. Where it refuses, the
    // new report keeps the group it was made with.
    const int refused = fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    (void)refused;
  }
  // After the owner: a change of owner clears the set-ID bits.
  return fchmod(fd, old.st_mode & 07777) == 0;
}

} // namespace

void report_begin_run() noexcept {
  try {
    Run &r = run();
    r = Run{};
    r.properties = {{"key", decryptKeyFile},
                    {"certificate", decryptCertificateFile},
                    {"file to decrypt", fileToDecrypt}};
    const char *store = std::getenv("VAULTCRYPT_STORE");
    if (store != nullptr) {
      r.properties.emplace_back("store", report_store_name(store));
    }
  } catch (...) {
    run().incomplete = true;
  }
}

void report_begin_case(const char *classname, const std::string &name) noexcept {
  try {
    Run &r = run();
    r.caseOpen = false;
    TestCase c;
    c.classname = classname;
    c.name = name;
    c.start = Clock::now();
    r.cases.push_back(std::move(c));
    r.caseOpen = true;
  } catch (...) {
    run().incomplete = true;
  }
}

void report_end_case() noexcept {
  if (TestCase *c = open_case()) {
    c->seconds = seconds_since(c->start);
  }
  run().caseOpen = false;
}

void report_note(const std::string &line) noexcept {
  try {
    if (TestCase *c = open_case()) {
      c->out += line + "\n";
    }
  } catch (...) {
    run().incomplete = true;
  }
}

void report_command(const std::string &command, int exitStatus) noexcept {
  try {
    if (TestCase *c = open_case()) {
      c->out += "$ " + command + "\n";
      c->out += exitStatus < 0 ? std::string("[no shell could be started]\n")
                               : "[exit status " + std::to_string(exitStatus) + "]\n";
    }
  } catch (...) {
    run().incomplete = true;
  }
}

void report_failure(const char *type, const std::string &message) noexcept {
  try {
    if (TestCase *c = open_case()) {
      c->failures.push_back({type, message});
    }
  } catch (...) {
    run().incomplete = true;
  }
}

void report_skipped(const std::string &reason) noexcept {
  try {
    if (TestCase *c = open_case()) {
      c->skipped = true;
      c->skipReason = reason;
    }
  } catch (...) {
    run().incomplete = true;
  }
}

void report_error(const std::string &message) noexcept {
  try {
    if (TestCase *c = open_case()) {
      c->errors.push_back(message);
    }
  } catch (...) {
    run().incomplete = true;
  }
}

std::string report_xml() noexcept {
  try {
    return render();
  } catch (...) {
    return {};
  }
}

bool report_write(const std::string &path, std::string &reason) noexcept {
  try {
    if (run().incomplete) {
      reason = "out of memory while recording the run";
      return false;
    }
    const std::string xml = report_xml();
    if (xml.empty()) {
      reason = "out of memory";
      return false;
    }
    // What is there now, its links followed. Only a regular file is
    // replaced; anything else (a device, a FIFO, the console itself) is left
    // alone and never opened, so nothing can wait on it.
    struct stat old {};
    const bool exists = stat(path.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) {
      reason = std::strerror(errno);
      return false;
    }
    if (exists && S_ISDIR(old.st_mode)) {
      reason = std::strerror(EISDIR);
      return false;
    }
    if (exists && !S_ISREG(old.st_mode)) {
      reason = kind_of(old.st_mode);
      return false;
    }
    if (const char *stream = exists ? console_stream_of(old) : nullptr) {
      reason = std::string("it is the harness's ") + stream;
      return false;
    }
    // A link at the path stays: the report replaces the file it leads to, in
    // that file's folder.
    std::string target;
    if (!follow_links(path, target)) {
      reason = std::strerror(errno);
      return false;
    }
    struct stat found {};
    if (exists && (lstat(target.c_str(), &found) != 0 || !same_file(found, old))) {
      reason = "its links do not lead to the file it names";
      return false;
    }
    // In the target's own folder, so that the rename cannot cross file systems.
    std::string temporary = folder_of(target) + "/.VaultCryptoProbe_Suite-report.XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
      reason = std::strerror(errno);
      return false;
    }
    // mkostemp makes the file 0600; a new report is as readable as any file
    // the user creates, a replaced one keeps what it had.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = (exists ? take_over_attributes(fd, old) : fchmod(fd, 0666 & ~mask) == 0) &&
              write_all(fd, xml) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
      ok = false;
      error = errno;
    }
    if (!ok) {
      unlink(temporary.c_str());
      reason = std::strerror(error);
    }
    return ok;
  } catch (...) {
    reason = "out of memory";
    return false;
  }
}

void report_finish() noexcept {
  const char *path = std::getenv(kJunitReportVariable);
  if (path == nullptr || *path == '\0') {
    return;
  }
  std::fflush(stdout);
  std::string reason;
  if (!report_write(path, reason)) {
    std::string shown;
    try {
      shown = printable(path);
    } catch (...) {
    }
    std::fprintf(stderr, "VaultCryptoProbe_Suite: JUnit report %s not written: %s\n", shown.c_str(),
                 reason.c_str());
  }
}

std::string xml_text(const std::string &text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_character_length(text, i);
      if (length == 0) {
        append_replacement(out);
        ++i;
      } else {
        out.append(text, i, length);
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += attribute ? "&quot;" : "\""; break;
    case '\r': out += "&#13;"; break; // a parser would turn a bare CR into LF
    case '\n': out += attribute ? "&#10;" : "\n"; break; // in an attribute, into a blank
    case '\t': out += attribute ? "&#9;" : "\t"; break;
    default:
      if (c < 0x20) {
        append_replacement(out); // XML 1.0 cannot hold it, not even as a reference
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Whether a URI attribute ("name=value", or a bare name) names a PIN. p11-kit
// takes "pin-value" and "pin-source" in the path as in the query, and reads a
// name with blanks and line breaks left out; the name is matched more loosely
// than that, with percent escapes decoded, every blank and control character
// left out and letters of any case, so that no spelling of these names that
// any reader of the URI might take for them keeps its value.
bool names_a_pin(const std::string &attribute) {
  const std::string name = attribute.substr(0, attribute.find('='));
  std::string key;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
      c = static_cast<unsigned char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2]));
      i += 2;
    }
    if (c <= 0x20 || c == 0x7f) {
      continue;
    }
    key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return key == "pin-value" || key == "pin-source";
}

} // namespace

std::string report_store_name(const std::string &store) {
  // The query, the part from '?' on, is left out whole: it names the module
  // and may hold the PIN, and p11-kit ignores attributes there that it does
  // not know, whatever they hold.
  const std::string path = store.substr(0, store.find('?'));
  // The path's attributes follow the scheme ("pkcs11:") and are separated by
  // ';'. Attributes that name a PIN are left out, every other byte is kept.
  // '&' counts as a separator too: p11-kit reads "token=T&pin-value=1" as
  // one label, but the "&" is more likely a slip than part of a label.
  const std::size_t colon = path.find(':');
  const std::size_t start = colon == std::string::npos ? 0 : colon + 1;
  std::string name = path.substr(0, start);
  bool first = true;
  for (std::size_t at = start;;) {
    const std::size_t end = std::min(path.find_first_of(";&", at), path.size());
    const std::string attribute = path.substr(at, end - at);
    if (!names_a_pin(attribute)) {
      if (!first) {
        name += path[at - 1]; // the separator in front of it
      }
      name += attribute;
      first = false;
    }
    if (end == path.size()) {
      break;
    }
    at = end + 1;
  }
  return name;
}
