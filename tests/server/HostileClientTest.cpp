// Hostile clients against ssh-serve: messages out of order before, during and after the key
// exchange and around user authentication, malformed and oversized requests, and floods of
// preamble lines and huge packets. Every case asserts the exact answer (UNIMPLEMENTED with the
// right sequence number, the disconnect's reason and text) and that nothing authenticated: no
// USERAUTH_SUCCESS, and a session channel opened afterwards is never confirmed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "server/HostileClientPeer.h"

namespace server {
namespace {

using namespace server::test;

// One server for the whole program: every case makes its own connection.
class HostileClientFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!serve_) serve_ = std::make_unique<ServeProcess>(std::vector<std::string>{"ed25519"}, "");
    }
    static void TearDownTestSuite() { serve_.reset(); }

    static int port() { return serve_->port(); }
    static std::string serverLog() { return serve_->log(); }

    static void expectNothingAuthenticated(const ScriptOutcome& outcome) {
        EXPECT_EQ(outcome.count(MSG_USERAUTH_SUCCESS), 0u) << outcome.log;
        EXPECT_EQ(outcome.count(MSG_CHANNEL_OPEN_CONFIRMATION), 0u) << outcome.log;
        EXPECT_EQ(outcome.count(MSG_REQUEST_SUCCESS), 0u) << outcome.log;
    }

    static inline std::unique_ptr<ServeProcess> serve_;
};

// ---- Before the first NEWKEYS, in the clear.

struct ClearCase {
    const char* name;
    bool strict;
    std::vector<Bytes> before;  // sent before our KEXINIT
    std::vector<Bytes> after;   // sent after it
    std::uint32_t reason;
    std::string description;
    friend void PrintTo(const ClearCase& c, std::ostream* os) { *os << c.name; }
};

class HostileClientBeforeNewKeysTest : public HostileClientFixture, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(HostileClientBeforeNewKeysTest, EndsWithOneDisconnectAndTheClose) {
    const auto& c = GetParam();
    PlainPeer peer(port());
    ASSERT_EQ(peer.exchangeIdentification().rfind("SSH-2.0-", 0), 0u);
    for (const auto& payload : c.before)
        peer.sendPacket(payload);
    peer.sendPacket(clientKexInit(c.strict));
    for (const auto& payload : c.after)
        peer.sendPacket(payload);

    auto kexInit = peer.readPacket();
    ASSERT_TRUE(kexInit);
    EXPECT_EQ((*kexInit)[0], MSG_KEXINIT);
    auto next = peer.readPacket();
    ASSERT_TRUE(next) << "closed without SSH_MSG_DISCONNECT";
    ASSERT_EQ((*next)[0], MSG_DISCONNECT) << int((*next)[0]);
    const auto disconnect = parseDisconnect(*next);
    EXPECT_EQ(disconnect.reason, c.reason);
    EXPECT_EQ(disconnect.description, c.description);
    EXPECT_FALSE(peer.readPacket()) << "the server went on after its disconnect";
}

const std::string STRICT_VIOLATION = "Strict KEX mode encountered a message that is not permitted at this time";

INSTANTIATE_TEST_SUITE_P(
    Messages, HostileClientBeforeNewKeysTest,
    ::testing::Values(
        ClearCase{"ServiceRequest",
                  false,
                  {},
                  {serviceRequest("ssh-userauth")},
                  2,
                  "Message 5 is not permitted before the first key exchange"},
        ClearCase{"UserauthRequest",
                  false,
                  {},
                  {userauthRequest("u", "ssh-connection", "none")},
                  2,
                  "Message 50 is not permitted before the first key exchange"},
        ClearCase{"UserauthSuccess",
                  false,
                  {},
                  {Bytes{MSG_USERAUTH_SUCCESS}},
                  2,
                  "Message 52 is not permitted before the first key exchange"},
        ClearCase{"ChannelOpen",
                  false,
                  {},
                  {channelOpenSession()},
                  2,
                  "Message 90 is not permitted before the first key exchange"},
        // Without strict key exchange IGNORE and DEBUG are harmless: the service request after
        // them is what ends the connection.
        ClearCase{"IgnoreAndDebugThenServiceRequest",
                  false,
                  {ignoreMessage()},
                  {ignoreMessage(), debugMessage(), serviceRequest("ssh-userauth")},
                  2,
                  "Message 5 is not permitted before the first key exchange"},
        ClearCase{"StrictIgnore", true, {}, {ignoreMessage()}, 2, STRICT_VIOLATION},
        ClearCase{"StrictDebug", true, {}, {debugMessage()}, 2, STRICT_VIOLATION},
        ClearCase{"StrictUnimplemented", true, {}, {Bytes{MSG_UNIMPLEMENTED, 0, 0, 0, 0}}, 2, STRICT_VIOLATION},
        ClearCase{"StrictServiceRequest", true, {}, {serviceRequest("ssh-userauth")}, 2, STRICT_VIOLATION},
        ClearCase{
            "StrictUserauthRequest", true, {}, {userauthRequest("u", "ssh-connection", "none")}, 2, STRICT_VIOLATION},
        ClearCase{"StrictKexInitNotFirst", true, {ignoreMessage()}, {}, 2, "The application encountered an error"}),
    [](const ::testing::TestParamInfo<ClearCase>& info) { return std::string(info.param.name); });

// ---- After the key exchange, before any service.

struct EarlyCase {
    const char* name;
    Bytes payload;
    friend void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }
};

class HostileClientBeforeServiceTest : public HostileClientFixture, public ::testing::WithParamInterface<EarlyCase> {};

// With no service active every service message is unimplemented, and the answer names the
// message's own sequence number: 3 after KEXINIT, ECDH_INIT and NEWKEYS, or 0 under strict key
// exchange, which restarts the count at NEWKEYS.
TEST_P(HostileClientBeforeServiceTest, IsUnimplementedAndTheConnectionGoesOn) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "not strict");
        ScriptOptions options;
        options.strict = strict;
        options.lingerSeconds = 0.3;
        const auto outcome = runScriptedClient(port(),
                                               {sendStep(GetParam().payload), awaitStep(MSG_UNIMPLEMENTED),
                                                sendStep(channelOpenSession()), awaitStep(MSG_UNIMPLEMENTED)},
                                               options);
        ASSERT_TRUE(outcome.kexDone) << outcome.log;
        EXPECT_EQ(outcome.ids(), (std::vector<int>{MSG_UNIMPLEMENTED, MSG_UNIMPLEMENTED})) << outcome.log;
        const auto unimplemented = outcome.all(MSG_UNIMPLEMENTED);
        ASSERT_EQ(unimplemented.size(), 2u) << outcome.log;
        EXPECT_EQ(unimplementedSequence(unimplemented[0]), strict ? 0u : 3u) << outcome.log;
        EXPECT_EQ(unimplementedSequence(unimplemented[1]), strict ? 1u : 4u) << outcome.log;
        EXPECT_FALSE(outcome.reason) << outcome.log;
        EXPECT_FALSE(outcome.closed) << outcome.log;
        expectNothingAuthenticated(outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, HostileClientBeforeServiceTest,
    ::testing::Values(EarlyCase{"UserauthSuccess", Bytes{MSG_USERAUTH_SUCCESS}},
                      EarlyCase{"UserauthRequestNone", userauthRequest("u", "ssh-connection", "none")},
                      EarlyCase{"UserauthRequestPassword",
                                userauthRequest("u", "ssh-connection", "password", passwordData("secret"))},
                      EarlyCase{"GlobalRequest", globalRequest("tcpip-forward")},
                      EarlyCase{"InfoResponse", infoResponse({"x"})}),
    [](const ::testing::TestParamInfo<EarlyCase>& info) { return std::string(info.param.name); });

TEST_F(HostileClientFixture, StrictClientThatKeepsCountingIsCutOffAtItsFirstPacket) {
    ScriptOptions options;
    options.strict = true;
    options.resetSequence = false;
    const auto outcome =
        runScriptedClient(port(), {sendStep(channelOpenSession()), awaitStep(MSG_UNIMPLEMENTED)}, options);
    EXPECT_TRUE(outcome.closed) << outcome.log;
    EXPECT_EQ(outcome.count(MSG_UNIMPLEMENTED), 0u) << outcome.log;
}

// ---- Service requests.

struct ServiceCase {
    const char* name;
    std::vector<Bytes> payloads;
    std::uint32_t reason;
    std::string description;
    friend void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.name; }
};

class HostileClientServiceRequestTest : public HostileClientFixture,
                                        public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(HostileClientServiceRequestTest, EndsWithTheDisconnect) {
    const auto& c = GetParam();
    std::vector<std::string> steps;
    for (const auto& payload : c.payloads)
        steps.push_back(sendStep(payload));
    const auto outcome = runScriptedClient(port(), steps);
    ASSERT_TRUE(outcome.kexDone) << outcome.log;
    ASSERT_TRUE(outcome.reason) << outcome.log;
    EXPECT_EQ(*outcome.reason, c.reason) << outcome.log;
    EXPECT_EQ(outcome.description, c.description) << outcome.log;
    EXPECT_TRUE(outcome.closed) << outcome.log;
    expectNothingAuthenticated(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileClientServiceRequestTest,
    ::testing::Values(
        ServiceCase{"Connection", {serviceRequest("ssh-connection")}, 7, "ssh-connection is not a valid service."},
        ServiceCase{"ConnectionAfterAChannelOpen",
                    {channelOpenSession(), serviceRequest("ssh-connection")},
                    7,
                    "ssh-connection is not a valid service."},
        // The name's length runs past the end of the message.
        ServiceCase{"Truncated",
                    {Bytes{MSG_SERVICE_REQUEST, 0, 0, 1, 0, 's', 's', 'h'}},
                    2,
                    "The application encountered an error"}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) { return std::string(info.param.name); });

// ---- Floods before the binary protocol.

TEST_F(HostileClientFixture, EndlessPreambleIsCutOffAfterAThousandAndTwentyFourLines) {
    PlainPeer peer(port());
    peer.exchangeIdentification();  // the server's line; ours follows, late, never
    std::string lines;
    for (int i = 0; i < 2000; ++i)
        lines += "not yet " + std::to_string(i) + "\r\n";
    try {
        peer.sendText(lines);
    } catch (const platform::IOException&) {
        // The server may have closed before the whole flood was written.
    }
    EXPECT_TRUE(peer.closedByServer());
}

TEST_F(HostileClientFixture, IdentificationLineWithoutEndIsCutOff) {
    PlainPeer peer(port());
    peer.exchangeIdentification();
    try {
        peer.sendText(std::string(20000, 'x'));
    } catch (const platform::IOException&) {
    }
    EXPECT_TRUE(peer.closedByServer());
}

// Reads the server's identification line, leaving the peer to send its own.
void readServerIdentification(PlainPeer& peer) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
        const std::string c = test_support::readExactly(peer.socket(), 1);
        ASSERT_FALSE(c.empty()) << "closed before the identification line";
        line += c;
    }
}

// A peer's identification is logged before anything authenticates it: its control bytes must not
// start a line of their own or move the terminal's cursor.
TEST_F(HostileClientFixture, ControlBytesOfTheIdentificationReachTheLogEscaped) {
    PlainPeer peer(port());
    ASSERT_NO_FATAL_FAILURE(readServerIdentification(peer));
    peer.sendText("SSH-2.0-forger\r28 Dec 10:00:00 sshd: User root logged in from 10.0.0.1\x1b[2K\x08\x7f\r\n");
    const std::string escaped =
        "identifies itself as SSH-2.0-forger\\r28 Dec 10:00:00 sshd: User root logged in from "
        "10.0.0.1\\x1b[2K\\x08\\x7f";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (serverLog().find(escaped) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string log = serverLog();
    EXPECT_NE(log.find(escaped), std::string::npos) << log;
    EXPECT_EQ(log.find("forger\r"), std::string::npos);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// Refused at once, not after the idle time-out: an identification with a NUL, and a first packet
// whose length is not a whole number of blocks (here 8 bytes: no cipher yet).
TEST_F(HostileClientFixture, ANulInTheIdentificationEndsTheConnection) {
    PlainPeer peer(port(), 5000);
    ASSERT_NO_FATAL_FAILURE(readServerIdentification(peer));
    peer.sendText(std::string("SSH-2.0-nul\0inside\r\n", 21));
    EXPECT_TRUE(peer.closedByServer());
}

TEST_F(HostileClientFixture, AFirstPacketLengthOffTheBlockIsOneDisconnectAtOnce) {
    for (const std::uint32_t length : {13u, 1001u}) {
        SCOPED_TRACE(length);
        PlainPeer peer(port(), 5000);
        peer.exchangeIdentification();
        // Less than the length claims: a length that was believed would leave the server waiting.
        peer.sendText(std::string{char(length >> 24), char(length >> 16), char(length >> 8), char(length), char(4)} +
                      std::string(7, '\0'));
        auto kexInit = peer.readPacket();
        ASSERT_TRUE(kexInit);
        EXPECT_EQ((*kexInit)[0], MSG_KEXINIT);
        auto next = peer.readPacket();
        ASSERT_TRUE(next) << "closed without SSH_MSG_DISCONNECT";
        const auto disconnect = parseDisconnect(*next);
        EXPECT_EQ(disconnect.reason, 2u);
        EXPECT_EQ(disconnect.description,
                  "Incoming packet length " + std::to_string(length) + " is not a multiple of the cipher block size 8");
        EXPECT_FALSE(peer.readPacket());
    }
}

// The length is refused from the first four bytes: nothing of the claimed size is waited for.
TEST_F(HostileClientFixture, HugePacketLengthIsOneDisconnect) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases{
        // Negative as a signed length: refused as invalid, with the engine's general text.
        {0xFFFFFFFFu, "The application encountered an error"},
        {0x80000000u, "The application encountered an error"},
        {0x01000000u, "Incoming packet length 16777216 exceeds maximum supported length of 131328"},
        {131325u, "Incoming packet length 131325 exceeds maximum supported length of 131328"}};
    for (const auto& [length, description] : cases) {
        SCOPED_TRACE(length);
        PlainPeer peer(port());
        peer.exchangeIdentification();
        std::string header{char(length >> 24), char(length >> 16), char(length >> 8), char(length), char(4)};
        peer.sendText(header + std::string(11, '\0'));
        auto kexInit = peer.readPacket();
        ASSERT_TRUE(kexInit);
        EXPECT_EQ((*kexInit)[0], MSG_KEXINIT);
        auto next = peer.readPacket();
        ASSERT_TRUE(next) << "closed without SSH_MSG_DISCONNECT";
        const auto disconnect = parseDisconnect(*next);
        EXPECT_EQ(disconnect.reason, 2u);
        EXPECT_EQ(disconnect.description, description);
        EXPECT_FALSE(peer.readPacket());
    }
}

}  // namespace
}  // namespace server
