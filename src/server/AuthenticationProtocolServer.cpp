#include "server/AuthenticationProtocolServer.h"

#include <algorithm>
#include <utility>

#include "brenlow/ssh/ByteArrayMessage.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/UnsupportedChannelException.h"
#include "common/auth/RequiredAuthenticationStrategy.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/policy/AuthenticationPolicy.h"
#include "common/policy/IPPolicy.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/LogSafeText.h"
#include "platform/Errors.h"
#include "platform/Properties.h"
#include "server/AuthenticationMechanism.h"
#include "server/ConnectionProtocolServer.h"
#include "server/DefaultAuthenticationMechanismFactory.h"
#include "server/KeyboardInteractiveAuthentication.h"
#include "server/SshServerContext.h"
#include "server/TransportProtocolServer.h"

namespace server {

using brenlow::ssh::SshTransport;
using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;

namespace {

// RFC 4252 section 6: numbers 60 to 79 belong to the method in progress.
constexpr std::uint8_t FIRST_METHOD_MESSAGE = 60;
constexpr std::uint8_t LAST_METHOD_MESSAGE = 79;
constexpr std::string_view NONE = "none";

void fire(const Event& event) {
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class FailureMessage : public brenlow::ssh::ByteArrayMessage {
public:
    FailureMessage(const std::vector<std::string>& methods, bool partial, std::string sentLog)
        : ByteArrayMessage(payload(methods, partial)), sentLog_(std::move(sentLog)) {}
    void messageSent(std::uint64_t) override { Log::debug(sentLog_); }
    std::string getMessageName() const override { return "SSH_MSG_USERAUTH_FAILURE"; }

private:
    static std::vector<std::uint8_t> payload(const std::vector<std::string>& methods, bool partial) {
        common::util::ByteArrayWriter writer;
        writer.write(AuthenticationProtocolServer::SSH_MSG_USERAUTH_FAILURE);
        writer.writeString(AuthenticationProtocolServer::createList(methods), "UTF-8");
        writer.writeBoolean(partial);
        return writer.toByteArray();
    }
    const std::string sentLog_;
};

// The text is taken from the policy when the message is written, as the banner may change.
class BannerMessage : public brenlow::ssh::SshMessage {
public:
    explicit BannerMessage(std::shared_ptr<common::policy::AuthenticationPolicy> policy) : policy_(std::move(policy)) {}
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        buffer.write(AuthenticationProtocolServer::SSH_MSG_USERAUTH_BANNER);
        buffer.writeString(policy_->getBannerMessage().value_or(""), "UTF-8");
        buffer.writeString("");
    }
    void messageSent(std::uint64_t) override { Log::debug("Sent SSH_MSG_USERAUTH_BANNER"); }
    std::string getMessageName() const override { return "SSH_MSG_USERAUTH_BANNER"; }

private:
    const std::shared_ptr<common::policy::AuthenticationPolicy> policy_;
};

}  // namespace

class AuthenticationProtocolServer::SuccessMessage : public brenlow::ssh::ByteArrayMessage,
                                                     public std::enable_shared_from_this<SuccessMessage> {
public:
    explicit SuccessMessage(std::weak_ptr<AuthenticationProtocolServer> protocol)
        : ByteArrayMessage({SSH_MSG_USERAUTH_SUCCESS}), protocol_(std::move(protocol)) {}
    void messageSent(std::uint64_t) override {
        if (auto protocol = protocol_.lock()) protocol->successSent(shared_from_this());
    }
    std::string getMessageName() const override { return "SSH_MSG_USERAUTH_SUCCESS"; }

private:
    const std::weak_ptr<AuthenticationProtocolServer> protocol_;
};

AuthenticationProtocolServer::AuthenticationProtocolServer(const std::shared_ptr<TransportProtocolServer>& transport,
                                                           const platform::Clock& clock)
    : ExecutorOperationSupport("authentication-protocol"),
      transport_(transport),
      context_(transport->getServerContext()),
      clock_(clock),
      createdAt_(clock.currentTimeMillis()) {}

AuthenticationProtocolServer::~AuthenticationProtocolServer() = default;

common::ssh::ProtocolContext& AuthenticationProtocolServer::getContext() {
    return context_;
}

common::ssh::ExecutorOperationSupport& AuthenticationProtocolServer::getTransportSupport() {
    auto transport = transport_.lock();
    if (!transport) throw platform::IllegalStateException("The connection's transport has gone");
    return *transport;
}

AuthenticationProtocolServer::Phase AuthenticationProtocolServer::getPhase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

std::int32_t AuthenticationProtocolServer::getFailedAttempts() const {
    std::lock_guard lock(mutex_);
    return failedAttempts_;
}

std::vector<std::string> AuthenticationProtocolServer::getCompletedMethods() const {
    std::lock_guard lock(mutex_);
    return completedMethods_;
}

std::string AuthenticationProtocolServer::getRequestedUsername() const {
    std::lock_guard lock(mutex_);
    return username_;
}

std::shared_ptr<DefaultAuthenticationMechanismFactory> AuthenticationProtocolServer::factory() {
    auto factory =
        std::dynamic_pointer_cast<DefaultAuthenticationMechanismFactory>(context_.getAuthenticationMechanismFactory());
    if (!factory)
        throw platform::IllegalStateException(
            "The authentication mechanism factory must be a DefaultAuthenticationMechanismFactory");
    return factory;
}

std::shared_ptr<brenlow::ssh::Connection> AuthenticationProtocolServer::connection(
    TransportProtocolServer& transport) const {
    auto connection = transport.getSshConnection();
    if (!connection) throw platform::IllegalStateException("The transport has no connection");
    return connection;
}

void AuthenticationProtocolServer::validateAuthenticationField(std::string_view field, std::string_view value,
                                                               std::size_t maxLength) {
    // Characters, not bytes: UTF-8 continuation bytes do not start one.
    std::size_t characters = 0;
    for (unsigned char byte : value)
        if ((byte & 0xC0) != 0x80) ++characters;
    if (characters > maxLength)
        throw platform::IOException(std::string(field) + " exceeds maximum length " + std::to_string(maxLength));
}

std::string AuthenticationProtocolServer::createList(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names) {
        if (!list.empty()) list += ',';
        list += name;
    }
    return list;
}

// ---- Service.

std::string AuthenticationProtocolServer::getIdleLog() {
    return std::to_string(getFailedAttempts()) + " failed authentication attempts";
}

std::int32_t AuthenticationProtocolServer::getIdleTimeoutSeconds() {
    return context_.getIdleAuthenticationTimeoutSeconds();
}

bool AuthenticationProtocolServer::idle() {
    // Authenticated, the connection service's own idle handling takes over in a moment.
    if (getPhase() == Phase::AUTHENTICATED) return false;
    if (auto transport = transport_.lock())
        transport->disconnect(SshTransport::BY_APPLICATION, std::string("Idle unauthenticated connection"));
    return true;
}

void AuthenticationProtocolServer::start() {
    auto policy = context_.getPolicy<common::policy::AuthenticationPolicy>();
    if (!policy->getBannerMessage()) return;
    if (auto transport = transport_.lock()) transport->postMessage(std::make_shared<BannerMessage>(policy));
}

void AuthenticationProtocolServer::stop() {
    std::lock_guard lock(mutex_);
    if (!transport_.expired()) Log::debug("Stopping authentication protocol");
    // A mechanism still running reports into nothing from now on; letting go of it here also
    // breaks the ring of the mechanism holding the connection that holds this service.
    currentMechanism_.reset();
}

bool AuthenticationProtocolServer::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return false;
    const std::uint8_t id = payload[0];
    auto transport = transport_.lock();
    if (!transport) return true;
    std::shared_ptr<AuthenticationMechanism> mechanism;
    std::shared_ptr<ConnectionProtocolServer> connectionService;
    {
        std::lock_guard lock(mutex_);
        switch (phase_) {
            case Phase::AUTHENTICATED:
                if (id >= SSH_MSG_USERAUTH_REQUEST && id <= LAST_METHOD_MESSAGE) {
                    // RFC 4252 section 5.1: authentication requests after SUCCESS are ignored.
                    Log::debug("Ignoring user authentication message {} after authentication completed",
                               static_cast<unsigned>(id));
                    return true;
                }
                if (handedOver_) {
                    connectionService = connectionService_;
                    break;
                }
                // The next service's, sent before SUCCESS reached the client or just after:
                // kept until the connection service has started.
                if (pendingForConnection_.size() >= MAX_PENDING_MESSAGES) {
                    transport->disconnect(SshTransport::PROTOCOL_ERROR,
                                          std::string("Too many messages before the connection service started"));
                    return true;
                }
                pendingForConnection_.emplace_back(payload.begin(), payload.end());
                return true;
            case Phase::METHOD_IN_PROGRESS:
                if (id == SSH_MSG_USERAUTH_REQUEST) {
                    // RFC 4252 section 5: the server must abort a previous attempt. Its
                    // mechanism's late verdict no longer matches the current one.
                    Log::debug("Aborting the unfinished {} authentication for a new request",
                               common::util::escapeForLog(method_));
                    currentMechanism_.reset();
                    break;
                }
                if (id >= FIRST_METHOD_MESSAGE && id <= LAST_METHOD_MESSAGE && currentMechanism_) {
                    mechanism = currentMechanism_;
                    break;
                }
                transport->disconnect(SshTransport::PROTOCOL_ERROR,
                                      "Unexpected authentication method message " + std::to_string(id));
                return true;
            case Phase::IDLE:
                // Anything else, the client's own SUCCESS and connection messages among them, is
                // not this service's before authentication: the transport answers UNIMPLEMENTED.
                if (id != SSH_MSG_USERAUTH_REQUEST) return false;
                phase_ = Phase::METHOD_IN_PROGRESS;
                break;
        }
    }
    if (connectionService) return connectionService->processMessage(payload);
    if (mechanism) {
        if (!mechanism->processMessage(payload))
            transport->disconnect(SshTransport::PROTOCOL_ERROR,
                                  "Unexpected authentication method message " + std::to_string(id));
        return true;
    }
    processRequest(payload);
    return true;
}

void AuthenticationProtocolServer::processRequest(std::span<const std::uint8_t> payload) {
    auto transport = transport_.lock();
    if (!transport) return;
    auto mechanisms = factory();
    auto connection = this->connection(*transport);
    auto policy = context_.getPolicy<common::policy::AuthenticationPolicy>();

    common::util::ByteArrayReader reader(payload);
    reader.skip(1);
    std::string username = reader.readString("UTF-8");
    std::string service = reader.readString("UTF-8");
    validateAuthenticationField("username", username, MAX_USERNAME_LENGTH);
    validateAuthenticationField("service", service, MAX_SERVICE_LENGTH);

    std::shared_ptr<AuthenticationMechanism> mechanism;
    std::optional<std::vector<std::uint8_t>> requestData;
    {
        std::lock_guard lock(mutex_);
        currentMechanism_.reset();
        if (firstService_ && service != *firstService_) {
            transport->disconnect(SshTransport::PROTOCOL_ERROR,
                                  std::string("Service change during authentication requires reconnect"));
            return;
        }
        // The claim of the first request stands for the connection; the connection's own user
        // name is set only once authentication is complete.
        if (firstService_ && username != username_) {
            Log::warn("Username changed during authentication from {} to {}; disconnecting per RFC",
                      common::util::escapeForLog(username_), common::util::escapeForLog(username));
            transport->disconnect(SshTransport::ILLEGAL_USER_NAME,
                                  std::string("Username change during authentication requires reconnect"));
            return;
        }
        username_ = username;
        service_ = service;
        firstService_ = service;
        if (firstRequestPending_) {
            firstRequestPending_ = false;
            Event event(shared_from_this(), EventCodes::EVENT_AUTHENTICATION_STARTED, true);
            event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
            event.addAttribute(EventCodes::ATTRIBUTE_ATTEMPTED_USERNAME, username);
            event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, createdAt_);
            event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, clock_.currentTimeMillis());
            fire(event);
        }
        requestStartedAt_ = clock_.currentTimeMillis();
        method_ = reader.readString("UTF-8");
        validateAuthenticationField("authentication method", method_, MAX_METHOD_LENGTH);
        {
            Event event(shared_from_this(), EventCodes::EVENT_USERAUTH_STARTED, true);
            event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
            event.addAttribute(EventCodes::ATTRIBUTE_ATTEMPTED_USERNAME, username);
            event.addAttribute(EventCodes::ATTRIBUTE_AUTHENTICATION_METHOD, method_);
            event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, requestStartedAt_);
            event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, clock_.currentTimeMillis());
            fire(event);
        }
        if (!requiredMethods_ || policy->getRequiredAuthenticationStrategy() ==
                                     common::auth::RequiredAuthenticationStrategy::ONCE_PER_AUTHENTICATION_ATTEMPT)
            requiredMethods_ = mechanisms->getRequiredMechanisms(*connection);
        Log::debug("Client is attempting " + common::util::escapeForLog(method_) + " authentication");
        if (reader.available() > 0) {
            auto rest = payload.subspan(reader.getPosition());
            requestData.emplace(rest.begin(), rest.end());
        }
        if (!mechanisms->isSupportedMechanism(method_) || service != CONNECTION_SERVICE) {
            failedAuthentication(false, false);
            return;
        }
        try {
            mechanism = mechanisms->createInstance(method_, *transport, *this, *connection);
        } catch (const brenlow::ssh::UnsupportedChannelException&) {
            if (method_ != NONE)
                Log::error("Failed to initialize " + common::util::escapeForLog(method_) + " authentication mechanism",
                           std::current_exception());
            failedAuthentication(false, false);
            return;
        } catch (const platform::IOException&) {
            throw;
        } catch (const common::ssh::SshException&) {
            throw;
        } catch (const std::exception&) {
            // The transport ends the connection only for the two above; anything else would
            // leave this request in progress until the idle limit.
            Log::error("Failed to initialize " + common::util::escapeForLog(method_) + " authentication mechanism",
                       std::current_exception());
            transport->disconnect(SshTransport::BY_APPLICATION,
                                  "Failed to initialize " + method_ + " authentication mechanism");
            return;
        }
        currentMechanism_ = mechanism;
    }
    // Outside the lock: the mechanism's own locks are never taken under ours. A malformed
    // request (platform::IOException) or protocol failure (SshException) goes to the transport,
    // which ends the connection with reason 2; any other failure is the server's own, and ends
    // it too rather than leaving the request in progress for ever.
    try {
        mechanism->startRequest(username, std::move(requestData));
    } catch (const platform::IOException&) {
        throw;
    } catch (const common::ssh::SshException&) {
        throw;
    } catch (const std::exception&) {
        Log::error("The " + mechanism->getMethod() + " authentication mechanism failed", std::current_exception());
        transport->disconnect(SshTransport::BY_APPLICATION,
                              "The " + mechanism->getMethod() + " authentication mechanism failed");
    }
}

// ---- Outcome operations.

bool AuthenticationProtocolServer::isCurrent(const AuthenticationMechanism& mechanism, std::string_view outcome) const {
    if (currentMechanism_.get() == &mechanism) return true;
    Log::debug("Ignoring the {} of an aborted {} request", outcome, mechanism.getMethod());
    return false;
}

void AuthenticationProtocolServer::completedAuthentication(const AuthenticationMechanism& mechanism) {
    std::string provider;
    if (auto* keyboardInteractive = dynamic_cast<const KeyboardInteractiveAuthentication*>(&mechanism))
        provider = keyboardInteractive->getSelectedProviderName();
    complete(&mechanism, provider);
}

void AuthenticationProtocolServer::completedAuthentication() {
    std::shared_ptr<AuthenticationMechanism> current;
    {
        std::lock_guard lock(mutex_);
        current = currentMechanism_;
    }
    std::string provider;
    if (auto* keyboardInteractive = dynamic_cast<const KeyboardInteractiveAuthentication*>(current.get()))
        provider = keyboardInteractive->getSelectedProviderName();
    complete(nullptr, provider);
}

void AuthenticationProtocolServer::failedAuthentication(const AuthenticationMechanism& mechanism, bool partial,
                                                        bool uncounted) {
    std::lock_guard lock(mutex_);
    if (!isCurrent(mechanism, "failure")) return;
    failedAuthentication(partial, uncounted);
}

bool AuthenticationProtocolServer::discardAuthentication(const AuthenticationMechanism& mechanism) {
    std::lock_guard lock(mutex_);
    if (!isCurrent(mechanism, "discard") || phase_ != Phase::METHOD_IN_PROGRESS) return false;
    discardAuthentication();
    return true;
}

void AuthenticationProtocolServer::discardAuthentication() {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::METHOD_IN_PROGRESS) phase_ = Phase::IDLE;
}

bool AuthenticationProtocolServer::canContinue() {
    auto policy = context_.getPolicy<common::policy::AuthenticationPolicy>();
    std::lock_guard lock(mutex_);
    return failedAttempts_ <= policy->getMaxAuthentications();
}

void AuthenticationProtocolServer::increaseFailedAttempts() {
    auto transport = transport_.lock();
    std::lock_guard lock(mutex_);
    ++failedAttempts_;
    if (transport) flagAddress(*transport);
}

void AuthenticationProtocolServer::flagAddress(TransportProtocolServer& transport) {
    context_.getPolicy<common::policy::IPPolicy>()->flagAddress(transport.getRemoteAddress().address);
}

void AuthenticationProtocolServer::fireFailureEvent(bool partial, bool uncounted,
                                                    const std::vector<std::string>& names) {
    if (!partial && uncounted) return;
    auto transport = transport_.lock();
    Event event(shared_from_this(), partial ? EventCodes::EVENT_USERAUTH_SUCCESS : EventCodes::EVENT_USERAUTH_FAILURE,
                true);
    event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, transport ? transport->getSshConnection() : nullptr);
    event.addAttribute(EventCodes::ATTRIBUTE_ATTEMPTED_USERNAME, username_);
    event.addAttribute(EventCodes::ATTRIBUTE_AUTHENTICATION_METHODS, createList(names));
    event.addAttribute(EventCodes::ATTRIBUTE_AUTHENTICATION_METHOD, method_);
    fire(event);
}

void AuthenticationProtocolServer::failedAuthentication(bool partial, bool uncounted) {
    auto policy = context_.getPolicy<common::policy::AuthenticationPolicy>();
    std::lock_guard lock(mutex_);
    auto transport = transport_.lock();
    if (!transport || !transport->isConnected()) {
        Log::debug("Transport is no longer connected!");
        return;
    }
    const auto supported = factory()->getSupportedMechanisms();
    std::vector<std::string> names;
    const bool keepCompleted = platform::SystemProperties::getBoolean(OLD_METHODS_TO_CONTINUE);
    for (const auto& name : supported)
        if (keepCompleted || !contains(completedMethods_, name)) names.push_back(name);
    if (phase_ != Phase::METHOD_IN_PROGRESS) {
        transport->disconnect(SshTransport::PROTOCOL_ERROR, std::string("Unexpected authentication failure"));
        return;
    }
    const bool none = method_ == NONE;
    if (!none) fireFailureEvent(partial, uncounted, names);
    if (!none && !partial) {
        if (!uncounted) {
            ++failedAttempts_;
            flagAddress(*transport);
        }
        if (failedAttempts_ >= policy->getMaxAuthentications()) {
            transport->disconnect(SshTransport::BY_APPLICATION, std::string("Too many bad authentication attempts!"));
            return;
        }
    }
    phase_ = Phase::IDLE;
    std::string sentLog = "Sent SSH_MSG_USERAUTH_FAILURE method=" + method_ + " availableMethods=" + createList(names) +
                          " partial=" + (partial ? "true" : "false") +
                          " required=" + createList(requiredMethods_.value_or(std::vector<std::string>{}));
    transport->postMessage(
        std::make_shared<FailureMessage>(names.empty() ? supported : names, partial, std::move(sentLog)));
}

void AuthenticationProtocolServer::complete(const AuthenticationMechanism* from,
                                            const std::string& keyboardInteractiveProvider) {
    std::lock_guard lock(mutex_);
    if (from && !isCurrent(*from, "success")) return;
    auto transport = transport_.lock();
    if (phase_ != Phase::METHOD_IN_PROGRESS || !currentMechanism_) {
        if (transport)
            transport->disconnect(SshTransport::PROTOCOL_ERROR, std::string("Unexpected authentication completion"));
        return;
    }
    if (!transport || !transport->isConnected()) {
        Log::debug("Transport is no longer connected!");
        return;
    }
    // The built-in dialogue asks for the password, so it proves what "password" would.
    if (dynamic_cast<KeyboardInteractiveAuthentication*>(currentMechanism_.get()) &&
        keyboardInteractiveProvider == DefaultAuthenticationMechanismFactory::PASSWORD)
        completedMethods_.emplace_back(DefaultAuthenticationMechanismFactory::PASSWORD);
    completedMethods_.push_back(currentMechanism_->getMethod());
    if (platform::SystemProperties::getBoolean(FLAG_IP_ON_SUCCESS)) flagAddress(*transport);

    const auto required = requiredMethods_.value_or(std::vector<std::string>{});
    const bool all = std::all_of(required.begin(), required.end(),
                                 [this](const std::string& name) { return contains(completedMethods_, name); });
    if (!all) {
        failedAuthentication(true, true);
        return;
    }
    phase_ = Phase::AUTHENTICATED;
    // Only now is the claim the connection's user.
    connection(*transport)->setUsername(username_);
    connectionService_ = std::make_shared<ConnectionProtocolServer>(transport, username_);
    transport->postMessage(std::make_shared<SuccessMessage>(weak_from_this()));
}

void AuthenticationProtocolServer::successSent(const std::shared_ptr<SuccessMessage>& message) {
    auto transport = transport_.lock();
    if (!transport) return;
    std::string method;
    std::vector<std::string> completed;
    std::vector<std::string> required;
    std::string username;
    std::int64_t requestStartedAt = 0;
    {
        std::lock_guard lock(mutex_);
        method = method_;
        completed = completedMethods_;
        required = requiredMethods_.value_or(std::vector<std::string>{});
        username = username_;
        requestStartedAt = requestStartedAt_;
    }
    Log::debug("Sent SSH_MSG_USERAUTH_SUCCESS method=" + method + " completed=" + createList(completed) +
               " required=" + createList(required));
    auto connection = transport->getSshConnection();
    {
        Event event(message, EventCodes::EVENT_USERAUTH_SUCCESS, true);
        event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
        event.addAttribute(EventCodes::ATTRIBUTE_ATTEMPTED_USERNAME, username);
        event.addAttribute(EventCodes::ATTRIBUTE_AUTHENTICATION_METHOD, method);
        event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, requestStartedAt);
        event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, clock_.currentTimeMillis());
        fire(event);
    }
    {
        Event event(message, EventCodes::EVENT_AUTHENTICATION_COMPLETE, true);
        event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
        event.addAttribute(EventCodes::ATTRIBUTE_AUTHENTICATION_METHODS, completed);
        event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, createdAt_);
        event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, clock_.currentTimeMillis());
        fire(event);
    }
    // Here, in the write step that sent SUCCESS: both directions switch between SUCCESS and the
    // next packet. Outgoing, nothing queued after SUCCESS has been framed yet, since the
    // connection service (whose answers and announcements would follow SUCCESS) starts only
    // below. Incoming, the client compresses only what it sends after it has read SUCCESS, and
    // those bytes are decoded after this step.
    transport->enablePostAuthCompression();
    if (!connection) return;
    auto self = shared_from_this();
    // On the service queue, behind every message that arrived before, so they reach the
    // connection service in their order.
    transport->addTask(brenlow::ssh::TransportProtocol::activeServiceQueue(),
                       std::make_shared<brenlow::ssh::ConnectionTaskWrapper>(connection, [self] { self->handOver(); }));
}

void AuthenticationProtocolServer::handOver() {
    auto transport = transport_.lock();
    if (!transport || transport->isDisconnectStarted()) return;
    std::shared_ptr<ConnectionProtocolServer> service;
    {
        std::lock_guard lock(mutex_);
        service = connectionService_;
    }
    try {
        transport->startService(service);
    } catch (const std::exception& failure) {
        Log::error("The connection service did not start", std::current_exception());
        transport->disconnect(SshTransport::BY_APPLICATION, std::string(failure.what()));
        return;
    }
    std::vector<std::vector<std::uint8_t>> pending;
    {
        std::lock_guard lock(mutex_);
        handedOver_ = true;
        pending = std::move(pendingForConnection_);
        pendingForConnection_.clear();
    }
    for (const auto& payload : pending) {
        if (transport->isDisconnectStarted()) return;
        try {
            if (!service->processMessage(std::span<const std::uint8_t>(payload)))
                Log::debug("Unimplemented Message id={} before the connection service started",
                           static_cast<unsigned>(payload.front()));
        } catch (const common::ssh::SshException& e) {
            transport->disconnect(SshTransport::PROTOCOL_ERROR, std::string(e.what()));
            return;
        } catch (const platform::IOException& e) {
            transport->disconnect(SshTransport::PROTOCOL_ERROR, std::string(e.what()));
            return;
        }
    }
}

}  // namespace server
