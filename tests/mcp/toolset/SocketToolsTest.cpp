#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/Refusal.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"
#include "support/EchoServer.h"
#include "support/SocketReads.h"

namespace mcp::toolset {
namespace {

using Clock = std::chrono::steady_clock;
using platform::InetAddress;
using platform::InetSocketAddress;
using platform::ServerSocketChannel;
using platform::SocketChannel;
using namespace std::chrono_literals;

std::string text(const CallToolResult& result) {
    return result.content.at(0)["text"].get<std::string>();
}

std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

using test_support::bytesOf;
using test_support::EchoServer;
using test_support::readExactly;

class SocketToolsTest : public ::testing::Test {
protected:
    CallToolResult call(const std::string& tool, const Json& arguments) {
        return McpToolset::handlers().at(tool)(arguments, registry_);
    }

    // A call that must succeed; answers its structured result.
    Json okCall(const std::string& tool, const Json& arguments) {
        CallToolResult result = call(tool, arguments);
        EXPECT_FALSE(result.isError) << tool << ": " << text(result);
        return result.structuredContent.value_or(Json::object());
    }

    // socket_open to a listener of the test's own, and the end the test plays.
    std::pair<std::string, std::shared_ptr<SocketChannel>> connectedPair() {
        const Json opened = okCall("socket_open", Json{{"host", "127.0.0.1"}, {"port", peerListener_->getLocalPort()}});
        auto peer = peerListener_->accept();
        return {opened["socketHandle"].get<std::string>(), peer};
    }

    std::size_t registeredSocketsAndListeners() const {
        const Json snapshot = registry_.snapshot();
        return snapshot["socket"].size() + snapshot["socketlistener"].size();
    }

    support::HandleRegistry registry_;
    std::shared_ptr<ServerSocketChannel> peerListener_ =
        ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
};

TEST_F(SocketToolsTest, OpenWriteReadStatusAndCloseAgainstAnEchoServer) {
    EchoServer echo;
    const Json opened = okCall("socket_open", Json{{"host", "127.0.0.1"},
                                                   {"port", echo.port()},
                                                   {"connectTimeoutMs", 2000},
                                                   {"options", Json{{"tcpNoDelay", true}, {"keepAlive", "TRUE"}}}});
    EXPECT_EQ(keysOf(opened),
              (std::vector<std::string>{"socketHandle", "host", "port", "connected", "localAddress", "localPort"}));
    const std::string id = opened["socketHandle"];
    EXPECT_EQ(id.rfind("socket-", 0), 0u);
    EXPECT_EQ(opened["host"], "127.0.0.1");
    EXPECT_EQ(opened["port"], echo.port());
    EXPECT_EQ(opened["connected"], true);
    EXPECT_EQ(opened["localAddress"], "127.0.0.1");
    auto socket = registry_.socket(id);
    ASSERT_TRUE(socket);
    EXPECT_EQ(opened["localPort"], socket->getLocalAddress().port);
    EXPECT_TRUE(socket->getTcpNoDelay());
    EXPECT_TRUE(socket->getKeepAlive());

    const Json written = okCall("socket_write", Json{{"socketHandle", id}, {"data", "héllo\n"}});
    EXPECT_EQ(written["bytesWritten"], 7);
    EXPECT_EQ(written["socketHandle"], id);
    const Json read = okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 2000}});
    EXPECT_EQ(keysOf(read),
              (std::vector<std::string>{"socketHandle", "bytesRead", "timedOut", "eof", "data", "encoding"}));
    EXPECT_EQ(read["data"], "héllo\n");
    EXPECT_EQ(read["bytesRead"], 7);
    EXPECT_EQ(read["timedOut"], false);
    EXPECT_EQ(read["eof"], false);
    EXPECT_EQ(read["encoding"], "utf-8");

    // Base64 both ways: padded and unpadded text send the same two bytes.
    EXPECT_EQ(okCall("socket_write", Json{{"socketHandle", id}, {"data", "AAE="}, {"base64", true}})["bytesWritten"],
              2);
    EXPECT_EQ(okCall("socket_write", Json{{"socketHandle", id}, {"data", "AAE"}, {"base64", "true"}})["bytesWritten"],
              2);
    std::string echoed;  // bytes 0 and 1 are text as well, so pieces can simply be joined
    for (int i = 0; i < 20 && echoed.size() < 4; ++i)
        echoed += okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 1000}})["data"].get<std::string>();
    EXPECT_EQ(echoed, std::string("\0\1\0\1", 4));

    const Json status = okCall("socket_status", Json{{"socketHandle", id}});
    EXPECT_EQ(keysOf(status),
              (std::vector<std::string>{"socketHandle", "connected", "closed", "inputShutdown", "outputShutdown",
                                        "localAddress", "localPort", "remoteAddress", "remotePort"}));
    EXPECT_EQ(status["connected"], true);
    EXPECT_EQ(status["closed"], false);
    EXPECT_EQ(status["inputShutdown"], false);
    EXPECT_EQ(status["outputShutdown"], false);
    EXPECT_EQ(status["localPort"], opened["localPort"]);
    EXPECT_EQ(status["remoteAddress"], "127.0.0.1");
    EXPECT_EQ(status["remotePort"], echo.port());

    EXPECT_FALSE(call("socket_close", Json{{"socketHandle", id}}).isError);
    EXPECT_FALSE(socket->isOpen());
    for (const auto& [tool, arguments] :
         std::vector<std::pair<std::string, Json>>{{"socket_read", Json{{"socketHandle", id}}},
                                                   {"socket_write", Json{{"socketHandle", id}, {"data", "x"}}},
                                                   {"socket_status", Json{{"socketHandle", id}}},
                                                   {"socket_set_options", Json{{"socketHandle", id}}}}) {
        CallToolResult closed = call(tool, arguments);
        EXPECT_TRUE(closed.isError) << tool;
        EXPECT_EQ(text(closed), "Unknown socketHandle: " + id) << tool;
    }
}

TEST_F(SocketToolsTest, ReadOutcomesAndTheSocketsOwnTimeOutStaysPut) {
    auto [id, peer] = connectedPair();
    auto socket = registry_.socket(id);
    okCall("socket_set_options", Json{{"socketHandle", id}, {"options", Json{{"soTimeoutMs", 5000}}}});
    ASSERT_EQ(socket->getReadTimeout(), 5000);

    // Nothing there: the wait passes and the socket's time-out is as it was.
    auto start = Clock::now();
    Json idle = okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 100}});
    EXPECT_GE(Clock::now() - start, 90ms);
    EXPECT_LT(Clock::now() - start, 2000ms);
    EXPECT_EQ(idle["bytesRead"], 0);
    EXPECT_EQ(idle["timedOut"], true);
    EXPECT_EQ(idle["eof"], false);
    EXPECT_EQ(idle["data"], "");
    EXPECT_EQ(socket->getReadTimeout(), 5000);

    // A wait of 0 or less only looks at what is there; it never blocks.
    for (int waitMs : {0, -1, -5000}) {
        start = Clock::now();
        Json now = okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", waitMs}});
        EXPECT_LT(Clock::now() - start, 1000ms) << waitMs;
        EXPECT_EQ(now["bytesRead"], 0) << waitMs;
        EXPECT_EQ(now["timedOut"], true) << waitMs;
    }
    peer->writeFully(bytesOf("abcde"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 0}, {"maxBytes", 3}})["data"], "abc");
    start = Clock::now();
    Json rest = okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 5000}});
    EXPECT_LT(Clock::now() - start, 1000ms);  // answers as soon as bytes are there
    EXPECT_EQ(rest["data"], "de");
    EXPECT_EQ(rest["bytesRead"], 2);

    // The peer ends its side: end of stream, and the handle still knows its remote end.
    peer->writeFully(bytesOf("fg"));
    peer->close();
    EXPECT_EQ(okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 2000}})["data"], "fg");
    Json eof = okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 2000}});
    EXPECT_EQ(eof["bytesRead"], 0);
    EXPECT_EQ(eof["eof"], true);
    EXPECT_EQ(eof["timedOut"], false);
    const Json status = okCall("socket_status", Json{{"socketHandle", id}});
    EXPECT_EQ(status["remotePort"], peerListener_->getLocalPort());
    EXPECT_EQ(socket->getReadTimeout(), 5000);
}

TEST_F(SocketToolsTest, MaxBytesIsBoundedOnBothSides) {
    auto [id, peer] = connectedPair();
    struct Case {
        Json maxBytes;
        const char* error;  // null: a normal result
    };
    constexpr const char* RANGE = "maxBytes must be an integer between 1 and 1048576";
    for (const Case& c : std::vector<Case>{{0, RANGE},
                                           {-3, RANGE},
                                           {1048577, RANGE},
                                           {2147483647, RANGE},
                                           {4294967297LL, RANGE},
                                           {1048576, nullptr},
                                           {1, nullptr}}) {
        const Json arguments{{"socketHandle", id}, {"maxBytes", c.maxBytes}, {"waitMs", 0}};
        if (c.error) {
            const test::Refusal refusal = test::refusalOf([&] { return call("socket_read", arguments); });
            EXPECT_TRUE(refusal.thrown) << c.maxBytes.dump();
            EXPECT_EQ(refusal.message, c.error);
        } else {
            EXPECT_FALSE(call("socket_read", arguments).isError) << c.maxBytes.dump();
        }
    }
    // An unknown handle is named before the size is judged.
    EXPECT_EQ(text(call("socket_read", Json{{"socketHandle", "socket-nope"}, {"maxBytes", 0}})),
              "Unknown socketHandle: socket-nope");
}

TEST_F(SocketToolsTest, ACharacterCutAtMaxBytesWaitsForTheNextRead) {
    auto [id, peer] = connectedPair();
    // "a", "é" (C3 A9), "€" (E2 82 AC), "z".
    peer->writeFully(
        bytesOf("a\xC3\xA9\xE2\x82\xAC"
                "z"));
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> pieces;
    std::string joined;
    for (int i = 0; i < 8 && joined != "aé€z"; ++i) {
        const Json part = okCall("socket_read", Json{{"socketHandle", id}, {"maxBytes", 2}, {"waitMs", 500}});
        const std::string data = part["data"];
        EXPECT_EQ(part["bytesRead"], data.size());
        EXPECT_EQ(data.find("\xEF\xBF\xBD"), std::string::npos) << "replacement character in piece " << i;
        pieces.push_back(data);
        joined += data;
    }
    EXPECT_EQ(joined, "aé€z");
    EXPECT_EQ(pieces.front(), "a");  // the é's first byte is held back, not replaced

    // A held byte goes out first in Base64 too, and at end of stream nothing is held any more.
    peer->writeFully(bytesOf("\xC3"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 500}})["data"], "");
    peer->writeFully(bytesOf("\xA9"));
    std::this_thread::sleep_for(50ms);
    const Json raw = okCall("socket_read", Json{{"socketHandle", id}, {"base64", true}, {"waitMs", 500}});
    EXPECT_EQ(raw["data"], "w6k=");
    EXPECT_EQ(raw["bytesRead"], 2);

    peer->writeFully(bytesOf("\xE2\x82"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 500}})["data"], "");
    peer->close();
    const Json last = okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 2000}});
    EXPECT_EQ(last["eof"], true);
    EXPECT_EQ(last["bytesRead"], 2);
    EXPECT_EQ(last["data"].get<std::string>().rfind("\xEF\xBF\xBD", 0), 0u);  // it can never complete now
    EXPECT_EQ(okCall("socket_read", Json{{"socketHandle", id}, {"waitMs", 2000}})["bytesRead"], 0);
}

TEST_F(SocketToolsTest, WriteSendsBlankDataAndRefusesBadBase64) {
    auto [id, peer] = connectedPair();
    for (const char* data : {"\n", " ", "\t \r\n", ""}) {
        const Json written = okCall("socket_write", Json{{"socketHandle", id}, {"data", data}, {"flush", false}});
        EXPECT_EQ(written["bytesWritten"], std::string(data).size());
    }
    EXPECT_EQ(readExactly(*peer, 6), "\n \t \r\n");

    struct Base64Case {
        const char* data;
        std::string sent;  // empty with an error
    };
    for (const Base64Case& c : std::vector<Base64Case>{{"AA==", std::string("\0", 1)},
                                                       {"AAE", std::string("\0\1", 2)},
                                                       {"AAEC", std::string("\0\1\2", 3)},
                                                       {"AAE\n", ""},
                                                       {"AA E=", ""},
                                                       {"A", ""},
                                                       {"AAE=A", ""},
                                                       {"AA-_", ""},
                                                       {"AAA==", ""}}) {
        CallToolResult result = call("socket_write", Json{{"socketHandle", id}, {"data", c.data}, {"base64", true}});
        if (c.sent.empty()) {
            EXPECT_TRUE(result.isError) << c.data;
            EXPECT_EQ(text(result).rfind("socket_write failed: ", 0), 0u) << text(result);
        } else {
            ASSERT_FALSE(result.isError) << c.data << ": " << text(result);
            EXPECT_EQ(readExactly(*peer, c.sent.size()), c.sent) << c.data;
        }
    }

    // A write to a peer that has gone fails as a tool error, not an escape.
    peer->close();
    std::string failure;
    for (int i = 0; i < 50 && failure.empty(); ++i) {
        CallToolResult result = call("socket_write", Json{{"socketHandle", id}, {"data", std::string(65536, 'x')}});
        if (result.isError) failure = text(result);
    }
    EXPECT_EQ(failure.rfind("socket_write failed: ", 0), 0u) << failure;
}

TEST_F(SocketToolsTest, SetOptionsChangesOnlyWhatIsGiven) {
    auto [id, peer] = connectedPair();
    auto socket = registry_.socket(id);
    socket->setTcpNoDelay(true);
    const Json none = okCall("socket_set_options", Json{{"socketHandle", id}});
    EXPECT_EQ(none["updated"], true);
    EXPECT_EQ(none["socketHandle"], id);
    EXPECT_TRUE(socket->getTcpNoDelay());

    okCall("socket_set_options", Json{{"socketHandle", id}, {"options", Json{{"lingerSeconds", 5}}}});
    EXPECT_EQ(socket->getSoLinger(), 5);
    okCall("socket_set_options", Json{{"socketHandle", id}, {"options", Json{{"lingerSeconds", -1}}}});
    EXPECT_EQ(socket->getSoLinger(), -1);

    CallToolResult refused =
        call("socket_set_options",
             Json{{"socketHandle", id}, {"options", Json{{"keepAlive", true}, {"sendBufferSize", 0}}}});
    EXPECT_EQ(text(refused), "socket_set_options failed: negative send size");
    EXPECT_TRUE(socket->getKeepAlive());  // applied before the refusal
}

TEST_F(SocketToolsTest, ListenAcceptAndTimeOut) {
    const Json opened = okCall("socket_listen_open", Json{{"bindPort", 0}, {"options", Json{{"soTimeoutMs", 3000}}}});
    EXPECT_EQ(keysOf(opened), (std::vector<std::string>{"socketListenerHandle", "bindAddress", "bindPort", "backlog"}));
    const std::string listenerId = opened["socketListenerHandle"];
    EXPECT_EQ(listenerId.rfind("socketlistener-", 0), 0u);
    EXPECT_EQ(opened["bindAddress"], "127.0.0.1");
    EXPECT_EQ(opened["backlog"], 50);
    const int port = opened["bindPort"];
    EXPECT_GT(port, 0);
    auto listener = registry_.socketListener(listenerId);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->getLocalPort(), port);
    EXPECT_EQ(listener->getAcceptTimeout(), 3000);

    // Nobody connects: a normal answer after the call's own wait; the listener's wait is untouched.
    auto start = Clock::now();
    const Json idle = okCall("socket_listen_accept", Json{{"socketListenerHandle", listenerId}, {"timeoutMs", 200}});
    EXPECT_GE(Clock::now() - start, 190ms);
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_EQ(
        idle.dump(),
        Json({{"socketListenerHandle", listenerId}, {"accepted", false}, {"message", "Accept timed out."}}).dump());
    EXPECT_EQ(listener->getAcceptTimeout(), 3000);

    // Two connections, two independent handles that outlive the listener.
    std::vector<std::shared_ptr<SocketChannel>> clients;
    std::vector<std::string> accepted;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(SocketChannel::open(InetSocketAddress{InetAddress::loopback(), port}, 2000));
        const Json got = okCall(
            "socket_listen_accept",
            Json{{"socketListenerHandle", listenerId}, {"timeoutMs", 2000}, {"options", Json{{"tcpNoDelay", true}}}});
        EXPECT_EQ(keysOf(got), (std::vector<std::string>{"socketListenerHandle", "accepted", "socketHandle",
                                                         "remoteAddress", "remotePort", "localAddress", "localPort"}));
        EXPECT_EQ(got["accepted"], true);
        EXPECT_EQ(got["remoteAddress"], "127.0.0.1");
        EXPECT_EQ(got["remotePort"], clients.back()->getLocalAddress().port);
        EXPECT_EQ(got["localPort"], port);
        accepted.push_back(got["socketHandle"]);
        EXPECT_TRUE(registry_.socket(accepted.back())->getTcpNoDelay());
    }
    EXPECT_NE(accepted[0], accepted[1]);
    EXPECT_FALSE(call("socket_listen_close", Json{{"socketListenerHandle", listenerId}}).isError);
    for (std::size_t i = 0; i < 2; ++i) {
        clients[i]->writeFully(bytesOf("hi"));
        EXPECT_EQ(okCall("socket_read", Json{{"socketHandle", accepted[i]}, {"waitMs", 2000}})["data"], "hi");
    }
    EXPECT_EQ(text(call("socket_listen_accept", Json{{"socketListenerHandle", listenerId}})),
              "Unknown socketListenerHandle: " + listenerId);
}

TEST_F(SocketToolsTest, ListenOpenTakesAnAddressAndABacklogAsGiven) {
    const Json opened = okCall("socket_listen_open", Json{{"bindAddress", " "}, {"bindPort", "0"}, {"backlog", -2}});
    EXPECT_EQ(opened["bindAddress"], "127.0.0.1");
    EXPECT_EQ(opened["backlog"], -2);  // echoed; the queue itself is the default one
    const Json v6 = okCall("socket_listen_open", Json{{"bindAddress", "::1"}, {"bindPort", 0}});
    EXPECT_EQ(v6["bindAddress"], "::1");
    const Json connected = okCall("socket_open", Json{{"host", "::1"}, {"port", v6["bindPort"]}});
    EXPECT_EQ(connected["localAddress"], "::1");
}

TEST_F(SocketToolsTest, FailedCallsLeaveNothingOpenOrRegistered) {
    const int takenPort = peerListener_->getLocalPort();
    auto closedPort = [] {
        auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
        const int port = listener->getLocalPort();
        listener->close();
        return port;
    }();
    const std::string refused = text(call("socket_open", Json{{"host", "127.0.0.1"}, {"port", closedPort}}));
    EXPECT_EQ(refused, "socket_open failed: connect 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");
    EXPECT_EQ(text(call("socket_open", Json{{"host", "127.0.0.1"}, {"port", 0}})).rfind("socket_open failed: ", 0), 0u);

    // Refused options: no socket is kept.
    CallToolResult badOption =
        call("socket_open", Json{{"host", "127.0.0.1"}, {"port", takenPort}, {"options", Json{{"trafficClass", 300}}}});
    EXPECT_EQ(text(badOption), "socket_open failed: tc is not in range 0 -- 255");

    EXPECT_EQ(text(call("socket_listen_open", Json{{"bindPort", takenPort}})),
              "socket_listen_open failed: bind /127.0.0.1:" + std::to_string(takenPort) + ": Address already in use");

    // An accepted connection whose options are refused is closed, not left dangling.
    const Json opened = okCall("socket_listen_open", Json{{"bindPort", 0}});
    const std::string listenerId = opened["socketListenerHandle"];
    auto client = SocketChannel::open(InetSocketAddress{InetAddress::loopback(), opened["bindPort"].get<int>()}, 2000);
    CallToolResult acceptRefused =
        call("socket_listen_accept",
             Json{{"socketListenerHandle", listenerId}, {"timeoutMs", 2000}, {"options", Json{{"soTimeoutMs", -1}}}});
    EXPECT_EQ(text(acceptRefused), "socket_listen_accept failed: timeout can't be negative");
    client->setReadTimeout(2000);
    std::vector<std::uint8_t> buffer(4);
    EXPECT_EQ(client->read(buffer), SocketChannel::END_OF_STREAM);
    EXPECT_EQ(registeredSocketsAndListeners(), 1u);  // only the listener
}

TEST_F(SocketToolsTest, CloseFromAnotherCallEndsAWaitingReadAndAccept) {
    auto [id, peer] = connectedPair();
    const Json opened = okCall("socket_listen_open", Json{{"bindPort", 0}});
    const std::string listenerId = opened["socketListenerHandle"];
    std::thread closer([&] {
        std::this_thread::sleep_for(150ms);
        call("socket_close", Json{{"socketHandle", id}});
        std::this_thread::sleep_for(150ms);
        call("socket_listen_close", Json{{"socketListenerHandle", listenerId}});
    });
    const auto start = Clock::now();
    CallToolResult read = call("socket_read", Json{{"socketHandle", id}, {"waitMs", 10000}});
    CallToolResult accept = call("socket_listen_accept", Json{{"socketListenerHandle", listenerId}, {"timeoutMs", 0}});
    closer.join();
    EXPECT_LT(Clock::now() - start, 5000ms);
    EXPECT_EQ(text(read).rfind("socket_read failed: ", 0), 0u) << text(read);
    EXPECT_EQ(text(accept).rfind("socket_listen_accept failed: ", 0), 0u) << text(accept);
}

// Every tool against missing, blank, wrongly typed and unknown arguments: a tool error or the
// argument reader's failure, never a crash or a wait.
TEST_F(SocketToolsTest, BadInputIsRefused) {
    // Names resolve against an empty table: an unknown one fails without any lookup.
    struct ResolverOverride {
        std::shared_ptr<const platform::Resolver> previous =
            platform::Resolver::setOverride(std::make_shared<platform::StaticResolver>());
        ~ResolverOverride() { platform::Resolver::setOverride(previous); }
    } resolverOverride;
    auto [id, peer] = connectedPair();
    const std::string listenerId = okCall("socket_listen_open", Json{{"bindPort", 0}})["socketListenerHandle"];
    struct Case {
        std::string tool;
        Json arguments;
        std::string expected;
        bool prefixOnly = false;
    };
    const std::string port = "socket_open failed: port must be an integer between 0 and 65535";
    const std::string bindPort = "socket_listen_open failed: bindPort must be an integer between 0 and 65535";
    const std::vector<Case> toolErrors = {
        {"socket_open", Json::object(), "socket_open failed: Missing required argument: host"},
        {"socket_open", Json{{"host", " "}}, "socket_open failed: Blank argument: host"},
        {"socket_open", Json{{"host", "127.0.0.1"}}, "socket_open failed: Missing required argument: port"},
        {"socket_open", Json{{"host", "127.0.0.1"}, {"port", 4294967297LL}}, port},
        {"socket_open", Json{{"host", "127.0.0.1"}, {"port", 65536}}, port},
        {"socket_open", Json{{"host", "127.0.0.1"}, {"port", -1}}, port},
        {"socket_open", Json{{"host", "127.0.0.1"}, {"port", "eighty"}}, "socket_open failed: ", true},
        {"socket_open", Json{{"host", "no-such-host.invalid"}, {"port", 80}}, "socket_open failed: ", true},
        {"socket_open", Json{{"host", "127.0.0.1"}, {"port", 1}, {"connectTimeoutMs", "x"}},
         "socket_open failed: ", true},
        {"socket_open", Json{{"host", "127.0.0.1"}, {"port", 1}, {"options", "fast"}},
         "socket_open failed: Argument must be an object: options"},
        {"socket_read", Json{{"socketHandle", "socket-0"}}, "Unknown socketHandle: socket-0"},
        {"socket_read", Json{{"socketHandle", listenerId}}, "Unknown socketHandle: " + listenerId},
        {"socket_write", Json{{"socketHandle", listenerId}, {"data", "x"}}, "Unknown socketHandle: " + listenerId},
        {"socket_set_options", Json{{"socketHandle", "nope"}}, "Unknown socketHandle: nope"},
        {"socket_set_options", Json{{"socketHandle", id}, {"options", Json::array({1})}},
         "socket_set_options failed: Argument must be an object: options"},
        {"socket_set_options", Json{{"socketHandle", id}, {"options", Json{{"soTimeoutMs", "later"}}}},
         "socket_set_options failed: ", true},
        {"socket_status", Json{{"socketHandle", listenerId}}, "Unknown socketHandle: " + listenerId},
        {"socket_listen_open", Json::object(), "socket_listen_open failed: Missing required argument: bindPort"},
        {"socket_listen_open", Json{{"bindPort", 65536}}, bindPort},
        {"socket_listen_open", Json{{"bindPort", -7}}, bindPort},
        {"socket_listen_open", Json{{"bindPort", "x"}}, "socket_listen_open failed: ", true},
        {"socket_listen_open", Json{{"bindPort", 0}, {"bindAddress", "999.1.1.1"}},
         "socket_listen_open failed: ", true},
        {"socket_listen_open", Json{{"bindPort", 0}, {"options", 5}},
         "socket_listen_open failed: Argument must be an object: options"},
        {"socket_listen_open", Json{{"bindPort", 0}, {"options", Json{{"receiveBufferSize", 0}}}},
         "socket_listen_open failed: negative receive size"},
        {"socket_listen_accept", Json{{"socketListenerHandle", id}}, "Unknown socketListenerHandle: " + id},
        {"socket_listen_accept", Json{{"socketListenerHandle", listenerId}, {"options", "x"}},
         "socket_listen_accept failed: Argument must be an object: options"},
    };
    for (const Case& c : toolErrors) {
        CallToolResult result = call(c.tool, c.arguments);
        EXPECT_TRUE(result.isError) << c.tool << " " << c.arguments.dump();
        if (c.prefixOnly) {
            EXPECT_EQ(text(result).rfind(c.expected, 0), 0u) << c.tool << ": " << text(result);
        } else {
            EXPECT_EQ(text(result), c.expected) << c.tool << " " << c.arguments.dump();
        }
    }

    // Read before the tool's own error handling: the argument reader's failure goes to the pipeline.
    const std::vector<Case> readerFailures = {
        {"socket_read", Json::object(), "Missing required argument: socketHandle"},
        {"socket_read", Json{{"socketHandle", "  "}}, "Blank argument: socketHandle"},
        {"socket_read", Json{{"socketHandle", id}, {"maxBytes", "lots"}}, ""},
        {"socket_read", Json{{"socketHandle", id}, {"waitMs", "a while"}}, ""},
        {"socket_write", Json{{"socketHandle", id}}, "Missing required argument: data"},
        {"socket_write", Json{{"socketHandle", id}, {"data", nullptr}}, "Missing required argument: data"},
        {"socket_write", Json{{"data", "x"}}, "Missing required argument: socketHandle"},
        {"socket_set_options", Json{{"socketHandle", ""}}, "Blank argument: socketHandle"},
        {"socket_status", Json::object(), "Missing required argument: socketHandle"},
        {"socket_listen_accept", Json::object(), "Missing required argument: socketListenerHandle"},
        {"socket_listen_accept", Json{{"socketListenerHandle", listenerId}, {"timeoutMs", "soon"}}, ""},
    };
    for (const Case& c : readerFailures) {
        try {
            CallToolResult result = call(c.tool, c.arguments);
            ADD_FAILURE() << c.tool << " " << c.arguments.dump() << " answered " << text(result);
        } catch (const platform::IllegalArgumentException& e) {
            if (!c.expected.empty()) {
                EXPECT_EQ(std::string(e.what()), c.expected) << c.tool;
            }
        }
    }
    EXPECT_EQ(registeredSocketsAndListeners(), 2u);  // only the two made above
}

}  // namespace
}  // namespace mcp::toolset
