// Public-key logins of our client to our server in this process: each key type and RSA
// signature scheme, the provider asked once for a query and its signed request, certificates
// through the certificate authorities, and the per-user record of an authorised key.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/HostKeyVerification.h"
#include "client/PrivateKeyFileAuthenticator.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "platform/Errors.h"
#include "server/AbstractPublicKeyAuthenticationProvider.h"
#include "server/InProcessServer.h"
#include "server/OpenSshCertificateAuthorities.h"
#include "server/PublicKeyAuthentication.h"
#include "server/ServerKeysSupport.h"
#include "support/FakeSshTransport.h"
#include "support/TestSshContext.h"

namespace server {
namespace {

using common::ssh::components::SshPublicKey;

// Authorises one key blob for one user; records "user algorithm" for every question.
class OneKeyProvider : public AbstractPublicKeyAuthenticationProvider {
public:
    OneKeyProvider(std::vector<std::uint8_t> blob, std::string username)
        : blob_(std::move(blob)), username_(std::move(username)) {}

    bool isAuthorizedKey(const SshPublicKey& key, std::string_view username, brenlow::ssh::Connection&) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(std::string(username) + " " + key.getAlgorithm());
        return username == username_ && key.getEncoded() == blob_;
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    const std::vector<std::uint8_t> blob_;
    const std::string username_;
    std::mutex mutex_;
    std::vector<std::string> asked_;
};

// The in-process server's host key, whatever port it listens on: first-use records in the
// user's own known-hosts file would refuse a later server that reuses a recorded port.
class AnyHostKey : public client::HostKeyVerification {
public:
    bool acceptHostKey(const std::string&, const common::ssh::components::SshPublicKey&) override { return true; }
};

void trustAnyHostKey(client::SshClientContext& context) {
    context.setHostKeyVerification(std::make_shared<AnyHostKey>());
}

std::unique_ptr<client::SshClient> login(int port, const std::string& user,
                                         std::shared_ptr<client::ClientAuthenticator> authenticator) {
    return client::SshClient::SshClientBuilder::create()
        .withTarget("127.0.0.1", port)
        .withUsername(user)
        .addAuthenticators({std::move(authenticator)})
        .withOnConfiguration(trustAnyHostKey)
        .build();
}

struct KeyCase {
    const char* name;
    const char* keygenType;
    const char* serverPublicKeys;  // empty: the context's own list
    const char* algorithm;         // the algorithm the key is checked under
};

class PublicKeyLoginTest : public ::testing::TestWithParam<KeyCase> {
protected:
    test::SshKeygen keys_;
    test::InProcessServer server_;
};

TEST_P(PublicKeyLoginTest, LogsInAskingTheProviderOnceForQueryAndSignature) {
    const auto& c = GetParam();
    keys_.generate("id", c.keygenType);
    if (*c.serverPublicKeys) server_.context().supportedPublicKeys().removeAllBut(c.serverPublicKeys);
    auto provider = std::make_shared<OneKeyProvider>(test::loadPublicKey(keys_, "id.pub")->getEncoded(), "alice");
    server_.factory().addPublicKeyAuthenticationProvider(provider);

    auto ssh = login(server_.port(), "alice", std::make_shared<client::PrivateKeyFileAuthenticator>(keys_ / "id"));
    EXPECT_TRUE(ssh->isAuthenticated());
    ssh->close();
    // Our client queries first; the signed request is answered from the connection's record.
    EXPECT_EQ(provider->asked(), std::vector<std::string>{std::string("alice ") + c.algorithm});
}

INSTANTIATE_TEST_SUITE_P(Keys, PublicKeyLoginTest,
                         ::testing::Values(KeyCase{"Ed25519", "ed25519", "", "ssh-ed25519"},
                                           KeyCase{"EcdsaP256", "ecdsa -b 256", "", "ecdsa-sha2-nistp256"},
                                           KeyCase{"EcdsaP521", "ecdsa -b 521", "", "ecdsa-sha2-nistp521"},
                                           KeyCase{"RsaSha512", "rsa -b 2048", "", "rsa-sha2-512"},
                                           // Without rsa-sha2-512 in server-sig-algs the client signs
                                           // with SHA-256.
                                           KeyCase{"RsaSha256", "rsa -b 2048", "ssh-ed25519,rsa-sha2-256",
                                                   "rsa-sha2-256"}),
                         [](const auto& info) { return std::string(info.param.name); });

class PublicKeyAuthenticationTest : public ::testing::Test {
protected:
    test::SshKeygen keys_;
    test::InProcessServer server_;
};

TEST_F(PublicKeyAuthenticationTest, UnauthorisedKeyIsRefused) {
    keys_.generate("id", "ed25519");
    keys_.generate("other", "ed25519");
    auto provider = std::make_shared<OneKeyProvider>(test::loadPublicKey(keys_, "other.pub")->getEncoded(), "alice");
    server_.factory().addPublicKeyAuthenticationProvider(provider);

    EXPECT_THROW(login(server_.port(), "alice", std::make_shared<client::PrivateKeyFileAuthenticator>(keys_ / "id")),
                 platform::IOException);
    EXPECT_EQ(provider->asked(), std::vector<std::string>{"alice ssh-ed25519"});
}

TEST_F(PublicKeyAuthenticationTest, CertificateLogsInThroughItsAuthorityForItsPrincipalOnly) {
    keys_.generate("ca", "ed25519");
    keys_.generate("id", "ed25519");
    keys_.generate("rsa", "rsa -b 2048");
    keys_.certify("ca", "id", "id-cert", "-n alice");
    keys_.certify("ca", "rsa", "rsa-cert", "-n alice");
    server_.factory().addPublicKeyAuthenticationProvider(std::make_shared<OpenSshCertificateAuthorities>(
        std::vector<OpenSshCertificateAuthorities::KeyPtr>{test::loadPublicKey(keys_, "ca.pub")}));

    for (const char* key : {"id", "rsa"}) {
        SCOPED_TRACE(key);
        const auto certificate = keys_ / (std::string(key) + "-cert-cert.pub");
        auto ssh = login(server_.port(), "alice",
                         std::make_shared<client::PrivateKeyFileAuthenticator>(keys_ / key, nullptr, certificate));
        EXPECT_TRUE(ssh->isAuthenticated());
        ssh->close();
        EXPECT_THROW(login(server_.port(), "bob",
                           std::make_shared<client::PrivateKeyFileAuthenticator>(keys_ / key, nullptr, certificate)),
                     platform::IOException);
    }
    // The plain key is no certificate: the authorities do not take it.
    EXPECT_THROW(login(server_.port(), "alice", std::make_shared<client::PrivateKeyFileAuthenticator>(keys_ / "id")),
                 platform::IOException);
}

// The record of an authorised key on a connection names the user it was authorised for.
TEST(PublicKeyLookupTest, AnAuthorisationIsRememberedForItsUserOnly) {
    test::SshKeygen keys;
    keys.generate("id", "ed25519");
    const auto blob = test::loadPublicKey(keys, "id.pub")->getEncoded();
    auto provider = std::make_shared<OneKeyProvider>(blob, "alice");

    brenlow::ssh::test::TestSshContext context;
    auto transport = std::make_shared<brenlow::ssh::test::FakeSshTransport>(context);
    auto connection = std::make_shared<brenlow::ssh::Connection>(context, transport);
    PublicKeyAuthentication mechanism(nullptr, nullptr, connection, {provider});

    EXPECT_NE(mechanism.lookupAuthorizedKey("ssh-ed25519", blob, "alice"), nullptr);
    EXPECT_NE(mechanism.lookupAuthorizedKey("ssh-ed25519", blob, "alice"), nullptr);
    EXPECT_EQ(provider->asked().size(), 1u) << "the second lookup asked the provider again";

    EXPECT_EQ(mechanism.lookupAuthorizedKey("ssh-ed25519", blob, "bob"), nullptr);
    EXPECT_EQ(provider->asked(), (std::vector<std::string>{"alice ssh-ed25519", "bob ssh-ed25519"}));

    // A blob that is no key of the named algorithm is no authorised key.
    EXPECT_EQ(mechanism.lookupAuthorizedKey("ecdsa-sha2-nistp256", blob, "alice"), nullptr);
}

}  // namespace
}  // namespace server
