// Public key files (RFC 4716, OpenSSH lines, authorized-keys texts) as a user hands them over.
#include <cstdint>

#include "FuzzSupport.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DiscardingLog log;
    using common::publickey::SshPublicKeyFileFactory;
    try {
        auto file = SshPublicKeyFileFactory::parse({data, size});
        file->getComment();
        file->getOptions();
        file->getFormattedKey();
        file->toPublicKey()->getEncoded();
    } catch (const platform::IOException&) {
        // Neither format, or a key that does not decode; a refused file is expected.
    }
    try {
        for (auto& file : SshPublicKeyFileFactory::parseAll({data, size}))
            file->getOptions();
    } catch (const platform::IOException&) {
    }
    return 0;
}
