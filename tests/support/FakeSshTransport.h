/*
 * Stands in for a live SSH connection with stored values: setters write them and the SshTransport
 * overrides read them back, with no socket or protocol behind them. One mutex guards the strings,
 * addresses, connection link and call records, while the state and the flags are separate atomics.
 * Control moves in two places: disconnect() records its call, raises the started flag and may
 * finish the disconnect future, and addTask() records the queue and then runs the task before it
 * returns. Both let go of the mutex before they run other code, so that code can call back into
 * the transport.
 */
#pragma once
// A transport for tests of the connection handle and its manager: every property is set by the
// test, disconnect calls are recorded (and by default complete the disconnect future), and tasks
// run at once on the calling thread. Thread-safe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/ssh/AbstractRequestFuture.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"

namespace brenlow::ssh::test {

class FakeSshTransport : public SshTransport {
public:
    struct DisconnectCall {
        std::int32_t reason;
        std::optional<std::string> description;
    };

    // `context` must outlive the transport. The UUID is unique in the process; the addresses
    // are 127.0.0.1 port 22 (peer) and 127.0.0.1 port 50022 (local).
    explicit FakeSshTransport(SshContext& context)
        : context_(context), uuid_(nextUuid()), authenticatedFuture_(std::make_shared<AuthenticatedFuture>(uuid_)) {}

    // Only a numeric address is accepted as the first argument; a host name there throws. A name
    // to go with the address is passed separately as hostName.
    static platform::InetSocketAddress address(const std::string& numeric, int port,
                                               std::optional<std::string> hostName = std::nullopt) {
        auto literal = platform::InetAddress::parseLiteral(numeric);
        if (!literal) throw platform::IllegalArgumentException("not an address literal: " + numeric);
        return {platform::InetAddress::fromBytes(literal->bytes(), std::move(hostName)), port};
    }

    // ---- Set by the test.
    void setUUID(std::string uuid) {
        // The authenticated future was built with the UUID from construction and is not rebuilt
        // here.
        std::lock_guard lock(mutex_);
        uuid_ = std::move(uuid);
    }
    void setRemoteAddress(platform::InetSocketAddress address) {
        std::lock_guard lock(mutex_);
        remote_ = std::move(address);
    }
    void setLocalAddress(platform::InetSocketAddress address) {
        std::lock_guard lock(mutex_);
        local_ = std::move(address);
    }
    // No addresses: getRemoteAddress and getLocalAddress throw, as before the socket connected.
    void clearAddresses() {
        std::lock_guard lock(mutex_);
        remote_.reset();
        local_.reset();
    }
    void setRemoteIdentification(std::string ident) {
        std::lock_guard lock(mutex_);
        remoteIdent_ = std::move(ident);
    }
    // Changes the state alone: neither the started flag nor the disconnect future follows, so a
    // test can set up combinations that disconnect() would not produce.
    void setState(std::int32_t state) { state_.store(state); }
    void setDisconnectStarted(bool started) { disconnectStarted_.store(started); }
    void setServerMode(bool server) { serverMode_.store(server); }
    void setSshConnection(const std::shared_ptr<Connection>& connection) {
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    // When false, disconnect() only records the call and the disconnect future stays pending.
    void setCompleteOnDisconnect(bool complete) { completeOnDisconnect_.store(complete); }

    std::vector<DisconnectCall> disconnectCalls() const {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }
    std::vector<int> taskQueues() const {
        std::lock_guard lock(mutex_);
        return taskQueues_;
    }

    // ---- SshTransport.
    SshContext& getContext() override { return context_; }
    std::shared_ptr<Connection> getSshConnection() override {
        std::lock_guard lock(mutex_);
        // Null when no connection was set or its last owner has released it.
        return connection_.lock();
    }
    std::string getUUID() const override {
        std::lock_guard lock(mutex_);
        return uuid_;
    }
    std::string getRemoteIdentification() override {
        std::lock_guard lock(mutex_);
        return remoteIdent_;
    }
    std::string getLocalIdentification() override { return "SSH-2.0-FakeTransport"; }
    platform::InetSocketAddress getRemoteAddress() override {
        std::lock_guard lock(mutex_);
        // The check and the copy share one lock, so clearAddresses() on another thread cannot
        // empty the value between them.
        if (!remote_) throw platform::IllegalStateException("Not connected");
        return *remote_;
    }
    platform::InetSocketAddress getLocalAddress() override {
        std::lock_guard lock(mutex_);
        if (!local_) throw platform::IllegalStateException("Not connected");
        return *local_;
    }
    bool isServerMode() override { return serverMode_.load(); }
    std::int32_t getState() const override { return state_.load(); }
    bool isDisconnectStarted() const override { return disconnectStarted_.load(); }
    std::vector<std::uint8_t> getSessionIdentifier() override { return {}; }
    std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() override { return nullptr; }
    // Messages are dropped without a record, so a test cannot see here what was sent.
    void postMessage(std::shared_ptr<SshMessage>) override {}
    void postMessage(std::shared_ptr<SshMessage>, bool) override {}
    void sendNewKeys() override {}
    // Repeated calls are not filtered: each adds an entry to disconnectCalls().
    void disconnect(std::int32_t reason, std::optional<std::string> description) override {
        {
            std::lock_guard lock(mutex_);
            disconnects_.push_back({reason, std::move(description)});
        }
        disconnectStarted_.store(true);
        if (completeOnDisconnect_.load()) {
            // Set before the future completes, so a thread woken by it already sees DISCONNECTED.
            // When completion is off, the state keeps its earlier value although the started flag
            // is true.
            state_.store(DISCONNECTED);
            disconnectFuture_->done(true);
        }
    }
    // Shows up in disconnectCalls() as BY_APPLICATION with no description.
    void kill() override { disconnect(BY_APPLICATION, std::nullopt); }
    void enablePostAuthCompression() override {}
    std::shared_ptr<AuthenticatedFuture> getAuthenticatedFuture() override { return authenticatedFuture_; }
    std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() override { return disconnectFuture_; }
    void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override {
        {
            std::lock_guard lock(mutex_);
            taskQueues_.push_back(queueId);
        }
        // An exception from the task reaches the caller of addTask(), with the queue id already
        // recorded.
        task->run();
    }

private:
    static std::string nextUuid() {
        static std::atomic<unsigned> counter{0};
        // The atomic increment gives concurrent constructors different numbers. The first is 1,
        // padded with eleven zeros to the twelve digits of the last group: 000000000001.
        std::string n = std::to_string(++counter);
        return "00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
    }

    SshContext& context_;
    mutable std::mutex mutex_;
    // Must stay declared ahead of authenticatedFuture_, whose initialiser reads it; members are
    // initialised in declaration order.
    std::string uuid_;
    std::optional<platform::InetSocketAddress> remote_ = address("127.0.0.1", 22);
    std::optional<platform::InetSocketAddress> local_ = address("127.0.0.1", 50022);
    std::string remoteIdent_;
    // Weak, so the transport does not keep the connection alive, nor form an ownership cycle with
    // one that holds the transport.
    std::weak_ptr<Connection> connection_;
    std::vector<DisconnectCall> disconnects_;
    std::vector<int> taskQueues_;
    std::atomic<std::int32_t> state_{NEGOTIATING_PROTOCOL};
    std::atomic<bool> disconnectStarted_{false};
    std::atomic<bool> serverMode_{false};
    std::atomic<bool> completeOnDisconnect_{true};
    const std::shared_ptr<AuthenticatedFuture> authenticatedFuture_;
    const std::shared_ptr<common::ssh::AbstractRequestFuture> disconnectFuture_ =
        std::make_shared<common::ssh::AbstractRequestFuture>();
};

}  // namespace brenlow::ssh::test
