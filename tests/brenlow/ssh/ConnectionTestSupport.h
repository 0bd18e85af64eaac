#pragma once
// Shared pieces of the Connection, ConnectionManager and connection-log tests: a context wired to
// a manager of its own, fake transports, recorded log lines and event helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerContext.h"
#include "support/FakeSshTransport.h"
#include "support/TestSshContext.h"

namespace brenlow::ssh::test {

// Managers keep their names for the life of the process, so every test takes fresh ones.
inline std::string freshManagerName(std::string_view role) {
    static std::atomic<int> counter{0};
    return std::string(role) + "-conn-" + std::to_string(++counter);
}

inline common::events::Event connectionEvent(std::int32_t code, const std::shared_ptr<Connection>& connection) {
    common::events::Event event(std::string("test"), code, true);
    if (connection) event.addAttribute(common::events::EventCodes::ATTRIBUTE_CONNECTION, connection);
    return event;
}

// Keeps the message text with its arguments filled in, for every level up to its own.
class LineRecorder : public common::logger::LoggerContext {
public:
    explicit LineRecorder(common::logger::Level level) : level_(level) {}
    void close() override {}
    bool isLogging(common::logger::Level level) override { return common::logger::admits(level_, level); }
    void log(common::logger::Level, std::string_view message, std::exception_ptr,
             std::span<const std::string> args) override {
        std::string text;
        std::size_t pos = 0, next = 0;
        for (const auto& arg : args) {
            next = message.find("{}", pos);
            if (next == std::string_view::npos) break;
            text.append(message.substr(pos, next - pos)).append(arg);
            pos = next + 2;
        }
        text.append(message.substr(pos));
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
    }
    void newline() override {}
    void raw(common::logger::Level, std::string_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(std::string_view line) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l == line) return true;
        return false;
    }

private:
    common::logger::Level level_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Makes the recorder the calling thread's logging context for the scope.
class ScopedThreadLog {
public:
    explicit ScopedThreadLog(common::logger::LoggerContext& context) {
        common::logger::Log::setupCurrentContext(&context);
    }
    ~ScopedThreadLog() { common::logger::Log::clearCurrentContext(); }
    ScopedThreadLog(const ScopedThreadLog&) = delete;
    ScopedThreadLog& operator=(const ScopedThreadLog&) = delete;
};

// Records the code of every event it hears, and runs an optional hook first.
class RecordingListener : public common::events::EventListener {
public:
    std::function<void(const common::events::Event&)> hook;
    void processEvent(const common::events::Event& event) override {
        if (hook) hook(event);
        std::lock_guard lock(mutex_);
        codes_.push_back(event.getCode());
    }
    std::vector<std::int32_t> codes() const {
        std::lock_guard lock(mutex_);
        return codes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::int32_t> codes_;
};

// A context whose manager is a fresh one of this test.
struct ConnectionWorld {
    explicit ConnectionWorld(common::logger::Level level = common::logger::Level::NONE,
                             const platform::Clock& clock = platform::systemClock())
        : manager(freshManagerName("client"), level, clock) {
        context.setConnectionManager(&manager);
    }
    ~ConnectionWorld() {
        // Connections refer to the manager's logging context; let them go first.
        for (auto& transport : transports)
            manager.unregisterTransport(*transport);
    }

    std::shared_ptr<FakeSshTransport> newTransport() {
        auto transport = std::make_shared<FakeSshTransport>(context);
        transports.push_back(transport);
        return transport;
    }
    std::shared_ptr<Connection> registerNew(std::shared_ptr<FakeSshTransport>* out = nullptr) {
        auto transport = newTransport();
        if (out) *out = transport;
        auto connection = manager.registerTransport(transport, context);
        transport->setSshConnection(connection);
        return connection;
    }

    ConnectionManager manager;
    TestSshContext context;
    std::vector<std::shared_ptr<FakeSshTransport>> transports;
};

}  // namespace brenlow::ssh::test
