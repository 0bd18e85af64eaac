// Hostile clients against a server in this process, where the server's own state can be read:
// whatever a client sends out of turn, its connection never reaches the connection service, and
// the connection-state listeners hear it connect and go without a user name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/HostileClientPeer.h"
#include "server/InProcessServer.h"
#include "server/PasswordAuthenticationProvider.h"

namespace server {
namespace {

using namespace server::test;

class OnePassword : public PasswordAuthenticationProvider {
public:
    Verdict verifyPassword(brenlow::ssh::Connection&, std::string_view, std::string_view password) override {
        return password == "secret" ? Verdict::ACCEPTED : Verdict::REFUSED;
    }
    bool changePassword(brenlow::ssh::Connection&, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
};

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

}  // namespace
}  // namespace server
