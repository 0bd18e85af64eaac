#pragma once
// Contexts, connection managers and a host key for tests that run our client transport against
// our server transport, and a waiting helper.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "TestCurve25519KeyExchange.h"
#include "TestTransports.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/Service.h"
#include "brenlow/ssh/SshMessage.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/components/SecurityLevel.h"
#include "platform/Thread.h"
#include "support/TestSshContext.h"

namespace brenlow::ssh::test {

// Polls until `done` holds; false when the time ran out first.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        platform::Thread::sleepFor(2);
    }
    return true;
}

// Connection managers are registered by name for the life of the process: every test gets
// fresh names.
inline std::string uniqueManagerName(std::string_view role) {
    static std::atomic<int> counter{0};
    return std::string(role) + "-" + std::to_string(++counter);
}

inline const common::ssh::components::SshKeyPair& testHostKey() {
    static const auto key = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519");
    return key;
}

// A message with a fixed payload (message number first).
class RawMessage : public SshMessage {
public:
    explicit RawMessage(std::vector<std::uint8_t> payload) : payload_(std::move(payload)) {}
    void messageSent(std::uint64_t sequenceNo) override { sentSequence = static_cast<std::int64_t>(sequenceNo); }
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override { buffer.write(payload_); }
    std::string getMessageName() const override { return "RawMessage"; }
    std::atomic<std::int64_t> sentSequence{-1};

private:
    std::vector<std::uint8_t> payload_;
};

// A service that records every message it is given and takes those it is told to.
class RecordingService : public Service {
public:
    std::string getIdleLog() override { return "recording service"; }
    std::int32_t getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    bool processMessage(std::span<const std::uint8_t> payload) override {
        std::lock_guard lock(mutex_);
        received_.emplace_back(payload.begin(), payload.end());
        return accept;
    }
    void start() override {}
    void stop() override { stopped = true; }

    std::vector<std::vector<std::uint8_t>> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return received_.size();
    }
    std::atomic<bool> accept{true};
    std::atomic<bool> stopped{false};

private:
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> received_;
};

// The two sides' contexts and managers. They must outlive every transport made from them: a
// transport that has left its manager may still be finishing a socket task on the engine, and it
// logs through the manager's logging context.
struct TransportWorld {
    TransportWorld()
        : clientManager(uniqueManagerName("client")),
          serverManager(uniqueManagerName("server")),
          clientContext(common::ssh::components::SecurityLevel::WEAK, false, addTestCurve25519Client),
          serverContext(common::ssh::components::SecurityLevel::WEAK, true, addTestCurve25519Server) {
        clientContext.setConnectionManager(&clientManager);
        serverContext.setConnectionManager(&serverManager);
    }
    // Waits (a bounded time) until nothing holds a transport made here any more: no task, no
    // selector key and no test variable.
    ~TransportWorld() {
        waitUntil(
            [&] { return std::all_of(made_.begin(), made_.end(), [](const auto& made) { return made.expired(); }); },
            std::chrono::seconds(10));
    }
    TransportWorld(const TransportWorld&) = delete;
    TransportWorld& operator=(const TransportWorld&) = delete;

    std::shared_ptr<TestClientTransport> newClient(std::shared_ptr<brenlow::nio::ConnectRequestFuture> future = nullptr,
                                                   const platform::Clock& clock = platform::systemClock()) {
        auto client = std::make_shared<TestClientTransport>(clientContext, clientManager, std::move(future), clock);
        made_.push_back(client);
        return client;
    }
    std::shared_ptr<TestServerTransport> newServer(const platform::Clock& clock = platform::systemClock()) {
        auto server = std::make_shared<TestServerTransport>(serverContext, serverManager, nullptr, clock);
        server->hostKey = testHostKey();
        made_.push_back(server);
        return server;
    }

    ConnectionManager clientManager;
    ConnectionManager serverManager;
    TestSshContext clientContext;
    TestSshContext serverContext;

private:
    std::vector<std::weak_ptr<TransportProtocol>> made_;
};

}  // namespace brenlow::ssh::test
