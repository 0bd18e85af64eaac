#pragma once
// Opens private key files of every supported format and writes key pairs as OpenSSH private key
// files. The formats are tried in a fixed order and the first that recognises the bytes decides,
// even when that file then fails to open: a PEM block of any type (the OpenSSH file), the legacy
// armour, the ssh.com armour, then the registered SshPrivateKeyProvider extensions.
//
// Class operations only; they keep no state beyond the provider list and may be called from any
// thread.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/publickey/SshPrivateKeyFile.h"
#include "common/publickey/SshPrivateKeyProvider.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/util/SecretBytes.h"

namespace common::publickey {

using common::util::SecretBytes;

class SshPrivateKeyFileFactory {
public:
    SshPrivateKeyFileFactory() = delete;

    // The format selector of create: the OpenSSH private key file. The only one there is.
    static constexpr int OPENSSH_FORMAT = 0;

    // The file the bytes hold, owned by the caller. Bytes no format recognises throw
    // platform::IOException "A suitable key format could not be found!"; running out of memory
    // on a corrupt file throws platform::IOException "An error occurred parsing a private key
    // file! Is the file corrupt?". The chosen file's own construction failures pass unchanged.
    static std::unique_ptr<SshPrivateKeyFile> parse(std::span<const std::uint8_t> bytes);
    // Reads the stream to its end and parses what it held. The stream is closed (destroyed) in
    // every case; a failure to read throws platform::IOException.
    static std::unique_ptr<SshPrivateKeyFile> parse(std::unique_ptr<std::istream> in);
    // Opens the file and parses it; a file that cannot be opened throws
    // platform::FileNotFoundException naming the path.
    static std::unique_ptr<SshPrivateKeyFile> parse(const std::filesystem::path& path);

    // The OpenSSH private key file of the pair with the comment, encrypted when the passphrase
    // is not empty. A format other than OPENSSH_FORMAT throws platform::IllegalArgumentException;
    // the writer's failures pass unchanged.
    static std::unique_ptr<SshPrivateKeyFile> create(const common::ssh::components::SshKeyPair& pair,
                                                     std::optional<std::string_view> passphrase,
                                                     std::string_view comment = {}, int format = OPENSSH_FORMAT);

    // Every byte of a key file, in a holder that wipes them; no partial copy is left behind in
    // freed memory. A file that cannot be opened throws platform::FileNotFoundException naming
    // the path, a failing read platform::IOException.
    static SecretBytes readKeyFile(const std::filesystem::path& path);

    // Writes the OpenSSH private key file of the pair to `path`, created owner-only and
    // replaced atomically.
    static void write(const std::filesystem::path& path, const common::ssh::components::SshKeyPair& pair,
                      std::optional<std::string_view> passphrase);

    // Further formats, asked in the order added after the built-in ones. Nothing in the program
    // adds one; a provider added twice is asked twice. A null provider throws
    // platform::NullPointerException.
    static void addProvider(std::shared_ptr<const SshPrivateKeyProvider> provider);
    // Removes every registration of the provider; an unknown one is ignored.
    static void removeProvider(const SshPrivateKeyProvider* provider);
};

}  // namespace common::publickey
