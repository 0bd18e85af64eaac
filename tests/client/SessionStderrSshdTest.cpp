// Standard error nobody reads, against sshd: what the client keeps stays bounded by the channel's
// window, and reading it lets the command finish.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "brenlow/ssh/ChannelRequestFuture.h"
#include "client/ClientTestSupport.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "support/SshdPeer.h"

namespace client {
namespace {

using test_support::SshdPeer;

TEST(SessionStderrSshdTest, UnreadStandardErrorStaysBoundedUntilItIsRead) {
    SshdPeer sshd{SshdPeer::Options{}};
    auto ssh = SshClient::SshClientBuilder::create()
                   .withTarget("127.0.0.1", sshd.port())
                   .withUsername(sshd.userName())
                   .withPrivateKeyFile(sshd.userKeyPath())
                   .withOnConfiguration([](SshClientContext& context) {
                       context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
                   })
                   .build();
    auto session = ssh->openSessionChannel(30000);
    constexpr std::int64_t total = 16 << 20;
    auto started = session->executeCommand("head -c " + std::to_string(total) + " /dev/zero >&2; echo done");
    started->waitFor(30000);
    ASSERT_TRUE(started->isSuccess());

    auto readingStdout = std::async(std::launch::async, [&] {
        std::string out;
        test::drain(*session->getInputStream(),
                    [&](const std::uint8_t* p, std::size_t n) { out.append(reinterpret_cast<const char*>(p), n); });
        return out;
    });

    // Up to the window's maximum is given back on arrival, up to one more window may be in flight.
    const std::int64_t bound = 2 * session->getLocalWindow().getMaximumWindowSpace().longValue();
    std::int64_t most = 0;
    for (int i = 0; i < 20; ++i) {
        most = std::max(most, session->getUnreadExtendedData());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(most, bound);
    EXPECT_GT(most, 0);
    EXPECT_EQ(readingStdout.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the command cannot have finished with its standard error unread";

    std::int64_t errBytes = 0;
    test::drain(*session->getStderrInputStream(), [&](const std::uint8_t*, std::size_t n) {
        errBytes += static_cast<std::int64_t>(n);
        most = std::max(most, session->getUnreadExtendedData());
    });
    ASSERT_EQ(readingStdout.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto out = readingStdout.get();
    EXPECT_TRUE(out.ends_with("done\n")) << out;
    EXPECT_GE(errBytes, total);
    EXPECT_LE(most, bound);
    session->getCloseFuture()->waitFor(30000);
    EXPECT_EQ(session->getExitCode(), 0);
}

}  // namespace
}  // namespace client
