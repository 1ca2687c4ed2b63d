// The store setting as records show it: without a PIN, however the PKCS#11
// URI spells it.
#include "store_redaction.h"

#include <gtest/gtest.h>

#include <string>

// The store as recorded: the query left out, and every path attribute that
// names a PIN (pin-value, pin-source and pinfile), in the spellings that
// p11-kit takes (blanks and line breaks in the name are ignored) and in
// others that it does not but another reader might (percent escapes,
// capitals, tabs).
TEST(StoreRedaction, LeavesOutTheQueryAndEveryPinAttribute) {
  const struct {
    std::string store;
    std::string recorded;
  } cases[] = {
      {"/var/lib/vaultcrypt", "/var/lib/vaultcrypt"},
      {"pkcs11:token=a?pin-value=1", "pkcs11:token=a"},
      {"pkcs11:token=a?", "pkcs11:token=a"},
      {"?pin-value=1", ""},
      {"pkcs11:token=T;pin-value=1?module-path=/m.so", "pkcs11:token=T"},
      {"pkcs11:pin-source=file:/p;token=T;object=k", "pkcs11:token=T;object=k"},
      {"pkcs11:token=T;pin-value=1;serial=9;pin-source=/p;pin-value=2", "pkcs11:token=T;serial=9"},
      {"pkcs11:pin-value=1", "pkcs11:"},
      {"pkcs11:token=T; pin -value=1", "pkcs11:token=T"},
      {"pkcs11:token=T;pin-\r\n\vvalue =1", "pkcs11:token=T"},
      {"pkcs11:token=T;pin%2Dvalue=1;%70in-source=/p;pin%2dsource=/q", "pkcs11:token=T"},
      {"pkcs11:token=T;PIN-VALUE=1;Pin-Source=/p;pin-\tvalue=2", "pkcs11:token=T"},
      {"pkcs11:token=T;pin-value", "pkcs11:token=T"},
      {"pkcs11:token=T;pin-value=1%3B2;pin-value=3?4", "pkcs11:token=T"},
      {" PKCS11:token=T;pin-value=1", " PKCS11:token=T"},
      {"pkcs11:token=a:b;pin-value=1", "pkcs11:token=a:b"},
      // Values and names of other attributes are kept as they are.
      {"pkcs11:token=pin-value;object=pin-source=1;;id=%01",
       "pkcs11:token=pin-value;object=pin-source=1;;id=%01"},
      {"pkcs11:token=A&B;object=k&l", "pkcs11:token=A&B;object=k&l"},
      // A label "T&pin-value=1" to p11-kit, but most likely a slip.
      {"pkcs11:token=T&pin-value=1;object=k", "pkcs11:token=T;object=k"},
      {"pkcs11:token=T;pin%2Gvalue=1", "pkcs11:token=T;pin%2Gvalue=1"},
      // pinfile: p11-kit's other name for pin-source, in the path as in the query.
      {"pkcs11:token=T;pinfile=/p?module-path=/m.so", "pkcs11:token=T"},
      {"pkcs11:pinfile=file:/p;token=T;object=k", "pkcs11:token=T;object=k"},
      {"pkcs11:token=T; pin file=/p;pin\r\nfile=/q", "pkcs11:token=T"},
      {"pkcs11:token=T;PINFILE=/p;PinFile=/q;pin%66ile=/r;%70in%46ILE=/s", "pkcs11:token=T"},
      {"pkcs11:token=T&pinfile=/p;object=k", "pkcs11:token=T;object=k"},
      {"pkcs11:token=pinfile;object=pinfile=1", "pkcs11:token=pinfile;object=pinfile=1"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(report_store_name(c.store), c.recorded) << c.store;
  }
}

// A PIN attribute goes whole, whatever its value holds: the path is split at
// ';' alone, so a raw '&' or '=' is part of the value (p11-kit logs in with
// "12&34" from "pin-value=12&34"), and the first '?' ends the path. A raw ';'
// in a PIN, which p11-kit cannot read, takes what follows it up to the next
// attribute along.
TEST(StoreRedaction, PinAttributeGoesWholeWhateverItsValueHolds) {
  const struct {
    std::string store;
    std::string recorded;
  } cases[] = {
      {"pkcs11:token=t;pin-value=12&34?module-path=/m.so", "pkcs11:token=t"},
      {"pkcs11:token=t;pin-value=12&34;serial=9", "pkcs11:token=t;serial=9"},
      {"pkcs11:pin-value=a&b&c;token=t", "pkcs11:token=t"},
      {"pkcs11:token=t;pin-value=1=2&3=4;object=k", "pkcs11:token=t;object=k"},
      {"pkcs11:token=t;pin-source=/p&q=r;object=k", "pkcs11:token=t;object=k"},
      {"pkcs11:token=t;pinfile=/p&pin-value=1;object=k", "pkcs11:token=t;object=k"},
      {"pkcs11:token=t;pin-value=%31%32%26%3B%3F%3D%25", "pkcs11:token=t"},
      {"pkcs11:token=t;pin-value=12%zz&34%;object=k", "pkcs11:token=t;object=k"},
      {"pkcs11:token=t;pin-value=12?34;56&pin-value=7", "pkcs11:token=t"},
      {"pkcs11:token=t;pin-value=12;34", "pkcs11:token=t"},
      {"pkcs11:token=t;pin-value=12;34;;56;serial=9", "pkcs11:token=t;serial=9"},
      {"pkcs11:token=T&pin-value=12;34;object=k", "pkcs11:token=T;object=k"},
      {"pkcs11:token=t?module-path=/m.so&pin-value=12;34&5=6?7%25", "pkcs11:token=t"},
      // A part without '=' after an attribute that is kept is kept with it.
      {"pkcs11:token=a;b;serial=9", "pkcs11:token=a;b;serial=9"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(report_store_name(c.store), c.recorded) << c.store;
  }
}
