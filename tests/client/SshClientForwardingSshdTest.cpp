// Port and socket forwarding of our client against sshd: a large download through a local
// forward, a remote forward on a port sshd chooses, unix-socket forwards both ways, cancels that
// really stop sshd's listener, and a disconnect that ends every forward at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequestBuilder.h"
#include "common/ssh/SshException.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/Errors.h"
#include "platform/Thread.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace client {
namespace {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequestBuilder;
using test_support::acceptsConnections;
using test_support::PeerProcess;
using test_support::readTextFile;
using test_support::runShell;
using test_support::shellQuote;
using test_support::SshdPeer;

constexpr const char* PYTHON = "/usr/bin/python3";

// Polls until the condition holds or the time passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        platform::Thread::sleepFor(20);
    }
    return true;
}

class SshClientForwardingSshdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        options.config = {"LogLevel VERBOSE", "AllowTcpForwarding yes", "AllowStreamLocalForwarding yes",
                          "StreamLocalBindUnlink yes", "GatewayPorts no"};
        sshd = std::make_unique<SshdPeer>(options);
        files = std::make_unique<test_support::TempDir>("forwarding-files");
        // 50 MB of random bytes and a small page, served over HTTP on the loopback.
        if (runShell("head -c 52428800 /dev/urandom >" + shellQuote((*files / "large.bin").string())) != 0)
            throw platform::IOException("cannot write the large file");
        test_support::writeTextFile(*files / "page.txt", "forwarded page\n");
        largeSha256 = shellOutput("sha256sum " + shellQuote((*files / "large.bin").string()) + " | cut -d' ' -f1");
        http =
            std::make_unique<PeerProcess>("http",
                                          std::string(PYTHON) + " -u -m http.server --bind 127.0.0.1 0 --directory " +
                                              shellQuote(files->path().string()),
                                          files->path());
        httpPort = test_support::announcedPort(*http, "Serving HTTP on 127.0.0.1 port ");
        test_support::awaitListening(httpPort, *http);
    }
    static void TearDownTestSuite() {
        http.reset();
        files.reset();
        sshd.reset();
    }

    // The command's standard output, without the trailing newline.
    static std::string shellOutput(const std::string& command) {
        static int counter = 0;
        const auto out = *files / ("out-" + std::to_string(++counter) + ".txt");
        runShell(command + " >" + shellQuote(out.string()) + " 2>/dev/null");
        std::string text = readTextFile(out);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }

    static std::string curl(int port, const std::string& file) {
        return "curl -s --max-time 60 --output - http://127.0.0.1:" + std::to_string(port) + "/" + file;
    }

    // A client whose policy allows TCP and unix-socket forwards to anywhere.
    // `window`: the forwarding channels' window in bytes, topped up below half of it; 0 keeps
    // the policy's default.
    std::unique_ptr<SshClient> connect(std::int64_t window = 0) {
        return SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", sshd->port())
            .withUsername(sshd->userName())
            .withPrivateKeyFile(sshd->userKeyPath())
            .withOnConfiguration([window](SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
                auto policy = std::make_shared<common::forwarding::ForwardingPolicy>();
                policy->allowForwarding();
                policy->allowUnixDomainSocketForwarding();
                if (window > 0) {
                    policy->setForwardingMaxWindowSize(common::util::UnsignedInteger32(window));
                    policy->setForwardingMinWindowSize(common::util::UnsignedInteger32(window / 2));
                }
                context.setPolicy(policy);
            })
            .build();
    }

    static std::shared_ptr<ForwardingHandle> tcpLocal(SshClient& client, int destinationPort) {
        return client.bindLocal(
            ForwardingRequestBuilder().withBind("127.0.0.1", 0).withDestination("127.0.0.1", destinationPort).build());
    }
    static std::shared_ptr<ForwardingHandle> tcpRemote(SshClient& client, int destinationPort) {
        return client.bindRemote(
            ForwardingRequestBuilder().withBind("127.0.0.1", 0).withDestination("127.0.0.1", destinationPort).build());
    }

    // Starts `socat UNIX-LISTEN:path,fork EXEC:cat`, an echo server on the socket path.
    std::unique_ptr<PeerProcess> unixEcho(const std::filesystem::path& path) {
        auto echo = std::make_unique<PeerProcess>("echo-" + path.filename().string(),
                                                  "socat UNIX-LISTEN:" + shellQuote(path.string()) + ",fork EXEC:cat",
                                                  dir_.path());
        if (!eventually([&] { return std::filesystem::exists(path); }))
            throw platform::IOException("socat did not listen:\n" + echo->log());
        return echo;
    }
    // What comes back from the socket path for the text.
    std::string throughUnix(const std::filesystem::path& path, const std::string& text) {
        return shellOutput("printf %s " + shellQuote(text) +
                           " | socat -t 5 - UNIX-CONNECT:" + shellQuote(path.string()));
    }

    static inline std::unique_ptr<SshdPeer> sshd;
    static inline std::unique_ptr<test_support::TempDir> files;
    static inline std::unique_ptr<PeerProcess> http;
    static inline std::string largeSha256;
    static inline int httpPort = 0;
    test_support::TempDir dir_{"fwd"};
};

// A window larger than the peer's packets in flight: the peer's EOF is read while its last data
// still waits to be delivered, and the tunnel must not end (or half-close) before that data.
TEST_F(SshClientForwardingSshdTest, LargeWindowCarriesRepeatedDownloadsIntact) {
    auto client = connect(4 * 1024 * 1024);
    auto handle = tcpLocal(*client, httpPort);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(shellOutput(curl(*handle->boundPort(), "large.bin") + " | sha256sum | cut -d' ' -f1"), largeSha256)
            << "download " << i;
}

TEST_F(SshClientForwardingSshdTest, LocalForwardCarriesALargeDownloadIntact) {
    auto client = connect();
    auto handle = tcpLocal(*client, httpPort);
    ASSERT_TRUE(handle->boundPort().has_value());
    const int port = *handle->boundPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(handle->type(), common::forwarding::ForwardingType::LOCAL);

    ASSERT_EQ(largeSha256.size(), 64u);
    EXPECT_EQ(shellOutput(curl(port, "large.bin") + " | sha256sum | cut -d' ' -f1"), largeSha256);

    handle->close();
    EXPECT_FALSE(acceptsConnections(port));
    // The connection carries on after the forward.
    EXPECT_EQ(test::runCommand(*client, "echo still here").out, "still here\n");
}

// sshd chooses the port for a request on port 0 and names it in its forwarded-tcpip opens, so the
// forward works only when the client learned that port. Cancelling stops sshd's listener.
// A client that half-closes after its request (as `socat` does) still gets the whole answer: the
// forward passes the EOF on and waits for the other side's before it closes.
TEST_F(SshClientForwardingSshdTest, HalfClosedClientStillGetsTheAnswer) {
    auto client = connect();
    PeerProcess echo("tcp-echo", "socat -d -d TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork EXEC:cat", dir_.path());
    const int echoPort = test_support::announcedPort(echo, "listening on AF=2 127.0.0.1:");
    auto handle = tcpLocal(*client, echoPort);
    EXPECT_EQ(shellOutput("printf 'ask and wait' | socat -t 5 - TCP:127.0.0.1:" + std::to_string(*handle->boundPort())),
              "ask and wait");
}

TEST_F(SshClientForwardingSshdTest, RemoteForwardOnPortZeroUsesThePortSshdChose) {
    auto client = connect();
    auto handle = tcpRemote(*client, httpPort);
    ASSERT_TRUE(handle->boundPort().has_value());
    const int port = *handle->boundPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(handle->type(), common::forwarding::ForwardingType::REMOTE);
    EXPECT_TRUE(acceptsConnections(port));
    EXPECT_EQ(shellOutput(curl(port, "page.txt")), "forwarded page");

    handle->close();
    EXPECT_TRUE(eventually([&] { return !acceptsConnections(port); }));
    EXPECT_TRUE(client->isConnected());
}

// A forwarded-tcpip open the client cannot serve (nothing listens at the destination) is
// refused; sshd closes that one connection and everything else goes on.
TEST_F(SshClientForwardingSshdTest, RefusedForwardedOpenLeavesTheConnectionUp) {
    auto client = connect();
    const test_support::ClosedPort nothing;
    auto dead = tcpRemote(*client, nothing.port());
    auto live = tcpRemote(*client, httpPort);
    EXPECT_EQ(shellOutput(curl(*dead->boundPort(), "page.txt")), "");
    EXPECT_EQ(shellOutput(curl(*live->boundPort(), "page.txt")), "forwarded page");
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(test::runCommand(*client, "echo still here").out, "still here\n");
}

// The client listens on a path; sshd connects each connection to the echo server's path.
TEST_F(SshClientForwardingSshdTest, LocalUnixSocketForwardCarriesData) {
    auto client = connect();
    const auto echoPath = dir_ / "echo.sock";
    auto echo = unixEcho(echoPath);
    const auto localPath = dir_ / "local.sock";
    auto local = client->bindLocal(
        ForwardingRequestBuilder().withBindPath(localPath.string()).withDestinationPath(echoPath.string()).build());
    EXPECT_EQ(local->boundPath(), localPath.string());
    EXPECT_EQ(local->boundPort(), std::nullopt);
    EXPECT_EQ(throughUnix(localPath, "over direct-streamlocal"), "over direct-streamlocal");

    local->close();
    EXPECT_EQ(throughUnix(localPath, "after close"), "");
    EXPECT_TRUE(client->isConnected());
}

// sshd listens on a path; its connections come back to the echo server here.
TEST_F(SshClientForwardingSshdTest, RemoteUnixSocketForwardCarriesData) {
    auto client = connect();
    const auto echoPath = dir_ / "echo.sock";
    auto echo = unixEcho(echoPath);
    const auto remotePath = dir_ / "remote.sock";
    auto remote = client->bindRemote(
        ForwardingRequestBuilder().withBindPath(remotePath.string()).withDestinationPath(echoPath.string()).build());
    EXPECT_EQ(remote->boundPath(), remotePath.string());
    EXPECT_EQ(remote->boundPort(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(remotePath); }));
    EXPECT_EQ(throughUnix(remotePath, "over forwarded-streamlocal"), "over forwarded-streamlocal");

    remote->close();
    // sshd stops listening on the cancelled path (it leaves the file behind).
    EXPECT_TRUE(eventually([&] { return throughUnix(remotePath, "after close").empty(); }));
    EXPECT_TRUE(client->isConnected());
}

// Ending the connection ends its forwards: the local listeners close with it, sshd drops its
// listener, and no remote forward holds the disconnect up waiting for a cancel reply.
TEST_F(SshClientForwardingSshdTest, DisconnectEndsEveryForwardAtOnce) {
    auto client = connect();
    auto first = tcpLocal(*client, httpPort);
    auto second = tcpLocal(*client, httpPort);
    auto remote = tcpRemote(*client, httpPort);
    const int firstPort = *first->boundPort();
    const int secondPort = *second->boundPort();
    const int remotePort = *remote->boundPort();
    ASSERT_TRUE(acceptsConnections(firstPort));
    ASSERT_TRUE(acceptsConnections(remotePort));

    const auto start = std::chrono::steady_clock::now();
    client->close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(eventually([&] { return !acceptsConnections(firstPort) && !acceptsConnections(secondPort); },
                           std::chrono::seconds(1)));
    EXPECT_TRUE(eventually([&] { return !acceptsConnections(remotePort); }, std::chrono::seconds(5)));
}

// Without authentication there is no connection service to carry a forward.
TEST_F(SshClientForwardingSshdTest, BindBeforeAuthenticationFails) {
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", sshd->port())
                      .withUsername(sshd->userName())
                      .withOnConfiguration([](SshClientContext& context) {
                          context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
                      })
                      .build();
    ASSERT_TRUE(client->isConnected());
    ASSERT_FALSE(client->isAuthenticated());
    const auto request = ForwardingRequestBuilder().withBind("127.0.0.1", 0).withDestination("127.0.0.1", 22).build();
    for (bool local : {true, false}) {
        try {
            local ? client->bindLocal(request) : client->bindRemote(request);
            ADD_FAILURE() << "bind did not fail";
        } catch (const common::ssh::SshException& e) {
            EXPECT_EQ(e.getMessage(), "The client is not authenticated");
        }
    }
}

}  // namespace
}  // namespace client
