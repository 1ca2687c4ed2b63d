// Tables of cases that several tests share.
#ifndef TEST_SUPPORT_CASES_H
#define TEST_SUPPORT_CASES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The library's signature types, by the TLS 1.2 HashAlgorithm numbering: the
// type, the length of its digest and the name of its hash for the OpenSSL
// tool (-sha256, digest:sha256).
struct SignatureType {
  std::uint8_t type;
  std::size_t digestSize;
  const char *hash;
};
inline const SignatureType kSignatureTypes[] = {
    {2, 20, "sha1"}, {3, 28, "sha224"}, {4, 32, "sha256"}, {5, 48, "sha384"}, {6, 64, "sha512"}};

// File names that a shell would read as syntax, or split, or take for an
// option, and names that are not ASCII: each must reach a command as one
// word, and nothing of it may run ("touch pwned" must leave no file pwned).
inline const std::vector<std::string> kAwkwardNames = {
    "with blank",
    "it's",
    "\"double\"",
    "$(touch pwned)",
    "`touch pwned`",
    "a;touch pwned;b",
    "x&touch pwned&",
    "x|touch pwned|",
    "back\\slash\\'",
    "new\nline\ntouch pwned\n",
    "-leading-dash",
    "~*?[ab]{c,d}",
    "$HOME ${IFS} !! #c",
    "\xc3\xa9t\xc3\xa9 \xe2\x82\xac",
};

// A program started with standard descriptors closed, as the calling shell
// writes it, and the descriptors that are then closed.
struct ClosedDescriptors {
  const char *redirection;
  std::vector<int> closed;
};
inline const ClosedDescriptors kClosedStandardDescriptors[] = {
    {">&-", {1}},
    {"2>&-", {2}},
    {"<&- >&- 2>&-", {0, 1, 2}},
};

} // namespace testsupport

#endif
