#include "pellix/callback/embeddable/EmbeddableCallbackClient.h"

#include <cctype>
#include <chrono>
#include <exception>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/SshTransport.h"
#include "callback/client/CallbackSession.h"
#include "common/logger/Log.h"
#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/AbstractRequestFuture.h"
#include "common/ssh/SshException.h"
#include "pellix/callback/CallbackAuthenticationMechanismFactory.h"
#include "pellix/callback/CloudPublicKeyAuthenticationProvider.h"
#include "pellix/callback/MutualCallbackAuthenticationProvider.h"
#include "platform/Errors.h"
#include "platform/Thread.h"
#include "server/PublicKeyManagementPolicy.h"
#include "server/SshServerContext.h"

namespace pellix::callback::embeddable {

using ::callback::client::CallbackConfiguration;
using ::callback::client::CallbackSession;
using pellix::callback::CallbackAuthenticationMechanismFactory;
using pellix::callback::CloudPublicKeyAuthenticationProvider;
using pellix::callback::MutualCallbackAuthenticationProvider;

namespace {

// White space as the configuration's texts count it: blanks and the control characters that
// separate words.
bool isBlank(const std::string& text) {
    for (unsigned char c : text)
        if (!(c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f))) return false;
    return true;
}

void requireNotBlank(const std::string& value, std::string_view name) {
    if (isBlank(value)) throw platform::IllegalArgumentException(std::string(name) + " must not be blank");
}

void disconnect(const std::shared_ptr<brenlow::ssh::Connection>& connection, const char* description) {
    if (connection) connection->getTransport().disconnect(brenlow::ssh::SshTransport::BY_APPLICATION, description);
}

}  // namespace

// Shapes every attempt's server context and completes the rotations once a link is up. Holds
// the identity and the targets, never the embeddable client itself, so it may outlive it on the
// worker.
class EmbeddableCallbackClient::Listener : public ::callback::client::ICallbackClient::CallbackClientListener {
public:
    Listener(std::shared_ptr<PersistentHostIdentity> identity, TrustedTargetSet targets)
        : identity_(std::move(identity)), targets_(std::move(targets)) {}

    void onConfigureContext(server::SshServerContext& context, const CallbackConfiguration& configuration) override {
        context.setPolicy(forwardingPolicy(targets_.targets()));

        auto store = std::make_shared<PersistentCloudAuthenticationStore>(identity_, configuration.localKeyPair);
        auto factory = std::make_shared<CallbackAuthenticationMechanismFactory>(
            std::make_shared<MutualCallbackAuthenticationProvider>(std::move(store)));
        // The same provider decides "publickey" logins and serves the public-key subsystem.
        factory->addPublicKeyAuthenticationProvider(std::make_shared<CloudPublicKeyAuthenticationProvider>(identity_));
        context.setAuthenticationMechanismFactory(std::move(factory));

        // Only the proxy can log in on this link, and managing its own keys is what the
        // public-key subsystem is offered for.
        auto management = std::make_shared<server::PublicKeyManagementPolicy>();
        management->grantToEveryone();
        context.setPolicy(std::move(management));

        const auto pending = identity_->pendingHostKeyPair();
        if (!pending) return;
        try {
            context.addFutureHostKey(*pending);
            if (identity_->pendingActivated()) {
                const std::string algorithm = pending->getPublicKey()->getAlgorithm();
                if (algorithm == identity_->hostKeyPair().getPublicKey()->getAlgorithm())
                    context.setPreferredPublicKey(algorithm);
            }
        } catch (const platform::IOException&) {
            throw platform::IllegalStateException("Unable to advertise the pending SSH host key",
                                                  std::current_exception());
        } catch (const common::ssh::SshException&) {
            throw platform::IllegalStateException("Unable to advertise the pending SSH host key",
                                                  std::current_exception());
        }
    }

    void onClientStart(CallbackSession&, const std::shared_ptr<brenlow::ssh::Connection>& connection) override {
        try {
            identity_->completeCloudKeyRotation();
        } catch (const platform::IOException&) {
            disconnect(connection, "Authorized cloud SSH key rotation could not be completed");
            return;
        }
        if (!identity_->pendingActivated()) return;
        try {
            identity_->completePendingHostKeyRotation();
        } catch (const platform::IOException&) {
            disconnect(connection, "Pending SSH host key could not be made persistent");
        } catch (const common::ssh::SshException&) {
            disconnect(connection, "Pending SSH host key could not be made persistent");
        } catch (const common::publickey::InvalidPassphraseException&) {
            disconnect(connection, "Pending SSH host key could not be made persistent");
        }
    }

private:
    const std::shared_ptr<PersistentHostIdentity> identity_;
    const TrustedTargetSet targets_;
};

EmbeddableCallbackClient::EmbeddableCallbackClient(std::shared_ptr<PersistentHostIdentity> identity,
                                                   const std::vector<TrustedMcpTarget>& trustedMcpTargets,
                                                   ::callback::client::CallbackClient::Timing timing)
    : identity_(std::move(identity)),
      targets_(std::unordered_set<TrustedMcpTarget>(trustedMcpTargets.begin(), trustedMcpTargets.end())) {
    if (!identity_) throw platform::NullPointerException("identity");
    client_ = std::make_unique<::callback::client::CallbackClient>(timing);
    client_->setChannelFactory(std::make_shared<RestrictedChannelFactory>(targets_));
    client_->addListener(std::make_shared<Listener>(identity_, targets_));
}

void EmbeddableCallbackClient::redirectTarget(const TrustedMcpTarget& target,
                                              const platform::InetSocketAddress& connectTo) {
    client_->setChannelFactory(std::make_shared<RestrictedChannelFactory>(targets_, TargetRedirect{target, connectTo}));
}

EmbeddableCallbackClient::~EmbeddableCallbackClient() {
    try {
        close();
    } catch (const std::exception&) {
        // A destructor cannot report it; the callback client's destructor still closes it.
        common::logger::Log::debug("Closing the embeddable callback client failed", std::current_exception());
    }
}

std::shared_ptr<common::forwarding::ForwardingPolicy> EmbeddableCallbackClient::forwardingPolicy(
    const std::unordered_set<TrustedMcpTarget>& targets) {
    if (targets.empty()) {
        auto none = std::make_shared<common::forwarding::ForwardingPolicy>();
        none->denyTCPForwarding();
        none->denyGatewayForwarding();
        none->denyUnixDomainSocketForwarding();
        return none;
    }
    return std::make_shared<ExactTargetForwardingPolicy>(TrustedTargetSet(targets));
}

std::string EmbeddableCallbackClient::canonicalUuid(const std::string& text) {
    static constexpr std::size_t WIDTHS[] = {8, 4, 4, 4, 12};
    const auto invalid = [&] { return platform::IllegalArgumentException("Invalid UUID string: " + text); };
    if (text.size() > 36) throw platform::IllegalArgumentException("UUID string too large");
    std::string canonical;
    std::size_t start = 0;
    for (std::size_t group = 0; group < 5; ++group) {
        const std::size_t end = group < 4 ? text.find('-', start) : text.size();
        if (end == std::string::npos) throw invalid();
        const std::size_t length = end - start;
        if (length == 0 || length > WIDTHS[group]) throw invalid();
        if (group > 0) canonical += '-';
        canonical.append(WIDTHS[group] - length, '0');
        for (std::size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!std::isxdigit(c)) throw invalid();
            canonical += static_cast<char>(std::tolower(c));
        }
        start = end + 1;
    }
    return canonical;
}

void EmbeddableCallbackClient::start(const std::string& registrationId, const std::string& serverHost,
                                     std::int32_t serverPort, const std::string& authorizedCloudPublicKey,
                                     const std::string& memo) {
    std::lock_guard lock(mutex_);
    if (session_ || closed_) throw platform::IllegalStateException("Callback client is already started");

    for (const auto& pair : identity_->hostKeyPairs())
        client_->addHostKey(pair);

    requireNotBlank(authorizedCloudPublicKey, "authorizedCloudPublicKey");
    const std::string activeKey = identity_->authorizeCloudPublicKey(authorizedCloudPublicKey);

    requireNotBlank(registrationId, "registrationId");
    const std::string username = canonicalUuid(registrationId);
    requireNotBlank(serverHost, "serverHost");
    if (serverPort < 1 || serverPort > 65535)
        throw platform::IllegalArgumentException("serverPort must be between 1 and 65535");

    CallbackConfiguration configuration;
    configuration.username = username;
    configuration.serverHost = serverHost;
    configuration.serverPort = serverPort;
    configuration.localKeyPair = identity_->hostKeyPair();
    configuration.serverPublicKey = common::publickey::SshKeyUtils::getPublicKey(activeKey);
    configuration.memo = memo;
    configuration.clientName = std::string(CLIENT_NAME);
    configuration.connectTimeout = CONNECT_TIMEOUT_MILLIS;
    configuration.reconnect = true;

    session_ = client_->start(configuration);
}

void EmbeddableCallbackClient::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (session_) {
        try {
            // The duration form reports an interruption; the millisecond one would swallow it.
            if (auto disconnected = session_->stop())
                disconnected->waitFor(std::chrono::milliseconds(CLOSE_WAIT_MILLIS));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CLOSE_WAIT_MILLIS);
            while (!client_->getConnections().empty() && std::chrono::steady_clock::now() < deadline)
                platform::Thread::sleepFor(CLOSE_POLL_MILLIS);
        } catch (const platform::InterruptedException&) {
            // The caller asked to be done quickly: keep its interrupt for it and close at once.
            platform::Thread::currentInterruptState()->interrupt();
        }
    }
    client_->close();
}

bool EmbeddableCallbackClient::isConnected() const {
    return client_->isConnected();
}

}  // namespace pellix::callback::embeddable
