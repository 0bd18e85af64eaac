#pragma once
// The server's end of the SSH transport: admission of a new socket (the IP policy and the
// server's connection limit), registration with the "server" connection manager, lines before
// the client's identification, the host key and inputs of the server key exchange, the
// server-side key derivation, "server-sig-algs" after the first key exchange, and the service
// request: "ssh-userauth" starts the user-authentication service, which hands the connection to
// the connection service once the user has authenticated.
//
// Threads: canConnect and onConnected run on the socket's selector thread; the other hooks run
// where TransportProtocol calls them, on this connection's ordered processing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brenlow/ssh/TransportProtocol.h"

namespace server {

class ConnectionProtocolServer;
class SshServerContext;

class TransportProtocolServer : public brenlow::ssh::TransportProtocol {
public:
    static constexpr std::string_view USERAUTH_SERVICE = "ssh-userauth";
    static constexpr std::string_view DUPLICATE_SERVICE_REQUEST =
        "Duplicate or out-of-sequence SSH_MSG_SERVICE_REQUEST";
    static constexpr std::string_view DISABLE_EXTENSION_INFO = "DisableExtensionInfo";
    static constexpr std::string_view SERVER_SIG_ALGS = "server-sig-algs";

    // `connectFuture` may be null (an accepted socket nobody waits on).
    TransportProtocolServer(SshServerContext& context,
                            std::shared_ptr<brenlow::nio::ConnectRequestFuture> connectFuture,
                            const platform::Clock& clock = platform::systemClock());
    ~TransportProtocolServer() override;

    std::string getName() override { return "transport-server"; }
    bool isServerMode() override { return true; }
    SshServerContext& getServerContext() noexcept { return serverContext_; }

    // Handles one SSH_MSG_SERVICE_REQUEST payload, message number first.
    void startService(std::span<const std::uint8_t> payload);
    // Stops the user-authentication service and makes the connection service the active one and
    // starts it. common::ssh::SshException (reason 3) when no service is active yet.
    void startService(std::shared_ptr<ConnectionProtocolServer> connectionProtocol);
    // Queues SSH_MSG_EXT_INFO with "server-sig-algs" unless "DisableExtensionInfo" holds for the
    // peer.
    void sendExtensionInfo();
    // Fires the connection-limit event with the count that refused a socket.
    void fireTooManyConnectionsDisconnectEvent(std::int32_t connections);

protected:
    bool canConnect(brenlow::nio::SocketConnection& connection) override;
    bool canSendKeyExchangeInit() override { return true; }
    void disconnected() override;
    std::string getExtensionNegotiationString() override { return "ext-info-s"; }
    void initializeKeyExchange(brenlow::ssh::SshKeyExchange& keyExchange, bool firstPacketFollows,
                               bool useFirstPacket) override;
    bool isExtensionNegotiationSupported() override { return false; }
    bool isAwaitingService() override { return !getActiveService(); }
    void onConnected() override;
    void onDisconnected() override;
    void onKeyExchangeComplete() override;
    void onNewKeysReceived() override { generateNewKeysServerIn(); }
    void onNewKeysSent() override { generateNewKeysServerOut(); }
    void processNegotiationString(const std::string& line) override;
    bool processTransportMessage(std::int32_t messageId, std::span<const std::uint8_t> payload) override;

private:
    // True when the request names "ssh-userauth" while that service is active and has not
    // authenticated the user yet.
    bool isRepeatedUserauthRequest(std::span<const std::uint8_t> payload);
    // Gives back the admission slot counted by canConnect once the transport is registered.
    void releaseAdmission();

    SshServerContext& serverContext_;
    // The context the transport refers to must live as long as the transport's tasks do.
    const std::shared_ptr<SshServerContext> keepContext_;
    std::atomic<bool> serviceRequested_{false};
    std::atomic<bool> firstExchangeCompleted_{false};
    // Set by canConnect and cleared by onConnected (both on the selector thread) or the destructor.
    bool admittedUnderLimit_ = false;
};

}  // namespace server
