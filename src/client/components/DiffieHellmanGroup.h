#pragma once
// The classic Diffie-Hellman exchange of RFC 4253 section 8 over a fixed MODP group (g = 2): one
// SSH_MSG_KEXDH_INIT out, one SSH_MSG_KEXDH_REPLY in, the classic exchange hash. One class runs
// every group; the named types only pick their row of common::ssh::kex::FixedDiffieHellmanGroups.
//
// Threads: init and processMessage run on the connection's reading task, one at a time.
// Throws: init an IOException "Failed to generate DH value: ..."; processMessage SshException
// "Failed to read SSH_MSG_KEXDH_REPLY from message buffer" (reason 5) around any reply failure,
// including an f outside 1 < f < p - 1. The host-key signature over H is left to the client
// transport (verifyHostKeySignature), as for every client exchange.
#include <cstdint>
#include <span>
#include <string>

#include "client/components/SshKeyExchangeClient.h"
#include "common/ssh/kex/FixedDiffieHellmanGroups.h"
#include "common/util/BigInteger.h"

namespace client::components {

class DiffieHellmanGroup : public SshKeyExchangeClient {
public:
    std::string getAlgorithm() const override { return algorithmName_; }
    // "" until the arithmetic has been set up by init or test.
    std::string getProvider() const override { return provider_; }

    void init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    bool processMessage(std::span<const std::uint8_t> payload) override;
    // Generates one key pair over the group.
    void test() override;

    const common::util::BigInteger& getPrime() const noexcept { return prime_; }

protected:
    explicit DiffieHellmanGroup(const common::ssh::kex::FixedDiffieHellmanGroups::Group& group);

private:
    void initCrypto();

    const std::string algorithmName_;
    const common::util::BigInteger prime_;
    common::util::BigInteger x_;  // the private exponent; BIGNUMs are cleared when freed
    std::string provider_;
};

}  // namespace client::components
