// Private key files of every format the factory recognises (OpenSSH, PEM, the legacy armour,
// ssh.com): recognised, and opened when they need no passphrase. Encrypted files stop at the
// recognition: their key derivation's cost is the file's to choose and would only slow the run.
#include <cstdint>
#include <optional>

#include "FuzzSupport.h"
#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DiscardingLog log;
    try {
        const auto file = common::publickey::SshPrivateKeyFileFactory::parse({data, size});
        file->getFormattedKey();
        if (!file->isPassphraseProtected()) {
            const auto pair = file->toKeyPair(std::nullopt);
            pair.getPublicKey()->getEncoded();
        }
    } catch (const platform::IOException&) {
        // Unrecognised or malformed; a refused file is expected.
    } catch (const common::ssh::SshException&) {
        // A key the file holds that its key type refuses.
    } catch (const common::publickey::InvalidPassphraseException&) {
        // A file that reads as encrypted after all.
    }
    return 0;
}
