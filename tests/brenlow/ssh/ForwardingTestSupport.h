#pragma once
// What the forwarding tests share: reading an open failure the service sent, reading a socket or
// a channel to a length, a loopback port nothing listens on, and a remote forward as the
// forwarding manager would attach it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ConnectionHarness.h"
#include "brenlow/nio/SshEngine.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingRequest.h"
#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"
#include "platform/Properties.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace brenlow::ssh::test::forwarding {

struct OpenFailure {
    std::uint32_t reason;
    std::string description;
};

// The reason and description of an SSH_MSG_CHANNEL_OPEN_FAILURE (number first).
inline OpenFailure parseOpenFailure(const std::vector<std::uint8_t>& message) {
    common::util::ByteArrayReader r(message);
    r.read();
    r.readInt();
    OpenFailure f;
    f.reason = r.readInt();
    f.description = r.readString();
    return f;
}

// Exactly n bytes from a blocking socket, or fewer when it ends first.
inline std::vector<std::uint8_t> readSocket(platform::SocketChannel& socket, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t have = 0;
    while (have < n) {
        const auto got = socket.read(std::span(out).subspan(have));
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    return out;
}

// A loopback port that was free a moment ago and has nothing listening on it.
inline int closedPort() {
    auto probe = platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
    const int port = probe->getLocalPort();
    probe->close();
    return port;
}

inline std::vector<std::uint8_t> text(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// Exactly n bytes from a channel's input stream, or fewer when it ends or the time runs out.
inline std::vector<std::uint8_t> readChannel(harness::HarnessChannel& channel, std::size_t n,
                                             std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::vector<std::uint8_t> out;
    auto in = channel.getInputStream();
    std::vector<std::uint8_t> buf(65536);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        if (in->available() > 0) {
            const auto got = in->read(buf, 0, static_cast<std::int32_t>(std::min(buf.size(), n - out.size())));
            if (got < 0) break;
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        } else if (channel.isRemoteEOFDelivered() || channel.isChannelClosed()) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return out;
}

// A remote forward as the forwarding manager would attach it. Its bound port is the TCP
// request's bind port unless set; its close is counted and can be made to fail.
class FakeRemoteHandle : public common::forwarding::ForwardingHandle {
public:
    explicit FakeRemoteHandle(common::forwarding::ForwardingRequest request, bool failClose = false)
        : request_(std::move(request)), failClose_(failClose) {}

    // The port the peer reported binding; none models a peer that reported nothing.
    void setBoundPort(std::optional<int> port) { boundPortOverride_ = port; }

    std::optional<std::string> boundPath() const override {
        if (request_.protocol() == common::forwarding::ForwardingRequest::Protocol::TCP) return std::nullopt;
        return request_.bindPath();
    }
    std::optional<int> boundPort() const override {
        if (boundPortOverride_) return *boundPortOverride_;
        if (request_.protocol() == common::forwarding::ForwardingRequest::Protocol::TCP) return request_.bindPort();
        return std::nullopt;
    }
    void close(bool) override {
        ++closes;
        if (failClose_) throw platform::IOException("cancel failed by test");
    }
    using ForwardingHandle::close;
    const common::forwarding::ForwardingRequest& request() const override { return request_; }
    common::forwarding::ForwardingType type() const override { return common::forwarding::ForwardingType::REMOTE; }

    std::atomic<int> closes{0};

private:
    common::forwarding::ForwardingRequest request_;
    const bool failClose_;
    std::optional<std::optional<int>> boundPortOverride_;
};

// Two connection services linked in memory, both served by one real socket engine.
class EngineHarnessTest : public ::testing::Test {
public:
    std::unique_ptr<harness::ConnectionHarness> h_;

protected:
    void SetUp() override {
        ASSERT_TRUE(engine_.startup(properties_));
        h_ = std::make_unique<harness::ConnectionHarness>();
        h_->a.context.setEngine(&engine_);
        h_->b.context.setEngine(&engine_);
    }
    void TearDown() override {
        // The engine first: no socket event may start a channel task while the harness goes.
        engine_.shutdownNow(false, 0);
        h_.reset();
    }

    platform::Properties properties_;
    brenlow::nio::SshEngine engine_;
};

}  // namespace brenlow::ssh::test::forwarding
