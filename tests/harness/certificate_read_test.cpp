// The certificate read test, run end to end: the real harness in a scratch
// directory, against the stand-in library on a fixed store or the scripted
// double, with the real cmp.
#include "double_pattern.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using testsupport::Library;
using testsupport::read_file;
using testsupport::Workspace;

namespace {

const std::string kHeading = "Testing getCertificateFromSecureStorage()\n";
const char *const kOriginating[] = {"file_1021", "file_1024", "file_1025"};

// What one successful read prints, up to the two closing newlines.
std::string read_block(int id, const std::string &bytes, const std::string &comparison) {
  return "Id " + std::to_string(id) + " [" + kOriginating[id] + "] returned KeyLen " +
         std::to_string(bytes.size()) + "\n" + testsupport::hex_dump(bytes, 64) + "\n" + comparison +
         "\n\n";
}

std::string compared(int id, const std::string &cmpOutput) {
  return std::string("\nCheck against Originating Certificate File '") + kOriginating[id] + "':\n" +
         cmpOutput;
}

std::string failed_block(int id, const std::string &status) {
  return "\ngetCertificateFromSecureStorage() returned " + status + " for id=" + std::to_string(id) +
         "\n\n\n\n";
}

std::string stored_certificate(const Workspace &ws, int id) {
  return read_file(ws.store() + "/certs/" + std::to_string(id) + ".der");
}

} // namespace

TEST(CertificateRead, ReadsDumpsWritesAndMatchesAllThree) {
  Workspace ws;
  ws.provision_fixture();
  const auto run = ws.run_harness({"key.der", "cert.der"});

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out.substr(0, run.out.find(kHeading)),
            testsupport::harness_banner(testsupport::harness_binary()));
  std::string expected = kHeading + "\n";
  for (int id = 0; id < 3; ++id) {
    expected += read_block(id, stored_certificate(ws, id), compared(id, "SUCCESS\n"));
  }
  expected += testsupport::kSeparator;
  EXPECT_EQ(testsupport::section(run.out, kHeading), expected);
  for (int id = 0; id < 3; ++id) {
    EXPECT_EQ(read_file(ws.in_work("ReadCertificate" + std::to_string(id))),
              stored_certificate(ws, id));
  }
}

TEST(CertificateRead, ComparesOnlyWithOriginatingFilesPresentAndShowsCmpVerdict) {
  Workspace ws;
  ws.provision_fixture();
  ASSERT_EQ(unlink(ws.in_work("file_1024").c_str()), 0);
  std::string differing = stored_certificate(ws, 2);
  differing[0] = static_cast<char>(differing[0] ^ 0x01);
  testsupport::write_file(ws.in_work("file_1025"), differing);

  const auto run = ws.run_harness({});

  const std::string expected =
      kHeading + "\n" + read_block(0, stored_certificate(ws, 0), compared(0, "SUCCESS\n")) +
      read_block(1, stored_certificate(ws, 1), "") +
      read_block(2, stored_certificate(ws, 2),
                 compared(2, "ReadCertificate2 file_1025 differ: byte 1, line 1\n")) +
      testsupport::kSeparator;
  EXPECT_EQ(testsupport::section(run.out, kHeading), expected);
  EXPECT_EQ(read_file(ws.in_work("ReadCertificate1")), stored_certificate(ws, 1));
}

// An output file that cannot be written must not be compared: an earlier
// run's file would otherwise be judged in its place. A link to a device that
// refuses the bytes is replaced by the file.
TEST(CertificateRead, UnwritableOutputFileIsReportedAndNotCompared) {
  Workspace ws;
  ws.provision_fixture();
  ASSERT_EQ(mkdir(ws.in_work("ReadCertificate0").c_str(), 0755), 0); // cannot be removed
  testsupport::write_file(ws.in_work("ReadCertificate0/keep"), "");
  ASSERT_EQ(symlink("/dev/full", ws.in_work("ReadCertificate1").c_str()), 0); // opens, write fails

  const auto run = ws.run_harness({});

  const std::string expected =
      kHeading + "\n" +
      read_block(0, stored_certificate(ws, 0), "ReadCertificate0 could not be written: comparison left out\n") +
      read_block(1, stored_certificate(ws, 1), compared(1, "SUCCESS\n")) +
      read_block(2, stored_certificate(ws, 2), compared(2, "SUCCESS\n")) + testsupport::kSeparator;
  EXPECT_EQ(testsupport::section(run.out, kHeading), expected);
  EXPECT_EQ(read_file(ws.in_work("ReadCertificate1")), stored_certificate(ws, 1));
}

// Results a real store cannot give on demand, from the scripted double. The
// double numbers its calls from 0, so call n writes doubles::pattern(n, ...).
TEST(CertificateRead, ScriptedStatusesAndLengths) {
  struct Step {
    std::uint32_t status;
    std::uint32_t length;
  };
  const struct {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      {"full capacity, a failure between two good reads", {{0, 2000}, {7, 0}, {0, 65}}},
      {"top-bit status, empty certificate, one full line", {{4294967295u, 0}, {0, 0}, {0, 64}}},
      {"oversized reports", {{0, 2001}, {0, 1}, {0, 4000000000u}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    std::string script;
    for (const auto &step : c.steps) {
      script += "cert " + std::to_string(step.status) + " " + std::to_string(step.length) + "\n";
    }
    ws.script_double(script);

    const auto run = ws.run_harness({}, Library::Double);

    std::string expected = kHeading + "\n";
    for (int id = 0; id < 3; ++id) {
      const Step &step = c.steps[static_cast<std::size_t>(id)];
      const std::string file = ws.in_work("ReadCertificate" + std::to_string(id));
      if (step.status != 0) {
        expected += failed_block(id, std::to_string(step.status));
        EXPECT_FALSE(testsupport::path_exists(file));
        continue;
      }
      const std::uint32_t usable = step.length > 2000 ? 2000 : step.length;
      const std::string bytes = doubles::pattern(static_cast<std::uint32_t>(id), usable);
      expected += "Id " + std::to_string(id) + " [" + kOriginating[id] + "] returned KeyLen " +
                  std::to_string(step.length) + "\n";
      if (step.length > 2000) {
        expected += "KeyLen " + std::to_string(step.length) +
                    " exceeds the buffer of 2000 bytes: only 2000 bytes used\n";
      }
      expected += testsupport::hex_dump(bytes, 64) + "\n\n\n";
      EXPECT_EQ(read_file(file), bytes);
    }
    expected += testsupport::kSeparator;
    EXPECT_EQ(testsupport::section(run.out, kHeading), expected);
    EXPECT_EQ(testsupport::lines_starting_with(ws.double_log(), "cert "),
              "cert id=0 capacity=2000\ncert id=1 capacity=2000\ncert id=2 capacity=2000\n");
  }
}

// A shorter certificate after a longer one, in the same buffer and over a
// longer file of an earlier run, leaves exactly its own bytes.
TEST(CertificateRead, ShorterCertificateReplacesLongerFileExactly) {
  Workspace ws;
  ws.script_double("cert 0 1500\ncert 0 10\ncert 7 0\n");
  testsupport::write_file(ws.in_work("ReadCertificate1"), std::string(3000, 'x'));
  ws.run_harness({}, Library::Double);
  EXPECT_EQ(read_file(ws.in_work("ReadCertificate1")), doubles::pattern(1, 10));
}
