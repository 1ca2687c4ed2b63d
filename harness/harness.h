// Shared state and helpers of the key-store test harness.
#ifndef HARNESS_H
#define HARNESS_H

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

// True when the path exists (access(F_OK) succeeds); prints nothing.
bool file_exists(const std::string &path);

// Single-quotes text as one word for /bin/sh, whatever bytes it holds.
std::string shell_quote(const std::string &text);

// Runs a command line through the shell and waits for it. Standard output is
// flushed first, so that output redirected to a file or a pipe keeps its order.
void run_shell_command(const std::string &command);

// Returns how many bytes of a result may be used: the reported length, or
// the capacity when the library reported more than its buffer can hold, in
// which case one line says so.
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
