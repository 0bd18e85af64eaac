// The callback client against a stand-in callback server on 127.0.0.1 (tests/scripts/
// callback_peer.py): paramiko plays the SSH client on the node's outbound connection and
// authenticates with the mutual-key method, or misbehaves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "callback/client/CallbackClient.h"
#include "callback/client/CallbackSession.h"
#include "callback/client/CallbackTestSupport.h"

namespace callback::client {
namespace {

using namespace std::chrono_literals;
using test_support::CallbackPeer;

class CallbackClientTest : public CallbackTestBase {};

TEST_F(CallbackClientTest, MutualKeyLinkAnnouncesItselfAndJoinsTheConnectedSet) {
    CallbackPeer peer(peerOptions("mutual"));
    auto client = newClient();
    auto session = client->start(configuration(peer.port()));

    ASSERT_TRUE(peer.awaitLog("authenticated n=1 method=mutual-key-auth@tolvane.com")) << peer.log();
    ASSERT_TRUE(awaitTrue([&] { return client->isConnected(); })) << nodeLog();
    const std::string p = ":" + std::to_string(peer.port());

    // The node proved its key, named itself with its user name unsanitised, and told its memo.
    EXPECT_NE(peer.log().find("node_verified n=1 ok=1"), std::string::npos);
    EXPECT_NE(peer.log().find("remote_version n=1 version=SSH-2.0-CallbackClient_" + USER + "\n"), std::string::npos)
        << peer.log();
    ASSERT_TRUE(peer.awaitLog("global_request n=1 name=memo@tolvane.com want_reply=0")) << peer.log();
    EXPECT_NE(peer.log().find("memo=" + MEMO + "\n"), std::string::npos) << peer.log();

    EXPECT_EQ(client->getConnections(), std::set<std::shared_ptr<CallbackSession>>{session});
    ASSERT_TRUE(awaitNodeLog("Client is connected to 127.0.0.1" + p));
    expectInOrder({"Starting client " + USER + " to connect to ssh-ed25519 ", "Connecting to 127.0.0.1" + p,
                   "Callback ", " registering with memo " + MEMO, "Client is connected to 127.0.0.1" + p});

    client->stop(session);
    EXPECT_TRUE(awaitNodeLog("Callback to 127.0.0.1" + p + " has been stopped")) << nodeLog();
    EXPECT_TRUE(peer.awaitLog("closed n=1 by=node")) << peer.log();
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(client->getConnections().empty());
    expectInOrder({"Client is connected to 127.0.0.1" + p, "Stopping callback client",
                   "Callback client has disconnected [false]", "Connection disconnected from 127.0.0.1" + p,
                   "Callback to 127.0.0.1" + p + " has been stopped"});
    EXPECT_EQ(countNodeLog("Will reconnect"), 0u);
    client->close();
    EXPECT_FALSE(peer.log().find("accepted n=2") != std::string::npos) << "a stopped session dialled again";
}

}  // namespace
}  // namespace callback::client
