// Our client logging in to our server in this process: the password method's verdicts, what the
// connection's user name is before and after, the hand-over to the connection service.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"
#include "server/ConnectionProtocolServer.h"
#include "server/InProcessServer.h"
#include "server/PasswordAuthenticationProvider.h"
#include "server/TransportProtocolServer.h"

namespace server {
namespace {

using Verdict = PasswordAuthenticationProvider::Verdict;

// Accepts one password for one user; counts what it was asked.
class OnePasswordProvider : public PasswordAuthenticationProvider {
public:
    OnePasswordProvider(std::string username, std::string password)
        : username_(std::move(username)), password_(std::move(password)) {}
    Verdict verifyPassword(brenlow::ssh::Connection&, std::string_view username, std::string_view password) override {
        ++checks;
        return username == username_ && password == password_ ? Verdict::ACCEPTED : Verdict::REFUSED;
    }
    bool changePassword(brenlow::ssh::Connection&, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
    std::atomic<int> checks{0};

private:
    const std::string username_;
    const std::string password_;
};

std::unique_ptr<client::SshClient> login(test::InProcessServer& server, const std::string& user,
                                         const std::string& password) {
    return server.client(user).withPassword(password).build();
}

class AuthenticationProtocolServerTest : public ::testing::Test {
protected:
    test::InProcessServer server_;
};

TEST_F(AuthenticationProtocolServerTest, PasswordLoginHandsOverToTheConnectionServiceUnderTheAuthenticatedName) {
    auto provider = std::make_shared<OnePasswordProvider>("alice", "s3cret");
    server_.factory().addPasswordAuthenticationProvider(provider);

    auto ssh = login(server_, "alice", "s3cret");
    ASSERT_TRUE(ssh->isAuthenticated());
    // The connection service answers: a session opens.
    auto session = ssh->openSessionChannel(10000);
    ASSERT_TRUE(session);
    session->close();
    EXPECT_TRUE(ssh->isConnected());
    ssh->close();

    const auto heard = server_.listener().await(3);
    EXPECT_EQ(heard, (std::vector<std::string>{"connected user=-", "started user=alice", "disconnected user=alice"}));
    EXPECT_EQ(provider->checks.load(), 1);
}

TEST_F(AuthenticationProtocolServerTest, RefusedPasswordLeavesTheClaimOffTheConnection) {
    server_.factory().addPasswordAuthenticationProvider(std::make_shared<OnePasswordProvider>("alice", "s3cret"));

    EXPECT_THROW(login(server_, "alice", "wrong"), platform::IOException);

    // The connection ends without its user name ever being the unproven claim.
    const auto heard = server_.listener().await(2);
    EXPECT_EQ(heard, (std::vector<std::string>{"connected user=-", "disconnected user=-"}));
}

TEST_F(AuthenticationProtocolServerTest, DelayedCompressionStartsBetweenSuccessAndTheConnectionService) {
    // Both ends switch zlib@openssh.com on right after SUCCESS: a packet framed on either side
    // of the switch in the wrong way would end the connection with a MAC or inflate failure.
    server_.factory().addPasswordAuthenticationProvider(std::make_shared<OnePasswordProvider>("alice", "s3cret"));
    auto ssh = server_.client("alice")
                   .withPassword("s3cret")
                   .withOnConfiguration([](client::SshClientContext& context) {
                       context.supportedCompressionsCS().removeAllBut("zlib@openssh.com");
                       context.supportedCompressionsSC().removeAllBut("zlib@openssh.com");
                   })
                   .build();
    ASSERT_TRUE(ssh->isAuthenticated());
    auto& transport = dynamic_cast<brenlow::ssh::TransportProtocol&>(ssh->getConnection()->getTransport());
    EXPECT_EQ(transport.getCompressionCS(), "zlib@openssh.com");
    EXPECT_EQ(transport.getCompressionSC(), "zlib@openssh.com");
    for (int i = 0; i < 3; ++i) {
        auto session = ssh->openSessionChannel(10000);
        ASSERT_TRUE(session);
        session->close();
    }
    EXPECT_TRUE(ssh->isConnected());
    EXPECT_EQ(ssh->disconnectReason(), nullptr);
    ssh->close();
}

TEST_F(AuthenticationProtocolServerTest, TheConnectionServiceCannotStartBeforeAuthentication) {
    EXPECT_NE(dynamic_cast<DefaultAuthenticationMechanismFactory*>(
                  server_.context().getAuthenticationMechanismFactory().get()),
              nullptr);
    auto transport = std::make_shared<TransportProtocolServer>(server_.context(), nullptr);
    try {
        transport->startService(std::shared_ptr<ConnectionProtocolServer>());
        FAIL() << "started";
    } catch (const common::ssh::SshException& e) {
        EXPECT_STREQ(e.what(), "Connection protocol started before authentication service");
        EXPECT_EQ(e.getReason(), 3);
    }
}

}  // namespace
}  // namespace server
