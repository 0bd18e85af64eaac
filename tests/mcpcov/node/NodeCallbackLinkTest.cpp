// The node runtime with the real embeddable callback client against the stand-in proxy
// (tests/scripts/stand_in_proxy.py): the link it starts from a configuration reaches the node's own
// MCP endpoint and nothing else, a provisioned start returns once the proxy has authenticated, and
// close drops the link.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcpcov/callback/PellixCallbackConfiguration.h"
#include "mcpcov/node/McpNodeRuntime.h"
#include "pellix/callback/embeddable/StandInProxy.h"
#include "platform/Thread.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcpcov::node {
namespace {

using pellix::callback::embeddable::test::Json;
using pellix::callback::embeddable::test::KeyFiles;
using pellix::callback::embeddable::test::makeKey;
using pellix::callback::embeddable::test::StandInProxy;

const std::string NODE_ID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

bool awaitConnected(const McpNodeRuntime& node, bool connected) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline; platform::Thread::sleepFor(20))
        if (node.isCallbackConnected() == connected) return true;
    return false;
}

class NodeCallbackLinkTest : public ::testing::Test {
protected:
    callback::PellixCallbackConfiguration config(int proxyPort) {
        const std::filesystem::path file = dir_ / "callback.properties";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            << "enabled=true\nnodeId=" << NODE_ID
            << "\nserviceId=1-2-3-4-5\ncallbackHost=127.0.0.1\ncallbackPort=" << proxyPort
            << "\ncloudPublicKey=" << cloud_.publicLine
            << "\nremoteMcpBearerCredential=remote-credential\nmcpEndpointHost=127.0.0.1\nmcpEndpointPort=" << port_
            << "\nmcpEndpointPath=/mcp\nstateDirectory=" << (dir_ / "link").string() << "\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return callback::PellixCallbackConfiguration::load(file);
    }
    std::unique_ptr<McpNodeRuntime> node(std::optional<callback::PellixCallbackConfiguration> configuration) {
        return std::make_unique<McpNodeRuntime>(fernwick_, nullptr, mcp::runtime::Mode::HTTP, "127.0.0.1", port_,
                                                "/mcp", false, std::move(configuration), std::nullopt, false,
                                                std::nullopt, std::nullopt, std::nullopt, false, false);
    }
    Json authStep() const { return {{"op", "auth"}, {"key", cloud_.privateKey.string()}, {"user", "anyone"}}; }

    test_support::TempDir dir_{"mcpcov-node-link"};
    KeyFiles cloud_ = makeKey(dir_.path(), "cloud");
    // Runs the body with port_ a free port, and again on another when the node's start failed
    // because another test bound the port first: it is free only when chosen.
    void onFreePort(const std::function<void()>& body) {
        test_support::onFreePort([&](int port) {
            port_ = port;
            body();
            return 0;
        });
    }
    int port_ = 0;
    std::shared_ptr<mcp::fernwick::FernwickService> fernwick_ =
        std::make_shared<mcp::fernwick::FernwickService>(std::make_shared<mcp::fernwick::FernwickDeviceStore>(
            dir_ / "fernwick", std::string(mcp::fernwick::FernwickDeviceStore::KEYSTORE_FILE)));
};

TEST_F(NodeCallbackLinkTest, AnExplicitLinkReachesTheNodesEndpointOnly) {
    onFreePort([&] {
        const Json steps =
            Json::array({authStep(),
                         {{"op", "direct"}, {"host", "127.0.0.1"}, {"port", port_}, {"http", "/mcp"}},
                         {{"op", "direct"}, {"host", "127.0.0.1"}, {"port", port_ + 1}, {"http", "/mcp"}},
                         {{"op", "hold"}, {"seconds", 60}}});
        StandInProxy proxy(dir_.path(), steps);
        auto runtime = node(config(proxy.port()));
        runtime->start();
        ASSERT_TRUE(proxy.awaitResults(4)) << proxy.log();
        const std::vector<Json> results = proxy.results();
        EXPECT_EQ(results[1].value("ok", false), true) << results[1].dump();
        // The MCP endpoint itself answered: the bearer filter wants a token.
        EXPECT_EQ(results[2].value("status", ""), "HTTP/1.1 401 Unauthorized") << results[2].dump();
        EXPECT_EQ(results[3].value("ok", true), false) << results[3].dump();
        EXPECT_TRUE(awaitConnected(*runtime, true)) << proxy.log();

        runtime->close();
        EXPECT_FALSE(runtime->isCallbackConnected());
        proxy.awaitDone();
    });
}

TEST_F(NodeCallbackLinkTest, AProvisionedStartReturnsOnceTheProxyHasAuthenticated) {
    onFreePort([&] {
        StandInProxy proxy(dir_.path(), Json::array({authStep(), {{"op", "hold"}, {"seconds", 60}}}));
        auto runtime = node(std::nullopt);
        runtime->start();
        const auto started = std::chrono::steady_clock::now();
        runtime->startOnboardedCallback(config(proxy.port()));
        EXPECT_TRUE(runtime->isCallbackConnected());
        EXPECT_LT(std::chrono::steady_clock::now() - started,
                  std::chrono::milliseconds(McpNodeRuntime::CALLBACK_WAIT_MILLIS));
        // The same node and service again: the running link serves it.
        runtime->startOnboardedCallback(config(proxy.port()));
        EXPECT_TRUE(runtime->isCallbackConnected());
        runtime->stopOnboardedCallback();
        EXPECT_FALSE(runtime->isCallbackConnected());
        proxy.awaitDone();
        runtime->close();
    });
}

}  // namespace
}  // namespace mcpcov::node
