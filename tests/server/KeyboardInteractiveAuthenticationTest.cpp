// Keyboard-interactive logins of our client to our server in this process: the built-in password
// dialogue (also as the "password" requirement), its change of an expired password, only the
// first provider's dialogue, and the mechanism's refusal of out-of-turn messages.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/HostKeyVerification.h"
#include "client/KeyboardInteractiveAuthenticator.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "platform/Errors.h"
#include "server/InProcessServer.h"
#include "server/KeyboardInteractiveAuthentication.h"
#include "server/PasswordAuthenticationProvider.h"
#include "support/FakeSshTransport.h"
#include "support/TestSshContext.h"

namespace server {
namespace {

using Verdict = PasswordAuthenticationProvider::Verdict;

// "right" is accepted, "old" must be changed; a change is accepted. Records what it was asked.
class Passwords : public PasswordAuthenticationProvider {
public:
    Verdict verifyPassword(brenlow::ssh::Connection&, std::string_view username, std::string_view password) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(std::string(username) + ":" + std::string(password));
        if (password == "right") return Verdict::ACCEPTED;
        if (password == "old") return Verdict::CHANGE_REQUIRED;
        return Verdict::REFUSED;
    }
    bool changePassword(brenlow::ssh::Connection&, std::string_view username, std::string_view oldPassword,
                        std::string_view newPassword) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(std::string(username) + ":" + std::string(oldPassword) + "->" + std::string(newPassword));
        return true;
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> asked_;
};

// Answers each prompt by its text; records "instruction|prompt" for each prompt shown.
class ScriptedAnswers : public client::KeyboardInteractiveCallback {
public:
    explicit ScriptedAnswers(std::vector<std::pair<std::string, std::string>> answers) : answers_(std::move(answers)) {}

    void showPrompts(const std::string&, const std::string& instruction,
                     std::span<client::KeyboardInteractivePrompt> prompts,
                     std::shared_ptr<client::KeyboardInteractivePromptCompletor> completor) override {
        {
            std::lock_guard lock(mutex_);
            for (auto& prompt : prompts) {
                shown_.push_back(instruction + "|" + prompt.getPrompt());
                for (const auto& [text, answer] : answers_)
                    if (text == prompt.getPrompt()) prompt.setResponse(answer);
            }
        }
        completor->complete();
    }
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    const std::vector<std::pair<std::string, std::string>> answers_;
    std::mutex mutex_;
    std::vector<std::string> shown_;
};

// The in-process server's host key, whatever port it listens on: first-use records in the
// user's own known-hosts file would refuse a later server that reuses a recorded port.
class AnyHostKey : public client::HostKeyVerification {
public:
    bool acceptHostKey(const std::string&, const common::ssh::components::SshPublicKey&) override { return true; }
};

void trustAnyHostKey(client::SshClientContext& context) {
    context.setHostKeyVerification(std::make_shared<AnyHostKey>());
}

std::unique_ptr<client::SshClient> loginWith(int port, std::shared_ptr<client::KeyboardInteractiveCallback> callback) {
    return client::SshClient::SshClientBuilder::create()
        .withTarget("127.0.0.1", port)
        .withUsername("alice")
        .addAuthenticators({std::make_shared<client::KeyboardInteractiveAuthenticator>(std::move(callback))})
        .withOnConfiguration(trustAnyHostKey)
        .build();
}

// The client's password, sent over keyboard-interactive because it is preferred.
std::unique_ptr<client::SshClient> loginWithPassword(int port, const std::string& password) {
    return client::SshClient::SshClientBuilder::create()
        .withTarget("127.0.0.1", port)
        .withUsername("alice")
        .withPassword(password)
        .withOnConfiguration([](client::SshClientContext& context) {
            trustAnyHostKey(context);
            context.setPreferKeyboardInteractiveOverPassword(true);
        })
        .build();
}

class KeyboardInteractiveAuthenticationTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.factory().addPasswordAuthenticationProvider(passwords_);
        server_.factory().addSupportedMechanism(
            std::string(DefaultAuthenticationMechanismFactory::KEYBOARD_INTERACTIVE));
    }
    std::shared_ptr<Passwords> passwords_ = std::make_shared<Passwords>();
    test::InProcessServer server_;
};

TEST_F(KeyboardInteractiveAuthenticationTest, RightPasswordLogsInAndCountsAsThePasswordMethod) {
    // Only "password" is required: the built-in dialogue's success satisfies it.
    server_.factory().addRequiredMechanism(std::string(DefaultAuthenticationMechanismFactory::PASSWORD));
    auto answers =
        std::make_shared<ScriptedAnswers>(std::vector<std::pair<std::string, std::string>>{{"Password:", "right"}});
    auto ssh = loginWith(server_.port(), answers);
    EXPECT_TRUE(ssh->isAuthenticated());
    ssh->close();
    EXPECT_EQ(answers->shown(), std::vector<std::string>{"Enter password for alice|Password:"});
    EXPECT_EQ(passwords_->asked(), std::vector<std::string>{"alice:right"});
}

TEST_F(KeyboardInteractiveAuthenticationTest, WrongPasswordIsAskedForThriceAndCheckedTwice) {
    auto answers =
        std::make_shared<ScriptedAnswers>(std::vector<std::pair<std::string, std::string>>{{"Password:", "wrong"}});
    EXPECT_THROW(loginWith(server_.port(), answers), platform::IOException);
    EXPECT_EQ(answers->shown(), (std::vector<std::string>{"Enter password for alice|Password:",
                                                          "Sorry, try again|Password:", "Sorry, try again|Password:"}));
    EXPECT_EQ(passwords_->asked(), (std::vector<std::string>{"alice:wrong", "alice:wrong"}));
}

TEST_F(KeyboardInteractiveAuthenticationTest, ClientsPasswordOverKeyboardInteractiveLogsIn) {
    auto ssh = loginWithPassword(server_.port(), "right");
    EXPECT_TRUE(ssh->isAuthenticated());
    ssh->close();
    EXPECT_EQ(passwords_->asked(), std::vector<std::string>{"alice:right"});
}

TEST_F(KeyboardInteractiveAuthenticationTest, ExpiredPasswordIsChangedInTheDialogue) {
    auto answers = std::make_shared<ScriptedAnswers>(std::vector<std::pair<std::string, std::string>>{
        {"Password:", "old"}, {"New Password:", "new"}, {"Confirm Password:", "new"}});
    auto ssh = loginWith(server_.port(), answers);
    EXPECT_TRUE(ssh->isAuthenticated());
    ssh->close();
    EXPECT_EQ(answers->shown(), (std::vector<std::string>{
                                    "Enter password for alice|Password:", "Enter new password for alice|New Password:",
                                    "Enter new password for alice|Confirm Password:"}));
    EXPECT_EQ(passwords_->asked(), (std::vector<std::string>{"alice:old", "alice:old->new"}));
}

// A dialogue of one prompt that the answer "yes" passes.
class YesDialogue : public KeyboardInteractiveProvider {
public:
    std::vector<KBIPrompt> init(brenlow::ssh::Connection&, const std::string&) override {
        return {KBIPrompt{"Continue?", true}};
    }
    bool setResponse(const std::vector<std::string>& answers, std::vector<KBIPrompt>&) override {
        passed_ = answers.at(0) == "yes";
        return passed_;
    }
    bool hasAuthenticated() const override { return passed_; }
    std::string getName() const override { return "yes"; }
    std::string getInstruction() const override { return "Say yes"; }

private:
    bool passed_ = false;
};

class CountingDialogues : public KeyboardInteractiveAuthenticationProvider {
public:
    std::unique_ptr<KeyboardInteractiveProvider> createInstance(brenlow::ssh::Connection&) override {
        ++created;
        return std::make_unique<YesDialogue>();
    }
    std::atomic<int> created{0};
};

TEST(KeyboardInteractiveProvidersTest, OnlyTheFirstProvidersDialogueIsUsed) {
    test::InProcessServer server;
    auto first = std::make_shared<CountingDialogues>();
    auto second = std::make_shared<CountingDialogues>();
    server.factory().addKeyboardInteractiveProvider(first);
    server.factory().addKeyboardInteractiveProvider(second);

    auto answers =
        std::make_shared<ScriptedAnswers>(std::vector<std::pair<std::string, std::string>>{{"Continue?", "yes"}});
    auto ssh = loginWith(server.port(), answers);
    EXPECT_TRUE(ssh->isAuthenticated());
    ssh->close();
    EXPECT_EQ(answers->shown(), std::vector<std::string>{"Say yes|Continue?"});
    EXPECT_EQ(first->created.load(), 1);
    EXPECT_EQ(second->created.load(), 0);

    auto no = std::make_shared<ScriptedAnswers>(std::vector<std::pair<std::string, std::string>>{{"Continue?", "no"}});
    EXPECT_THROW(loginWith(server.port(), no), platform::IOException);
}

TEST(KeyboardInteractiveMessagesTest, RefusesASecondStartAndAResponseOutOfTurn) {
    brenlow::ssh::test::TestSshContext context;
    auto transport = std::make_shared<brenlow::ssh::test::FakeSshTransport>(context);
    auto connection = std::make_shared<brenlow::ssh::Connection>(context, transport);
    auto mechanism = std::make_shared<KeyboardInteractiveAuthentication>(
        nullptr, nullptr, connection, std::vector<std::shared_ptr<KeyboardInteractiveAuthenticationProvider>>{});

    // No INFO_REQUEST has gone out: a response is out of turn.
    const std::vector<std::uint8_t> response{61, 0, 0, 0, 0};
    try {
        mechanism->processMessage(response);
        ADD_FAILURE() << "the response was taken";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Duplicate or unexpected keyboard-interactive response");
    }
    // Other messages are not the mechanism's.
    EXPECT_FALSE(mechanism->processMessage(std::vector<std::uint8_t>{50}));

    mechanism->startRequest("alice", std::vector<std::uint8_t>(8, 0));
    try {
        mechanism->startRequest("alice", std::vector<std::uint8_t>(8, 0));
        ADD_FAILURE() << "the second start was taken";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Duplicate keyboard-interactive start request");
    }
}

}  // namespace
}  // namespace server
