#pragma once
// The settings of one SshEngine: the sizes of its three selector-thread pools, the channel
// limit per selector thread, the idle-service cadence, the connection limit the SSH server
// side enforces and its refusal text, the size of the pooled socket buffers, the factory of
// selectors and listening sockets, and the listening interfaces opened at start-up. The
// defaults are the values the program runs with; at start-up the engine lets the process-wide
// properties override the pool sizes and idle cadence (see SshEngine).
//
// Thread-safe: the pool is created under the context's lock, the interfaces map has its own
// lock, and the plain settings do not change once the engine runs.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/ByteBufferPool.h"
#include "platform/Clock.h"

namespace brenlow::nio {

class ListeningInterface;
class SelectorProvider;
class SshEngine;

class SshEngineContext {
public:
    static constexpr std::int32_t DEFAULT_BUFFER_SIZE = 0x11000;  // 64 KiB for data plus 4 KiB

    // `engine` owns the context and outlives it.
    explicit SshEngineContext(SshEngine& engine);
    SshEngineContext(const SshEngineContext&) = delete;
    SshEngineContext& operator=(const SshEngineContext&) = delete;

    SshEngine& getEngine() const noexcept { return engine_; }
    // The first part of every selector-thread kind's name ("SSHD": SSHD-ACCEPT, SSHD-CONNECT,
    // SSHD-TRANSFER).
    const std::string& getThreadNamePrefix() const noexcept { return threadNamePrefix_; }
    std::int32_t getPermanentAcceptThreads() const noexcept { return permanentAcceptThreads_; }
    std::int32_t getPermanentConnectThreads() const noexcept { return permanentConnectThreads_; }
    std::int32_t getPermanentTransferThreads() const noexcept { return permanentTransferThreads_; }
    std::int32_t getMaximumChannelsPerThread() const noexcept { return maximumChannelsPerThread_; }
    // Seconds between two idle services of a selector thread.
    std::int32_t getIdlePeriod() const noexcept { return idlePeriod_; }
    // Idle periods without activity after which a connection is reported idle.
    std::int32_t getIdleEvents() const noexcept { return idleEvents_; }
    // The SSH server's connection limit; negative means none.
    std::int32_t getMaximumConnections() const noexcept { return maximumConnections_.load(); }
    // Read at each admission, so a change applies to the sockets accepted after it.
    void setMaximumConnections(std::int32_t maximum) noexcept { maximumConnections_.store(maximum); }
    const std::string& getTooManyConnectionsText() const noexcept { return tooManyConnectionsText_; }
    std::int32_t getBufferSize() const noexcept { return bufferSize_; }

    // The engine's pool of socket buffers (getBufferSize() bytes each), made on first use and
    // shared by all its socket connections for the life of the context.
    common::util::ByteBufferPool& getBufferPool();
    // The same pool, shared: a socket connection keeps it, so that a read-write task still
    // running when the engine and its context are gone gives its buffers back safely.
    std::shared_ptr<common::util::ByteBufferPool> shareBufferPool();

    std::shared_ptr<SelectorProvider> getSelectorProvider() const;
    // Replaces the provider used by later starts; for tests.
    void setSelectorProvider(std::shared_ptr<SelectorProvider> provider);
    // The clock of the selector threads' idle service and timing; must outlive the engine. The
    // system clock unless a test installs another before the start.
    const platform::Clock& getClock() const;
    void setClock(const platform::Clock& clock);

    // A snapshot of the listening interfaces to open at start-up, in key order.
    std::vector<std::shared_ptr<ListeningInterface>> getListeningInterfaces() const;
    // Adds or replaces the interface under the key.
    void addListeningInterface(std::string_view key, std::shared_ptr<ListeningInterface> listeningInterface);
    void removeListeningInterface(std::string_view key);

private:
    SshEngine& engine_;
    const std::string threadNamePrefix_ = "SSHD";
    const std::int32_t permanentAcceptThreads_ = 1;
    const std::int32_t permanentConnectThreads_ = 1;
    const std::int32_t permanentTransferThreads_ = 2;
    const std::int32_t maximumChannelsPerThread_ = 1000;
    const std::int32_t idlePeriod_ = 1;
    const std::int32_t idleEvents_ = 1;
    std::atomic<std::int32_t> maximumConnections_{-1};
    const std::string tooManyConnectionsText_ = "Too many connections";
    const std::int32_t bufferSize_ = DEFAULT_BUFFER_SIZE;

    mutable std::mutex mutex_;                                  // the context's lock
    std::shared_ptr<common::util::ByteBufferPool> bufferPool_;  // guarded by mutex_
    std::shared_ptr<SelectorProvider> selectorProvider_;        // guarded by mutex_
    const platform::Clock* clock_;                              // guarded by mutex_

    mutable std::mutex interfacesMutex_;
    std::map<std::string, std::shared_ptr<ListeningInterface>, std::less<>> listeningInterfaces_;
};

}  // namespace brenlow::nio
