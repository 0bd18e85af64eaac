#include "callback/client/CallbackSession.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <span>
#include <utility>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "brenlow/ssh/SshTransport.h"
#include "callback/client/CallbackClient.h"
#include "callback/client/CallbackServerContext.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "common/ssh/AbstractRequestFuture.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Thread.h"
#include "server/TransportProtocolServer.h"

namespace callback::client {

using common::logger::Level;
using common::logger::Log;

namespace {

constexpr std::string_view USER_DISCONNECTED = "The user disconnected.";
constexpr std::string_view BY_APPLICATION = "By Application";
constexpr std::string_view NOT_STARTED = "The SSH connection did not start within the connect time-out";
constexpr std::string_view NOT_AUTHENTICATED = "The peer did not authenticate";

// One of an attempt's own lines, at the level attemptLevel gives.
template <typename... A>
void attemptLog(Level level, std::string_view message, A&&... args) {
    if (level == Level::DEBUG)
        Log::debug(message, std::forward<A>(args)...);
    else
        Log::info(message, std::forward<A>(args)...);
}

std::int32_t clampMillis(std::int64_t millis) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(millis, 0, std::numeric_limits<std::int32_t>::max()));
}

// Waits until either future completes or the time has passed; true when `wanted` is done. The
// second future lets a wait end early when the connection has gone meanwhile. An interruption
// ends the wait (the flag is cleared, as a future's own wait does).
bool awaitEither(common::ssh::AbstractRequestFuture& wanted, common::ssh::AbstractRequestFuture& other,
                 std::int64_t millis) {
    struct Signal {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto signal = std::make_shared<Signal>();
    auto notify = [signal](common::ssh::RequestFuture&) {
        std::lock_guard lock(signal->mutex);
        signal->done = true;
        signal->changed.notify_all();
    };
    wanted.addFutureListener(notify);
    other.addFutureListener(notify);
    std::unique_lock lock(signal->mutex);
    try {
        platform::Thread::waitFor(signal->changed, lock, millis, [&] { return signal->done; });
    } catch (const platform::InterruptedException&) {
        Log::debug("Interrupted while waiting for the callback connection");
    }
    return wanted.isDone();
}

}  // namespace

const std::string& CallbackSession::MEMO_REQUEST() {
    static const std::string name = "memo@" + std::string(brenlow::ssh::ConnectionProtocol::VENDOR_DOMAIN);
    return name;
}

CallbackSession::CallbackSession(CallbackClient& client, CallbackConfiguration configuration)
    : client_(client),
      host_(configuration.serverHost),
      port_(configuration.serverPort),
      configuration_(std::move(configuration)) {}

std::shared_ptr<brenlow::ssh::Connection> CallbackSession::getConnection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

void CallbackSession::run() {
    auto& engine = client_.getEngine();
    while (engine.isStarted()) {
        if (stopped_.load()) {
            Log::info("Callback to {}:{} has been stopped", host_, port_);
            return;
        }
        // The first attempt of an outage is told in full; the ones after it are counted.
        quiet_ = outage_.active && outage_.attempts > 0;
        if (outage_.active) ++outage_.attempts;
        wasUp_ = false;
        attemptFailure_.reset();
        std::exception_ptr failure;
        try {
            connect();
        } catch (const std::exception&) {
            failure = std::current_exception();
            attemptFailure_ = common::logger::exceptionMessage(failure);
        }
        if (wasUp_ && !stopped_.load()) {
            tell(Level::WARN, "Connection disconnected from {}:{}", nullptr, {host_, std::to_string(port_)});
            outage_ = Outage{true, 0, 0, platform::systemClock().monotonicMillis()};
        } else {
            if (attemptFailure_) {
                if (stopped_.load())
                    Log::debug("Connection failed to {}:{}. {}", host_, port_, *attemptFailure_);
                else
                    attemptFailed(*attemptFailure_, failure);
            }
            attemptLog(attemptLevel(), "Connection disconnected from {}:{}", host_, port_);
        }
        if (stopped_.load()) {
            Log::info("Callback to {}:{} has been stopped", host_, port_);
            return;
        }
        if (!configuration_.reconnect) return;
        // Closing the client stops the engine first: no pause, no line.
        if (!engine.isStarted()) return;
        attemptLog(attemptLevel(), "Will reconnect to {}:{} in {} seconds", host_, port_,
                   std::chrono::duration_cast<std::chrono::seconds>(client_.getTiming().reconnectDelay).count());
        pause();
    }
}

Level CallbackSession::attemptLevel() const noexcept {
    return quiet_ ? Level::DEBUG : Level::INFO;
}

void CallbackSession::attemptFailed(const std::string& reason, const std::exception_ptr& failure) {
    const std::int64_t now = platform::systemClock().monotonicMillis();
    const std::string port = std::to_string(port_);
    if (!outage_.active) {
        outage_ = Outage{true, 1, 0, now};
        if (failure && Log::isDebugEnabled())
            tell(Level::WARN, "Connection failed to {}:{}.", failure, {host_, port});
        else
            tell(Level::WARN, "Connection failed to {}:{}. {}", nullptr, {host_, port, reason});
        return;
    }
    ++outage_.unreported;
    Log::debug("Connection failed to {}:{}. {}", host_, port_, reason);
    if (now - outage_.reportedAt < client_.getTiming().statusInterval.count()) return;
    tell(Level::INFO, "Still reconnecting to {}:{}: {} more attempts failed, the last with: {}", nullptr,
         {host_, port, std::to_string(outage_.unreported), reason});
    outage_.unreported = 0;
    outage_.reportedAt = now;
}

void CallbackSession::tell(Level level, std::string_view message, const std::exception_ptr& failure,
                           std::initializer_list<std::string> args) const {
    const std::span<const std::string> values(args.begin(), args.size());
    if (auto log = client_.getStatusLog()) {
        log->log(level, message, failure, values);
        return;
    }
    if (Log::isLevelEnabled(level)) Log::log(level, message, failure, values);
}

void CallbackSession::pause() {
    try {
        platform::Thread::sleepFor(client_.getTiming().reconnectDelay.count());
    } catch (const platform::InterruptedException&) {
        // Closing interrupts the pause; the loop then finds the engine stopped.
    }
}

void CallbackSession::connect() {
    attemptLog(attemptLevel(), "Connecting to {}:{}", host_, port_);
    auto context = client_.createContext(configuration_);
    auto future = client_.getEngine().connect(host_, port_, *context, clampMillis(configuration_.connectTimeout));
    // The engine made the transport while it registered the socket.
    auto transport = context->getTransport();
    {
        std::lock_guard lock(mutex_);
        connectFuture_ = future;
        transport_ = transport;
        connection_ = nullptr;
    }
    if (!stopped_.load()) future->waitFor(configuration_.connectTimeout);
    if (stopped_.load() || !future->isDone() || !future->isSuccess()) {
        // Given up on (or stopped while dialling): the link must not live on beside the next one.
        abandon(transport, BY_APPLICATION);
        attemptFailure_ = std::string(NOT_STARTED);
        return;
    }
    awaitConnection(context);
}

void CallbackSession::awaitConnection(const std::shared_ptr<CallbackServerContext>& context) {
    auto transport = context->getTransport();
    auto connection = transport ? transport->getSshConnection() : nullptr;
    {
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    if (!connection || !connection->isConnected()) {
        abandon(transport, BY_APPLICATION);
        const std::exception_ptr startup = client_.getEngine().getStartupError();
        if (startup) {
            try {
                std::rethrow_exception(startup);
            } catch (const platform::IOException&) {
                throw;
            } catch (const common::ssh::SshException&) {
                throw;
            } catch (...) {
                // Any other kind is wrapped below.
            }
        }
        throw platform::IOException("Failed to connect.", startup);
    }
    connection->setProperty(CALLBACK_CLIENT_PROPERTY, weak_from_this());

    auto authenticated = connection->getAuthenticatedFuture();
    auto ended = connection->getDisconnectFuture();
    const bool authDone = awaitEither(*authenticated, *ended, client_.getTiming().authenticationTimeout.count());
    if (!authDone || !authenticated->isSuccess() || stopped_.load()) {
        if (!stopped_.load()) attemptLog(attemptLevel(), "Could not authenticate to {}:{}", host_, port_);
        connection->disconnect(stopped_.load() ? USER_DISCONNECTED : BY_APPLICATION);
        closingSteps(connection);
        attemptFailure_ = std::string(NOT_AUTHENTICATED);
        return;
    }

    Log::info("Callback {} registering with memo {}", connection->getUUID(), configuration_.memo);
    try {
        updateMemo(connection);
    } catch (const std::exception&) {
        Log::warn("Failed to update memo for {}:{}. {}", host_, port_,
                  common::logger::exceptionMessage(std::current_exception()));
    }

    try {
        client_.onClientConnected(shared_from_this(), connection);
    } catch (...) {
        // A listener that fails must not leave a link up and counted while the loop dials again.
        connection->disconnect(BY_APPLICATION);
        closingSteps(connection);
        throw;
    }

    wasUp_ = true;
    outage_ = Outage{};
    tell(Level::INFO, "Client is connected to {}:{}", nullptr, {host_, std::to_string(port_)});
    ended->waitForever();
    closingSteps(connection);
}

void CallbackSession::updateMemo(const std::shared_ptr<brenlow::ssh::Connection>& connection) {
    common::util::ByteArrayWriter data;
    data.writeString(configuration_.memo, "UTF-8");
    auto request = std::make_shared<brenlow::ssh::GlobalRequest>(MEMO_REQUEST(), connection, data.toByteArray());
    connection->sendGlobalRequest(request, false);
}

void CallbackSession::closingSteps(const std::shared_ptr<brenlow::ssh::Connection>& connection) {
    connection->removeProperty(CALLBACK_CLIENT_PROPERTY);
    client_.removeConnected(shared_from_this());
}

void CallbackSession::abandon(const std::shared_ptr<server::TransportProtocolServer>& transport,
                              std::string_view description) {
    if (!transport) return;
    transport->disconnect(brenlow::ssh::SshTransport::BY_APPLICATION, std::string(description));
    // The peer may never read the message (a stalled handshake): close the socket now.
    transport->kill();
    if (auto connection = transport->getSshConnection()) closingSteps(connection);
}

std::shared_ptr<common::ssh::AbstractRequestFuture> CallbackSession::stop() {
    stopped_.store(true);
    disconnect();
    std::lock_guard lock(mutex_);
    if (!connectFuture_ || !transport_) return nullptr;
    return transport_->getDisconnectFuture();
}

void CallbackSession::disconnect() {
    std::shared_ptr<brenlow::nio::ConnectRequestFuture> future;
    std::shared_ptr<server::TransportProtocolServer> transport;
    {
        std::lock_guard lock(mutex_);
        future = connectFuture_;
        transport = transport_;
    }
    if (!future || !transport || !future->isDone() || !future->isSuccess()) return;
    transport->disconnect(brenlow::ssh::SshTransport::BY_APPLICATION, std::string(USER_DISCONNECTED));
}

}  // namespace callback::client
