// Our client against an asyncssh server for what sshd here cannot show: the group15, group17
// and RSA key exchanges, password and keyboard-interactive logins (several rounds, and a round
// without prompts), a partial success, and a banner.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/KeyboardInteractiveAuthenticator.h"
#include "client/PasswordAuthenticator.h"
#include "client/PrivateKeyFileAuthenticator.h"
#include "client/SimpleClientAuthenticator.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "support/AsyncsshPeer.h"

namespace client {
namespace {

using test_support::AsyncsshPeer;

SshClient::SshClientBuilder builderFor(const AsyncsshPeer& peer, test::Algorithms algorithms = {}) {
    auto builder = SshClient::SshClientBuilder::create();
    builder.withTarget("127.0.0.1", peer.port())
        .withUsername(peer.userName())
        .withOnConfiguration([algorithms](SshClientContext& context) {
            context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
            test::restrictTo(context, algorithms);
        });
    return builder;
}

class AsyncsshKeyExchangeTest : public ::testing::TestWithParam<std::string> {};

TEST_P(AsyncsshKeyExchangeTest, ConnectsAndRunsACommand) {
    REQUIRE_ASYNCSSH_PEER();
    AsyncsshPeer peer({.auth = AsyncsshPeer::Auth::Password, .hostKeys = {"ssh-ed25519"}, .kex = {GetParam()}});
    auto client = builderFor(peer, {.kex = GetParam()}).withPassword(peer.password()).build();
    ASSERT_TRUE(client->isAuthenticated());
    auto result = test::runCommand(*client, "printf out; printf err >&2; exit 4");
    EXPECT_EQ(result.out, "out");
    EXPECT_EQ(result.err, "err");
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_TRUE(peer.awaitLog("negotiated kex=" + GetParam())) << peer.log();
}

INSTANTIATE_TEST_SUITE_P(Kex, AsyncsshKeyExchangeTest,
                         ::testing::Values("diffie-hellman-group15-sha512", "diffie-hellman-group17-sha512",
                                           "rsa1024-sha1", "rsa2048-sha256"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Answers each prompt from a table keyed by the prompt text, and records every round.
class TableCallback : public KeyboardInteractiveCallback {
public:
    explicit TableCallback(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {}
    void showPrompts(const std::string&, const std::string&, std::span<KeyboardInteractivePrompt> prompts,
                     std::shared_ptr<KeyboardInteractivePromptCompletor> completor) override {
        std::vector<std::string> round;
        for (auto& prompt : prompts) {
            round.push_back(prompt.getPrompt());
            auto found = answers_.find(prompt.getPrompt());
            prompt.setResponse(found == answers_.end() ? std::string() : found->second);
        }
        {
            std::lock_guard lock(mutex_);
            rounds_.push_back(round);
        }
        completor->complete();
    }
    std::vector<std::vector<std::string>> rounds() {
        std::lock_guard lock(mutex_);
        return rounds_;
    }

private:
    std::map<std::string, std::string> answers_;
    std::mutex mutex_;
    std::vector<std::vector<std::string>> rounds_;
};

TEST(SshClientAsyncsshTest, KeyboardInteractiveOverSeveralRounds) {
    REQUIRE_ASYNCSSH_PEER();
    AsyncsshPeer peer({.auth = AsyncsshPeer::Auth::KbdintMulti});
    auto callback = std::make_shared<TableCallback>(
        std::map<std::string, std::string>{{"Password: ", "pw"}, {"Code: ", "123456"}, {"PIN: ", "4321"}});
    auto client =
        builderFor(peer).addAuthenticators({std::make_shared<KeyboardInteractiveAuthenticator>(callback)}).build();
    EXPECT_TRUE(client->isAuthenticated());
    EXPECT_EQ(callback->rounds(), (std::vector<std::vector<std::string>>{{"Password: ", "Code: "}, {"PIN: "}}));
    EXPECT_EQ(test::runCommand(*client, "echo ok").out, "ok\n");
}

TEST(SshClientAsyncsshTest, KeyboardInteractiveWithAWrongAnswerFails) {
    REQUIRE_ASYNCSSH_PEER();
    AsyncsshPeer peer({.auth = AsyncsshPeer::Auth::KbdintMulti});
    auto callback = std::make_shared<TableCallback>(
        std::map<std::string, std::string>{{"Password: ", "pw"}, {"Code: ", "123456"}, {"PIN: ", "0000"}});
    try {
        builderFor(peer).addAuthenticators({std::make_shared<KeyboardInteractiveAuthenticator>(callback)}).build();
        FAIL() << "authenticated with a wrong PIN";
    } catch (const platform::IOException& failure) {
        EXPECT_STREQ(failure.what(), "Authentication failed");
    }
}

TEST(SshClientAsyncsshTest, KeyboardInteractiveRoundWithoutPrompts) {
    REQUIRE_ASYNCSSH_PEER();
    AsyncsshPeer peer({.auth = AsyncsshPeer::Auth::KbdintZero});
    auto callback = std::make_shared<TableCallback>(std::map<std::string, std::string>{});
    auto client =
        builderFor(peer).addAuthenticators({std::make_shared<KeyboardInteractiveAuthenticator>(callback)}).build();
    EXPECT_TRUE(client->isAuthenticated());
    ASSERT_FALSE(callback->rounds().empty());
    EXPECT_TRUE(callback->rounds().front().empty());
}

TEST(SshClientAsyncsshTest, PasswordLoginAndBanner) {
    REQUIRE_ASYNCSSH_PEER();
    AsyncsshPeer peer({.auth = AsyncsshPeer::Auth::Password, .banner = std::string("Authorised use only\n")});
    auto client = builderFor(peer).withPassword(peer.password()).build();
    EXPECT_TRUE(client->isAuthenticated());
    EXPECT_TRUE(peer.awaitLog("method=password outcome=success")) << peer.log();
}

TEST(SshClientAsyncsshTest, PartialSuccessIsNotAuthentication) {
    REQUIRE_ASYNCSSH_PEER();
    AsyncsshPeer peer({.auth = AsyncsshPeer::Auth::Partial});
    auto client = builderFor(peer).build();
    ASSERT_FALSE(client->isAuthenticated());

    auto key = std::make_shared<PrivateKeyFileAuthenticator>(peer.userKeyPath());
    EXPECT_FALSE(client->authenticate(key, 30000)) << "a partial success must not count as a login";
    EXPECT_TRUE(key->isSuccess());
    EXPECT_FALSE(client->isAuthenticated());

    auto password = std::make_shared<PasswordAuthenticator>(
        std::make_shared<PasswordAuthenticator::FixedPasswordPrompt>(peer.password()));
    EXPECT_TRUE(client->authenticate(password, 30000));
    EXPECT_TRUE(client->isAuthenticated());
    EXPECT_EQ(test::runCommand(*client, "echo in").out, "in\n");
}

}  // namespace
}  // namespace client
