// Our own SSH client plays the callback server: the stand-in server only joins the node's
// outbound connection to the client's, so the link is our client against our server, with the
// client side of the mutual-key method written here.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenlow/ssh/ByteArrayMessage.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "brenlow/ssh/GlobalRequestHandler.h"
#include "callback/client/CallbackClient.h"
#include "callback/client/CallbackSession.h"
#include "callback/client/CallbackTestSupport.h"
#include "client/AuthenticationMessage.h"
#include "client/HostKeyVerification.h"
#include "client/SimpleClientAuthenticator.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "pellix/callback/MutualCallbackAuthentication.h"

namespace callback::client {
namespace {

using common::ssh::components::SshKeyPair;
using common::ssh::components::SshPublicKey;
using pellix::callback::MutualCallbackAuthentication;

class SignedChallenge : public brenlow::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(std::uint64_t) override {}
    std::string getMessageName() const override { return "SSH_MSG_USERAUTH_SIGNED_CHALLENGE"; }
};

// The callback server's side of the mutual-key method: checks the node's signature over its
// challenge, then signs the node's challenge.
class MutualKeyClient : public ::client::SimpleClientAuthenticator {
public:
    MutualKeyClient(SshKeyPair key, std::shared_ptr<SshPublicKey> nodeKey)
        : key_(std::move(key)), nodeKey_(std::move(nodeKey)) {}

    void authenticate(::client::TransportProtocolClient& transport, const std::string& username) override {
        transport_ = &transport;
        username_ = username;
        common::util::ByteArrayWriter fields;
        fields.writeBinaryString(challenge_);
        transport.postMessage(std::make_shared<::client::AuthenticationMessage>(
            username, ::client::AuthenticationMessage::CONNECTION_SERVICE, MutualCallbackAuthentication::METHOD_NAME(),
            common::util::SecretBytes(fields.toByteArray())));
    }
    std::string getName() override { return MutualCallbackAuthentication::METHOD_NAME(); }

    bool processMessage(common::util::ByteArrayReader& reader) override {
        if (reader.read() != MutualCallbackAuthentication::SSH_MSG_USERAUTH_SIGNED_CHALLENGE) return false;
        const auto nodeSignature = reader.readBinaryString();
        const auto nodeChallenge = reader.readBinaryString();
        const auto sessionId = transport_->getSessionIdentifier();
        nodeVerified_ = nodeKey_->verifySignature(
            nodeSignature, MutualCallbackAuthentication::signedData(challenge_, username_, sessionId));
        if (!nodeVerified_) {
            failure();
            return true;
        }
        common::util::ByteArrayWriter answer;
        answer.write(MutualCallbackAuthentication::SSH_MSG_USERAUTH_SIGNED_CHALLENGE);
        answer.writeBinaryString(
            key_.getPrivateKey()->sign(MutualCallbackAuthentication::signedData(nodeChallenge, username_, sessionId)));
        transport_->postMessage(std::make_shared<SignedChallenge>(answer.toByteArray()));
        return true;
    }

    bool nodeVerified() const { return nodeVerified_.load(); }

private:
    SshKeyPair key_;
    std::shared_ptr<SshPublicKey> nodeKey_;
    std::vector<std::uint8_t> challenge_{7, 7, 7};
    std::string username_;
    std::atomic<bool> nodeVerified_{false};
    ::client::TransportProtocolClient* transport_ = nullptr;
};

class OneHostKey : public ::client::HostKeyVerification {
public:
    explicit OneHostKey(std::shared_ptr<SshPublicKey> key) : key_(std::move(key)) {}
    bool acceptHostKey(const std::string&, const SshPublicKey& key) override {
        return key.getEncoded() == key_->getEncoded();
    }

private:
    std::shared_ptr<SshPublicKey> key_;
};

// Records the memo requests the node sends.
class MemoRecorder : public brenlow::ssh::GlobalRequestHandler {
public:
    bool processGlobalRequest(brenlow::ssh::GlobalRequest& request, brenlow::ssh::ConnectionProtocol&, bool wantReply,
                              common::util::ByteArrayWriter&) override {
        auto data = request.getData().value_or(std::vector<std::uint8_t>{});
        common::util::ByteArrayReader reader(data);
        std::lock_guard lock(mutex_);
        memos_.push_back(reader.readString());
        wantReply_ = wantReply;
        changed_.notify_all();
        return false;
    }
    std::vector<std::string> supportedRequests() override { return {CallbackSession::MEMO_REQUEST()}; }

    std::vector<std::string> awaitMemos() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !memos_.empty(); });
        return memos_;
    }
    bool wantReply() {
        std::lock_guard lock(mutex_);
        return wantReply_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> memos_;
    bool wantReply_ = true;
};

class OwnClientTest : public CallbackTestBase {};

TEST_F(OwnClientTest, OurClientAuthenticatesWithTheMutualKeyMethodOverTheOutboundLink) {
    test_support::CallbackPeer relay(peerOptions("relay"));
    auto node = newClient();
    auto session = node->start(configuration(relay.port()));
    ASSERT_TRUE(relay.awaitLog("accepted n=1")) << relay.log();

    auto mutual = std::make_shared<MutualKeyClient>(proxyKey_, nodeKey_.getPublicKey());
    auto memos = std::make_shared<MemoRecorder>();
    auto ssh = ::client::SshClient::SshClientBuilder::create()
                   .withTarget("127.0.0.1", relay.relayPort())
                   .withUsername(USER)
                   .addAuthenticators({mutual})
                   .withOnConfiguration([this, memos](::client::SshClientContext& context) {
                       context.setHostKeyVerification(std::make_shared<OneHostKey>(hostKey_.getPublicKey()));
                       context.addGlobalRequestHandler(memos);
                   })
                   .build();
    EXPECT_TRUE(ssh->isAuthenticated());
    EXPECT_TRUE(mutual->nodeVerified());
    EXPECT_EQ(ssh->getRemoteIdentification(), "SSH-2.0-CallbackClient_" + USER);
    EXPECT_EQ(memos->awaitMemos(), std::vector<std::string>{MEMO});
    EXPECT_FALSE(memos->wantReply());
    EXPECT_TRUE(awaitTrue([&] { return node->isConnected(); }));

    // The callback server hanging up: the node leaves the connected set and dials again.
    ssh->close();
    EXPECT_TRUE(awaitTrue([&] { return node->getConnections().empty(); })) << nodeLog();
    EXPECT_TRUE(relay.awaitLog("accepted n=2")) << relay.log() << nodeLog();
    node->close();
}

// A callback server whose key is not the configured one never gets the link up.
TEST_F(OwnClientTest, AnUnknownCallbackServerKeyIsRefused) {
    test_support::CallbackPeer relay(peerOptions("relay"));
    auto node = newClient();
    node->start(configuration(relay.port()));
    ASSERT_TRUE(relay.awaitLog("accepted n=1"));
    auto impostor = std::make_shared<MutualKeyClient>(wrongKey_, nodeKey_.getPublicKey());
    bool authenticated = true;
    try {
        auto ssh = ::client::SshClient::SshClientBuilder::create()
                       .withTarget("127.0.0.1", relay.relayPort())
                       .withUsername(USER)
                       .addAuthenticators({impostor})
                       .withOnConfiguration([this](::client::SshClientContext& context) {
                           context.setHostKeyVerification(std::make_shared<OneHostKey>(hostKey_.getPublicKey()));
                       })
                       .build();
        authenticated = ssh->isAuthenticated();
    } catch (const std::exception&) {
        authenticated = false;
    }
    EXPECT_FALSE(authenticated);
    EXPECT_TRUE(impostor->nodeVerified()) << "the node answered with its own key";
    EXPECT_TRUE(awaitNodeLog("Could not authenticate to 127.0.0.1:" + std::to_string(relay.port()))) << nodeLog();
    EXPECT_FALSE(node->isConnected());
    node->close();
}

}  // namespace
}  // namespace callback::client
