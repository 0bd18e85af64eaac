// Public-key and certificate blobs as key exchange and authentication receive them: decoded by
// the name inside the blob, and by every registered type (so each type's reader meets every
// other type's blob), then encoded again and asked to verify a signature. The input is a type
// selector byte, a signature (a length byte and its bytes), then the blob.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SshPublicKey.h"
#include "platform/Errors.h"

namespace {

const std::vector<std::string>& typeNames() {
    static const std::vector<std::string> names =
        common::ssh::components::ComponentManager::getInstance().supportedPublicKeys().toArray();
    return names;
}

void use(common::ssh::components::SshPublicKey& key, std::span<const std::uint8_t> signature,
         std::span<const std::uint8_t> blob) {
    key.getEncoded();
    key.getFingerprint();
    key.getBitLength();
    key.verifySignature(signature, blob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DiscardingLog log;
    fuzz::Pieces in(data, size);
    const std::uint8_t selector = in.byte();
    const auto signature = in.piece();
    const auto blob = in.rest();
    try {
        auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
        try {
            use(*key, signature, blob);
        } catch (const common::ssh::SshException&) {
            // A malformed signature.
        }
    } catch (const platform::IOException&) {
        // SshIOException carrying the key type's SshException, or a blob too short for a name;
        // a refused input is expected.
    }
    const auto& names = typeNames();
    try {
        auto key = common::ssh::components::ComponentManager::getInstance().supportedPublicKeys().getInstance(
            names[selector % names.size()]);
        key->init(blob);
        use(*key, signature, blob);
    } catch (const common::ssh::SshException&) {
        // The key type refuses the blob, or the signature is malformed.
    }
    return 0;
}
