// A proxy that misbehaves: a flood of channel opens, a window of 2^32-1 with a large stream
// through it, and a window adjustment past 2^32-1. The local endpoint keeps serving throughout,
// the node drops the link that broke the protocol and dials again, and the next proxy is served.
#include <gtest/gtest.h>

#include <string>

#include "pellix/callback/embeddable/CallbackLinkTest.h"

namespace pellix::callback::embeddable::test {
namespace {

TEST_F(CallbackLinkTest, HostileProxyNeverTakesDownTheEndpoint) {
    constexpr int FLOOD = 300;
    constexpr int STREAM = 16 * 1024 * 1024;
    const Json first = Json::array({
        authStep(),
        {{"op", "flood"}, {"count", FLOOD}, {"host", "127.0.0.1"}, {"port", endpoint_.port()}},
        direct("127.0.0.1", endpoint_.port()),
        {{"op", "direct"},
         {"host", "127.0.0.1"},
         {"port", endpoint_.port()},
         {"window", 4294967295LL},
         {"post", STREAM}},
        {{"op", "overflow"}, {"host", "127.0.0.1"}, {"port", endpoint_.port()}},
    });
    const Json second = Json::array({authStep(), direct("127.0.0.1", endpoint_.port())});
    StandInProxy proxy(dir_.path(), Json::array({first, second}), 2);
    auto client = startClient(proxy.port(), endpointTarget());
    proxy.awaitDone(180s);
    const auto results = proxy.results();
    ASSERT_EQ(results.size(), first.size() + second.size() + 2) << proxy.log();

    const Json& flood = results[2];
    EXPECT_EQ(flood.value("alive", false), true) << flood.dump();
    EXPECT_EQ(flood.value("confirmed", 0) + flood.value("refused", 0), FLOOD) << flood.dump();
    EXPECT_LE(flood.value("confirmed", 0), 100) << "the channel limit bounds the sockets one link opens";
    expectReached(results[3], "after the flood");
    EXPECT_EQ(results[4].value("status", ""), "HTTP/1.0 200 OK") << results[4].dump();
    EXPECT_EQ(results[4].value("body", ""), "read " + std::to_string(STREAM)) << "every byte of the stream arrived";
    EXPECT_EQ(results[5].value("alive", true), false) << "a window past 2^32-1 ends the link: " << results[5].dump();

    expectReached(results[first.size() + 3], "on the link dialled again");
    EXPECT_TRUE(endpoint_.running());
    client->close();
}

}  // namespace
}  // namespace pellix::callback::embeddable::test
