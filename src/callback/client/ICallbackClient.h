#pragma once
// The contract of a callback client: a node that dials out to a callback server and plays the
// SSH server role on the outbound connection, with the listener through which an embedding
// shapes each attempt's server context and learns when a link is up.
#include <memory>
#include <set>

#include "callback/client/CallbackConfiguration.h"

namespace brenlow::ssh {
class Connection;
}
namespace server {
class SshServerContext;
}

namespace callback::client {

class CallbackSession;

class ICallbackClient {
public:
    // Listeners are called on the client's worker thread, the last added first. A failure a hook
    // throws ends the current attempt; the session logs it and dials again after its pause.
    class CallbackClientListener {
    public:
        virtual ~CallbackClientListener() = default;
        // With each freshly built server context, before the attempt uses it: the listener may
        // replace the context's policies and factories, add future host keys and change
        // preferences.
        virtual void onConfigureContext(server::SshServerContext& context, const CallbackConfiguration& configuration) {
        }
        // Once the connection has authenticated, the memo has gone out and the session has joined
        // the connected set. A listener that refuses the link disconnects `connection`.
        virtual void onClientStart(CallbackSession& session,
                                   const std::shared_ptr<brenlow::ssh::Connection>& connection) {}
    };

    virtual ~ICallbackClient() = default;

    // Appends a host key pair, used by every later attempt's context.
    virtual void addHostKey(const common::ssh::components::SshKeyPair& pair) = 0;
    virtual void addListener(std::shared_ptr<CallbackClientListener> listener) = 0;
    // Starts one more session for the configuration's server host and port on the worker.
    virtual std::shared_ptr<CallbackSession> start(const CallbackConfiguration& configuration) = 0;
    // Stops one session: sets its stop flag and disconnects its connection without waiting.
    virtual void stop(const std::shared_ptr<CallbackSession>& session) = 0;
    // Stops every session of the connected set.
    virtual void stop() = 0;
    // Stops the sessions, the engine and the worker; the client is not used again.
    virtual void close() = 0;
    // The engine runs and some session's connection is authenticated and up.
    virtual bool isConnected() const = 0;
    // A snapshot of the connected set.
    virtual std::set<std::shared_ptr<CallbackSession>> getConnections() const = 0;
};

}  // namespace callback::client
