// The stand-in CAN access-control library on its own: it unlocks only what
// it locked, and locks at most once at a time.
#include "CAN_AccessControl.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

using testsupport::lock_is_free;
using testsupport::read_file;

TEST(BusguardStandIn, UnlocksOnlyWhatItLockedAndLocksOnce) {
  testsupport::Workspace ws;
  const std::string lock = ws.root() + "/can.lock";
  setenv("BUSGUARD_LOCK_FILE", lock.c_str(), 1);

  EXPECT_FALSE(CAN_AccessControl::unfreezeBus());
  ASSERT_TRUE(CAN_AccessControl::freezeBus());
  EXPECT_FALSE(lock_is_free(lock));
  EXPECT_EQ(read_file(lock), std::to_string(getpid()) + "\n");
  EXPECT_FALSE(CAN_AccessControl::freezeBus());
  EXPECT_TRUE(CAN_AccessControl::unfreezeBus());
  EXPECT_TRUE(lock_is_free(lock));
  EXPECT_EQ(read_file(lock), "");
  EXPECT_FALSE(CAN_AccessControl::unfreezeBus());
  unsetenv("BUSGUARD_LOCK_FILE");
}

TEST(BusguardStandIn, ExportsTheTwoClassOperationsAndNothingElse) {
  // Every symbol that the library defines in its dynamic symbol table, as
  // readelf lists it (any ELF, also a cross build's).
  const testsupport::ShellResult symbols =
      testsupport::shell("readelf --dyn-syms -W " + testsupport::sh_word(BUSGUARD_LIBRARY_FILE));
  ASSERT_TRUE(symbols.ok);
  std::set<std::string> defined;
  std::istringstream lines(symbols.out);
  std::string line;
  while (std::getline(lines, line)) {
    //    Num:    Value          Size Type    Bind   Vis      Ndx Name
    std::istringstream fields(line);
    std::string num, value, size, type, bind, visibility, section, name;
    if (fields >> num >> value >> size >> type >> bind >> visibility >> section >> name &&
        std::isdigit(static_cast<unsigned char>(num.front())) && section != "UND" &&
        bind != "LOCAL") {
      defined.insert(name);
    }
  }
  EXPECT_EQ(defined, (std::set<std::string>{"_ZN17CAN_AccessControl9freezeBusEv",
                                            "_ZN17CAN_AccessControl11unfreezeBusEv"}));
}
