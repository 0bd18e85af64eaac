#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AuthTestSupport.h"
#include "client/AuthenticationProtocolClient.h"
#include "client/KeyboardInteractiveAuthenticator.h"
#include "client/PasswordAuthenticator.h"
#include "client/PasswordOverKeyboardInteractiveCallback.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"

namespace client::test {
namespace {

std::shared_ptr<PasswordAuthenticator> passwordAuth(const std::string& password) {
    return std::make_shared<PasswordAuthenticator>(
        std::make_shared<PasswordAuthenticator::FixedPasswordPrompt>(password));
}

std::vector<std::uint8_t> infoRequest(const std::vector<std::string>& prompts, const std::string& language = "") {
    common::util::ByteArrayWriter w;
    w.write(60);
    w.writeString("name");
    w.writeString("instruction");
    w.writeString(language);
    w.writeInt(static_cast<std::int64_t>(prompts.size()));
    bool echo = false;
    for (const auto& prompt : prompts) {
        w.writeString(prompt);
        w.writeBoolean(echo = !echo);
    }
    return w.toByteArray();
}

std::vector<std::string> decodeInfoResponse(const std::vector<std::uint8_t>& payload) {
    common::util::ByteArrayReader r(payload);
    EXPECT_EQ(r.read(), 61);
    std::vector<std::string> responses(r.readInt());
    for (auto& response : responses)
        response = r.readString();
    EXPECT_EQ(r.available(), 0u);
    return responses;
}

class AuthenticatorsTest : public ::testing::Test {
protected:
    AuthHarness h;
};

TEST_F(AuthenticatorsTest, PasswordRequestCarriesTheFlagAndThePassword) {
    for (const std::string password : {"s3cret-Pässword", ""}) {
        h.transport->clearSent();
        auto authenticator = passwordAuth(password);
        authenticator->authenticate(*h.transport, "tester");
        auto request = decodeRequest(h.transport->lastSent());
        EXPECT_EQ(request.user, "tester");
        EXPECT_EQ(request.service, "ssh-connection");
        EXPECT_EQ(request.method, "password");
        common::util::ByteArrayWriter expected;
        expected.write(0);
        expected.writeString(password);
        EXPECT_EQ(request.rest, expected.toByteArray()) << "password '" << password << "'";
        EXPECT_FALSE(authenticator->isDone());
    }
}

class CountingPrompt : public PasswordAuthenticator::PasswordPrompt {
public:
    explicit CountingPrompt(std::optional<std::string> answer) : answer_(std::move(answer)) {}
    std::optional<std::string> get() override { return answer_; }
    void completed(bool success) override { outcomes.push_back(success); }
    std::vector<bool> outcomes;

private:
    std::optional<std::string> answer_;
};

TEST_F(AuthenticatorsTest, PromptWithoutPasswordCancelsWithoutSending) {
    auto prompt = std::make_shared<CountingPrompt>(std::nullopt);
    auto authenticator = std::make_shared<PasswordAuthenticator>(prompt);
    authenticator->authenticate(*h.transport, "tester");
    EXPECT_TRUE(h.transport->sent().empty());
    EXPECT_TRUE(authenticator->isDone());
    EXPECT_FALSE(authenticator->isSuccess());
    EXPECT_TRUE(authenticator->isCancelled());
    EXPECT_EQ(prompt->outcomes, std::vector<bool>{false});
}

TEST_F(AuthenticatorsTest, PasswordAuthenticatorDoesNotConsumeAPasswordChangeRequest) {
    auto authenticator = passwordAuth("pw");
    std::vector<std::uint8_t> changeRequest{60, 0, 0, 0, 0, 0, 0, 0, 0};
    common::util::ByteArrayReader reader(changeRequest);
    EXPECT_FALSE(authenticator->processMessage(reader));
}

class RecordingCallback : public KeyboardInteractiveCallback {
public:
    void showPrompts(const std::string& name, const std::string& instruction,
                     std::span<KeyboardInteractivePrompt> prompts,
                     std::shared_ptr<KeyboardInteractivePromptCompletor> completor) override {
        this->name = name;
        this->instruction = instruction;
        for (auto& prompt : prompts) {
            texts.push_back(prompt.getPrompt());
            prompt.setResponse("answer to " + prompt.getPrompt());
        }
        completor->complete();
    }
    std::string name, instruction;
    std::vector<std::string> texts;
};

TEST_F(AuthenticatorsTest, KeyboardInteractiveAnswersEachInformationRequestOnTheCallbacksQueue) {
    auto callback = std::make_shared<RecordingCallback>();
    auto authenticator = std::make_shared<KeyboardInteractiveAuthenticator>(callback);
    authenticator->authenticate(*h.transport, "tester");
    auto request = decodeRequest(h.transport->lastSent());
    EXPECT_EQ(request.method, "keyboard-interactive");
    EXPECT_EQ(request.rest, std::vector<std::uint8_t>(8, 0));  // empty language tag and submethods

    auto message = infoRequest({"First: ", "Second: "}, "en-GB");
    common::util::ByteArrayReader reader(message);
    EXPECT_TRUE(authenticator->processMessage(reader));
    EXPECT_EQ(h.transport->queues().back(), common::ssh::ExecutorOperationSupport::callbacksQueue());
    EXPECT_EQ(callback->name, "name");
    EXPECT_EQ(callback->instruction, "instruction");
    EXPECT_EQ(callback->texts, (std::vector<std::string>{"First: ", "Second: "}));
    EXPECT_EQ(decodeInfoResponse(h.transport->lastSent()),
              (std::vector<std::string>{"answer to First: ", "answer to Second: "}));

    // A second round is answered on its own; zero prompts give zero answers.
    auto empty = infoRequest({});
    common::util::ByteArrayReader second(empty);
    EXPECT_TRUE(authenticator->processMessage(second));
    EXPECT_TRUE(decodeInfoResponse(h.transport->lastSent()).empty());
    EXPECT_FALSE(authenticator->isDone());

    std::vector<std::uint8_t> failure = failureMessage("password");
    common::util::ByteArrayReader other(failure);
    EXPECT_FALSE(authenticator->processMessage(other));
}

TEST_F(AuthenticatorsTest, PasswordOverKeyboardInteractiveSendsThePasswordToEveryPrompt) {
    auto password = passwordAuth("hunter2");
    auto authenticator = std::make_shared<KeyboardInteractiveAuthenticator>(
        std::make_shared<PasswordOverKeyboardInteractiveCallback>(password));
    authenticator->authenticate(*h.transport, "tester");
    auto message = infoRequest({"Password: ", "Again: ", "OTP: "});
    common::util::ByteArrayReader reader(message);
    EXPECT_TRUE(authenticator->processMessage(reader));
    EXPECT_EQ(decodeInfoResponse(h.transport->lastSent()), (std::vector<std::string>(3, "hunter2")));
}

struct CountCase {
    const char* name;
    std::uint32_t count;
    std::size_t promptsPresent;
};

class PromptCountTest : public AuthenticatorsTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(PromptCountTest, CountTheMessageCannotHoldIsRefusedBeforeAnyPromptIsMade) {
    auto callback = std::make_shared<RecordingCallback>();
    auto authenticator = std::make_shared<KeyboardInteractiveAuthenticator>(callback);
    authenticator->authenticate(*h.transport, "tester");
    const auto queuesBefore = h.transport->queues().size();

    common::util::ByteArrayWriter w;
    w.write(60);
    w.writeString("n");
    w.writeString("i");
    w.writeString("");
    const std::uint32_t count = GetParam().count;
    for (int shift = 24; shift >= 0; shift -= 8)
        w.write(static_cast<std::uint8_t>(count >> shift));
    for (std::size_t i = 0; i < GetParam().promptsPresent; ++i) {
        w.writeString("");
        w.writeBoolean(false);
    }
    auto message = w.toByteArray();
    common::util::ByteArrayReader reader(message);
    try {
        authenticator->processMessage(reader);
        FAIL() << "no failure";
    } catch (const common::ssh::SshException& e) {
        EXPECT_EQ(e.getReason(), common::ssh::SshException::PROTOCOL_VIOLATION);
    }
    EXPECT_EQ(h.transport->queues().size(), queuesBefore);
    EXPECT_TRUE(callback->texts.empty());
}

INSTANTIATE_TEST_SUITE_P(Counts, PromptCountTest,
                         ::testing::Values(CountCase{"Negative", 0xffffffffu, 0},
                                           CountCase{"TwoToThe31", 0x80000000u, 1},
                                           CountCase{"LargestPositive", 0x7fffffffu, 2},
                                           CountCase{"OneMoreThanPresent", 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthenticatorsTest, ResponseThatCannotBePostedFailsAndDisconnects) {
    auto authenticator = std::make_shared<KeyboardInteractiveAuthenticator>(std::make_shared<RecordingCallback>());
    authenticator->authenticate(*h.transport, "tester");
    h.transport->setFailPosts(true);
    auto message = infoRequest({"Password: "});
    common::util::ByteArrayReader reader(message);
    EXPECT_TRUE(authenticator->processMessage(reader));
    EXPECT_TRUE(authenticator->isDone());
    EXPECT_FALSE(authenticator->isSuccess());
    ASSERT_EQ(h.transport->disconnects().size(), 1u);
    EXPECT_EQ(h.transport->disconnects()[0].reason, 13);
    EXPECT_EQ(h.transport->disconnects()[0].description, "User cancelled auth.");
}

TEST_F(AuthenticatorsTest, PasswordsNeverReachTheLog) {
    const std::string secret = "Tr0ub4dor&3-not-in-logs";
    CapturedLog log;
    auto client = std::make_shared<AuthenticationProtocolClient>(h.transport, *h.context, "tester");
    client->start();
    client->processMessage(failureMessage("password,keyboard-interactive"));
    auto password = passwordAuth(secret);
    client->addAuthentication(password, false);
    client->processMessage(infoRequest({"Password: "}));
    client->processMessage(failureMessage("password,keyboard-interactive"));
    client->processMessage(failureMessage("password,keyboard-interactive"));

    // The secret did go out, once over keyboard-interactive and once as a password...
    auto sent = h.transport->sent();
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(decodeInfoResponse(sent[2]), std::vector<std::string>{secret});
    EXPECT_EQ(decodeRequest(sent[3]).method, "password");
    // ...and was logged nowhere, while the flow itself was.
    EXPECT_TRUE(log.contains("SSH_MSG_USERAUTH_INFO_REQUEST received"));
    EXPECT_FALSE(log.contains(secret));
}

}  // namespace
}  // namespace client::test
