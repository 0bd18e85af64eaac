// The user-authentication protocol's rules on the wire, driven by our client sending chosen
// messages after the service request: what counts as a failed attempt, what ends the connection,
// what a new request does to one in progress, and what happens to messages of the next service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenlow/ssh/ByteArrayMessage.h"
#include "client/ClientAuthenticator.h"
#include "client/SshClient.h"
#include "client/TransportProtocolClient.h"
#include "common/events/Event.h"
#include "common/events/EventListener.h"
#include "common/events/EventServiceImplementation.h"
#include "common/policy/AuthenticationPolicy.h"
#include "common/policy/IPPolicy.h"
#include "common/ssh/Connection.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Properties.h"
#include "platform/Thread.h"
#include "server/AuthenticationMechanism.h"
#include "server/AuthenticationProtocolServer.h"
#include "server/InProcessServer.h"
#include "server/PasswordAuthenticationProvider.h"

namespace server {
namespace {

using Payload = std::vector<std::uint8_t>;
using Verdict = PasswordAuthenticationProvider::Verdict;

Payload request(const std::string& user, const std::string& service, const std::string& method,
                const Payload& data = {}) {
    common::util::ByteArrayWriter writer;
    writer.write(std::uint8_t{50});
    writer.writeString(user);
    writer.writeString(service);
    writer.writeString(method);
    writer.write(data);
    return writer.toByteArray();
}

Payload password(const std::string& user, const std::string& secret, std::uint8_t changeFlag = 0,
                 const std::string& newSecret = "") {
    common::util::ByteArrayWriter writer;
    writer.write(changeFlag);
    writer.writeString(secret);
    if (changeFlag) writer.writeString(newSecret);
    return request(user, "ssh-connection", "password", writer.toByteArray());
}

Payload none(const std::string& user = "alice") {
    return request(user, "ssh-connection", "none");
}

Payload globalRequest() {
    common::util::ByteArrayWriter writer;
    writer.write(std::uint8_t{80});
    writer.writeString("nothing@example.com");
    writer.writeBoolean(true);
    return writer.toByteArray();
}

class RawMessage : public brenlow::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(std::uint64_t) override {}
};

// Sends one batch of payloads at the start and the next batch at each message the server sends
// the user-authentication service, recording those; completes on the message `finishOn`.
class ScriptedAuthenticator : public client::ClientAuthenticator {
public:
    ScriptedAuthenticator(std::vector<std::vector<Payload>> batches, std::uint8_t finishOn)
        : batches_(std::move(batches)), finishOn_(finishOn) {}

    void authenticate(client::TransportProtocolClient& transport, const std::string&) override {
        transport_ = &transport;
        sendNext();
    }
    std::string getName() override { return "scripted"; }
    bool processMessage(common::util::ByteArrayReader& reader) override {
        Payload reply(reader.available());
        reader.read(reply);
        // The server's own host-key announcement after SUCCESS answers nothing of the script.
        if (reply.front() == 80) return true;
        {
            std::lock_guard lock(mutex_);
            replies_.push_back(reply);
        }
        if (reply.front() == finishOn_) {
            done(true);
            return true;
        }
        sendNext();
        return true;
    }
    std::vector<Payload> replies() const {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::vector<int> replyIds() const {
        std::vector<int> ids;
        for (const auto& reply : replies())
            ids.push_back(reply.front());
        return ids;
    }

private:
    void sendNext() {
        std::vector<Payload> batch;
        {
            std::lock_guard lock(mutex_);
            if (next_ >= batches_.size()) return;
            batch = batches_[next_++];
        }
        for (auto& payload : batch)
            transport_->postMessage(std::make_shared<RawMessage>(std::move(payload)));
    }

    mutable std::mutex mutex_;
    const std::vector<std::vector<Payload>> batches_;
    const std::uint8_t finishOn_;
    std::size_t next_ = 0;          // guarded by mutex_
    std::vector<Payload> replies_;  // guarded by mutex_
    client::TransportProtocolClient* transport_ = nullptr;
};

// Held by shared pointer: our client keeps the authenticator until its disconnect processing,
// which may run after the test's own scope has ended.
std::shared_ptr<ScriptedAuthenticator> scripted(std::vector<std::vector<Payload>> batches, std::uint8_t finishOn) {
    return std::make_shared<ScriptedAuthenticator>(std::move(batches), finishOn);
}

// Accepts "right" for alice, asks for a change of "old" and takes the change to "new"; "slow"
// is refused and "slow old" asked to change only after a while, so a request sent after either
// finds it still in progress.
class TablePasswordProvider : public PasswordAuthenticationProvider {
public:
    Verdict verifyPassword(brenlow::ssh::Connection&, std::string_view username, std::string_view secret) override {
        ++checks;
        if (secret.starts_with("slow")) platform::Thread::sleepFor(1000);
        if (username != "alice") return Verdict::REFUSED;
        if (secret == "right") return Verdict::ACCEPTED;
        if (secret == "old" || secret == "slow old") return Verdict::CHANGE_REQUIRED;
        return Verdict::REFUSED;
    }
    bool changePassword(brenlow::ssh::Connection&, std::string_view username, std::string_view oldSecret,
                        std::string_view newSecret) override {
        ++changes;
        return username == "alice" && oldSecret == "old" && newSecret == "new";
    }
    std::atomic<int> checks{0};
    std::atomic<int> changes{0};
};

// A method of a subclassed factory that succeeds at once, to make two methods required.
class ImmediateMechanism : public AuthenticationMechanism {
public:
    explicit ImmediateMechanism(AuthenticationProtocolServer& protocol) : protocol_(protocol) {}
    std::string getMethod() const override { return "immediate"; }
    bool processMessage(std::span<const std::uint8_t>) override { return false; }
    bool startRequest(const std::string&, std::optional<std::vector<std::uint8_t>>) override {
        protocol_.completedAuthentication(*this);
        return true;
    }

private:
    AuthenticationProtocolServer& protocol_;
};

// A method whose start fails as no mechanism should.
class BrokenMechanism : public AuthenticationMechanism {
public:
    std::string getMethod() const override { return "broken"; }
    bool processMessage(std::span<const std::uint8_t>) override { return false; }
    bool startRequest(const std::string&, std::optional<std::vector<std::uint8_t>>) override {
        throw std::logic_error("not this way");
    }
};

class ImmediateFactory : public DefaultAuthenticationMechanismFactory {
public:
    explicit ImmediateFactory(bool withBroken = false) {
        addSupportedMechanism("immediate");
        if (withBroken) addSupportedMechanism("broken");
    }
    std::shared_ptr<AuthenticationMechanism> createInstance(const std::string& method,
                                                            TransportProtocolServer& transport,
                                                            AuthenticationProtocolServer& authentication,
                                                            brenlow::ssh::Connection& connection) override {
        if (method == "immediate") return std::make_shared<ImmediateMechanism>(authentication);
        if (method == "broken") return std::make_shared<BrokenMechanism>();
        return DefaultAuthenticationMechanismFactory::createInstance(method, transport, authentication, connection);
    }
};

// The method list and the partial flag of a FAILURE payload.
std::pair<std::string, bool> failureOf(const Payload& reply) {
    common::util::ByteArrayReader reader(reply);
    EXPECT_EQ(reader.read(), 51);
    std::string methods = reader.readString();
    return {methods, reader.readBoolean()};
}

// Authentication events of this process, as "code method" texts.
class AuthenticationEvents : public common::events::EventListener {
public:
    void processEvent(const common::events::Event& event) override {
        const auto code = static_cast<std::uint32_t>(event.getCode());
        if (code < 0xFF000010u || code > 0xFF000014u) return;
        std::string text = std::to_string(code - 0xFF000000u);
        if (const auto* method = event.getAttributeAs<std::string>("AUTHENTICATION_METHOD")) text += " " + *method;
        std::lock_guard lock(mutex_);
        events_.push_back(text);
        full_.push_back(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The first event of the code, whole.
    std::optional<common::events::Event> first(std::uint32_t code) const {
        std::lock_guard lock(mutex_);
        for (const auto& event : full_)
            if (static_cast<std::uint32_t>(event.getCode()) == code) return event;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<common::events::Event> full_;
};

class AuthenticationRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.factory().addPasswordAuthenticationProvider(provider_);
        common::events::EventServiceImplementation::getInstance().addListener(events_);
    }
    void TearDown() override { common::events::EventServiceImplementation::getInstance().removeListener(events_); }

    // Connects, runs the script and answers the end: "" when it completed, else why the
    // connection ended.
    // `beforeScript` runs once our client's own "none" request has been answered.
    std::string run(const std::shared_ptr<ScriptedAuthenticator>& script,
                    const std::function<void()>& beforeScript = {}, const std::string& user = "alice") {
        auto ssh = server_.client(user).build();
        if (beforeScript) beforeScript();
        std::string ended;
        try {
            ssh->authenticate(script, 20000);
            if (!script->isDone()) ended = "timed out";
        } catch (const platform::IOException& failure) {
            ended = failure.what();
        }
        ssh->close();
        return ended;
    }

    // Waits up to 5 s until the event text has been heard `count` times.
    bool awaitEvent(const std::string& text, long count = 1) {
        for (int i = 0; i < 100; ++i) {
            const auto heard = events_->events();
            if (std::count(heard.begin(), heard.end(), text) >= count) return true;
            platform::Thread::sleepFor(50);
        }
        return false;
    }

    static platform::InetAddress loopback() { return *platform::InetAddress::parseLiteral("127.0.0.1"); }
    // Makes "immediate" a second method, required with "password".
    std::shared_ptr<ImmediateFactory> requireImmediate() {
        auto factory = std::make_shared<ImmediateFactory>();
        factory->addPasswordAuthenticationProvider(provider_);
        factory->addRequiredMechanism("immediate");
        server_.context().setAuthenticationMechanismFactory(factory);
        return factory;
    }

    test::InProcessServer server_;
    std::shared_ptr<TablePasswordProvider> provider_ = std::make_shared<TablePasswordProvider>();
    std::shared_ptr<AuthenticationEvents> events_ = std::make_shared<AuthenticationEvents>();
};

TEST_F(AuthenticationRulesTest, NineCountedFailuresAreAnsweredAndTheTenthEndsTheConnection) {
    // "none" is never counted, however often; an unknown method is, as a wrong password is.
    std::vector<std::vector<Payload>> batches{{none()}, {none()}, {none()}};
    for (int i = 0; i < 4; ++i)
        batches.push_back({request("alice", "ssh-connection", "hostbased")});
    for (int i = 0; i < 5; ++i)
        batches.push_back({password("alice", "wrong")});
    batches.push_back({password("alice", "wrong")});
    batches.push_back({password("alice", "right")});  // never sent: the connection has ended
    auto script = scripted(std::move(batches), 52);

    const std::string ended = run(script);
    EXPECT_NE(ended.find("11: Too many bad authentication attempts!"), std::string::npos) << ended;
    const auto replies = script->replies();
    ASSERT_EQ(replies.size(), 3u + 9u);
    for (const auto& reply : replies)
        EXPECT_EQ(failureOf(reply), std::make_pair(std::string("password"), false));
    EXPECT_EQ(provider_->checks.load(), 6);
    // Each counted failure flagged the client's address, the tenth too.
    EXPECT_EQ(server_.context().getPolicy<common::policy::IPPolicy>()->getFailedAuthenticationCount(loopback()), 10);

    // No failure event for "none"; one for each counted failure, the tenth included.
    ASSERT_TRUE(awaitEvent("17 password", 6));
    const auto heard = events_->events();
    // Our client's own "none" request first, then the script's three.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "19 none"), 4);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "17 none"), 0);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "17 hostbased"), 4);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "20"), 1);
}

struct DisconnectCase {
    const char* name;
    std::vector<std::vector<Payload>> batches;
    const char* ended;
};

class AuthenticationDisconnectTest : public AuthenticationRulesTest,
                                     public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(AuthenticationDisconnectTest, EndsTheConnectionWithTheReasonAndNeverAuthenticates) {
    auto script = scripted(GetParam().batches, 52);
    const std::string ended = run(script);
    EXPECT_NE(ended.find(GetParam().ended), std::string::npos) << ended;
    const auto ids = script->replyIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 52), 0);
    EXPECT_EQ(server_.listener().await(2), (std::vector<std::string>{"connected user=-", "disconnected user=-"}));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AuthenticationDisconnectTest,
    ::testing::Values(
        // The client's own SUCCESS or a connection message while a method is in progress.
        DisconnectCase{"SuccessDuringPassword",
                       {{password("alice", "slow"), Payload{52}}},
                       "2: Unexpected authentication method message 52"},
        DisconnectCase{"GlobalRequestDuringPassword",
                       {{password("alice", "slow"), globalRequest()}},
                       "2: Unexpected authentication method message 80"},
        // No follow-up message belongs to a password request.
        DisconnectCase{"InfoResponseDuringPassword",
                       {{password("alice", "slow"), Payload{61, 0, 0, 0, 0}}},
                       "2: Unexpected authentication method message 61"},
        DisconnectCase{"PasswordWithoutData",
                       {{request("alice", "ssh-connection", "password")}},
                       "2: The password request carries no password"},
        DisconnectCase{
            "PasswordCutShort", {{request("alice", "ssh-connection", "password", {0, 0, 0, 0, 9, 'x'})}}, "11: "},
        DisconnectCase{"UserNameChanged",
                       {{none("alice")}, {none("bob")}},
                       "15: Username change during authentication requires reconnect"},
        DisconnectCase{"ServiceChanged",
                       {{none("alice")}, {request("alice", "ssh-other", "none")}},
                       "2: Service change during authentication requires reconnect"},
        DisconnectCase{"UserNameTooLong", {{none(std::string(1025, 'a'))}}, "2: username exceeds maximum length 1024"},
        DisconnectCase{"MethodTooLong",
                       {{request("alice", "ssh-connection", std::string(257, 'm'))}},
                       "2: authentication method exceeds maximum length 256"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthenticationRulesTest, AMechanismThatFailsToStartEndsTheConnection) {
    server_.context().setAuthenticationMechanismFactory(std::make_shared<ImmediateFactory>(true));
    auto script = scripted({{request("alice", "ssh-connection", "broken")}}, 52);
    const std::string ended = run(script);
    EXPECT_NE(ended.find("11: The broken authentication mechanism failed"), std::string::npos) << ended;
}

TEST_F(AuthenticationRulesTest, TheUserNameLimitCountsCharactersNotBytes) {
    // 1024 two-byte characters: at the limit, so the requests are answered, not refused.
    std::string name;
    for (int i = 0; i < 1024; ++i)
        name += "\xc3\xa9";
    auto script = scripted({{none(name)}}, 51);
    EXPECT_EQ(run(script, {}, name), "");
    EXPECT_EQ(script->replyIds(), std::vector<int>{51});
}

TEST_F(AuthenticationRulesTest, BeforeAnyRequestTheClientsSuccessAndConnectionMessagesAreNotTaken) {
    // Answered UNIMPLEMENTED by the transport; the connection goes on and a later request is
    // handled as the first.
    auto script = scripted({{Payload{52}, globalRequest(), none()}, {password("alice", "right")}}, 52);
    EXPECT_EQ(run(script), "");
    EXPECT_EQ(script->replyIds(), (std::vector<int>{51, 52}));
    // The client leaves as soon as SUCCESS (52, above) arrives, so on a busy machine its
    // disconnect may end the connection before the connection service starts at all: a start,
    // when there is one, is alice's.
    const auto heard = server_.listener().await(2);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], "connected user=-");
    for (const std::string& event : heard)
        if (event.starts_with("started")) {
            EXPECT_EQ(event, "started user=alice");
        }
}

class AbortTest : public AuthenticationRulesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AbortTest, ANewRequestAbortsTheOneInProgressWithoutCountingIt) {
    // The slow verdict arrives after the second request has replaced its request, and neither
    // its refusal nor its change request reaches the client.
    auto script = scripted({{password("alice", GetParam()), password("alice", "right")}}, 52);
    EXPECT_EQ(run(script), "");
    EXPECT_EQ(script->replyIds(), (std::vector<int>{52}));
    EXPECT_EQ(provider_->checks.load(), 2);
    const auto heard = events_->events();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "17 password"), 0);
    EXPECT_EQ(server_.context().getPolicy<common::policy::IPPolicy>()->getFailedAuthenticationCount(loopback()), 0);
}

INSTANTIATE_TEST_SUITE_P(LateVerdicts, AbortTest, ::testing::Values("slow", "slow old"));

TEST_F(AuthenticationRulesTest, PasswordChangeIsRequestedAndTheChangingRequestLogsIn) {
    // A change flag of 2 counts as TRUE: the new password is read.
    auto script = scripted({{password("alice", "old")}, {password("alice", "old", 2, "new")}}, 52);
    EXPECT_EQ(run(script), "");
    const auto replies = script->replies();
    ASSERT_EQ(replies.size(), 2u);
    common::util::ByteArrayReader reader(replies[0]);
    EXPECT_EQ(reader.read(), 60);
    EXPECT_EQ(reader.readString(), "Password change required.");
    EXPECT_EQ(reader.readString(), "");
    EXPECT_EQ(replies[1], Payload{52});
    EXPECT_EQ(provider_->changes.load(), 1);
}

TEST_F(AuthenticationRulesTest, ARefusedChangeIsACountedFailure) {
    auto script = scripted({{password("alice", "old", 1, "other")}}, 51);
    EXPECT_EQ(run(script), "");
    EXPECT_EQ(script->replyIds(), (std::vector<int>{51}));
    EXPECT_TRUE(awaitEvent("17 password", 1));
}

TEST_F(AuthenticationRulesTest, MessagesOfTheConnectionServiceRightAfterSuccessAreServedAndLaterRequestsIgnored) {
    // Sent the moment SUCCESS arrives: the connection service answers the global request
    // (REQUEST_FAILURE, 82), and the request after success gets no answer at all.
    auto script = scripted({{password("alice", "right")}, {globalRequest(), none(), globalRequest()}}, 82);
    EXPECT_EQ(run(script), "");
    EXPECT_EQ(script->replyIds(), (std::vector<int>{52, 82}));
}

TEST_F(AuthenticationRulesTest, AConnectionMessageRightBehindASucceedingRequestWaitsForTheConnectionService) {
    // "immediate" succeeds while its request is handled, so the global request behind it in the
    // same read finds SUCCESS queued but not yet sent: it is kept and served once the
    // connection service has started.
    server_.context().setAuthenticationMechanismFactory(std::make_shared<ImmediateFactory>());
    auto script = scripted({{request("alice", "ssh-connection", "immediate"), globalRequest()}}, 82);
    EXPECT_EQ(run(script), "");
    EXPECT_EQ(script->replyIds(), (std::vector<int>{52, 82}));
    const auto heard = server_.listener().await(2);
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[1], "started user=alice");
}

TEST_F(AuthenticationRulesTest, TwoRequiredMethodsAnswerThePartialSuccessThenSucceed) {
    requireImmediate()->addRequiredMechanism("password");

    auto script = scripted({{password("alice", "right")}, {request("alice", "ssh-connection", "immediate")}}, 52);
    EXPECT_EQ(run(script), "");
    const auto replies = script->replies();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(failureOf(replies[0]), std::make_pair(std::string("immediate"), true));
    EXPECT_EQ(replies[1], Payload{52});
    ASSERT_TRUE(awaitEvent("18"));
    const auto heard = events_->events();
    EXPECT_NE(std::find(heard.begin(), heard.end(), "16 password"), heard.end());  // the partial success
    EXPECT_NE(std::find(heard.begin(), heard.end(), "16 immediate"), heard.end());
    EXPECT_EQ(heard.back(), "18");

    // The attributes applications read.
    const auto started = events_->first(0xFF000014u);
    ASSERT_TRUE(started);
    EXPECT_TRUE(started->getState());
    EXPECT_EQ(*started->getAttributeAs<std::string>("USERNAME"), "alice");
    EXPECT_NE(started->getAttributeAs<std::shared_ptr<common::ssh::Connection>>("CONNECTION"), nullptr);
    EXPECT_LE(*started->getAttributeAs<std::int64_t>("OP_STARTED"),
              *started->getAttributeAs<std::int64_t>("OP_FINISHED"));
    const auto partial = events_->first(0xFF000010u);
    ASSERT_TRUE(partial);
    EXPECT_EQ(*partial->getAttributeAs<std::string>("AUTHENTICATION_METHODS"), "immediate");
    const auto complete = events_->first(0xFF000012u);
    ASSERT_TRUE(complete);
    EXPECT_EQ(*complete->getAttributeAs<std::vector<std::string>>("AUTHENTICATION_METHODS"),
              (std::vector<std::string>{"password", "immediate"}));
    EXPECT_NE(complete->getAttributeAs<std::int64_t>("OP_STARTED"), nullptr);
}

TEST_F(AuthenticationRulesTest, WithOldMethodsToContinueThePartialReplyKeepsTheCompletedMethod) {
    platform::ScopedSystemProperty keep(std::string(AuthenticationProtocolServer::OLD_METHODS_TO_CONTINUE), "TRUE");
    requireImmediate()->addRequiredMechanism("password");

    auto script = scripted({{password("alice", "right")}}, 51);
    EXPECT_EQ(run(script), "");
    ASSERT_EQ(script->replies().size(), 1u);
    EXPECT_EQ(failureOf(script->replies()[0]), std::make_pair(std::string("immediate,password"), true));
}

struct StrategyCase {
    common::auth::RequiredAuthenticationStrategy strategy;
    int answer;  // to the password request after the required set lost "immediate"
};

class RequiredStrategyTest : public AuthenticationRulesTest, public ::testing::WithParamInterface<StrategyCase> {};

TEST_P(RequiredStrategyTest, TheRequiredMethodsAreTakenAgainOnlyPerAttempt) {
    server_.context().getPolicy<common::policy::AuthenticationPolicy>()->setRequiredAuthenticationStrategy(
        GetParam().strategy);
    auto factory = requireImmediate();
    auto script = scripted({{password("alice", "right")}}, static_cast<std::uint8_t>(GetParam().answer));
    EXPECT_EQ(run(script, [&] { factory->removeRequiredMechanism("immediate"); }), "");
    EXPECT_EQ(script->replyIds(), std::vector<int>{GetParam().answer});
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, RequiredStrategyTest,
    ::testing::Values(StrategyCase{common::auth::RequiredAuthenticationStrategy::ONCE_PER_CONNECTION, 51},
                      StrategyCase{common::auth::RequiredAuthenticationStrategy::ONCE_PER_AUTHENTICATION_ATTEMPT, 52}));

class FlagOnSuccessTest : public AuthenticationRulesTest,
                          public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(FlagOnSuccessTest, ASuccessfulMethodFlagsTheAddressOnlyWhenSwitchedOn) {
    std::optional<std::string> value;
    if (GetParam().first) value = GetParam().first;
    platform::ScopedSystemProperty flag(std::string(AuthenticationProtocolServer::FLAG_IP_ON_SUCCESS), value);
    auto script = scripted({{password("alice", "right")}}, 52);
    EXPECT_EQ(run(script), "");
    EXPECT_EQ(server_.context().getPolicy<common::policy::IPPolicy>()->getFailedAuthenticationCount(loopback()),
              GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Switch, FlagOnSuccessTest,
                         ::testing::Values(std::make_pair(nullptr, 0), std::make_pair("True", 1),
                                           std::make_pair("yes", 0)));

}  // namespace
}  // namespace server
