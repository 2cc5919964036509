// Linked into the extension when libcrypto is linked in (see CMakeLists.txt).
// That libcrypto was built for the build machine's directories: left alone,
// it would read an openssl.cnf at that machine's path (or OPENSSL_CONF) on
// the user's machine, a configuration written for the system's own OpenSSL,
// and load the provider modules it names. One bad line there and no payload
// would open. The module needs nothing configurable (AES-GCM and HKDF from
// the built-in default provider), so its copy reads no configuration at all.
// Runs when the extension is loaded, before any other OpenSSL call of it.

#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool g_config_disabled = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

}  // namespace
