#pragma once
// A client connection service joined in memory to a test server's. The client side is a
// ConnectionProtocolClient over an SshClientContext, registered with the process-wide client
// manager; the server side is the shared harness's HarnessSide, whose factory makes
// ServerSession channels the test drives (data, extended data, requests, EOF, close).
//
//   ClientHarness h;            // client started: registered and authenticated
//   auto session = h.openSession();
//   auto server = h.serverChannel(0);
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/ConnectionHarness.h"
#include "client/ConnectionProtocolClient.h"
#include "client/SessionChannelNG.h"
#include "client/SshClientContext.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerContext.h"

namespace client::test::harness {

using brenlow::ssh::test::harness::Bytes;
using brenlow::ssh::test::harness::eventually;
using brenlow::ssh::test::harness::HarnessChannel;
using brenlow::ssh::test::harness::HarnessSide;
using brenlow::ssh::test::harness::LinkedTransport;
namespace msg = brenlow::ssh::test::harness::msg;

// The server's end of a session: records the client's requests and answers each one that asks
// for a reply with `answer`.
class ServerSession : public HarnessChannel {
public:
    ServerSession(std::int32_t packet, std::uint32_t window) : HarnessChannel("session", packet, window, window / 4) {}

    std::atomic<bool> answer{true};

    void onChannelRequest(const std::string& requestType, bool wantReply, const std::optional<Bytes>& data) override {
        HarnessChannel::onChannelRequest(requestType, wantReply, data);
        if (wantReply) sendRequestResponse(answer.load());
    }
};

// The client's side: its context, transport, connection and service. The service is not started
// by the constructor, so a test can watch what start changes.
struct ClientSide {
    ClientSide() : context(common::ssh::components::SecurityLevel::WEAK) {
        transport = std::make_shared<LinkedTransport>(context);
        connection = context.getConnectionManager().registerTransport(transport, context);
        transport->setSshConnection(connection);
        protocol = std::make_shared<ConnectionProtocolClient>(transport, "tester");
        transport->setService(protocol);
    }
    ~ClientSide() { context.getConnectionManager().unregisterTransport(*transport); }
    ClientSide(const ClientSide&) = delete;
    ClientSide& operator=(const ClientSide&) = delete;

    bool drain() {
        const bool drained = transport->drain();
        return brenlow::ssh::test::harness::passThroughAll(*protocol, connection) && drained;
    }

    SshClientContext context;
    std::shared_ptr<LinkedTransport> transport;
    std::shared_ptr<brenlow::ssh::Connection> connection;
    std::shared_ptr<ConnectionProtocolClient> protocol;
};

class ClientHarness {
public:
    // packet and window: the sizes of the server's session channels.
    explicit ClientHarness(bool start = true, std::int32_t packet = 32768, std::uint32_t window = 65536)
        : server("server") {
        client.transport->setPeer(server.transport);
        server.transport->setPeer(client.transport);
        server.protocol->setFactory(
            [this, packet, window](std::string_view, std::shared_ptr<brenlow::ssh::Connection>) {
                auto channel = std::make_shared<ServerSession>(packet, window);
                std::lock_guard lock(mutex_);
                serverChannels_.push_back(channel);
                return channel;
            });
        if (start) client.protocol->start();
    }

    // Disconnects both sides and waits until their queues have gone quiet (as HarnessSide::settle
    // does for two harness sides).
    ~ClientHarness() {
        client.transport->setState(brenlow::ssh::SshTransport::DISCONNECTED);
        server.transport->setState(brenlow::ssh::SshTransport::DISCONNECTED);
        brenlow::ssh::test::harness::waitQuiet(
            [&] { return client.drain() & server.drain(); },
            {&client.transport->queues(), client.protocol.get(), &server.transport->queues(), server.protocol.get()});
    }

    // A session channel made the way the client API makes it, opened and confirmed.
    template <typename Channel = SessionChannelNG, typename... Args>
    std::shared_ptr<Channel> openSession(Args&&... args) {
        std::shared_ptr<Channel> session;
        if constexpr (sizeof...(Args) == 0) {
            session = std::make_shared<Channel>(client.connection);
        } else {
            session = std::make_shared<Channel>(std::forward<Args>(args)...);
        }
        client.connection->openChannel(session);
        EXPECT_TRUE(session->getOpenFuture()->waitFor(5000).isSuccess());
        return session;
    }

    std::shared_ptr<ServerSession> serverChannel(std::size_t index) {
        std::lock_guard lock(mutex_);
        return index < serverChannels_.size() ? serverChannels_[index] : nullptr;
    }

    // Every message the client has sent so far, of that number.
    std::vector<Bytes> clientSent(std::uint8_t number) const { return client.transport->sent(number); }

    // Declared in this order so the client side, which refers to the server's transport as its
    // peer only weakly, goes first.
    HarnessSide server;
    ClientSide client;

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ServerSession>> serverChannels_;
};

// n bytes of a pattern that differs with the seed, so crossed or reordered streams show.
inline Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
    return out;
}

// Reads the stream until it ends.
inline Bytes readAll(brenlow::ssh::ChannelNG::ChannelInputStream& in) {
    Bytes out;
    std::uint8_t buffer[4096];
    for (;;) {
        const auto n = in.read(buffer);
        if (n < 0) return out;
        out.insert(out.end(), buffer, buffer + n);
    }
}

// A session opened on its own small windows, so a few kilobytes cover several windows.
struct SmallSession {
    static constexpr std::int32_t PACKET = 4096;
    static constexpr std::uint32_t WINDOW = 16384;
    static constexpr std::uint32_t MINIMUM = 4096;

    SmallSession()
        : session(h.openSession<SessionChannelNG>(PACKET, common::util::UnsignedInteger32(WINDOW),
                                                  common::util::UnsignedInteger32(WINDOW),
                                                  common::util::UnsignedInteger32(MINIMUM))),
          server(h.serverChannel(0)) {}

    // The server's message for the client's end of the channel, processed as it would arrive.
    void fromServer(const Bytes& message) { h.client.protocol->processMessage(message); }
    std::uint32_t id() const { return static_cast<std::uint32_t>(session->getLocalId()); }
    // The server writes all of `err` as standard error, then `out`, then EOF, on a thread of its
    // own, waiting on the window as a well-behaved server does.
    std::future<void> sendStderrThenStdout(const Bytes& err, const Bytes& out) const {
        return std::async(std::launch::async, [channel = server, err, out] {
            channel->sendExtendedData(err, 0, static_cast<std::int32_t>(err.size()), 1);
            channel->sendData(out, 0, static_cast<std::int32_t>(out.size()));
            channel->sendEOF();
        });
    }
    bool disconnected() const { return !h.client.transport->disconnectCalls().empty(); }

    ClientHarness h;
    std::shared_ptr<SessionChannelNG> session;
    std::shared_ptr<ServerSession> server;
};

// Keeps the messages logged on the calling thread while it lives.
class RecordedLog : public common::logger::LoggerContext {
public:
    RecordedLog() : previous_(common::logger::Log::getCurrentContext()) {
        common::logger::Log::setupCurrentContext(this);
    }
    ~RecordedLog() override {
        if (previous_) {
            common::logger::Log::setupCurrentContext(previous_);
        } else {
            common::logger::Log::clearCurrentContext();
        }
    }

    bool contains(common::logger::Level level, std::string_view text) {
        std::lock_guard lock(mutex_);
        for (const auto& [l, m] : entries_)
            if (l == level && m == text) return true;
        return false;
    }

    void close() override {}
    bool isLogging(common::logger::Level) override { return true; }
    void log(common::logger::Level level, std::string_view message, std::exception_ptr,
             std::span<const std::string>) override {
        std::lock_guard lock(mutex_);
        entries_.emplace_back(level, std::string(message));
    }
    void newline() override {}
    void raw(common::logger::Level, std::string_view) override {}

private:
    common::logger::LoggerContext* previous_;
    std::mutex mutex_;
    std::vector<std::pair<common::logger::Level, std::string>> entries_;
};

}  // namespace client::test::harness
