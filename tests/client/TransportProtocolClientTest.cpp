// The client transport against a server the test plays packet by packet: the ways a server can
// fail the host-key checks, the service request and its accept, a rekey after authentication has
// started, the client's own algorithm order and the name the host key is checked under. The
// client runs its real curve25519 exchange; the peer answers with the transport tests' one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/KexInitPayload.h"
#include "brenlow/ssh/RawPeer.h"
#include "brenlow/ssh/SshTransport.h"
#include "client/ClientTestSupport.h"
#include "client/HostKeyVerification.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/events/EventCodes.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Properties.h"
#include "support/TestSshContext.h"

namespace client {
namespace {

using brenlow::ssh::SshTransport;
using brenlow::ssh::test::Bytes;
using brenlow::ssh::test::MSG_KEX_ECDH_INIT;
using brenlow::ssh::test::MSG_KEXINIT;
using brenlow::ssh::test::MSG_NEWKEYS;
using brenlow::ssh::test::PeerKexInit;
using brenlow::ssh::test::RawPeer;
using brenlow::ssh::test::ScopedEventRecorder;
using brenlow::ssh::test::testHostKey;
using brenlow::ssh::test::waitFor;
using common::events::EventCodes;
using common::ssh::SshException;
using common::ssh::components::SecurityLevel;
using common::ssh::components::SshPublicKey;

constexpr std::uint8_t MSG_SERVICE_REQUEST = 5;
constexpr std::uint8_t MSG_SERVICE_ACCEPT = 6;
constexpr std::uint8_t MSG_USERAUTH_REQUEST = 50;

Bytes serviceAccept() {
    common::util::ByteArrayWriter w;
    w.write(MSG_SERVICE_ACCEPT);
    w.writeString("ssh-userauth");
    return w.toByteArray();
}

std::vector<std::string> names(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');)
        out.push_back(name);
    return out;
}

// Answers as told and records the names it was asked about.
class RecordingHostKeys : public HostKeyVerification {
public:
    bool acceptHostKey(const std::string& hostName, const SshPublicKey&) override {
        std::lock_guard lock(mutex_);
        names_.push_back(hostName);
        return accept;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::atomic<bool> accept{true};

private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

// The test host key under another encoding: the server hashes and sends `blob` as K_S and signs
// with the real key, so H matches on both sides and only the client's decoding of K_S fails.
class MisencodedKey : public SshPublicKey {
public:
    explicit MisencodedKey(Bytes blob) : key_(testHostKey().getPublicKey()), blob_(std::move(blob)) {}
    std::vector<std::uint8_t> getEncoded() const override { return blob_; }
    std::string getAlgorithm() const override { return key_->getAlgorithm(); }
    std::int32_t getPriority() const override { return key_->getPriority(); }
    SecurityLevel getSecurityLevel() const override { return key_->getSecurityLevel(); }
    int getBitLength() const override { return key_->getBitLength(); }
    std::string getEncodingAlgorithm() const override { return key_->getEncodingAlgorithm(); }
    std::string getFingerprint() const override { return key_->getFingerprint(); }
    EVP_PKEY* getJCEPublicKey() const override { return key_->getJCEPublicKey(); }
    std::string getSigningAlgorithm() const override { return key_->getSigningAlgorithm(); }
    void init(std::span<const std::uint8_t> blob) override { key_->init(blob); }
    std::string test() override { return key_->test(); }
    bool verifySignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) const override {
        return key_->verifySignature(signature, data);
    }
    bool equals(const SshPublicKey& other) const override { return key_->equals(other); }
    std::size_t hashCode() const override { return key_->hashCode(); }

private:
    std::shared_ptr<SshPublicKey> key_;
    Bytes blob_;
};

class TransportProtocolClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::Algorithms algorithms;
        algorithms.kex = "curve25519-sha256";
        test::restrictTo(*context, algorithms);
        context->setHostKeyVerification(hostKeys);
        context->setUsername("tester");
    }

    void TearDown() override {
        peer.reset();
        if (!transport) return;
        // The cleanup runs on the executor and still uses the client manager.
        EXPECT_TRUE(waitFor([&] { return transport->getState() == SshTransport::DISCONNECTED; }));
        if (connectionId.empty()) return;
        auto& manager = context->getConnectionManager();
        EXPECT_TRUE(waitFor([&] { return manager.getConnectionById(connectionId) == nullptr; }));
    }

    // The transport the context makes for a connect to 127.0.0.1 on `port`, with its peer.
    void start(std::int32_t port = 2222) {
        future = std::make_shared<brenlow::nio::ConnectRequestFuture>("127.0.0.1", port);
        transport = std::dynamic_pointer_cast<TransportProtocolClient>(context->createEngine(future));
        ASSERT_TRUE(transport);
        events.emplace(transport.get());
        peer = std::make_unique<RawPeer>(transport, peerContext);
        peer->connect();
        if (auto connection = transport->getSshConnection()) connectionId = connection->getUUID();
    }

    // The first exchange up to the client's NEWKEYS; the peer has sent its reply and NEWKEYS.
    void runToNewKeys(const PeerKexInit& fields = {}) {
        peer->exchangeIdentification();
        peer->readKexInit();
        peer->sendKexInit(fields);
        peer->beginKeyExchange();
        peer->processAlgorithmMessage(peer->expectPacket(MSG_KEX_ECDH_INIT));
        peer->sendPackets(peer->posted());
        peer->expectPacket(MSG_NEWKEYS);
    }

    // The connect future's failure as an SshException; fails the test when there is none.
    std::optional<SshException> connectFailure() {
        if (!future->waitFor(5000).isDone()) {
            ADD_FAILURE() << "The connect future did not complete";
            return std::nullopt;
        }
        EXPECT_FALSE(future->isSuccess());
        auto failure = future->getFailure();
        if (!failure) {
            ADD_FAILURE() << "The connect future holds no failure";
            return std::nullopt;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const SshException& e) {
            return e;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "The connect future failed with another type: " << e.what();
        }
        return std::nullopt;
    }

    // After the DISCONNECT: the client closes its end, sending at most further DISCONNECTs.
    void expectClosed() {
        while (auto packet = peer->readPacket()) {
            EXPECT_EQ((*packet)[0], brenlow::ssh::test::MSG_DISCONNECT);
        }
        EXPECT_TRUE(peer->endOfStream());
    }

    std::shared_ptr<SshClientContext> context = std::make_shared<SshClientContext>(SecurityLevel::WEAK);
    std::shared_ptr<RecordingHostKeys> hostKeys = std::make_shared<RecordingHostKeys>();
    brenlow::ssh::test::TestSshContext peerContext{SecurityLevel::WEAK, true,
                                                   brenlow::ssh::test::addTestCurve25519Server};
    std::shared_ptr<brenlow::nio::ConnectRequestFuture> future;
    std::shared_ptr<TransportProtocolClient> transport;
    std::optional<ScopedEventRecorder> events;
    std::unique_ptr<RawPeer> peer;
    std::string connectionId;
};

// ---- Host-key checks that fail.

TEST_F(TransportProtocolClientTest, SignatureByAnotherKeyIsRefusedBeforeTheVerificationIsAsked) {
    auto other = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519");
    start();
    peer->setHostKeys(other.getPrivateKey(), testHostKey().getPublicKey());
    runToNewKeys();

    auto disconnect = peer->expectDisconnect();
    EXPECT_EQ(disconnect.reason, SshTransport::HOST_KEY_NOT_VERIFIABLE);
    EXPECT_EQ(disconnect.description, "Invalid host key signature");
    auto failure = connectFailure();
    ASSERT_TRUE(failure);
    EXPECT_STREQ(failure->what(), "The host key signature is invalid");
    EXPECT_EQ(failure->getReason(), SshException::PROTOCOL_VIOLATION);
    expectClosed();

    ASSERT_TRUE(waitFor([&] { return (*events)->count(EventCodes::EVENT_HOSTKEY_REJECTED) == 1; }));
    auto rejected = (*events)->events(EventCodes::EVENT_HOSTKEY_REJECTED).front();
    EXPECT_FALSE(rejected.getState());
    auto* key = rejected.getAttributeAs<std::shared_ptr<SshPublicKey>>(EventCodes::ATTRIBUTE_HOST_PUBLIC_KEY);
    ASSERT_TRUE(key && *key);
    EXPECT_TRUE((*key)->equals(*testHostKey().getPublicKey()));
    EXPECT_EQ((*events)->count(EventCodes::EVENT_HOSTKEY_ACCEPTED), 0u);
    // A key whose signature failed must never reach the known-hosts store.
    EXPECT_TRUE(hostKeys->names().empty());
}

TEST_F(TransportProtocolClientTest, KeyTheVerificationRefusesEndsTheConnectionNamingHostAndFingerprint) {
    hostKeys->accept = false;
    start(2222);
    runToNewKeys();

    auto disconnect = peer->expectDisconnect();
    EXPECT_EQ(disconnect.reason, SshTransport::HOST_KEY_NOT_VERIFIABLE);
    EXPECT_EQ(disconnect.description, "The host key could not be verified.");
    auto failure = connectFailure();
    ASSERT_TRUE(failure);
    const std::string message = failure->what();
    EXPECT_TRUE(message.starts_with("The host key could not be verified.")) << message;
    EXPECT_NE(message.find("[127.0.0.1]:2222"), std::string::npos) << message;
    const auto fingerprint = common::ssh::components::SshKeyFingerprint::getFingerprint(*testHostKey().getPublicKey());
    EXPECT_NE(message.find(fingerprint), std::string::npos) << message;
    EXPECT_EQ(failure->getReason(), SshException::PROTOCOL_VIOLATION);
    expectClosed();

    EXPECT_EQ(hostKeys->names(), std::vector<std::string>{"[127.0.0.1]:2222"});
    EXPECT_EQ((*events)->count(EventCodes::EVENT_HOSTKEY_ACCEPTED), 0u);
}

struct BlobCase {
    const char* name;
    Bytes blob;
    friend void PrintTo(const BlobCase& c, std::ostream* os) { *os << c.name; }
};

Bytes namedBlob(std::string_view name, Bytes body) {
    common::util::ByteArrayWriter w;
    w.writeString(name);
    w.write(body);
    return w.toByteArray();
}

class TransportProtocolClientBlobTest : public TransportProtocolClientTest,
                                        public ::testing::WithParamInterface<BlobCase> {};

TEST_P(TransportProtocolClientBlobTest, UndecodableHostKeyFailsTheConnectAndCloses) {
    start();
    peer->setHostKeys(testHostKey().getPrivateKey(), std::make_shared<MisencodedKey>(GetParam().blob));
    runToNewKeys();

    // Closing here is our choice: a server whose key we cannot even read is not left connected.
    auto disconnect = peer->expectDisconnect();
    EXPECT_EQ(disconnect.reason, SshTransport::HOST_KEY_NOT_VERIFIABLE);
    EXPECT_TRUE(future->waitFor(5000).isDone());
    EXPECT_FALSE(future->isSuccess());
    EXPECT_TRUE(future->getFailure());
    expectClosed();
    EXPECT_TRUE(hostKeys->names().empty());
}

INSTANTIATE_TEST_SUITE_P(Blobs, TransportProtocolClientBlobTest,
                         ::testing::Values(BlobCase{"Garbage", {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02}},
                                           BlobCase{"NameLongerThanBlob", {0x00, 0x00, 0x00, 0x40, 's', 's', 'h'}},
                                           BlobCase{"UnknownAlgorithm", namedBlob("ssh-unknown", {0, 0, 0, 1, 7})},
                                           BlobCase{"TruncatedEd25519",
                                                    namedBlob("ssh-ed25519", {0, 0, 0, 32, 1, 2, 3})}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Accepted key, service request, rekey.

TEST_F(TransportProtocolClientTest, AcceptedKeyRequestsUserauthOnceAndARekeyChecksTheKeyAgain) {
    start();
    peer->handshake();
    ASSERT_TRUE(waitFor([&] { return (*events)->count(EventCodes::EVENT_HOSTKEY_ACCEPTED) == 1; }));
    auto accepted = (*events)->events(EventCodes::EVENT_HOSTKEY_ACCEPTED).front();
    EXPECT_TRUE(accepted.getState());
    EXPECT_TRUE(accepted.hasAttribute(EventCodes::ATTRIBUTE_CONNECTION));
    EXPECT_TRUE(accepted.hasAttribute(EventCodes::ATTRIBUTE_HOST_KEY));
    auto* key = accepted.getAttributeAs<std::shared_ptr<SshPublicKey>>(EventCodes::ATTRIBUTE_HOST_PUBLIC_KEY);
    ASSERT_TRUE(key && *key);
    EXPECT_TRUE((*key)->equals(*testHostKey().getPublicKey()));

    auto request = peer->expectPacket(MSG_SERVICE_REQUEST);
    common::util::ByteArrayReader requestReader(request);
    requestReader.read();
    EXPECT_EQ(requestReader.readString(), "ssh-userauth");
    EXPECT_EQ(requestReader.available(), 0u);

    peer->sendPacket(serviceAccept());
    auto none = peer->expectPacket(MSG_USERAUTH_REQUEST);
    common::util::ByteArrayReader noneReader(none);
    noneReader.read();
    EXPECT_EQ(noneReader.readString(), "tester");
    EXPECT_EQ(noneReader.readString(), "ssh-connection");
    EXPECT_EQ(noneReader.readString(), "none");

    peer->sendPacket(serviceAccept());
    EXPECT_FALSE(peer->readPacket(RawPeer::QUIET)) << "a second accept restarted the service";
    EXPECT_EQ(transport->getState(), SshTransport::CONNECTED);

    peer->rekey();
    ASSERT_TRUE(waitFor([&] { return (*events)->count(EventCodes::EVENT_HOSTKEY_ACCEPTED) == 2; }));
    EXPECT_EQ(hostKeys->names().size(), 2u);
    EXPECT_FALSE(peer->readPacket(RawPeer::QUIET)) << "the rekey sent another packet, a service request?";
    EXPECT_EQ(transport->getState(), SshTransport::CONNECTED);
    EXPECT_FALSE(future->isDone() && !future->isSuccess());
}

// ---- Negotiation.

TEST_F(TransportProtocolClientTest, OffersExtInfoAndItsOwnCipherOrderDecides) {
    context->setPreferredCipherCS(context->supportedCiphersCS().order({"aes256-ctr", "aes128-ctr"}));
    context->setPreferredCipherSC(context->supportedCiphersSC().order({"aes256-ctr", "aes128-ctr"}));
    start();
    PeerKexInit fields;
    fields.ciphersCS = "aes128-ctr,aes256-ctr";
    fields.ciphersSC = "aes128-ctr,aes256-ctr";
    peer->handshake(fields);

    auto kexNames = names(brenlow::ssh::KexInitPayload::parse(peer->transportKexInit()).keyExchanges);
    EXPECT_NE(std::find(kexNames.begin(), kexNames.end(), "ext-info-c"), kexNames.end());
    EXPECT_EQ(transport->getCipherCS(), "aes256-ctr");
    EXPECT_EQ(transport->getCipherSC(), "aes256-ctr");
}

TEST_F(TransportProtocolClientTest, NoCommonCipherReportsTheClientsListAsLocal) {
    context->setPreferredCipherCS(context->supportedCiphersCS().order({"aes256-ctr", "aes128-ctr"}));
    context->setPreferredCipherSC(context->supportedCiphersSC().order({"aes256-ctr", "aes128-ctr"}));
    start();
    PeerKexInit fields;
    fields.ciphersCS = "aes192-ctr";
    peer->exchangeIdentification();
    peer->readKexInit();
    peer->sendKexInit(fields);

    ASSERT_TRUE(waitFor([&] {
        peer->pumpOnce();
        return (*events)->count(EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT) == 1;
    }));
    auto failed = (*events)->events(EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT).front();
    auto* local = failed.getAttributeAs<std::string>(EventCodes::ATTRIBUTE_LOCAL_COMPONENT_LIST);
    auto* remote = failed.getAttributeAs<std::string>(EventCodes::ATTRIBUTE_REMOTE_COMPONENT_LIST);
    ASSERT_TRUE(local && remote);
    EXPECT_EQ(*local, "aes256-ctr,aes128-ctr");
    EXPECT_EQ(*remote, "aes192-ctr");
    // The exchange has already sent its first message by the time the ciphers are compared.
    while (peer->readPacket()) {
    }
    EXPECT_TRUE(peer->endOfStream());
}

// ---- The name the host key is checked under.

struct NameCase {
    const char* name;
    std::int32_t port;
    const char* disablePortValidate;  // null leaves the property unset
    std::string expected;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class TransportProtocolClientNameTest : public TransportProtocolClientTest,
                                        public ::testing::WithParamInterface<NameCase> {
protected:
    void TearDown() override {
        platform::SystemProperties::remove(TransportProtocolClient::DISABLE_PORT_VALIDATE_PROPERTY);
        TransportProtocolClientTest::TearDown();
    }
};

TEST_P(TransportProtocolClientNameTest, ChecksTheHostAsGivenWithThePortUnless22) {
    if (GetParam().disablePortValidate)
        platform::SystemProperties::set(TransportProtocolClient::DISABLE_PORT_VALIDATE_PROPERTY,
                                        GetParam().disablePortValidate);
    start(GetParam().port);
    peer->handshake();
    EXPECT_EQ(hostKeys->names(), std::vector<std::string>{GetParam().expected});
}

INSTANTIATE_TEST_SUITE_P(Names, TransportProtocolClientNameTest,
                         ::testing::Values(NameCase{"Port2222", 2222, nullptr, "[127.0.0.1]:2222"},
                                           NameCase{"Port22", 22, nullptr, "127.0.0.1"},
                                           NameCase{"Port2222PortValidateDisabled", 2222, "TRUE", "127.0.0.1"},
                                           NameCase{"Port2222PortValidateNotTrue", 2222, "yes", "[127.0.0.1]:2222"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace client
