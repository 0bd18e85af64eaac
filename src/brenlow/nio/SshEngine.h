#pragma once
// The non-blocking socket engine: owns its settings and three selector-thread pools (accept,
// connect, transfer), opens outbound TCP connections (directly or through a proxy) and hands
// each to its protocol engine through a socket connection served by a transfer thread,
// registers the sockets of the forwarding code with the pool of the right kind, and stops
// everything it started, also when the process exits (its own shutdown hook).
//
// Threads: any. startup and shutdownNow are serialised by the engine's lock, which is taken
// before a pool's lock (a failed start shuts down through the same locked step, and shutdown
// tasks run under it); the registration calls only queue work on selector threads.
// connect blocks its caller for the TCP connect and the proxy handshake.
//
// Lifetime: an engine must outlive the sockets it serves; its destructor shuts it down. The
// default engine lives until the process ends.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/nio/SshEngineContext.h"
#include "common/ssh/AbstractRequestFuture.h"
#include "platform/Properties.h"
#include "platform/Shutdown.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

namespace brenlow::nio {

class ClientAcceptor;
class ClientConnector;
class ConnectRequestFuture;
class ListeningInterface;
class ProtocolContext;
class ProtocolEngine;
class SelectorThread;
class SelectorThreadImpl;
class SelectorThreadPool;
class SocketHandler;

class SshEngine {
public:
    static constexpr std::int64_t DEFAULT_GRACE_PERIOD_MILLIS = 5000;
    static constexpr std::int64_t DEFAULT_THREAD_DUMP_INTERVAL_MILLIS = 300000;

    // Not started; runs no thread.
    SshEngine();
    // Shuts the engine down when it runs. Never call it on one of the engine's selector threads.
    ~SshEngine();
    SshEngine(const SshEngine&) = delete;
    SshEngine& operator=(const SshEngine&) = delete;

    // The process's default engine, started (again, after a shutdown) when it is not running.
    // Throws platform::IOException "Failed to start SSH engine" whenever that start fails, so a
    // caller never gets an engine that does not run.
    static SshEngine& getDefaultInstance();

    // Starts with the process-wide properties. Call only on an engine that is not started.
    bool startup();
    // Starts: builds the connect, transfer and accept pools (sizes and idle cadence from the
    // properties, falling back on the context), opens the context's listening interfaces and
    // registers the shutdown hook. True when the engine runs; on failure the engine is shut
    // down again, the failure is kept (getStartupError) and the answer is false. `properties`
    // must outlive the engine's run: the shutdown hook and the thread monitor read it later.
    bool startup(const platform::Properties& properties);
    bool isStarted() const noexcept { return started_.load(); }
    SshEngineContext& getContext() noexcept { return context_; }
    // The failure that ended the last start, or null.
    std::exception_ptr getStartupError() const;
    // Completed with success at the end of every shutdown.
    std::shared_ptr<common::ssh::AbstractRequestFuture> getShutdownFuture() const { return shutdownFuture_; }

    // Opens a TCP connection to host and port (to the context's proxy when it names one, then
    // runs the proxy's handshake for host and port), each resolved address tried in turn with
    // the connect time-out (milliseconds, 0: no limit), which also bounds the handshake; then
    // hands the socket to a new protocol engine from the context and a transfer thread. The
    // future records the host and port dialled and is completed by the protocol engine.
    // Failures of the connect or the handshake (platform::IOException and kinds) reach the
    // caller with the socket closed and nothing registered.
    std::shared_ptr<ConnectRequestFuture> connect(std::string_view host, std::int32_t port, ProtocolContext& context,
                                                  std::int32_t connectTimeout);
    // The same, dialling exactly `addresses` in turn in place of resolving the host (which still
    // names the target to a proxy, and the proxy is dialled as above); empty: as above.
    std::shared_ptr<ConnectRequestFuture> connect(std::string_view host, std::int32_t port,
                                                  std::span<const platform::InetAddress> addresses,
                                                  ProtocolContext& context, std::int32_t connectTimeout);
    // Makes the socket connection and protocol engine of a connected non-blocking socket and
    // registers it with a transfer thread; answers the protocol engine. `initialInput` is
    // input already read from the socket, which the protocol engine sees first.
    std::shared_ptr<ProtocolEngine> registerClientConnection(ProtocolContext& context,
                                                             std::shared_ptr<platform::SocketChannel> socket,
                                                             std::shared_ptr<ConnectRequestFuture> future,
                                                             std::span<const std::uint8_t> initialInput = {});
    // Registers a socket handler's channel with the least-loaded transfer thread, or with the
    // thread given (another is chosen when that one has stopped taking registrations). Throws
    // platform::IOException "Unable to allocate thread" when there is no thread (not started, or
    // shutting down).
    void registerHandler(std::shared_ptr<SocketHandler> handler, std::shared_ptr<platform::SelectableChannel> channel);
    void registerHandler(std::shared_ptr<SocketHandler> handler, std::shared_ptr<platform::SelectableChannel> channel,
                         std::shared_ptr<SelectorThread> selectorThread);
    // Registers a socket whose non-blocking connect is under way with a connect thread, for
    // connect readiness. Throws as registerHandler.
    void registerConnector(std::shared_ptr<ClientConnector> connector,
                           std::shared_ptr<platform::SelectableChannel> channel);
    // Registers a listening socket with every permanent accept thread, for accept readiness.
    // Throws platform::IOException "Unable to allocate thread" when the engine is not started.
    void registerAcceptor(std::shared_ptr<ClientAcceptor> acceptor,
                          std::shared_ptr<platform::SelectableChannel> listeningSocket);

    // A task run at every later shutdown, in the order added, on the shutting-down thread.
    void addShutdownHook(std::function<void()> task);
    // Opens the interface's listening socket and serves it with the accept pool; failures are
    // logged.
    void startListeningInterface(const std::shared_ptr<ListeningInterface>& listeningInterface);

    // Stops at once: accept pool, channels of the transfer pool, shutdown hook removal, the
    // shutdown tasks, then the connect and transfer pools and the thread monitor. Nothing waits
    // for connections, whatever the arguments say (the grace period is in milliseconds).
    void shutdownNow(bool graceful, std::int64_t gracePeriod);
    // shutdownNow(false, 0), then closes the outputs of the process's default log.
    void shutdownAndExit();
    // What the shutdown hook runs when the process exits: shutdownNow with the grace period of
    // the property "tolvane.config.shutdown.defaultGracePeriod" (default 5000 ms).
    void onProcessShutdown();
    // The grace period the last shutdownNow was given; for diagnostics.
    std::int64_t getLastGracePeriod() const noexcept { return lastGracePeriod_.load(); }

    // The pools of the last start (null before the first).
    std::shared_ptr<SelectorThreadPool> getAcceptPool() const;
    std::shared_ptr<SelectorThreadPool> getConnectPool() const;
    std::shared_ptr<SelectorThreadPool> getTransferPool() const;
    // Thread dumps written by the thread monitor so far.
    std::int64_t getThreadDumpCount() const noexcept { return threadDumps_.load(); }

    // The engine's reading of its properties: an absent key gives the default; a number must be
    // a signed decimal (optional "+" or "-", digits only, in range) or the default is used; a
    // boolean is true only for "true" in any letter case.
    static std::int32_t getIntValue(const platform::Properties& properties, std::string_view key,
                                    std::int32_t defaultValue);
    static std::int64_t getLongValue(const platform::Properties& properties, std::string_view key,
                                     std::int64_t defaultValue);
    static bool getBooleanValue(const platform::Properties& properties, std::string_view key, bool defaultValue);

private:
    void logStartup();
    std::shared_ptr<SelectorThreadPool> buildPool(const platform::Properties& properties,
                                                  std::shared_ptr<SelectorThreadImpl> kind, std::string_view threadsKey,
                                                  std::int32_t defaultThreads);
    // The bodies of startup and shutdownNow, with lock_ held.
    bool startupLocked(const platform::Properties& properties);
    void shutdownNowLocked(bool graceful, std::int64_t gracePeriod);
    void runThreadMonitor(const platform::Properties& properties);
    // With lock_ held; joins the monitor, which never takes lock_.
    void stopThreadMonitorLocked();

    SshEngineContext context_;
    std::shared_ptr<common::ssh::AbstractRequestFuture> shutdownFuture_;

    mutable std::mutex lock_;                               // serialises start and shutdown
    const platform::Properties* properties_ = nullptr;      // guarded by lock_; from the last start
    std::optional<platform::ShutdownHookId> shutdownHook_;  // guarded by lock_
    std::exception_ptr startupError_;                       // guarded by lock_
    std::atomic<bool> started_{false};
    std::atomic<std::int64_t> lastGracePeriod_{0};

    mutable std::mutex poolsMutex_;  // guards the three pointers only
    std::shared_ptr<SelectorThreadPool> acceptPool_;
    std::shared_ptr<SelectorThreadPool> connectPool_;
    std::shared_ptr<SelectorThreadPool> transferPool_;

    std::mutex interfacesMutex_;
    std::vector<std::shared_ptr<ListeningInterface>> activeInterfaces_;  // guarded by interfacesMutex_

    std::mutex tasksMutex_;
    std::deque<std::function<void()>> shutdownTasks_;  // guarded by tasksMutex_; never taken off

    std::mutex monitorMutex_;
    std::condition_variable monitorWake_;
    bool monitorStop_ = false;                   // guarded by monitorMutex_
    std::unique_ptr<platform::Thread> monitor_;  // guarded by lock_
    std::atomic<std::int64_t> threadDumps_{0};
};

}  // namespace brenlow::nio
