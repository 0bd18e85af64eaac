#pragma once
// ECDH over the NIST curves P-256, P-384 and P-521 (RFC 5656 section 4): "ecdh-sha2-nistp256",
// "ecdh-sha2-nistp384" and "ecdh-sha2-nistp521". The key pair and the agreement come from the
// cryptography provider; the server's point must decode to a point on the negotiated curve and
// pass the provider's public-key check before it is used. The host-key signature over H is left
// to the client transport (verifyHostKeySignature).
//
// Secrets: the ephemeral key pair is dropped as soon as K is known; K wiped when the instance goes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/components/SshKeyExchangeClient.h"
#include "common/util/OpenSslPtr.h"

namespace client::components {

class DiffieHellmanEcdh : public SshKeyExchangeClient {
public:
    std::string getAlgorithm() const override { return algorithm_; }
    // The provider that serves "EC", or "" for the default choice.
    std::string getProvider() const override;

    // Failures of key generation, encoding or posting: an SshException comes out wrapped in
    // SshIOException; anything else as SshException(KEY_EXCHANGE_FAILED) with it as cause.
    void init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    // SSH_MSG_KEX_ECDH_REPLY only; false for any other number. A reply out of turn throws the
    // phase check's SshException (reason 3). A malformed reply, a server point that is not on the
    // curve, a failing agreement or a failure to post NEWKEYS throw SshException
    // (KEY_EXCHANGE_FAILED) with the failure as cause.
    bool processMessage(std::span<const std::uint8_t> payload) override;
    // Proves the digest, the curve and the provider's EC engines are here by making a key pair.
    void test() override { initCrypto(); }
    void calculateExchangeHash() override { calculatePublicValueHash(clientPublic_, serverPublic_); }

    const std::string& getCurveName() const noexcept { return curveName_; }
    // Q_C as sent: 04 || X || Y at the field size.
    std::vector<std::uint8_t> encodeQC() const;
    const std::vector<std::uint8_t>& getClientPublicValue() const noexcept { return clientPublic_; }
    const std::vector<std::uint8_t>& getServerPublicValue() const noexcept { return serverPublic_; }

protected:
    DiffieHellmanEcdh(std::string algorithm, std::string curveName, std::string hashAlgorithm, std::int32_t priority);

private:
    void initCrypto();
    // K as an mpint body from the server's point; checks the point first.
    std::vector<std::uint8_t> generateSecret();

    const std::string algorithm_;
    const std::string curveName_;
    common::util::EvpPkeyPtr keyPair_;
    std::vector<std::uint8_t> clientPublic_;
    std::vector<std::uint8_t> serverPublic_;
};

class DiffieHellmanEcdhNistp256 : public DiffieHellmanEcdh {
public:
    static constexpr std::string_view ECDH_SHA2_NISTP256 = "ecdh-sha2-nistp256";
    class DiffieHellmanEcdhNistp256Factory : public SshKeyExchangeClientFactory {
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
    class DiffieHellmanEcdhNistp384Factory : public SshKeyExchangeClientFactory {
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
    class DiffieHellmanEcdhNistp521Factory : public SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanEcdhNistp521>();
        }
        std::vector<std::string> getKeys() const override { return {std::string(ECDH_SHA2_NISTP521)}; }
    };
    DiffieHellmanEcdhNistp521() : DiffieHellmanEcdh(std::string(ECDH_SHA2_NISTP521), "secp521r1", "SHA-512", 2521) {}
};

}  // namespace client::components
