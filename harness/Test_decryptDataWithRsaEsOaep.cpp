// Holds the place of an RSAES-OAEP decryption test; the library offers no
// such call yet. Closes the decryption output with the separator line.
#include "harness.h"

void Test_decryptDataWithRsaEsOaep() { print_separator_line(); }
