// The embeddable callback client against a stand-in proxy on 127.0.0.1 that accepts the node's
// outbound connection and plays the SSH client with paramiko: what the proxy may open (the
// trusted endpoint, the public-key subsystem) and everything it is refused with the link staying
// up, both authentication methods, the cloud-key rotation across connections, and the checks of
// start and close.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pellix/callback/embeddable/CallbackLinkTest.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace pellix::callback::embeddable::test {
namespace {

using namespace std::chrono_literals;

// The admission tables, one link: the trusted endpoint by the exact text of its host; other names
// of its address, other destinations, other channel types, every session request but the
// public-key subsystem and every remote forward are refused, and the link and the channel stay
// up after each refusal.
TEST_F(CallbackLinkTest, ProxyReachesOnlyTheTrustedEndpointAndThePublicKeySubsystem) {
    const test_support::ClosedPort other;
    const int otherPort = other.port();
    const std::string truncated = "000000093132372e302e302e31";  // the host string "127.0.0.1" and no port
    Json steps = Json::array({
        authStep(),
        direct("127.0.0.1", endpoint_.port()),
        direct("localhost", endpoint_.port()),
        direct("127.1", endpoint_.port()),
        direct("127.0.0.2", endpoint_.port()),
        direct("127.0.0.1", otherPort),
        {{"op", "direct"}, {"raw", truncated}},
        {{"op", "open"}, {"kind", "x11"}},
        {{"op", "open"}, {"kind", "direct-streamlocal@openssh.com"}},
        {{"op", "open"}, {"kind", "Session"}},
        {{"op", "session"},
         {"requests",
          Json::array(
              {Json::array({"exec", "id"}), Json::array({"shell"}), Json::array({"pty-req"}), Json::array({"env"}),
               Json::array({"x11-req"}), Json::array({"subsystem", "sftp"}), Json::array({"subsystem", "PUBLICKEY"}),
               Json::array({"raw", Json::array({"subsystem", "0000ff"})}), Json::array({"subsystem", "publickey"})})}},
        {{"op", "global"}, {"name", "tcpip-forward"}, {"address", "127.0.0.1"}, {"port", 0}},
        {{"op", "global"}, {"name", "streamlocal-forward@openssh.com"}, {"address", (dir_ / "remote.sock").string()}},
        direct("127.0.0.2", endpoint_.port()),
        direct("127.0.0.1", endpoint_.port()),
        {{"op", "alive"}},
    });
    StandInProxy proxy(dir_.path(), steps);
    auto client = startClient(proxy.port(), endpointTarget());
    proxy.awaitDone();
    const auto results = proxy.results();
    ASSERT_EQ(results.size(), steps.size() + 1) << proxy.log();

    EXPECT_EQ(results[0].value("remoteVersion", ""), std::string("SSH-2.0-CallbackClient_") + NODE_USER);
    EXPECT_EQ(results[1].value("ok", false), true) << results[1].dump();
    expectReached(results[2], "127.0.0.1");
    expectRefused(results[3], 1, "Direct-tcpip destination is not trusted", "localhost");
    expectRefused(results[4], 1, "Direct-tcpip destination is not trusted", "127.1");
    expectRefused(results[5], 1, "Direct-tcpip destination is not trusted", "127.0.0.2");
    expectRefused(results[6], 1, "Direct-tcpip destination is not trusted", "another port");
    expectRefused(results[7], 2, "Invalid direct-tcpip request", "no port");
    expectRefused(results[8], 3, "Unknown channel type x11", "x11");
    expectRefused(results[9], 3, "Unknown channel type direct-streamlocal@openssh.com", "streamlocal");
    expectRefused(results[10], 3, "Unknown channel type Session", "letter case");

    const Json& session = results[11];
    ASSERT_TRUE(session.contains("answers")) << session.dump();
    const auto& answers = session["answers"];
    ASSERT_EQ(answers.size(), 9u) << session.dump();
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        EXPECT_EQ(answers[i]["answer"], false) << answers[i].dump();
        EXPECT_EQ(answers[i]["open"], true) << answers[i].dump();
    }
    EXPECT_EQ(answers[8]["answer"], true) << "the public-key subsystem on the same channel";
    EXPECT_EQ(session.value("output", "?"), "") << "no shell text is ever sent on this link";

    EXPECT_EQ(results[12].value("ok", true), false) << "tcpip-forward";
    EXPECT_EQ(results[12].value("alive", false), true);
    EXPECT_EQ(results[13].value("ok", true), false) << "streamlocal-forward";
    expectRefused(results[14], 1, "Direct-tcpip destination is not trusted", "a second refused target");
    expectReached(results[15], "the trusted endpoint after the refusals");
    EXPECT_EQ(results[16].value("alive", false), true);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "remote.sock"));
    client->close();
}

// RFC 4819 over the subsystem, in both names: the proxy lists, adds (which makes the key active)
// and removes its authorised keys. The next connection logs in with the mutual-key method
// against the new active key (the old one no longer passes), and once it is up only the new key
// is left in the file.
TEST_F(CallbackLinkTest, ProxyManagesItsKeysAndTheRotationCompletesOnTheNextLink) {
    const KeyFiles next = makeKey(dir_.path(), "next");
    const KeyFiles extra = makeKey(dir_.path(), "extra");
    const Json first = Json::array({
        authStep(),
        {{"op", "publickey"},
         {"actions", Json::array({Json::array({"version"}), Json::array({"list"}),
                                  Json::array({"add", extra.publicLine}), Json::array({"list"}),
                                  Json::array({"remove", extra.publicLine}), Json::array({"remove", cloud_.publicLine}),
                                  Json::array({"add", next.publicLine}), Json::array({"list"})})}},
        {{"op", "publickey"},
         {"subsystem", "publickey@vandyke.com"},
         {"actions", Json::array({Json::array({"list"})})}},
    });
    const Json second = Json::array({
        {{"op", "mutual"}, {"key", cloud_.privateKey.string()}, {"user", "someone-else"}},
        {{"op", "mutual"}, {"key", next.privateKey.string()}, {"user", "someone-else"}},
        direct("127.0.0.1", endpoint_.port()),
        {{"op", "hold"}, {"seconds", 1}},
    });
    StandInProxy proxy(dir_.path(), Json::array({first, second}), 2);
    auto client = startClient(proxy.port(), endpointTarget());
    proxy.awaitDone();
    const auto results = proxy.results();
    ASSERT_EQ(results.size(), first.size() + second.size() + 2) << proxy.log();

    const auto& actions = results[2]["results"];
    ASSERT_EQ(actions.size(), 8u) << results[2].dump();
    EXPECT_EQ(actions[0]["version"], 2);
    EXPECT_EQ(actions[1]["keys"], Json::array({withoutComment(cloud_.publicLine)}));
    EXPECT_EQ(actions[2]["status"], 0) << actions[2].dump();
    EXPECT_EQ(actions[3]["keys"], Json::array({withoutComment(cloud_.publicLine), withoutComment(extra.publicLine)}));
    EXPECT_EQ(actions[4]["status"], 0) << actions[4].dump();
    EXPECT_NE(actions[5]["status"], 0) << "the only key cannot be removed: " << actions[5].dump();
    EXPECT_EQ(actions[6]["status"], 0) << actions[6].dump();
    EXPECT_EQ(actions[7]["keys"], Json::array({withoutComment(cloud_.publicLine), withoutComment(next.publicLine)}));
    EXPECT_EQ(results[3]["results"][1]["keys"].size(), 2u) << results[3].dump();

    const std::size_t s = first.size() + 1;
    EXPECT_EQ(results[s + 1].value("ok", true), false) << "the old key after the rotation: " << results[s + 1].dump();
    EXPECT_EQ(results[s + 2].value("ok", false), true) << results[s + 2].dump();
    EXPECT_EQ(results[s + 2].value("nodeVerified", false), true);
    expectReached(results[s + 3], "after a mutual-key login");
    EXPECT_EQ(identity_->authorizedCloudPublicKeys(), std::vector<std::string>{withoutComment(next.publicLine)});
    EXPECT_EQ(identity_->authorizedCloudPublicKey(), withoutComment(next.publicLine));
    client->close();
}

// A cloud key file that no longer reads fails the mutual-key method inside its check, which then
// never succeeds: the node ends the attempt once its authentication wait is over.
TEST_F(CallbackLinkTest, UnreadableCloudKeyRefusesTheMutualKeyLogin) {
    const auto ready = dir_ / "corrupted";
    const Json steps = Json::array({
        {{"op", "await_file"}, {"path", ready.string()}},
        {{"op", "mutual"}, {"key", cloud_.privateKey.string()}, {"user", "anyone"}},
        {{"op", "alive"}},
    });
    StandInProxy proxy(dir_.path(), steps);
    auto timing = fastTiming();
    timing.authenticationTimeout = 2s;
    EmbeddableCallbackClient client(identity_, endpointTarget(), timing);
    client.start(NODE_ID, "127.0.0.1", proxy.port(), cloud_.publicLine, MEMO);
    ASSERT_TRUE(proxy.awaitResults(1)) << proxy.log();
    test_support::writeTextFile(identity_->cloudKeyPath(), "not a key\n");
    test_support::writeTextFile(ready, "");
    proxy.awaitDone();
    const auto results = proxy.results();
    ASSERT_EQ(results.size(), steps.size() + 1) << proxy.log();
    EXPECT_EQ(results[1].value("found", false), true);
    EXPECT_EQ(results[2].value("ok", true), false) << results[2].dump();
    EXPECT_EQ(results[3].value("alive", true), false);
    EXPECT_FALSE(client.isConnected());
    client.close();
}

// Without targets the proxy may only run the public-key subsystem: "direct-tcpip" is an unknown
// channel type to it.
TEST_F(CallbackLinkTest, WithoutTargetsOnlyThePublicKeySubsystemIsOffered) {
    const Json steps = Json::array({
        authStep(),
        direct("127.0.0.1", endpoint_.port()),
        {{"op", "publickey"}, {"actions", Json::array({Json::array({"list"})})}},
    });
    StandInProxy proxy(dir_.path(), steps);
    auto client = startClient(proxy.port(), {});
    proxy.awaitDone();
    const auto results = proxy.results();
    ASSERT_EQ(results.size(), steps.size() + 1) << proxy.log();
    expectRefused(results[2], 3, "Unknown channel type direct-tcpip", "no targets");
    EXPECT_EQ(results[3]["results"][1]["keys"].size(), 1u) << results[3].dump();
    client->close();
}

// The checks of start, in their order: the cloud key first, then the registration id, the host
// and the port; a failed start leaves the client startable.
TEST_F(CallbackLinkTest, StartChecksItsArgumentsInOrder) {
    struct Case {
        const char* name;
        std::string registrationId, host, key;
        std::int32_t port;
        std::string message;
    };
    const std::string key = cloud_.publicLine;
    const std::vector<Case> cases = {
        {"all blank", " ", "", " \t", 22, "authorizedCloudPublicKey must not be blank"},
        {"blank id", "\t", "", key, 22, "registrationId must not be blank"},
        {"id not a UUID", "node-1", "", key, 22, "Invalid UUID string: node-1"},
        {"id with a sixth group", "1-2-3-4-5-6", "h", key, 22, "Invalid UUID string: 1-2-3-4-5-6"},
        {"blank host", NODE_ID, "  ", key, 22, "serverHost must not be blank"},
        {"port 0", NODE_ID, "127.0.0.1", key, 0, "serverPort must be between 1 and 65535"},
        {"port 65536", NODE_ID, "127.0.0.1", key, 65536, "serverPort must be between 1 and 65535"},
    };
    auto client = makeClient(endpointTarget());
    for (const Case& c : cases) {
        try {
            client->start(c.registrationId, c.host, c.port, c.key, MEMO);
            ADD_FAILURE() << c.name << " started";
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.name;
        }
    }
    const test_support::ClosedPort closed;
    const int closedPort = closed.port();
    client->start(NODE_ID, "127.0.0.1", closedPort, key, MEMO);
    try {
        client->start(NODE_ID, "127.0.0.1", closedPort, key, MEMO);
        ADD_FAILURE() << "a second start";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Callback client is already started");
    }
    client->close();
    EXPECT_THROW(client->start(NODE_ID, "127.0.0.1", closedPort, key, MEMO), platform::IllegalStateException);
    EXPECT_FALSE(client->isConnected());
}

TEST(EmbeddableCallbackClientUuidTest, CanonicalFormIsLowerCaseAndPadded) {
    EXPECT_EQ(EmbeddableCallbackClient::canonicalUuid(NODE_ID), NODE_USER);
    EXPECT_EQ(EmbeddableCallbackClient::canonicalUuid("1-2-3-4-5"), "00000001-0002-0003-0004-000000000005");
    for (const char* bad : {"", "----", "3F2504E0-4F89-11D3-9A0C-0305E82C33011", "g-2-3-4-5", "+1-2-3-4-5",
                            "3F2504E04F8911D39A0C0305E82C3301", "123456789-1-1-1-1"})
        EXPECT_THROW(EmbeddableCallbackClient::canonicalUuid(bad), platform::IllegalArgumentException) << bad;
}

TEST_F(CallbackLinkTest, EqualTargetsCountOnce) {
    const TrustedMcpTarget target(" 127.0.0.1 ", endpoint_.port());
    auto client = makeClient({target, TrustedMcpTarget("127.0.0.1", endpoint_.port()), target});
    EXPECT_EQ(client->trustedTargets().targets().size(), 1u);
    EXPECT_THROW(EmbeddableCallbackClient(nullptr, {target}), platform::NullPointerException);
}

TEST(EmbeddableCallbackClientPolicyTest, NoTargetsGrantNothing) {
    const auto none = EmbeddableCallbackClient::forwardingPolicy({});
    EXPECT_EQ(dynamic_cast<ExactTargetForwardingPolicy*>(none.get()), nullptr);
    EXPECT_FALSE(none->validate(nullptr, common::forwarding::ForwardingRole::CONNECT,
                                common::forwarding::ForwardingType::LOCAL,
                                common::forwarding::ForwardingRequest::ofTcpDestination(std::string("127.0.0.1"), 80)));
    const auto some = EmbeddableCallbackClient::forwardingPolicy({TrustedMcpTarget("127.0.0.1", 80)});
    EXPECT_NE(dynamic_cast<ExactTargetForwardingPolicy*>(some.get()), nullptr);
}

// Closing a connected client ends the link within the close's waits and leaves it down; a client
// that never started only closes its callback client.
TEST_F(CallbackLinkTest, CloseEndsTheLink) {
    makeClient(endpointTarget())->close();

    const Json steps = Json::array({authStep(), {{"op", "hold"}, {"seconds", 60}}});
    StandInProxy proxy(dir_.path(), steps);
    auto client = startClient(proxy.port(), endpointTarget());
    ASSERT_TRUE(awaitConnected(*client, true)) << proxy.log();
    const auto before = std::chrono::steady_clock::now();
    client->close();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    EXPECT_FALSE(client->isConnected());
    ASSERT_TRUE(proxy.awaitResults(3)) << proxy.log();
    EXPECT_EQ(proxy.results()[2].value("alive", true), false) << "the node ended the link";
    client->close();
}

// A caller interrupted while close waits for the link to go keeps its interrupt, and the close
// still ends the link and the callback client.
TEST_F(CallbackLinkTest, AnInterruptedCloseKeepsTheInterruptAndStillCloses) {
    const Json steps = Json::array({authStep(), {{"op", "hold"}, {"seconds", 60}}});
    StandInProxy proxy(dir_.path(), steps);
    auto client = startClient(proxy.port(), endpointTarget());
    ASSERT_TRUE(awaitConnected(*client, true)) << proxy.log();
    platform::Thread::currentInterruptState()->interrupt();
    client->close();
    EXPECT_TRUE(platform::Thread::interrupted()) << "the interrupt was swallowed";
    EXPECT_FALSE(client->isConnected());
    ASSERT_TRUE(proxy.awaitResults(3)) << proxy.log();
    EXPECT_EQ(proxy.results()[2].value("alive", true), false) << "the node ended the link";
}

}  // namespace
}  // namespace pellix::callback::embeddable::test
