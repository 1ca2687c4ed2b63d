// Links only when both probes are defined; their sum becomes the exit status.
extern "C" int vaultcrypt_probe();
int busguard_probe();
int main() { return vaultcrypt_probe() + busguard_probe(); }
