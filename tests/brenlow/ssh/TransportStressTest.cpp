// Our client and server transports over a loopback pair, both served by a real SshEngine (its
// selector threads and executor drive them concurrently), swapping 10,000 messages each way of
// random size while small limits on both sides force key exchange after key exchange. Every
// message must arrive once, in order and byte for byte, for each cipher family.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "EngineTransportSupport.h"
#include "TransportFixture.h"
#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/SshEngine.h"
#include "platform/Thread.h"

namespace brenlow::ssh::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t MESSAGES_EACH_WAY = 10000;
constexpr std::uint8_t MESSAGE_ID = 192;
constexpr std::size_t HEADER = 5;  // message number, then the index
// The engine's write buffer: the large messages must not fit in one.
constexpr std::size_t ENGINE_BUFFER = 69632;
constexpr std::size_t LARGEST_BODY = 120000;

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The payload of message `index` sent by one side, made again from its seed when checked, so the
// test keeps no copy of what it sent. Mostly 0..2048 body bytes, about one in a hundred larger
// than the engine's write buffer; half of them repetitive enough for compression to bite.
std::vector<std::uint8_t> messagePayload(bool fromClient, std::uint32_t index) {
    std::uint64_t state = (fromClient ? 0xC11E000000000000ull : 0x5E4E000000000000ull) ^ index;
    std::uint64_t pick = splitmix(state);
    std::size_t body =
        pick % 100 == 0 ? ENGINE_BUFFER + (pick >> 8) % (LARGEST_BODY - ENGINE_BUFFER + 1) : (pick >> 8) % 2049;
    std::vector<std::uint8_t> payload(HEADER + body);
    payload[0] = MESSAGE_ID;
    payload[1] = static_cast<std::uint8_t>(index >> 24);
    payload[2] = static_cast<std::uint8_t>(index >> 16);
    payload[3] = static_cast<std::uint8_t>(index >> 8);
    payload[4] = static_cast<std::uint8_t>(index);
    const bool repetitive = (pick >> 40) & 1;
    for (std::size_t at = HEADER; at < payload.size(); at += 8) {
        std::uint64_t word = splitmix(state);
        if (repetitive) word &= 0x0303030303030303ull;
        std::memcpy(payload.data() + at, &word, std::min<std::size_t>(8, payload.size() - at));
    }
    return payload;
}

// The first message that differs from what was sent, or -1 when all arrived as sent and in order.
long firstMismatch(const std::vector<std::vector<std::uint8_t>>& received, bool fromClient) {
    for (std::uint32_t i = 0; i < MESSAGES_EACH_WAY; ++i)
        if (i >= received.size() || received[i] != messagePayload(fromClient, i)) return i;
    return received.size() == MESSAGES_EACH_WAY ? -1 : static_cast<long>(MESSAGES_EACH_WAY);
}

struct Family {
    std::string name;
    std::string cipher;
    std::string mac;  // empty: the cipher carries its own
    std::string compression;
};

void PrintTo(const Family& family, std::ostream* os) {
    *os << family.name;
}

void restrictTo(TestSshContext& context, const Family& family) {
    enableCbcCiphers(context);
    context.supportedCiphersCS().removeAllBut(family.cipher);
    context.supportedCiphersSC().removeAllBut(family.cipher);
    if (!family.mac.empty()) {
        context.supportedMacsCS().removeAllBut(family.mac);
        context.supportedMacsSC().removeAllBut(family.mac);
    }
    context.supportedCompressionsCS().removeAllBut(family.compression);
    context.supportedCompressionsSC().removeAllBut(family.compression);
    context.setKeyExchangePacketLimit(100);
    context.setKeyExchangeTransferLimit(1024000);
}

class TransportStressTest : public ::testing::TestWithParam<Family> {
protected:
    static void SetUpTestSuite() {
        engine = std::make_unique<brenlow::nio::SshEngine>();
        started = engine->startup();
    }
    static void TearDownTestSuite() {
        engine->shutdownNow(false, 0);
        engine.reset();
        // Joins the executor's threads, so OpenSSL frees their thread state before the leak check.
        SshContext::shutdown();
    }
    void SetUp() override { ASSERT_TRUE(started) << "the SSH engine did not start"; }

    static inline std::unique_ptr<brenlow::nio::SshEngine> engine;
    static inline bool started = false;
};

// Closes both sockets when a test ends early, and waits for the transports' cleanup, so neither
// transport outlives the contexts of the world it was made in.
class SocketsClosed {
public:
    SocketsClosed(TransportWorld& world, std::vector<std::shared_ptr<brenlow::nio::SocketConnection>> sockets)
        : world_(world), sockets_(std::move(sockets)) {}
    ~SocketsClosed() {
        for (auto& socket : sockets_)
            socket->closeConnection(true);
        waitUntil(
            [&] {
                return world_.clientManager.getNumberOfConnections() == 0 &&
                       world_.serverManager.getNumberOfConnections() == 0;
            },
            10s);
    }
    SocketsClosed(const SocketsClosed&) = delete;
    SocketsClosed& operator=(const SocketsClosed&) = delete;

private:
    TransportWorld& world_;
    std::vector<std::shared_ptr<brenlow::nio::SocketConnection>> sockets_;
};

TEST_P(TransportStressTest, TenThousandMessagesEachWayArriveIntactAcrossManyRekeys) {
    const Family& family = GetParam();
    const auto began = std::chrono::steady_clock::now();
    TransportWorld world;
    restrictTo(world.clientContext, family);
    restrictTo(world.serverContext, family);
    auto clientKex = std::make_shared<KexCompletionCounter>();
    auto serverKex = std::make_shared<KexCompletionCounter>();
    world.clientContext.setConnectionListener(clientKex);
    world.serverContext.setConnectionListener(serverKex);

    auto future = std::make_shared<brenlow::nio::ConnectRequestFuture>("127.0.0.1", 0);
    auto client = world.newClient(future);
    auto server = world.newServer();
    auto [clientChannel, serverChannel] = platform::SocketChannel::openLoopbackPair();
    auto serverSocket = registerWithEngine(*engine, server, serverChannel);
    auto clientSocket = registerWithEngine(*engine, client, clientChannel);
    SocketsClosed closeOnExit(world, {serverSocket, clientSocket});

    ASSERT_TRUE(waitUntil(
        [&] {
            // The test transport completes the future just after the state turns CONNECTED.
            return client->getState() == SshTransport::CONNECTED && server->getState() == SshTransport::CONNECTED &&
                   future->isDone();
        },
        20s));
    ASSERT_TRUE(future->isDone() && future->isSuccess());
    EXPECT_EQ(client->getCipherCS(), family.cipher);
    EXPECT_EQ(server->getCipherSC(), family.cipher);
    EXPECT_EQ(client->getMacSC(), family.mac.empty() ? std::string(TransportProtocol::IMPLICIT_MAC) : family.mac);
    EXPECT_EQ(server->getCompressionCS(), family.compression);

    auto clientService = std::make_shared<RecordingService>();
    auto serverService = std::make_shared<RecordingService>();
    client->setActiveService(clientService);
    server->setActiveService(serverService);
    // What the authentication services do on success; the rekey limits act from then on.
    client->enablePostAuthCompression();
    server->enablePostAuthCompression();

    // Both sides post at once, from threads of their own, while the engine reads and writes.
    auto poster = [](const std::shared_ptr<TransportProtocol>& transport, bool fromClient) {
        return [transport, fromClient] {
            for (std::uint32_t i = 0; i < MESSAGES_EACH_WAY; ++i)
                transport->postMessage(std::make_shared<RawMessage>(messagePayload(fromClient, i)));
        };
    };
    {
        platform::Thread clientPoster("stress-client-post", poster(client, true));
        platform::Thread serverPoster("stress-server-post", poster(server, false));
        clientPoster.start();
        serverPoster.start();
        clientPoster.join();
        serverPoster.join();
    }

    bool delivered = waitUntil(
        [&] {
            return (clientService->count() >= MESSAGES_EACH_WAY && serverService->count() >= MESSAGES_EACH_WAY) ||
                   client->getState() == SshTransport::DISCONNECTED || server->getState() == SshTransport::DISCONNECTED;
        },
        120s);
    EXPECT_TRUE(delivered);
    // Still up (a re-key may be running at this moment).
    EXPECT_NE(client->getState(), SshTransport::DISCONNECTED);
    EXPECT_NE(server->getState(), SshTransport::DISCONNECTED);
    // Nothing more than sent, then each one as sent and in order.
    EXPECT_EQ(serverService->count(), MESSAGES_EACH_WAY);
    EXPECT_EQ(clientService->count(), MESSAGES_EACH_WAY);
    EXPECT_EQ(firstMismatch(serverService->received(), true), -1) << "client to server";
    EXPECT_EQ(firstMismatch(clientService->received(), false), -1) << "server to client";

    // 20,000 packets with a re-key at most every 100 in either direction of a side.
    EXPECT_GE(clientKex->completed(), 50);
    EXPECT_GE(serverKex->completed(), 50);
    EXPECT_LE(std::abs(clientKex->completed() - serverKex->completed()), 1);

    client->disconnect(SshTransport::BY_APPLICATION, std::string("Test finished"));
    EXPECT_TRUE(waitUntil(
        [&] {
            return server->getDisconnectFuture()->isDone() && client->getDisconnectFuture()->isDone() &&
                   world.clientManager.getNumberOfConnections() == 0 &&
                   world.serverManager.getNumberOfConnections() == 0;
        },
        20s));
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("[ stress   ] %s: %d key exchanges, %lld ms\n", family.name.c_str(), clientKex->completed(),
                static_cast<long long>(millis.count()));
}

INSTANTIATE_TEST_SUITE_P(
    Families, TransportStressTest,
    ::testing::Values(Family{"aes128ctr_hmacsha256", "aes128-ctr", "hmac-sha2-256", "none"},
                      Family{"aes256cbc_hmacsha256etm", "aes256-cbc", "hmac-sha2-256-etm@openssh.com", "none"},
                      Family{"aes128gcm", "aes128-gcm@openssh.com", "", "none"},
                      Family{"chacha20poly1305", "chacha20-poly1305@openssh.com", "", "none"},
                      Family{"tripledescbc_umac64etm", "3des-cbc", "umac-64-etm@openssh.com", "none"},
                      Family{"aes192ctr_hmacsha1_zlib", "aes192-ctr", "hmac-sha1", "zlib"}),
    [](const ::testing::TestParamInfo<Family>& info) { return info.param.name; });

}  // namespace
}  // namespace brenlow::ssh::test
