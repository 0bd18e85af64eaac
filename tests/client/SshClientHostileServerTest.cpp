// The client API against real sockets whose server misbehaves before authentication: building
// the client fails well before the connect time-out, with the target in front of the cause.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/SshClient.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace client {
namespace {

using namespace std::chrono_literals;

struct ServerScript {
    const char* name;
    // What the server writes after accepting, before it closes the connection.
    std::string bytes;
    std::vector<std::string> causes;
    friend void PrintTo(const ServerScript& s, std::ostream* os) { *os << s.name; }
};

class SshClientHostileServerTest : public ::testing::TestWithParam<ServerScript> {};

TEST_P(SshClientHostileServerTest, BuildFailsAtOnceNamingTargetAndCause) {
    const auto& script = GetParam();
    auto listener =
        platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
    const int port = listener->getLocalPort();
    std::thread server([&] {
        auto accepted = listener->accept();
        if (!script.bytes.empty())
            accepted->writeFully(
                std::span(reinterpret_cast<const std::uint8_t*>(script.bytes.data()), script.bytes.size()));
        // Long enough for the client to read what was written before the hang-up.
        std::this_thread::sleep_for(100ms);
        accepted->close();
    });

    const auto started = std::chrono::steady_clock::now();
    std::string message;
    try {
        SshClient::SshClientBuilder::create().withTarget("127.0.0.1", port).withConnectTimeout(30s).build();
        ADD_FAILURE() << "connected to a hostile server";
    } catch (const platform::IOException& e) {
        message = e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    server.join();

    const std::string prefix = "Failed to connect to 127.0.0.1:" + std::to_string(port) + ": ";
    EXPECT_TRUE(message.starts_with(prefix)) << message;
    bool named = false;
    for (const auto& cause : script.causes)
        named = named || message.find(cause) != std::string::npos;
    EXPECT_TRUE(named) << message;
}

const std::vector<std::string> HANG_UP = {"Connection closed by remote host", "Connection reset by peer",
                                          "Broken pipe"};

INSTANTIATE_TEST_SUITE_P(
    Servers, SshClientHostileServerTest,
    ::testing::Values(ServerScript{"ClosesAtOnce", "", HANG_UP},
                      ServerScript{"PacketLengthAllOnes",
                                   std::string("SSH-2.0-Hostile\r\n") + std::string(4, '\xff') + std::string(12, '\0'),
                                   {"Bad packet length 4294967295"}},
                      ServerScript{"NotSshTwo", "SSH-1.5-Old\r\n", {"does not speak SSH 2.0"}}),
    [](const ::testing::TestParamInfo<ServerScript>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace client
