#pragma once
// The base of the client's key exchanges. It holds what every exchange produces and the client
// transport reads once both NEWKEYS have passed (K, H, K_S and the signature over H), the NEWKEYS
// flags, the check that each incoming algorithm message is the one due next, and the classic
// Diffie-Hellman exchange hash of RFC 4253 section 8.
//
// One instance runs one exchange; a rekey uses a new one. init and processMessage run on the
// connection's reading task; the NEWKEYS flags are atomic because the writer sets one of them.
// The transport passed to init must outlive the instance's use of it.
//
// Secrets: K lives in SecretBytes and is wiped when the instance goes; getSecret hands out a
// copy in a SecretBytes of its own, wiped when the caller lets it go.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/SshKeyExchange.h"
#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/SecurityLevel.h"
#include "common/ssh/kex/ExchangeHash.h"
#include "common/ssh/kex/KeyExchangeMessages.h"
#include "common/util/BigInteger.h"
#include "common/util/SecretBytes.h"

namespace brenlow::ssh {
class SshTransport;
}

namespace client::components {

class SshKeyExchangeClient : public brenlow::ssh::SshKeyExchange, public common::ssh::kex::KeyExchangeMessages {
public:
    ~SshKeyExchangeClient() override = default;

    std::int32_t getPriority() const override { return priority_; }
    common::ssh::components::SecurityLevel getSecurityLevel() const override { return securityLevel_; }

    std::vector<std::uint8_t> getExchangeHash() const override { return exchangeHash_; }
    std::string getHashAlgorithm() const override { return hashAlgorithm_; }
    std::vector<std::uint8_t> getHostKey() const override { return hostKey_; }
    std::vector<std::uint8_t> getSignature() const override { return signature_; }
    // A copy the caller owns and should wipe.
    common::util::SecretBytes getSecret() const override;

    bool hasReceivedNewKeys() const override { return receivedNewKeys_.load(); }
    bool hasSentNewKeys() const override { return sentNewKeys_.load(); }
    // The flags only go from false to true: a false argument leaves them as they are.
    void setReceivedNewKeys(bool received) override;
    void setSentNewKeys(bool sent) override;

    // The classic hash over V_C, V_S, I_C, I_S, K_S, e, f and K with the digest named by
    // getHashAlgorithm, taken from the transport's component manager (the process-wide one
    // before init). Throws the component manager's SshException for an unknown digest name.
    virtual void calculateExchangeHash();

    // The phase check for processMessage. False for anything that is not an algorithm message
    // (empty, or a number outside 30 to 49); true, advancing the phase, for the message due now;
    // otherwise throws SshException "Unexpected key exchange message N at client phase P" with
    // reason 3.
    bool acceptKeyExchangeMessage(std::span<const std::uint8_t> message);
    bool acceptKeyExchangeMessage(int messageNumber);

    // How many expected algorithm messages have been accepted.
    std::int32_t getPhase() const noexcept { return phase_; }
    // The client's public value e and the server's f; zero until known. Exchanges over points
    // keep the point encodings in e and f as magnitudes only when they use the classic hash.
    const common::util::BigInteger& getE() const noexcept { return e_; }
    const common::util::BigInteger& getF() const noexcept { return f_; }

    // Checks the server's signature over H with the host key blob K_S, for the client transport
    // once the exchange is done. The signature's algorithm must belong to the blob's key type,
    // and, when the transport knows the negotiated host-key algorithm, be that algorithm. Any
    // failure throws SshException(KEY_EXCHANGE_FAILED).
    void verifyHostKeySignature() const;

    // The mpint body of a non-negative big-endian magnitude (common::ssh::kex::Mpint).
    static std::vector<std::uint8_t> toMpintBody(std::span<const std::uint8_t> magnitude);

protected:
    SshKeyExchangeClient(std::string hashAlgorithm, common::ssh::components::SecurityLevel securityLevel,
                         std::int32_t priority)
        : hashAlgorithm_(std::move(hashAlgorithm)), securityLevel_(securityLevel), priority_(priority) {}

    // Keeps what init was given. Throws SshException(ILLEGAL_USAGE) when called twice.
    void keepInputs(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                    const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
                    std::span<const std::uint8_t> serverKexInit);
    // Throws SshException(ILLEGAL_USAGE) before init.
    brenlow::ssh::SshTransport& transport() const;
    bool hasTransport() const noexcept { return transport_ != nullptr; }

    // Posts one algorithm message (number first) as a key-exchange message.
    void postAlgorithmMessage(std::string name, std::vector<std::uint8_t> payload);

    // H in the form of RFC 5656 section 4 (and RFC 8731): the classic inputs with the public
    // values as strings in place of e and f.
    void calculatePublicValueHash(std::span<const std::uint8_t> clientPublic,
                                  std::span<const std::uint8_t> serverPublic);

    // V_C, V_S, I_C, I_S and K_S as kept so far, viewing this instance's members.
    common::ssh::kex::ExchangeHash::Inputs hashInputs() const;

    // The digest of getHashAlgorithm from the transport's component manager.
    std::unique_ptr<common::ssh::components::Digest> newDigest() const;

    std::vector<std::uint8_t> exchangeHash_;
    std::vector<std::uint8_t> hostKey_;
    std::vector<std::uint8_t> signature_;
    std::string clientIdentification_;
    std::string serverIdentification_;
    std::vector<std::uint8_t> clientKexInit_;
    std::vector<std::uint8_t> serverKexInit_;
    common::util::BigInteger e_;
    common::util::BigInteger f_;
    common::util::SecretBytes secret_;  // the mpint body of K

private:
    const std::string hashAlgorithm_;
    const common::ssh::components::SecurityLevel securityLevel_;
    const std::int32_t priority_;
    brenlow::ssh::SshTransport* transport_ = nullptr;
    std::int32_t phase_ = 0;
    std::atomic<bool> receivedNewKeys_{false};
    std::atomic<bool> sentNewKeys_{false};
};

// The family's factory. It plugs into the transport's key-exchange registry as it is, so create
// hands out the base contract; every implementation creates an SshKeyExchangeClient.
class SshKeyExchangeClientFactory : public brenlow::ssh::SshKeyExchangeFactory {};

// One factory per SSH name for an exchange class constructed from its name.
template <typename Exchange>
class NamedKeyExchangeClientFactory : public SshKeyExchangeClientFactory {
public:
    explicit NamedKeyExchangeClientFactory(std::string name) : name_(std::move(name)) {}
    std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override { return std::make_unique<Exchange>(name_); }
    std::vector<std::string> getKeys() const override { return {name_}; }

private:
    const std::string name_;
};

}  // namespace client::components
