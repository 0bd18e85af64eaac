// authorized_keys text as a server's key file or certificate-authority file holds it.
#include <cstdint>
#include <span>

#include "FuzzSupport.h"
#include "server/AuthorizedKeysFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DiscardingLog log;
    // Lines that do not parse are logged and skipped, never fatal: nothing may escape.
    for (const auto& entry : server::AuthorizedKeysFile::parse(std::span(data, size), "fuzz")) {
        entry.key->getFingerprint();
        entry.key->equals(*entry.key);
    }
    return 0;
}
