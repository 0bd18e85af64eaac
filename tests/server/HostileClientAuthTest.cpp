// Hostile clients against the user-authentication service of ssh-serve (password "secret" for
// every user, and keyboard-interactive backed by it): messages of other services and of the
// server's side while idle and while a method is in progress, oversized and malformed requests,
// changes of user name and service, and the count of failed attempts. Every case but the control
// asserts that nothing authenticated: no USERAUTH_SUCCESS, and no session channel confirmed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/util/Base64.h"
#include "server/HostileClientPeer.h"

namespace server {
namespace {

using namespace server::test;

const std::string PASSWORD = "secret";

class HostileClientAuthFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (serve_) return;
        // A key in authorized_keys, so "publickey" is offered as well. Debug logging, so the tests
        // can look for passwords in everything the server says.
        userKeys_ = std::make_unique<SshKeygen>();
        userKeys_->generate("user", "ed25519");
        test_support::writeTextFile(*userKeys_ / "authorized_keys", userKeys_->text("user.pub"));
        serve_ =
            std::make_unique<ServeProcess>(std::vector<std::string>{"ed25519"},
                                           "--debug --password " + PASSWORD + " --authorized-keys " +
                                               test_support::shellQuote((*userKeys_ / "authorized_keys").string()));
    }
    static void TearDownTestSuite() {
        serve_.reset();
        userKeys_.reset();
    }

    // The user-authentication service accepted, then `steps`.
    static ScriptOutcome run(const std::vector<std::string>& steps, double lingerSeconds = 3) {
        std::vector<std::string> all{sendStep(serviceRequest("ssh-userauth")), awaitStep(MSG_SERVICE_ACCEPT)};
        all.insert(all.end(), steps.begin(), steps.end());
        ScriptOptions options;
        options.lingerSeconds = lingerSeconds;
        return runScriptedClient(serve_->port(), all, options);
    }

    static void expectNothingAuthenticated(const ScriptOutcome& outcome) {
        EXPECT_EQ(outcome.count(MSG_USERAUTH_SUCCESS), 0u) << outcome.log;
        EXPECT_EQ(outcome.count(MSG_CHANNEL_OPEN_CONFIRMATION), 0u) << outcome.log;
        EXPECT_EQ(outcome.count(MSG_REQUEST_SUCCESS), 0u) << outcome.log;
    }

    static inline std::unique_ptr<SshKeygen> userKeys_;
    static inline std::unique_ptr<ServeProcess> serve_;
};

Bytes noneRequest(std::string_view user = "alice", std::string_view service = "ssh-connection") {
    return userauthRequest(user, service, "none");
}
Bytes passwordRequest(std::string_view password, std::string_view user = "alice") {
    return userauthRequest(user, "ssh-connection", "password", passwordData(password));
}
Bytes keyboardInteractiveRequest() {
    return userauthRequest("alice", "ssh-connection", "keyboard-interactive", keyboardInteractiveData());
}

// Steps that start a keyboard-interactive dialogue and wait for its first prompt.
std::vector<std::string> inDialogue(const std::vector<std::string>& then) {
    std::vector<std::string> steps{sendStep(keyboardInteractiveRequest()), awaitStep(MSG_USERAUTH_INFO_REQUEST)};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// ---- Cases that end the connection.

struct EndingCase {
    const char* name;
    std::vector<std::string> steps;
    std::uint32_t reason;
    std::string description;
    friend void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
};

class HostileClientEndingTest : public HostileClientAuthFixture, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(HostileClientEndingTest, EndsWithTheDisconnectAndNothingAuthenticated) {
    const auto& c = GetParam();
    const auto outcome = run(c.steps);
    ASSERT_TRUE(outcome.kexDone) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_SERVICE_ACCEPT), 1u) << outcome.log;
    EXPECT_TRUE(outcome.timeouts.empty()) << outcome.log;
    ASSERT_TRUE(outcome.reason) << outcome.log;
    EXPECT_EQ(*outcome.reason, c.reason) << outcome.log;
    EXPECT_EQ(outcome.description, c.description) << outcome.log;
    EXPECT_TRUE(outcome.closed) << outcome.log;
    expectNothingAuthenticated(outcome);
}

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

std::string repeatText(std::string_view text, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += text;
    return out;
}

// A request whose user name claims 100 bytes and carries two.
Bytes truncatedRequest() {
    return Bytes{MSG_USERAUTH_REQUEST, 0, 0, 0, 100, 'a', 'b'};
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileClientEndingTest,
    ::testing::Values(
        EndingCase{"SuccessDuringDialogue", inDialogue({sendStep(Bytes{MSG_USERAUTH_SUCCESS})}), 2,
                   "Unexpected authentication method message 52"},
        EndingCase{"ChannelOpenDuringDialogue", inDialogue({sendStep(channelOpenSession())}), 2,
                   "Unexpected authentication method message 90"},
        EndingCase{"GlobalRequestDuringDialogue", inDialogue({sendStep(globalRequest("tcpip-forward"))}), 2,
                   "Unexpected authentication method message 80"},
        EndingCase{"TooManyResponses", inDialogue({sendStep(infoResponse(std::vector<std::string>(129, "x")))}), 2,
                   "Keyboard-interactive response count exceeds maximum 128"},
        EndingCase{
            "UserNameOf1025", {sendStep(noneRequest(repeat('u', 1025)))}, 2, "username exceeds maximum length 1024"},
        EndingCase{"UserNameOf1025TwoByteCharacters",
                   {sendStep(noneRequest(repeatText("\xc3\xa9", 1025)))},
                   2,
                   "username exceeds maximum length 1024"},
        EndingCase{"ServiceNameOf257",
                   {sendStep(noneRequest("alice", repeat('s', 257)))},
                   2,
                   "service exceeds maximum length 256"},
        EndingCase{"MethodNameOf257",
                   {sendStep(userauthRequest("alice", "ssh-connection", repeat('m', 257)))},
                   2,
                   "authentication method exceeds maximum length 256"},
        EndingCase{"UserNameChange",
                   {sendStep(noneRequest("alice")), awaitStep(MSG_USERAUTH_FAILURE), sendStep(noneRequest("bob"))},
                   15,
                   "Username change during authentication requires reconnect"},
        EndingCase{"ServiceChange",
                   {sendStep(noneRequest("alice")), awaitStep(MSG_USERAUTH_FAILURE),
                    sendStep(noneRequest("alice", "ssh-other"))},
                   2,
                   "Service change during authentication requires reconnect"},
        EndingCase{"ConnectionServiceRequestedWhileAuthenticating",
                   {sendStep(serviceRequest("ssh-connection"))},
                   2,
                   "Duplicate or out-of-sequence SSH_MSG_SERVICE_REQUEST"}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return std::string(info.param.name); });

// ---- Malformed requests: a protocol error, never a crash; the server serves the next client.

struct MalformedCase {
    const char* name;
    Bytes request;
    std::uint32_t reason;
    friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }
};

class HostileClientMalformedTest : public HostileClientAuthFixture,
                                   public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(HostileClientMalformedTest, IsAProtocolErrorAndTheServerGoesOn) {
    const auto outcome = run({sendStep(GetParam().request)});
    ASSERT_TRUE(outcome.kexDone) << outcome.log;
    ASSERT_TRUE(outcome.reason) << outcome.log;
    EXPECT_EQ(*outcome.reason, GetParam().reason) << outcome.log;
    EXPECT_FALSE(outcome.description.empty()) << outcome.log;
    EXPECT_TRUE(outcome.closed) << outcome.log;
    expectNothingAuthenticated(outcome);

    ASSERT_TRUE(serve_->running()) << serve_->log();
    const auto next = run({sendStep(noneRequest()), awaitStep(MSG_USERAUTH_FAILURE)}, 0.2);
    EXPECT_EQ(next.count(MSG_USERAUTH_FAILURE), 1u) << next.log;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileClientMalformedTest,
    ::testing::Values(
        MalformedCase{"Truncated", truncatedRequest(), 2},
        MalformedCase{"PasswordWithoutData", userauthRequest("alice", "ssh-connection", "password"), 2},
        // The password mechanism ends a request it cannot read as the application.
        MalformedCase{"PasswordCutShort",
                      userauthRequest("alice", "ssh-connection", "password", Bytes{0, 0, 0, 0, 50, 's'}), 11},
        MalformedCase{"PublickeyWithoutData", userauthRequest("alice", "ssh-connection", "publickey"), 2},
        MalformedCase{"PublickeyCutShort",
                      userauthRequest("alice", "ssh-connection", "publickey", Bytes{0, 0, 0, 0, 11, 's', 's', 'h'}), 2},
        MalformedCase{"KeyboardInteractiveWithoutData",
                      userauthRequest("alice", "ssh-connection", "keyboard-interactive"), 2}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// ---- Cases the server answers and goes on from.

struct GoingOnCase {
    const char* name;
    std::vector<std::string> steps;
    std::vector<int> ids;  // what the server sent, in order, EXT_INFO left out
    friend void PrintTo(const GoingOnCase& c, std::ostream* os) { *os << c.name; }
};

class HostileClientGoingOnTest : public HostileClientAuthFixture, public ::testing::WithParamInterface<GoingOnCase> {};

// Each case ends with a session channel opened while unauthenticated: it is unimplemented, never
// confirmed.
TEST_P(HostileClientGoingOnTest, IsAnsweredAndTheConnectionStaysUnauthenticated) {
    auto steps = GetParam().steps;
    steps.push_back(sendStep(channelOpenSession()));
    steps.push_back(awaitStep(MSG_UNIMPLEMENTED));
    const auto outcome = run(steps, 0.3);
    ASSERT_TRUE(outcome.kexDone) << outcome.log;
    auto ids = GetParam().ids;
    ids.insert(ids.begin(), MSG_SERVICE_ACCEPT);
    ids.push_back(MSG_UNIMPLEMENTED);
    EXPECT_EQ(outcome.ids(), ids) << outcome.log;
    EXPECT_FALSE(outcome.reason) << outcome.log;
    EXPECT_FALSE(outcome.closed) << outcome.log;
    expectNothingAuthenticated(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileClientGoingOnTest,
    ::testing::Values(
        GoingOnCase{"SuccessWhileIdle",
                    {sendStep(Bytes{MSG_USERAUTH_SUCCESS}), awaitStep(MSG_UNIMPLEMENTED)},
                    {MSG_UNIMPLEMENTED}},
        GoingOnCase{"GlobalRequestWhileIdle",
                    {sendStep(globalRequest("tcpip-forward")), awaitStep(MSG_UNIMPLEMENTED)},
                    {MSG_UNIMPLEMENTED}},
        GoingOnCase{"InfoResponseWithoutADialogue",
                    {sendStep(infoResponse({"x"})), awaitStep(MSG_UNIMPLEMENTED)},
                    {MSG_UNIMPLEMENTED}},
        GoingOnCase{"UserNameOf1024",
                    {sendStep(noneRequest(repeat('u', 1024))), awaitStep(MSG_USERAUTH_FAILURE)},
                    {MSG_USERAUTH_FAILURE}},
        // The limit counts characters: 1024 of two bytes each are within it.
        GoingOnCase{"UserNameOf1024TwoByteCharacters",
                    {sendStep(noneRequest(repeatText("\xc3\xa9", 1024))), awaitStep(MSG_USERAUTH_FAILURE)},
                    {MSG_USERAUTH_FAILURE}},
        // Refused as a service other than "ssh-connection", but within the limit.
        GoingOnCase{"ServiceNameOf256",
                    {sendStep(noneRequest("alice", repeat('s', 256))), awaitStep(MSG_USERAUTH_FAILURE)},
                    {MSG_USERAUTH_FAILURE}},
        GoingOnCase{"UnknownMethod",
                    {sendStep(userauthRequest("alice", "ssh-connection", "made-up")), awaitStep(MSG_USERAUTH_FAILURE)},
                    {MSG_USERAUTH_FAILURE}},
        // A new request abandons the dialogue and is answered as any request is.
        GoingOnCase{"NewRequestDuringDialogue",
                    inDialogue({sendStep(noneRequest()), awaitStep(MSG_USERAUTH_FAILURE)}),
                    {MSG_USERAUTH_INFO_REQUEST, MSG_USERAUTH_FAILURE}},
        // Some clients ask for the service again before each attempt: answered again, nothing reset.
        GoingOnCase{"RepeatedServiceRequest",
                    {sendStep(passwordRequest("wrong")), awaitStep(MSG_USERAUTH_FAILURE),
                     sendStep(serviceRequest("ssh-userauth")), awaitStep(MSG_SERVICE_ACCEPT), sendStep(noneRequest()),
                     awaitStep(MSG_USERAUTH_FAILURE)},
                    {MSG_USERAUTH_FAILURE, MSG_SERVICE_ACCEPT, MSG_USERAUTH_FAILURE}},
        GoingOnCase{"WrongPassword",
                    {sendStep(passwordRequest("wrong")), awaitStep(MSG_USERAUTH_FAILURE)},
                    {MSG_USERAUTH_FAILURE}}),
    [](const ::testing::TestParamInfo<GoingOnCase>& info) { return std::string(info.param.name); });

// ---- Counting failed attempts.

TEST_F(HostileClientAuthFixture, TheTenthCountedFailureEndsTheConnectionAndNoneIsNeverCounted) {
    std::vector<std::string> steps;
    for (int i = 0; i < 12; ++i) {
        steps.push_back(sendStep(noneRequest()));
        steps.push_back(awaitStep(MSG_USERAUTH_FAILURE));
    }
    for (int i = 0; i < 9; ++i) {
        steps.push_back(sendStep(passwordRequest("wrong" + std::to_string(i))));
        steps.push_back(awaitStep(MSG_USERAUTH_FAILURE));
    }
    steps.push_back(sendStep(passwordRequest("wrong again")));
    const auto outcome = run(steps);
    ASSERT_TRUE(outcome.kexDone) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_USERAUTH_FAILURE), 21u) << outcome.log;
    EXPECT_TRUE(outcome.timeouts.empty()) << outcome.log;
    ASSERT_TRUE(outcome.reason) << outcome.log;
    EXPECT_EQ(*outcome.reason, 11u) << outcome.log;
    EXPECT_EQ(outcome.description, "Too many bad authentication attempts!") << outcome.log;
    EXPECT_TRUE(outcome.closed) << outcome.log;
    expectNothingAuthenticated(outcome);
    // No password reached the log, not even at debug level.
    const std::string log = serve_->log();
    EXPECT_NE(log.find("Too many bad authentication attempts!"), std::string::npos);
    for (const std::string password : {"wrong0", "wrong8", "wrong again"})
        EXPECT_EQ(log.find(password), std::string::npos) << password;
    // Every failure offered the methods that can continue, none of them a partial success.
    for (const auto& failure : outcome.all(MSG_USERAUTH_FAILURE)) {
        const auto [names, partial] = parseFailure(failure);
        EXPECT_NE(names.find("password"), std::string::npos) << names;
        EXPECT_FALSE(partial);
    }
}

// The query form of a publickey request ("would this key do?") for the authorized key.
Bytes publickeyQuery(const SshKeygen& keys) {
    const std::string line = keys.text("user.pub");
    const auto start = line.find(' ') + 1;
    const auto blob = common::util::Base64::decodeStrict(line.substr(start, line.find(' ', start) - start));
    common::util::ByteArrayWriter w;
    w.writeBoolean(false);
    w.writeString("ssh-ed25519");
    w.writeBinaryString(blob);
    return userauthRequest("alice", "ssh-connection", "publickey", w.toByteArray());
}

// A client may not probe keys without end: ten queries are answered (here all with PK_OK, which
// shares id 60 with INFO_REQUEST), the eleventh ends the connection.
TEST_F(HostileClientAuthFixture, TheEleventhKeyQueryEndsTheConnection) {
    std::vector<std::string> steps;
    for (int i = 0; i < 10; ++i) {
        steps.push_back(sendStep(publickeyQuery(*userKeys_)));
        steps.push_back(awaitStep(MSG_USERAUTH_INFO_REQUEST));
    }
    steps.push_back(sendStep(publickeyQuery(*userKeys_)));
    const auto outcome = run(steps);
    ASSERT_TRUE(outcome.kexDone) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_USERAUTH_INFO_REQUEST), 10u) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_USERAUTH_FAILURE), 0u) << outcome.log;
    ASSERT_TRUE(outcome.reason) << outcome.log;
    EXPECT_EQ(*outcome.reason, 14u) << outcome.log;
    EXPECT_EQ(outcome.description, "Too many publickey verification attempts were made.") << outcome.log;
    EXPECT_TRUE(outcome.closed) << outcome.log;
    expectNothingAuthenticated(outcome);
}

// Once the user has authenticated, "ssh-userauth" is no longer the service in progress.
TEST_F(HostileClientAuthFixture, AServiceRequestAfterAuthenticationEndsTheConnection) {
    const auto outcome = run({sendStep(passwordRequest(PASSWORD)), awaitStep(MSG_USERAUTH_SUCCESS),
                              sendStep(serviceRequest("ssh-userauth"))});
    EXPECT_EQ(outcome.count(MSG_USERAUTH_SUCCESS), 1u) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_SERVICE_ACCEPT), 1u) << outcome.log;
    ASSERT_TRUE(outcome.reason) << outcome.log;
    EXPECT_EQ(*outcome.reason, 2u) << outcome.log;
    EXPECT_EQ(outcome.description, "Duplicate or out-of-sequence SSH_MSG_SERVICE_REQUEST") << outcome.log;
}

// The address ban as ssh-serve's options set it: with a threshold of 1 the second failure bans
// the address, and its next connection is closed before a byte of SSH; with --no-ban eighteen
// failures (past the default's sixteen) leave it welcome.
TEST(AddressBanTest, FollowsTheServersOptionsAndCanBeTurnedOff) {
    struct Case {
        const char* arguments;
        int connections;
        bool banned;
    };
    for (const auto& c : {Case{"--ban-threshold 1", 1, true}, Case{"--no-ban", 2, false}}) {
        SCOPED_TRACE(c.arguments);
        ServeProcess serve({"ed25519"}, "--password " + PASSWORD + " " + c.arguments);
        std::vector<std::string> steps{sendStep(serviceRequest("ssh-userauth")), awaitStep(MSG_SERVICE_ACCEPT)};
        for (int i = 0; i < 9; ++i) {
            steps.push_back(sendStep(passwordRequest("wrong" + std::to_string(i))));
            steps.push_back(awaitStep(MSG_USERAUTH_FAILURE));
        }
        ScriptOptions options;
        options.lingerSeconds = 0.2;
        for (int i = 0; i < c.connections; ++i) {
            const auto outcome = runScriptedClient(serve.port(), steps, options);
            EXPECT_EQ(outcome.count(MSG_USERAUTH_FAILURE), 9u) << outcome.log;
        }
        PlainPeer peer(serve.port(), 5000);
        std::string first;
        try {
            first = test_support::readExactly(peer.socket(), 4);
        } catch (const platform::IOException&) {
            // A reset is a refusal too.
        }
        if (c.banned)
            EXPECT_EQ(first, "") << serve.log();
        else
            EXPECT_EQ(first, "SSH-") << serve.log();
    }
}

// The control: the same harness sees a real login, after which the connection service (not the
// transport) answers a channel open, so the cases above would notice either.
TEST_F(HostileClientAuthFixture, TheRightPasswordAuthenticatesAndTheConnectionServiceAnswers) {
    const auto outcome = run({sendStep(passwordRequest(PASSWORD)), awaitStep(MSG_USERAUTH_SUCCESS),
                              sendStep(channelOpenSession()), sleepStep(500)},
                             0.2);
    EXPECT_EQ(outcome.count(MSG_USERAUTH_SUCCESS), 1u) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_UNIMPLEMENTED), 0u) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_CHANNEL_OPEN_CONFIRMATION) + outcome.count(MSG_CHANNEL_OPEN_FAILURE), 1u)
        << outcome.log;
    EXPECT_FALSE(outcome.closed) << outcome.log;
    EXPECT_EQ(serve_->log().find(PASSWORD), std::string::npos);
}

}  // namespace
}  // namespace server
