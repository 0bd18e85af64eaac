// The subsystem framing base against a test server over the in-memory connection harness: the
// channel it opens, frames reassembled however the server's data is cut, framing errors, the
// channel ending under a reader, and sends from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SubsystemTestSupport.h"
#include "brenlow/ssh/PacketPool.h"
#include "client/ClientHarness.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"

namespace client::sftp::test {
namespace {

using brenlow::ssh::ChannelNG;
using client::test::harness::Bytes;
using client::test::harness::ClientHarness;
using client::test::harness::eventually;
using client::test::harness::HarnessChannel;
using client::test::harness::RecordedLog;
using common::ssh::SshException;

Bytes frame(const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n)};
    // Room made first: growing a small vector by an insert trips g++ 12's -Warray-bounds false
    // positive at -O2.
    out.reserve(out.size() + body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One frame as the server's end receives it; nothing at end of stream or for a length beyond any
// frame the tests send (bytes out of step).
std::optional<Bytes> readFrameAtServer(ChannelNG::ChannelInputStream& in) {
    Bytes prefix;
    if (!readExactly(in, prefix, 4)) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(prefix[0]) << 24 | static_cast<std::size_t>(prefix[1]) << 16 |
                          static_cast<std::size_t>(prefix[2]) << 8 | prefix[3];
    if (n > 200000) return std::nullopt;
    Bytes body;
    if (!readExactly(in, body, n)) return std::nullopt;
    return body;
}

// The failure nextMessage raises, or a test failure when it returns.
SshException nextFailure(AbstractSubsystem& subsystem) {
    try {
        subsystem.nextMessage();
    } catch (const SshException& e) {
        return e;
    }
    ADD_FAILURE() << "nextMessage returned";
    return SshException(std::string("none"), 0);
}

struct Fixture {
    explicit Fixture(Sizes sizes = {}, std::int32_t serverPacket = 32768, std::uint32_t serverWindow = 65536)
        : h(true, serverPacket, serverWindow),
          subsystem(std::make_unique<TestSubsystem>(h.client.connection, sizes)),
          server(h.serverChannel(0)) {}
    ~Fixture() { subsystem.reset(); }

    void fromServer(const Bytes& data) { server->sendChannelDataAndBlock(data); }

    ClientHarness h;
    std::unique_ptr<TestSubsystem> subsystem;
    std::shared_ptr<client::test::harness::ServerSession> server;
};

// ---- Opening.

TEST(AbstractSubsystemTest, OpensASessionWithTheHooksSizesAndFilesItUnderItsUuid) {
    Fixture f(Sizes{4096, 50000, 7000});
    EXPECT_EQ(f.subsystem->hookCalls(),
              (std::vector<std::string>{"packet", "maximumWindow", "maximumWindow", "minimumWindow"}));
    auto session = f.subsystem->getSession();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->isOpen());
    EXPECT_EQ(session->getChannelType(), "session");
    EXPECT_EQ(session->getLocalPacket(), 4096);
    EXPECT_EQ(session->getLocalWindow().getWindowSpace().longValue(), 50000);
    EXPECT_EQ(session->getLocalWindow().getMaximumWindowSpace().longValue(), 50000);
    EXPECT_EQ(session->getLocalWindow().getMinimumWindowSpace().longValue(), 7000);
    ASSERT_TRUE(f.server);

    // Two subsystems on one connection keep their own channels apart.
    TestSubsystem second(f.h.client.connection);
    EXPECT_NE(second.getUUID(), f.subsystem->getUUID());
    EXPECT_NE(second.getSession(), session);
    EXPECT_EQ(second.getSession(),
              std::any_cast<std::shared_ptr<SessionChannelNG>>(f.h.client.connection->getProperty(second.getUUID())));
}

TEST(AbstractSubsystemTest, ARefusedOpenFailsAndFilesNothing) {
    ClientHarness h;
    h.server.protocol->setFactory([](std::string_view type, std::shared_ptr<brenlow::ssh::Connection>) {
        auto channel = std::make_shared<HarnessChannel>(std::string(type));
        channel->openAnswer = HarnessChannel::OpenAnswer::REFUSE;
        return channel;
    });
    try {
        TestSubsystem subsystem(h.client.connection);
        FAIL() << "the open was refused";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Could not open session channel");
    }
}

// ---- Receiving.

// A bounded read that sees nothing leaves the stream at a frame boundary; one that times out
// inside a frame could not find the next one, so it ends the channel.
TEST(AbstractSubsystemTest, BoundedReadsGiveUpCleanlyBetweenFramesAndFailInsideOne) {
    Fixture f;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(f.subsystem->nextMessage(150));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(140));
    f.fromServer(frame({1, 2, 3}));
    EXPECT_EQ(f.subsystem->nextMessage(150), (Bytes{1, 2, 3}));

    f.fromServer(Bytes{0, 0, 0, 10, 7, 7});
    try {
        f.subsystem->nextMessage(150);
        ADD_FAILURE() << "a partial frame was returned";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Timed out in the middle of an SFTP message");
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
    }
    EXPECT_TRUE(eventually([&] { return f.server->isReceivedClose(); }));
    EXPECT_STREQ(nextFailure(*f.subsystem).what(), "Timed out in the middle of an SFTP message");
}

// However the server's data is cut, each call gives exactly one frame's body.
TEST(AbstractSubsystemTest, ReassemblesFramesSplitAcrossAndPackedIntoDataMessages) {
    Fixture f;
    const Bytes first = taggedBody(1, 10);
    const Bytes second = taggedBody(2, 70000);  // beyond the server's packet size: several messages
    const Bytes third = taggedBody(3, 5);
    const Bytes stream = concat({frame(first), frame({}), frame(second), frame(third), frame({9})});

    // Cuts inside the first prefix, inside a body, and across frame boundaries.
    const std::vector<std::size_t> cuts = {1, 3, 7, 16, 20, 40000, 70010, stream.size()};
    std::size_t from = 0;
    for (auto to : cuts) {
        f.fromServer(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                           stream.begin() + static_cast<std::ptrdiff_t>(to)));
        from = to;
    }
    EXPECT_EQ(f.subsystem->nextMessage(), first);
    EXPECT_EQ(f.subsystem->nextMessage(), Bytes{});
    EXPECT_EQ(f.subsystem->nextMessage(), second);
    EXPECT_EQ(f.subsystem->nextMessage(), third);
    EXPECT_EQ(f.subsystem->nextMessage(), Bytes{9});

    // Several whole frames in one message.
    f.fromServer(concat({frame({1, 2}), frame({3}), frame({})}));
    EXPECT_EQ(f.subsystem->nextMessage(), (Bytes{1, 2}));
    EXPECT_EQ(f.subsystem->nextMessage(), Bytes{3});
    EXPECT_EQ(f.subsystem->nextMessage(), Bytes{});
}

TEST(AbstractSubsystemTest, AFrameOfTheMaximumPacketLengthIsAccepted) {
    Fixture f;
    const auto maximum = f.h.client.context.getMaximumPacketLength();
    ASSERT_EQ(maximum, 131328u);
    const Bytes body = taggedBody(7, maximum);
    std::thread sender([&] { f.fromServer(frame(body)); });
    EXPECT_EQ(f.subsystem->nextMessage(), body);
    sender.join();
}

// A bad length closes the channel: reading on would take body bytes for the next length.
TEST(AbstractSubsystemTest, ABadLengthFailsClosesTheChannelAndEveryLaterReadFailsTheSame) {
    struct Case {
        const char* name;
        Bytes prefix;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"2^31", {0x80, 0, 0, 0}, "Negative message length in SFTP protocol."},
        {"all ones", {0xff, 0xff, 0xff, 0xff}, "Negative message length in SFTP protocol."},
        {"one over the maximum", {0, 0x02, 0x01, 0x01}, "Invalid message length in SFTP protocol [131329]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // What follows looks like a good frame, so a reader that went on would return it.
        f.fromServer(concat({c.prefix, frame({1, 2, 3}), frame({4})}));
        auto failure = nextFailure(*f.subsystem);
        EXPECT_STREQ(failure.what(), c.message);
        EXPECT_EQ(failure.getReason(), SshException::PROTOCOL_VIOLATION);

        auto again = nextFailure(*f.subsystem);
        EXPECT_STREQ(again.what(), c.message);
        EXPECT_TRUE(eventually([&] { return f.server->isReceivedClose(); })) << "the client closed the channel";
        EXPECT_TRUE(f.subsystem->getSession()->isChannelClosed());
    }
}

TEST(AbstractSubsystemTest, TheServerClosingUnderAWaitingReaderEndsItAndClosesOurSide) {
    struct Case {
        const char* name;
        Bytes before;  // sent before the close
    };
    const std::vector<Case> cases = {
        {"between frames", {}},
        {"inside a prefix", {0, 0}},
        {"inside a body", {0, 0, 0, 10, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto reader = std::async(std::launch::async, [&] { return nextFailure(*f.subsystem); });
        if (!c.before.empty()) f.fromServer(c.before);
        ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "the reader waits";
        f.server->close();
        auto failure = reader.get();
        EXPECT_STREQ(failure.what(), "The channel unexpectedly terminated");
        EXPECT_EQ(failure.getReason(), SshException::CHANNEL_FAILURE);
        EXPECT_TRUE(eventually([&] { return f.subsystem->getSession()->isCompletedClose(); }));
        EXPECT_TRUE(eventually([&] { return f.subsystem->closeNotices.load() == 1; }));
        EXPECT_STREQ(nextFailure(*f.subsystem).what(), "The channel unexpectedly terminated");
    }
}

// ---- Sending.

TEST(AbstractSubsystemTest, SendsEachPacketAsOneLengthPrefixedFrameAndPoolsItAfterwards) {
    Fixture f;
    auto in = f.server->getInputStream();
    auto packet = packetOf({5, 6, 7});
    f.subsystem->sendMessage(packet);
    f.subsystem->sendMessage(packetOf({}));
    EXPECT_EQ(readFrameAtServer(*in), (Bytes{5, 6, 7}));
    EXPECT_EQ(readFrameAtServer(*in), Bytes{});

    // Back in the pool, reset, once the send has completed.
    EXPECT_TRUE(eventually([&] { return packet.use_count() == 2 && packet->size() == 4; }));
    bool pooled = false;
    for (int i = 0; i < 1000 && !pooled; ++i)
        pooled = AbstractSubsystem::getPacketPool().getPacket() == packet;
    EXPECT_TRUE(pooled);
}

TEST(AbstractSubsystemTest, APacketReturnerGivesItsPacketBackOnce) {
    brenlow::ssh::PacketPool& pool = AbstractSubsystem::getPacketPool();
    auto packet = std::make_shared<common::util::Packet>(16);
    AbstractSubsystem::PacketReturner returner(packet);
    returner.run();
    returner.run();
    // Once in the pool: the pool and this test hold it, nothing else.
    EXPECT_EQ(packet.use_count(), 2);
    int found = 0;
    for (int i = 0; i < 1000; ++i)
        found += pool.getPacket() == packet ? 1 : 0;
    EXPECT_EQ(found, 1);
}

// Frames larger than the server's window make each send wait for window space mid-frame; the
// server must still see every frame whole and none twice.
TEST(AbstractSubsystemTest, FramesOfConcurrentSendersNeverInterleave) {
    Fixture f(Sizes{}, 4096, 8192);
    constexpr int kThreads = 6;
    constexpr int kFramesEach = 12;
    auto in = f.server->getInputStream();
    auto received = std::async(std::launch::async, [&] {
        std::vector<Bytes> frames;
        for (int i = 0; i < kThreads * kFramesEach; ++i) {
            auto body = readFrameAtServer(*in);
            if (!body) break;
            frames.push_back(std::move(*body));
        }
        // Out of step: stop reading, and close so that senders waiting for window space give up.
        if (frames.size() < static_cast<std::size_t>(kThreads * kFramesEach)) f.server->close();
        return frames;
    });
    std::atomic<int> failedSends{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            try {
                for (int i = 0; i < kFramesEach; ++i)
                    f.subsystem->sendMessage(
                        packetOf(taggedBody(static_cast<std::uint8_t>(t * kFramesEach + i),
                                            5 + static_cast<std::size_t>((t * 977 + i * 1531) % 9000))));
            } catch (const SshException&) {
                ++failedSends;
            }
        });
    }
    for (auto& s : senders)
        s.join();
    // Spliced frames can leave the reader waiting for bytes that never come.
    if (received.wait_for(std::chrono::seconds(10)) != std::future_status::ready) in->close();
    const auto frames = received.get();
    EXPECT_EQ(failedSends.load(), 0);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kFramesEach));
    std::set<int> tags;
    for (const auto& body : frames) {
        ASSERT_TRUE(isWholeTaggedBody(body)) << "a frame of " << body.size() << " bytes was cut or spliced";
        tags.insert(body[4]);
    }
    EXPECT_EQ(tags.size(), frames.size()) << "every frame arrived once";
}

TEST(AbstractSubsystemTest, ASendOnABrokenChannelIsLoggedAndThrownToTheCaller) {
    Fixture f;
    auto session = f.subsystem->getSession();
    session->close();
    ASSERT_TRUE(eventually([&] { return session->isCompletedClose(); }));

    RecordedLog log;
    try {
        f.subsystem->sendMessage(packetOf({1}));
        FAIL() << "the send succeeded";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Channel has been closed");
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        ASSERT_TRUE(e.getCause());
        EXPECT_THROW(std::rethrow_exception(e.getCause()), platform::IOException);
    }
    EXPECT_TRUE(log.contains(common::logger::Level::ERROR, "Channel I/O error"));
}

}  // namespace
}  // namespace client::sftp::test
