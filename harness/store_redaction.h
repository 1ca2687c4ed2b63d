// The key store setting with every PIN that it may carry left out, for
// records that others read (the JUnit report).
#ifndef STORE_REDACTION_H
#define STORE_REDACTION_H

#include <string>

// The store setting as the report shows it, without a PIN wherever a PKCS#11
// URI puts it: the query, the part from '?' on, is left out, and so is every
// attribute of the path that names a PIN (pin-value, pin-source and its
// other name pinfile, in any spelling that a reader might take for them),
// whole, whatever its value holds: the path is split at ';' alone, as RFC
// 7512 has it.
std::string report_store_name(const std::string &store);

#endif
