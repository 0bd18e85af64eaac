#pragma once
// The OpenSSH private key file: a PEM block holding either a traditional DER key ("RSA PRIVATE
// KEY", "DSA PRIVATE KEY", "EC PRIVATE KEY", optionally encrypted under a "DEK-Info" header) or
// the "openssh-key-v1" container ("OPENSSH PRIVATE KEY", optionally encrypted with a bcrypt-derived
// key). Reads all of them; writes openssh-key-v1, encrypted with "aes256-ctr" under a non-empty
// passphrase.
//
// Failures, all before any key is handed out:
//   - InvalidPassphraseException "The passphrase supplied was invalid!": an encrypted file opened
//     without a passphrase, or decrypted check values (openssh-key-v1) or padding and structure
//     (encrypted DER) that show the passphrase is wrong;
//   - platform::IOException for everything else, each with its own text: unsupported formats
//     and ciphers, truncated or damaged files, files without keys, and private halves that do not
//     match their public keys. Texts name the kind of block or field, never the file's content.
//
// The file's bytes are private key material: held in a wiping buffer and never logged. An object
// is used by one thread at a time (toKeyPair records the comment it reads).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/publickey/SshPrivateKeyFile.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/util/SecretBytes.h"

namespace common::publickey {

using common::util::SecretBytes;

class OpenSSHPrivateKeyFile : public SshPrivateKeyFile {
public:
    static constexpr std::string_view OPENSSH_PRIVATE_KEY = "OPENSSH PRIVATE KEY";
    static constexpr std::string_view RSA_PRIVATE_KEY = "RSA PRIVATE KEY";
    static constexpr std::string_view DSA_PRIVATE_KEY = "DSA PRIVATE KEY";
    static constexpr std::string_view EC_PRIVATE_KEY = "EC PRIVATE KEY";
    static constexpr std::string_view AUTH_MAGIC = "openssh-key-v1";
    static constexpr std::string_view NONE = "none";
    static constexpr std::string_view BCRYPT = "bcrypt";

    // What the writer uses for a non-empty passphrase unless told otherwise.
    static constexpr std::string_view DEFAULT_CIPHER = "aes256-ctr";
    static constexpr std::uint32_t DEFAULT_ROUNDS = 16;
    static constexpr std::uint32_t MAX_ROUNDS = 1024;
    static constexpr std::size_t SALT_LENGTH = 16;

    // How a passphrase-protected file is written: any cipher OpenSSHKeyFileCipher knows, and
    // bcrypt rounds from 1 to 1024.
    struct WriteOptions {
        std::string cipher{DEFAULT_CIPHER};
        std::uint32_t rounds = DEFAULT_ROUNDS;
    };

    // Keeps the file's bytes for reading. Throws platform::IOException "Formatted key data is not
    // a valid OpenSSH key format" when isFormatted rejects them.
    explicit OpenSSHPrivateKeyFile(std::span<const std::uint8_t> formattedKey);
    explicit OpenSSHPrivateKeyFile(std::vector<std::uint8_t>&& formattedKey);
    // Writes the pair as an openssh-key-v1 file: unencrypted for an absent or empty passphrase,
    // else encrypted as `options` say. A pair that lacks a key, holds key classes this writer
    // cannot take apart, or whose halves do not match throws platform::IOException; so does a
    // key type the format has no layout for ("Unsupported public key type <name> for OpenSSH
    // private key file format").
    OpenSSHPrivateKeyFile(const common::ssh::components::SshKeyPair& pair, std::optional<std::string_view> passphrase,
                          std::string_view comment = {});
    OpenSSHPrivateKeyFile(const common::ssh::components::SshKeyPair& pair, std::optional<std::string_view> passphrase,
                          std::string_view comment, const WriteOptions& options);

    // True when the bytes hold a PEM block of any type that PEMReader parses; never throws for
    // malformed input.
    static bool isFormatted(std::span<const std::uint8_t> formattedKey);

    // A copy of the file's bytes; the caller holds private key material.
    std::vector<std::uint8_t> getFormattedKey() const override;
    // True when toKeyPair needs a passphrase: an openssh-key-v1 cipher other than "none" or a
    // "DEK-Info" header. A file that cannot be read far enough to tell answers true.
    bool isPassphraseProtected() const override;
    // The key pair, both keys present and matching; see the failures above.
    common::ssh::components::SshKeyPair toKeyPair(std::optional<std::string_view> passphrase) const override;

    // The comment of the last key toKeyPair read, or the one written; empty otherwise.
    const std::string& getComment() const noexcept { return comment_; }

    // The rounds when they lie in 1 to 1024; otherwise platform::IOException "Invalid bcrypt KDF
    // rounds <n>; maximum is 1024".
    static std::uint32_t validateBcryptKdfRounds(std::uint32_t rounds);
    // The dotted text of OBJECT IDENTIFIER content bytes; an unfinished or oversized arc throws
    // platform::IOException.
    static std::string oidByteArrayToString(std::span<const std::uint8_t> oid);
    // "secp256r1", "secp384r1" or "secp521r1" for the OIDs of the NIST curves; any other OID throws
    // platform::IllegalArgumentException "Unsupported OID <dotted text>".
    static std::string curveFromOOID(std::span<const std::uint8_t> oid);

private:
    common::ssh::components::SshKeyPair getOpenSSHKeyPair(std::span<const std::uint8_t> body,
                                                          std::optional<std::string_view> passphrase) const;
    static SecretBytes encryptKey(const common::ssh::components::SshKeyPair& pair,
                                  std::optional<std::string_view> passphrase, std::string_view comment,
                                  const WriteOptions& options);

    SecretBytes formattedKey_;
    mutable std::string comment_;
};

}  // namespace common::publickey
