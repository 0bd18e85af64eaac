#include "callback/client/CallbackSession.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>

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
#include "platform/Errors.h"
#include "platform/Thread.h"
#include "server/TransportProtocolServer.h"

namespace callback::client {

using common::logger::Log;

namespace {

constexpr std::string_view USER_DISCONNECTED = "The user disconnected.";
constexpr std::string_view BY_APPLICATION = "By Application";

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
        try {
            connect();
        } catch (const std::exception&) {
            if (Log::isDebugEnabled()) {
                Log::error("Connection failed to {}:{}.", std::current_exception(), host_, port_);
            } else {
                Log::error("Connection failed to {}:{}. {}", host_, port_,
                           common::logger::exceptionMessage(std::current_exception()));
            }
        }
        Log::info("Connection disconnected from {}:{}", host_, port_);
        if (stopped_.load()) {
            Log::info("Callback to {}:{} has been stopped", host_, port_);
            return;
        }
        if (!configuration_.reconnect) return;
        // Closing the client stops the engine first: no pause, no line.
        if (!engine.isStarted()) return;
        Log::info("Will reconnect to {}:{} in {} seconds", host_, port_,
                  std::chrono::duration_cast<std::chrono::seconds>(client_.getTiming().reconnectDelay).count());
        pause();
    }
}

void CallbackSession::pause() {
    try {
        platform::Thread::sleepFor(client_.getTiming().reconnectDelay.count());
    } catch (const platform::InterruptedException&) {
        // Closing interrupts the pause; the loop then finds the engine stopped.
    }
}

void CallbackSession::connect() {
    Log::info("Connecting to {}:{}", host_, port_);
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
        if (!stopped_.load()) Log::info("Could not authenticate to {}:{}", host_, port_);
        connection->disconnect(stopped_.load() ? USER_DISCONNECTED : BY_APPLICATION);
        closingSteps(connection);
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

    Log::info("Client is connected to {}:{}", host_, port_);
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
