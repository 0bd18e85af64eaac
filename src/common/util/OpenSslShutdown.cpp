#include "common/util/OpenSslShutdown.h"

#include <openssl/crypto.h>

#include <mutex>

#include "platform/Shutdown.h"

namespace common::util {

void runShutdownHooksBeforeOpenSslCleanup() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Registers OpenSSL's exit handler unless an earlier initialisation did; ours is then
        // registered after it. With no option at all OpenSSL returns before doing anything, so
        // the step the first fetch would take anyway (the configuration) is asked for. A failed
        // initialisation leaves nothing to clean up, so the order no longer matters.
        if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return;
        platform::runShutdownHooksAheadOfEarlierExitHandlers();
    });
}

}  // namespace common::util
