#include "brenlow/ssh/ForwardingManager.h"

#include <algorithm>
#include <any>
#include <exception>
#include <string>
#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/ForwardingFactory.h"
#include "brenlow/ssh/RemoteForwardRequestHandler.h"
#include "brenlow/ssh/SocketListeningForwardingChannelFactoryImpl.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/events/EventServiceImplementation.h"
#include "common/forwarding/DelegatingForwardingHandle.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::events::Event;
using common::events::EventCodes;
using common::forwarding::DelegatingForwardingHandle;
using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingType;
using common::logger::Log;
using common::ssh::SshException;

// The manager's handle: answers from the handle of the acceptor or remote forward it wraps, and
// runs the manager's close action once, after the wrapped close, also when that failed.
class ForwardingManager::ManagedHandle : public DelegatingForwardingHandle {
public:
    using DelegatingForwardingHandle::DelegatingForwardingHandle;
    std::string toString() const override { return delegate()->toString(); }
};

struct ForwardingManager::Listening {
    mutable std::mutex mutex;
    // Each handle bindLocal answered, with the acceptor that serves it; guarded by mutex.
    std::map<std::shared_ptr<ForwardingHandle>, std::shared_ptr<SocketListeningForwardingChannelFactoryImpl>> acceptors;

    void erase(const std::shared_ptr<ForwardingHandle>& handle) {
        std::lock_guard lock(mutex);
        acceptors.erase(handle);
    }
};

namespace {

// One connection's handles of one type, in attach order.
struct HandleList {
    std::mutex mutex;
    ForwardingManager::Handles handles;  // guarded by mutex
};

// Creating or dropping a connection's list (with its listener) and changing the list happen
// under this lock, so an attach never adds to a list that the detach of the last handle is
// dropping. Process-wide and taken before a list's own lock; no close runs under it.
std::mutex& attachMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string listenerKey(ForwardingType type) {
    return std::string(common::forwarding::key(type)) + "-listener";
}

std::shared_ptr<HandleList> listOf(const common::ssh::Connection& connection, ForwardingType type) {
    const std::any value = connection.getProperty(common::forwarding::key(type));
    if (const auto* list = std::any_cast<std::shared_ptr<HandleList>>(&value)) return *list;
    return nullptr;
}

std::shared_ptr<common::events::EventListener> listenerOf(const common::ssh::Connection& connection,
                                                          ForwardingType type) {
    const std::any value = connection.getProperty(listenerKey(type));
    if (const auto* listener = std::any_cast<std::shared_ptr<common::events::EventListener>>(&value)) return *listener;
    return nullptr;
}

// Closes a connection's forwards of one type when the connection goes. It closes a copy of the
// list, holding no lock, because every close detaches its handle from that very list.
class DisconnectListener : public common::events::EventListener {
public:
    explicit DisconnectListener(std::weak_ptr<HandleList> list) : list_(std::move(list)) {}

    void processEvent(const Event& event) override {
        if (event.getCode() != EventCodes::EVENT_DISCONNECTED) return;
        auto list = list_.lock();
        if (!list) return;
        ForwardingManager::Handles snapshot;
        {
            std::lock_guard lock(list->mutex);
            snapshot = list->handles;
        }
        for (const auto& handle : snapshot) {
            try {
                handle->close();
            } catch (const platform::IOException&) {
                // The connection has gone: a forward that fails to close has nothing left to serve.
            } catch (const std::exception&) {
                // The remaining forwards must still be closed.
                Log::debug("Failed to close forward " + handle->toString() + " on disconnect",
                           std::current_exception());
            }
        }
    }

private:
    const std::weak_ptr<HandleList> list_;
};

Event forwardingEvent(const ForwardingManager* source, std::int32_t code, const std::shared_ptr<Connection>& connection,
                      const std::shared_ptr<ForwardingHandle>& handle) {
    Event event(source, code, true);
    event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
    event.addAttribute(EventCodes::ATTRIBUTE_FORWARDING_TUNNEL_ENTRANCE, handle->request().bindName());
    event.addAttribute(EventCodes::ATTRIBUTE_FORWARDING_TUNNEL_HANDLE, handle);
    return event;
}

}  // namespace

ForwardingManager::ForwardingManager() : listening_(std::make_shared<Listening>()) {}

ForwardingManager::~ForwardingManager() = default;

void ForwardingManager::addForwardingFactory(std::shared_ptr<ForwardingFactory> factory) {
    if (!factory) throw platform::NullPointerException("Forwarding factory is missing");
    factories_.push_back(std::move(factory));
}

void ForwardingManager::addRemoteForwardRequestHandler(std::shared_ptr<RemoteForwardRequestHandler> handler) {
    if (!handler) throw platform::NullPointerException("Remote forward request handler is missing");
    std::lock_guard lock(handlersMutex_);
    handlers_.push_back(std::move(handler));
}

std::shared_ptr<ForwardingHandle> ForwardingManager::bindLocal(const ForwardingRequest& request,
                                                               const std::shared_ptr<Connection>& connection) {
    if (!connection) throw platform::NullPointerException("Connection is missing");
    std::lock_guard bind(bindMutex_);
    {
        std::lock_guard lock(listening_->mutex);
        for (const auto& [active, acceptor] : listening_->acceptors) {
            if (active->conflicts(request))
                throw SshException(request.bindName() + " already in use", SshException::FORWARDING_FAILED);
        }
    }

    // The system's reason the last bind failed (the address in use, a permission refused), for
    // the caller to read beside the request's name.
    std::string bindFailure;
    for (const auto& factory : factories_) {
        if (!factory->isHandled(request)) continue;
        std::shared_ptr<ForwardingHandle> inner;
        std::shared_ptr<ForwardingHandle> handle;
        bool attached = false;
        try {
            auto acceptor = factory->createChannelFactory(request);
            if (!acceptor) throw platform::IllegalStateException("Forwarding factory made no acceptor");
            const std::string channelType = acceptor->getChannelType();
            inner = acceptor->bindInterface(request, connection->getConnectionProtocol(), channelType);
            if (!inner) throw platform::IllegalStateException("Forwarding acceptor made no handle");

            const std::int32_t stoppedCode = acceptor->getStoppedEventCode();
            std::weak_ptr<Connection> weakConnection = connection;
            auto listening = listening_;
            const ForwardingManager* source = this;
            handle = std::make_shared<ManagedHandle>(
                inner, [listening, weakConnection, source, stoppedCode](DelegatingForwardingHandle& closing) {
                    const std::shared_ptr<ForwardingHandle> self = closing.shared_from_this();
                    auto owner = weakConnection.lock();
                    std::exception_ptr failure;
                    try {
                        listening->erase(self);
                        if (owner) detachFromConnection(*owner, self);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    // The forward has stopped whether or not the bookkeeping succeeded.
                    common::events::EventServiceImplementation::getInstance().fireEvent(
                        forwardingEvent(source, stoppedCode, owner, self));
                    if (failure) std::rethrow_exception(failure);
                });

            attachToConnection(*connection, handle);
            attached = true;
            {
                std::lock_guard lock(listening_->mutex);
                listening_->acceptors.emplace(handle, acceptor);
            }
            // Announced under the manager's lock, so no other bind of this manager comes between
            // a forward's start and its announcement.
            common::events::EventServiceImplementation::getInstance().fireEvent(
                forwardingEvent(this, acceptor->getStartedEventCode(), connection, handle));
            if (Log::isDebugEnabled()) {
                const auto path = handle->boundPath();
                Log::debug("Listening for new connections on {}. Actually bound to {}", request.bindName(),
                           path ? *path : std::to_string(handle->boundPort().value_or(0)));
            }
            return handle;
        } catch (const platform::IOException& e) {
            Log::debug("Exception caught on socket bind", std::current_exception());
            // The platform's text ends with the system's own words after the call and address.
            const std::string_view what = e.what();
            const std::size_t at = what.rfind(": ");
            bindFailure = at == std::string_view::npos ? what : what.substr(at + 2);
            abandon(connection, inner, handle, attached);
        } catch (const std::exception&) {
            Log::debug("Could not instantiate forwarding channel factory", std::current_exception());
            abandon(connection, inner, handle, attached);
        }
    }
    std::string message = "Failed to start listening socket on " + request.bindName();
    if (!bindFailure.empty()) {
        message += ": ";
        message += bindFailure;
    }
    throw SshException(message, SshException::FORWARDING_FAILED);
}

void ForwardingManager::abandon(const std::shared_ptr<Connection>& connection,
                                const std::shared_ptr<ForwardingHandle>& inner,
                                const std::shared_ptr<ForwardingHandle>& handle, bool attached) {
    // A forward that failed after binding must not go on listening unannounced: stop it and
    // undo the bookkeeping, without a stopped event for a start that was never reported.
    if (handle) {
        listening_->erase(handle);
        if (attached) {
            try {
                detachFromConnection(*connection, handle);
            } catch (const std::exception&) {
                Log::debug("Failed to detach abandoned forward", std::current_exception());
            }
        }
    }
    if (inner) {
        try {
            inner->close(true);
        } catch (const std::exception&) {
            // Already failing over to the next factory; this close only releases the socket.
            Log::debug("Failed to close abandoned forward", std::current_exception());
        }
    }
}

std::shared_ptr<ForwardingHandle> ForwardingManager::bindRemote(const ForwardingRequest& request,
                                                                const std::shared_ptr<ConnectionProtocol>& protocol) {
    if (!protocol) throw platform::NullPointerException("Connection protocol is missing");
    // Held across the exchange with the peer: remote binds of one manager never interleave.
    std::lock_guard lock(handlersMutex_);
    for (const auto& handler : handlers_) {
        if (!handler->isHandled(request, *protocol)) continue;
        auto inner = handler->startRemoteForward(request, *protocol);
        if (!inner) throw SshException("Remote forward handler returned no handle", SshException::INTERNAL_ERROR);
        auto connection = protocol->getConnection();
        std::weak_ptr<Connection> weakConnection = connection;
        auto handle = std::make_shared<ManagedHandle>(inner, [weakConnection](DelegatingForwardingHandle& closing) {
            if (auto owner = weakConnection.lock()) detachFromConnection(*owner, closing.shared_from_this());
        });
        if (connection) attachToConnection(*connection, handle);
        return handle;
    }
    throw SshException("Nothing handled the remote forwarding request.", SshException::INTERNAL_ERROR);
}

ForwardingManager::Handles ForwardingManager::getRemoteBinds(const ConnectionProtocol& protocol) {
    return attached(ForwardingType::REMOTE, protocol);
}

ForwardingManager::Handles ForwardingManager::attached(ForwardingType type, const ConnectionProtocol& protocol) {
    auto connection = protocol.getConnection();
    if (!connection) return {};
    return attached(type, *connection);
}

ForwardingManager::Handles ForwardingManager::attached(ForwardingType type, const Connection& connection) {
    auto list = listOf(connection, type);
    if (!list) return {};
    std::lock_guard lock(list->mutex);
    return list->handles;
}

void ForwardingManager::attachToConnection(Connection& connection, const std::shared_ptr<ForwardingHandle>& handle) {
    if (!handle) throw platform::NullPointerException("Forwarding handle is missing");
    const ForwardingType type = handle->type();
    // The connection's property and listener locks are leaves under the attach lock.
    std::lock_guard guard(attachMutex());
    auto list = listOf(connection, type);
    if (!list) {
        list = std::make_shared<HandleList>();
        std::shared_ptr<common::events::EventListener> listener = std::make_shared<DisconnectListener>(list);
        connection.setProperty(listenerKey(type), listener);
        connection.setProperty(common::forwarding::key(type), list);
        connection.addEventListener(listener);
    }
    std::lock_guard lock(list->mutex);
    list->handles.push_back(handle);
}

bool ForwardingManager::detachFromConnection(Connection& connection, const std::shared_ptr<ForwardingHandle>& handle) {
    if (!handle) return false;
    const ForwardingType type = handle->type();
    std::lock_guard guard(attachMutex());
    auto list = listOf(connection, type);
    if (!list) return false;
    bool present = false;
    bool empty = false;
    {
        std::lock_guard lock(list->mutex);
        auto it = std::find(list->handles.begin(), list->handles.end(), handle);
        present = it != list->handles.end();
        if (present) list->handles.erase(it);
        empty = list->handles.empty();
    }
    if (empty) {
        connection.removeProperty(common::forwarding::key(type));
        if (auto listener = listenerOf(connection, type)) connection.removeEventListener(listener);
        connection.removeProperty(listenerKey(type));
    }
    return present;
}

std::size_t ForwardingManager::listeningCount() const {
    std::lock_guard lock(listening_->mutex);
    return listening_->acceptors.size();
}

}  // namespace brenlow::ssh
