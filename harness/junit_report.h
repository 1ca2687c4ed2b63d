// The run's verdicts for machines: a JUnit XML report, written when the
// environment variable VAULTCRYPT_PROBE_JUNIT names a file.
//
// The tests record into it as they go: each check is one test case, opened
// with report_begin_case and closed with report_end_case; what happens in
// between belongs to that case. Recording prints nothing, throws nothing, and
// is ignored outside a case. The console output is the same with and without
// the report.
#ifndef JUNIT_REPORT_H
#define JUNIT_REPORT_H

#include <string>

// The variable that names the report file.
extern const char *const kJunitReportVariable;

// Forgets every case recorded so far, starts the run's clock and takes the
// run's settings as they are now (key, certificate, file to decrypt, and the
// store without a PIN): call it once the command line is read.
void report_begin_run() noexcept;

// Opens a test case; classname is the harness test's function name.
void report_begin_case(const char *classname, const std::string &name) noexcept;
// Closes the open case and stops its clock.
void report_end_case() noexcept;

// A line of the open case's system-out.
void report_note(const std::string &line) noexcept;
// A shell command that the open case ran, with its exit status (-1 when no
// shell could be started).
void report_command(const std::string &command, int exitStatus) noexcept;
// The open case fails: type says of what kind (status, cross-check, write,
// length), message what happened. The first failure names the case's
// verdict; every failure is listed.
void report_failure(const char *type, const std::string &message) noexcept;
// The open case's check could not run at all.
void report_skipped(const std::string &reason) noexcept;
// The open case could not be carried out by the harness (out of memory).
void report_error(const std::string &message) noexcept;

// The XML text of the report of the run so far; empty when it could not be
// made (out of memory).
std::string report_xml() noexcept;

// Writes the report to path as replace_file (file_replacement.h) replaces a
// file. False when it could not, with the reason.
bool report_write(const std::string &path, std::string &reason) noexcept;

// The end of a run: when VAULTCRYPT_PROBE_JUNIT names a file, writes the
// report there; a report that cannot be written gives one line on standard
// error. Prints nothing on standard output.
void report_finish() noexcept;

// Text as it may stand in XML 1.0 character data (attribute false) or in a
// double-quoted attribute value (attribute true): markup characters as
// entity references, bytes that are not UTF-8 and characters that XML 1.0
// cannot hold as U+FFFD.
std::string xml_text(const std::string &text, bool attribute);

#endif
