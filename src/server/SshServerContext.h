#pragma once
// The protocol context of the SSH server role: the host keys the server proves itself with, the
// host keys it will announce for later use, the server key exchanges that passed their one-time
// self-test, the order host-key algorithms are offered in, and the factory of one
// TransportProtocolServer per accepted socket.
//
// Threads: contexts may be built on several threads at once (the self-test runs once per
// process, under a process-wide lock). Transports read the context from the executor's threads
// while an embedding may still add host keys: the host keys and the future host keys each sit
// behind their own mutex, which is never held while calling out.
//
// Ownership: made with std::make_shared; each transport it creates holds it, so the context
// outlives every task of its connections.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brenlow/ssh/SshContext.h"
#include "common/ssh/components/SecurityLevel.h"
#include "common/ssh/components/SshKeyPair.h"

namespace brenlow::nio {
class SshEngine;
}
namespace server::components {
class SshKeyExchangeServerFactory;
}

namespace server {

class AuthenticationMechanismFactory;
class DefaultServerChannelFactory;
class ServerConnectionStateListener;

class SshServerContext : public brenlow::ssh::SshContext, public std::enable_shared_from_this<SshServerContext> {
public:
    static constexpr std::string_view SERVER_MANAGER_NAME = "server";
    static constexpr std::string_view SERVER_CONFIGURATION = "sshd.cfg";
    static constexpr std::int32_t DEFAULT_MAX_DH_GROUP_EXCHANGE_SIZE = 2048;

    // `engine` and `manager` must outlive the context. Throws SshException "No algorithms
    // supported" when the level leaves no key exchange or no algorithm of another kind.
    SshServerContext(brenlow::nio::SshEngine& engine, common::ssh::components::ComponentManager& manager,
                     common::ssh::components::SecurityLevel level);
    // Over the process-wide component manager.
    SshServerContext(brenlow::nio::SshEngine& engine, common::ssh::components::SecurityLevel level);
    ~SshServerContext() override;

    // Makes the pair the host key of its public key's algorithm, replacing an earlier one with a
    // warning; an "ssh-rsa" pair is also held under the SHA-2 RSA names this context offers and
    // does not hold yet.
    void addHostKey(const common::ssh::components::SshKeyPair& pair);
    // Throws platform::IOException "The server does not have a <name> key configured".
    common::ssh::components::SshKeyPair getHostKey(std::string_view name) const;
    bool isHostKeySupported(std::string_view name) const;

    // A key announced for later use. A pair without both halves, or one whose algorithm (or a
    // derived RSA name) is already held, throws platform::IOException; entries stored before a
    // failure stay.
    void addFutureHostKey(const common::ssh::components::SshKeyPair& pair);
    // In the order they were added.
    std::vector<common::ssh::components::SshKeyPair> getFutureHostKeys() const;

    // Makes a host-key algorithm the first offered. Throws platform::IOException "<name> is not
    // supported" when the context's public-key list lacks it; nothing changes then.
    void setPreferredPublicKey(std::string_view name);
    // The public-key algorithms, in preference order, under which a host key is held; "" for none.
    std::string getSupportedPublicKeys() override;

    // Whether the exchange may be offered: its digest exists and its own test passes. Logs one
    // INFO line either way; never throws.
    static bool testServerKeyExchangeAlgorithm(const std::string& name,
                                               const server::components::SshKeyExchangeServerFactory& factory);

    // A new TransportProtocolServer for the socket of `future`.
    std::shared_ptr<brenlow::nio::ProtocolEngine> createEngine(
        std::shared_ptr<brenlow::nio::ConnectRequestFuture> future) override;
    // The process property "tolvane.configName", or "sshd.cfg".
    std::string getConfigName() override;
    // The process-wide manager named "server".
    brenlow::ssh::ConnectionManager& getConnectionManager() override;
    static brenlow::ssh::ConnectionManager& serverConnectionManager();
    brenlow::nio::SshEngine& getServerEngine() const noexcept { return engine_; }

    // The largest prime size in bits the group exchange grants.
    std::int32_t getMaxDHGroupExchangeSize() const;
    void setMaxDHGroupExchangeSize(std::int32_t bits);

    // The policy that creates the mechanism of each authentication request; a new context holds a
    // DefaultAuthenticationMechanismFactory. When an embedding removed it, a new default one is
    // stored and returned.
    std::shared_ptr<AuthenticationMechanismFactory> getAuthenticationMechanismFactory();
    void setAuthenticationMechanismFactory(std::shared_ptr<AuthenticationMechanismFactory> factory);

    // What serves the channels, subsystems and commands clients open; a new context holds a
    // DefaultServerChannelFactory. Null restores a new default one.
    std::shared_ptr<DefaultServerChannelFactory> getChannelFactory() const;
    void setChannelFactory(std::shared_ptr<DefaultServerChannelFactory> factory);

    // Told when a connection is made, when its connection service starts and when it ends.
    void addStateListener(std::shared_ptr<ServerConnectionStateListener> listener);
    void removeStateListener(const std::shared_ptr<ServerConnectionStateListener>& listener);
    // A copy, in the order they were added.
    std::vector<std::shared_ptr<ServerConnectionStateListener>> getStateListeners() const;

protected:
    void configureKeyExchanges() override;

private:
    // The SHA-2 names an "ssh-rsa" pair is also held under, paired with their derived pair.
    std::vector<std::pair<std::string, common::ssh::components::SshKeyPair>> derivedRsaPairs(
        const common::ssh::components::SshKeyPair& pair);

    brenlow::nio::SshEngine& engine_;

    mutable std::mutex hostKeysMutex_;
    std::vector<std::pair<std::string, common::ssh::components::SshKeyPair>> hostKeys_;  // guarded
    mutable std::mutex futureHostKeysMutex_;
    // Insertion order kept; guarded by futureHostKeysMutex_.
    std::vector<std::pair<std::string, common::ssh::components::SshKeyPair>> futureHostKeys_;
    mutable std::mutex settingsMutex_;
    std::int32_t maxDHGroupExchangeSize_ = DEFAULT_MAX_DH_GROUP_EXCHANGE_SIZE;    // guarded by settingsMutex_
    std::vector<std::shared_ptr<ServerConnectionStateListener>> stateListeners_;  // guarded by settingsMutex_
    std::shared_ptr<DefaultServerChannelFactory> channelFactory_;                 // guarded by settingsMutex_
};

}  // namespace server
