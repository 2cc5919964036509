// Linked into the extension when libcrypto is linked in (see CMakeLists.txt).
// Runs when the extension is loaded, before any other OpenSSL call of it.
//
// No configuration: that libcrypto was built for the build machine's
// directories. Left alone, it would read an openssl.cnf at that machine's path
// (or OPENSSL_CONF) on the user's machine, a configuration written for the
// system's own OpenSSL, and load the provider modules it names; one bad line
// there and no payload would open. The module needs nothing configurable
// (AES-GCM and HKDF from the built-in default provider).
//
// No clean-up at exit: this private copy would otherwise tear itself down in
// an atexit handler while daemon threads of the application may still be
// inside the cipher, or be freeing their per-thread contexts on the way out.
// The process is ending; its memory goes back to the system either way.

#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool g_initialised =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
