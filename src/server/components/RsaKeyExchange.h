#pragma once
// The server side of the RSA key exchange of RFC 4432, shared by Rsa1024SHA1KeyExchange and
// Rsa2048SHA2KeyExchange, which only pass in their constants. init makes a fresh transient RSA
// key K_T and sends SSH_MSG_KEXRSA_PUBKEY (this exchange speaks first); the client's
// SSH_MSG_KEXRSA_SECRET carries K encrypted to K_T with RSAES-OAEP; the server answers with
// SSH_MSG_KEXRSA_DONE (the signature over H) and NEWKEYS.
//
// Throws: init an IOException "JCE does not support <name> key exchange" when the key or the
// OAEP cipher cannot be made; processMessage the phase check's SshException (reason 3), the
// reader's failure for a truncated SECRET, SshException "Could not decrypt secret" (reason 9)
// for a ciphertext that does not decrypt or a plaintext without an mpint, the shared check's
// SshException (reason 9) for a K outside 0 <= K < 2^(KLEN - 2*HLEN - 49), and the self-check's
// SshException (reason 61440). Nothing is sent on any of these: the transport's one disconnect
// reports them.
//
// Secrets: the transient private key lives only as long as the instance and is used for one
// exchange; the decrypted plaintext is wiped at once; K is wiped when the instance goes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/components/SshKeyPair.h"
#include "server/components/SshKeyExchangeServer.h"

namespace server::components {

class RsaKeyExchange : public SshKeyExchangeServer {
public:
    std::string getAlgorithm() const override { return algorithmName_; }
    // The provider of the OAEP cipher.
    std::string getProvider() const override { return "OpenSSL"; }

    void init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    // SSH_MSG_KEXRSA_SECRET only; false for any other number, without a phase check.
    bool processMessage(std::span<const std::uint8_t> payload) override;
    // Checks the digest and makes one transient key pair; throws IllegalStateException with the
    // failure's text and the failure as cause.
    void test() override;

    // K_T as sent (empty before init) and the ciphertext as received.
    const std::vector<std::uint8_t>& getTransientKey() const noexcept { return transientKey_; }
    const std::vector<std::uint8_t>& getEncryptedSecret() const noexcept { return encryptedSecret_; }
    int getModulusBits() const noexcept { return modulusBits_; }

protected:
    RsaKeyExchange(std::string algorithmName, std::string hashAlgorithm, std::int32_t priority,
                   common::ssh::components::SecurityLevel securityLevel, int modulusBits, std::string transformation,
                   int oaepHashBytes);

private:
    void initCrypto();
    // K's mpint body from the ciphertext.
    std::vector<std::uint8_t> decryptSecret() const;
    void calculateExchangeHash();

    const std::string algorithmName_;
    const int modulusBits_;
    const std::string transformation_;
    const int oaepHashBytes_;
    common::ssh::components::SshKeyPair transientKeyPair_;
    std::vector<std::uint8_t> transientKey_;
    std::vector<std::uint8_t> encryptedSecret_;
};

}  // namespace server::components
