// The symbols that a shared library exports, as readelf lists them.
#ifndef TEST_SUPPORT_SYMBOLS_H
#define TEST_SUPPORT_SYMBOLS_H

#include <string>
#include <vector>

namespace testsupport {

// The names that a listing of `readelf --dyn-syms -W` defines for others to
// use: global and weak symbols that are not undefined, without their version
// ("name@@V1" is "name"), sorted.
std::vector<std::string> defined_symbols(const std::string &readelfListing);

// defined_symbols of a library, listed by the build's readelf (the target's
// in a cross build); empty with a failure added when it cannot be listed.
std::vector<std::string> exported_symbols(const std::string &library);

} // namespace testsupport

#endif
