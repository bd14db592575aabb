// OpenSSL frees its process-wide state from an exit handler. The RPC library's threads are
// detached and may still run then: one that encrypts afterwards uses freed state, and one that
// ends afterwards can no longer free its own random generator. The process is ending and the
// system takes its memory back, so OpenSSL installs no such handler. Its first initialisation
// decides that, hence a static initialiser, compiled into every program that links OpenSSL
// through `tv_openssl`.
#include <openssl/crypto.h>

namespace {

[[maybe_unused]] const bool kNoExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
