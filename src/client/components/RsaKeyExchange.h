#pragma once
// The RSA key exchange of RFC 4432, client side: the server sends a transient RSA key K_T, the
// client picks K, sends it OAEP-encrypted to K_T, and the server's SSH_MSG_KEXRSA_DONE carries
// the signature over H. The two named methods differ only in the constants they pass in.
//
// Threads: init and processMessage run on the connection's reading task, one at a time.
// Secrets: K and its encoding live in SecretBytes and are wiped with the instance.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/components/SshKeyExchangeClient.h"
#include "common/util/SecretBytes.h"

namespace client::components {

class RsaKeyExchange : public SshKeyExchangeClient {
public:
    std::string getAlgorithm() const override { return algorithmName_; }
    std::string getProvider() const override { return "OpenSSL"; }

    // Keeps the inputs and checks the OAEP digest is available; sends nothing, as the server
    // speaks first.
    void init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    // Consumes SSH_MSG_KEXRSA_PUBKEY and SSH_MSG_KEXRSA_DONE; any other id disconnects and throws.
    bool processMessage(std::span<const std::uint8_t> payload) override;
    void test() override;
    void calculateExchangeHash() override;

    const std::vector<std::uint8_t>& getTransientKey() const noexcept { return transientKey_; }
    const std::vector<std::uint8_t>& getEncryptedSecret() const noexcept { return encryptedSecret_; }

protected:
    RsaKeyExchange(std::string algorithmName, std::string hashAlgorithm, std::int32_t priority,
                   common::ssh::components::SecurityLevel securityLevel, std::size_t secretLength,
                   std::string transformation, std::string oaepDigest);

private:
    void processPublicKey(std::span<const std::uint8_t> payload);
    void processDone(std::span<const std::uint8_t> payload);

    const std::string algorithmName_;
    const std::size_t secretLength_;
    const std::string transformation_;
    const std::string oaepDigest_;
    std::vector<std::uint8_t> transientKey_;
    std::vector<std::uint8_t> encryptedSecret_;
};

}  // namespace client::components
