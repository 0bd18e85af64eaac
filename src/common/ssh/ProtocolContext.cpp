#include "common/ssh/ProtocolContext.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <exception>
#include <mutex>

#include "common/util/OpenSslShutdown.h"
#include "platform/Executor.h"
#include "platform/Shutdown.h"

namespace common::ssh {
namespace {

struct ProcessExecutor {
    std::mutex mutex;
    std::shared_ptr<platform::ExecutorService> executor;
};

// Never destroyed: executor threads may still use it while the process exits.
ProcessExecutor& processExecutor() {
    static ProcessExecutor* const state = new ProcessExecutor();
    return *state;
}

// How long a stopping pool's interrupted tasks may take to end.
constexpr std::int64_t WORKERS_END_WAIT_MILLIS = 5000;

// Joins the stopped pool's threads. Without it the pool's last reference may be a running task's,
// and its threads would end on their own later, past the caller's return (at exit, past the
// clean-up of what they use).
void awaitWorkers(platform::ExecutorService& executor) noexcept {
    try {
        executor.awaitTermination(WORKERS_END_WAIT_MILLIS);
    } catch (const std::exception&) {
        // Interrupted: the caller is stopping too; the threads end on their own.
    }
}

void wipe(std::string& secret) noexcept {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

ProtocolContext::~ProtocolContext() {
    wipe(proxyPassword_);
}

ProxyType ProtocolContext::getProxyType() const {
    std::lock_guard lock(mutex_);
    return proxyType_;
}

void ProtocolContext::setProxyType(ProxyType type) {
    std::lock_guard lock(mutex_);
    proxyType_ = type;
}

std::string ProtocolContext::getProxyHost() const {
    std::lock_guard lock(mutex_);
    return proxyHost_;
}

void ProtocolContext::setProxyHost(std::string_view host) {
    std::lock_guard lock(mutex_);
    proxyHost_ = host;
}

std::int32_t ProtocolContext::getProxyPort() const {
    std::lock_guard lock(mutex_);
    return proxyPort_;
}

void ProtocolContext::setProxyPort(std::int32_t port) {
    std::lock_guard lock(mutex_);
    proxyPort_ = port;
}

std::string ProtocolContext::getProxyUsername() const {
    std::lock_guard lock(mutex_);
    return proxyUsername_;
}

void ProtocolContext::setProxyUsername(std::string_view username) {
    std::lock_guard lock(mutex_);
    proxyUsername_ = username;
}

std::string ProtocolContext::getProxyPassword() const {
    std::lock_guard lock(mutex_);
    return proxyPassword_;
}

void ProtocolContext::setProxyPassword(std::string_view password) {
    std::lock_guard lock(mutex_);
    // Wiped first: assigning a shorter value would leave the tail of the old one in the buffer.
    wipe(proxyPassword_);
    proxyPassword_ = password;
}

bool ProtocolContext::getSocketKeepAlive() const {
    std::lock_guard lock(mutex_);
    return socketKeepAlive_;
}

void ProtocolContext::setSocketKeepAlive(bool keepAlive) {
    std::lock_guard lock(mutex_);
    socketKeepAlive_ = keepAlive;
}

bool ProtocolContext::getSocketTcpNoDelay() const {
    std::lock_guard lock(mutex_);
    return socketTcpNoDelay_;
}

void ProtocolContext::setSocketTcpNoDelay(bool noDelay) {
    std::lock_guard lock(mutex_);
    socketTcpNoDelay_ = noDelay;
}

std::shared_ptr<platform::ExecutorService> ProtocolContext::getExecutorService() {
    auto& state = processExecutor();
    std::shared_ptr<platform::ExecutorService> created;
    {
        std::lock_guard lock(state.mutex);
        if (state.executor) return state.executor;
        created = std::shared_ptr<platform::ExecutorService>(platform::newCachedThreadPool("brenlow-executor"));
        state.executor = created;
    }
    // Registered outside the lock: a hook added while the process is shutting down runs at once.
    // Its workers use OpenSSL, so it must stop them before OpenSSL's own clean-up at exit.
    common::util::runShutdownHooksBeforeOpenSslCleanup();
    std::weak_ptr<platform::ExecutorService> weak = created;
    platform::addShutdownHook("executor service", [weak] {
        auto executor = weak.lock();
        if (!executor) return;
        executor->shutdownNow();
        {
            auto& s = processExecutor();
            std::lock_guard lock(s.mutex);
            // Forget only the executor this hook was made for, never a newer one.
            if (s.executor == executor) s.executor.reset();
        }
        awaitWorkers(*executor);
    });
    return created;
}

void ProtocolContext::shutdownExecutorService() {
    std::shared_ptr<platform::ExecutorService> executor;
    {
        auto& state = processExecutor();
        std::lock_guard lock(state.mutex);
        executor = std::move(state.executor);
        state.executor.reset();
    }
    // Stopped outside the lock: shutdownNow interrupts tasks that may ask for the executor.
    if (!executor) return;
    executor->shutdownNow();
    awaitWorkers(*executor);
}

}  // namespace common::ssh
