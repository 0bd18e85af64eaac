#pragma once
// The contract of a key-exchange algorithm as the transport drives it. One instance runs one
// exchange: the transport creates it by name from its context's key-exchange registry, calls
// init once, hands it the algorithm messages (30 to 49) in turn, and reads H, K and the host key
// once both NEWKEYS have passed. The component posts its own messages through
// SshTransport::postMessage(message, true) and sends NEWKEYS through sendNewKeys.
//
// Locking: the transport takes getLock() around setReceivedNewKeys/setSentNewKeys and the key
// switch that follows, before its own direction lock; processMessage runs on the connection's
// reading task without it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/ssh/components/ComponentInstanceFactory.h"
#include "common/ssh/components/SecureComponent.h"
#include "common/ssh/components/SshComponent.h"
#include "common/util/SecretBytes.h"

namespace common::ssh::components {
class SshPrivateKey;
class SshPublicKey;
}  // namespace common::ssh::components

namespace brenlow::ssh {

class SshTransport;

class SshKeyExchange : public common::ssh::components::SecureComponent, public common::ssh::components::SshComponent {
public:
    ~SshKeyExchange() override = default;

    // One overrider serves both the SecureComponent and the SshComponent slot.
    std::string getAlgorithm() const override = 0;

    // Starts the exchange. The identification lines are without CR LF; the KEXINIT payloads are
    // exactly as sent, message number first. The host key pair is given in the server role only
    // (null in the client role). Throws SshException.
    virtual void init(SshTransport& transport, const std::string& clientIdentification,
                      const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
                      std::span<const std::uint8_t> serverKexInit,
                      std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
                      std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
                      bool useFirstPacket) = 0;
    // One algorithm message, number first; true when consumed. Throws SshException or
    // platform::IOException.
    virtual bool processMessage(std::span<const std::uint8_t> payload) = 0;

    // The exchange hash H, once computed; empty before.
    virtual std::vector<std::uint8_t> getExchangeHash() const = 0;
    // The digest name used for H and for key derivation ("SHA-256", ...).
    virtual std::string getHashAlgorithm() const = 0;
    // The server's host key blob K_S as exchanged.
    virtual std::vector<std::uint8_t> getHostKey() const = 0;
    // The server's signature over H, as exchanged.
    virtual std::vector<std::uint8_t> getSignature() const = 0;
    // A copy of the shared secret K as an mpint body (minimal two's complement, big-endian), in
    // a holder that wipes it on every path. The transport only reads it while deriving keys.
    virtual common::util::SecretBytes getSecret() const = 0;
    virtual std::string getProvider() const { return "OpenSSL"; }

    virtual bool hasReceivedNewKeys() const = 0;
    virtual bool hasSentNewKeys() const = 0;
    virtual void setReceivedNewKeys(bool received) = 0;
    virtual void setSentNewKeys(bool sent) = 0;

    // Self-test at registration; throws when the algorithm cannot run here.
    virtual void test() {}

    // Held around the NEWKEYS marking and the key switch of either direction.
    std::recursive_mutex& getLock() noexcept { return lock_; }

private:
    std::recursive_mutex lock_;
};

using SshKeyExchangeFactory = common::ssh::components::ComponentInstanceFactory<SshKeyExchange>;

}  // namespace brenlow::ssh
