#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/toolset/SocketOptions.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace mcp::toolset {
namespace {

using framework::Json;
using platform::InetAddress;
using platform::InetSocketAddress;
using platform::ServerSocketChannel;
using platform::SocketChannel;

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

struct BoolCase {
    const char* name;
    Json value;
    bool expected;
};

class BooleanReadingTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BooleanReadingTest, TcpNoDelayFollowsTheReader) {
    auto [socket, peer] = SocketChannel::openLoopbackPair();
    socket->setTcpNoDelay(!GetParam().expected);
    applySocketOptions(*socket, Json{{"tcpNoDelay", GetParam().value}});
    EXPECT_EQ(socket->getTcpNoDelay(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, BooleanReadingTest,
                         ::testing::Values(BoolCase{"jsonTrue", true, true}, BoolCase{"jsonFalse", false, false},
                                           BoolCase{"textTrueUpper", "TRUE", true},
                                           BoolCase{"textFalse", "false", false}, BoolCase{"null", nullptr, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketOptionsTest, AFlagThatIsNeitherTrueNorFalseIsRefused) {
    auto [socket, peer] = SocketChannel::openLoopbackPair();
    socket->setTcpNoDelay(true);
    for (const Json& value : {Json("yes"), Json(1), Json("")}) {
        try {
            applySocketOptions(*socket, Json{{"tcpNoDelay", value}});
            ADD_FAILURE() << value.dump();
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "tcpNoDelay must be true or false");
        }
    }
    EXPECT_TRUE(socket->getTcpNoDelay());
}

TEST(SocketOptionsTest, EveryKeyReachesItsSetting) {
    auto [socket, peer] = SocketChannel::openLoopbackPair();
    applySocketOptions(*socket, Json{{"trafficClass", 16},
                                     {"lingerSeconds", 5},
                                     {"soTimeoutMs", "250"},
                                     {"receiveBufferSize", 32768},
                                     {"sendBufferSize", 32768},
                                     {"oobInline", true},
                                     {"reuseAddress", true},
                                     {"keepAlive", "true"},
                                     {"tcpNoDelay", true}});
    EXPECT_TRUE(socket->getTcpNoDelay());
    EXPECT_TRUE(socket->getKeepAlive());
    EXPECT_TRUE(socket->getReuseAddress());
    EXPECT_TRUE(socket->getOobInline());
    EXPECT_GE(socket->getSendBufferSize(), 32768);
    EXPECT_GE(socket->getReceiveBufferSize(), 32768);
    EXPECT_EQ(socket->getReadTimeout(), 250);
    EXPECT_EQ(socket->getSoLinger(), 5);
    EXPECT_EQ(socket->getTrafficClass(), 16);
}

TEST(SocketOptionsTest, AbsentMisspeltAndMiscasedKeysChangeNothing) {
    auto [socket, peer] = SocketChannel::openLoopbackPair();
    socket->setTcpNoDelay(true);
    socket->setReadTimeout(70);
    for (const Json& options :
         {Json::object(), Json{{"TCPNoDelay", false}, {"sotimeoutms", 5}, {"tcpNoDelai", false}}, Json(nullptr)}) {
        applySocketOptions(*socket, options);
        EXPECT_TRUE(socket->getTcpNoDelay()) << options.dump();
        EXPECT_EQ(socket->getReadTimeout(), 70) << options.dump();
        EXPECT_EQ(socket->getSoLinger(), -1) << options.dump();
    }
}

TEST(SocketOptionsTest, IntegerReadingsAndLingerBounds) {
    auto [socket, peer] = SocketChannel::openLoopbackPair();
    applySocketOptions(*socket, Json{{"soTimeoutMs", "2"}});
    EXPECT_EQ(socket->getReadTimeout(), 2);  // an integer as text
    applySocketOptions(*socket, Json{{"soTimeoutMs", "  "}});
    EXPECT_EQ(socket->getReadTimeout(), 0);  // blank text is the default
    for (const Json& notAnInteger : {Json("soon"), Json(2.9)}) {
        try {
            applySocketOptions(*socket, Json{{"soTimeoutMs", notAnInteger}});
            ADD_FAILURE() << notAnInteger.dump();
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "soTimeoutMs must be an integer between -2147483648 and 2147483647");
        }
    }
    EXPECT_EQ(socket->getReadTimeout(), 0);

    struct LingerCase {
        Json value;
        int expected;
    };
    for (const LingerCase& c : std::vector<LingerCase>{
             {70000, 65535}, {-5, -1}, {0, 0}, {nullptr, -1}, {12, 12}, {"", -1}, {"65535", 65535}}) {
        applySocketOptions(*socket, Json{{"lingerSeconds", c.value}});
        EXPECT_EQ(socket->getSoLinger(), c.expected) << c.value.dump();
    }
}

TEST(SocketOptionsTest, RefusedValuesNameTheRule) {
    struct RefusedCase {
        const char* key;
        Json value;
        const char* message;
    };
    auto [socket, peer] = SocketChannel::openLoopbackPair();
    for (const RefusedCase& c : std::vector<RefusedCase>{{"sendBufferSize", 0, "negative send size"},
                                                         {"sendBufferSize", nullptr, "negative send size"},
                                                         {"sendBufferSize", -4, "negative send size"},
                                                         {"receiveBufferSize", 0, "invalid receive size"},
                                                         {"receiveBufferSize", " ", "invalid receive size"},
                                                         {"soTimeoutMs", -1, "timeout can't be negative"},
                                                         {"trafficClass", 256, "tc is not in range 0 -- 255"},
                                                         {"trafficClass", -1, "tc is not in range 0 -- 255"}}) {
        EXPECT_EQ(failureOf([&] {
                      applySocketOptions(*socket, Json{{c.key, c.value}});
                  }),
                  c.message)
            << c.key << " " << c.value.dump();
    }

    auto listener = ServerSocketChannel::open();
    for (const RefusedCase& c : std::vector<RefusedCase>{{"receiveBufferSize", 0, "negative receive size"},
                                                         {"receiveBufferSize", nullptr, "negative receive size"},
                                                         {"soTimeoutMs", -1, "timeout < 0"}}) {
        EXPECT_EQ(failureOf([&] { applyServerSocketOptions(*listener, Json{{c.key, c.value}}); }), c.message) << c.key;
    }
}

TEST(SocketOptionsTest, TheFirstFailureStopsTheRestButKeepsWhatCameBefore) {
    auto [socket, peer] = SocketChannel::openLoopbackPair();
    // Table order, not the map's: keepAlive first, then the refused size, and trafficClass never.
    EXPECT_EQ(failureOf([&] {
                  applySocketOptions(*socket, Json{{"trafficClass", 16}, {"sendBufferSize", 0}, {"keepAlive", true}});
              }),
              "negative send size");
    EXPECT_TRUE(socket->getKeepAlive());
    EXPECT_EQ(socket->getTrafficClass(), 0);
}

TEST(SocketOptionsTest, AClosedSocketOrListenerRefusesAnySetting) {
    auto [socket, peer] = SocketChannel::openLoopbackPair();
    socket->close();
    EXPECT_NO_THROW(applySocketOptions(*socket, Json::object()));
    EXPECT_NO_THROW(applySocketOptions(*socket, Json{{"unknown", 1}}));
    for (const char* key : {"tcpNoDelay", "keepAlive", "reuseAddress", "oobInline", "sendBufferSize",
                            "receiveBufferSize", "soTimeoutMs", "lingerSeconds", "trafficClass"}) {
        Json options = Json::object();
        options[key] = 1;
        EXPECT_EQ(failureOf([&] { applySocketOptions(*socket, options); }), "Socket is closed") << key;
    }
    auto listener = ServerSocketChannel::open();
    listener->close();
    for (const char* key : {"reuseAddress", "receiveBufferSize", "soTimeoutMs"}) {
        Json options = Json::object();
        options[key] = 1;
        EXPECT_EQ(failureOf([&] { applyServerSocketOptions(*listener, options); }), "Socket is closed") << key;
    }
}

TEST(SocketOptionsTest, AListenerTakesOnlyItsThreeKeys) {
    auto listener = ServerSocketChannel::open();
    // Keys a listener has no setting for are ignored, even with values a socket would refuse.
    applyServerSocketOptions(*listener, Json{{"reuseAddress", false},
                                             {"receiveBufferSize", 65536},
                                             {"soTimeoutMs", 1500},
                                             {"tcpNoDelay", true},
                                             {"sendBufferSize", 0},
                                             {"trafficClass", 999},
                                             {"lingerSeconds", 3}});
    EXPECT_FALSE(listener->getReuseAddress());
    EXPECT_GE(listener->getReceiveBufferSize(), 65536);
    EXPECT_EQ(listener->getAcceptTimeout(), 1500);

    // The receive buffer is taken over by the sockets it accepts.
    listener->bind(InetSocketAddress{InetAddress::loopback(), 0});
    auto client = SocketChannel::open(listener->getLocalAddress(), 2000);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted);
    EXPECT_GE(accepted->getReceiveBufferSize(), 65536);
}

}  // namespace
}  // namespace mcp::toolset
