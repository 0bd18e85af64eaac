// A connection that sshd drops under a session: the blocking calls that follow fail at once and
// name why the connection ended, and the probe tool says so on standard error instead of a bare
// exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "brenlow/ssh/SshTransport.h"
#include "client/ClientAuthenticator.h"
#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/logger/ExceptionText.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using test_support::readTextFile;
using test_support::runShell;
using test_support::shellQuote;
using test_support::SshdPeer;

// The session's shell kills its sshd process, which ends the TCP connection without a word.
// The pause lets the probe's input writer finish with its empty input first.
constexpr const char* DROP_CONNECTION = "sleep 0.3; kill -9 $PPID";

// Two wordings count because the system reports a killed peer in two ways: as an orderly end of
// the stream, or as a reset when the peer's socket still held unread data.
bool namesTheHangUp(const std::string& text) {
    return text.find("Connection closed by remote host") != std::string::npos ||
           text.find("Connection reset by peer") != std::string::npos;
}

class SshClientDroppedConnectionSshdTest : public ::testing::Test {
protected:
    // One sshd serves the whole suite. The drop command kills only the process behind its own
    // session, so the listener stays up and the next test can connect to the same port.
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        options.config = {"LogLevel VERBOSE"};
        sshd = std::make_unique<SshdPeer>(options);
    }
    static void TearDownTestSuite() { sshd.reset(); }

    static inline std::unique_ptr<SshdPeer> sshd;
};

TEST_F(SshClientDroppedConnectionSshdTest, SessionOpenAfterTheDropNamesTheCause) {
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", sshd->port())
                      .withUsername(sshd->userName())
                      .withPrivateKeyFile(sshd->userKeyPath())
                      .withOnConfiguration([](SshClientContext& context) {
                          context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
                      })
                      .build();
    auto result = test::runCommand(*client, DROP_CONNECTION);
    // INT32_MIN stands for "no exit status received": the sshd process died before it could report
    // one.
    EXPECT_EQ(result.exitCode, INT32_MIN);
    // The drop may be noticed a little after the command returns, so the state is polled every 10
    // ms for up to 10 s. The assertion then stops the test early, since a disconnect reason means
    // nothing while the connection is up.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client->isConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(client->isConnected());
    EXPECT_TRUE(namesTheHangUp(common::logger::exceptionMessage(client->disconnectReason())));

    const auto started = std::chrono::steady_clock::now();
    try {
        // The call is given 30000 ms but must fail within the 5 s checked at the end, so an open
        // that merely ran out its time would not pass.
        client->openSessionChannel(30000);
        FAIL() << "a session opened on a dropped connection";
    } catch (const common::ssh::SshException& e) {
        const std::string message = e.what();
        // The prefix tells which call failed and the rest must carry the cause, so both parts are
        // checked on the same message.
        EXPECT_TRUE(message.starts_with("Session was not opened: ")) << message;
        EXPECT_TRUE(namesTheHangUp(message)) << message;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "another failure: " << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Sends nothing, so only the connection's end can finish the wait on it.
class SilentAuthenticator : public ClientAuthenticator {
public:
    void authenticate(TransportProtocolClient&, const std::string&) override {}
    std::string getName() override { return "silent"; }
    bool processMessage(common::util::ByteArrayReader&) override { return false; }
};

TEST_F(SshClientDroppedConnectionSshdTest, AuthenticationWaitEndsWithTheConnection) {
    // With no key or password given, build() returns a client that is connected but not
    // authenticated, which leaves the authentication to the call below.
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", sshd->port())
                      .withUsername(sshd->userName())
                      .withOnConfiguration([](SshClientContext& context) {
                          context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
                      })
                      .build();
    auto transport = client->getContext().getTransport();
    ASSERT_TRUE(transport);
    std::thread ender([transport] {
        // The pause gives the main thread time to enter authenticate(), so the disconnect ends a
        // wait that is already under way.
        std::this_thread::sleep_for(200ms);
        transport->disconnect(brenlow::ssh::SshTransport::BY_APPLICATION, std::string("Ended by the test"));
    });
    const auto started = std::chrono::steady_clock::now();
    try {
        client->authenticate(std::make_shared<SilentAuthenticator>(), 20000);
        // ADD_FAILURE carries on where FAIL would return: leaving the test before the join would
        // destroy a joinable std::thread, which terminates the whole program.
        ADD_FAILURE() << "the wait outlived the connection";
    } catch (const platform::IOException& e) {
        // The text given to disconnect() comes back word for word behind the fixed prefix, so the
        // waiting caller learns the reason the other thread gave.
        EXPECT_STREQ(e.what(), "Authentication failed: Ended by the test");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ender.join();
}

TEST_F(SshClientDroppedConnectionSshdTest, ProbeSaysWhyOnStandardError) {
    test_support::TempDir dir{"ssh-probe-drop"};
    const auto err = dir.path() / "err.txt";
    // The drop command is quoted so that $PPID reaches the remote shell unexpanded; expanded by
    // the local shell, it would name a process on this side. Standard output is thrown away and
    // standard error goes to a file, so the text checked below can only have come through standard
    // error.
    const std::string line = std::string(TOLVANE_SSH_PROBE) + " --host 127.0.0.1 --port " +
                             std::to_string(sshd->port()) + " --user " + shellQuote(sshd->userName()) +
                             " --known-hosts " + shellQuote((dir.path() / "known_hosts").string()) + " --identity " +
                             shellQuote(sshd->userKeyPath().string()) + " -- " + shellQuote(DROP_CONNECTION) +
                             " </dev/null >/dev/null 2>" + shellQuote(err.string());
    const int rc = runShell(line);
    // WEXITSTATUS has a meaning only for a process that exited by itself, so a probe killed by a
    // signal stops the test here.
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 255);
    const std::string written = readTextFile(err);
    EXPECT_NE(written.find("ssh-probe: "), std::string::npos) << written;
    EXPECT_TRUE(namesTheHangUp(written)) << written;
}

}  // namespace
}  // namespace client
