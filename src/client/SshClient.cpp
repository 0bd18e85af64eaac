#include "client/SshClient.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <utility>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/ChannelOpenException.h"
#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/SshTransport.h"
#include "client/AuthenticationProtocolClient.h"
#include "client/ClientAuthenticator.h"
#include "client/ConnectionProtocolClient.h"
#include "client/PasswordAuthenticator.h"
#include "client/PrivateKeyFileAuthenticator.h"
#include "client/SessionChannelNG.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "common/ssh/AbstractRequestFuture.h"
#include "common/ssh/Policy.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"

namespace client {

using common::logger::Log;
using common::ssh::SshException;

namespace {

class FunctionOnConfiguration : public SshClient::OnConfiguration {
public:
    explicit FunctionOnConfiguration(std::function<void(SshClientContext&)> callback)
        : callback_(std::move(callback)) {}
    void accept(SshClientContext& context) override { callback_(context); }

private:
    std::function<void(SshClientContext&)> callback_;
};

class FunctionPasswordPrompt : public PasswordAuthenticator::PasswordPrompt {
public:
    explicit FunctionPasswordPrompt(std::function<std::optional<std::string>()> supplier)
        : supplier_(std::move(supplier)) {}
    std::optional<std::string> get() override { return supplier_(); }

private:
    std::function<std::optional<std::string>()> supplier_;
};

// "Session was refused by the server", with the reason code and text of its
// SSH_MSG_CHANNEL_OPEN_FAILURE when it sent them (RFC 4254 section 5.1).
std::string refusalText(const std::exception_ptr& failure) {
    std::string text = "Session was refused by the server";
    if (!failure) return text;
    try {
        std::rethrow_exception(failure);
    } catch (const brenlow::ssh::ChannelOpenException& refusal) {
        static constexpr const char* names[] = {"administratively prohibited", "connect failed", "unknown channel type",
                                                "resource shortage"};
        const std::int32_t reason = refusal.getReason();
        text += ": ";
        text += reason >= 1 && reason <= 4 ? names[reason - 1] : "reason " + std::to_string(reason);
        if (refusal.hasMessage() && *refusal.what() != '\0') text += ": " + std::string(refusal.what());
    } catch (...) {
        text += ": " + common::logger::exceptionMessage(failure);
    }
    return text;
}

// How often a blocked call looks whether the connection has ended meanwhile.
constexpr std::int64_t DISCONNECT_POLL_MILLIS = 50;

// Waits for the future until it completes, the time-out passes or `ended` answers a reason (the
// connection is gone, so nothing will complete the future any more); answers that reason.
std::exception_ptr waitUnlessEnded(common::ssh::RequestFuture& future, std::int64_t timeoutMillis,
                                   const std::function<std::exception_ptr()>& ended) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (!future.isDone()) {
        if (auto reason = ended()) return reason;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        future.waitFor(std::chrono::milliseconds(std::min<std::int64_t>(left.count(), DISCONNECT_POLL_MILLIS)));
    }
    return nullptr;
}

std::string connectFailure(const std::string& host, std::int32_t port) {
    return "Failed to connect to " + host + ":" + std::to_string(port);
}

}  // namespace

// ---- Builder

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withTarget(std::string hostname, std::int32_t port) {
    withHostname(std::move(hostname));
    return withPort(port);
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withHostname(std::string hostname) {
    if (hostname.empty()) throw platform::NullPointerException("hostname");
    hostname_ = std::move(hostname);
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withPort(std::int32_t port) {
    port_ = port;
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withAddresses(std::vector<platform::InetAddress> addresses) {
    addresses_ = std::move(addresses);
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withUsername(std::string username) {
    if (username.empty())
        username_.reset();
    else
        username_ = std::move(username);
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withConnectTimeout(std::chrono::milliseconds timeout) {
    connectTimeout_ = timeout;
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withPasswordPrompt(
    std::function<std::optional<std::string>()> prompt) {
    return addAuthenticators(
        {std::make_shared<PasswordAuthenticator>(std::make_shared<FunctionPasswordPrompt>(std::move(prompt)))});
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withPassword(std::string password) {
    auto prompt = std::make_shared<PasswordAuthenticator::FixedPasswordPrompt>(password);
    OPENSSL_cleanse(password.data(), password.size());
    return addAuthenticators({std::make_shared<PasswordAuthenticator>(std::move(prompt))});
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withPrivateKeyFile(const std::filesystem::path& path) {
    return withPrivateKeyFile(path, nullptr);
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withPrivateKeyFile(const std::filesystem::path& path,
                                                                             std::shared_ptr<PassphrasePrompt> prompt) {
    std::shared_ptr<ClientAuthenticator> authenticator;
    try {
        authenticator = std::make_shared<PrivateKeyFileAuthenticator>(path, std::move(prompt));
    } catch (const platform::IOException& failure) {
        throw platform::IOException(failure.what(), std::current_exception());
    }
    return addAuthenticators({authenticator});
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::addAuthenticators(
    std::vector<std::shared_ptr<ClientAuthenticator>> authenticators) {
    for (auto& authenticator : authenticators) {
        if (!authenticator) throw platform::NullPointerException("authenticator");
        if (std::find(authenticators_.begin(), authenticators_.end(), authenticator) == authenticators_.end())
            authenticators_.push_back(std::move(authenticator));
    }
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withPolicies(
    std::vector<std::shared_ptr<common::ssh::Policy>> policies) {
    std::set<common::ssh::Policy*> seen;
    for (const auto& policy : policies) {
        if (!policy) throw platform::NullPointerException("policy");
        if (!seen.insert(policy.get()).second) throw platform::IllegalArgumentException("duplicate element: policy");
    }
    policies_ = std::move(policies);
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withOnConfiguration(
    std::shared_ptr<OnConfiguration> callback) {
    onConfiguration_ = std::move(callback);
    return *this;
}

SshClient::SshClientBuilder& SshClient::SshClientBuilder::withOnConfiguration(
    std::function<void(SshClientContext&)> callback) {
    return withOnConfiguration(std::make_shared<FunctionOnConfiguration>(std::move(callback)));
}

std::unique_ptr<SshClient> SshClient::SshClientBuilder::build() {
    return std::make_unique<SshClient>(*this);
}

// ---- Client

SshClient::SshClient(const SshClientBuilder& builder)
    : context_(std::make_shared<SshClientContext>(common::ssh::components::SecurityLevel::WEAK)),
      hostname_(builder.hostname_.value_or(std::string(DEFAULT_HOST))),
      port_(builder.port_.value_or(DEFAULT_PORT)),
      addresses_(builder.addresses_),
      onConfiguration_(builder.onConfiguration_) {
    context_->setUsername(builder.username_.value_or(std::string(DEFAULT_USER)));
    for (const auto& policy : builder.policies_)
        context_->setPolicy(policy);
    const std::int64_t timeout = builder.connectTimeout_ ? builder.connectTimeout_->count() : DEFAULT_TIMEOUT_MILLIS;

    connection_ = connect(timeout);
    if (builder.authenticators_.empty()) return;
    try {
        for (const auto& authenticator : builder.authenticators_) {
            if (isAuthenticated()) break;
            authenticate(authenticator, timeout);
        }
    } catch (...) {
        close();
        throw;
    }
    if (!isAuthenticated()) {
        close();
        throw platform::IOException("Authentication failed");
    }
}

SshClient::~SshClient() {
    try {
        close();
    } catch (const std::exception& failure) {
        Log::debug("Closing the client failed: {}", failure.what());
    }
}

std::shared_ptr<brenlow::ssh::Connection> SshClient::connect(std::int64_t timeoutMillis) {
    if (onConfiguration_) onConfiguration_->accept(*context_);

    std::shared_ptr<brenlow::nio::ConnectRequestFuture> future;
    try {
        future = context_->getClientEngine().connect(
            hostname_, port_, addresses_, *context_,
            static_cast<std::int32_t>(std::min<std::int64_t>(timeoutMillis, INT32_MAX)));
    } catch (const platform::UnknownHostException&) {
        throw platform::UnknownHostException("cannot resolve host name " + hostname_, std::current_exception());
    }
    future->waitFor(timeoutMillis);

    auto transport = context_->getTransport();
    if (!future->isDone() || !future->isSuccess()) {
        const bool timedOut = !future->isDone();
        // Read before our own disconnect below, which would otherwise become the reason.
        auto failure = future->getFailure();
        if (!failure && transport) failure = transport->getDisconnectReason();
        // A connection that is still going (or half done) when we give up must not live on
        // unowned.
        if (transport) {
            transport->disconnect(brenlow::ssh::SshTransport::BY_APPLICATION, std::string("By Application"));
            transport->kill();
        }
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const SshException&) {
                // The host-key checks fail with their own type and text, which callers test.
                throw;
            } catch (...) {
                throw platform::IOException(
                    connectFailure(hostname_, port_) + ": " + common::logger::exceptionMessage(failure), failure);
            }
        }
        if (timedOut)
            throw platform::IOException(connectFailure(hostname_, port_) + ": Connection timed out after " +
                                        std::to_string(timeoutMillis) + " ms");
        throw platform::IOException(connectFailure(hostname_, port_));
    }
    auto connection = transport ? transport->getSshConnection() : nullptr;
    if (!connection) throw platform::IOException(connectFailure(hostname_, port_));
    remoteAddress_ = transport->getRemoteAddress();
    return connection;
}

bool SshClient::authenticate(std::shared_ptr<ClientAuthenticator> authenticator, std::int64_t timeoutMillis) {
    Log::debug("Authenticating with {}", authenticator->getName());
    auto authentication = context_->getAuthenticationClient();
    if (!authentication) throw platform::IllegalStateException("Not connected.");
    authentication->addAuthentication(authenticator, true);
    // The authenticator completes only on the server's answer; a connection that ends first
    // would otherwise hold the caller for the whole time-out.
    std::exception_ptr reason = waitUnlessEnded(*authenticator, timeoutMillis, [this] { return disconnectReason(); });
    // The connection's end may complete the authenticator before the wait looks at the connection
    // again: an attempt that did not succeed on a connection that has ended failed because of it.
    if (!reason && !(authenticator->isDone() && authenticator->isSuccess())) reason = disconnectReason();
    if (reason)
        throw platform::IOException("Authentication failed: " + common::logger::exceptionMessage(reason), reason);
    Log::debug("Authentication {}", authenticator->isCancelled() ? "was cancelled"
                                    : authenticator->isSuccess() ? "succeeded"
                                                                 : "failed");
    if (authenticator->isCancelled()) {
        close();
        throw SshException("Authentication cancelled.", SshException::CANCELLED);
    }
    // A partial success completes the authenticator but leaves the user unauthenticated.
    return authenticator->isDone() && authenticator->isSuccess() && isAuthenticated();
}

bool SshClient::isAuthenticated() const {
    if (!connection_ || connection_->isDisconnected()) return false;
    auto future = connection_->getAuthenticatedFuture();
    return future && future->isDone() && future->isSuccess();
}

bool SshClient::hasAuthenticated() const {
    if (!connection_) return false;
    auto future = connection_->getAuthenticatedFuture();
    return future && future->isDone() && future->isSuccess();
}

bool SshClient::isConnected() const {
    if (!connection_) return false;
    auto future = connection_->getDisconnectFuture();
    return !future || !future->isDone();
}

std::string SshClient::getRemoteIdentification() const {
    return connection_ ? connection_->getRemoteIdentification() : std::string();
}

std::shared_ptr<SessionChannelNG> SshClient::openSessionChannel(std::int64_t timeoutMillis) {
    if (!connection_) throw platform::IllegalStateException("Not connected.");
    auto channel = std::make_shared<SessionChannelNG>(connection_);
    connection_->openChannel(channel);
    auto open = channel->getOpenFuture();
    // An open sent on a connection that has ended is never answered.
    waitUnlessEnded(*open, timeoutMillis, [this] { return disconnectReason(); });
    if (open->isDone() && open->isSuccess()) return channel;
    // A connection that ended is the cause whatever the channel saw; say so rather than blame a
    // time-out that never ran.
    if (auto reason = disconnectReason())
        throw SshException("Session was not opened: " + common::logger::exceptionMessage(reason),
                           SshException::CHANNEL_OPEN_TIMEOUT, reason);
    if (open->isDone()) throw SshException(refusalText(open->getFailure()), SshException::CHANNEL_OPEN_TIMEOUT);
    throw SshException("Session was not opened after " + std::to_string(timeoutMillis) + " ms timeout threshold",
                       SshException::CHANNEL_OPEN_TIMEOUT);
}

std::exception_ptr SshClient::disconnectReason() const {
    return connection_ ? connection_->getDisconnectReason() : nullptr;
}

std::shared_ptr<ConnectionProtocolClient> SshClient::authenticatedProtocol() const {
    // The connection service that carries forwards exists only once the user is authenticated.
    auto protocol = connection_ && isAuthenticated()
                        ? std::dynamic_pointer_cast<ConnectionProtocolClient>(connection_->getConnectionProtocol())
                        : nullptr;
    if (!protocol) throw SshException("The client is not authenticated", SshException::ILLEGAL_USAGE);
    return protocol;
}

std::shared_ptr<common::forwarding::ForwardingHandle> SshClient::bindLocal(
    const common::forwarding::ForwardingRequest& request) {
    return authenticatedProtocol()->bindLocal(request);
}

std::shared_ptr<common::forwarding::ForwardingHandle> SshClient::bindRemote(
    const common::forwarding::ForwardingRequest& request) {
    return authenticatedProtocol()->bindRemote(request);
}

void SshClient::close() {
    if (connection_) connection_->disconnect("By Application");
}

void SshClient::disconnect() {
    if (isConnected()) close();
}

}  // namespace client
