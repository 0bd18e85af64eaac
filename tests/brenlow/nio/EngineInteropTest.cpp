#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/DefaultSocketConnectionFactory.h"
#include "brenlow/nio/ProtocolContext.h"
#include "brenlow/nio/ProtocolEngine.h"
#include "brenlow/nio/SelectorThread.h"
#include "brenlow/nio/SelectorThreadPool.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/nio/SocketWriteCallback.h"
#include "brenlow/nio/SshEngine.h"
#include "common/util/ByteBuffer.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/FakeConnection.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

// Moves a large byte stream through SshEngine::connect to an echo service on 127.0.0.1, directly
// and through real proxies (tinyproxy for HTTP CONNECT with Basic authentication, microsocks
// for SOCKS5 with a user name and password, `ssh -D` against a local sshd for SOCKS4 and
// SOCKS5), with a fake protocol engine that sends the stream and checks every byte echoed.
// Every peer is started here and stopped by its process id.
namespace brenlow::nio {
namespace {

namespace fs = std::filesystem;
using common::ssh::ProxyType;
using common::util::ByteBuffer;

constexpr std::size_t STREAM_BYTES = 100 * 1000 * 1000;

constexpr int CONNECT_TIMEOUT_MILLIS = 10000;
const std::string BANNER = "SSH-2.0-EchoService\r\n";
const std::string PROXY_USER = "user";
const std::string PROXY_PASSWORD = "pass";

// The stream's bytes: a random table of a length that is no power of two, repeated, so a lost,
// repeated or reordered chunk shows; filled and checked with memcpy and memcmp, which stay fast
// under the sanitizer.
class Pattern {
public:
    static constexpr std::size_t PERIOD = 8 * 1024 * 1024 + 9;

    Pattern() : table_(PERIOD) {
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::size_t i = 0; i < PERIOD; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(table_.data() + i, &x, std::min<std::size_t>(8, PERIOD - i));
        }
    }
    // Sequential position in the stream.
    class Cursor {
    public:
        explicit Cursor(const Pattern& pattern) : table_(pattern.table_) {}
        void fill(std::span<std::uint8_t> out) noexcept {
            while (!out.empty()) {
                std::size_t n = std::min(out.size(), PERIOD - index_);
                std::memcpy(out.data(), table_.data() + index_, n);
                advance(n);
                out = out.subspan(n);
            }
        }
        // True when the bytes are the stream's next ones.
        bool matches(std::span<const std::uint8_t> in) noexcept {
            bool same = true;
            while (!in.empty()) {
                std::size_t n = std::min(in.size(), PERIOD - index_);
                same = same && std::memcmp(in.data(), table_.data() + index_, n) == 0;
                advance(n);
                in = in.subspan(n);
            }
            return same;
        }

    private:
        void advance(std::size_t n) noexcept { index_ = (index_ + n) % PERIOD; }
        const std::vector<std::uint8_t>& table_;
        std::size_t index_ = 0;
    };

private:
    std::vector<std::uint8_t> table_;
};

const Pattern& pattern() {
    static const Pattern p;
    return p;
}

// Sends `total` bytes of the pattern as fast as the socket takes them and checks that what comes
// back is the echo service's banner followed by exactly those bytes.
class StreamingEngine : public ProtocolEngine {
public:
    StreamingEngine(std::shared_ptr<test_support::FakeConnection> connection, std::size_t total)
        : connection_(std::move(connection)), total_(total), out_(pattern()), in_(pattern()) {}

    void onSocketConnect(const std::shared_ptr<SocketConnection>& connection) override {
        std::lock_guard lock(mutex_);
        socket_ = connection;  // weakly: the socket connection holds this engine
    }
    bool onSocketRead(ByteBuffer& buffer) override {
        std::span<const std::uint8_t> bytes = buffer.array().subspan(buffer.position(), buffer.remaining());
        std::size_t mismatches = 0;
        std::size_t at = receivedInQueue_;
        // The banner first, then the echoed stream.
        while (!bytes.empty() && at < BANNER.size()) {
            mismatches += bytes.front() != static_cast<std::uint8_t>(BANNER[at]);
            bytes = bytes.subspan(1);
            ++at;
        }
        if (!in_.matches(bytes)) ++mismatches;
        at += bytes.size();
        receivedInQueue_ = at;
        buffer.position(buffer.limit());
        std::lock_guard lock(mutex_);
        received_ = at;
        mismatches_ += mismatches;
        if (received_ >= BANNER.size() + total_) changed_.notify_all();
        return true;
    }
    std::shared_ptr<SocketWriteCallback> onSocketWrite(ByteBuffer& buffer) override {
        std::size_t n = std::min(buffer.remaining(), total_ - sent_.load());
        out_.fill(buffer.array().subspan(buffer.position(), n));
        buffer.position(buffer.position() + n);
        sent_ += n;
        return nullptr;
    }
    void onSocketClose() override {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    bool wantsToWrite() override { return sent_.load() < total_; }
    std::string getName() override { return "transport-stream"; }
    bool isConnected() override {
        std::lock_guard lock(mutex_);
        return !closed_;
    }
    std::shared_ptr<common::ssh::Connection> getConnection() override { return connection_; }
    void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override {
        connection_->addTask(queueId, std::move(task));
    }

    // Until everything came back or the connection closed; false when the time ran out.
    bool waitDone(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return closed_ || received_ >= BANNER.size() + total_; });
    }
    std::size_t received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::size_t mismatches() {
        std::lock_guard lock(mutex_);
        return mismatches_;
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::shared_ptr<SocketConnection> socket() {
        std::lock_guard lock(mutex_);
        return socket_.lock();
    }

private:
    std::shared_ptr<test_support::FakeConnection> connection_;
    const std::size_t total_;
    std::atomic<std::size_t> sent_{0};
    Pattern::Cursor out_;              // write queue only
    Pattern::Cursor in_;               // read queue only
    std::size_t receivedInQueue_ = 0;  // read queue only
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t received_ = 0;    // guarded by mutex_
    std::size_t mismatches_ = 0;  // guarded by mutex_
    bool closed_ = false;         // guarded by mutex_
    std::weak_ptr<SocketConnection> socket_;
};

class TestContext : public ProtocolContext {
public:
    std::function<std::shared_ptr<ProtocolEngine>(std::shared_ptr<ConnectRequestFuture>)> makeEngine;

    std::shared_ptr<ProtocolEngine> createEngine(std::shared_ptr<ConnectRequestFuture> future) override {
        return makeEngine(std::move(future));
    }
    std::shared_ptr<SocketConnectionFactory> getSocketConnectionFactory() override { return factory_; }

private:
    std::shared_ptr<SocketConnectionFactory> factory_ = std::make_shared<DefaultSocketConnectionFactory>();
};

// Sends its banner, then echoes every byte, on each connection it accepts. Reading never waits
// for writing (each connection has a reader and a writer thread), as a proxy that copies with
// blocking writes in one thread would otherwise deadlock against it.
class EchoService {
public:
    EchoService()
        : server_(
              platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0})),
          acceptor_("echo-accept", [this] { acceptLoop(); }) {
        acceptor_.start();
    }
    ~EchoService() {
        server_->close();
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (auto& c : connections_)
            c->socket->close();
        for (auto& c : connections_) {
            {
                std::lock_guard queueLock(c->mutex);
                c->ended = true;
            }
            c->wake.notify_all();
            c->reader->join();
            c->writer->join();
        }
    }
    int port() const { return server_->getLocalPort(); }

private:
    struct Echo {
        std::shared_ptr<platform::SocketChannel> socket;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::vector<std::uint8_t>> pending;  // guarded by mutex
        bool ended = false;                             // guarded by mutex
        std::unique_ptr<platform::Thread> reader;
        std::unique_ptr<platform::Thread> writer;
    };

    void acceptLoop() {
        for (;;) {
            std::shared_ptr<platform::SocketChannel> socket;
            try {
                socket = server_->accept();
            } catch (const platform::IOException&) {
                return;  // closed
            }
            if (!socket) return;
            auto echo = std::make_shared<Echo>();
            echo->socket = socket;
            echo->pending.emplace_back(BANNER.begin(), BANNER.end());
            echo->reader = std::make_unique<platform::Thread>("echo-in", [echo] { readLoop(*echo); });
            echo->writer = std::make_unique<platform::Thread>("echo-out", [echo] { writeLoop(*echo); });
            echo->reader->start();
            echo->writer->start();
            std::lock_guard lock(mutex_);
            connections_.push_back(echo);
        }
    }
    static void readLoop(Echo& echo) {
        try {
            for (;;) {
                std::vector<std::uint8_t> chunk(256 * 1024);
                auto n = echo.socket->read(chunk);
                if (n <= 0) break;
                chunk.resize(static_cast<std::size_t>(n));
                std::lock_guard lock(echo.mutex);
                echo.pending.push_back(std::move(chunk));
                echo.wake.notify_all();
            }
        } catch (const platform::IOException&) {
            // The client went away.
        }
        std::lock_guard lock(echo.mutex);
        echo.ended = true;
        echo.wake.notify_all();
    }
    static void writeLoop(Echo& echo) {
        try {
            for (;;) {
                std::vector<std::uint8_t> chunk;
                {
                    std::unique_lock lock(echo.mutex);
                    echo.wake.wait(lock, [&] { return !echo.pending.empty() || echo.ended; });
                    if (echo.pending.empty()) break;
                    chunk = std::move(echo.pending.front());
                    echo.pending.pop_front();
                }
                echo.socket->writeFully(chunk);
            }
        } catch (const platform::IOException&) {
            // The client went away.
        }
        echo.socket->close();
    }

    std::shared_ptr<platform::ServerSocketChannel> server_;
    platform::Thread acceptor_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Echo>> connections_;  // guarded by mutex_
};

using test_support::awaitListening;
using test_support::freePorts;
using test_support::PeerProcess;

// Whether `ssh -v -D` bound the port itself: it logs the listener once it is up and exits
// (ExitOnForwardFailure) when the port is taken, perhaps by another test program's peer.
bool forwardsOn(int port, const PeerProcess& ssh) {
    const std::string listening = "Local forwarding listening on 127.0.0.1 port " + std::to_string(port) + ".";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ssh.log().find(listening) != std::string::npos) return true;
        if (!ssh.running()) return false;
        platform::Thread::sleepFor(50);
    }
    return false;
}

class EngineInteropTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peers = std::make_unique<Peers>(); }
    static void TearDownTestSuite() { peers.reset(); }

    void SetUp() override {
        ASSERT_TRUE(peers->error.empty()) << peers->error;
        ASSERT_TRUE(engine.startup());
    }
    void TearDown() override { engine.shutdownNow(false, 0); }

    TestContext& proxyContext(ProxyType type, int proxyPort, const std::string& user = {},
                              const std::string& password = {}) {
        contexts.push_back(std::make_unique<TestContext>());
        TestContext& context = *contexts.back();
        context.setProxyType(type);
        if (type != ProxyType::NONE) {
            context.setProxyHost("127.0.0.1");
            context.setProxyPort(proxyPort);
        }
        context.setProxyUsername(user);
        context.setProxyPassword(password);
        return context;
    }

    // Moves the stream through a connect with the context; answers how long it took.
    void moveStream(TestContext& context, int expectedDialPort) {
        auto connection = std::make_shared<test_support::FakeConnection>(&context);
        auto stream = std::make_shared<StreamingEngine>(connection, STREAM_BYTES);
        context.makeEngine = [stream](std::shared_ptr<ConnectRequestFuture>) { return stream; };

        auto start = std::chrono::steady_clock::now();
        auto future = engine.connect("127.0.0.1", peers->echo.port(), context, CONNECT_TIMEOUT_MILLIS);
        EXPECT_EQ(future->getHost(), "127.0.0.1");
        EXPECT_EQ(future->getPort(), expectedDialPort);
        ASSERT_TRUE(stream->waitDone(std::chrono::seconds(60))) << "received " << stream->received();
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(stream->closed());
        EXPECT_EQ(stream->received(), BANNER.size() + STREAM_BYTES);
        EXPECT_EQ(stream->mismatches(), 0u);
        std::cout << "[ stream   ] " << STREAM_BYTES << " bytes each way in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n";

        auto socket = stream->socket();
        ASSERT_TRUE(socket);
        socket->closeConnection();
        EXPECT_TRUE(stream->closed());
    }

    std::string connectFailure(TestContext& context) {
        auto connection = std::make_shared<test_support::FakeConnection>(&context);
        auto stream = std::make_shared<StreamingEngine>(connection, 1);
        context.makeEngine = [stream](std::shared_ptr<ConnectRequestFuture>) { return stream; };
        try {
            engine.connect("127.0.0.1", peers->echo.port(), context, CONNECT_TIMEOUT_MILLIS);
        } catch (const platform::IOException& e) {
            return e.what();
        }
        return "<connected>";
    }

    // The peers every case shares, started once.
    struct Peers {
        test_support::TempDir dir{"engine-interop"};
        EchoService echo;
        int tinyproxyPort = 0;
        int microsocksPort = 0;
        int socksPort = 0;
        std::unique_ptr<PeerProcess> tinyproxy;
        std::unique_ptr<PeerProcess> microsocks;
        std::unique_ptr<test_support::SshdPeer> sshd;
        std::unique_ptr<PeerProcess> ssh;
        std::string error;

        Peers() {
            try {
                start();
            } catch (const std::exception& e) {
                error = e.what();
            }
        }

        void start() {
            const fs::path d = dir.path();
            // sshd first: it picks its own port, which the probes below then cannot hand out again.
            test_support::SshdPeer::Options sshdOptions;
            sshdOptions.config = {"LogLevel INFO", "AllowTcpForwarding yes"};
            sshd = std::make_unique<test_support::SshdPeer>(sshdOptions);
            // tinyproxy and microsocks must be told their ports: each starts again on another when
            // another program took its port first.
            std::tie(tinyproxy, tinyproxyPort) = test_support::startOnFreePort(
                "tinyproxy",
                [&](int port) {
                    test_support::writeTextFile(d / "tinyproxy.conf",
                                                "Port " + std::to_string(port) +
                                                    "\nListen 127.0.0.1\nTimeout 600\nMaxClients 20\n"
                                                    "LogLevel Warning\nBasicAuth " +
                                                    PROXY_USER + " " + PROXY_PASSWORD + "\nConnectPort " +
                                                    std::to_string(echo.port()) + "\nAllow 127.0.0.1\n");
                    return "tinyproxy -d -c " + (d / "tinyproxy.conf").string();
                },
                d);
            std::tie(microsocks, microsocksPort) = test_support::startOnFreePort(
                "microsocks",
                [&](int port) {
                    return "microsocks -i 127.0.0.1 -p " + std::to_string(port) + " -u " + PROXY_USER + " -P " +
                           PROXY_PASSWORD;
                },
                d);
            socksPort = freePorts(1)[0];
            // Another test program's peer may have taken the chosen port meanwhile, and would then
            // answer in place of our `ssh -D`: checked, and retried on another port.
            for (int attempt = 0; attempt < 5; ++attempt) {
                ssh = std::make_unique<PeerProcess>(
                    "ssh",
                    "ssh -v -F /dev/null -N -D 127.0.0.1:" + std::to_string(socksPort) +
                        " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                        " -o ExitOnForwardFailure=yes -i " +
                        sshd->userKeyPath().string() + " -p " + std::to_string(sshd->port()) + " " + sshd->userName() +
                        "@127.0.0.1",
                    d);
                if (forwardsOn(socksPort, *ssh)) return;
                ssh->stop();
                socksPort = freePorts(1)[0];
            }
            throw platform::IOException("ssh -D does not serve SOCKS on a port of its own");
        }
        ~Peers() {
            // Clients before servers: ssh before sshd.
            for (auto* p : {&ssh, &microsocks, &tinyproxy}) {
                if (*p) (*p)->stop();
            }
            if (sshd) sshd->stop();
        }
    };

    static std::unique_ptr<Peers> peers;
    SshEngine engine;
    std::vector<std::unique_ptr<TestContext>> contexts;  // outlive the connections made with them
};

std::unique_ptr<EngineInteropTest::Peers> EngineInteropTest::peers;

TEST_F(EngineInteropTest, Direct) {
    moveStream(proxyContext(ProxyType::NONE, 0), peers->echo.port());
}

TEST_F(EngineInteropTest, HttpConnectThroughTinyproxyWithBasicAuthentication) {
    // tinyproxy hands on the echo service's banner in the same read as its reply.
    moveStream(proxyContext(ProxyType::HTTP, peers->tinyproxyPort, PROXY_USER, PROXY_PASSWORD), peers->tinyproxyPort);
}

TEST_F(EngineInteropTest, Socks5ThroughMicrosocksWithUserNameAndPassword) {
    moveStream(proxyContext(ProxyType::SOCKS5, peers->microsocksPort, PROXY_USER, PROXY_PASSWORD),
               peers->microsocksPort);
}

TEST_F(EngineInteropTest, Socks4ThroughSshDynamicForwarding) {
    moveStream(proxyContext(ProxyType::SOCKS4, peers->socksPort), peers->socksPort);
}

TEST_F(EngineInteropTest, Socks5ThroughSshDynamicForwarding) {
    moveStream(proxyContext(ProxyType::SOCKS5, peers->socksPort), peers->socksPort);
}

TEST_F(EngineInteropTest, WrongProxyCredentialsFailTheConnectWithoutShowingThePassword) {
    const std::string wrong = "not-the-pass";
    std::string http = connectFailure(proxyContext(ProxyType::HTTP, peers->tinyproxyPort, PROXY_USER, wrong));
    // tinyproxy answers a CONNECT with wrong credentials with 401, not 407.
    EXPECT_EQ(http.rfind("Invalid HTTP proxy response! HTTP/1.0 40", 0), 0u) << http;
    std::string socks = connectFailure(proxyContext(ProxyType::SOCKS5, peers->microsocksPort, PROXY_USER, wrong));
    EXPECT_EQ(socks.rfind("SOCKS5 server rejected the user name and password", 0), 0u) << socks;
    for (const auto& text : {http, socks})
        EXPECT_EQ(text.find(wrong), std::string::npos);

    // Nothing was registered for the failed connects.
    auto pool = engine.getTransferPool();
    ASSERT_TRUE(pool);
    for (const auto& thread : pool->getThreads())
        EXPECT_EQ(thread->getThreadLoad(), 0);
}

}  // namespace
}  // namespace brenlow::nio
