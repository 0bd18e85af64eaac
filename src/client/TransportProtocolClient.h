#pragma once
// The client's end of the SSH transport: it registers the connection with the client's
// connection manager, offers "ext-info-c", lets the client's algorithm order decide the
// negotiation, checks the server's host key at the end of every key exchange (the signature over
// H, then the context's host-key verification) and, after the first exchange, requests
// "ssh-userauth" and starts the authentication service once the server accepts.
//
// Threads: every hook runs where TransportProtocol calls it (see there). The pending service is
// written by startService and read by processTransportMessage, both on the incoming-message
// processing of this connection.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "brenlow/ssh/TransportProtocol.h"

namespace client {

class ClientStateListener;
class SshClientContext;

class TransportProtocolClient : public brenlow::ssh::TransportProtocol {
public:
    static constexpr std::string_view USERAUTH_SERVICE = "ssh-userauth";
    static constexpr std::string_view DISABLE_PORT_VALIDATE_PROPERTY = "tolvane.knownHosts.disablePortValidate";

    TransportProtocolClient(SshClientContext& context,
                            std::shared_ptr<brenlow::nio::ConnectRequestFuture> connectFuture,
                            const platform::Clock& clock = platform::systemClock());

    std::string getName() override { return "transport-client"; }
    bool isServerMode() override { return false; }
    SshClientContext& getClientContext() noexcept { return clientContext_; }

    // Requests "ssh-userauth" (whatever the service) and keeps the service pending until the
    // server accepts; a second call before the accept replaces the first.
    void startService(std::shared_ptr<brenlow::ssh::Service> service);

    // The name the host key is checked under: the host as the caller gave it, as "[host]:port"
    // for a port other than 22 unless "tolvane.knownHosts.disablePortValidate" is "true".
    static std::string knownHostName(const std::string& host, std::int32_t port);

    // Makes the given service the active one; the authentication service hands over to the
    // connection service with it.
    void activateService(std::shared_ptr<brenlow::ssh::Service> service) { setActiveService(std::move(service)); }

    // Checks the host key and finishes the exchange. Failures of the checks go to the connect
    // future and close the connection; they do not leave this call.
    void completeKeyExchange(brenlow::ssh::SshKeyExchange& keyExchange) override;
    std::string selectNegotiatedComponent(std::string_view remoteList, std::string_view localList) override;

protected:
    bool canConnect(brenlow::nio::SocketConnection&) override { return true; }
    void disconnected() override;
    std::string getExtensionNegotiationString() override { return "ext-info-c"; }
    void initializeKeyExchange(brenlow::ssh::SshKeyExchange& keyExchange, bool firstPacketFollows,
                               bool useFirstPacket) override;
    bool isExtensionNegotiationSupported() override { return true; }
    void onConnected() override;
    void onDisconnected() override;
    void onKeyExchangeInit() override {}
    void onNewKeysReceived() override { generateNewKeysClientIn(); }
    void onNewKeysSent() override { generateNewKeysClientOut(); }
    bool processTransportMessage(std::int32_t messageId, std::span<const std::uint8_t> payload) override;

private:
    // Steps 2 to 6 of the host-key check; throws SshException or platform::IOException.
    void verifyHostKey(brenlow::ssh::SshKeyExchange& keyExchange);
    void failConnect(std::exception_ptr failure);
    // Queues the call for every state listener of the context on the events queue.
    void notifyListeners(
        std::function<void(ClientStateListener&, const std::shared_ptr<brenlow::ssh::Connection>&)> call);

    SshClientContext& clientContext_;
    // The context the transport refers to must live as long as the transport's tasks do.
    const std::shared_ptr<SshClientContext> keepContext_;
    std::mutex serviceMutex_;
    std::shared_ptr<brenlow::ssh::Service> pendingService_;        // guarded by serviceMutex_
    const brenlow::ssh::SshKeyExchange* lastCompleted_ = nullptr;  // guarded by serviceMutex_
};

}  // namespace client
