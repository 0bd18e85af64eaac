// Clients that connect and then say nothing (or nothing after their identification line), against a server in this
// process with a short authentication time-out: two hundred silent sockets, and clients that go silent after the key
// exchange, are all dropped within the time-out and a margin, the server's memory stays bounded
// and it still serves a new client afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/nio/SshEngine.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/components/SecurityLevel.h"
#include "platform/Resolver.h"
#include "server/HostileClientPeer.h"
#include "server/SshServerAcceptor.h"
#include "server/SshServerContext.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using namespace server::test;

constexpr int TIMEOUT_SECONDS = 2;
// The engine checks idleness in whole seconds once a second, so a connection goes between one and
// two seconds after the time-out; the rest is room for a loaded machine under the sanitizers.
constexpr auto DROPPED_WITHIN = std::chrono::seconds(TIMEOUT_SECONDS) + 6s;

// Resident memory of this process in kilobytes.
long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class HostileClientIdleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine_.startup());
        context_ = std::make_shared<SshServerContext>(engine_, common::ssh::components::SecurityLevel::STRONG);
        context_->addHostKey(common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0));
        context_->setIdleAuthenticationTimeoutSeconds(TIMEOUT_SECONDS);
        acceptor_ = std::make_shared<SshServerAcceptor>(*context_);
        port_ = acceptor_->listen(platform::InetSocketAddress{platform::InetAddress::loopback(), 0}, 256);
    }
    void TearDown() override {
        acceptor_->close();
        // Each transport unregisters in its clean-up, which runs on the executor.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (connections() > 0 && std::chrono::steady_clock::now() < deadline)
            platform::Thread::sleepFor(20);
        engine_.shutdownNow(false, 0);
    }

    static int connections() { return SshServerContext::serverConnectionManager().getNumberOfConnections(); }

    brenlow::nio::SshEngine engine_;
    std::shared_ptr<SshServerContext> context_;
    std::shared_ptr<SshServerAcceptor> acceptor_;
    int port_ = 0;
};

TEST_F(HostileClientIdleTest, TwoHundredSilentSocketsAreAllDroppedAndTheServerStillServes) {
    constexpr int SOCKETS = 200;
    const long before = residentKilobytes();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<PlainPeer>> peers;
    for (int i = 0; i < SOCKETS; ++i)
        peers.push_back(std::make_unique<PlainPeer>(port_, 15000));
    // Every one was admitted and got the server's identification line; half of them answer with
    // theirs (and then get the server's KEXINIT), the others say nothing at all.
    for (int i = 0; i < SOCKETS; ++i) {
        if (i % 2) {
            peers[i]->exchangeIdentification();
        } else {
            ASSERT_EQ(test_support::readExactly(peers[i]->socket(), 8), "SSH-2.0-");
        }
    }
    const long peak = residentKilobytes();

    for (int i = 0; i < SOCKETS; ++i) {
        SCOPED_TRACE(i);
        if (i % 2) {
            // Binary packets have started: the time-out is said in a disconnect.
            const auto kexInit = peers[i]->readPacket();
            ASSERT_TRUE(kexInit);
            ASSERT_EQ((*kexInit)[0], MSG_KEXINIT);
            const auto next = peers[i]->readPacket();
            ASSERT_TRUE(next) << "closed without SSH_MSG_DISCONNECT";
            const auto disconnect = parseDisconnect(*next);
            EXPECT_EQ(disconnect.reason, 11u);
            EXPECT_EQ(disconnect.description, "Remote exceeded idle timeout of " + std::to_string(TIMEOUT_SECONDS) +
                                                  " seconds for unauthenticated connections");
        }
        ASSERT_TRUE(peers[i]->closedByServer()) << "socket " << i << " was left open";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, DROPPED_WITHIN);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (connections() > 0 && std::chrono::steady_clock::now() < deadline)
        platform::Thread::sleepFor(20);
    EXPECT_EQ(connections(), 0);
    // About 45 MB under the sanitizers (each connection holds packet buffers of the maximum packet
    // size); a connection that kept a megabyte would go past the bound.
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow memory takes about as much again.
    constexpr long BOUND_KB = 256 * 1024;
#else
    constexpr long BOUND_KB = 128 * 1024;
#endif
    EXPECT_LT(peak - before, BOUND_KB) << "before " << before << " kB, with the sockets " << peak << " kB";
    peers.clear();

    const auto outcome = runScriptedClient(port_, {sendStep(channelOpenSession()), awaitStep(MSG_UNIMPLEMENTED)},
                                           ScriptOptions{.lingerSeconds = 0.2});
    EXPECT_TRUE(outcome.kexDone) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_UNIMPLEMENTED), 1u) << outcome.log;
}

// Clients that finish the key exchange and never ask for a service: with no service to watch
// them, the transport's authentication time-out still ends them.
TEST_F(HostileClientIdleTest, ClientsSilentBeforeTheirServiceRequestAreDropped) {
    ScriptOptions options;
    options.lingerSeconds = TIMEOUT_SECONDS + 6;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& outcome : runScriptedClients(port_, 8, {}, options)) {
        EXPECT_TRUE(outcome.kexDone) << outcome.log;
        ASSERT_TRUE(outcome.reason) << outcome.log;
        EXPECT_EQ(*outcome.reason, 11u) << outcome.log;
        EXPECT_EQ(outcome.description, "Remote exceeded idle timeout of " + std::to_string(TIMEOUT_SECONDS) +
                                           " seconds for unauthenticated connections")
            << outcome.log;
        EXPECT_TRUE(outcome.closed) << outcome.log;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, DROPPED_WITHIN + 2s);
}

// Clients that finish the key exchange, ask for the user-authentication service and then go
// silent: the service's own idle time-out drops them.
TEST_F(HostileClientIdleTest, ClientsSilentAfterTheirServiceRequestAreDropped) {
    ScriptOptions options;
    options.lingerSeconds = TIMEOUT_SECONDS + 6;
    const auto started = std::chrono::steady_clock::now();
    const auto outcomes = runScriptedClients(port_, 8, {sendStep(serviceRequest("ssh-userauth"))}, options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, DROPPED_WITHIN + 2s);
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.kexDone) << outcome.log;
        EXPECT_EQ(outcome.count(MSG_SERVICE_ACCEPT), 1u) << outcome.log;
        ASSERT_TRUE(outcome.reason) << outcome.log;
        EXPECT_EQ(*outcome.reason, 11u) << outcome.log;
        EXPECT_EQ(outcome.description, "Idle unauthenticated connection") << outcome.log;
        EXPECT_TRUE(outcome.closed) << outcome.log;
    }
}

}  // namespace
}  // namespace server
