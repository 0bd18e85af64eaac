// The client API's own behaviour, without a real server: builder defaults and checks, the
// failures of the connect step, and the connection being closed on each of them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace client {
namespace {

using namespace std::chrono_literals;

TEST(SshClientBuilderTest, RefusesAMissingHost) {
    EXPECT_THROW(SshClient::SshClientBuilder::create().withTarget("", 22), platform::NullPointerException);
}

TEST(SshClientBuilderTest, KeyFileFailuresSurfaceFromTheBuilder) {
    EXPECT_THROW(SshClient::SshClientBuilder::create().withPrivateKeyFile("/nonexistent/id_ed25519"),
                 platform::IOException);
}

TEST(SshClientConnectTest, UnknownHostNamesTheHost) {
    auto earlier = platform::Resolver::setOverride(std::make_shared<platform::StaticResolver>());
    try {
        SshClient::SshClientBuilder::create().withTarget("no-such-host", 22).withConnectTimeout(2s).build();
        FAIL() << "connected to an unknown host";
    } catch (const platform::UnknownHostException& e) {
        EXPECT_STREQ(e.what(), "cannot resolve host name no-such-host");
    }
    platform::Resolver::setOverride(earlier);
}

// A server that accepts the TCP connection and never says a word: the connect step gives up after
// its time-out, names the target, and closes the socket it opened.
TEST(SshClientConnectTest, SilentServerTimesOutAndIsHungUpOn) {
    auto listener =
        platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
    const int port = listener->getLocalPort();
    std::string username;
    std::shared_ptr<platform::SocketChannel> accepted;
    std::thread server([&] { accepted = listener->accept(); });

    const auto started = std::chrono::steady_clock::now();
    try {
        SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", port)
            .withUsername("")
            .withConnectTimeout(500ms)
            .withOnConfiguration([&](SshClientContext& context) { username = context.getUsername(); })
            .build();
        FAIL() << "connected to a silent server";
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to connect to 127.0.0.1:" + std::to_string(port) + ": Connection timed out after 500 ms");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(username, "guest");
    server.join();
    ASSERT_TRUE(accepted);

    // Our identification line arrives, then the end of the stream once we gave up.
    std::string received;
    std::vector<std::uint8_t> buffer(1024);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    accepted->configureBlocking(false);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        auto n = accepted->read(buffer);
        if (n < 0)
            ended = true;
        else if (n > 0)
            received.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended) << "the client left the connection open";
    EXPECT_EQ(received.rfind("SSH-2.0-", 0), 0u) << received;
}

}  // namespace
}  // namespace client
