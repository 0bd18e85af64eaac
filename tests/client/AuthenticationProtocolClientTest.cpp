#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AuthTestSupport.h"
#include "brenlow/ssh/AuthenticatedFuture.h"
#include "client/AuthenticationProtocolClient.h"
#include "client/ClientStateListener.h"
#include "client/ConnectionProtocolClient.h"
#include "client/KeyPairAuthenticator.h"
#include "client/PasswordAuthenticator.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/SshException.h"

namespace client::test {
namespace {

using common::events::Event;
using common::events::EventCodes;

std::shared_ptr<PasswordAuthenticator> passwordAuth(const std::string& password) {
    return std::make_shared<PasswordAuthenticator>(
        std::make_shared<PasswordAuthenticator::FixedPasswordPrompt>(password));
}

class NoPasswordPrompt : public PasswordAuthenticator::PasswordPrompt {
public:
    std::optional<std::string> get() override { return std::nullopt; }
};

std::vector<std::string> sentMethods(const RecordingTransport& transport) {
    std::vector<std::string> methods;
    for (const auto& payload : transport.sent())
        if (!payload.empty() && payload[0] == 50) methods.push_back(decodeRequest(payload).method);
    return methods;
}

class RecordingStateListener : public ClientStateListener {
public:
    void authenticationStarted(const std::shared_ptr<brenlow::ssh::Connection>&) override { ++started; }
    void noMoreAuthenticators(const std::shared_ptr<brenlow::ssh::Connection>&, bool p) override {
        ++noMore;
        partial = p;
    }
    int started = 0;
    int noMore = 0;
    bool partial = false;
};

class EventRecorder : public common::events::EventListener {
public:
    void processEvent(const Event& event) override { events.push_back(event); }
    std::vector<Event> events;
};

class AuthenticationProtocolClientTest : public ::testing::Test {
protected:
    void makeClient() { client = std::make_shared<AuthenticationProtocolClient>(h.transport, *h.context, "tester"); }
    bool feed(const std::vector<std::uint8_t>& payload) { return client->processMessage(payload); }

    AuthHarness h;
    std::shared_ptr<AuthenticationProtocolClient> client;
};

TEST_F(AuthenticationProtocolClientTest, SendsNoneFirstThenRunsPresetsInListOrder) {
    auto states = std::make_shared<RecordingStateListener>();
    h.context->addStateListener(states);
    auto password = passwordAuth("pw");
    auto keys = std::make_shared<KeyPairAuthenticator>(
        std::vector{common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519")});
    h.context->addPresetAuthenticator(password);
    h.context->addPresetAuthenticator(keys);
    makeClient();
    EXPECT_EQ(states->started, 1);
    EXPECT_EQ(h.connection->getUsername(), std::optional<std::string>("tester"));

    client->start();
    EXPECT_EQ(sentMethods(*h.transport), std::vector<std::string>{"none"});
    auto none = decodeRequest(h.transport->sent()[0]);
    EXPECT_EQ(none.user, "tester");
    EXPECT_EQ(none.service, "ssh-connection");
    EXPECT_TRUE(none.rest.empty());
    EXPECT_FALSE(h.connectFuture->isDone());

    // The answer to "none" completes the connect future and tells us the server's methods.
    EXPECT_TRUE(feed(failureMessage("publickey,password")));
    EXPECT_TRUE(h.connectFuture->isDone());
    EXPECT_TRUE(h.connectFuture->isSuccess());
    EXPECT_TRUE(client->getNoneAuthenticator()->isDone());
    EXPECT_FALSE(client->getNoneAuthenticator()->isSuccess());
    EXPECT_EQ(sentMethods(*h.transport), (std::vector<std::string>{"none", "password"}));

    EXPECT_TRUE(feed(failureMessage("publickey,password")));
    EXPECT_TRUE(password->isDone());
    EXPECT_FALSE(password->isSuccess());
    EXPECT_EQ(sentMethods(*h.transport), (std::vector<std::string>{"none", "password", "publickey"}));
    EXPECT_EQ(client->getIdleLog(), "3 authentication attempts made");

    // The key is refused: nothing is left, and the listeners hear it.
    EXPECT_TRUE(feed(failureMessage("publickey,password")));
    EXPECT_TRUE(keys->isDone());
    EXPECT_FALSE(keys->isSuccess());
    EXPECT_EQ(states->noMore, 1);
    EXPECT_FALSE(states->partial);
    EXPECT_EQ(client->getAttempts(), 3u);
}

TEST_F(AuthenticationProtocolClientTest, SuccessAnsweringNoneHandsTheConnectionToTheConnectionService) {
    auto events = std::make_shared<EventRecorder>();
    h.connection->addEventListener(events);
    makeClient();
    client->start();
    EXPECT_TRUE(feed(successMessage()));

    EXPECT_TRUE(h.connectFuture->isDone());
    EXPECT_TRUE(h.connectFuture->isSuccess());
    EXPECT_TRUE(client->getNoneAuthenticator()->isSuccess());
    EXPECT_EQ(client->getPhase(), AuthenticationProtocolClient::Phase::COMPLETE);
    EXPECT_EQ(client->getCompletedMethods(), std::vector<std::string>{"none"});
    EXPECT_TRUE(h.transport->getAuthenticatedFuture()->isDone());
    EXPECT_TRUE(h.transport->getAuthenticatedFuture()->isSuccess());
    EXPECT_NE(std::dynamic_pointer_cast<ConnectionProtocolClient>(h.transport->getActiveService()), nullptr);

    bool seen = false;
    for (const auto& event : events->events) {
        if (event.getCode() != EventCodes::EVENT_AUTHENTICATION_COMPLETE) continue;
        seen = true;
        EXPECT_TRUE(event.getState());
        const auto* methods =
            event.getAttributeAs<std::vector<std::string>>(EventCodes::ATTRIBUTE_AUTHENTICATION_METHODS);
        ASSERT_NE(methods, nullptr);
        EXPECT_EQ(*methods, std::vector<std::string>{"none"});
        EXPECT_TRUE(event.hasAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED));
        EXPECT_TRUE(event.hasAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED));
    }
    EXPECT_TRUE(seen);
}

struct PartialCase {
    const char* name;
    std::uint8_t byte;
    bool partial;
};

class PartialSuccessTest : public AuthenticationProtocolClientTest,
                           public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PartialSuccessTest, OnlyByteOneIsAPartialSuccess) {
    makeClient();
    client->start();
    feed(failureMessage("password,publickey"));
    auto password = passwordAuth("pw");
    client->addAuthentication(password, false);
    feed(failureMessage("publickey", GetParam().byte));

    EXPECT_TRUE(password->isDone());
    EXPECT_EQ(password->isSuccess(), GetParam().partial);
    EXPECT_EQ(password->isPartialSuccess(), GetParam().partial);
    if (GetParam().partial) {
        EXPECT_EQ(client->getCompletedMethods(), std::vector<std::string>{"password"});
        EXPECT_EQ(password->getContinuingMethods(), std::vector<std::string>{"publickey"});
    } else {
        EXPECT_TRUE(client->getCompletedMethods().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, PartialSuccessTest,
                         ::testing::Values(PartialCase{"zero", 0, false}, PartialCase{"one", 1, true},
                                           PartialCase{"two", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ProtocolFailureCase {
    const char* name;
    bool startFirst;
    bool succeedFirst;
    std::vector<std::uint8_t> message;
    const char* text;
};

class ProtocolFailureTest : public AuthenticationProtocolClientTest,
                            public ::testing::WithParamInterface<ProtocolFailureCase> {};

TEST_P(ProtocolFailureTest, UnexpectedMessagesAreProtocolViolations) {
    makeClient();
    if (GetParam().startFirst) client->start();
    if (GetParam().succeedFirst) feed(successMessage());
    try {
        feed(GetParam().message);
        FAIL() << "no failure";
    } catch (const common::ssh::SshException& e) {
        EXPECT_STREQ(e.what(), GetParam().text);
        EXPECT_EQ(e.getReason(), common::ssh::SshException::PROTOCOL_VIOLATION);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ProtocolFailureTest,
    ::testing::Values(ProtocolFailureCase{"FailureBeforeStart", false, false, failureMessage("password"),
                                          "Unexpected SSH_MSG_USERAUTH_FAILURE"},
                      ProtocolFailureCase{"SuccessBeforeStart", false, false, successMessage(),
                                          "Unexpected SSH_MSG_USERAUTH_SUCCESS"},
                      ProtocolFailureCase{"SuccessAfterSuccess", true, true, successMessage(),
                                          "Unexpected SSH_MSG_USERAUTH_SUCCESS"},
                      ProtocolFailureCase{"BannerAfterSuccess", true, true, bannerMessage("hello"),
                                          "SSH_MSG_USERAUTH_BANNER received after authentication"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthenticationProtocolClientTest, BannerIsDiscardedBeforeAndDuringAuthentication) {
    makeClient();
    EXPECT_TRUE(feed(bannerMessage("before")));
    client->start();
    EXPECT_TRUE(feed(bannerMessage("during")));
    EXPECT_EQ(client->getPhase(), AuthenticationProtocolClient::Phase::WAIT_METHOD_RESPONSE);
    // Unknown numbers are left to the transport.
    EXPECT_FALSE(feed({54}));
}

struct PreferenceCase {
    const char* name;
    const char* serverMethods;
    bool prefer;
    std::vector<std::string> methods;  // what runs for the queued password authenticator
};

class KeyboardInteractivePreferenceTest : public AuthenticationProtocolClientTest,
                                          public ::testing::WithParamInterface<PreferenceCase> {};

TEST_P(KeyboardInteractivePreferenceTest, PasswordRunsAsTheTableSays) {
    h.context->setPreferKeyboardInteractiveOverPassword(GetParam().prefer);
    makeClient();
    client->start();
    feed(failureMessage(GetParam().serverMethods));
    h.transport->clearSent();
    auto password = passwordAuth("pw");
    client->addAuthentication(password, false);
    // Refuse every attempt until nothing is left.
    for (std::size_t i = 0; i < GetParam().methods.size(); ++i) {
        EXPECT_FALSE(password->isDone()) << "password completed before attempt " << i;
        feed(failureMessage(GetParam().serverMethods));
    }
    EXPECT_EQ(sentMethods(*h.transport), GetParam().methods);
    EXPECT_TRUE(password->isDone());
    EXPECT_FALSE(password->isSuccess());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, KeyboardInteractivePreferenceTest,
    ::testing::Values(
        PreferenceCase{"NoPasswordOnList", "publickey,keyboard-interactive", true, {"keyboard-interactive"}},
        PreferenceCase{"BothPreferred", "password,keyboard-interactive", true, {"keyboard-interactive", "password"}},
        PreferenceCase{"BothNotPreferred", "password,keyboard-interactive", false, {"password"}},
        PreferenceCase{"PasswordOnly", "password,publickey", true, {"password"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthenticationProtocolClientTest, PasswordQueuedBeforeTheListIsKnownRunsUnchanged) {
    makeClient();
    client->start();
    auto password = passwordAuth("pw");
    client->addAuthentication(password, false);
    feed(failureMessage("password,keyboard-interactive"));
    EXPECT_EQ(sentMethods(*h.transport), (std::vector<std::string>{"none", "password"}));
}

TEST_F(AuthenticationProtocolClientTest, InjectedKeyboardInteractiveSuccessCompletesThePassword) {
    makeClient();
    client->start();
    feed(failureMessage("password,keyboard-interactive"));
    auto password = passwordAuth("pw");
    client->addAuthentication(password, false);
    feed(successMessage());
    EXPECT_TRUE(password->isDone());
    EXPECT_TRUE(password->isSuccess());
    EXPECT_EQ(client->getCompletedMethods(), std::vector<std::string>{"keyboard-interactive"});
}

TEST_F(AuthenticationProtocolClientTest, AttemptsThatSendNothingLetTheNextOneStartAtOnce) {
    makeClient();
    client->start();
    feed(failureMessage("publickey,password"));
    auto noKeys = std::make_shared<KeyPairAuthenticator>(std::vector<common::ssh::components::SshKeyPair>{});
    auto noPassword = std::make_shared<PasswordAuthenticator>(std::make_shared<NoPasswordPrompt>());
    auto password = passwordAuth("pw");
    client->addAuthentication(noKeys, false);
    client->addAuthentication(noPassword, false);
    client->addAuthentication(password, false);

    EXPECT_TRUE(noKeys->isDone());
    EXPECT_FALSE(noKeys->isSuccess());
    EXPECT_TRUE(noPassword->isDone());
    EXPECT_TRUE(noPassword->isCancelled());
    EXPECT_EQ(sentMethods(*h.transport), (std::vector<std::string>{"none", "password"}));
    EXPECT_FALSE(password->isDone());
    EXPECT_EQ(client->getAttempts(), 4u);
}

TEST_F(AuthenticationProtocolClientTest, DisconnectFailsTheRunningAndTheQueuedAuthenticators) {
    makeClient();
    client->start();
    feed(failureMessage("publickey,password"));
    auto running = passwordAuth("pw");
    auto queued = passwordAuth("other");
    client->addAuthentication(running, false);
    client->addAuthentication(queued, false);
    ASSERT_FALSE(running->isDone());

    Event event(h.transport, EventCodes::EVENT_DISCONNECTED, true);
    h.connection->fireEvent(event);

    EXPECT_TRUE(running->isDone());
    EXPECT_FALSE(running->isSuccess());
    EXPECT_TRUE(queued->isDone());
    EXPECT_FALSE(queued->isSuccess());
    EXPECT_TRUE(h.transport->getAuthenticatedFuture()->isDone());
    EXPECT_FALSE(h.transport->getAuthenticatedFuture()->isSuccess());
}

TEST_F(AuthenticationProtocolClientTest, ReadinessCheckFailsWhenDisconnectedOrNeverStarted) {
    makeClient();
    client->setReadyTimeoutMillis(20);
    auto password = passwordAuth("pw");
    try {
        client->addAuthentication(password, true);
        FAIL() << "no failure";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Timeout waiting for authentication protocol to start");
    }
    EXPECT_TRUE(h.transport->sent().empty());

    h.transport->getDisconnectFuture()->done(true);
    try {
        client->addAuthentication(password, true);
        FAIL() << "no failure";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "SSH client has been disconnected!");
    }
}

TEST_F(AuthenticationProtocolClientTest, IdleUnauthenticatedConnectionIsDisconnected) {
    h.context->setIdleAuthenticationTimeoutSeconds(17);
    makeClient();
    EXPECT_EQ(client->getIdleTimeoutSeconds(), 17);
    EXPECT_TRUE(client->idle());
    ASSERT_EQ(h.transport->disconnects().size(), 1u);
    EXPECT_EQ(h.transport->disconnects()[0].reason, 11);
    EXPECT_EQ(h.transport->disconnects()[0].description, "Idle unauthenticated connection");
}

}  // namespace
}  // namespace client::test
