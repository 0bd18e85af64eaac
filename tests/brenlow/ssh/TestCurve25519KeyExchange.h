#pragma once
// "curve25519-sha256" (RFC 8731 over RFC 5656 section 4, exchange hash per RFC 4253 section 8)
// in both roles, for the transport's tests until the product's own key exchanges arrive. Each
// instance runs one exchange: init, then the one algorithm message of the peer, then NEWKEYS.
//
// Threads: init and processMessage run on the transport's reading task; the accessors may be
// called from any thread (the exchange's results sit under the instance's own mutex, the NEWKEYS
// flags are atomic). The transport passed to init must outlive the instance's use of it.
//
// Secrets: the ephemeral scalar is wiped as soon as K is known, K when the instance goes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/SshKeyExchange.h"
#include "common/ssh/components/ComponentFactory.h"
#include "common/util/SecretBytes.h"

namespace brenlow::ssh::test {

class TestCurve25519KeyExchange : public SshKeyExchange {
public:
    static constexpr std::string_view CURVE25519_SHA256 = "curve25519-sha256";
    static constexpr std::string_view CURVE25519_SHA256_LIBSSH = "curve25519-sha256@libssh.org";
    static constexpr std::string_view HASH_ALGORITHM = "SHA-256";
    static constexpr std::uint8_t SSH_MSG_KEX_ECDH_INIT = 30;
    static constexpr std::uint8_t SSH_MSG_KEX_ECDH_REPLY = 31;
    static constexpr std::size_t KEY_SIZE = 32;

    ~TestCurve25519KeyExchange() override = default;

    std::string getAlgorithm() const override { return algorithm_; }
    std::int32_t getPriority() const override { return 3000; }
    common::ssh::components::SecurityLevel getSecurityLevel() const override {
        return common::ssh::components::SecurityLevel::STRONG;
    }

    std::vector<std::uint8_t> getExchangeHash() const override;
    std::string getHashAlgorithm() const override { return std::string(HASH_ALGORITHM); }
    std::vector<std::uint8_t> getHostKey() const override;
    std::vector<std::uint8_t> getSignature() const override;
    // A copy the caller owns and should wipe.
    common::util::SecretBytes getSecret() const override;

    bool hasReceivedNewKeys() const override { return receivedNewKeys_.load(); }
    bool hasSentNewKeys() const override { return sentNewKeys_.load(); }
    void setReceivedNewKeys(bool received) override { receivedNewKeys_.store(received); }
    void setSentNewKeys(bool sent) override { sentNewKeys_.store(sent); }

    // Test hook: the ephemeral scalar to use (32 bytes, clamped as X25519 requires) in place of a
    // random one. Call before init. Throws platform::IllegalArgumentException for another size.
    void setPrivateKey(std::span<const std::uint8_t> scalar);
    // This side's ephemeral public value (Q_C or Q_S); empty before init.
    std::vector<std::uint8_t> getPublicValue() const;

    // The mpint body of a non-negative big-endian magnitude: leading zero bytes dropped, one zero
    // byte put back when the top bit is set, empty for zero.
    static std::vector<std::uint8_t> toMpintBody(std::span<const std::uint8_t> magnitude);

protected:
    explicit TestCurve25519KeyExchange(std::string algorithm) : algorithm_(std::move(algorithm)) {}

    // Keeps what both roles hash and makes the ephemeral key pair. Throws SshException when called
    // twice.
    void start(SshTransport& transport, const std::string& clientIdentification,
               const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
               std::span<const std::uint8_t> serverKexInit);
    // K from the peer's public value, then H; the scalar is wiped on the way. A public value that
    // is not 32 bytes or yields the all-zero secret throws SshException(KEY_EXCHANGE_FAILED).
    // Under mutex_.
    void agree(std::span<const std::uint8_t> peerPublic, std::span<const std::uint8_t> hostKey,
               std::span<const std::uint8_t> clientPublic, std::span<const std::uint8_t> serverPublic);
    // Throws SshException(ILLEGAL_USAGE) when init has not run.
    SshTransport& transport() const;

    mutable std::mutex mutex_;  // everything below
    bool done_ = false;         // the peer's algorithm message has been processed
    std::vector<std::uint8_t> hostKey_;
    std::vector<std::uint8_t> signature_;
    std::vector<std::uint8_t> exchangeHash_;
    std::vector<std::uint8_t> publicValue_;

private:
    const std::string algorithm_;
    SshTransport* transport_ = nullptr;
    std::string clientIdentification_;
    std::string serverIdentification_;
    std::vector<std::uint8_t> clientKexInit_;
    std::vector<std::uint8_t> serverKexInit_;
    common::util::SecretBytes privateKey_;
    common::util::SecretBytes secret_;  // the mpint body of K
    std::atomic<bool> receivedNewKeys_{false};
    std::atomic<bool> sentNewKeys_{false};
};

// Posts SSH_MSG_KEX_ECDH_INIT from init, checks the server's signature over H with the host key
// the reply carries, then sends NEWKEYS. The host key itself is not checked against anything:
// that is the client transport's job once the exchange completes.
class TestCurve25519KeyExchangeClient : public TestCurve25519KeyExchange {
public:
    explicit TestCurve25519KeyExchangeClient(std::string algorithm = std::string(CURVE25519_SHA256))
        : TestCurve25519KeyExchange(std::move(algorithm)) {}

    void init(SshTransport& transport, const std::string& clientIdentification, const std::string& serverIdentification,
              std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    // SSH_MSG_KEX_ECDH_REPLY; false for any other number. A second reply, a malformed one, a bad
    // public value or an invalid signature throw SshException, and nothing is sent.
    bool processMessage(std::span<const std::uint8_t> payload) override;
};

// Answers SSH_MSG_KEX_ECDH_INIT with the reply signed by the host key given to init, then sends
// NEWKEYS.
class TestCurve25519KeyExchangeServer : public TestCurve25519KeyExchange {
public:
    explicit TestCurve25519KeyExchangeServer(std::string algorithm = std::string(CURVE25519_SHA256))
        : TestCurve25519KeyExchange(std::move(algorithm)) {}

    // Without both host keys throws SshException(ILLEGAL_USAGE).
    void init(SshTransport& transport, const std::string& clientIdentification, const std::string& serverIdentification,
              std::span<const std::uint8_t> clientKexInit, std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    // SSH_MSG_KEX_ECDH_INIT; false for any other number. A second one, a malformed one or a bad
    // public value throw SshException, and nothing is sent.
    bool processMessage(std::span<const std::uint8_t> payload) override;

private:
    std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey_;
    std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey_;
};

// One factory per name, so that each component answers the name it was created under.
class TestCurve25519KeyExchangeClientFactory : public SshKeyExchangeFactory {
public:
    explicit TestCurve25519KeyExchangeClientFactory(std::string name) : name_(std::move(name)) {}
    std::unique_ptr<SshKeyExchange> create() const override {
        return std::make_unique<TestCurve25519KeyExchangeClient>(name_);
    }
    std::vector<std::string> getKeys() const override { return {name_}; }

private:
    const std::string name_;
};

class TestCurve25519KeyExchangeServerFactory : public SshKeyExchangeFactory {
public:
    explicit TestCurve25519KeyExchangeServerFactory(std::string name) : name_(std::move(name)) {}
    std::unique_ptr<SshKeyExchange> create() const override {
        return std::make_unique<TestCurve25519KeyExchangeServer>(name_);
    }
    std::vector<std::string> getKeys() const override { return {name_}; }

private:
    const std::string name_;
};

// Register "curve25519-sha256" and "curve25519-sha256@libssh.org" of the role, in that order.
void addTestCurve25519Client(common::ssh::components::ComponentFactory<SshKeyExchange>& keyExchanges);
void addTestCurve25519Server(common::ssh::components::ComponentFactory<SshKeyExchange>& keyExchanges);

}  // namespace brenlow::ssh::test
