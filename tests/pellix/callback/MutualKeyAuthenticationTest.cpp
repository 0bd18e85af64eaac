// Mutual-key authentication between our server (with the callback mechanism factory) and a
// test-only client mechanism in our own client that plays the proxy, honestly or not.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenlow/ssh/ByteArrayMessage.h"
#include "client/AuthenticationMessage.h"
#include "client/SimpleClientAuthenticator.h"
#include "client/TransportProtocolClient.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "pellix/callback/CallbackAuthenticationMechanismFactory.h"
#include "pellix/callback/MutualCallbackAuthentication.h"
#include "server/InMemoryMutualKeyAuthenticationStore.h"
#include "server/InProcessServer.h"
#include "support/TempDir.h"

namespace {

using common::ssh::components::SshKeyPair;
using pellix::callback::MutualCallbackAuthentication;

SshKeyPair newKey() {
    return common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
}

enum class Mode {
    HONEST,
    WRONG_KEY,       // signs with a key the node does not know
    TAMPERED,        // one bit of its signature changed
    OTHER_USER,      // signs the node challenge with another user name
    NODE_SIGNATURE,  // returns the node's own signature
    REPLAY,          // signs a challenge the node sent in an earlier attempt
    TWO_ANSWERS,     // a wrong answer, then the right one, in one attempt
};

// What one attempt saw on the wire.
struct Seen {
    std::vector<std::uint8_t> clientChallenge;
    std::vector<std::uint8_t> nodeSignature;
    std::vector<std::uint8_t> nodeChallenge;
    std::vector<std::uint8_t> sessionId;
    std::string username;
    bool nodeAnswered = false;
    bool nodeVerified = false;
};

class AnswerMessage : public brenlow::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(std::uint64_t) override {}
    std::string getMessageName() const override { return "SSH_MSG_USERAUTH_SIGNED_CHALLENGE"; }
};

class MutualKeyClient : public client::SimpleClientAuthenticator {
public:
    MutualKeyClient(SshKeyPair key, std::shared_ptr<common::ssh::components::SshPublicKey> nodeKey, Mode mode,
                    std::vector<std::uint8_t> challenge, std::shared_ptr<Seen> earlier = nullptr)
        : key_(std::move(key)), nodeKey_(std::move(nodeKey)), mode_(mode), earlier_(std::move(earlier)) {
        seen_->clientChallenge = std::move(challenge);
    }

    std::shared_ptr<Seen> seen() const { return seen_; }

    void authenticate(client::TransportProtocolClient& transport, const std::string& username) override {
        transport_ = &transport;
        seen_->username = username;
        common::util::ByteArrayWriter fields;
        fields.writeBinaryString(seen_->clientChallenge);
        transport.postMessage(std::make_shared<client::AuthenticationMessage>(
            username, client::AuthenticationMessage::CONNECTION_SERVICE, MutualCallbackAuthentication::METHOD_NAME(),
            common::util::SecretBytes(fields.toByteArray())));
    }
    std::string getName() override { return MutualCallbackAuthentication::METHOD_NAME(); }

    bool processMessage(common::util::ByteArrayReader& reader) override {
        if (reader.read() != MutualCallbackAuthentication::SSH_MSG_USERAUTH_SIGNED_CHALLENGE) return false;
        seen_->nodeAnswered = true;
        seen_->nodeSignature = reader.readBinaryString();
        seen_->nodeChallenge = reader.readBinaryString();
        seen_->sessionId = transport_->getSessionIdentifier();
        seen_->nodeVerified = nodeKey_->verifySignature(
            seen_->nodeSignature,
            MutualCallbackAuthentication::signedData(seen_->clientChallenge, seen_->username, seen_->sessionId));
        if (!seen_->nodeVerified) {
            // The proxy's side of the check: a node that cannot prove its key gets no answer.
            failure();
            return true;
        }
        auto sign = [&](const SshKeyPair& with, std::span<const std::uint8_t> challenge, const std::string& user) {
            return with.getPrivateKey()->sign(
                MutualCallbackAuthentication::signedData(challenge, user, seen_->sessionId));
        };
        std::vector<std::uint8_t> signature;
        switch (mode_) {
            case Mode::HONEST:
            case Mode::TWO_ANSWERS:
                signature = sign(key_, seen_->nodeChallenge, seen_->username);
                break;
            case Mode::WRONG_KEY:
                signature = sign(newKey(), seen_->nodeChallenge, seen_->username);
                break;
            case Mode::TAMPERED:
                signature = sign(key_, seen_->nodeChallenge, seen_->username);
                signature[10] ^= 0x01;
                break;
            case Mode::OTHER_USER:
                signature = sign(key_, seen_->nodeChallenge, seen_->username + "x");
                break;
            case Mode::NODE_SIGNATURE:
                signature = seen_->nodeSignature;
                break;
            case Mode::REPLAY:
                signature = sign(key_, earlier_->nodeChallenge, seen_->username);
                break;
        }
        if (mode_ == Mode::TWO_ANSWERS) {
            std::vector<std::uint8_t> wrong = signature;
            wrong[0] ^= 0x80;
            answer(wrong);
        }
        answer(signature);
        return true;
    }

private:
    void answer(const std::vector<std::uint8_t>& signature) {
        common::util::ByteArrayWriter message;
        message.write(MutualCallbackAuthentication::SSH_MSG_USERAUTH_SIGNED_CHALLENGE);
        message.writeBinaryString(signature);
        transport_->postMessage(std::make_shared<AnswerMessage>(message.toByteArray()));
    }

    SshKeyPair key_;
    std::shared_ptr<common::ssh::components::SshPublicKey> nodeKey_;
    Mode mode_;
    std::shared_ptr<Seen> earlier_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    client::TransportProtocolClient* transport_ = nullptr;
};

class MutualKeyAuthenticationTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto store = std::make_shared<server::InMemoryMutualKeyAuthenticationStore>();
        store->addKey("node-user", nodeKey_, proxyKey_.getPublicKey());
        auto factory = std::make_shared<pellix::callback::CallbackAuthenticationMechanismFactory>(
            std::make_shared<pellix::callback::MutualCallbackAuthenticationProvider>(store));
        server_.context().setAuthenticationMechanismFactory(factory);
    }

    // Whether the attempts, tried in order, end authenticated.
    bool logsIn(const std::vector<std::shared_ptr<client::ClientAuthenticator>>& attempts,
                const std::string& user = "node-user") {
        try {
            auto ssh = server_.client(user).addAuthenticators(attempts).build();
            const bool authenticated = ssh->isAuthenticated();
            ssh->close();
            return authenticated;
        } catch (const std::exception&) {
            return false;
        }
    }

    std::shared_ptr<MutualKeyClient> attempt(Mode mode, std::vector<std::uint8_t> challenge = {1, 2, 3},
                                             std::shared_ptr<Seen> earlier = nullptr) {
        return std::make_shared<MutualKeyClient>(proxyKey_, nodeKey_.getPublicKey(), mode, std::move(challenge),
                                                 std::move(earlier));
    }

    server::test::InProcessServer server_;
    SshKeyPair nodeKey_ = newKey();
    SshKeyPair proxyKey_ = newKey();
};

TEST_F(MutualKeyAuthenticationTest, BothSidesProveTheirKeys) {
    auto honest = attempt(Mode::HONEST, std::vector<std::uint8_t>(100, 7));
    EXPECT_TRUE(logsIn({honest}));
    EXPECT_TRUE(honest->seen()->nodeVerified);
    EXPECT_EQ(honest->seen()->nodeChallenge.size(), 512u);

    // An empty client challenge is answered like any other.
    auto empty = attempt(Mode::HONEST, {});
    EXPECT_TRUE(logsIn({empty}));
    EXPECT_TRUE(empty->seen()->nodeVerified);
    EXPECT_NE(empty->seen()->nodeChallenge, honest->seen()->nodeChallenge);
}

TEST_F(MutualKeyAuthenticationTest, TheNodeRefusesEveryDishonestAnswer) {
    for (Mode mode : {Mode::WRONG_KEY, Mode::TAMPERED, Mode::OTHER_USER, Mode::NODE_SIGNATURE}) {
        auto dishonest = attempt(mode);
        EXPECT_FALSE(logsIn({dishonest})) << static_cast<int>(mode);
        EXPECT_TRUE(dishonest->seen()->nodeAnswered) << static_cast<int>(mode);
    }
    // A user the store knows no keys for gets no node answer at all.
    auto stranger = attempt(Mode::HONEST);
    EXPECT_FALSE(logsIn({stranger}, "someone-else"));
    EXPECT_FALSE(stranger->seen()->nodeAnswered);
}

// The second attempt signs the challenge of the first: every attempt has a fresh one.
TEST_F(MutualKeyAuthenticationTest, AChallengeFromAnEarlierAttemptIsRefused) {
    auto first = attempt(Mode::WRONG_KEY);
    auto replay = attempt(Mode::REPLAY, {1, 2, 3}, first->seen());
    EXPECT_FALSE(logsIn({first, replay}));
    ASSERT_TRUE(first->seen()->nodeAnswered && replay->seen()->nodeAnswered);
    EXPECT_NE(first->seen()->nodeChallenge, replay->seen()->nodeChallenge);
}

// A wrong answer followed by the right one in the same attempt does not log in.
TEST_F(MutualKeyAuthenticationTest, OneAnswerPerAttempt) {
    EXPECT_FALSE(logsIn({attempt(Mode::TWO_ANSWERS)}));
}

// The client refuses a node that signs with another key than the one it expects.
TEST_F(MutualKeyAuthenticationTest, TheProxyRefusesAnUnknownNodeKey) {
    auto suspicious = std::make_shared<MutualKeyClient>(proxyKey_, newKey().getPublicKey(), Mode::HONEST,
                                                        std::vector<std::uint8_t>{9});
    EXPECT_FALSE(logsIn({suspicious}));
    EXPECT_TRUE(suspicious->seen()->nodeAnswered);
    EXPECT_FALSE(suspicious->seen()->nodeVerified);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// An independent Ed25519 (python3-cryptography) verifies the node's signature over the signed
// data it builds itself from the challenge, the user name and the session id.
TEST_F(MutualKeyAuthenticationTest, TheNodeSignatureVerifiesIndependently) {
    auto honest = attempt(Mode::HONEST, {0xde, 0xad, 0xbe, 0xef});
    ASSERT_TRUE(logsIn({honest}));
    const Seen& seen = *honest->seen();
    test_support::TempDir dir("mutual-key");
    {
        std::ofstream(dir / "check.py")
            << "import sys,struct\n"
               "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
               "blob,challenge,user,sid,sig=[bytes.fromhex(a) for a in sys.argv[1:]]\n"
               "n=struct.unpack('>I',blob[:4])[0]\n"
               "raw=blob[4+n+4:]\n"
               "s=lambda b: struct.pack('>I',len(b))+b\n"
               "Ed25519PublicKey.from_public_bytes(raw).verify(sig, s(challenge)+s(user)+s(sid))\n"
               "print('verified')\n";
    }
    const std::string user = seen.username;
    std::string command = "/usr/bin/python3 " + (dir / "check.py").string() + " " +
                          hex(nodeKey_.getPublicKey()->getEncoded()) + " " + hex(seen.clientChallenge) + " " +
                          hex(std::span(reinterpret_cast<const std::uint8_t*>(user.data()), user.size())) + " " +
                          hex(seen.sessionId) + " " + hex(seen.nodeSignature) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe))
        output += buffer.data();
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_EQ(output, "verified\n");
    EXPECT_EQ(seen.nodeSignature.size(), 64u);
}

}  // namespace
