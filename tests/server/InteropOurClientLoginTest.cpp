// Our client logs in to ssh-serve: every key exchange, host-key type, cipher and MAC the server
// offers, and zlib@openssh.com, each by public key (a few by password and by certificate too),
// checked against what the transport negotiated; then the logins the server must turn down.
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/TransportProtocol.h"
#include "client/ClientTestSupport.h"
#include "client/PrivateKeyFileAuthenticator.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "server/InteropSupport.h"

namespace server {
namespace {

using client::test::Algorithms;
using interop::InteropServer;

enum class Credential { KEY, PASSWORD, CERTIFICATE };

struct ClientLogin {
    Algorithms algorithms;
    Credential credential = Credential::KEY;
};

void PrintTo(const ClientLogin& login, std::ostream* os) {
    client::test::PrintTo(login.algorithms, os);
    *os << " credential " << int(login.credential);
}

// One server for every login of a suite.
class OurClientFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = std::make_unique<InteropServer>();
        server->start();
    }
    static void TearDownTestSuite() { server.reset(); }

    // Connects and authenticates, or throws what the client threw.
    static std::unique_ptr<client::SshClient> connect(const Algorithms& algorithms, Credential credential,
                                                      const std::string& key = "id_ed25519",
                                                      const std::string& password = interop::PASSWORD) {
        auto builder = client::SshClient::SshClientBuilder::create();
        builder.withTarget("127.0.0.1", server->port()).withUsername(server->userName());
        switch (credential) {
            case Credential::KEY:
                builder.withPrivateKeyFile(server->path(key));
                break;
            case Credential::PASSWORD:
                builder.withPassword(password);
                break;
            case Credential::CERTIFICATE:
                builder.addAuthenticators({std::make_shared<client::PrivateKeyFileAuthenticator>(
                    server->path(key), nullptr, server->path(key + "-cert.pub"))});
                break;
        }
        builder.withOnConfiguration([algorithms](client::SshClientContext& context) {
            context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
            client::test::restrictTo(context, algorithms);
        });
        return builder.build();
    }

    // True only when the client came back authenticated; a refusal may also end the connection.
    static bool logsIn(Credential credential, const std::string& key, const std::string& password) {
        try {
            auto client = connect({}, credential, key, password);
            const bool authenticated = client->isAuthenticated();
            client->close();
            return authenticated;
        } catch (const std::exception& refusal) {
            std::cerr << "login refused: " << refusal.what() << "\n";
            return false;
        }
    }

    static std::unique_ptr<InteropServer> server;
};

std::unique_ptr<InteropServer> OurClientFixture::server;

class InteropOurClientLoginTest : public OurClientFixture, public ::testing::WithParamInterface<ClientLogin> {};

std::vector<ClientLogin> cases() {
    std::vector<ClientLogin> all;
    for (const auto& kex : interop::OFFERED_KEX)
        all.push_back({{kex, "", "", "", ""}});
    for (const auto& hostKey : interop::OFFERED_HOST_KEYS)
        all.push_back({{"curve25519-sha256", "", "", hostKey, ""}});
    for (const auto& cipher : interop::OFFERED_CIPHERS)
        all.push_back({{"curve25519-sha256", cipher, "", "", ""}});
    for (const auto& mac : interop::OFFERED_MACS)
        all.push_back({{"curve25519-sha256", "aes128-ctr", mac, "", ""}});
    all.push_back({{"curve25519-sha256", "", "", "", "zlib@openssh.com"}});
    for (const char* kex : {"curve25519-sha256", "diffie-hellman-group-exchange-sha256"}) {
        all.push_back({{kex, "", "", "", ""}, Credential::PASSWORD});
        all.push_back({{kex, "", "", "", ""}, Credential::CERTIFICATE});
    }
    all.push_back({{"rsa2048-sha256", "", "", "", "zlib@openssh.com"}, Credential::PASSWORD});
    return all;
}

std::string caseName(const ::testing::TestParamInfo<ClientLogin>& info) {
    const auto& a = info.param.algorithms;
    static const char* const credentials[] = {"key", "password", "certificate"};
    std::string name = std::string(credentials[int(info.param.credential)]) + "_" + a.kex +
                       (a.hostKey.empty() ? "" : "_" + a.hostKey) + (a.cipher.empty() ? "" : "_" + a.cipher) +
                       (a.mac.empty() ? "" : "_" + a.mac) + (a.compression.empty() ? "" : "_" + a.compression);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

TEST_P(InteropOurClientLoginTest, LogsInWithWhatWasAskedForThenCloses) {
    const auto& a = GetParam().algorithms;
    const auto credential = GetParam().credential;
    auto client = connect(a, credential, credential == Credential::CERTIFICATE ? "id_cert" : "id_ed25519");
    ASSERT_TRUE(client->isAuthenticated());
    EXPECT_EQ(client->getRemoteIdentification().rfind("SSH-2.0-", 0), 0u);

    auto* transport = dynamic_cast<brenlow::ssh::TransportProtocol*>(&client->getConnection()->getTransport());
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->getKeyExchangeAlgorithm(), a.kex);
    if (!a.hostKey.empty()) {
        EXPECT_EQ(transport->getPublicKeyAlgorithm(), a.hostKey);
    }
    if (!a.cipher.empty()) {
        EXPECT_EQ(transport->getCipherCS(), a.cipher);
        EXPECT_EQ(transport->getCipherSC(), a.cipher);
    }
    if (!a.mac.empty()) {
        EXPECT_EQ(transport->getMacCS(), a.mac);
        EXPECT_EQ(transport->getMacSC(), a.mac);
    }
    if (!a.compression.empty()) {
        EXPECT_EQ(transport->getCompressionCS(), a.compression);
        EXPECT_EQ(transport->getCompressionSC(), a.compression);
    }

    client->close();
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->isAuthenticated());
}

INSTANTIATE_TEST_SUITE_P(Algorithms, InteropOurClientLoginTest, ::testing::ValuesIn(cases()), caseName);

class InteropOurClientRefusalTest : public OurClientFixture {};

TEST_F(InteropOurClientRefusalTest, WrongPasswordUnknownKeyAndUnfitCertificatesAreTurnedDown) {
    EXPECT_FALSE(logsIn(Credential::PASSWORD, "", interop::WRONG_PASSWORD));
    EXPECT_FALSE(logsIn(Credential::KEY, "id_stranger", ""));
    for (const char* key : {"id_other_principal", "id_rogue_ca", "id_expired"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(logsIn(Credential::CERTIFICATE, key, ""));
    }
    // The refusals left the server serving the right credentials.
    EXPECT_TRUE(logsIn(Credential::KEY, "id_rsa", ""));
    EXPECT_TRUE(logsIn(Credential::KEY, "id_ecdsa", ""));
    EXPECT_TRUE(server->running());
}

}  // namespace
}  // namespace server
