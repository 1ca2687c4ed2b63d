// Shared state and helpers of the key-store test harness.
#ifndef HARNESS_H
#define HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>

// Path settings, filled from the command line by main. Empty means "not given".
extern std::string decryptKeyFile;         // argument 1: private key, DER
extern std::string decryptCertificateFile; // argument 2: certificate
extern std::string fileToDecrypt;          // argument 3: file to decrypt

// Closes the output of a test: 122 '#'.
extern const char *const kSeparatorLine;

// Prints the separator line.
void print_separator_line();

// Opens /dev/null on each of the standard descriptors 0-2 that is closed, so
// that no file that the harness or its libraries open later takes that
// number (the console's lines would be written into it), and the commands
// that it starts get them open. The first thing main does.
void open_standard_descriptors();

// True when the path exists (access(F_OK) succeeds); prints nothing.
bool file_exists(const std::string &path);

// Single-quotes text as one word for /bin/sh, whatever bytes it holds.
std::string shell_quote(const std::string &text);

// Runs a command line through the shell and waits for it. Standard output is
// flushed first, so that output redirected to a file or a pipe keeps its order;
// the command's own output goes straight to the console. Returns the command's
// exit status as a shell reports it: the exit code, 128 plus the number of the
// signal that ended it, or -1 when no shell could be started. The command and
// its status go into the current case of the run's report.
int run_shell_command(const std::string &command);

// Runs a command whose exit status is a verdict (cmp, openssl pkeyutl
// -verify) as run_shell_command does; a status other than 0 fails the
// current case of the report. Returns the status.
int run_cross_check(const std::string &command);

// Writes one result file into the current directory: removes the file that
// an earlier run left under that name (a read-only file or a link included),
// writes the bytes and checks the stream after closing it. True when the file
// holds exactly these bytes. On failure the file is removed where it can be
// and false is returned, so that no check can judge an earlier run's result.
bool write_result_file(const std::string &name, const unsigned char *bytes, std::size_t size);

// Removes a result file of an earlier run before a check that must not see
// it. True when no such file is left.
bool discard_result_file(const std::string &name);

// The line that tells that a result file could not be written and which
// check is therefore left out: "<name> could not be written: <check> left
// out", or "<name> could not be written" when check is null. Also a failure
// of the current case of the report.
void report_unwritten(const std::string &name, const char *check);

// The same for a file of an earlier run that could not be removed: "<name> of
// an earlier run could not be removed: <check> left out".
void report_unremoved(const std::string &name, const char *check);

// Returns how many bytes of a result may be used: the reported length, or
// the capacity when the library reported more than its buffer can hold, in
// which case one line says so and the current case of the report fails.
std::uint32_t usable_length(const char *lengthName, std::uint32_t reported, std::uint32_t capacity);

// True when the IMEI's check digit is right: the Luhn total of the characters
// at positions 0 to 14 (odd positions doubled, less 9 when above 9) plus the
// plain value of the character at position 15 is divisible by 10. Any byte
// other than a digit counts as 0; for a 15-digit IMEI position 15 is its zero
// byte. Reads the bytes at positions 0 to 15 and none after them, and stops
// at the zero byte of a shorter string.
bool CheckIMEI(const char *imei);

// The test sequence and its tests, in the order in which they run.
void VaultCryptoProbe_SuiteHarness();
void Test_getCertificateFromSecureStorage();
void Test_signDigestDataWithRsaSsaV15();

// One signing pass of the digest signing test: signs the digestSize-byte test
// digest under signatureType and writes Digest<size> and Digest<size>.signature.
void SignatureType(std::uint8_t signatureType, std::uint8_t digestSize);
void Test_decryptDataWithRsaEsV15();
void Test_decryptDataWithRsaEsOaep();

#endif
