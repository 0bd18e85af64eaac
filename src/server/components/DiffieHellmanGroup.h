#pragma once
// The server side of the classic Diffie-Hellman exchange of RFC 4253 section 8 over a fixed MODP
// group (g = 2): one SSH_MSG_KEXDH_INIT in, one SSH_MSG_KEXDH_REPLY and NEWKEYS out, the classic
// exchange hash. One class runs every group; the named types only pick their row of
// common::ssh::kex::FixedDiffieHellmanGroups. The server's key pair and f are made in init, so f
// exists before the client's INIT arrives.
//
// Throws: init an IOException "Failed to generate DH value: ..."; processMessage the phase check's
// SshException (reason 3), the reader's failure for a malformed e, SshException "Key exchange
// detected invalid e value ..." (reason 3) for an e outside 1 < e < p - 1 (RFC 4253 section 8),
// SshException reason 5 for a failing agreement and the self-check's SshException (reason 61440).
// Nothing is sent on any of these: the transport's one disconnect reports them.
//
// Secrets: the private exponent is cleared as soon as K is known; K wiped when the instance goes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/ssh/kex/FixedDiffieHellmanGroups.h"
#include "common/util/BigInteger.h"
#include "server/components/SshKeyExchangeServer.h"

namespace server::components {

class DiffieHellmanGroup : public SshKeyExchangeServer {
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
    // SSH_MSG_KEXDH_INIT only; false for any other number.
    bool processMessage(std::span<const std::uint8_t> payload) override;
    // Generates one key pair over the group.
    void test() override;

    const common::util::BigInteger& getPrime() const noexcept { return prime_; }
    // e as received (zero until the INIT is processed) and f (zero before init).
    const common::util::BigInteger& getClientValue() const noexcept { return e_; }
    const common::util::BigInteger& getServerValue() const noexcept { return f_; }

protected:
    explicit DiffieHellmanGroup(const common::ssh::kex::FixedDiffieHellmanGroups::Group& group);

private:
    void makeKeyPair();
    void calculateExchangeHash();

    const std::string algorithmName_;
    const common::util::BigInteger prime_;
    common::util::BigInteger x_;  // the private exponent; BIGNUMs are cleared when freed
    common::util::BigInteger e_;
    common::util::BigInteger f_;
    std::string provider_;
};

}  // namespace server::components
