#pragma once
// The library's client API: one object per SSH connection to one server. Building it connects,
// runs the identification and key exchanges, checks the host key and authenticates with the
// builder's authenticators, all before the constructor returns; afterwards it opens session
// channels and reports its state until it is closed.
//
//   auto client = SshClient::SshClientBuilder::create()
//                     .withTarget("127.0.0.1", 2222)
//                     .withUsername("deploy")
//                     .withPrivateKeyFile("/home/deploy/.ssh/id_ed25519")
//                     .build();
//   auto session = client->openSessionChannel(30000);
//
// Threads: every method runs on the caller's thread and blocks on the connection's futures;
// several threads may open sessions on one client at once. No lock of its own.
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Resolver.h"

namespace brenlow::ssh {
class Connection;
}
namespace common::forwarding {
class ForwardingHandle;
class ForwardingRequest;
}  // namespace common::forwarding
namespace common::ssh {
class Policy;
}

namespace client {

class ClientAuthenticator;
class ConnectionProtocolClient;
class PassphrasePrompt;
class SessionChannelNG;
class SshClientContext;

class SshClient {
public:
    static constexpr std::int32_t DEFAULT_PORT = 22;
    static constexpr std::int64_t DEFAULT_TIMEOUT_MILLIS = 30000;
    static constexpr std::string_view DEFAULT_HOST = "localhost";
    static constexpr std::string_view DEFAULT_USER = "guest";

    // May change any setting of the context before the socket is opened.
    class OnConfiguration {
    public:
        virtual ~OnConfiguration() = default;
        virtual void accept(SshClientContext& context) = 0;
    };

    class SshClientBuilder {
    public:
        static SshClientBuilder create() { return SshClientBuilder(); }

        // An empty host name is refused with platform::NullPointerException.
        SshClientBuilder& withTarget(std::string hostname, std::int32_t port);
        SshClientBuilder& withHostname(std::string hostname);
        SshClientBuilder& withPort(std::int32_t port);
        // Dials exactly these addresses, each in turn, in place of resolving the host name, which
        // stays the name the host key is checked and remembered under. Ignored when the context
        // names a proxy (the proxy is given the name). Empty: the name is resolved at connect.
        SshClientBuilder& withAddresses(std::vector<platform::InetAddress> addresses);
        // Empty leaves the user unset ("guest").
        SshClientBuilder& withUsername(std::string username);
        SshClientBuilder& withConnectTimeout(std::chrono::milliseconds timeout);
        // The supplier answers the password, or none to cancel.
        SshClientBuilder& withPasswordPrompt(std::function<std::optional<std::string>()> prompt);
        SshClientBuilder& withPassword(std::string password);
        // Reads and parses the key file now; a failure throws platform::IOException with it as
        // the cause.
        SshClientBuilder& withPrivateKeyFile(const std::filesystem::path& path);
        SshClientBuilder& withPrivateKeyFile(const std::filesystem::path& path,
                                             std::shared_ptr<PassphrasePrompt> prompt);
        // Appends, in order; an authenticator already present is not added again.
        SshClientBuilder& addAuthenticators(std::vector<std::shared_ptr<ClientAuthenticator>> authenticators);
        // Replaces the policies; a repeated or null policy throws platform::IllegalArgumentException.
        SshClientBuilder& withPolicies(std::vector<std::shared_ptr<common::ssh::Policy>> policies);
        SshClientBuilder& withOnConfiguration(std::shared_ptr<OnConfiguration> callback);
        SshClientBuilder& withOnConfiguration(std::function<void(SshClientContext&)> callback);

        // Connects and authenticates; every failure of SshClient's constructor passes out.
        std::unique_ptr<SshClient> build();

    private:
        friend class SshClient;
        SshClientBuilder() = default;

        std::optional<std::string> hostname_;
        std::optional<std::int32_t> port_;
        std::vector<platform::InetAddress> addresses_;
        std::optional<std::string> username_;
        std::optional<std::chrono::milliseconds> connectTimeout_;
        std::vector<std::shared_ptr<ClientAuthenticator>> authenticators_;
        std::vector<std::shared_ptr<common::ssh::Policy>> policies_;
        std::shared_ptr<OnConfiguration> onConfiguration_;
    };

    // Connects and authenticates. Throws platform::IOException (UnknownHostException "cannot
    // resolve host name <name>" for a name that does not resolve, "Failed to connect to %s:%d: <cause>" as soon as the
    // transport fails or the time-out passes, "Authentication failed") or SshException ("Authentication cancelled.",
    // the host-key failures). Every failure closes the connection.
    explicit SshClient(const SshClientBuilder& builder);
    virtual ~SshClient();
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    // Runs one authenticator; true only when the user is authenticated afterwards (a partial
    // success is not). Throws SshException("Authentication cancelled.", 8) when the
    // authenticator was cancelled, closing the connection first, and platform::IOException
    // "Authentication failed: <why>" as soon as the connection ends while it waits.
    bool authenticate(std::shared_ptr<ClientAuthenticator> authenticator, std::int64_t timeoutMillis);
    bool isAuthenticated() const;
    // Whether the connection logged in, also once it has closed since.
    bool hasAuthenticated() const;
    bool isConnected() const;
    std::string getRemoteIdentification() const;
    const std::string& getHost() const noexcept { return hostname_; }
    std::int32_t getPort() const noexcept { return port_; }
    // The address and port the connection reached (the proxy's when there is one).
    const platform::InetSocketAddress& getRemoteAddress() const noexcept { return remoteAddress_; }
    std::shared_ptr<brenlow::ssh::Connection> getConnection() const noexcept { return connection_; }
    SshClientContext& getContext() const noexcept { return *context_; }

    // Opens a "session" channel. Throws SshException (reason 19) "Session was not opened after
    // %d ms timeout threshold" when it is not confirmed in time, "Session was refused by the
    // server: <reason>[: <text>]" when the server refused it, "Session was not opened: <why>" when the connection
    // ended; platform::IllegalStateException "Not connected." before authentication.
    std::shared_ptr<SessionChannelNG> openSessionChannel(std::int64_t timeoutMillis);

    // Starts a local forward (listen here, connect from the server) or a remote forward (the
    // server listens, connections come back here) through the connection's service, and answers
    // its handle; closing the handle, or the connection, ends the forward. The service's failures
    // pass unchanged (common::permissions::UnauthorizedException when the forwarding policy
    // refuses, SshException from the forwarding machinery). Before authentication, or once
    // disconnected: SshException "The client is not authenticated" (reason 4).
    std::shared_ptr<common::forwarding::ForwardingHandle> bindLocal(
        const common::forwarding::ForwardingRequest& request);
    std::shared_ptr<common::forwarding::ForwardingHandle> bindRemote(
        const common::forwarding::ForwardingRequest& request);

    virtual void close();
    void disconnect();
    // Why the connection ended (a platform::IOException naming the cause: the server's
    // DISCONNECT, a protocol error, the socket closing); null while it is up.
    std::exception_ptr disconnectReason() const;

private:
    std::shared_ptr<brenlow::ssh::Connection> connect(std::int64_t timeoutMillis);
    // Throws SshException "The client is not authenticated" when there is none.
    std::shared_ptr<ConnectionProtocolClient> authenticatedProtocol() const;

    std::shared_ptr<SshClientContext> context_;
    std::string hostname_;
    std::int32_t port_;
    std::vector<platform::InetAddress> addresses_;
    platform::InetSocketAddress remoteAddress_{platform::InetAddress::anyLocal(), 0};
    std::shared_ptr<OnConfiguration> onConfiguration_;
    std::shared_ptr<brenlow::ssh::Connection> connection_;
};

}  // namespace client
