#pragma once
// The protocol context: where task queues take their executor, and the settings the
// foundation reads (maximum packet length, the buffer pool, the policies filed by kind), the
// outbound proxy the socket engine dials and the options of sockets accepted for forwarding.
// The SSH context derives from it and adds the rest of the settings.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>

#include "common/ssh/Policy.h"
#include "common/ssh/ProxyType.h"
#include "common/util/ByteBufferPool.h"
#include "platform/Errors.h"
#include "platform/Executor.h"

namespace common::ssh {

class ProtocolContext {
public:
    static constexpr std::uint32_t DEFAULT_MAXIMUM_PACKET_LENGTH = 131328;

    ProtocolContext() = default;
    ProtocolContext(const ProtocolContext&) = delete;
    ProtocolContext& operator=(const ProtocolContext&) = delete;
    // Wipes the proxy password.
    virtual ~ProtocolContext();

    // The executor that runs this context's task queues. By default the process-wide cached
    // pool ("brenlow-executor-N" threads), created on first use; at process shutdown it is
    // stopped at once and forgotten, so a later call creates a new one. Thread-safe.
    virtual std::shared_ptr<platform::ExecutorService> getExecutorService();
    // Stops the process-wide pool at once and forgets it, so the next getExecutorService()
    // makes a new one. Does nothing when there is none. Thread-safe.
    static void shutdownExecutorService();

    // The largest packet, length prefix included; also the size of the pooled buffers.
    std::uint32_t getMaximumPacketLength() const {
        std::lock_guard lock(mutex_);
        return maximumPacketLength_;
    }
    void setMaximumPacketLength(std::uint32_t length) {
        std::lock_guard lock(mutex_);
        maximumPacketLength_ = length;
    }

    // The context's buffer pool, made on first use with buffers of the maximum packet length.
    common::util::ByteBufferPool& getByteBufferPool() {
        std::lock_guard lock(mutex_);
        if (!bufferPool_) bufferPool_ = std::make_unique<common::util::ByteBufferPool>(maximumPacketLength_);
        return *bufferPool_;
    }

    // The policy filed under kind P; when none is, one with P's default settings is made, filed
    // and returned. A P whose construction fails gives platform::IllegalArgumentException with
    // the failure as its cause.
    template <typename P>
    std::shared_ptr<P> getPolicy() {
        static_assert(std::is_base_of_v<Policy, P>, "policies derive from Policy");
        std::lock_guard lock(mutex_);
        auto it = policies_.find(std::type_index(typeid(P)));
        if (it != policies_.end()) return std::dynamic_pointer_cast<P>(it->second);
        std::shared_ptr<P> created;
        try {
            created = std::make_shared<P>();
        } catch (...) {
            throw platform::IllegalArgumentException("Cannot create the default policy", std::current_exception());
        }
        policies_[std::type_index(typeid(P))] = created;
        return created;
    }
    // The policy filed under kind P; when none is, `defaultPolicy` is filed under P first. A null
    // default throws platform::NullPointerException.
    template <typename P>
    std::shared_ptr<P> getPolicy(std::shared_ptr<P> defaultPolicy) {
        static_assert(std::is_base_of_v<Policy, P>, "policies derive from Policy");
        if (!defaultPolicy) throw platform::NullPointerException("defaultPolicy");
        std::lock_guard lock(mutex_);
        auto it = policies_.try_emplace(std::type_index(typeid(P)), std::move(defaultPolicy)).first;
        return std::dynamic_pointer_cast<P>(it->second);
    }
    // Files the policy under the kind its type() answers, replacing an earlier one.
    void setPolicy(std::shared_ptr<Policy> policy) {
        if (!policy) throw platform::NullPointerException("policy");
        std::lock_guard lock(mutex_);
        policies_[policy->type()] = std::move(policy);
    }

    // The outbound proxy. With NONE (the default) connections are direct and the other proxy
    // settings are not read. Texts are empty when unset. Thread-safe.
    ProxyType getProxyType() const;
    void setProxyType(ProxyType type);
    std::string getProxyHost() const;
    void setProxyHost(std::string_view host);
    std::int32_t getProxyPort() const;
    void setProxyPort(std::int32_t port);
    std::string getProxyUsername() const;
    void setProxyUsername(std::string_view username);
    // A copy of the password; the caller should wipe it after use. The stored value is wiped
    // when replaced and when the context goes, and is never logged.
    std::string getProxyPassword() const;
    void setProxyPassword(std::string_view password);

    // Socket options for the sockets that the forwarding listeners accept; both off here, the
    // SSH context switches them on.
    bool getSocketKeepAlive() const;
    void setSocketKeepAlive(bool keepAlive);
    bool getSocketTcpNoDelay() const;
    void setSocketTcpNoDelay(bool noDelay);

private:
    mutable std::mutex mutex_;
    std::uint32_t maximumPacketLength_ = DEFAULT_MAXIMUM_PACKET_LENGTH;
    ProxyType proxyType_ = ProxyType::NONE;
    std::string proxyHost_;
    std::int32_t proxyPort_ = 0;
    std::string proxyUsername_;
    std::string proxyPassword_;
    bool socketKeepAlive_ = false;
    bool socketTcpNoDelay_ = false;
    std::unique_ptr<common::util::ByteBufferPool> bufferPool_;
    std::map<std::type_index, std::shared_ptr<Policy>> policies_;
};

}  // namespace common::ssh
