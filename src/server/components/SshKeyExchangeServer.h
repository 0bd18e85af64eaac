#pragma once
// The base of the server's key exchanges. It holds what every exchange produces and the server
// transport reads once both NEWKEYS have passed (K, H, K_S and the signature over H), the NEWKEYS
// flags, the check that each incoming algorithm message is the one due next, and the steps the
// single-reply exchanges share: the wrongly guessed first packet, the signature over H with its
// self-check, and the reply with its signature blob followed by NEWKEYS.
//
// One instance runs one exchange; a re-exchange uses a new one. init and processMessage run on
// the connection's ordered message processing, one call at a time; the NEWKEYS flags are atomic
// because the writer sets one of them. The transport passed to init must outlive the instance's
// use of it.
//
// Secrets: K lives in SecretBytes and is wiped when the instance goes; getSecret hands out a copy
// in a SecretBytes of its own. The host private key is shared with the server context and only
// used to sign.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/SshKeyExchange.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/SecurityLevel.h"
#include "common/ssh/kex/ExchangeHash.h"
#include "common/ssh/kex/KeyExchangeMessages.h"
#include "common/util/SecretBytes.h"

namespace brenlow::ssh {
class SshTransport;
}

namespace server::components {

class SshKeyExchangeServer : public brenlow::ssh::SshKeyExchange, public common::ssh::kex::KeyExchangeMessages {
public:
    // How many more signatures the self-check makes after the first one fails to verify.
    static constexpr int SIGNATURE_RETRIES = 3;

    ~SshKeyExchangeServer() override = default;

    std::int32_t getPriority() const override { return priority_; }
    common::ssh::components::SecurityLevel getSecurityLevel() const override { return securityLevel_; }

    std::vector<std::uint8_t> getExchangeHash() const override { return exchangeHash_; }
    std::string getHashAlgorithm() const override { return hashAlgorithm_; }
    std::vector<std::uint8_t> getHostKey() const override { return hostKey_; }
    // The raw signature over H, without the algorithm name.
    std::vector<std::uint8_t> getSignature() const override { return signature_; }
    // A copy the caller owns and should wipe.
    common::util::SecretBytes getSecret() const override;

    bool hasReceivedNewKeys() const override { return receivedNewKeys_.load(); }
    bool hasSentNewKeys() const override { return sentNewKeys_.load(); }
    // The flags only go from false to true: a false argument leaves them as they are.
    void setReceivedNewKeys(bool received) override;
    void setSentNewKeys(bool sent) override;

    // False for an empty payload or a number outside 30 to 49; otherwise validates the number,
    // advances the phase and returns true.
    bool acceptKeyExchangeMessage(std::span<const std::uint8_t> message);
    // False for a number outside 30 to 49; true for the message due in the current phase;
    // otherwise throws SshException "Unexpected key exchange message N at server phase P" with
    // reason 3. Does not change the phase.
    bool validateKeyExchangeMessage(int messageNumber) const;

    // How many expected algorithm messages have been accepted.
    std::int32_t getPhase() const noexcept { return phase_; }

protected:
    SshKeyExchangeServer(std::string hashAlgorithm, common::ssh::components::SecurityLevel securityLevel,
                         std::int32_t priority)
        : hashAlgorithm_(std::move(hashAlgorithm)), securityLevel_(securityLevel), priority_(priority) {}

    // Keeps what init was given and sets K_S from the host public key. An SshException from the
    // encoding is rethrown as an SshIOException wrapping it; a second call or a missing host key
    // pair throws SshException(ILLEGAL_USAGE).
    void keepInputs(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                    const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
                    std::span<const std::uint8_t> serverKexInit,
                    std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
                    std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
                    bool guessRight);
    // Throws SshException(ILLEGAL_USAGE) before init.
    brenlow::ssh::SshTransport& transport() const;

    // For the INIT of a single-reply exchange: true (after logging and clearing the flag) when
    // the client announced a guessed packet that guessed wrong, so the caller drops this one and
    // waits for the next, with the phase unchanged.
    bool discardWrongGuess(std::string_view initMessageName);

    // Signs H with the host key's signing algorithm and verifies the result, signing again up
    // to SIGNATURE_RETRIES more times when it does not verify (a faulty signer must not leak its
    // key through a bad signature). Sets the signature; throws SshException "Detected invalid
    // signautre from private key!" (HOST_KEY_SELF_CHECK_FAILED) when none verifies.
    void signExchangeHash();

    // Queues the reply `number`, K_S, `middle` (already framed), signature blob, as a key-exchange
    // message, then NEWKEYS. `name` is the message name for the log once it is sent.
    void postReply(std::uint8_t number, std::string name, std::span<const std::uint8_t> middle);

    // V_C, V_S, I_C, I_S and K_S as kept, viewing this instance's members.
    common::ssh::kex::ExchangeHash::Inputs hashInputs() const;
    // The digest of getHashAlgorithm from the transport's component manager (the process-wide
    // one before init). Throws the component manager's SshException for an unknown name.
    std::unique_ptr<common::ssh::components::Digest> newDigest() const;

    const std::shared_ptr<common::ssh::components::SshPublicKey>& hostPublicKey() const noexcept {
        return hostPublicKey_;
    }

    std::vector<std::uint8_t> exchangeHash_;
    std::vector<std::uint8_t> hostKey_;
    std::vector<std::uint8_t> signature_;
    std::string clientIdentification_;
    std::string serverIdentification_;
    std::vector<std::uint8_t> clientKexInit_;
    std::vector<std::uint8_t> serverKexInit_;
    common::util::SecretBytes secret_;  // the mpint body of K

private:
    const std::string hashAlgorithm_;
    const common::ssh::components::SecurityLevel securityLevel_;
    const std::int32_t priority_;
    brenlow::ssh::SshTransport* transport_ = nullptr;
    std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey_;
    std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey_;
    bool firstPacketFollows_ = false;
    bool guessRight_ = false;
    std::int32_t phase_ = 0;
    std::atomic<bool> receivedNewKeys_{false};
    std::atomic<bool> sentNewKeys_{false};
};

// The factory type of the server's exchanges. It plugs into the transport's key-exchange
// registry as it is, so create hands out the base contract; every implementation creates an
// SshKeyExchangeServer that has not been initialised.
class SshKeyExchangeServerFactory : public brenlow::ssh::SshKeyExchangeFactory {};

}  // namespace server::components
