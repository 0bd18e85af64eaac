#pragma once
// "curve25519-sha256" and its older name "curve25519-sha256@libssh.org": X25519 (RFC 8731) with
// the message flow of RFC 5656 section 4. The client posts SSH_MSG_KEX_ECDH_INIT from init; the
// server's one SSH_MSG_KEX_ECDH_REPLY gives K and H, and NEWKEYS follows. The host-key signature
// over H is left to the client transport (verifyHostKeySignature).
//
// Secrets: the ephemeral scalar is wiped as soon as K is known; K when the instance goes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/components/SshKeyExchangeClient.h"
#include "common/util/SecretBytes.h"

namespace client::components {

class Curve25519SHA256Client : public SshKeyExchangeClient {
public:
    static constexpr std::string_view CURVE25519_SHA256 = "curve25519-sha256";
    static constexpr std::size_t KEY_SIZE = 32;

    class Curve25519SHA256ClientFactory : public SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<Curve25519SHA256Client>();
        }
        std::vector<std::string> getKeys() const override { return {std::string(CURVE25519_SHA256)}; }
    };

    Curve25519SHA256Client() : Curve25519SHA256Client(std::string(CURVE25519_SHA256)) {}

    std::string getAlgorithm() const override { return algorithm_; }
    // The arithmetic is our own, not a provider's.
    std::string getProvider() const override { return ""; }

    void init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    // SSH_MSG_KEX_ECDH_REPLY only; false for any other number. A reply out of turn throws the
    // phase check's SshException (reason 3); a malformed reply, a Q_S that is not 32 bytes, the
    // all-zero shared secret or a failure to post NEWKEYS throw SshException "Failed to process
    // key exchange" (reason 5, INTERNAL_ERROR) with the failure as cause, and nothing is sent.
    bool processMessage(std::span<const std::uint8_t> payload) override;
    // Makes a key pair; throws when that cannot be done here.
    void test() override { initCrypto(); }
    void calculateExchangeHash() override { calculatePublicValueHash(clientPublic_, serverPublic_); }

    // Q_C; empty before init.
    const std::vector<std::uint8_t>& getClientPublicValue() const noexcept { return clientPublic_; }
    const std::vector<std::uint8_t>& getServerPublicValue() const noexcept { return serverPublic_; }

protected:
    explicit Curve25519SHA256Client(std::string algorithm);

private:
    // A fresh clamped scalar and its public value Q_C.
    void initCrypto();
    void agree();

    const std::string algorithm_;
    common::util::SecretBytes privateKey_;
    std::vector<std::uint8_t> clientPublic_;
    std::vector<std::uint8_t> serverPublic_;
};

class Curve25519SHA256LibSshClient : public Curve25519SHA256Client {
public:
    static constexpr std::string_view CURVE25519_SHA256_LIBSSH = "curve25519-sha256@libssh.org";

    class Curve25519SHA256LibSshClientFactory : public SshKeyExchangeClientFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<Curve25519SHA256LibSshClient>();
        }
        std::vector<std::string> getKeys() const override { return {std::string(CURVE25519_SHA256_LIBSSH)}; }
    };

    Curve25519SHA256LibSshClient() : Curve25519SHA256Client(std::string(CURVE25519_SHA256_LIBSSH)) {}
};

}  // namespace client::components
