#include "brenlow/ssh/Connection.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/AuthenticationOutcomeListener.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/events/EventException.h"
#include "common/events/EventListener.h"
#include "common/logger/Log.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Executor.h"

namespace brenlow::ssh {

using common::logger::Log;

namespace {

const std::shared_ptr<SshTransport>& requireTransport(const std::shared_ptr<SshTransport>& transport) {
    if (!transport) throw platform::NullPointerException("transport");
    return transport;
}

}  // namespace

Connection::Connection(SshContext& context, std::shared_ptr<SshTransport> transport)
    : context_(context),
      transport_(requireTransport(transport)),
      startTime_(platform::systemClock().currentTimeMillis()),
      remoteAddress_(transport_->getRemoteAddress()),
      localAddress_(transport_->getLocalAddress()) {
    listeners_.push_back(std::make_shared<AuthenticationOutcomeListener>(*this));
}

Connection::~Connection() = default;

ConnectionManager& Connection::getConnectionManager() {
    return context_.getConnectionManager();
}

void Connection::addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) {
    transport_->addTask(queueId, std::move(task));
}

void Connection::disconnect(std::string_view description) {
    if (closed_.load()) return;
    transport_->disconnect(SshTransport::BY_APPLICATION, std::string(description));
    if (auto future = transport_->getDisconnectFuture()) future->waitFor(disconnectWaitMillis_.load());
}

void Connection::fireEvent(const common::events::Event& event) {
    std::vector<std::shared_ptr<common::events::EventListener>> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = listeners_;
    }
    // Listeners run outside the lock: one that blocks, or fires an event of another connection,
    // must not hold up or deadlock this connection.
    std::exception_ptr veto;
    for (const auto& listener : snapshot) {
        try {
            listener->processEvent(event);
        } catch (const common::events::EventException& e) {
            if (e.isVeto()) {
                veto = std::current_exception();
            } else {
                Log::warn("Caught exception from event listener", std::current_exception());
            }
        } catch (...) {
            Log::warn("Caught exception from event listener", std::current_exception());
        }
    }
    if (veto) std::rethrow_exception(veto);
}

void Connection::executeTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task) {
    if (!task) throw platform::NullPointerException("task");
    context_.getExecutorService()->submit([task = std::move(task)] { task->run(); });
}

void Connection::addEventListener(std::shared_ptr<common::events::EventListener> listener) {
    if (!listener) throw platform::NullPointerException("listener");
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void Connection::removeEventListener(const std::shared_ptr<common::events::EventListener>& listener) {
    std::lock_guard lock(mutex_);
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it != listeners_.end()) listeners_.erase(it);
}

void Connection::close() {
    std::vector<std::shared_ptr<common::events::EventListener>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_.store(true);
        dropped.swap(listeners_);
    }
    // The listeners are released here, after the lock, in case one's destructor calls back in.
}

std::string Connection::getUUID() const {
    return transport_->getUUID();
}

std::shared_ptr<ConnectionProtocol> Connection::getConnectionProtocol() const {
    std::lock_guard lock(mutex_);
    return connectionProtocol_;
}

void Connection::openChannel(const std::shared_ptr<ChannelNG>& channel) {
    auto protocol = getConnectionProtocol();
    if (!protocol) throw platform::IllegalStateException("Not connected.");
    protocol->openChannel(channel);
}

void Connection::sendGlobalRequest(const std::shared_ptr<GlobalRequest>& request, bool wantReply,
                                   std::int64_t timeoutMillis) {
    auto protocol = getConnectionProtocol();
    if (!protocol) throw platform::IllegalStateException("Not connected.");
    if (wantReply)
        protocol->sendGlobalRequestAndWait(request, timeoutMillis);
    else
        protocol->sendGlobalRequest(request);
}

void Connection::setConnectionProtocol(std::shared_ptr<ConnectionProtocol> connectionProtocol) {
    std::lock_guard lock(mutex_);
    connectionProtocol_ = std::move(connectionProtocol);
}

std::optional<std::string> Connection::getUsername() const {
    std::lock_guard lock(mutex_);
    return username_;
}

void Connection::setUsername(std::optional<std::string> username) {
    std::lock_guard lock(mutex_);
    username_ = std::move(username);
}

std::locale Connection::getLocale() const {
    return context_.getLocale();
}

std::string Connection::getRemoteIPAddress() const {
    const auto& name = remoteAddress_.address.getHostName();
    return name ? *name : remoteAddress_.address.getHostAddress();
}

std::string Connection::getLocalAddress() const {
    return localAddress_.address.getHostAddress();
}

std::string Connection::getRemoteIdentification() const {
    return transport_->getRemoteIdentification();
}

std::shared_ptr<common::ssh::components::SshPublicKey> Connection::getHostKey() const {
    return transport_->getHostKey();
}

std::shared_ptr<AuthenticatedFuture> Connection::getAuthenticatedFuture() const {
    return transport_->getAuthenticatedFuture();
}

std::exception_ptr Connection::getDisconnectReason() const {
    return transport_->getDisconnectReason();
}

std::shared_ptr<common::ssh::AbstractRequestFuture> Connection::getDisconnectFuture() const {
    return transport_->getDisconnectFuture();
}

bool Connection::isDisconnected() const {
    auto future = transport_->getDisconnectFuture();
    return future && future->isDone();
}

bool Connection::isConnected() const {
    const std::int32_t state = transport_->getState();
    return state >= SshTransport::NEGOTIATING_PROTOCOL && state <= SshTransport::CONNECTED &&
           !transport_->isDisconnectStarted();
}

}  // namespace brenlow::ssh
