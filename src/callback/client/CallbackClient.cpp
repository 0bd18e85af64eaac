#include "callback/client/CallbackClient.h"

#include <any>
#include <thread>
#include <utility>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/Connection.h"
#include "callback/client/CallbackServerContext.h"
#include "callback/client/CallbackSession.h"
#include "callback/client/RefusingChannelFactory.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/events/EventServiceImplementation.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/components/ComponentManager.h"
#include "pellix/callback/CallbackAuthenticationMechanismFactory.h"
#include "pellix/callback/MutualCallbackAuthenticationProvider.h"
#include "platform/Errors.h"
#include "platform/Executor.h"
#include "server/InMemoryMutualKeyAuthenticationStore.h"

namespace callback::client {

using common::events::EventCodes;
using common::logger::Log;

// Cleans up after a connection whose socket has closed. Runs on whatever thread fires the event
// (the protocol executor), so it only hands the work to the worker. The client detaches it before
// it goes; the lock makes a delivery already under way finish first.
class CallbackClient::DisconnectionListener : public common::events::EventListener {
public:
    explicit DisconnectionListener(CallbackClient& client) : client_(&client) {}

    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != EventCodes::EVENT_DISCONNECTED) return;
        const auto* held =
            event.getAttributeAs<std::shared_ptr<common::ssh::Connection>>(EventCodes::ATTRIBUTE_CONNECTION);
        if (!held || !*held) return;
        auto connection = std::dynamic_pointer_cast<brenlow::ssh::Connection>(*held);
        if (!connection) return;
        const std::any property = connection->getProperty(CallbackSession::CALLBACK_CLIENT_PROPERTY);
        const auto* weak = std::any_cast<std::weak_ptr<CallbackSession>>(&property);
        auto session = weak ? weak->lock() : nullptr;
        if (!session) return;
        std::lock_guard lock(mutex_);
        if (client_) client_->queueDisconnection(session, connection);
    }

    void detach() {
        std::lock_guard lock(mutex_);
        client_ = nullptr;
    }

private:
    std::mutex mutex_;
    CallbackClient* client_;  // guarded by mutex_; null once the client closes
};

CallbackClient::CallbackClient() : CallbackClient(Timing{}) {}

CallbackClient::CallbackClient(Timing timing)
    : timing_(timing),
      engine_(std::make_unique<brenlow::nio::SshEngine>()),
      channelFactory_(std::make_shared<RefusingChannelFactory>()) {
    try {
        // An engine that reports it did not start is accepted: the sessions then end at once.
        engine_->startup();
    } catch (const platform::IOException&) {
        throw platform::IOException("Failed to start the callback client's SSH engine", std::current_exception());
    }
    worker_ = platform::newFixedThreadPool("callback-client", 1);
    disconnectionListener_ = std::make_shared<DisconnectionListener>(*this);
    common::events::EventServiceImplementation::getInstance().addListener(disconnectionListener_);
}

CallbackClient::~CallbackClient() {
    try {
        close();
    } catch (const std::exception& failure) {
        // A destructor must not throw; the engine and the worker end with their own destructors.
        Log::debug("Closing the callback client failed: {}", failure.what());
    }
}

void CallbackClient::addHostKey(const common::ssh::components::SshKeyPair& pair) {
    std::lock_guard lock(mutex_);
    hostKeys_.push_back(pair);
}

void CallbackClient::addListener(std::shared_ptr<CallbackClientListener> listener) {
    if (!listener) throw platform::NullPointerException("listener");
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void CallbackClient::setChannelFactory(std::shared_ptr<server::DefaultServerChannelFactory> factory) {
    std::lock_guard lock(mutex_);
    channelFactory_ = factory ? std::move(factory) : std::make_shared<RefusingChannelFactory>();
}

std::shared_ptr<server::DefaultServerChannelFactory> CallbackClient::getChannelFactory() const {
    std::lock_guard lock(mutex_);
    return channelFactory_;
}

void CallbackClient::setForwardingPolicy(std::shared_ptr<common::forwarding::ForwardingPolicy> policy) {
    std::lock_guard lock(mutex_);
    forwardingPolicy_ = std::move(policy);
}

void CallbackClient::setStatusLog(std::shared_ptr<common::logger::LoggerContext> log) {
    std::lock_guard lock(mutex_);
    statusLog_ = std::move(log);
}

std::shared_ptr<common::logger::LoggerContext> CallbackClient::getStatusLog() const {
    std::lock_guard lock(mutex_);
    return statusLog_;
}

void CallbackClient::addPolicy(std::shared_ptr<common::ssh::Policy> policy) {
    if (!policy) throw platform::NullPointerException("policy");
    std::lock_guard lock(mutex_);
    policies_.push_back(std::move(policy));
}

std::shared_ptr<CallbackSession> CallbackClient::start(const CallbackConfiguration& configuration) {
    if (!configuration.serverPublicKey) throw platform::NullPointerException("serverPublicKey");
    // The mutual-key method signs with the pair on the protocol executor; a half pair must not get there.
    if (!configuration.localKeyPair.getPrivateKey() || !configuration.localKeyPair.getPublicKey())
        throw platform::NullPointerException("localKeyPair");
    std::lock_guard lock(mutex_);
    if (closed_) throw platform::IllegalStateException("The callback client is closed");
    auto session = std::make_shared<CallbackSession>(*this, configuration);
    // A plain concatenation: the user name is not a pattern.
    Log::info("Starting client " + configuration.username + " to connect to " +
              common::publickey::SshKeyUtils::getOpenSSHFormattedKey(*configuration.serverPublicKey));
    worker_->submit([this, session] {
        workerThread_.store(std::this_thread::get_id());
        session->run();
    });
    return session;
}

void CallbackClient::stop(const std::shared_ptr<CallbackSession>& session) {
    if (!session) return;
    std::lock_guard lock(mutex_);
    Log::info("Stopping callback client");
    auto future = session->stop();
    // Usually only queued by now, so "false" is the common answer.
    Log::info("Callback client has disconnected [{}]", future && future->isDone() ? "true" : "false");
}

void CallbackClient::stop() {
    for (const auto& session : getConnections())
        stop(session);
}

void CallbackClient::close() {
    // Closing waits for the worker to end, which it cannot while it runs this very call.
    if (workerThread_.load() == std::this_thread::get_id())
        throw platform::IllegalStateException("A callback client cannot be closed from its own worker thread");
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
    }
    common::events::EventServiceImplementation::getInstance().removeListener(disconnectionListener_);
    disconnectionListener_->detach();
    stop();
    // Not shutdownAndExit: that would also close the outputs of the process's default log,
    // which the rest of the process still writes to.
    engine_->shutdownNow(false, 0);
    // Interrupts the loop's waits and drops the queued clean-ups. The loop sees the engine
    // stopped and ends; a TCP connect under way ends within its connect time-out first.
    worker_->shutdownNow();
    while (!worker_->awaitTermination(10000))
        Log::warn("Still waiting for the callback client's worker to end");
}

bool CallbackClient::isConnected() const {
    if (!engine_->isStarted()) return false;
    std::lock_guard lock(connectedMutex_);
    return !connected_.empty();
}

std::set<std::shared_ptr<CallbackSession>> CallbackClient::getConnections() const {
    std::lock_guard lock(connectedMutex_);
    return connected_;
}

std::shared_ptr<CallbackServerContext> CallbackClient::createContext(const CallbackConfiguration& configuration) {
    auto context =
        std::make_shared<CallbackServerContext>(*engine_, common::ssh::components::ComponentManager::getInstance(),
                                                common::ssh::components::SecurityLevel::STRONG);
    // The link must stay up however long the peer is quiet.
    context->setIdleConnectionTimeoutSeconds(0);
    context->setExtendedIdentificationSanitization(false);
    context->setSoftwareVersionComments(configuration.clientName + "_" + configuration.username);

    std::vector<common::ssh::components::SshKeyPair> hostKeys;
    std::vector<std::shared_ptr<common::ssh::Policy>> policies;
    std::shared_ptr<server::DefaultServerChannelFactory> channelFactory;
    std::shared_ptr<common::forwarding::ForwardingPolicy> forwardingPolicy;
    {
        std::lock_guard lock(mutex_);
        hostKeys = hostKeys_;
        policies = policies_;
        channelFactory = channelFactory_;
        forwardingPolicy = forwardingPolicy_;
    }
    for (const auto& pair : hostKeys)
        context->addHostKey(pair);
    for (const auto& policy : policies)
        context->setPolicy(policy);

    auto store = std::make_shared<server::InMemoryMutualKeyAuthenticationStore>();
    store->addKey(configuration.username, configuration.localKeyPair, configuration.serverPublicKey);
    // No required methods: the mutual-key method, the only one offered, completes authentication.
    context->setAuthenticationMechanismFactory(
        std::make_shared<pellix::callback::CallbackAuthenticationMechanismFactory>(
            std::make_shared<pellix::callback::MutualCallbackAuthenticationProvider>(store)));
    context->setSendIgnorePacketOnIdle(true);

    // A fresh policy grants nothing, so a caller that set none allows no forward at all.
    context->setPolicy(forwardingPolicy ? forwardingPolicy : std::make_shared<common::forwarding::ForwardingPolicy>());
    context->setChannelFactory(channelFactory);
    if (configuration.fileFactory)
        context->getPolicy<common::policy::FileSystemPolicy>()->setFileFactory(configuration.fileFactory);

    for (const auto& listener : listenersLastFirst())
        listener->onConfigureContext(*context, configuration);
    return context;
}

void CallbackClient::onClientConnected(const std::shared_ptr<CallbackSession>& session,
                                       const std::shared_ptr<brenlow::ssh::Connection>& connection) {
    {
        std::lock_guard lock(connectedMutex_);
        connected_.insert(session);
    }
    for (const auto& listener : listenersLastFirst())
        listener->onClientStart(*session, connection);
}

void CallbackClient::removeConnected(const std::shared_ptr<CallbackSession>& session) {
    std::lock_guard lock(connectedMutex_);
    connected_.erase(session);
}

void CallbackClient::queueDisconnection(const std::shared_ptr<CallbackSession>& session,
                                        const std::shared_ptr<brenlow::ssh::Connection>& connection) {
    if (worker_->isShutdown()) return;
    try {
        worker_->submit([this, session, connection] {
            Log::info("Disconnected from {}:{}", session->getConfiguration().serverHost,
                      session->getConfiguration().serverPort);
            connection->removeProperty(CallbackSession::CALLBACK_CLIENT_PROPERTY);
            removeConnected(session);
        });
    } catch (const platform::RejectedExecutionException&) {
        // The client closed meanwhile; its sessions' own closing steps have done this work.
        Log::debug("Disconnection clean-up not queued: the callback client has closed");
    }
}

std::vector<std::shared_ptr<ICallbackClient::CallbackClientListener>> CallbackClient::listenersLastFirst() const {
    std::lock_guard lock(mutex_);
    return {listeners_.rbegin(), listeners_.rend()};
}

}  // namespace callback::client
