// The callback client against a stand-in callback server on 127.0.0.1 (tests/scripts/
// callback_peer.py): paramiko plays the SSH client on the node's outbound connection and
// authenticates with the mutual-key method, or misbehaves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "callback/client/CallbackClient.h"
#include "callback/client/CallbackSession.h"
#include "callback/client/CallbackTestSupport.h"
#include "common/policy/IPPolicy.h"
#include "server/DefaultServerChannelFactory.h"
#include "server/SshServerContext.h"

namespace callback::client {
namespace {

using namespace std::chrono_literals;
using test_support::CallbackPeer;

class CallbackClientTest : public CallbackTestBase {};

TEST_F(CallbackClientTest, MutualKeyLinkAnnouncesItselfAndJoinsTheConnectedSet) {
    CallbackPeer peer(peerOptions("mutual"));
    auto client = newClient();
    auto session = client->start(configuration(peer.port()));

    ASSERT_TRUE(peer.awaitLog("authenticated n=1 method=mutual-key-auth@tolvane.com")) << peer.log();
    ASSERT_TRUE(awaitTrue([&] { return client->isConnected(); })) << nodeLog();
    const std::string p = ":" + std::to_string(peer.port());

    // The node proved its key, named itself with its user name unsanitised, and told its memo.
    EXPECT_NE(peer.log().find("node_verified n=1 ok=1"), std::string::npos);
    EXPECT_NE(peer.log().find("remote_version n=1 version=SSH-2.0-CallbackClient_" + USER + "\n"), std::string::npos)
        << peer.log();
    ASSERT_TRUE(peer.awaitLog("global_request n=1 name=memo@tolvane.com want_reply=0")) << peer.log();
    EXPECT_NE(peer.log().find("memo=" + MEMO + "\n"), std::string::npos) << peer.log();

    EXPECT_EQ(client->getConnections(), std::set<std::shared_ptr<CallbackSession>>{session});
    ASSERT_TRUE(awaitNodeLog("Client is connected to 127.0.0.1" + p));
    expectInOrder({"Starting client " + USER + " to connect to ssh-ed25519 ", "Connecting to 127.0.0.1" + p,
                   "Callback ", " registering with memo " + MEMO, "Client is connected to 127.0.0.1" + p});

    client->stop(session);
    EXPECT_TRUE(awaitNodeLog("Callback to 127.0.0.1" + p + " has been stopped")) << nodeLog();
    EXPECT_TRUE(peer.awaitLog("closed n=1 by=node")) << peer.log();
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(client->getConnections().empty());
    expectInOrder({"Client is connected to 127.0.0.1" + p, "Stopping callback client",
                   "Connection disconnected from 127.0.0.1" + p, "Callback to 127.0.0.1" + p + " has been stopped"});
    // Usually "false": the disconnect has only been queued. The stopping thread and the session's
    // own thread write their lines side by side, so this one may come before or after the
    // session's "Connection disconnected".
    expectInOrder({"Stopping callback client", "Callback client has disconnected ["});
    EXPECT_EQ(countNodeLog("Will reconnect"), 0u);
    client->close();
    EXPECT_FALSE(peer.log().find("accepted n=2") != std::string::npos) << "a stopped session dialled again";
}

std::size_t entriesOf(const char* directory) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
        ++count;
    return count;
}
std::size_t openFiles() {
    return entriesOf("/proc/self/fd");
}
// The names of the process's threads but those of the library's shared executor, a pool that
// grows with the load of every connection in the process and lets idle threads go by itself.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name = test_support::readTextFile(entry.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (!name.starts_with("brenlow-executo")) names.push_back(name);
    }
    return names;
}
std::size_t threads() {
    return threadNames().size();
}
std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += name + " ";
    return text;
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST_F(CallbackClientTest, ALostLinkIsDialledAgainAfterThePause) {
    CallbackPeer peer(peerOptions("mutual"));
    auto client = newClient();
    auto session = client->start(configuration(peer.port()));
    ASSERT_TRUE(peer.awaitLog("authenticated n=1")) << peer.log();
    ASSERT_TRUE(awaitTrue([&] { return client->isConnected(); }));

    const auto dropped = std::chrono::steady_clock::now();
    peer.drop();
    ASSERT_TRUE(peer.awaitLog("accepted n=2")) << nodeLog();
    EXPECT_GE(since(dropped), 900ms) << "the pause was not kept";
    ASSERT_TRUE(peer.awaitLog("authenticated n=2")) << peer.log();
    ASSERT_TRUE(awaitTrue([&] { return client->getConnections().size() == 1; }));
    const std::string p = ":" + std::to_string(peer.port());
    expectInOrder({"Client is connected to 127.0.0.1" + p, "Connection disconnected from 127.0.0.1" + p,
                   "Will reconnect to 127.0.0.1" + p + " in 1 seconds", "Connecting to 127.0.0.1" + p,
                   "Client is connected to 127.0.0.1" + p});
    const auto closing = std::chrono::steady_clock::now();
    client->close();
    EXPECT_LT(since(closing), 2000ms);
    EXPECT_TRUE(peer.awaitLog("closed n=2 by=node")) << peer.log();
}

// The link's own pause, in real time: a refused dial, five seconds, the next dial; closing the
// client during the pause ends the loop at once and without another line. The first failure is
// one WARN line; the second attempt's lines are DEBUG.
TEST_F(CallbackClientTest, ARefusedDialIsLoggedAndRetriedFiveSecondsLater) {
    EXPECT_EQ(CallbackClient::Timing{}.reconnectDelay, 5000ms);
    EXPECT_EQ(CallbackClient::Timing{}.authenticationTimeout, 30000ms);
    EXPECT_EQ(CallbackClient::Timing{}.statusInterval, 60000ms);
    auto& context = common::logger::Log::getDefaultContext();
    context.reset();
    context.enableFile(common::logger::Level::DEBUG, logFile(), 1, 100'000'000);
    const test_support::ClosedPort refusing;
    const int port = refusing.port();
    const std::string p = ":" + std::to_string(port);
    auto client = newClient(CallbackClient::Timing{});
    client->start(configuration(port));

    ASSERT_TRUE(awaitNodeLog("Will reconnect to 127.0.0.1" + p + " in 5 seconds")) << nodeLog();
    const auto paused = std::chrono::steady_clock::now();
    expectInOrder({"   INFO - Connecting to 127.0.0.1" + p, "   WARN - Connection failed to 127.0.0.1" + p + ".",
                   "   INFO - Connection disconnected from 127.0.0.1" + p,
                   "   INFO - Will reconnect to 127.0.0.1" + p});
    ASSERT_TRUE(awaitTrue([&] { return countNodeLog("Connecting to 127.0.0.1" + p) == 2; }, 10s)) << nodeLog();
    EXPECT_GE(since(paused), 4500ms);
    ASSERT_TRUE(awaitTrue([&] { return countNodeLog("Will reconnect to") == 2; }));
    EXPECT_EQ(countNodeLog("  DEBUG - Connecting to 127.0.0.1" + p), 1u) << nodeLog();

    const auto closing = std::chrono::steady_clock::now();
    client->close();
    EXPECT_LT(since(closing), 2000ms);
    EXPECT_EQ(countNodeLog("Connecting to"), 2u);
    EXPECT_EQ(countNodeLog("has been stopped"), 0u);
    EXPECT_EQ(countNodeLog(" WARN - "), 1u) << nodeLog();
    EXPECT_EQ(countNodeLog("ERROR"), 0u) << nodeLog();
    EXPECT_FALSE(client->isConnected());
}

// What an embedding's status log takes: the link's changes of state, nothing per attempt.
class StatusCapture : public common::logger::LoggerContext {
public:
    struct Line {
        common::logger::Level level;
        std::string text;
        std::chrono::steady_clock::time_point at;
    };
    void close() override {}
    bool isLogging(common::logger::Level) override { return true; }
    void log(common::logger::Level level, std::string_view message, std::exception_ptr,
             std::span<const std::string> args) override {
        std::string text(message);
        for (const std::string& arg : args)
            if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, arg);
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::move(text), std::chrono::steady_clock::now()});
    }
    void newline() override {}
    void raw(common::logger::Level, std::string_view) override {}
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const Line& line : lines())
            if (line.text.find(text) != std::string::npos) ++n;
        return n;
    }
    std::string dump() const {
        std::string out;
        for (const Line& line : lines())
            out += std::string(common::logger::levelName(line.level)) + " " + line.text + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// While nothing answers, the status log gets one WARN for the first failure, then one line per
// status interval however many attempts fail in it; the library log gets each attempt's lines at
// DEBUG only, so at INFO it too shows the first attempt alone.
TEST_F(CallbackClientTest, ALinkThatStaysDownIsToldOnceAndThenAtMostOncePerInterval) {
    CallbackClient::Timing timing;
    timing.reconnectDelay = 100ms;
    timing.statusInterval = 1000ms;
    auto client = newClient(timing);
    auto status = std::make_shared<StatusCapture>();
    client->setStatusLog(status);
    const test_support::ClosedPort refusing;
    const int port = refusing.port();
    const std::string p = ":" + std::to_string(port);
    const auto started = std::chrono::steady_clock::now();
    client->start(configuration(port));
    ASSERT_TRUE(awaitTrue([&] { return status->count("Still reconnecting") >= 2; })) << status->dump();
    client->close();
    const auto elapsed = since(started);

    const auto lines = status->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, common::logger::Level::WARN);
    EXPECT_EQ(lines[0].text.rfind("Connection failed to 127.0.0.1" + p + ". connect 127.0.0.1" + p, 0), 0u)
        << status->dump();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, common::logger::Level::INFO) << status->dump();
        EXPECT_EQ(lines[i].text.rfind("Still reconnecting to 127.0.0.1" + p + ": ", 0), 0u) << status->dump();
        EXPECT_GE(lines[i].at - lines[i - 1].at, 900ms) << status->dump();
    }
    EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(elapsed / 1000ms)) << status->dump();
    // Many attempts were made, yet the library log at INFO shows the first one only.
    EXPECT_EQ(countNodeLog("Connecting to 127.0.0.1" + p), 1u) << nodeLog();
    EXPECT_EQ(countNodeLog("Will reconnect to"), 1u) << nodeLog();
    EXPECT_EQ(countNodeLog("ERROR"), 0u) << nodeLog();
}

// A link that comes up is told at INFO, its loss once at WARN, and the link up again at INFO.
TEST_F(CallbackClientTest, ALostLinkIsToldOnceAndItsReturnToo) {
    CallbackPeer peer(peerOptions("mutual"));
    auto client = newClient();
    auto status = std::make_shared<StatusCapture>();
    client->setStatusLog(status);
    client->start(configuration(peer.port()));
    ASSERT_TRUE(awaitTrue([&] { return status->count("Client is connected") == 1; })) << status->dump();
    peer.drop();
    ASSERT_TRUE(peer.awaitLog("authenticated n=2")) << peer.log();
    ASSERT_TRUE(awaitTrue([&] { return status->count("Client is connected") == 2; })) << status->dump();
    client->close();
    const std::string p = ":" + std::to_string(peer.port());
    const auto lines = status->lines();
    ASSERT_EQ(lines.size(), 3u) << status->dump();
    EXPECT_EQ(lines[0].level, common::logger::Level::INFO);
    EXPECT_EQ(lines[0].text, "Client is connected to 127.0.0.1" + p);
    EXPECT_EQ(lines[1].level, common::logger::Level::WARN);
    EXPECT_EQ(lines[1].text, "Connection disconnected from 127.0.0.1" + p);
    EXPECT_EQ(lines[2].level, common::logger::Level::INFO);
    EXPECT_EQ(lines[2].text, "Client is connected to 127.0.0.1" + p);
}

TEST_F(CallbackClientTest, WithoutReconnectASessionEndsAfterOneAttempt) {
    const test_support::ClosedPort refusingOnce, refusingTwice;
    const std::vector<int> ports = {refusingOnce.port(), refusingTwice.port()};
    auto client = newClient();
    auto once = configuration(ports[0]);
    once.reconnect = false;
    client->start(once);
    // One worker runs the loops one after the other: the second dials only once the first ended.
    auto second = configuration(ports[1]);
    second.reconnect = false;
    client->start(second);
    ASSERT_TRUE(awaitNodeLog("Connection disconnected from 127.0.0.1:" + std::to_string(ports[1]))) << nodeLog();
    client->close();
    EXPECT_EQ(countNodeLog("Connecting to 127.0.0.1:" + std::to_string(ports[0])), 1u);
    EXPECT_EQ(countNodeLog("Will reconnect"), 0u);
}

class ClosingListener : public ICallbackClient::CallbackClientListener {
public:
    explicit ClosingListener(CallbackClient*& client) : client_(client) {}
    void onConfigureContext(server::SshServerContext&, const CallbackConfiguration&) override { client_->close(); }

private:
    CallbackClient*& client_;
};

TEST_F(CallbackClientTest, MisuseIsRefused) {
    auto client = newClient();
    const test_support::ClosedPort refusing;
    const int port = refusing.port();
    auto noPeerKey = configuration(port);
    noPeerKey.serverPublicKey = nullptr;
    EXPECT_THROW(client->start(noPeerKey), platform::NullPointerException);
    auto halfPair = configuration(port);
    halfPair.localKeyPair.setPrivateKey(nullptr);
    EXPECT_THROW(client->start(halfPair), platform::NullPointerException);

    // A listener closing its own client would wait for itself: refused, and the attempt fails.
    CallbackClient* self = client.get();
    client->addListener(std::make_shared<ClosingListener>(self));
    auto once = configuration(port);
    once.reconnect = false;
    client->start(once);
    EXPECT_TRUE(awaitNodeLog("cannot be closed from its own worker thread")) << nodeLog();
    client->close();
    EXPECT_THROW(client->start(configuration(port)), platform::IllegalStateException);
}

// With DEBUG on, the failure is attached to the line instead of its message being appended.
TEST_F(CallbackClientTest, WithDebugOnAFailedDialCarriesTheFailure) {
    auto& context = common::logger::Log::getDefaultContext();
    context.reset();
    context.enableFile(common::logger::Level::DEBUG, logFile(), 1, 100'000'000);
    const test_support::ClosedPort refusing;
    const int port = refusing.port();
    auto client = newClient();
    auto config = configuration(port);
    config.reconnect = false;
    client->start(config);
    ASSERT_TRUE(awaitNodeLog("Connection disconnected from 127.0.0.1:" + std::to_string(port))) << nodeLog();
    client->close();
    EXPECT_NE(nodeLog().find("Connection failed to 127.0.0.1:" + std::to_string(port) + ".\n"), std::string::npos)
        << nodeLog();
}

// A dial that hangs (the server's accept queue is full, so the kernel never answers): close waits
// at most the connect time-out, and the engine and the worker are gone afterwards.
TEST_F(CallbackClientTest, CloseWhileADialHangsEndsWithinTheConnectTimeout) {
    CallbackPeer blackhole(peerOptions("blackhole"));
    const std::size_t threadsBefore = threads();
    // A pause far longer than the time-out keeps a close that waited for the next dial far from
    // one that ends with the first.
    CallbackClient::Timing timing = fast();
    timing.reconnectDelay = 10000ms;
    auto client = newClient(timing);
    auto config = configuration(blackhole.port());
    config.connectTimeout = 3000;
    client->start(config);
    ASSERT_TRUE(awaitNodeLog("Connecting to 127.0.0.1:" + std::to_string(blackhole.port())));
    // The dial, and its time-out, began before the line was seen.
    const auto dialling = std::chrono::steady_clock::now();

    client->close();
    // Measured from the dial's start, where its time-out starts too: a close that waited past the
    // time-out would also wait for the pause and the next dial (13 s after the start), or for the
    // kernel's own connect time-out (minutes). The 6 s above the time-out are for a loaded machine.
    EXPECT_LT(since(dialling), std::chrono::milliseconds(config.connectTimeout) + 6000ms);
    EXPECT_EQ(countNodeLog("Client is connected"), 0u);
    EXPECT_EQ(countNodeLog("Will reconnect"), 0u) << nodeLog();
    EXPECT_TRUE(awaitTrue([&] { return threads() <= threadsBefore; })) << threads() << " > " << threadsBefore;
}

// A stop before the connect request exists only sets the flag; the attempt then gives up its
// link instead of bringing it up, and the loop ends.
TEST_F(CallbackClientTest, StopWhileDiallingEndsTheSessionOnceTheDialReturns) {
    CallbackPeer blackhole(peerOptions("blackhole"));
    auto client = newClient();
    auto config = configuration(blackhole.port());
    config.connectTimeout = 1500;
    auto session = client->start(config);
    const std::string p = ":" + std::to_string(blackhole.port());
    ASSERT_TRUE(awaitNodeLog("Connecting to 127.0.0.1" + p));
    EXPECT_EQ(session->stop(), nullptr);
    EXPECT_TRUE(awaitNodeLog("Callback to 127.0.0.1" + p + " has been stopped")) << nodeLog();
    EXPECT_EQ(countNodeLog("Will reconnect"), 0u);
    client->close();
}

// Accepted but silent peers: close and stop end the wait for authentication at once.
TEST_F(CallbackClientTest, CloseAndStopEndAnAttemptWaitingForAStalledPeer) {
    for (bool viaStop : {false, true}) {
        SCOPED_TRACE(viaStop ? "stop" : "close");
        CallbackPeer peer(peerOptions("stall"));
        auto client = newClient(CallbackClient::Timing{});
        auto session = client->start(configuration(peer.port()));
        ASSERT_TRUE(peer.awaitLog("accepted n=1"));
        ASSERT_TRUE(awaitTrue([&] { return session->getConnection() != nullptr; }));

        const auto stopping = std::chrono::steady_clock::now();
        if (viaStop) {
            client->stop(session);
            EXPECT_TRUE(awaitNodeLog("has been stopped", 5s)) << nodeLog();
        }
        client->close();
        EXPECT_LT(since(stopping), 5000ms);
        EXPECT_TRUE(peer.awaitLog("closed n=1 by=node")) << peer.log();
        EXPECT_EQ(countNodeLog("Client is connected"), 0u);
    }
}

struct HostileCase {
    std::string mode;
    // What the stand-in server saw of the attempt, to show it went as far as it should.
    std::string seen;
};
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.mode;
}

class HostilePeerTest : public CallbackTestBase, public ::testing::WithParamInterface<HostileCase> {};

// Garbage after the identification line, a handshake that stalls before or after it, a wrong
// mutual-key answer, a method the node does not offer, no authentication at all: the node ends
// that attempt, its link closed by the node, and dials again.
TEST_P(HostilePeerTest, EndsOnlyThatAttempt) {
    CallbackPeer peer(peerOptions(GetParam().mode));
    auto client = newClient();
    client->start(configuration(peer.port()));
    ASSERT_TRUE(peer.awaitLog("closed n=1 by=node")) << peer.log() << nodeLog();
    EXPECT_NE(peer.log().find(GetParam().seen), std::string::npos) << peer.log();
    ASSERT_TRUE(peer.awaitLog("accepted n=2")) << peer.log() << nodeLog();
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(countNodeLog("Client is connected"), 0u);
    EXPECT_GE(countNodeLog("Connection disconnected from"), 1u);
    client->close();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HostilePeerTest,
    ::testing::Values(HostileCase{"garbage", "accepted n=1"}, HostileCase{"ident-only", "accepted n=1"},
                      HostileCase{"stall", "accepted n=1"}, HostileCase{"mutual-bad", "node_verified n=1 ok=1"},
                      HostileCase{"publickey", "auth_failed n=1"}, HostileCase{"none", "remote_version n=1"}),
    [](const auto& info) {
        std::string name = info.param.mode;
        std::erase(name, '-');
        return name;
    });

class ThrowingListener : public ICallbackClient::CallbackClientListener {
public:
    explicit ThrowingListener(bool inConfigure) : inConfigure_(inConfigure) {}
    void onConfigureContext(server::SshServerContext&, const CallbackConfiguration&) override {
        if (inConfigure_) throw std::runtime_error("listener refused the context");
    }
    void onClientStart(CallbackSession&, const std::shared_ptr<brenlow::ssh::Connection>&) override {
        if (!inConfigure_) throw std::runtime_error("listener refused the link");
    }

private:
    bool inConfigure_;
};

// A failing onClientStart leaves no link up and no session counted while the loop dials again.
TEST_F(CallbackClientTest, AListenerThatFailsEndsTheAttemptAndItsLink) {
    CallbackPeer peer(peerOptions("mutual"));
    auto client = newClient();
    client->addListener(std::make_shared<ThrowingListener>(false));
    client->start(configuration(peer.port()));
    const std::string p = ":" + std::to_string(peer.port());
    ASSERT_TRUE(peer.awaitLog("closed n=1 by=node")) << peer.log();
    EXPECT_TRUE(client->getConnections().empty());
    ASSERT_TRUE(awaitNodeLog("Connection failed to 127.0.0.1" + p + ". listener refused the link")) << nodeLog();
    ASSERT_TRUE(peer.awaitLog("accepted n=2"));
    client->close();

    // Failing while building the context: nothing is dialled.
    CallbackPeer untouched(peerOptions("mutual"));
    auto refusing = newClient();
    refusing->addListener(std::make_shared<ThrowingListener>(true));
    refusing->start(configuration(untouched.port()));
    ASSERT_TRUE(awaitNodeLog("Connection failed to 127.0.0.1:" + std::to_string(untouched.port()) +
                             ". listener refused the context"))
        << nodeLog();
    refusing->close();
    EXPECT_EQ(untouched.log().find("accepted"), std::string::npos);
}

// The transport refuses its own socket (here: the address is on the context's block list), so
// the connect request completes without success: the attempt ends quietly and dials again.
class BlockingListener : public ICallbackClient::CallbackClientListener {
public:
    void onConfigureContext(server::SshServerContext& context, const CallbackConfiguration&) override {
        const std::vector<std::string> blocked{"127.0.0.1"};
        context.getPolicy<common::policy::IPPolicy>()->setBlacklist(blocked);
    }
};

TEST_F(CallbackClientTest, AnUnsuccessfulConnectRequestEndsTheAttemptQuietly) {
    CallbackPeer peer(peerOptions("mutual"));
    auto client = newClient();
    client->addListener(std::make_shared<BlockingListener>());
    client->start(configuration(peer.port()));
    ASSERT_TRUE(peer.awaitLog("closed n=1 by=node")) << peer.log();
    ASSERT_TRUE(awaitTrue([&] { return countNodeLog("Will reconnect to") >= 1; })) << nodeLog();
    client->close();
    EXPECT_EQ(countNodeLog("ERROR"), 0u) << nodeLog();
    EXPECT_EQ(countNodeLog("Could not authenticate"), 0u);
    EXPECT_EQ(peer.log().find("authenticated"), std::string::npos);
}

class OrderListener : public ICallbackClient::CallbackClientListener {
public:
    OrderListener(std::vector<std::string>& calls, std::string name) : calls_(calls), name_(std::move(name)) {}
    void onConfigureContext(server::SshServerContext&, const CallbackConfiguration&) override {
        calls_.push_back("configure " + name_);
    }
    void onClientStart(CallbackSession& session, const std::shared_ptr<brenlow::ssh::Connection>&) override {
        // Called once the session is in the connected set.
        calls_.push_back("start " + name_ + (session.isStopped() ? " stopped" : ""));
    }

private:
    std::vector<std::string>& calls_;
    std::string name_;
};

TEST_F(CallbackClientTest, ListenersAreCalledLastAddedFirst) {
    CallbackPeer peer(peerOptions("mutual"));
    std::vector<std::string> calls;  // written on the worker only, read after close
    auto client = newClient();
    client->addListener(std::make_shared<OrderListener>(calls, "first"));
    client->addListener(std::make_shared<OrderListener>(calls, "second"));
    client->start(configuration(peer.port()));
    ASSERT_TRUE(awaitTrue([&] { return client->isConnected(); }));
    client->close();
    EXPECT_EQ(calls, (std::vector<std::string>{"configure second", "configure first", "start second", "start first"}));
}

// The general client grants nothing unless its caller does: no session (hence no subsystem), no
// direct-tcpip, no remote forwarding; a caller's channel factory opens sessions.
TEST_F(CallbackClientTest, NothingIsGrantedUnlessTheCallerGrantsIt) {
    auto options = peerOptions("mutual");
    const test_support::ClosedPort closed;
    options.tries = {"session", "direct-tcpip:127.0.0.1:" + std::to_string(closed.port()), "tcpip-forward:0"};
    {
        CallbackPeer peer(options);
        auto client = newClient();
        client->start(configuration(peer.port()));
        ASSERT_TRUE(peer.awaitLog("try n=1 what=tcpip-forward:0")) << peer.log();
        const std::string log = peer.log();
        for (const auto& what : options.tries)
            EXPECT_NE(log.find("try n=1 what=" + what + " ok=0"), std::string::npos) << log;
        client->close();
    }
    options.tries = {"session"};
    CallbackPeer peer(options);
    auto client = newClient();
    client->setChannelFactory(std::make_shared<server::DefaultServerChannelFactory>());
    client->start(configuration(peer.port()));
    EXPECT_TRUE(peer.awaitLog("try n=1 what=session ok=1")) << peer.log();
    client->close();
}

// Twenty links lost in a row: each attempt's socket, transport and waits are gone before the
// next, so the process holds no more files or threads than after the first.
TEST_F(CallbackClientTest, TwentyDropsInARowLeakNoFileOrThread) {
    auto options = peerOptions("mutual");
    options.afterAuth = "close";
    CallbackPeer peer(options);
    auto timing = fast();
    timing.reconnectDelay = 50ms;
    const std::size_t filesBefore = openFiles();
    const std::size_t threadsBefore = threads();
    auto client = newClient(timing);
    client->start(configuration(peer.port()));
    const std::string p = ":" + std::to_string(peer.port());

    auto settledAfter = [&](int drops) {
        return awaitTrue([&] { return countNodeLog("Will reconnect to 127.0.0.1" + p) >= std::size_t(drops); });
    };
    ASSERT_TRUE(settledAfter(2)) << nodeLog();
    const std::size_t files = openFiles();
    const std::size_t tasks = threads();
    const auto names = threadNames();
    ASSERT_TRUE(settledAfter(22)) << nodeLog();
    EXPECT_TRUE(awaitTrue([&] { return openFiles() <= files; }, 5s)) << openFiles() << " > " << files;
    EXPECT_TRUE(awaitTrue([&] { return threads() <= tasks; }, 5s)) << joined(threadNames()) << "were " << joined(names);
    // Closing ends the engine's selector threads and the worker, and closes their files.
    client->close();
    EXPECT_TRUE(awaitTrue([&] { return threads() <= threadsBefore; }, 5s)) << joined(threadNames());
    EXPECT_TRUE(awaitTrue([&] { return openFiles() <= filesBefore; }, 5s)) << openFiles() << " > " << filesBefore;
}

}  // namespace
}  // namespace callback::client
