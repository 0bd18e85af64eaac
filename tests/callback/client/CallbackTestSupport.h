#pragma once
// The fixture of the callback client's tests: the node's host key and mutual-key pair, the
// callback server's key, the files the stand-in server reads them from, and the node's log,
// which goes to a file of the default logging context (the session loop logs on the client's
// worker thread, which no per-thread capture reaches).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "callback/client/CallbackClient.h"
#include "callback/client/CallbackConfiguration.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/publickey/SshKeyUtils.h"
#include "platform/Thread.h"
#include "support/CallbackPeer.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace callback::client {

class CallbackTestBase : public ::testing::Test {
protected:
    // A node id: its hyphens must reach the identification line as they are.
    inline static const std::string USER = "3f2a9c4e-7b1d-4e8a-9f60-1c2d3e4f5a6b";
    inline static const std::string MEMO = "tolvane-ssh-mcp-cov";

    void SetUp() override {
        auto& context = common::logger::Log::getDefaultContext();
        context.reset();
        context.enableFile(common::logger::Level::INFO, logFile(), 1, 100'000'000);
        test_support::writeTextFile(dir_ / "proxy_key",
                                    common::publickey::SshKeyUtils::getFormattedKey(proxyKey_, std::nullopt));
        test_support::writeTextFile(dir_ / "wrong_key",
                                    common::publickey::SshKeyUtils::getFormattedKey(wrongKey_, std::nullopt));
        test_support::writeTextFile(
            dir_ / "node_key.pub",
            common::publickey::SshKeyUtils::getOpenSSHFormattedKey(*nodeKey_.getPublicKey()) + " node\n");
    }
    void TearDown() override {
        auto& context = common::logger::Log::getDefaultContext();
        context.reset();
        context.loadFile();
    }

    static common::ssh::components::SshKeyPair newKey() {
        return common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
    }

    std::filesystem::path logFile() const { return dir_ / "node.log"; }
    std::string nodeLog() const { return test_support::readTextFile(logFile()); }
    bool awaitNodeLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return test_support::awaitText([this] { return nodeLog(); }, text, timeout);
    }
    std::size_t countNodeLog(std::string_view text) const {
        const std::string log = nodeLog();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
            ++count;
        return count;
    }
    // Each text appears in the node's log after the one before it.
    void expectInOrder(std::initializer_list<std::string> texts) const {
        const std::string log = nodeLog();
        std::size_t at = 0;
        for (const auto& text : texts) {
            const auto found = log.find(text, at);
            ASSERT_NE(found, std::string::npos) << "\"" << text << "\" missing or out of order in:\n" << log;
            at = found + text.size();
        }
    }

    static bool awaitTrue(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            platform::Thread::sleepFor(10);
        }
        return true;
    }

    CallbackConfiguration configuration(int port) const {
        CallbackConfiguration configuration;
        configuration.username = USER;
        configuration.serverHost = "127.0.0.1";
        configuration.serverPort = port;
        configuration.localKeyPair = nodeKey_;
        configuration.serverPublicKey = proxyKey_.getPublicKey();
        configuration.memo = MEMO;
        configuration.clientName = "CallbackClient";
        configuration.connectTimeout = 5000;
        configuration.reconnect = true;
        return configuration;
    }

    test_support::CallbackPeer::Options peerOptions(std::string mode) const {
        test_support::CallbackPeer::Options options;
        options.mode = std::move(mode);
        options.username = USER;
        options.key = dir_ / "proxy_key";
        options.wrongKey = dir_ / "wrong_key";
        options.nodeKey = dir_ / "node_key.pub";
        return options;
    }

    // Short waits, so that redials and authentication time-outs take moments.
    static CallbackClient::Timing fast() {
        CallbackClient::Timing timing;
        timing.reconnectDelay = std::chrono::milliseconds(1000);
        timing.authenticationTimeout = std::chrono::milliseconds(1500);
        return timing;
    }

    std::unique_ptr<CallbackClient> newClient(CallbackClient::Timing timing = fast()) const {
        auto client = std::make_unique<CallbackClient>(timing);
        client->addHostKey(hostKey_);
        return client;
    }

    test_support::TempDir dir_{"callback-client"};
    common::ssh::components::SshKeyPair hostKey_ = newKey();
    common::ssh::components::SshKeyPair nodeKey_ = newKey();
    common::ssh::components::SshKeyPair proxyKey_ = newKey();
    common::ssh::components::SshKeyPair wrongKey_ = newKey();
};

}  // namespace callback::client
