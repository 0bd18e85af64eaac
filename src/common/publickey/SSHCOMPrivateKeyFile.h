#pragma once
// RSA and DSA private keys in the ssh.com armour ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"),
// in the clear (cipher "none") or encrypted with "3des-cbc" under an MD5-derived passphrase
// key. Read only: getFormattedKey hands back the bytes given.
//
// The format carries no check value, so a wrong passphrase shows only as decrypted data that
// does not form a key; every key read is checked to be consistent (RSA e and d invert each
// other modulo n, DSA y = g^x mod p) before it is returned.
#include <cstdint>
#include <exception>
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

class SSHCOMPrivateKeyFile : public Base64EncodedFileFormat, public SshPrivateKeyFile {
public:
    static constexpr std::string_view BEGIN = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
    static constexpr std::string_view END = "---- END SSH2 ENCRYPTED PRIVATE KEY ----";
    static constexpr std::uint32_t MAGIC = 0x3f6ff9eb;

    // Accepts bytes holding both armour lines, else throws platform::IOException "Key is not
    // formatted in the ssh.com format". The armour itself is read here, but its failures are
    // reported only by toKeyPair.
    explicit SSHCOMPrivateKeyFile(std::vector<std::uint8_t> formattedKey);

    // The bytes given to the constructor.
    std::vector<std::uint8_t> getFormattedKey() const override;
    // True when the cipher is "3des-cbc"; false for any other name and for an unreadable
    // armour. A body that is not Base64 throws platform::IOException.
    bool isPassphraseProtected() const override;
    // The key pair (an "ssh-rsa" public key with a private key of n and d, or an "ssh-dss"
    // pair); a file in the clear ignores the passphrase. Throws platform::IOException for a
    // malformed file or an unsupported key type or cipher, InvalidPassphraseException when an
    // encrypted file is given no passphrase or its decrypted data is not a consistent key, and
    // SshIOException when MD5 is not available.
    common::ssh::components::SshKeyPair toKeyPair(std::optional<std::string_view> passphrase) const override;

    // D1 || D2 with D1 = MD5(P), D2 = MD5(P || D1), P the passphrase's UTF-8 bytes: 32 bytes, of
    // which 3DES uses 24. MD5 comes from the component manager's digests; its SshException
    // arrives as SshIOException.
    static SecretBytes makePassphraseKey(std::string_view passphrase);

private:
    std::vector<std::uint8_t> formattedKey_;
    std::optional<std::vector<std::uint8_t>> blob_;  // nullopt: the body is not Base64
    std::exception_ptr armourFailure_;               // why the armour could not be read
};

}  // namespace common::publickey
