// Hostile clients against a server in this process, where the server's own state can be read:
// whatever a client sends out of turn, its connection never reaches the connection service, and
// the connection-state listeners hear it connect and go without a user name.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Thread.h"
#include "server/HostileClientPeer.h"
#include "server/InProcessServer.h"
#include "server/PasswordAuthenticationProvider.h"

namespace server {
namespace {

using namespace server::test;

Bytes keyboardInteractive() {
    return userauthRequest("mallory", "ssh-connection", "keyboard-interactive", keyboardInteractiveData());
}

TEST(HostileClientInProcessTest, NoProbeStartsTheConnectionServiceAndTheRightPasswordDoes) {
    InProcessServer server;
    server.factory().addPasswordAuthenticationProvider(std::make_shared<OnePassword>());
    server.factory().addSupportedMechanism(std::string(DefaultAuthenticationMechanismFactory::KEYBOARD_INTERACTIVE));
    const std::vector<std::string> accept{sendStep(serviceRequest("ssh-userauth")), awaitStep(MSG_SERVICE_ACCEPT)};
    const auto with = [&](std::vector<std::string> steps) {
        steps.insert(steps.begin(), accept.begin(), accept.end());
        return steps;
    };
    const std::vector<std::vector<std::string>> probes{
        // Before the service, while idle, during a dialogue; then a dialogue abandoned for a
        // wrong password.
        {sendStep(Bytes{MSG_USERAUTH_SUCCESS}), sendStep(channelOpenSession()), awaitStep(MSG_UNIMPLEMENTED)},
        with({sendStep(Bytes{MSG_USERAUTH_SUCCESS}), sendStep(channelOpenSession()), awaitStep(MSG_UNIMPLEMENTED)}),
        with({sendStep(keyboardInteractive()), awaitStep(MSG_USERAUTH_INFO_REQUEST),
              sendStep(Bytes{MSG_USERAUTH_SUCCESS})}),
        with({sendStep(keyboardInteractive()), awaitStep(MSG_USERAUTH_INFO_REQUEST), sendStep(channelOpenSession())}),
        with({sendStep(keyboardInteractive()), awaitStep(MSG_USERAUTH_INFO_REQUEST),
              sendStep(userauthRequest("mallory", "ssh-connection", "password", passwordData("guess"))),
              awaitStep(MSG_USERAUTH_FAILURE), sendStep(channelOpenSession()), awaitStep(MSG_UNIMPLEMENTED)}),
    };
    for (const auto& steps : probes) {
        const auto outcome = runScriptedClient(server.port(), steps, ScriptOptions{.lingerSeconds = 0.3});
        ASSERT_TRUE(outcome.kexDone) << outcome.log;
        EXPECT_TRUE(outcome.timeouts.empty()) << outcome.log;
        EXPECT_EQ(outcome.count(MSG_USERAUTH_SUCCESS), 0u) << outcome.log;
    }
    // Every probe connected and went (the script closes those the server left open), none started
    // the connection service, and none was given a user name.
    const std::size_t n = probes.size();
    const auto heard = server.listener().await(2 * n);
    ASSERT_EQ(heard.size(), 2 * n);
    for (const auto& record : heard)
        EXPECT_TRUE(record == "connected user=-" || record == "disconnected user=-") << record;

    // The control: a real login is heard as such.
    const auto login = runScriptedClient(
        server.port(),
        with({sendStep(userauthRequest("alice", "ssh-connection", "password", passwordData("secret"))),
              awaitStep(MSG_USERAUTH_SUCCESS)}),
        ScriptOptions{.lingerSeconds = 0.3});
    EXPECT_EQ(login.count(MSG_USERAUTH_SUCCESS), 1u) << login.log;
    const auto all = server.listener().await(2 * n + 3);
    ASSERT_GE(all.size(), 2 * n + 2);
    EXPECT_EQ(all[2 * n], "connected user=-");
    EXPECT_EQ(all[2 * n + 1], "started user=alice");
}

// Takes its time, so a request is still in progress when the client's next message arrives.
class SlowPassword : public PasswordAuthenticationProvider {
public:
    Verdict verifyPassword(brenlow::ssh::Connection&, std::string_view, std::string_view) override {
        platform::Thread::sleepFor(1000);
        return Verdict::REFUSED;
    }
    bool changePassword(brenlow::ssh::Connection&, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
};

struct InProgressCase {
    const char* name;
    Bytes next;  // sent while the password is being checked
    std::string description;
    friend void PrintTo(const InProgressCase& c, std::ostream* os) { *os << c.name; }
};

class HostileClientPasswordInProgressTest : public ::testing::TestWithParam<InProgressCase> {};

// The password mechanism takes no follow-up message; the check's late verdict, after the
// disconnect, changes nothing.
TEST_P(HostileClientPasswordInProgressTest, EndsTheConnection) {
    InProcessServer server;
    server.factory().addPasswordAuthenticationProvider(std::make_shared<SlowPassword>());
    const auto outcome = runScriptedClient(
        server.port(), {sendStep(serviceRequest("ssh-userauth")), awaitStep(MSG_SERVICE_ACCEPT),
                        sendStep(userauthRequest("alice", "ssh-connection", "password", passwordData("guess"))),
                        sendStep(GetParam().next)});
    ASSERT_TRUE(outcome.kexDone) << outcome.log;
    ASSERT_TRUE(outcome.reason) << outcome.log;
    EXPECT_EQ(*outcome.reason, 2u) << outcome.log;
    EXPECT_EQ(outcome.description, GetParam().description) << outcome.log;
    EXPECT_TRUE(outcome.closed) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_USERAUTH_FAILURE), 0u) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_USERAUTH_SUCCESS), 0u) << outcome.log;
    // The verdict arrives after the connection has gone.
    platform::Thread::sleepFor(1200);
    const auto heard = server.listener().await(2);
    EXPECT_EQ(heard, (std::vector<std::string>{"connected user=-", "disconnected user=-"}));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HostileClientPasswordInProgressTest,
    ::testing::Values(
        InProgressCase{"InfoResponse", infoResponse({"x"}), "Unexpected authentication method message 61"},
        InProgressCase{"Success", Bytes{MSG_USERAUTH_SUCCESS}, "Unexpected authentication method message 52"},
        InProgressCase{"ChannelOpen", channelOpenSession(), "Unexpected authentication method message 90"}),
    [](const ::testing::TestParamInfo<InProgressCase>& info) { return std::string(info.param.name); });

// A new request abandons the one in progress (RFC 4252 section 5): it is answered at once, and
// the abandoned check's verdict, when it comes, is neither answered nor taken for the new one's.
TEST(HostileClientInProcessTest, ANewRequestAbandonsASlowPasswordCheck) {
    InProcessServer server;
    server.factory().addPasswordAuthenticationProvider(std::make_shared<SlowPassword>());
    const auto outcome = runScriptedClient(
        server.port(),
        {sendStep(serviceRequest("ssh-userauth")), awaitStep(MSG_SERVICE_ACCEPT),
         sendStep(userauthRequest("alice", "ssh-connection", "password", passwordData("guess"))),
         sendStep(userauthRequest("alice", "ssh-connection", "none")), awaitStep(MSG_USERAUTH_FAILURE), sleepStep(1500),
         sendStep(userauthRequest("alice", "ssh-connection", "none")), awaitStep(MSG_USERAUTH_FAILURE)},
        ScriptOptions{.lingerSeconds = 0.3});
    ASSERT_TRUE(outcome.kexDone) << outcome.log;
    EXPECT_TRUE(outcome.timeouts.empty()) << outcome.log;
    EXPECT_EQ(outcome.ids(), (std::vector<int>{MSG_SERVICE_ACCEPT, MSG_USERAUTH_FAILURE, MSG_USERAUTH_FAILURE}))
        << outcome.log;
    EXPECT_FALSE(outcome.reason) << outcome.log;
    EXPECT_FALSE(outcome.closed) << outcome.log;
}

}  // namespace
}  // namespace server
