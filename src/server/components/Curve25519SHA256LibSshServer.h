#pragma once
// The server side of curve25519-sha256 (RFC 8731), under its older name
// "curve25519-sha256@libssh.org" and, through Curve25519SHA256Server, under "curve25519-sha256":
// one SSH_MSG_KEX_ECDH_INIT in, one SSH_MSG_KEX_ECDH_REPLY and NEWKEYS out, H in the form of
// RFC 5656 section 4. init only keeps the inputs and K_S; the ephemeral key pair is made when
// the INIT arrives, so every exchange has a fresh one.
//
// Throws from processMessage: the phase check's SshException (reason 3); SshException reason 9
// (KEY_EXCHANGE_FAILED) for a malformed INIT, a Q_C that is not exactly 32 bytes or the all-zero
// shared secret (RFC 8731 section 3); the self-check's SshException (reason 61440). Nothing is
// sent on any of these: the transport's one disconnect reports them.
//
// Secrets: the ephemeral scalar is wiped as soon as K is known; K when the instance goes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/components/SshKeyExchangeServer.h"

namespace server::components {

class Curve25519SHA256LibSshServer : public SshKeyExchangeServer {
public:
    static constexpr std::string_view CURVE25519_SHA256_LIBSSH = "curve25519-sha256@libssh.org";
    static constexpr std::size_t KEY_SIZE = 32;

    class Curve25519SHA256LibSshServerFactory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<Curve25519SHA256LibSshServer>();
        }
        std::vector<std::string> getKeys() const override { return {std::string(CURVE25519_SHA256_LIBSSH)}; }
    };

    Curve25519SHA256LibSshServer() : Curve25519SHA256LibSshServer(std::string(CURVE25519_SHA256_LIBSSH), 5000) {}

    std::string getAlgorithm() const override { return algorithm_; }
    // The arithmetic is our own, not a provider's.
    std::string getProvider() const override { return ""; }

    void init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    // SSH_MSG_KEX_ECDH_INIT only; false for any other number.
    bool processMessage(std::span<const std::uint8_t> payload) override;
    // Makes an ephemeral key pair as an exchange would.
    void test() override { makeKeyPair(); }

    // Q_C as received and Q_S; empty until the INIT has been processed.
    const std::vector<std::uint8_t>& getClientPublicValue() const noexcept { return clientPublic_; }
    const std::vector<std::uint8_t>& getServerPublicValue() const noexcept { return serverPublic_; }

protected:
    Curve25519SHA256LibSshServer(std::string algorithm, std::int32_t priority);

private:
    void makeKeyPair();
    void agree();
    void calculateExchangeHash();

    const std::string algorithm_;
    common::util::SecretBytes privateKey_;
    std::vector<std::uint8_t> clientPublic_;
    std::vector<std::uint8_t> serverPublic_;
};

// The same exchange under its RFC 8731 name, preferred over the older one.
class Curve25519SHA256Server : public Curve25519SHA256LibSshServer {
public:
    static constexpr std::string_view CURVE25519_SHA256 = "curve25519-sha256";

    class Curve25519SHA256ServerFactory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<Curve25519SHA256Server>();
        }
        std::vector<std::string> getKeys() const override { return {std::string(CURVE25519_SHA256)}; }
    };

    Curve25519SHA256Server() : Curve25519SHA256LibSshServer(std::string(CURVE25519_SHA256), 5001) {}
};

}  // namespace server::components
