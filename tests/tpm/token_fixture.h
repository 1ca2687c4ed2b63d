// What the TPM tests share: the token that the fixture (tests/tpm/setup.sh)
// provisioned, the TPM's lockout counter, and the probe's words and lines.
#ifndef TPM_TOKEN_FIXTURE_H
#define TPM_TOKEN_FIXTURE_H

#include "cases.h"
#include "workspace.h"

#include <string>
#include <vector>

namespace tpmfixture {

// The fixture's folder (TPM_FIXTURE_DIR).
const std::string &dir();

// The token's URI, naming its module and the PIN file; empty when the set-up
// failed. The first call puts the fixture's settings (how tpm2-pkcs11 and
// tpm2-tools reach the TPM, where the token database is) into this process's
// environment, so that every program a test starts reaches the same TPM.
std::string uri();

// The token's URI with another way to the PIN: "pin-value=..." or
// "pin-source=file:...".
std::string uri_with_pin(const std::string &pinAttribute);

// The TPM's dictionary-attack lockout counter (tpm2_getcap), -1 with a test
// failure when it cannot be read; and clearing it, which the tests do before
// they count.
int lockout_counter();
void clear_lockout();

// A workspace holding the store that the token was made from, the
// engineer's files, and good.bin, a ciphertext of "round trip" for the key.
void provision(testsupport::Workspace &ws);

// The probe (tests/tpm/probe.cpp), and a run of it in ws, on the token (uri) or on the
// store's directory (empty).
const char *probe_binary();
testsupport::RunResult probe(testsupport::Workspace &ws, const std::string &uri,
                             const std::vector<std::string> &ops);

// The probe's lines ("sign 0 4 0 <hex>" and the like) in call order, and the
// status field of one.
std::vector<std::string> lines_of(const std::string &out);
std::string status_of(const std::string &line);

// The hex digest of message by the type's hash, as the probe's sign word
// takes it.
std::string hex_digest(const testsupport::SignatureType &t, const std::string &message);

// The harness output with the ciphertext's hex dump, random by
// RSAES-PKCS1-v1_5, cut out (a test failure when there is none).
std::string without_ciphertext(const std::string &out);

} // namespace tpmfixture

#endif
