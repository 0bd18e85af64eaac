// The transport against a peer that pushes at its edges: a re-key the peer starts right after its
// NEWKEYS, packets that arrive behind a disconnect of ours, and a replaced service destroyed
// while another thread asks for the active one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RawPeer.h"
#include "brenlow/ssh/Service.h"
#include "common/logger/ExceptionText.h"

namespace brenlow::ssh::test {
namespace {

using namespace std::chrono_literals;

// ---- A re-key started by the peer right after its NEWKEYS.

class TransportRekeyRaceTest : public RawPeerTest {};

// The reply and NEWKEYS and then `kexInits` KEXINITs in one write, so the transport reads them
// together, before it has had a chance to write its own NEWKEYS.
void sendWithNextKexInit(RawPeer& peer, const std::vector<Bytes>& replyAndNewKeys, int kexInits) {
    Bytes all;
    for (const auto& payload : replyAndNewKeys) {
        auto packet = peer.encodePacket(payload);
        all.insert(all.end(), packet.begin(), packet.end());
    }
    for (int i = 0; i < kexInits; ++i) {
        auto packet = peer.kexInitPacket();
        all.insert(all.end(), packet.begin(), packet.end());
    }
    peer.send(all);
}

// The peer's NEWKEYS and its next KEXINIT arrive in one read, before the transport has written
// its own NEWKEYS: the KEXINIT waits for our side to finish, then starts the second exchange.
TEST_F(TransportRekeyRaceTest, KexInitRightAfterThePeersNewKeysStartsTheNextExchange) {
    auto client = newClient();
    auto peer = peerReadyToReply(client);
    sendWithNextKexInit(*peer, peer->posted(), 1);

    peer->expectPacket(MSG_NEWKEYS);
    peer->readKexInit();
    peer->completeKeyExchange();
    EXPECT_EQ(client->getState(), SshTransport::CONNECTED);
    EXPECT_EQ(client->getDisconnectReason(), nullptr);
}

// Only one KEXINIT may wait: a second one in the same gap is still a protocol error.
TEST_F(TransportRekeyRaceTest, SecondKexInitInTheGapIsRefused) {
    auto client = newClient();
    auto peer = peerReadyToReply(client);
    sendWithNextKexInit(*peer, peer->posted(), 2);

    auto fields = peer->expectDisconnect();
    EXPECT_EQ(fields.description, "Unexpected or duplicate SSH_MSG_KEX_INIT");
}

// ---- Nothing dispatched after our own disconnect.

// Records the service messages it is given; `refuse` makes it disconnect the transport, as the
// connection service does for data past a window.
class RecordingService : public Service {
public:
    RecordingService(std::weak_ptr<TransportProtocol> transport, std::uint8_t refuse)
        : transport_(std::move(transport)), refuse_(refuse) {}
    std::string getIdleLog() override { return "recording"; }
    std::int32_t getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    bool processMessage(std::span<const std::uint8_t> payload) override {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(payload[0]);
        }
        if (payload[0] == refuse_) {
            if (auto transport = transport_.lock())
                transport->disconnect(SshTransport::PROTOCOL_ERROR, std::string("Channel data exceeds the window"));
        }
        return true;
    }
    void start() override {}
    void stop() override {}
    std::vector<std::uint8_t> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::weak_ptr<TransportProtocol> transport_;
    std::uint8_t refuse_;
    std::mutex mutex_;
    std::vector<std::uint8_t> seen_;
};

struct AfterDisconnectCase {
    const char* name;
    std::vector<Bytes> packets;  // sent in one write
    std::vector<std::uint8_t> seen;
    std::string reason;
    friend void PrintTo(const AfterDisconnectCase& c, std::ostream* os) { *os << c.name; }
};

class TransportAfterDisconnectTest : public RawPeerTest, public ::testing::WithParamInterface<AfterDisconnectCase> {};

constexpr std::uint8_t REFUSED = 94;    // the service disconnects on this one
constexpr std::uint8_t EXIT_LIKE = 98;  // what must not count once the disconnect began

TEST_P(TransportAfterDisconnectTest, LaterPacketsAreNotDispatched) {
    const auto& c = GetParam();
    auto client = newClient();
    auto peer = peerOf(client);
    peer->handshake();
    auto service = std::make_shared<RecordingService>(client, REFUSED);
    client->setActiveService(service);

    Bytes all;
    for (const auto& payload : c.packets) {
        auto packet = peer->encodePacket(payload);
        all.insert(all.end(), packet.begin(), packet.end());
    }
    peer->send(all);
    auto fields = peer->expectDisconnect();
    EXPECT_EQ(fields.description, c.reason);
    ASSERT_TRUE(peer->pumpUntil([&] { return client->getState() == SshTransport::DISCONNECTED; }));
    // The service queue runs on the executor: give what was queued the time to run.
    std::this_thread::sleep_for(RawPeer::QUIET);
    EXPECT_EQ(service->seen(), c.seen);
    EXPECT_NE(common::logger::exceptionMessage(client->getDisconnectReason()).find(c.reason), std::string::npos);
    EXPECT_TRUE(client->getDisconnectFuture()->isDone());
}

INSTANTIATE_TEST_SUITE_P(
    Packets, TransportAfterDisconnectTest,
    ::testing::Values(AfterDisconnectCase{"TransportRefusesAMessage",
                                          {Bytes{MSG_KEX_ECDH_REPLY}, Bytes{EXIT_LIKE, 0, 0, 0, 0}},
                                          {},
                                          "Unexpected key exchange message 31"},
                      AfterDisconnectCase{
                          "ServiceRefusesAMessage",
                          {Bytes{REFUSED, 0, 0, 0, 0}, Bytes{EXIT_LIKE, 0, 0, 0, 0}, Bytes{EXIT_LIKE, 0, 0, 0, 1}},
                          {REFUSED},
                          "Channel data exceeds the window"}),
    [](const ::testing::TestParamInfo<AfterDisconnectCase>& info) { return std::string(info.param.name); });

// ---- A replaced service is destroyed outside the transport's field lock.

// While it is destroyed, another thread asks the transport for its active service; the answer
// must come while the destructor still runs (its own locks rank before the transport's).
class ProbingService : public Service {
public:
    struct Probe {
        std::thread asker;
        std::atomic<bool> answered{false};
        bool answeredDuringDestruction = false;
    };
    ProbingService(std::shared_ptr<TransportProtocol> transport, Probe& probe)
        : transport_(std::move(transport)), probe_(probe) {}
    ~ProbingService() override {
        probe_.asker = std::thread([transport = transport_, &probe = probe_] {
            transport->getActiveService();
            probe.answered = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!probe_.answered.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        probe_.answeredDuringDestruction = probe_.answered.load();
    }
    std::string getIdleLog() override { return "probing"; }
    std::int32_t getIdleTimeoutSeconds() override { return 0; }
    bool idle() override { return false; }
    bool processMessage(std::span<const std::uint8_t>) override { return false; }
    void start() override {}
    void stop() override {}

private:
    std::shared_ptr<TransportProtocol> transport_;
    Probe& probe_;
};

TEST_F(RawPeerTest, ReplacedServiceIsDestroyedWithTheFieldLockReleased) {
    auto client = newClient();
    ProbingService::Probe probe;
    client->setActiveService(std::make_shared<ProbingService>(client, probe));
    client->setActiveService(nullptr);
    if (probe.asker.joinable()) probe.asker.join();
    EXPECT_TRUE(probe.answeredDuringDestruction);
}

// A connection this side ends (the keep-alive giving up, the client's own time-out) is not
// reported as the peer hanging up.
TEST_F(RawPeerTest, KillIsRecordedAsThisSidesEnd) {
    struct Case {
        const char* name;
        std::optional<std::string> reason;
        std::string recorded;
    };
    for (const auto& c : {Case{"no reason", std::nullopt, "The connection was ended by this side"},
                          Case{"with a reason", "The keep-alive gave up", "The keep-alive gave up"}}) {
        SCOPED_TRACE(c.name);
        auto client = newClient();
        auto peer = peerOf(client);
        peer->handshake();
        if (c.reason)
            client->kill(*c.reason);
        else
            client->kill();
        EXPECT_EQ(common::logger::exceptionMessage(client->getDisconnectReason()), c.recorded);
        EXPECT_TRUE(client->getDisconnectFuture()->isDone());
    }
}

}  // namespace
}  // namespace brenlow::ssh::test
