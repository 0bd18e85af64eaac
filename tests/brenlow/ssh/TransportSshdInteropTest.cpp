// Our client transport against OpenSSH's sshd on 127.0.0.1, driven by a real SshEngine: one
// connection per cipher, MAC and compression method both sides support, each restricted to that
// one algorithm, through SSH_MSG_SERVICE_ACCEPT, a public-key authentication written out by hand
// and a global request after it; and one connection whose small rekey limit makes us start
// several key exchanges with sshd while traffic flows.
//
// sshd neither starts nor accepts a key exchange before the user is authenticated (it answers
// such a KEXINIT with SSH_MSG_UNIMPLEMENTED), so the rekey traffic follows the authentication.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "EngineTransportSupport.h"
#include "TransportFixture.h"
#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/SshEngine.h"
#include "common/policy/SignaturePolicy.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/util/ByteArrayReader.h"
#include "support/SshdPeer.h"

namespace brenlow::ssh::test {
namespace {

using namespace std::chrono_literals;
using test_support::SshdPeer;

const std::vector<std::string> SSHD_CIPHERS = {"aes128-ctr",
                                               "aes192-ctr",
                                               "aes256-ctr",
                                               "aes128-cbc",
                                               "aes192-cbc",
                                               "aes256-cbc",
                                               "3des-cbc",
                                               "aes128-gcm@openssh.com",
                                               "aes256-gcm@openssh.com",
                                               "chacha20-poly1305@openssh.com"};
const std::vector<std::string> SSHD_MACS = {"hmac-sha1",
                                            "hmac-sha1-96",
                                            "hmac-md5",
                                            "hmac-md5-96",
                                            "hmac-sha2-256",
                                            "hmac-sha2-512",
                                            "umac-64@openssh.com",
                                            "umac-128@openssh.com",
                                            "hmac-sha1-etm@openssh.com",
                                            "hmac-sha1-96-etm@openssh.com",
                                            "hmac-md5-etm@openssh.com",
                                            "hmac-md5-96-etm@openssh.com",
                                            "hmac-sha2-256-etm@openssh.com",
                                            "hmac-sha2-512-etm@openssh.com",
                                            "umac-64-etm@openssh.com",
                                            "umac-128-etm@openssh.com"};

std::string joined(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ",") + name;
    return list;
}

int occurrences(const std::string& text, const std::string& needle) {
    int count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

// One client transport of our own, with a fresh context and manager, connected to sshd through
// the engine. The transport takes the answers to the requests below itself, and switches on
// delayed compression the moment it reads SSH_MSG_USERAUTH_SUCCESS, before the next packet.
// Closing waits for the transport's cleanup, so nothing outlives the context.
class SshdClient {
public:
    SshdClient(brenlow::nio::SshEngine& engine, const SshdPeer& sshd,
               const std::function<void(TestSshContext&)>& configure)
        : sshd_(sshd),
          manager_(uniqueManagerName("sshd-client")),
          context_(common::ssh::components::SecurityLevel::WEAK, false, addTestCurve25519Client),
          kex_(std::make_shared<KexCompletionCounter>()) {
        context_.setConnectionManager(&manager_);
        context_.setSupportedPublicKeys("ssh-ed25519");
        context_.setConnectionListener(kex_);
        configure(context_);
        future_ = std::make_shared<brenlow::nio::ConnectRequestFuture>("127.0.0.1", sshd.port());
        transport_ = std::make_shared<TestClientTransport>(context_, manager_, future_);
        transport_->transportMessageHandler = [transport = transport_.get()](std::int32_t id,
                                                                             std::span<const std::uint8_t>) {
            if (id == SSH_MSG_USERAUTH_SUCCESS) transport->enablePostAuthCompression();
            return id == 5 || id == 6 || id == SSH_MSG_USERAUTH_FAILURE || id == SSH_MSG_USERAUTH_SUCCESS ||
                   id == SSH_MSG_REQUEST_SUCCESS || id == SSH_MSG_REQUEST_FAILURE;
        };
        socket_ = registerWithEngine(engine, transport_, platform::SocketChannel::open(sshd.address(), 5000));
    }
    ~SshdClient() { close(); }
    SshdClient(const SshdClient&) = delete;
    SshdClient& operator=(const SshdClient&) = delete;

    // Until the first key exchange completed; false when the connection ended or time ran out.
    bool awaitConnected() {
        waitUntil([&] { return future_->isDone() || transport_->getState() == SshTransport::DISCONNECTED; }, 20s);
        return transport_->getState() == SshTransport::CONNECTED && future_->isDone() && future_->isSuccess();
    }

    // Posts SSH_MSG_SERVICE_REQUEST "ssh-userauth"; true when SSH_MSG_SERVICE_ACCEPT naming that
    // service came back.
    bool requestUserAuthService() {
        transport_->postMessage(std::make_shared<RawMessage>(serviceRequestPayload()));
        auto accept = awaitMessage({6});
        if (!accept) return false;
        common::util::ByteArrayReader reader(*accept);
        reader.skip(1);
        return reader.readString() == "ssh-userauth";
    }

    // A "publickey" SSH_MSG_USERAUTH_REQUEST with sshd's authorised test key, signed over this
    // connection's session identifier; true on SSH_MSG_USERAUTH_SUCCESS.
    bool authenticate() {
        auto pair = common::publickey::SshPrivateKeyFileFactory::parse(sshd_.userKeyPath())->toKeyPair(std::nullopt);
        auto blob = pair.getPublicKey()->getEncoded();
        common::util::ByteArrayWriter request(256);
        request.write(static_cast<std::uint8_t>(50));
        request.writeString(sshd_.userName());
        request.writeString(std::string("ssh-connection"));
        request.writeString(std::string("publickey"));
        request.writeBoolean(true);
        request.writeString(std::string("ssh-ed25519"));
        request.writeBinaryString(blob);
        common::util::ByteArrayWriter signedData(512);
        signedData.writeBinaryString(transport_->getSessionIdentifier());
        signedData.write(request.data());
        request.writeBinaryString(pair.sign(*pair.getPublicKey(), "ssh-ed25519", signedData.data()));
        transport_->postMessage(std::make_shared<RawMessage>(request.toByteArray()));
        auto answer = awaitMessage({SSH_MSG_USERAUTH_FAILURE, SSH_MSG_USERAUTH_SUCCESS});
        return answer && (*answer)[0] == SSH_MSG_USERAUTH_SUCCESS;
    }

    // SSH_MSG_GLOBAL_REQUEST for a name sshd does not know, with want-reply; true once its
    // SSH_MSG_REQUEST_FAILURE arrived.
    bool globalRequestAnswered() {
        common::util::ByteArrayWriter request(64);
        request.write(static_cast<std::uint8_t>(80));
        request.writeString(std::string("tolvane-test@tolvane.com"));
        request.writeBoolean(true);
        transport_->postMessage(std::make_shared<RawMessage>(request.toByteArray()));
        auto answer = awaitMessage({SSH_MSG_REQUEST_SUCCESS, SSH_MSG_REQUEST_FAILURE});
        return answer && (*answer)[0] == SSH_MSG_REQUEST_FAILURE;
    }

    void close() {
        // Tasks still queued for the connection hold it, and it refers to the context: closing
        // waits until the last of them let go.
        std::weak_ptr<common::ssh::Connection> connection = transport_->getConnection();
        if (transport_->getState() != SshTransport::DISCONNECTED)
            transport_->disconnect(SshTransport::BY_APPLICATION, std::string("Test finished"));
        transport_->getDisconnectFuture()->waitFor(10s);
        // A peer that never answered must not keep the socket (and so the transport) alive past
        // the context.
        if (!transport_->getDisconnectFuture()->isDone()) socket_->closeConnection(true);
        waitUntil([&] { return manager_.getNumberOfConnections() == 0; }, 10s);
        waitUntil([&] { return connection.expired(); }, 10s);
    }

    TestClientTransport& transport() { return *transport_; }
    TestSshContext& context() { return context_; }
    brenlow::nio::ConnectRequestFuture& connectFuture() { return *future_; }
    int completedKeyExchanges() const { return kex_->completed(); }

private:
    static constexpr std::uint8_t SSH_MSG_USERAUTH_FAILURE = 51;
    static constexpr std::uint8_t SSH_MSG_USERAUTH_SUCCESS = 52;
    static constexpr std::uint8_t SSH_MSG_REQUEST_SUCCESS = 81;
    static constexpr std::uint8_t SSH_MSG_REQUEST_FAILURE = 82;

    // The first message not seen by an earlier call whose number is one of `ids`; none when the
    // connection ended or the time ran out first.
    std::optional<std::vector<std::uint8_t>> awaitMessage(std::initializer_list<std::uint8_t> ids) {
        std::optional<std::vector<std::uint8_t>> found;
        waitUntil(
            [&] {
                auto messages = transport_->transportMessages();
                for (std::size_t i = seen_; i < messages.size(); ++i) {
                    if (messages[i].empty() || std::find(ids.begin(), ids.end(), messages[i][0]) == ids.end()) continue;
                    found = messages[i];
                    seen_ = i + 1;
                    return true;
                }
                return transport_->getState() == SshTransport::DISCONNECTED;
            },
            20s);
        return found;
    }

    const SshdPeer& sshd_;
    ConnectionManager manager_;
    TestSshContext context_;
    std::shared_ptr<KexCompletionCounter> kex_;
    std::shared_ptr<brenlow::nio::ConnectRequestFuture> future_;
    std::shared_ptr<TestClientTransport> transport_;
    std::shared_ptr<brenlow::nio::SocketConnection> socket_;
    std::size_t seen_ = 0;
};

// One sshd and one engine for every test of a suite. A missing or broken sshd fails each test.
class SshdInteropBase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        startError.clear();
        try {
            SshdPeer::Options options;
            options.config = {"Ciphers " + joined(SSHD_CIPHERS), "MACs " + joined(SSHD_MACS),
                              "KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org",
                              "HostKeyAlgorithms ssh-ed25519", "Compression yes"};
            sshd = std::make_unique<SshdPeer>(options);
            engine = std::make_unique<brenlow::nio::SshEngine>();
            if (!engine->startup()) startError = "the SSH engine did not start";
        } catch (const std::exception& e) {
            startError = e.what();
        }
    }
    static void TearDownTestSuite() {
        if (engine) engine->shutdownNow(false, 0);
        engine.reset();
        sshd.reset();
        // Joins the executor's threads, so OpenSSL frees their thread state before the leak check.
        SshContext::shutdown();
    }
    void SetUp() override {
        ASSERT_TRUE(startError.empty()) << startError;
        logStart_ = sshd->log().size();
    }

    // What sshd logged since the test began.
    static std::string sshdLogSince(std::size_t start) {
        auto log = sshd->log();
        return start < log.size() ? log.substr(start) : std::string();
    }

    static inline std::unique_ptr<SshdPeer> sshd;
    static inline std::unique_ptr<brenlow::nio::SshEngine> engine;
    static inline std::string startError;
    std::size_t logStart_ = 0;
};

struct AlgorithmCase {
    std::string cipher;
    std::string mac;          // empty: the cipher carries its own
    std::string compression;  // "none" or a deferred method
};

void PrintTo(const AlgorithmCase& c, std::ostream* os) {
    *os << c.cipher << " / " << (c.mac.empty() ? "(implicit)" : c.mac) << " / " << c.compression;
}

std::string caseName(const ::testing::TestParamInfo<AlgorithmCase>& info) {
    std::string name =
        info.param.cipher + "_" + (info.param.mac.empty() ? "aead" : info.param.mac) + "_" + info.param.compression;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

std::vector<AlgorithmCase> algorithmCases() {
    std::vector<AlgorithmCase> cases;
    for (const auto& cipher : SSHD_CIPHERS) {
        bool aead = cipher.find("gcm") != std::string::npos || cipher.find("poly1305") != std::string::npos;
        cases.push_back({cipher, aead ? "" : "hmac-sha2-256", "none"});
    }
    // We have no truncated encrypt-then-MAC HMACs ("hmac-sha1-96-etm@openssh.com",
    // "hmac-md5-96-etm@openssh.com"), so those two are sshd's alone.
    for (const auto& mac : SSHD_MACS)
        if (mac != "hmac-sha2-256" && mac.find("-96-etm") == std::string::npos)
            cases.push_back({"aes128-ctr", mac, "none"});
    cases.push_back({"aes256-ctr", "hmac-sha2-512-etm@openssh.com", "zlib@openssh.com"});
    return cases;
}

class SshdAlgorithmTest : public SshdInteropBase, public ::testing::WithParamInterface<AlgorithmCase> {};

TEST_P(SshdAlgorithmTest, NegotiatesOnlyTheAlgorithmAndGetsTheServiceAccepted) {
    const AlgorithmCase& c = GetParam();
    SshdClient client(*engine, *sshd, [&](TestSshContext& context) {
        enableCbcCiphers(context);
        ASSERT_TRUE(context.supportedCiphersCS().contains(c.cipher)) << c.cipher << " is not ours";
        context.supportedCiphersCS().removeAllBut(c.cipher);
        context.supportedCiphersSC().removeAllBut(c.cipher);
        if (!c.mac.empty()) {
            ASSERT_TRUE(context.supportedMacsCS().contains(c.mac)) << c.mac << " is not ours";
            context.supportedMacsCS().removeAllBut(c.mac);
            context.supportedMacsSC().removeAllBut(c.mac);
        }
        ASSERT_TRUE(context.supportedCompressionsCS().contains(c.compression));
        context.supportedCompressionsCS().removeAllBut(c.compression);
        context.supportedCompressionsSC().removeAllBut(c.compression);
    });
    auto contextPolicy = client.context().getPolicy<common::policy::SignaturePolicy>();
    const auto contextSignatures = contextPolicy->getSupportedSignatures();

    ASSERT_TRUE(client.awaitConnected()) << sshdLogSince(logStart_);
    auto& transport = client.transport();
    const std::string mac = c.mac.empty() ? std::string(TransportProtocol::IMPLICIT_MAC) : c.mac;
    EXPECT_EQ(transport.getKeyExchangeAlgorithm(), "curve25519-sha256");
    EXPECT_EQ(transport.getPublicKeyAlgorithm(), "ssh-ed25519");
    EXPECT_EQ(transport.getCipherCS(), c.cipher);
    EXPECT_EQ(transport.getCipherSC(), c.cipher);
    EXPECT_EQ(transport.getMacCS(), mac);
    EXPECT_EQ(transport.getMacSC(), mac);
    EXPECT_EQ(transport.getCompressionCS(), c.compression);
    EXPECT_EQ(transport.getCompressionSC(), c.compression);
    EXPECT_TRUE(transport.isStrictKex());

    // The request travels under the new keys (and the accept back), so a wrong key, IV, MAC or
    // sequence number on either side ends the connection instead.
    ASSERT_TRUE(client.requestUserAuthService()) << sshdLogSince(logStart_);

    // sshd's EXT_INFO came right after its NEWKEYS, so it was read before the accept.
    auto connectionPolicy = transport.getSignaturePolicy();
    EXPECT_NE(connectionPolicy, contextPolicy);
    EXPECT_TRUE(connectionPolicy->getSupportedSignatures().contains("ssh-ed25519"));
    EXPECT_TRUE(connectionPolicy->getSupportedSignatures().contains("rsa-sha2-512"));
    EXPECT_EQ(client.context().getPolicy<common::policy::SignaturePolicy>(), contextPolicy);
    EXPECT_EQ(contextPolicy->getSupportedSignatures(), contextSignatures);

    // More traffic on the same keys; for a delayed compression method both sides switch it on
    // at the authentication's success, so the global request and its answer travel compressed.
    ASSERT_TRUE(client.authenticate()) << sshdLogSince(logStart_);
    ASSERT_TRUE(client.globalRequestAnswered()) << sshdLogSince(logStart_);

    // sshd saw the same choice.
    const std::string log = sshdLogSince(logStart_);
    EXPECT_NE(log.find("will use strict KEX ordering"), std::string::npos) << log;
    const std::string sshdMac = c.mac.empty() ? "<implicit>" : c.mac;
    for (const char* direction : {"client->server", "server->client"}) {
        EXPECT_NE(log.find(std::string("kex: ") + direction + " cipher: " + c.cipher + " MAC: " + sshdMac +
                           " compression: " + c.compression),
                  std::string::npos)
            << direction << "\n"
            << log;
    }
    EXPECT_EQ(log.find("Enabling compression") != std::string::npos, c.compression != "none") << log;
    EXPECT_EQ(client.completedKeyExchanges(), 1);
    EXPECT_EQ(transport.getState(), SshTransport::CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Sshd, SshdAlgorithmTest, ::testing::ValuesIn(algorithmCases()), caseName);

class SshdTransportTest : public SshdInteropBase {};

TEST_F(SshdTransportTest, OurSmallPacketLimitRekeysWithSshdWhileTrafficFlows) {
    SshdClient client(*engine, *sshd, [](TestSshContext& context) {
        context.setKeyExchangePacketLimit(100);
        context.supportedCiphersCS().removeAllBut("aes256-gcm@openssh.com");
        context.supportedCiphersSC().removeAllBut("aes256-gcm@openssh.com");
        context.supportedCompressionsCS().removeAllBut("zlib@openssh.com");
        context.supportedCompressionsSC().removeAllBut("zlib@openssh.com");
    });
    ASSERT_TRUE(client.awaitConnected()) << sshdLogSince(logStart_);
    ASSERT_TRUE(client.requestUserAuthService()) << sshdLogSince(logStart_);
    ASSERT_TRUE(client.authenticate()) << sshdLogSince(logStart_);
    for (int i = 0; i < 450; ++i)
        client.transport().postMessage(std::make_shared<RawMessage>(ignorePayload("ignored " + std::to_string(i))));
    ASSERT_TRUE(client.globalRequestAnswered()) << sshdLogSince(logStart_);

    // 450 packets at 100 per exchange: the first exchange and at least three of ours, each
    // agreed with sshd (the compression carried on across them).
    EXPECT_GE(client.completedKeyExchanges(), 4);
    const std::string log = sshdLogSince(logStart_);
    EXPECT_GE(occurrences(log,
                          "kex: client->server cipher: aes256-gcm@openssh.com MAC: <implicit> compression: "
                          "zlib@openssh.com"),
              4)
        << log;
    EXPECT_EQ(client.transport().getCompressionSC(), "zlib@openssh.com");
    EXPECT_EQ(client.transport().getState(), SshTransport::CONNECTED);
}

// sshd offers no compression before authentication, so plain "zlib" cannot be agreed: the
// connection must end, and the connect attempt must not report success.
TEST_F(SshdTransportTest, PlainZlibIsRefusedBySshdAndTheConnectionEnds) {
    SshdClient client(*engine, *sshd, [](TestSshContext& context) {
        context.supportedCompressionsCS().removeAllBut("zlib");
        context.supportedCompressionsSC().removeAllBut("zlib");
    });
    EXPECT_FALSE(client.awaitConnected());
    EXPECT_TRUE(client.transport().getDisconnectFuture()->waitFor(10s).isDone());
    EXPECT_EQ(client.transport().getState(), SshTransport::DISCONNECTED);
    EXPECT_FALSE(client.connectFuture().isDone() && client.connectFuture().isSuccess());
    EXPECT_TRUE(sshd->awaitLog("no matching compression method found")) << sshdLogSince(logStart_);
}

}  // namespace
}  // namespace brenlow::ssh::test
