// Framed messages through a real sshd: the "echo" subsystem is cat, so every frame sent by
// several threads at once must come back whole, and the end of cat ends the reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "SubsystemTestSupport.h"
#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/ssh/SshException.h"
#include "support/SshdPeer.h"

namespace client::sftp::test {
namespace {

using common::ssh::SshException;
using test_support::SshdPeer;

// One sshd serves the whole suite, while connect() gives each caller a connection of its own.
class AbstractSubsystemSshdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        options.config = {"LogLevel VERBOSE", "Subsystem echo /bin/cat"};
        sshd = std::make_unique<SshdPeer>(options);
    }
    static void TearDownTestSuite() { sshd.reset(); }

    std::unique_ptr<SshClient> connect() {
        return SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", sshd->port())
            .withUsername(sshd->userName())
            .withPrivateKeyFile(sshd->userKeyPath())
            .withOnConfiguration([](SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
            })
            .build();
    }

    static inline std::unique_ptr<SshdPeer> sshd;
};

TEST_F(AbstractSubsystemSshdTest, FramesFromSeveralSendersComeBackWholeThroughCat) {
    auto client = connect();
    // The sizes are the channel's packet size, its maximum window and its minimum window, in that
    // order.
    auto subsystem = std::make_unique<TestSubsystem>(client->getConnection(), Sizes{32768, 131072, 32768}, 30000);
    auto started = subsystem->getSession()->startSubsystem("echo");
    ASSERT_TRUE(started->waitFor(30000).isSuccess());

    constexpr int kThreads = 4;
    constexpr int kFramesEach = 10;
    constexpr int kTotal = kThreads * kFramesEach;
    // The reader must run before the senders start. The tagged bodies add up to 2574980 bytes, far
    // more than the window holds, so with nobody reading, cat would block on its output, stop
    // taking input and leave the senders waiting.
    auto received = std::async(std::launch::async, [&] {
        std::vector<std::vector<std::uint8_t>> frames;
        try {
            for (int i = 0; i < kTotal + 1; ++i)
                frames.push_back(subsystem->nextMessage());
        } catch (const SshException& e) {
            ADD_FAILURE() << "read " << frames.size() << " frames, then: " << e.what();
        }
        return frames;
    });

    // One empty frame first, then frames up to beyond the channel's packet and window sizes.
    subsystem->sendMessage(packetOf({}));
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kFramesEach; ++i) {
                // Tags run from 0 to 39, one per frame: thread 2 at i = 3 sends tag 23 in a body
                // of 5 + 75923 = 75928 bytes. The largest, tag 39, has 128744 bytes and needs four
                // packets of 32768. The minimum of 5 keeps index 4, read below as the tag, inside
                // every body.
                const auto tag = static_cast<std::uint8_t>(t * kFramesEach + i);
                subsystem->sendMessage(packetOf(taggedBody(tag, 5 + static_cast<std::size_t>(tag) * 3301 % 130000)));
            }
        });
    }
    for (auto& s : senders)
        s.join();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto frames = received.get();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kTotal + 1));
    // The empty frame was sent before any sender thread existed, so it has to come back first.
    EXPECT_TRUE(frames[0].empty());
    std::set<int> tags;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ASSERT_TRUE(isWholeTaggedBody(frames[i])) << "frame " << i << " of " << frames[i].size() << " bytes";
        tags.insert(frames[i][4]);
    }
    // The set drops repeats, so 40 distinct tags in 40 frames mean that none was lost or doubled.
    EXPECT_EQ(tags.size(), static_cast<std::size_t>(kTotal));

    // Our EOF ends cat, sshd closes the channel, and a waiting reader learns of it.
    subsystem->getSession()->sendEOF();
    try {
        subsystem->nextMessage();
        FAIL() << "a message after the end";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "The channel unexpectedly terminated");
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
    }
    EXPECT_TRUE(subsystem->getSession()->getCloseFuture()->waitFor(30000).isDone());
    // The close notice may trail the close future, so this polls for up to 5 seconds (500 waits of
    // 10 ms) before requiring exactly one.
    for (int i = 0; i < 500 && subsystem->closeNotices.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(subsystem->closeNotices.load(), 1);
    // The subsystem was built on the client's connection, so it goes first, while that connection
    // is still up.
    subsystem.reset();
    client->disconnect();
}

}  // namespace
}  // namespace client::sftp::test
