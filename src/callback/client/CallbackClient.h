#pragma once
// The general callback client: dials out to callback servers through a socket engine of its
// own and plays the SSH server role on each connection, so that the remote party (the SSH
// client) can authenticate to the node with the mutual-key method and open channels to it
// although the node accepts no inbound connection.
//
// Nothing is granted by default: every attempt's context refuses every channel (so no session
// and no subsystem) and every forward, until the caller sets a channel factory or a forwarding
// policy, or a listener replaces them in onConfigureContext.
//
// Threads: one worker thread runs every session loop, the listeners and the disconnection
// tasks; socket I/O runs on the engine's selector threads and protocol work on the library's
// executor. start and stop(session) are serialised by the client's mutex; isConnected and
// getConnections read the connected set under its own lock. Configure (host keys, listeners,
// factories, policies) before the first start: later changes reach only later attempts.
//
// Lifetime: close() (also run by the destructor) stops the sessions, shuts the engine down and
// joins the worker; it refuses to run on the worker itself (from a listener). A dial in progress is a blocking TCP
// connect bounded by the configuration's connectTimeout, so close returns at most that long after it was called.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "callback/client/ICallbackClient.h"

namespace brenlow::nio {
class SshEngine;
}
namespace common::events {
class EventListener;
}
namespace common::forwarding {
class ForwardingPolicy;
}
namespace common::logger {
class LoggerContext;
}
namespace common::ssh {
class Policy;
}
namespace platform {
class ExecutorService;
}
namespace server {
class DefaultServerChannelFactory;
}

namespace callback::client {

class CallbackServerContext;

class CallbackClient : public ICallbackClient {
public:
    // The waits of the session loop. Tests shorten them; the defaults are the link's own.
    struct Timing {
        // Between the end of one attempt and the start of the next.
        std::chrono::milliseconds reconnectDelay{5000};
        // For the peer to complete user authentication once the transport runs.
        std::chrono::milliseconds authenticationTimeout{30000};
        // While a link stays down, at most one line in this time tells of the failed attempts.
        std::chrono::milliseconds statusInterval{60000};
    };

    // Creates and starts the engine (with the process's properties) and the worker, and
    // registers the disconnection listener. A start-up I/O failure throws
    // platform::IOException "Failed to start the callback client's SSH engine" carrying it; an
    // engine that merely did not start leaves every session loop ending at once.
    CallbackClient();
    explicit CallbackClient(Timing timing);
    // Closes the client.
    ~CallbackClient() override;
    CallbackClient(const CallbackClient&) = delete;
    CallbackClient& operator=(const CallbackClient&) = delete;

    void addHostKey(const common::ssh::components::SshKeyPair& pair) override;
    void addListener(std::shared_ptr<CallbackClientListener> listener) override;
    // Every attempt's context gets this factory; null restores the refusing default.
    void setChannelFactory(std::shared_ptr<server::DefaultServerChannelFactory> factory);
    std::shared_ptr<server::DefaultServerChannelFactory> getChannelFactory() const;
    // Every attempt's context gets this forwarding policy; null restores the default, which
    // grants nothing.
    void setForwardingPolicy(std::shared_ptr<common::forwarding::ForwardingPolicy> policy);
    // A further policy installed in every attempt's context, in the order added.
    void addPolicy(std::shared_ptr<common::ssh::Policy> policy);
    // Where the sessions tell the link's changes of state: the first failure or the loss of a link
    // at WARN, the attempts of an outage at INFO at most once per statusInterval, the link up at
    // INFO. Null (the default) is the library log; an embedding gives its operator's log, which
    // shows them whatever level the library log is quiet at. The context must be thread-safe.
    void setStatusLog(std::shared_ptr<common::logger::LoggerContext> log);
    std::shared_ptr<common::logger::LoggerContext> getStatusLog() const;

    // Throws platform::NullPointerException without serverPublicKey or a whole localKeyPair, and
    // platform::IllegalStateException once the client is closed.
    std::shared_ptr<CallbackSession> start(const CallbackConfiguration& configuration) override;
    void stop(const std::shared_ptr<CallbackSession>& session) override;
    void stop() override;
    void close() override;
    bool isConnected() const override;
    std::set<std::shared_ptr<CallbackSession>> getConnections() const override;

    // The server context of one attempt, over the client's engine: no idle disconnect,
    // unsanitised identification comments "<clientName>_<username>", the host keys, the extra
    // policies, mutual-key authentication for the configuration's keys, ignore packets on idle,
    // the forwarding policy, the channel factory, the file factory, then the listeners'
    // onConfigureContext (the last added first), whose failures pass out.
    std::shared_ptr<CallbackServerContext> createContext(const CallbackConfiguration& configuration);

    brenlow::nio::SshEngine& getEngine() noexcept { return *engine_; }
    const Timing& getTiming() const noexcept { return timing_; }

private:
    friend class CallbackSession;
    class DisconnectionListener;

    // Called by a session on the worker thread.
    void onClientConnected(const std::shared_ptr<CallbackSession>& session,
                           const std::shared_ptr<brenlow::ssh::Connection>& connection);
    void removeConnected(const std::shared_ptr<CallbackSession>& session);
    // Queues the clean-up of a connection whose socket has closed, unless the worker has stopped.
    void queueDisconnection(const std::shared_ptr<CallbackSession>& session,
                            const std::shared_ptr<brenlow::ssh::Connection>& connection);
    std::vector<std::shared_ptr<CallbackClientListener>> listenersLastFirst() const;

    const Timing timing_;
    std::unique_ptr<brenlow::nio::SshEngine> engine_;

    mutable std::mutex mutex_;  // serialises start and stop(session); guards the settings below
    std::vector<common::ssh::components::SshKeyPair> hostKeys_;
    std::vector<std::shared_ptr<common::ssh::Policy>> policies_;
    std::vector<std::shared_ptr<CallbackClientListener>> listeners_;
    std::shared_ptr<server::DefaultServerChannelFactory> channelFactory_;
    std::shared_ptr<common::forwarding::ForwardingPolicy> forwardingPolicy_;
    std::shared_ptr<common::logger::LoggerContext> statusLog_;
    bool closed_ = false;

    mutable std::mutex connectedMutex_;
    std::set<std::shared_ptr<CallbackSession>> connected_;  // guarded by connectedMutex_

    std::unique_ptr<platform::ExecutorService> worker_;
    std::atomic<std::thread::id> workerThread_{};
    std::shared_ptr<DisconnectionListener> disconnectionListener_;
};

}  // namespace callback::client
