// The JUnit XML report of a harness run: what the tests record and how it is
// written as XML.
#include "junit_report.h"
#include "file_replacement.h"
#include "harness.h"
#include "store_redaction.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Collects the verdicts of a run in one shared Run object and turns them into JUnit XML at the
// end. The recording functions work on the last case of the list while caseOpen is set and do
// nothing otherwise. They swallow exceptions and set incomplete instead, and report_write refuses
// a run so marked. report_finish goes through report_write, report_xml and render to get the text,
// which replace_file then puts at the path. Nothing here locks, so calls must not overlap between
// threads.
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

// Keeps two clocks: the steady one for durations, which a change of the system time cannot
// distort, and the wall clock for the timestamp attribute alone.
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

// The pointer leads into the vector of cases, so it must not be kept across report_begin_case,
// whose push_back may move the elements.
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
  // C0 and C1 could only begin overlong forms, and F5 upward would exceed U+10FFFF, so neither
  // counts as a lead byte; nor does a stray continuation byte (80 to BF).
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
  // The mask keeps the payload bits of the lead byte. For E2 82 AC the length is 3 and the mask
  // 0x0F, giving 2; the loop then makes 0x82 and finally 0x20AC, the euro sign.
  std::uint32_t codePoint = lead & (0x7Fu >> length);
  const std::uint32_t least = kLeast[length];
  // Must precede the loop, which reads length - 1 bytes past i. The subtraction cannot wrap,
  // because the caller passes an i below the size.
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
  // E0 80 80 decodes to 0, below the least value 0x800 for three bytes, and is refused as
  // overlong; F4 90 80 80 decodes to 0x110000 and is refused as too large.
  if (codePoint < least || codePoint > 0x10FFFF || surrogate || noCharacter) {
    return 0;
  }
  return length;
}

std::string attribute(const char *name, const std::string &value) {
  return std::string(" ") + name + "=\"" + xml_text(value, true) + "\"";
}

// Builds the cases first, because the opening tags that precede them in the document carry the
// totals counted on the way.
std::string render() {
  Run &r = run();
  unsigned failures = 0;
  unsigned errors = 0;
  unsigned skipped = 0;
  std::string cases;
  for (const TestCase &c : r.cases) {
    cases += "    <testcase" + attribute("classname", c.classname) + attribute("name", c.name) +
             attribute("time", seconds_text(c.seconds)) + ">\n";
    // A case counts once, under the gravest thing it recorded: error before failure before skip.
    // Two failures and a skip add 1 to failures, and the one failure element lists both.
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
  // The last byte is held back and stays zero, since a name that is cut short may come without a
  // terminator.
  if (gethostname(hostname, sizeof hostname - 1) != 0) {
    hostname[0] = '\0';
  }
  char timestamp[32] = {};
  std::tm utc{};
  if (gmtime_r(&r.wallStart, &utc) == nullptr ||
      std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
    timestamp[0] = '\0';
  }
  // Made once for both elements, so that their run times agree; a second call would read the clock
  // again.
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

} // namespace

void report_begin_run() noexcept {
  try {
    Run &r = run();
    // The fresh object restarts both clocks through its default initializers and clears caseOpen
    // and incomplete along with the cases.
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
    // Cleared before anything can throw: if the new case cannot be stored, later records are
    // dropped instead of landing in the previous case.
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
  // Only this call sets the time, so a case still open when the next one begins keeps 0 seconds.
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
  // A lost record might have been a failure, and a report without it could show the case as
  // passed.
  if (run().incomplete) {
    reason = "out of memory while recording the run";
    return false;
  }
  const std::string xml = report_xml();
  // render always yields at least the XML declaration, so an empty string can only mean that it
  // threw.
  if (xml.empty()) {
    reason = "out of memory";
    return false;
  }
  return replace_file(path, xml, ".VaultCryptoProbe_Suite-report.", reason);
}

void report_finish() noexcept {
  const char *path = std::getenv(kJunitReportVariable);
  if (path == nullptr || *path == '\0') {
    return;
  }
  // Sends buffered console output ahead of the message below, which keeps the order when both
  // streams share a destination.
  std::fflush(stdout);
  std::string reason;
  if (!report_write(path, reason)) {
    std::string shown;
    // Making the copy may throw, which would end the program in a noexcept function; the message
    // then goes out with an empty path.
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
        // Skips a single byte, so that a valid character right after a broken sequence survives:
        // E2 82 41 becomes two replacement characters and an 'A'.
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
