#pragma once
// The server side of ECDH over the NIST curves P-256, P-384 and P-521 (RFC 5656 section 4):
// "ecdh-sha2-nistp256", "ecdh-sha2-nistp384" and "ecdh-sha2-nistp521". One SSH_MSG_KEX_ECDH_INIT
// in, one SSH_MSG_KEX_ECDH_REPLY and NEWKEYS out. The key pair and the agreement come from the
// cryptography provider; a fresh key pair is made when the INIT arrives.
//
// Throws from processMessage: the phase check's SshException (reason 3); SshException reason 9
// (KEY_EXCHANGE_FAILED) for a malformed INIT, a client point that is not an uncompressed point on
// the negotiated curve (an invalid-curve point would leak bits of our scalar), or a failing
// provider; the self-check's SshException (reason 61440). Nothing is sent on any of these: the
// transport's one disconnect reports them.
//
// Secrets: the ephemeral key pair is dropped as soon as K is known; K wiped when the instance goes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/OpenSslPtr.h"
#include "server/components/SshKeyExchangeServer.h"

namespace server::components {

class DiffieHellmanEcdh : public SshKeyExchangeServer {
public:
    std::string getAlgorithm() const override { return algorithm_; }
    // The provider that served "EC" for the last key pair, or "" for the default choice.
    std::string getProvider() const override { return provider_; }

    void init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    // SSH_MSG_KEX_ECDH_INIT only; false for any other number.
    bool processMessage(std::span<const std::uint8_t> payload) override;
    // Proves the digest, the curve and the provider's EC engines are here by making a key pair;
    // throws what the provider or the component registry throws.
    void test() override { prepare(); }

    const std::string& getCurveName() const noexcept { return curveName_; }
    // Q_C as received and Q_S (04 || X || Y at the field size); empty until the INIT is processed.
    const std::vector<std::uint8_t>& getClientPublicValue() const noexcept { return clientPublic_; }
    const std::vector<std::uint8_t>& getServerPublicValue() const noexcept { return serverPublic_; }

protected:
    DiffieHellmanEcdh(std::string algorithm, std::string curveName, std::string hashAlgorithm, std::int32_t priority);

private:
    void prepare();
    std::vector<std::uint8_t> encodeQS() const;
    // K as an mpint body from the client's point; checks the point first.
    std::vector<std::uint8_t> generateSecret();
    void calculateExchangeHash();

    const std::string algorithm_;
    const std::string curveName_;
    std::string provider_;
    common::util::EvpPkeyPtr keyPair_;
    std::vector<std::uint8_t> clientPublic_;
    std::vector<std::uint8_t> serverPublic_;
};

class DiffieHellmanEcdhNistp256 : public DiffieHellmanEcdh {
public:
    static constexpr std::string_view ECDH_SHA2_NISTP256 = "ecdh-sha2-nistp256";
    class DiffieHellmanEcdhNistp256Factory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanEcdhNistp256>();
        }
        std::vector<std::string> getKeys() const override { return {std::string(ECDH_SHA2_NISTP256)}; }
    };
    DiffieHellmanEcdhNistp256() : DiffieHellmanEcdh(std::string(ECDH_SHA2_NISTP256), "secp256r1", "SHA-256", 2256) {}
};

class DiffieHellmanEcdhNistp384 : public DiffieHellmanEcdh {
public:
    static constexpr std::string_view ECDH_SHA2_NISTP384 = "ecdh-sha2-nistp384";
    class DiffieHellmanEcdhNistp384Factory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanEcdhNistp384>();
        }
        std::vector<std::string> getKeys() const override { return {std::string(ECDH_SHA2_NISTP384)}; }
    };
    DiffieHellmanEcdhNistp384() : DiffieHellmanEcdh(std::string(ECDH_SHA2_NISTP384), "secp384r1", "SHA-384", 2384) {}
};

class DiffieHellmanEcdhNistp521 : public DiffieHellmanEcdh {
public:
    static constexpr std::string_view ECDH_SHA2_NISTP521 = "ecdh-sha2-nistp521";
    class DiffieHellmanEcdhNistp521Factory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanEcdhNistp521>();
        }
        std::vector<std::string> getKeys() const override { return {std::string(ECDH_SHA2_NISTP521)}; }
    };
    DiffieHellmanEcdhNistp521() : DiffieHellmanEcdh(std::string(ECDH_SHA2_NISTP521), "secp521r1", "SHA-512", 2521) {}
};

}  // namespace server::components
