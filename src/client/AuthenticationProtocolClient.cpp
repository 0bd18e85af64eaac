#include "client/AuthenticationProtocolClient.h"

#include <typeinfo>
#include <utility>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/SshTransport.h"
#include "client/ClientStateListener.h"
#include "client/ConnectionProtocolClient.h"
#include "client/PasswordAuthenticator.h"
#include "client/PasswordOverKeyboardInteractiveCallback.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/SshException.h"
#include "common/util/LogSafeText.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace client {
namespace {

using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;
using common::ssh::SshException;

std::vector<std::string> splitNames(const std::string& list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) names.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

}  // namespace

// The disconnect listener may be called while (or after) the protocol client goes away: it reaches
// the client only through this guard, which the destructor clears.
struct AuthenticationProtocolClient::Guard {
    std::mutex mutex;
    AuthenticationProtocolClient* owner = nullptr;  // guarded by mutex
};

class AuthenticationProtocolClient::DisconnectListener : public common::events::EventListener {
public:
    explicit DisconnectListener(std::shared_ptr<Guard> guard) : guard_(std::move(guard)) {}
    void processEvent(const Event& event) override {
        if (event.getCode() != EventCodes::EVENT_DISCONNECTED) return;
        // Held across the call so the owner cannot be destroyed under it.
        std::lock_guard lock(guard_->mutex);
        if (guard_->owner) guard_->owner->onDisconnect();
    }

private:
    const std::shared_ptr<Guard> guard_;
};

AuthenticationProtocolClient::AuthenticationProtocolClient(std::shared_ptr<TransportProtocolClient> transport,
                                                           SshClientContext& context, std::string username)
    : transport_(std::move(transport)),
      context_(context),
      username_(std::move(username)),
      none_(std::make_shared<NoneAuthenticator>()),
      started_(platform::systemClock().currentTimeMillis()),
      guard_(std::make_shared<Guard>()) {
    if (!transport_) throw platform::NullPointerException("transport");
    guard_->owner = this;
    auto connection = transport_->getSshConnection();
    if (!connection) {
        Log::debug("Authentication client made before the connection was registered");
        return;
    }
    connection->setUsername(username_);
    auto listeners = context_.getStateListeners();
    if (!listeners.empty()) {
        queueEvent([listeners, connection] {
            for (const auto& listener : listeners)
                listener->authenticationStarted(connection);
        });
    }
    connection->addEventListener(std::make_shared<DisconnectListener>(guard_));
}

AuthenticationProtocolClient::~AuthenticationProtocolClient() {
    std::lock_guard lock(guard_->mutex);
    guard_->owner = nullptr;
}

void AuthenticationProtocolClient::queueEvent(std::function<void()> work) {
    auto connection = transport_->getSshConnection();
    if (!connection) return;
    try {
        transport_->addTask(common::ssh::ExecutorOperationSupport::eventsQueue(),
                            std::make_shared<brenlow::ssh::ConnectionTaskWrapper>(connection, std::move(work)));
    } catch (const platform::RejectedExecutionException&) {
        // The executor is shutting down with the process: nobody is left to tell.
        Log::debug("Authentication notification not queued: the executor has stopped");
    }
}

std::string AuthenticationProtocolClient::getIdleLog() {
    return std::to_string(attempts_.load()) + " authentication attempts made";
}

std::int32_t AuthenticationProtocolClient::getIdleTimeoutSeconds() {
    return context_.getIdleAuthenticationTimeoutSeconds();
}

bool AuthenticationProtocolClient::idle() {
    transport_->disconnect(brenlow::ssh::SshTransport::BY_APPLICATION, "Idle unauthenticated connection");
    return true;
}

void AuthenticationProtocolClient::start() {
    Log::debug("Starting Authentication Protocol");
    try {
        // All queued before the first starts, so the answer to "none" finds the preset ones.
        {
            std::lock_guard lock(mutex_);
            queueLocked(none_);
            for (const auto& authenticator : context_.getPresetAuthenticators())
                queueLocked(authenticator);
        }
        doNextAuthentication();
    } catch (const platform::IOException& e) {
        Log::error("Faild to send none authentication request", std::current_exception());
        auto listeners = context_.getStateListeners();
        auto connection = transport_->getSshConnection();
        if (!listeners.empty() && connection) {
            queueEvent([listeners, connection] {
                for (const auto& listener : listeners)
                    listener->disconnected(connection);
            });
        }
    }
}

void AuthenticationProtocolClient::stop() {
    Log::debug("Stopping Authentication Protocol");
}

void AuthenticationProtocolClient::checkReady() {
    auto disconnectFuture = transport_->getDisconnectFuture();
    if (disconnectFuture && disconnectFuture->isDone())
        throw platform::IOException("SSH client has been disconnected!");
    if (!none_->isDone()) {
        Log::debug("Authentication protocol is NOT ready");
        none_->waitFor(readyTimeoutMillis_.load());
        if (!none_->isDone()) throw platform::IOException("Timeout waiting for authentication protocol to start");
        Log::debug("Authentication protocol is ready");
    }
}

void AuthenticationProtocolClient::addAuthentication(std::shared_ptr<ClientAuthenticator> authenticator,
                                                     bool checkReadyFirst) {
    if (!authenticator) throw platform::NullPointerException("authenticator");
    if (checkReadyFirst) checkReady();
    bool inProgress;
    {
        std::lock_guard lock(mutex_);
        inProgress = current_ != nullptr;
        queueLocked(std::move(authenticator));
    }
    if (!inProgress) doNextAuthentication();
}

void AuthenticationProtocolClient::queueLocked(std::shared_ptr<ClientAuthenticator> authenticator) {
    Log::debug("Adding {} authentication", authenticator->getName());
    const bool exactlyPassword = typeid(*authenticator) == typeid(PasswordAuthenticator);
    const bool keyboardInteractive = supported_ && supported_->contains(KeyboardInteractiveAuthenticator::NAME);
    const bool password = supported_ && supported_->contains(PasswordAuthenticator::NAME);
    if (exactlyPassword && keyboardInteractive && (!password || context_.isPreferKeyboardInteractiveOverPassword())) {
        Log::debug("We prefer keyboard-interactive over password so injecting keyboard-interactive authenticator");
        auto passwordAuthenticator = std::static_pointer_cast<PasswordAuthenticator>(authenticator);
        queue_.push_back(
            std::make_shared<PasswordOverKeyboardInteractiveAuthenticator>(passwordAuthenticator, weak_from_this()));
        if (password) queue_.push_back(authenticator);
    } else {
        queue_.push_back(std::move(authenticator));
    }
}

bool AuthenticationProtocolClient::doNextAuthentication() {
    for (;;) {
        std::shared_ptr<ClientAuthenticator> next;
        {
            std::lock_guard lock(mutex_);
            // Another thread started one between our look and now: it runs the queue on.
            if (current_) return true;
            if (queue_.empty()) return false;
            next = queue_.front();
            queue_.pop_front();
            current_ = next;
            phase_ = Phase::WAIT_METHOD_RESPONSE;
            starting_ = true;
        }
        const std::string name = next->getName();
        Log::debug("Starting {} authentication", name);
        ++attempts_;
        // The authenticator runs with our lock let go: it takes its own lock, which ranks first,
        // and its completion may call back into us. Messages for it wait until it has started.
        struct EndOfStart {
            AuthenticationProtocolClient& protocol;
            ~EndOfStart() {
                {
                    std::lock_guard lock(protocol.mutex_);
                    protocol.starting_ = false;
                }
                protocol.startedWait_.notify_all();
            }
        };
        try {
            EndOfStart endOfStart{*this};
            next->authenticate(*transport_, username_);
        } catch (...) {
            // Nothing answers an attempt that could not start: let it go so later ones can run.
            {
                std::lock_guard lock(mutex_);
                if (current_ == next) current_.reset();
            }
            if (!next->isDone()) next->done(false);
            throw;
        }
        if (!next->isDone()) return true;
        // Completed without sending anything (no keys, no password): no answer will come.
        Log::debug("{} authentication ended without a request; moving on", name);
        std::lock_guard lock(mutex_);
        if (current_ != next) return true;  // an answer to it has moved us on already
        current_.reset();
    }
}

void AuthenticationProtocolClient::moveOnFrom(const std::shared_ptr<ClientAuthenticator>& finished, bool partial) {
    {
        std::lock_guard lock(mutex_);
        if (current_ != finished) return;
        current_.reset();
    }
    if (!doNextAuthentication()) notifyNoMoreAuthenticators(partial);
}

bool AuthenticationProtocolClient::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return false;
    std::shared_ptr<ClientAuthenticator> current;
    Phase phase;
    {
        // An authenticator sees the server's messages only once its authenticate has returned.
        std::unique_lock lock(mutex_);
        startedWait_.wait(lock, [&] { return !starting_; });
        current = current_;
        phase = phase_;
    }
    if (current && phase == Phase::WAIT_METHOD_RESPONSE) {
        common::util::ByteArrayReader offered(payload);
        if (current->processMessage(offered)) {
            // An authenticator that ended itself while consuming (its request could not be made)
            // has nothing left for the server to answer.
            if (current->isDone()) moveOnFrom(current, false);
            return true;
        }
    }

    common::util::ByteArrayReader reader(payload);
    switch (reader.read()) {
        case SSH_MSG_USERAUTH_FAILURE:
            processFailure(reader);
            return true;
        case SSH_MSG_USERAUTH_SUCCESS:
            processSuccess();
            return true;
        case SSH_MSG_USERAUTH_BANNER:
            processBanner(reader);
            return true;
        default:
            return false;
    }
}

void AuthenticationProtocolClient::completeConnectFuture() {
    auto future = transport_->getConnectFuture();
    if (future && !future->isDone()) future->done(true);
}

void AuthenticationProtocolClient::processFailure(common::util::ByteArrayReader& reader) {
    std::shared_ptr<ClientAuthenticator> current;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::WAIT_METHOD_RESPONSE || !current_)
            throw SshException("Unexpected SSH_MSG_USERAUTH_FAILURE", SshException::PROTOCOL_VIOLATION);
        current = current_;
    }
    const std::string auths = reader.readString();
    const bool partial = reader.read() == 1;
    Log::debug("SSH_MSG_USERAUTH_FAILURE received auths=" + common::util::escapeForLog(auths));
    auto names = splitNames(auths);
    {
        std::lock_guard lock(mutex_);
        supported_ = std::set<std::string>(names.begin(), names.end());
    }

    {
        std::lock_guard authenticatorLock(current->getLock());
        const std::string name = current->getName();
        if (name == NoneAuthenticator::NAME) completeConnectFuture();
        if (current->isDone()) {
            // It settled its own outcome (it ran out of keys); the FAILURE only moves us on.
        } else if (partial) {
            {
                std::lock_guard lock(mutex_);
                completed_.push_back(name);
            }
            if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(current.get())) {
                simple->success(true, names);
            } else {
                current->done(true);
            }
        } else {
            if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(current.get())) {
                simple->failure();
            } else {
                current->done(false);
            }
        }
    }
    moveOnFrom(current, partial);
}

void AuthenticationProtocolClient::processSuccess() {
    std::shared_ptr<ClientAuthenticator> current;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::WAIT_METHOD_RESPONSE || !current_)
            throw SshException("Unexpected SSH_MSG_USERAUTH_SUCCESS", SshException::PROTOCOL_VIOLATION);
        phase_ = Phase::COMPLETE;
        current = current_;
    }
    Log::debug("SSH_MSG_USERAUTH_SUCCESS received");
    transport_->enablePostAuthCompression();
    auto connectionProtocol = std::make_shared<ConnectionProtocolClient>(
        std::static_pointer_cast<brenlow::ssh::SshTransport>(transport_), username_);
    stop();
    transport_->activateService(connectionProtocol);
    connectionProtocol->start();

    std::vector<std::string> completed;
    {
        std::lock_guard authenticatorLock(current->getLock());
        const std::string name = current->getName();
        {
            std::lock_guard lock(mutex_);
            completed_.push_back(name);
            completed = completed_;
        }
        if (name == NoneAuthenticator::NAME) completeConnectFuture();
        if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(current.get())) {
            simple->success();
        } else {
            current->done(true);
        }
    }

    Event event(shared_from_this(), EventCodes::EVENT_AUTHENTICATION_COMPLETE, true);
    if (auto connection = transport_->getSshConnection())
        event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION,
                           std::static_pointer_cast<common::ssh::Connection>(connection));
    event.addAttribute(EventCodes::ATTRIBUTE_AUTHENTICATION_METHODS, completed);
    event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, started_);
    event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, platform::systemClock().currentTimeMillis());
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

void AuthenticationProtocolClient::processBanner(common::util::ByteArrayReader& reader) {
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::COMPLETE)
            throw SshException("SSH_MSG_USERAUTH_BANNER received after authentication",
                               SshException::PROTOCOL_VIOLATION);
    }
    reader.readString();  // there is no banner display
    Log::debug("SSH_MSG_USERAUTH_BANNER received");
}

void AuthenticationProtocolClient::notifyNoMoreAuthenticators(bool partial) {
    auto listeners = context_.getStateListeners();
    auto connection = transport_->getSshConnection();
    if (listeners.empty() || !connection) return;
    queueEvent([listeners, connection, partial] {
        for (const auto& listener : listeners)
            listener->noMoreAuthenticators(connection, partial);
    });
}

void AuthenticationProtocolClient::onDisconnect() {
    std::vector<std::shared_ptr<ClientAuthenticator>> waiting;
    {
        std::lock_guard lock(mutex_);
        if (current_ && !current_->isDone()) waiting.push_back(current_);
        // Queued attempts will never start either: wake whoever waits on them now.
        for (auto& queued : queue_)
            if (!queued->isDone()) waiting.push_back(queued);
        current_.reset();
        queue_.clear();
    }
    for (const auto& authenticator : waiting) {
        if (authenticator->isDone()) continue;
        if (auto* simple = dynamic_cast<SimpleClientAuthenticator*>(authenticator.get())) {
            simple->failure();
        } else {
            authenticator->done(false);
        }
    }
    if (auto future = transport_->getAuthenticatedFuture()) future->failIfPending();
}

std::vector<std::string> AuthenticationProtocolClient::getCompletedMethods() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

AuthenticationProtocolClient::Phase AuthenticationProtocolClient::getPhase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

std::optional<std::set<std::string>> AuthenticationProtocolClient::getSupportedMethods() const {
    std::lock_guard lock(mutex_);
    return supported_;
}

bool AuthenticationProtocolClient::isSupported(const std::string& method) const {
    std::lock_guard lock(mutex_);
    return supported_ && supported_->contains(method);
}

PasswordOverKeyboardInteractiveAuthenticator::PasswordOverKeyboardInteractiveAuthenticator(
    std::shared_ptr<PasswordAuthenticator> password, std::weak_ptr<AuthenticationProtocolClient> protocol)
    : KeyboardInteractiveAuthenticator(std::make_shared<PasswordOverKeyboardInteractiveCallback>(password)),
      password_(std::move(password)),
      protocol_(std::move(protocol)) {}

void PasswordOverKeyboardInteractiveAuthenticator::done(bool success) {
    std::lock_guard lock(getLock());
    if (success) {
        auto methods = getContinuingMethods();
        if (methods.empty()) {
            password_->success();
        } else {
            password_->success(true, std::move(methods));
        }
    } else {
        // With "password" on the server's list the password authenticator runs next on its own,
        // and its caller keeps waiting for that attempt.
        auto protocol = protocol_.lock();
        if (!protocol || !protocol->isSupported(PasswordAuthenticator::NAME)) password_->failure();
    }
    KeyboardInteractiveAuthenticator::done(success);
}

}  // namespace client
