#include "brenlow/nio/SshEngine.h"

#include <charconv>
#include <limits>
#include <type_traits>
#include <utility>

#include "brenlow/nio/AcceptSelectorThread.h"
#include "brenlow/nio/ClientAcceptor.h"
#include "brenlow/nio/ClientConnector.h"
#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/ConnectSelectorThread.h"
#include "brenlow/nio/ListeningInterface.h"
#include "brenlow/nio/ProtocolContext.h"
#include "brenlow/nio/ProtocolEngine.h"
#include "brenlow/nio/SelectorProvider.h"
#include "brenlow/nio/SelectorThread.h"
#include "brenlow/nio/SelectorThreadPool.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/nio/SocketConnectionFactory.h"
#include "brenlow/nio/SocketHandler.h"
#include "brenlow/nio/TransferSelectorThread.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "common/net/ProxyHandshake.h"
#include "common/util/OpenSslShutdown.h"
#include "common/util/Utils.h"
#include "common/util/Version.h"

namespace brenlow::nio {

using common::logger::Log;

namespace {

// A signed decimal in the range of T: an optional "+" or "-", then digits only.
template <typename T>
std::optional<T> parseSigned(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // from_chars takes a leading "-" but not a "+".
    if (text.front() == '+') text.remove_prefix(1);
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string processorArchitecture() {
    if (auto arch = platform::SystemProperties::get("os.arch")) return *arch;
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "null";
#endif
}

std::mutex& defaultEngineMutex() {
    static std::mutex* const mutex = std::make_unique<std::mutex>().release();
    return *mutex;
}

}  // namespace

SshEngine::SshEngine() : context_(*this), shutdownFuture_(std::make_shared<common::ssh::AbstractRequestFuture>()) {}

SshEngine::~SshEngine() {
    try {
        if (isStarted() || shutdownHook_) shutdownNow(false, 0);
    } catch (...) {
        // A destructor must not throw; the pools below are shut down as they go anyway.
        Log::debug("Engine shutdown failed while the engine was destroyed", std::current_exception());
    }
    std::lock_guard lock(lock_);
    stopThreadMonitorLocked();
}

SshEngine& SshEngine::getDefaultInstance() {
    std::lock_guard lock(defaultEngineMutex());
    // Made once and never destroyed: its threads may run until the process's shutdown hooks.
    static SshEngine* instance = nullptr;
    if (!instance) instance = std::make_unique<SshEngine>().release();
    if (!instance->isStarted() && !instance->startup()) {
        throw platform::IOException("Failed to start SSH engine");
    }
    return *instance;
}

bool SshEngine::startup() {
    std::lock_guard lock(lock_);
    return startupLocked(platform::SystemProperties::instance());
}

bool SshEngine::startup(const platform::Properties& properties) {
    std::lock_guard lock(lock_);
    return startupLocked(properties);
}

bool SshEngine::startupLocked(const platform::Properties& properties) {
    try {
        startupError_ = nullptr;
        properties_ = &properties;
        // Threads started now would outlive the hooks that are to stop them.
        if (platform::isShuttingDown()) throw platform::IllegalStateException("The process is shutting down");

        logStartup();
        // The engine's threads use OpenSSL: its hook must stop them before OpenSSL's clean-up.
        common::util::runShutdownHooksBeforeOpenSslCleanup();
        shutdownHook_ = platform::addShutdownHook("SSH engine", [this] { onProcessShutdown(); });

        auto connect = buildPool(properties, std::make_shared<ConnectSelectorThread>(*this),
                                 "tolvane.config.connect.threads", context_.getPermanentConnectThreads());
        {
            std::lock_guard pools(poolsMutex_);
            connectPool_ = std::move(connect);
        }
        auto transfer = buildPool(properties, std::make_shared<TransferSelectorThread>(*this),
                                  "tolvane.config.transfer.threads", context_.getPermanentTransferThreads());
        {
            std::lock_guard pools(poolsMutex_);
            transferPool_ = std::move(transfer);
        }
        auto accept = buildPool(properties, std::make_shared<AcceptSelectorThread>(*this),
                                "tolvane.config.accept.threads", context_.getPermanentAcceptThreads());
        {
            std::lock_guard pools(poolsMutex_);
            acceptPool_ = std::move(accept);
        }

        for (const auto& listeningInterface : context_.getListeningInterfaces())
            startListeningInterface(listeningInterface);

        started_ = true;

        if (getBooleanValue(properties, "tolvane.threadDump", false)) {
            {
                std::lock_guard monitorLock(monitorMutex_);
                monitorStop_ = false;
            }
            // The settings go with the thread: it must not wait for our lock, which a shutdown
            // holds while it joins the thread.
            monitor_ = std::make_unique<platform::Thread>(
                "ThreadMonitor", [this, settings = &properties] { runThreadMonitor(*settings); }, true);
            monitor_->start();
        }
        return true;
    } catch (...) {
        if (Log::isInfoEnabled()) Log::info("The engine failed to start", std::current_exception());
        startupError_ = std::current_exception();
        try {
            shutdownNowLocked(false, 0);
        } catch (...) {
            // The start has failed already; the shutdown's own failure adds nothing for the caller.
            Log::debug("Shutdown after a failed start failed", std::current_exception());
        }
        return false;
    }
}

void SshEngine::logStartup() {
    if (!Log::isInfoEnabled()) return;
    Log::info("Product version: {}", common::util::Version::getVersion());
    Log::info("Runtime: C++ {} compiled by {}", static_cast<long>(__cplusplus), std::string(__VERSION__));
    Log::info("OS: {} {}", platform::SystemProperties::get("os.name", "null"), processorArchitecture());
    Log::info("Configuring SSH engine");
    Log::info("Configuration complete");
}

std::shared_ptr<SelectorThreadPool> SshEngine::buildPool(const platform::Properties& properties,
                                                         std::shared_ptr<SelectorThreadImpl> kind,
                                                         std::string_view threadsKey, std::int32_t defaultThreads) {
    // Read in this order for every pool: its thread count, then the settings all pools share.
    const std::int32_t threads = getIntValue(properties, threadsKey, defaultThreads);
    const std::int32_t channels =
        getIntValue(properties, "tolvane.config.channelsPerThread", context_.getMaximumChannelsPerThread());
    const std::int32_t idlePeriod = getIntValue(properties, "tolvane.config.idlePeriod", context_.getIdlePeriod());
    const std::int32_t idleEvents = getIntValue(properties, "tolvane.config.idleEvents", context_.getIdleEvents());
    return std::make_shared<SelectorThreadPool>(std::move(kind), threads, channels, idlePeriod, idleEvents,
                                                context_.getSelectorProvider(), context_.getClock());
}

std::exception_ptr SshEngine::getStartupError() const {
    std::lock_guard lock(lock_);
    return startupError_;
}

namespace {

// The first of the addresses that connects; the last failure when none does.
std::shared_ptr<platform::SocketChannel> openFirst(std::span<const platform::InetAddress> addresses, std::int32_t port,
                                                   std::int32_t connectTimeout) {
    std::exception_ptr last;
    for (const platform::InetAddress& address : addresses) {
        try {
            return platform::SocketChannel::open(platform::InetSocketAddress{address, port}, connectTimeout);
        } catch (const platform::IOException&) {
            last = std::current_exception();
        }
    }
    std::rethrow_exception(last);
}

}  // namespace

std::shared_ptr<ConnectRequestFuture> SshEngine::connect(std::string_view host, std::int32_t port,
                                                         ProtocolContext& context, std::int32_t connectTimeout) {
    return connect(host, port, {}, context, connectTimeout);
}

std::shared_ptr<ConnectRequestFuture> SshEngine::connect(std::string_view host, std::int32_t port,
                                                         std::span<const platform::InetAddress> addresses,
                                                         ProtocolContext& context, std::int32_t connectTimeout) {
    const bool direct = context.getProxyType() == common::ssh::ProxyType::NONE;
    const std::string dialHost = direct ? std::string(host) : context.getProxyHost();
    const std::int32_t dialPort = direct ? port : context.getProxyPort();

    // Blocking, each address in turn with the whole time-out.
    std::shared_ptr<platform::SocketChannel> socket =
        direct && !addresses.empty() ? openFirst(addresses, dialPort, connectTimeout)
                                     : platform::SocketChannel::open(dialHost, dialPort, connectTimeout);
    try {
        socket->setTcpNoDelay(true);
        // Bytes the proxy sent past its reply already belong to the target's stream.
        const std::vector<std::uint8_t> tunnelled =
            common::net::ProxyHandshake::processOpenSocket(*socket, context, host, port, connectTimeout);
        socket->configureBlocking(false);
        auto future = std::make_shared<ConnectRequestFuture>(dialHost, dialPort);
        registerClientConnection(context, socket, future, tunnelled);
        return future;
    } catch (...) {
        socket->close();
        throw;
    }
}

std::shared_ptr<ProtocolEngine> SshEngine::registerClientConnection(ProtocolContext& context,
                                                                    std::shared_ptr<platform::SocketChannel> socket,
                                                                    std::shared_ptr<ConnectRequestFuture> future,
                                                                    std::span<const std::uint8_t> initialInput) {
    auto factory = context.getSocketConnectionFactory();
    if (!factory) throw platform::NullPointerException("The protocol context has no socket connection factory");
    auto connection = factory->createSocketConnection(context, socket->getLocalAddress(), socket->getRemoteAddress());
    auto protocolEngine = context.createEngine(std::move(future));
    connection->initialize(protocolEngine, *this, socket, initialInput);
    registerHandler(connection, socket);
    return protocolEngine;
}

void SshEngine::registerHandler(std::shared_ptr<SocketHandler> handler,
                                std::shared_ptr<platform::SelectableChannel> channel) {
    auto pool = getTransferPool();
    registerHandler(std::move(handler), std::move(channel), pool ? pool->selectNextThread() : nullptr);
}

void SshEngine::registerHandler(std::shared_ptr<SocketHandler> handler,
                                std::shared_ptr<platform::SelectableChannel> channel,
                                std::shared_ptr<SelectorThread> selectorThread) {
    auto pool = getTransferPool();
    while (true) {
        handler->setThread(selectorThread);
        if (!selectorThread) throw platform::IOException("Unable to allocate thread");
        if (selectorThread->registerChannel(channel, handler->getInitialOps(), handler)) return;
        // That thread is ending and refused the registration: another one takes it.
        selectorThread = pool ? pool->selectNextThread() : nullptr;
    }
}

void SshEngine::registerConnector(std::shared_ptr<ClientConnector> connector,
                                  std::shared_ptr<platform::SelectableChannel> channel) {
    auto pool = getConnectPool();
    while (true) {
        auto thread = pool ? pool->selectNextThread() : nullptr;
        if (!thread) throw platform::IOException("Unable to allocate thread");
        if (thread->registerChannel(channel, platform::SelectionKey::OP_CONNECT, connector)) return;
    }
}

void SshEngine::registerAcceptor(std::shared_ptr<ClientAcceptor> acceptor,
                                 std::shared_ptr<platform::SelectableChannel> listeningSocket) {
    auto pool = getAcceptPool();
    if (!pool || pool->isShuttingDown()) throw platform::IOException("Unable to allocate thread");
    pool->registerChannel(std::move(listeningSocket), std::move(acceptor));
}

void SshEngine::addShutdownHook(std::function<void()> task) {
    std::lock_guard lock(tasksMutex_);
    shutdownTasks_.push_back(std::move(task));
}

void SshEngine::startListeningInterface(const std::shared_ptr<ListeningInterface>& listeningInterface) {
    if (Log::isInfoEnabled()) Log::info("Starting listening interface {}", listeningInterface->getAddress().toString());
    auto acceptor = listeningInterface->getAcceptor();
    if (!acceptor) {
        Log::info("Listening interface {} has no acceptor and is not opened",
                  listeningInterface->getAddress().toString());
        return;
    }
    std::shared_ptr<platform::ServerSocketChannel> channel;
    try {
        channel =
            context_.getSelectorProvider()->openServerSocketChannel(listeningInterface->getAddress().address.family());
        channel->bind(listeningInterface->getAddress(), listeningInterface->getBacklog());
        channel->configureBlocking(false);
        listeningInterface->setChannel(channel);
        {
            std::lock_guard lock(interfacesMutex_);
            activeInterfaces_.push_back(listeningInterface);
        }
        registerAcceptor(acceptor, channel);
    } catch (const platform::IOException&) {
        Log::info("Failed to start listening interface " + listeningInterface->getAddress().toString(),
                  std::current_exception());
        if (channel) channel->close();
        listeningInterface->setChannel(nullptr);
    }
}

void SshEngine::shutdownNow(bool graceful, std::int64_t gracePeriod) {
    std::lock_guard lock(lock_);
    shutdownNowLocked(graceful, gracePeriod);
}

void SshEngine::shutdownNowLocked(bool graceful, std::int64_t gracePeriod) {
    // Nothing waits for connections: the grace period is only recorded.
    lastGracePeriod_ = gracePeriod;
    const auto accept = getAcceptPool();
    const auto connect = getConnectPool();
    const auto transfer = getTransferPool();
    std::exception_ptr failure;
    try {
        if (accept) accept->shutdown();
        {
            std::lock_guard interfaces(interfacesMutex_);
            for (const auto& listeningInterface : activeInterfaces_)
                listeningInterface->setChannel(nullptr);
            activeInterfaces_.clear();
        }
        if (transfer) transfer->closeAllChannels();
        if (shutdownHook_) {
            // Refused while the process exits, when this shutdown runs inside that very hook.
            platform::removeShutdownHook(*shutdownHook_);
            shutdownHook_.reset();
        }
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard tasksLock(tasksMutex_);
            tasks.assign(shutdownTasks_.begin(), shutdownTasks_.end());
        }
        // Under the engine's lock, as they must: they run between the listeners' close and the
        // pools' shutdown, and no start may come in between. A task must not start or stop the engine.
        for (const auto& task : tasks) {
            try {
                task();
            } catch (...) {
                // One failing task must not keep the others from running.
                Log::debug("A shutdown task failed", std::current_exception());
            }
        }
        if (connect) connect->shutdown();
        if (transfer) transfer->shutdown();
    } catch (...) {
        failure = std::current_exception();
    }
    started_ = false;
    stopThreadMonitorLocked();
    shutdownFuture_->done(true);
    if (failure) std::rethrow_exception(failure);
}

void SshEngine::shutdownAndExit() {
    shutdownNow(false, 0);
    Log::getDefaultContext().reset();
}

void SshEngine::onProcessShutdown() {
    if (Log::isInfoEnabled()) Log::info("The system is shutting down");
    std::int64_t gracePeriod;
    {
        std::lock_guard lock(lock_);
        const platform::Properties& properties = properties_ ? *properties_ : platform::SystemProperties::instance();
        gracePeriod =
            getLongValue(properties, "tolvane.config.shutdown.defaultGracePeriod", DEFAULT_GRACE_PERIOD_MILLIS);
    }
    shutdownNow(false, gracePeriod);
}

void SshEngine::runThreadMonitor(const platform::Properties& properties) {
    while (started_.load()) {
        const std::int64_t interval = std::max<std::int64_t>(
            0, getLongValue(properties, "tolvane.threadDumpInterval", DEFAULT_THREAD_DUMP_INTERVAL_MILLIS));
        {
            std::unique_lock lock(monitorMutex_);
            // A shutdown ends the pause at once; nothing else does.
            if (monitorWake_.wait_for(lock, std::chrono::milliseconds(interval), [&] { return monitorStop_; })) return;
        }
        Log::raw(common::logger::Level::INFO, common::util::Utils::generateThreadDump({}));
        ++threadDumps_;
    }
}

void SshEngine::stopThreadMonitorLocked() {
    std::unique_ptr<platform::Thread> monitor = std::move(monitor_);
    if (!monitor) return;
    {
        std::lock_guard lock(monitorMutex_);
        monitorStop_ = true;
    }
    monitorWake_.notify_all();
    monitor->join();
}

std::shared_ptr<SelectorThreadPool> SshEngine::getAcceptPool() const {
    std::lock_guard lock(poolsMutex_);
    return acceptPool_;
}

std::shared_ptr<SelectorThreadPool> SshEngine::getConnectPool() const {
    std::lock_guard lock(poolsMutex_);
    return connectPool_;
}

std::shared_ptr<SelectorThreadPool> SshEngine::getTransferPool() const {
    std::lock_guard lock(poolsMutex_);
    return transferPool_;
}

std::int32_t SshEngine::getIntValue(const platform::Properties& properties, std::string_view key,
                                    std::int32_t defaultValue) {
    auto value = properties.get(key);
    if (!value) return defaultValue;
    return parseSigned<std::int32_t>(*value).value_or(defaultValue);
}

std::int64_t SshEngine::getLongValue(const platform::Properties& properties, std::string_view key,
                                     std::int64_t defaultValue) {
    auto value = properties.get(key);
    if (!value) return defaultValue;
    return parseSigned<std::int64_t>(*value).value_or(defaultValue);
}

bool SshEngine::getBooleanValue(const platform::Properties& properties, std::string_view key, bool defaultValue) {
    auto value = properties.get(key);
    if (!value) return defaultValue;
    if (value->size() != 4) return false;
    static constexpr std::string_view TRUE_TEXT = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = (*value)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != TRUE_TEXT[i]) return false;
    }
    return true;
}

}  // namespace brenlow::nio
