#pragma once
// The fixture of the embeddable client's link tests: a node identity, a cloud key, the local
// endpoint, and clients started against a stand-in proxy.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pellix/callback/embeddable/EmbeddableCallbackClient.h"
#include "pellix/callback/embeddable/StandInProxy.h"
#include "platform/Thread.h"

namespace pellix::callback::embeddable::test {

using namespace std::chrono_literals;

inline constexpr const char* NODE_ID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
inline constexpr const char* NODE_USER = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
inline constexpr const char* MEMO = "tolvane-ssh-mcp-cov";

inline ::callback::client::CallbackClient::Timing fastTiming() {
    ::callback::client::CallbackClient::Timing timing;
    timing.reconnectDelay = 200ms;
    return timing;
}

inline bool awaitConnected(const EmbeddableCallbackClient& client, bool connected,
                           std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (client.isConnected() != connected) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        platform::Thread::sleepFor(20);
    }
    return true;
}

class CallbackLinkTest : public ::testing::Test {
protected:
    std::unique_ptr<EmbeddableCallbackClient> makeClient(std::vector<TrustedMcpTarget> targets) {
        return std::make_unique<EmbeddableCallbackClient>(identity_, targets, fastTiming());
    }
    std::unique_ptr<EmbeddableCallbackClient> startClient(int proxyPort, std::vector<TrustedMcpTarget> targets) {
        auto client = makeClient(std::move(targets));
        client->start(NODE_ID, "127.0.0.1", proxyPort, cloud_.publicLine, MEMO);
        return client;
    }
    std::vector<TrustedMcpTarget> endpointTarget() const { return {TrustedMcpTarget("127.0.0.1", endpoint_.port())}; }
    Json authStep() const { return {{"op", "auth"}, {"key", cloud_.privateKey.string()}, {"user", "anyone"}}; }
    Json direct(const std::string& host, int port) const {
        return {{"op", "direct"}, {"host", host}, {"port", port}, {"http", "/mcp"}};
    }

    test_support::TempDir dir_{"embeddable-callback"};
    std::shared_ptr<PersistentHostIdentity> identity_ =
        PersistentHostIdentity::loadOrCreate(dir_.path() / "callback-host-key");
    KeyFiles cloud_ = makeKey(dir_.path(), "cloud");
    HttpEndpoint endpoint_{dir_.path()};
};

inline void expectReached(const Json& result, const std::string& what) {
    EXPECT_EQ(result.value("ok", false), true) << what << ": " << result.dump();
    EXPECT_EQ(result.value("status", ""), "HTTP/1.0 200 OK") << what << ": " << result.dump();
    EXPECT_EQ(result.value("body", ""), "endpoint /mcp") << what;
}

inline void expectRefused(const Json& result, int code, const std::string& text, const std::string& what) {
    EXPECT_EQ(result.value("ok", true), false) << what << ": " << result.dump();
    EXPECT_EQ(result.value("code", 0), code) << what << ": " << result.dump();
    EXPECT_EQ(result.value("text", ""), text) << what;
}

}  // namespace pellix::callback::embeddable::test
