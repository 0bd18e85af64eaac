#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AuthTestSupport.h"
#include "client/AuthenticationProtocolClient.h"
#include "client/KeyPairAuthenticator.h"
#include "client/PrivateKeyFileAuthenticator.h"
#include "common/policy/SignaturePolicy.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace client::test {
namespace {

using common::publickey::SshKeyPairGenerator;
using common::ssh::components::SshKeyPair;

const std::filesystem::path keyDir = std::filesystem::path(TOLVANE_TEST_DATA) / "client" / "auth";

// Generated once: RSA generation is slow under the sanitizers.
const SshKeyPair& rsa2048() {
    static const SshKeyPair pair = SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048);
    return pair;
}
const SshKeyPair& rsa768() {
    static const SshKeyPair pair = SshKeyPairGenerator::generateKeyPair("ssh-rsa", 768);
    return pair;
}
const SshKeyPair& ed25519() {
    static const SshKeyPair pair = SshKeyPairGenerator::generateKeyPair("ed25519");
    return pair;
}
const SshKeyPair& ed25519b() {
    static const SshKeyPair pair = SshKeyPairGenerator::generateKeyPair("ed25519");
    return pair;
}

// The publickey fields of one request.
struct PublicKeyRequest {
    bool signing = false;
    std::string algorithm;
    std::vector<std::uint8_t> blob;
    std::vector<std::uint8_t> signature;
};

PublicKeyRequest decodePublicKey(const std::vector<std::uint8_t>& payload) {
    auto request = decodeRequest(payload);
    EXPECT_EQ(request.method, "publickey");
    common::util::ByteArrayReader r(request.rest);
    PublicKeyRequest out;
    out.signing = r.readBoolean();
    out.algorithm = r.readString();
    out.blob = r.readBinaryString();
    if (out.signing) out.signature = r.readBinaryString();
    EXPECT_EQ(r.available(), 0u);
    return out;
}

std::string signatureAlgorithm(const std::vector<std::uint8_t>& signature) {
    common::util::ByteArrayReader r(signature);
    return r.readString();
}

// What RFC 4252 says the signature covers, built here independently of the authenticator.
std::vector<std::uint8_t> signedData(const RecordingTransport& transport, const PublicKeyRequest& request) {
    common::util::ByteArrayWriter w;
    w.writeBinaryString(transport.sessionId());
    w.write(50);
    w.writeString("tester");
    w.writeString("ssh-connection");
    w.writeString("publickey");
    w.writeBoolean(true);
    w.writeString(request.algorithm);
    w.writeBinaryString(request.blob);
    return w.toByteArray();
}

void expectVerifies(const RecordingTransport& transport, const PublicKeyRequest& request) {
    auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(request.algorithm, request.blob);
    EXPECT_TRUE(key->verifySignature(request.signature, signedData(transport, request)))
        << "signature by " << request.algorithm << " does not verify";
}

class PublicKeyAuthenticatorTest : public ::testing::Test {
protected:
    void serverSignatures(common::policy::SignaturePolicy::SignatureSet names) {
        h.context->setPolicy(std::make_shared<common::policy::SignaturePolicy>(std::move(names), false));
    }
    bool feed(ClientAuthenticator& authenticator, const std::vector<std::uint8_t>& message) {
        common::util::ByteArrayReader reader(message);
        return authenticator.processMessage(reader);
    }

    AuthHarness h;
};

TEST_F(PublicKeyAuthenticatorTest, QueriesEachKeyAndSignsOnlyTheOneTheServerAccepts) {
    auto authenticator = std::make_shared<KeyPairAuthenticator>(std::vector{ed25519(), ed25519b()});
    authenticator->authenticate(*h.transport, "tester");
    auto first = decodePublicKey(h.transport->lastSent());
    EXPECT_FALSE(first.signing);
    EXPECT_EQ(first.algorithm, "ssh-ed25519");
    EXPECT_EQ(first.blob, ed25519().getPublicKey()->getEncoded());

    // A partial success on a query is not a method that worked: the next key follows.
    EXPECT_TRUE(feed(*authenticator, failureMessage("publickey", 1)));
    auto second = decodePublicKey(h.transport->lastSent());
    EXPECT_FALSE(second.signing);
    EXPECT_EQ(second.blob, ed25519b().getPublicKey()->getEncoded());

    EXPECT_TRUE(feed(*authenticator, pkOkMessage()));
    auto signedRequest = decodePublicKey(h.transport->lastSent());
    EXPECT_TRUE(signedRequest.signing);
    EXPECT_EQ(signedRequest.blob, second.blob);
    EXPECT_EQ(signatureAlgorithm(signedRequest.signature), "ssh-ed25519");
    expectVerifies(*h.transport, signedRequest);
    EXPECT_EQ(h.transport->sent().size(), 3u);

    // Refused again with no key left: ours is done, the FAILURE goes on to the protocol client.
    EXPECT_FALSE(feed(*authenticator, failureMessage("publickey")));
    EXPECT_TRUE(authenticator->isDone());
    EXPECT_FALSE(authenticator->isSuccess());
}

struct UpgradeCase {
    const char* name;
    common::policy::SignaturePolicy::SignatureSet serverAlgorithms;
    const SshKeyPair& (*pair)();
    const char* offered;
    const char* signedWith;
};

class RsaUpgradeTest : public PublicKeyAuthenticatorTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(RsaUpgradeTest, OffersAndSignsWithTheAlgorithmTheServerTakes) {
    serverSignatures(GetParam().serverAlgorithms);
    const SshKeyPair& pair = GetParam().pair();
    auto authenticator = std::make_shared<KeyPairAuthenticator>(std::vector{pair});
    authenticator->authenticate(*h.transport, "tester");
    auto query = decodePublicKey(h.transport->lastSent());
    EXPECT_EQ(query.algorithm, GetParam().offered);
    // The blob is the key's own whatever name it is offered under.
    EXPECT_EQ(query.blob, pair.getPublicKey()->getEncoded());

    feed(*authenticator, pkOkMessage());
    auto signedRequest = decodePublicKey(h.transport->lastSent());
    EXPECT_EQ(signedRequest.algorithm, GetParam().offered);
    EXPECT_EQ(signatureAlgorithm(signedRequest.signature), GetParam().signedWith);
    expectVerifies(*h.transport, signedRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RsaUpgradeTest,
    ::testing::Values(
        UpgradeCase{"NoServerList", {}, &rsa2048, "ssh-rsa", "ssh-rsa"},
        UpgradeCase{"Both", {"rsa-sha2-256", "rsa-sha2-512", "ssh-ed25519"}, &rsa2048, "rsa-sha2-512", "rsa-sha2-512"},
        UpgradeCase{"Only256", {"rsa-sha2-256"}, &rsa2048, "rsa-sha2-256", "rsa-sha2-256"},
        UpgradeCase{"SmallKey", {"rsa-sha2-256", "rsa-sha2-512"}, &rsa768, "ssh-rsa", "ssh-rsa"},
        UpgradeCase{"Ed25519", {"rsa-sha2-512"}, &ed25519, "ssh-ed25519", "ssh-ed25519"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublicKeyAuthenticatorTest, RsaKeyTheServerCannotVerifyIsSkippedUnlessItIsTheLast) {
    serverSignatures({"ssh-ed25519", "ecdsa-sha2-nistp256"});
    auto skipping = std::make_shared<KeyPairAuthenticator>(std::vector{rsa2048(), ed25519()});
    skipping->authenticate(*h.transport, "tester");
    EXPECT_EQ(decodePublicKey(h.transport->lastSent()).algorithm, "ssh-ed25519");
    EXPECT_EQ(h.transport->sent().size(), 1u);

    auto last = std::make_shared<KeyPairAuthenticator>(std::vector{rsa2048()});
    last->authenticate(*h.transport, "tester");
    EXPECT_EQ(decodePublicKey(h.transport->lastSent()).algorithm, "ssh-rsa");
}

TEST_F(PublicKeyAuthenticatorTest, RsaCertificateIsUpgradedAndSignedWithSha512) {
    serverSignatures({"rsa-sha2-512"});
    auto file =
        std::make_shared<PrivateKeyFileAuthenticator>(keyDir / "user_rsa", nullptr, keyDir / "user_rsa-cert.pub");
    file->authenticate(*h.transport, "tester");
    auto query = decodePublicKey(h.transport->lastSent());
    EXPECT_EQ(query.algorithm, "rsa-sha2-512-cert-v01@openssh.com");
    common::util::ByteArrayReader blob(query.blob);
    EXPECT_EQ(blob.readString(), "ssh-rsa-cert-v01@openssh.com");

    feed(*file, pkOkMessage());
    auto signedRequest = decodePublicKey(h.transport->lastSent());
    EXPECT_EQ(signatureAlgorithm(signedRequest.signature), "rsa-sha2-512");
    expectVerifies(*h.transport, signedRequest);
}

TEST_F(PublicKeyAuthenticatorTest, KeyFileWithCertificateOffersTheCertificate) {
    auto file =
        std::make_shared<PrivateKeyFileAuthenticator>(keyDir / "id_ed25519", nullptr, keyDir / "id_ed25519-cert.pub");
    file->authenticate(*h.transport, "tester");
    feed(*file, pkOkMessage());
    auto signedRequest = decodePublicKey(h.transport->lastSent());
    EXPECT_EQ(signedRequest.algorithm, "ssh-ed25519-cert-v01@openssh.com");
    EXPECT_EQ(signatureAlgorithm(signedRequest.signature), "ssh-ed25519");
    expectVerifies(*h.transport, signedRequest);

    // A certificate for another key would only be refused by the server: we refuse it first.
    auto mismatched = std::make_shared<PrivateKeyFileAuthenticator>(keyDir / "other_ed25519", nullptr,
                                                                    keyDir / "id_ed25519-cert.pub");
    EXPECT_THROW(mismatched->authenticate(*h.transport, "tester"), platform::IOException);
    EXPECT_THROW(PrivateKeyFileAuthenticator(keyDir / "id_ed25519", nullptr, keyDir / "id_ed25519.pub"),
                 platform::IOException);
}

class RecordingPassphrase : public PassphrasePrompt {
public:
    explicit RecordingPassphrase(std::optional<std::string> answer) : answer_(std::move(answer)) {}
    std::optional<std::string> getPasshrase(const std::string& message) override {
        messages.push_back(message);
        return answer_;
    }
    std::vector<std::string> messages;

private:
    std::optional<std::string> answer_;
};

TEST_F(PublicKeyAuthenticatorTest, EncryptedKeyFileAsksForItsPassphraseByFileName) {
    auto prompt = std::make_shared<RecordingPassphrase>("correct horse");
    auto file = std::make_shared<PrivateKeyFileAuthenticator>(keyDir / "id_work", prompt);
    CapturedLog log;
    file->authenticate(*h.transport, "tester");
    EXPECT_EQ(prompt->messages, std::vector<std::string>{"Passphrase for id_work: "});
    feed(*file, pkOkMessage());
    auto signedRequest = decodePublicKey(h.transport->lastSent());
    expectVerifies(*h.transport, signedRequest);
    EXPECT_FALSE(log.contains("correct horse"));
}

TEST_F(PublicKeyAuthenticatorTest, WrongOrMissingPassphraseIsAnIoFailure) {
    for (auto prompt :
         {std::make_shared<RecordingPassphrase>("wrong"), std::make_shared<RecordingPassphrase>(std::nullopt)}) {
        auto file = std::make_shared<PrivateKeyFileAuthenticator>(keyDir / "id_work", prompt);
        EXPECT_THROW(file->authenticate(*h.transport, "tester"), platform::IOException);
    }
    auto noPrompt = std::make_shared<PrivateKeyFileAuthenticator>(keyDir / "id_work");
    EXPECT_THROW(noPrompt->authenticate(*h.transport, "tester"), platform::IOException);
    EXPECT_TRUE(h.transport->sent().empty());
}

TEST_F(PublicKeyAuthenticatorTest, PartialSuccessOfASignedRequestIsRecordedAndStopsTheKeys) {
    auto client = std::make_shared<AuthenticationProtocolClient>(h.transport, *h.context, "tester");
    client->start();
    client->processMessage(failureMessage("publickey"));
    auto keys = std::make_shared<KeyPairAuthenticator>(std::vector{ed25519(), ed25519b()});
    client->addAuthentication(keys, false);
    client->processMessage(pkOkMessage());
    const auto sentBefore = h.transport->sent().size();

    EXPECT_TRUE(client->processMessage(failureMessage("password", 1)));
    EXPECT_EQ(h.transport->sent().size(), sentBefore) << "another key was tried";
    EXPECT_TRUE(keys->isDone());
    EXPECT_TRUE(keys->isSuccess());
    EXPECT_TRUE(keys->isPartialSuccess());
    EXPECT_EQ(keys->getContinuingMethods(), std::vector<std::string>{"password"});
    EXPECT_EQ(client->getCompletedMethods(), std::vector<std::string>{"publickey"});
}

TEST_F(PublicKeyAuthenticatorTest, FailedKeyLoadAfterAFailureDoesNotStallTheProtocolClient) {
    // The first attempt fails to start: it is let go, so the one after it still runs.
    auto client = std::make_shared<AuthenticationProtocolClient>(h.transport, *h.context, "tester");
    client->start();
    client->processMessage(failureMessage("publickey,password"));
    auto broken = std::make_shared<PrivateKeyFileAuthenticator>(keyDir / "id_work");
    EXPECT_THROW(client->addAuthentication(broken, false), platform::IOException);
    EXPECT_TRUE(broken->isDone());
    auto next = std::make_shared<KeyPairAuthenticator>(std::vector{ed25519()});
    client->addAuthentication(next, false);
    EXPECT_EQ(decodePublicKey(h.transport->lastSent()).blob, ed25519().getPublicKey()->getEncoded());
}

}  // namespace
}  // namespace client::test
