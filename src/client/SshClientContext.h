#pragma once
// The protocol context of one client connection. On construction it reads the client
// configuration file ("ssh.cfg", or the file named by the property "tolvane.configName") into
// the settings, installs the client key exchanges that passed their one-time self-test, and fixes
// the client's objects: channel factory, host-key verification. The socket engine asks it for a
// TransportProtocolClient per outbound socket; the first completed key exchange starts user
// authentication through keysExchanged.
//
// Threads: contexts may be built on several threads at once (the self-test runs once per
// process, under a process-wide lock). The fields are written before the connection starts and
// read afterwards; the few that change later sit behind mutex_.
//
// Ownership: made with std::make_shared; each transport it creates holds it, so the context
// outlives every task of its connection. It holds the transport and the authentication client
// only weakly (both are held by the connection while it lives).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenlow/ssh/SshContext.h"
#include "common/ssh/components/SecurityLevel.h"

namespace brenlow::nio {
class SshEngine;
}
namespace brenlow::ssh {
class ChannelFactory;
}
namespace common::config {
class AdaptiveConfiguration;
}
namespace client::components {
class SshKeyExchangeClientFactory;
}

namespace client {

class AuthenticationProtocolClient;
class ClientAuthenticator;
class ClientStateListener;
class HostKeyVerification;
class TransportProtocolClient;

class SshClientContext : public brenlow::ssh::SshContext, public std::enable_shared_from_this<SshClientContext> {
public:
    static constexpr std::string_view CLIENT_MANAGER_NAME = "client";

    explicit SshClientContext(common::ssh::components::SecurityLevel level);
    SshClientContext(brenlow::nio::SshEngine& engine, common::ssh::components::SecurityLevel level);
    // `manager` must outlive the context.
    SshClientContext(brenlow::nio::SshEngine& engine, common::ssh::components::ComponentManager& manager,
                     common::ssh::components::SecurityLevel level);
    ~SshClientContext() override;

    // The process property "tolvane.configName", or "ssh.cfg".
    std::string getConfigName() override;
    // Applies the global entries of the configuration (then the "tolvane.<key>" properties) to
    // the settings. Throws platform::NumberFormatException, platform::IllegalArgumentException,
    // SshException("No algorithms supported") or platform::IOException as the table says.
    void configureContext(const common::config::AdaptiveConfiguration& configuration);

    // Whether the algorithm can be used here: its digest exists and its own test passes. Logs
    // one INFO line either way.
    static bool testClientKeyExchangeAlgorithm(const client::components::SshKeyExchangeClientFactory& factory);

    // ProtocolContext: a new TransportProtocolClient for the socket of `future`.
    std::shared_ptr<brenlow::nio::ProtocolEngine> createEngine(
        std::shared_ptr<brenlow::nio::ConnectRequestFuture> future) override;
    // Called by the client transport when a key exchange completes; the first one starts user
    // authentication.
    void keysExchanged(bool firstKeyExchange);

    // The process-wide manager named "client".
    brenlow::ssh::ConnectionManager& getConnectionManager() override;
    static brenlow::ssh::ConnectionManager& clientConnectionManager();
    // Waits up to `maxMillis` for the client connections still closing (their tasks hold the
    // socket engine and the executor, which must not be stopped under them); answers whether
    // none is left. For the end of a process.
    static bool awaitClosingConnections(std::int64_t maxMillis);
    brenlow::nio::SshEngine& getClientEngine() const noexcept { return engine_; }
    // The public-key algorithms, the preferred one first.
    std::string getSupportedPublicKeys() override;

    // ---- Client settings.
    std::string getUsername() const;
    void setUsername(std::string username);
    bool isPreferKeyboardInteractiveOverPassword() const;
    void setPreferKeyboardInteractiveOverPassword(bool prefer);
    void addStateListener(std::shared_ptr<ClientStateListener> listener);
    std::vector<std::shared_ptr<ClientStateListener>> getStateListeners() const;
    // Run right after "none" when authentication starts; empty in this program.
    void addPresetAuthenticator(std::shared_ptr<ClientAuthenticator> authenticator);
    std::vector<std::shared_ptr<ClientAuthenticator>> getPresetAuthenticators() const;

    std::shared_ptr<HostKeyVerification> getHostKeyVerification() const;
    void setHostKeyVerification(std::shared_ptr<HostKeyVerification> verification);
    // Makes the channels the server opens (or refuses them).
    std::shared_ptr<brenlow::ssh::ChannelFactory> getChannelFactory() const;
    void setChannelFactory(std::shared_ptr<brenlow::ssh::ChannelFactory> factory);

    // The transport made by the latest createEngine, and the authentication client made by the
    // first keysExchanged; null before.
    std::shared_ptr<TransportProtocolClient> getTransport() const;
    std::shared_ptr<AuthenticationProtocolClient> getAuthenticationClient() const;

protected:
    void configureKeyExchanges() override;

private:
    brenlow::nio::SshEngine& engine_;

    mutable std::mutex mutex_;
    std::string username_;
    bool preferKeyboardInteractive_ = true;
    std::vector<std::shared_ptr<ClientStateListener>> stateListeners_;
    std::vector<std::shared_ptr<ClientAuthenticator>> presetAuthenticators_;
    std::shared_ptr<HostKeyVerification> hostKeyVerification_;
    std::shared_ptr<brenlow::ssh::ChannelFactory> channelFactory_;
    std::weak_ptr<TransportProtocolClient> transport_;
    std::weak_ptr<AuthenticationProtocolClient> authenticationClient_;
};

}  // namespace client
