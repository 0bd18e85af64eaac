#pragma once
// The library's own legacy private key file: an RSA or DSA key in the armour
// "---- BEGIN KESTRUNE ENCRYPTED PRIVATE KEY ----", in the clear or encrypted with 3DES-CBC
// under an MD5-derived passphrase key, its decrypted data opened by a check word. Read and
// re-armoured; never written from a key pair.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/publickey/Base64EncodedFileFormat.h"
#include "common/publickey/SshPrivateKeyFile.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/util/SecretBytes.h"

namespace common::publickey {

using common::util::SecretBytes;

class KestrunePrivateKeyFile : public Base64EncodedFileFormat, public SshPrivateKeyFile {
public:
    static constexpr std::string_view BEGIN = "---- BEGIN KESTRUNE ENCRYPTED PRIVATE KEY ----";
    static constexpr std::string_view END = "---- END KESTRUNE ENCRYPTED PRIVATE KEY ----";
    // Opens the decrypted key data; the only way this format tells a wrong passphrase.
    static constexpr std::uint32_t CHECK_WORD = 0x52f37abe;

    // Reads the armour at once; its failures ("Incorrect file format!", "Invalid file
    // format!") are the constructor's. A body that is not Base64 is reported by each operation.
    explicit KestrunePrivateKeyFile(std::span<const std::uint8_t> formattedKey);

    // The stored blob, still encrypted when it was, under the file's armour and headers.
    std::vector<std::uint8_t> getFormattedKey() const override;
    // False for "none", true for "3des-cbc" in any letter case, false for any other name.
    bool isPassphraseProtected() const override;
    // The key pair: an "ssh-rsa" public key with a private key of n and d, or an "ssh-dss" pair
    // whose y is computed from g, x and p; a file in the clear ignores the passphrase. Throws
    // InvalidPassphraseException when an encrypted file is given no passphrase or the check
    // word disagrees, platform::IOException for an
    // unsupported algorithm, mismatched RSA numbers or a body that is not Base64, the reader's
    // failures for data cut short, and SshIOException for a key the provider refuses or
    // missing MD5.
    common::ssh::components::SshKeyPair toKeyPair(std::optional<std::string_view> passphrase) const override;

    // The same derivation as the ssh.com file: MD5(P) || MD5(P || MD5(P)).
    static SecretBytes makePassphraseKey(std::string_view passphrase);
    // The key data in the clear.
    SecretBytes decryptKey(std::optional<std::string_view> passphrase) const;

private:
    const std::vector<std::uint8_t>& requireBlob() const;

    std::optional<std::vector<std::uint8_t>> blob_;  // nullopt: the body is not Base64
};

}  // namespace common::publickey
