// Throughput of one direction of an SSH transport over loopback: our client transport sends
// 32 KiB service messages to our server transport through a real socket engine. The packet
// codec benchmarks in the same binary (encode and decode of the same payload size in one
// thread, same ciphers) give the ratio that shows what the engine, the queues and the tasks cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "TransportFixture.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/nio/SshEngine.h"
#include "platform/Socket.h"

namespace {

using namespace brenlow::ssh;
using namespace brenlow::ssh::test;

constexpr std::size_t PAYLOAD = 32 * 1024;
// One round posts 64 × 32,768 = 2,097,152 payload bytes before waiting, so messages can queue up
// rather than each one paying for a full wait.
constexpr int MESSAGES_PER_ROUND = 64;

// Counts what arrives instead of keeping it.
class CountingService : public RecordingService {
public:
    // Adds the size of the whole message, including its first byte, so the total compares directly
    // with multiples of PAYLOAD.
    bool processMessage(std::span<const std::uint8_t> payload) override {
        bytes += payload.size();
        return true;
    }
    // Atomic because the benchmark thread polls it while messages are still being delivered.
    std::atomic<std::uint64_t> bytes{0};
};

// Tests the condition before the deadline, so one that already holds returns true without
// sleeping. The 100 microsecond sleep between tests is also the granularity with which the end of
// a round is noticed.
bool waitFor(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Leaves one cipher and one MAC in each direction. Applied to both contexts, it gives negotiation
// no other choice than the pair being measured.
void restrict(TestSshContext& context, const std::string& cipher, const std::string& mac) {
    context.supportedCiphersCS().removeAllBut(cipher);
    context.supportedCiphersSC().removeAllBut(cipher);
    context.supportedMacsCS().removeAllBut(mac);
    context.supportedMacsSC().removeAllBut(mac);
}

void BM_TransportLoopback(benchmark::State& state, std::string cipher, std::string mac) {
    brenlow::nio::SshEngine engine;
    if (!engine.startup()) {
        state.SkipWithError("engine did not start");
        return;
    }
    {
        // The inner block destroys the world, the transports and the sockets before the engine is
        // shut down below.
        TransportWorld world;
        restrict(world.clientContext, cipher, mac);
        restrict(world.serverContext, cipher, mac);
        auto client = world.newClient();
        auto server = world.newServer();
        auto [a, b] = platform::SocketChannel::openLoopbackPair();
        a->configureBlocking(false);
        b->configureBlocking(false);
        auto clientSocket = std::make_shared<brenlow::nio::SocketConnection>();
        clientSocket->initialize(client, engine, a);
        auto serverSocket = std::make_shared<brenlow::nio::SocketConnection>();
        serverSocket->initialize(server, engine, b);
        engine.registerHandler(clientSocket, a);
        engine.registerHandler(serverSocket, b);
        if (!waitFor([&] {
                return client->getState() == SshTransport::CONNECTED && server->getState() == SshTransport::CONNECTED;
            })) {
            state.SkipWithError("key exchange did not complete");
            return;
        }
        auto sink = std::make_shared<CountingService>();
        server->setActiveService(sink);
        std::vector<std::uint8_t> payload(PAYLOAD, 0x5A);
        // An SSH payload starts with its message number. 192 is in the range the protocol reserves
        // for local extensions, clear of the transport's own messages.
        payload[0] = 192;
        std::uint64_t expected = 0;
        for (auto _ : state) {
            for (int i = 0; i < MESSAGES_PER_ROUND; ++i)
                client->postMessage(std::make_shared<RawMessage>(payload));
            // The sink is never reset, so the target is cumulative: the third round waits for 3 ×
            // 2,097,152 = 6,291,456 bytes.
            expected += PAYLOAD * MESSAGES_PER_ROUND;
            if (!waitFor([&] { return sink->bytes.load() >= expected; })) {
                state.SkipWithError("messages did not arrive");
                break;
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(expected));
        clientSocket->closeConnection(true);
        serverSocket->closeConnection(true);
        // Gives both managers up to 30 seconds to drop their connections before the world that
        // owns them goes away; a timeout is ignored.
        waitFor([&] {
            return world.clientManager.getNumberOfConnections() == 0 &&
                   world.serverManager.getNumberOfConnections() == 0;
        });
    }
    engine.shutdownNow(false, 0);
}

// Real time is used because this thread mostly sleeps in waitFor, so its own CPU time would
// overstate the throughput.
BENCHMARK_CAPTURE(BM_TransportLoopback, aes128_ctr_hmac_sha2_256, "aes128-ctr", "hmac-sha2-256")->UseRealTime();
// GCM authenticates packets itself; the MAC name is still passed because restrict needs one to
// keep.
BENCHMARK_CAPTURE(BM_TransportLoopback, aes256_gcm, "aes256-gcm@openssh.com", "hmac-sha2-256")->UseRealTime();
BENCHMARK_CAPTURE(BM_TransportLoopback, chacha20_poly1305, "chacha20-poly1305@openssh.com", "hmac-sha2-256")
    ->UseRealTime();

}  // namespace
