// Public-key logins of our client against sshd with every key kind a user has: Ed25519, ECDSA,
// RSA (upgraded to rsa-sha2 signatures), encrypted and PEM files, and user certificates from a
// CA sshd trusts; plus host certificates checked against an @cert-authority line.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "client/ClientTestSupport.h"
#include "client/FirstUseKnownHosts.h"
#include "client/PassphrasePrompt.h"
#include "client/PrivateKeyFileAuthenticator.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/ssh/SshException.h"
#include "support/SshdPeer.h"

namespace client {
namespace {

using test_support::readTextFile;
using test_support::SshdPeer;

struct KeyCase {
    std::string name;
    std::string type;        // ssh-keygen -t
    std::string extra = {};  // more ssh-keygen options
    std::string passphrase = {};
    bool certificate = false;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class SshClientAuthSshdTest : public ::testing::TestWithParam<KeyCase> {
protected:
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        options.config = {"LogLevel VERBOSE"};
        options.userCertificateAuthority = true;
        options.hostCertificate = true;
        sshd = std::make_unique<SshdPeer>(options);
    }
    static void TearDownTestSuite() { sshd.reset(); }

    static std::unique_ptr<SshClient> connect(std::shared_ptr<ClientAuthenticator> authenticator,
                                              std::function<void(SshClientContext&)> configure = {}) {
        return SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", sshd->port())
            .withUsername(sshd->userName())
            .addAuthenticators({std::move(authenticator)})
            .withOnConfiguration([configure](SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
                if (configure) configure(context);
            })
            .build();
    }

    static inline std::unique_ptr<SshdPeer> sshd;
};

TEST_P(SshClientAuthSshdTest, LogsInAndRunsACommand) {
    const auto& c = GetParam();
    const auto key = sshd->generateUserKey(c.type, "id_" + c.name, c.passphrase, c.extra);
    std::shared_ptr<PassphrasePrompt> prompt;
    if (!c.passphrase.empty()) prompt = std::make_shared<test::FixedPassphrase>(c.passphrase);
    std::shared_ptr<ClientAuthenticator> authenticator;
    if (c.certificate) {
        const auto certificate = sshd->issueUserCertificate(key.string() + ".pub", sshd->userName());
        authenticator = std::make_shared<PrivateKeyFileAuthenticator>(key, prompt, certificate);
    } else {
        sshd->authorize(readTextFile(key.string() + ".pub"));
        authenticator = std::make_shared<PrivateKeyFileAuthenticator>(key, prompt);
    }
    auto client = connect(authenticator);
    ASSERT_TRUE(client->isAuthenticated());
    EXPECT_EQ(test::afterMark(test::runCommand(*client, test::marked("echo ok")).out), "ok\n");
    EXPECT_TRUE(sshd->awaitLog("Accepted publickey for " + sshd->userName())) << sshd->log();
}

INSTANTIATE_TEST_SUITE_P(Keys, SshClientAuthSshdTest,
                         ::testing::Values(KeyCase{"ecdsa256", "ecdsa", "-b 256"},
                                           KeyCase{"ecdsa384", "ecdsa", "-b 384"},
                                           KeyCase{"ecdsa521", "ecdsa", "-b 521"}, KeyCase{"rsa2048", "rsa", "-b 2048"},
                                           KeyCase{"rsa3072pem", "rsa", "-b 3072 -m PEM"},
                                           KeyCase{"ed25519encrypted", "ed25519", "-a 16", "correct horse"},
                                           KeyCase{"ecdsaencrypted", "ecdsa", "-a 8", "battery staple"},
                                           KeyCase{"ed25519certificate", "ed25519", "", "", true},
                                           KeyCase{"rsacertificate", "rsa", "-b 2048", "", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SshClientAuthSshdTest, WrongPassphraseFailsTheLogin) {
    const auto key = sshd->generateUserKey("ed25519", "id_locked", "right passphrase", "-a 4");
    sshd->authorize(readTextFile(key.string() + ".pub"));
    EXPECT_ANY_THROW(connect(std::make_shared<PrivateKeyFileAuthenticator>(
        key, std::make_shared<test::FixedPassphrase>("wrong passphrase"))));
}

TEST_F(SshClientAuthSshdTest, HostCertificateIsTrustedThroughItsAuthority) {
    test_support::TempDir dir("host-ca");
    const auto knownHosts = dir.path() / "known_hosts";
    const std::string pattern = "[127.0.0.1]:" + std::to_string(sshd->port());
    const std::string trusted = "@cert-authority " + pattern + " " + sshd->hostCaPublicKeyLine() + "\n";
    test_support::writeTextFile(knownHosts, trusted);

    auto certified = [&](SshClientContext& context) {
        test::restrictTo(context, {.hostKey = "ssh-ed25519-cert-v01@openssh.com"});
        context.setHostKeyVerification(std::make_shared<FirstUseKnownHosts>(knownHosts));
    };
    auto key = std::make_shared<PrivateKeyFileAuthenticator>(sshd->userKeyPath());
    auto client = connect(key, certified);
    EXPECT_TRUE(client->isAuthenticated());
    client->close();
    EXPECT_EQ(readTextFile(knownHosts), trusted) << "a host certified by a trusted authority is not recorded again";

    // Another authority for the host: the same certificate is no longer trusted.
    test_support::writeTextFile(
        knownHosts, "@cert-authority " + pattern + " " + readTextFile(sshd->userKeyPath().string() + ".pub") + "\n");
    try {
        connect(std::make_shared<PrivateKeyFileAuthenticator>(sshd->userKeyPath()), certified);
        FAIL() << "a certificate from an unknown authority was accepted";
    } catch (const common::ssh::SshException& refused) {
        EXPECT_NE(std::string(refused.what()).find("The host key could not be verified."), std::string::npos);
    }
}

}  // namespace
}  // namespace client
