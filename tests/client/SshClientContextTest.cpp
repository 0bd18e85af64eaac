// The client context's settings from "ssh.cfg" and the "tolvane." properties, the name the host
// key is checked under, and the key exchanges that survive the self-test.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/config/AdaptiveConfiguration.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"
#include "platform/Properties.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace client {
namespace {

using common::ssh::components::SecurityLevel;
using platform::ScopedSystemProperty;

class SshClientContextTest : public ::testing::Test {
protected:
    std::unique_ptr<common::config::AdaptiveConfiguration> config(const std::string& text) {
        test_support::writeTextFile(dir.path() / "ssh.cfg", text);
        return std::make_unique<common::config::AdaptiveConfiguration>(dir.path(), "ssh.cfg");
    }
    std::shared_ptr<SshClientContext> context = std::make_shared<SshClientContext>(SecurityLevel::WEAK);
    test_support::TempDir dir{"client-config"};
};

TEST_F(SshClientContextTest, WithoutAFileEverySettingKeepsItsDefault) {
    EXPECT_EQ(context->getConfigName(), "ssh.cfg");
    EXPECT_TRUE(context->isPreferKeyboardInteractiveOverPassword());
    EXPECT_EQ(context->getKeepAliveInterval(), 30);
    EXPECT_EQ(context->getIdleAuthenticationTimeoutSeconds(), 30);
    EXPECT_EQ(context->getMaxNumBytesBeforeRekey(), 1073741824);
    EXPECT_EQ(context->getPreferredCompressionCS(), "none");
    // Every registered client key exchange passes its self-test here.
    for (const char* kex :
         {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp521", "diffie-hellman-group1-sha1",
          "diffie-hellman-group18-sha512", "diffie-hellman-group-exchange-sha256", "rsa2048-sha256"})
        EXPECT_TRUE(context->supportedKeyExchanges().contains(kex)) << kex;
}

TEST_F(SshClientContextTest, FileSettingsApply) {
    context->configureContext(
        *config("Ciphers aes128-ctr , no-such-cipher,aes256-ctr\n"
                "Macs hmac-sha2-512\n"
                "Kex ecdh-sha2-nistp384,curve25519-sha256\n"
                "Compressions zlib@openssh.com,none\n"
                "KeepAliveInterval 45\n"
                "MaxNumBytesBeforeRekey 2048000\n"
                "PreferKeyboardInteractive no\n"
                "SoftwareVersionComments Probe\n"));
    EXPECT_EQ(context->getPreferredCipherCS(), "aes128-ctr");
    EXPECT_EQ(context->getPreferredCipherSC(), "aes128-ctr");
    EXPECT_EQ(context->supportedCiphersCS().toArray(), (std::vector<std::string>{"aes128-ctr", "aes256-ctr"}));
    EXPECT_EQ(context->supportedCiphersSC().toArray(), (std::vector<std::string>{"aes128-ctr", "aes256-ctr"}));
    EXPECT_EQ(context->getPreferredMacCS(), "hmac-sha2-512");
    EXPECT_EQ(context->getPreferredKeyExchange(), "ecdh-sha2-nistp384");
    EXPECT_EQ(context->supportedKeyExchanges().toArray(),
              (std::vector<std::string>{"ecdh-sha2-nistp384", "curve25519-sha256"}));
    EXPECT_EQ(context->getPreferredCompressionCS(), "zlib@openssh.com");
    EXPECT_EQ(context->getPreferredCompressionSC(), "zlib@openssh.com");
    EXPECT_EQ(context->getKeepAliveInterval(), 45);
    EXPECT_EQ(context->getMaxNumBytesBeforeRekey(), 2048000);
    EXPECT_FALSE(context->isPreferKeyboardInteractiveOverPassword());
    EXPECT_EQ(context->getSoftwareVersionComments(), "Probe");
}

TEST_F(SshClientContextTest, BooleansAcceptTheirWordsInAnyCase) {
    for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
             {"on", true}, {"Y", true}, {"yes", true}, {"TRUE", true}, {"1", false}, {"off", false}}) {
        context->setSendIgnorePacketOnIdle(!expected);
        context->configureContext(*config("SendIgnorePacketOnIdle " + text + "\n"));
        EXPECT_EQ(context->isSendIgnorePacketOnIdle(), expected) << text;
    }
}

TEST_F(SshClientContextTest, APropertyStandsInForAMissingKey) {
    ScopedSystemProperty keepAlive("tolvane.KeepAliveInterval", "60");
    context->configureContext(*config(""));
    EXPECT_EQ(context->getKeepAliveInterval(), 60);
}

TEST_F(SshClientContextTest, BadValuesFailWithTheirMessages) {
    EXPECT_THROW(context->configureContext(*config("KeepAliveInterval soon\n")), platform::NumberFormatException);
    try {
        context->configureContext(*config("MaxNumBytesBeforeRekey 1000\n"));
        FAIL();
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)");
    }
    try {
        context->configureContext(*config("MaxNumPacketsBeforeRekey 99\n"));
        FAIL();
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "The minimum number of packets allowed between key exchanges is 100");
    }
    try {
        context->configureContext(*config("Ciphers rot13\n"));
        FAIL();
    } catch (const common::ssh::SshException& e) {
        EXPECT_STREQ(e.what(), "No algorithms supported");
    }
    try {
        context->configureContext(*config("Compressions lz4\n"));
        FAIL();
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "lz4 is not supported");
    }
}

TEST(KnownHostNameTest, PortsOtherThan22AreBracketed) {
    EXPECT_EQ(TransportProtocolClient::knownHostName("example.org", 22), "example.org");
    EXPECT_EQ(TransportProtocolClient::knownHostName("192.0.2.7", 2222), "[192.0.2.7]:2222");
    ScopedSystemProperty disable("tolvane.knownHosts.disablePortValidate", "TRUE");
    EXPECT_EQ(TransportProtocolClient::knownHostName("192.0.2.7", 2222), "192.0.2.7");
}

}  // namespace
}  // namespace client
