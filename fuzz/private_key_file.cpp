// Private key files of every format the factory recognises (OpenSSH, PEM, the legacy armour,
// ssh.com): recognised and opened, encrypted ones with the passphrase "secret" (the seeds' own).
// Encrypted openssh-key-v1 files stop at the recognition: their bcrypt rounds are the file's to
// choose and would only slow the run; the other formats derive their keys cheaply.
#include <cstdint>
#include <optional>
#include <string_view>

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
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        const bool protectedFile = file->isPassphraseProtected();
        if (!protectedFile || text.find("OPENSSH PRIVATE KEY") == std::string_view::npos) {
            const auto pair = file->toKeyPair(protectedFile ? std::optional<std::string_view>("secret") : std::nullopt);
            pair.getPublicKey()->getEncoded();
        }
    } catch (const platform::IOException&) {
        // Unrecognised or malformed; a refused file is expected.
    } catch (const common::ssh::SshException&) {
        // A key the file holds that its key type refuses.
    } catch (const common::publickey::InvalidPassphraseException&) {
        // A file that reads as encrypted after all.
    } catch (const platform::IllegalArgumentException&) {
        // An EC key on a curve other than the NIST ones ("Unsupported OID ..."), as documented.
    }
    return 0;
}
