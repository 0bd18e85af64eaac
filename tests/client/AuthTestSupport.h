#pragma once
// What the user-authentication tests share: a client transport that records what it is asked to
// send (and runs queued tasks at once on the calling thread) over a real client context and a
// connection registered with the client manager, the wire forms of the server's messages, and a
// log output that keeps every line so tests can look for secrets in it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/SshMessage.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerContext.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/components/SecurityLevel.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"

namespace client::test {

class RecordingTransport : public TransportProtocolClient {
public:
    struct Disconnect {
        std::int32_t reason;
        std::string description;
    };

    RecordingTransport(SshClientContext& context, std::shared_ptr<brenlow::nio::ConnectRequestFuture> future)
        : TransportProtocolClient(context, std::move(future)) {}

    // Registers with the client manager so the transport has a Connection, as after connecting.
    std::shared_ptr<brenlow::ssh::Connection> attach() {
        auto self = std::static_pointer_cast<RecordingTransport>(shared_from_this());
        auto connection = getClientContext().getConnectionManager().registerTransport(self, getClientContext());
        setConnection(connection);
        return connection;
    }
    void detach() { getClientContext().getConnectionManager().unregisterTransport(*this); }

    void postMessage(std::shared_ptr<brenlow::ssh::SshMessage> message) override {
        postMessage(std::move(message), false);
    }
    void postMessage(std::shared_ptr<brenlow::ssh::SshMessage> message, bool) override {
        if (failPosts_) throw platform::IOException("posting refused by the test");
        common::util::ByteArrayWriter writer;
        message->writeMessageIntoBuffer(writer);
        message->messageSent(0);
        std::lock_guard lock(mutex_);
        sent_.push_back(writer.toByteArray());
    }
    std::vector<std::uint8_t> getSessionIdentifier() override { return sessionId_; }
    platform::InetSocketAddress getRemoteAddress() override { return address(22); }
    platform::InetSocketAddress getLocalAddress() override { return address(50022); }
    void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override {
        {
            std::lock_guard lock(mutex_);
            queues_.push_back(queueId);
        }
        task->run();
    }
    void disconnect(std::int32_t reason, std::optional<std::string> description) override {
        std::lock_guard lock(mutex_);
        disconnects_.push_back({reason, description.value_or("")});
    }
    void enablePostAuthCompression() override {}

    std::vector<std::vector<std::uint8_t>> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::uint8_t> lastSent() const {
        std::lock_guard lock(mutex_);
        return sent_.empty() ? std::vector<std::uint8_t>{} : sent_.back();
    }
    void clearSent() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }
    std::vector<int> queues() const {
        std::lock_guard lock(mutex_);
        return queues_;
    }
    std::vector<Disconnect> disconnects() const {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }
    void setFailPosts(bool fail) { failPosts_ = fail; }
    const std::vector<std::uint8_t>& sessionId() const { return sessionId_; }

private:
    static platform::InetSocketAddress address(int port) {
        auto literal = platform::InetAddress::parseLiteral("127.0.0.1");
        return {platform::InetAddress::fromBytes(literal->bytes(), std::nullopt), port};
    }

    const std::vector<std::uint8_t> sessionId_{0x5e, 0x55, 0x10, 0x4e, 0x01, 0x02, 0x03, 0x04};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> sent_;
    std::vector<int> queues_;
    std::vector<Disconnect> disconnects_;
    std::atomic<bool> failPosts_{false};
};

// One USERAUTH_REQUEST as sent, header decoded, the method fields left in `rest`.
struct SentRequest {
    std::string user;
    std::string service;
    std::string method;
    std::vector<std::uint8_t> rest;
};

inline SentRequest decodeRequest(const std::vector<std::uint8_t>& payload) {
    common::util::ByteArrayReader reader(payload);
    if (reader.read() != 50) throw platform::IllegalStateException("not a USERAUTH_REQUEST");
    SentRequest request;
    request.user = reader.readString();
    request.service = reader.readString();
    request.method = reader.readString();
    request.rest.assign(payload.begin() + static_cast<std::ptrdiff_t>(reader.getPosition()), payload.end());
    return request;
}

inline std::vector<std::uint8_t> failureMessage(const std::string& methods, std::uint8_t partial = 0) {
    common::util::ByteArrayWriter w;
    w.write(51);
    w.writeString(methods);
    w.write(partial);
    return w.toByteArray();
}
inline std::vector<std::uint8_t> successMessage() {
    return {52};
}
inline std::vector<std::uint8_t> bannerMessage(const std::string& text) {
    common::util::ByteArrayWriter w;
    w.write(53);
    w.writeString(text);
    w.writeString("");
    return w.toByteArray();
}
inline std::vector<std::uint8_t> pkOkMessage() {
    common::util::ByteArrayWriter w;
    w.write(60);
    w.writeString("ignored");
    w.writeBinaryString(std::vector<std::uint8_t>{});
    return w.toByteArray();
}

// Keeps every line logged on the installing thread while it lives, at every level.
class CapturedLog : public common::logger::LoggerContext {
public:
    CapturedLog() { common::logger::Log::setupCurrentContext(this); }
    ~CapturedLog() override { common::logger::Log::clearCurrentContext(); }

    void close() override {}
    bool isLogging(common::logger::Level) override { return true; }
    void log(common::logger::Level, std::string_view message, std::exception_ptr exception,
             std::span<const std::string> args) override {
        std::lock_guard lock(mutex_);
        std::string line(message);
        for (const auto& arg : args)
            line += " | " + arg;
        if (exception) {
            try {
                std::rethrow_exception(exception);
            } catch (const std::exception& e) {
                line += " | " + std::string(e.what());
            }
        }
        lines_.push_back(std::move(line));
    }
    void newline() override {}
    void raw(common::logger::Level, std::string_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    bool contains(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A client context, a transport with its connection, and the connect future, per test.
struct AuthHarness {
    AuthHarness()
        : context(std::make_unique<SshClientContext>(common::ssh::components::SecurityLevel::WEAK)),
          connectFuture(std::make_shared<brenlow::nio::ConnectRequestFuture>("127.0.0.1", 22)),
          transport(std::make_shared<RecordingTransport>(*context, connectFuture)) {
        connection = transport->attach();
    }
    ~AuthHarness() { transport->detach(); }

    std::unique_ptr<SshClientContext> context;
    std::shared_ptr<brenlow::nio::ConnectRequestFuture> connectFuture;
    std::shared_ptr<RecordingTransport> transport;
    std::shared_ptr<brenlow::ssh::Connection> connection;
};

}  // namespace client::test
