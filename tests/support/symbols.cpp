/*
 * Turns a library into the sorted list of names it offers to others. exported_symbols lets readelf
 * list it through the shell and hands the text to defined_symbols, which needs no library and can
 * be given a listing written by hand.
 */
#include "symbols.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace testsupport {

std::vector<std::string> defined_symbols(const std::string &readelfListing) {
  std::vector<std::string> names;
  std::istringstream lines(readelfListing);
  for (std::string line; std::getline(lines, line);) {
    //    Num:    Value          Size Type    Bind   Vis      Ndx Name
    std::istringstream fields(line);
    std::string number, value, size, type, bind, visibility, section, name;
    // Headings drop out here: the table's title has fewer than eight words and the column row
    // starts with "Num:", not a digit.
    if (fields >> number >> value >> size >> type >> bind >> visibility >> section >> name &&
        std::isdigit(static_cast<unsigned char>(number.front())) != 0 && section != "UND" &&
        (bind == "GLOBAL" || bind == "WEAK")) {
      names.push_back(name.substr(0, name.find('@')));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> exported_symbols(const std::string &library) {
  const ShellResult listing = shell(sh_word(TESTSUPPORT_READELF) + " --dyn-syms -W " + sh_word(library) + " 2>&1");
  if (!listing.ok) {
    ADD_FAILURE() << "readelf cannot list " << library << ": " << listing.out;
    return {};
  }
  return defined_symbols(listing.out);
}

} // namespace testsupport
