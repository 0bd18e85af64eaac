/*
 * Checks what a server context built at the STRONG level offers and what it refuses: key
 * exchanges, host key names and their order, preferred names and future host keys. Each case
 * builds its contexts through the fixture, adds shared key pairs, then reads back the
 * comma-separated offer or the pairs held under a name. The contexts are never shared between
 * cases, so a key added in one does not show in another. Failures are checked by their exact
 * message text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "brenlow/nio/SshEngine.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/components/SecurityLevel.h"
#include "platform/Errors.h"
#include "server/SshServerContext.h"

namespace server {
namespace {

using common::publickey::SshKeyPairGenerator;
using common::ssh::components::SecurityLevel;
using common::ssh::components::SshKeyPair;

class SshServerContextTest : public ::testing::Test {
protected:
    // Made on the first call and kept for the rest of the run, since generating a 2048-bit RSA
    // pair is slow. The reference is not const, so a case that changed the pair would change it
    // for the later cases too.
    static SshKeyPair& rsa() {
        static SshKeyPair pair = SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048);
        return pair;
    }
    // The generator is asked for "ed25519", but the key reports itself as "ssh-ed25519", the name
    // the cases look for.
    static SshKeyPair& ed25519() {
        static SshKeyPair pair = SshKeyPairGenerator::generateKeyPair("ed25519", 0);
        return pair;
    }
    std::shared_ptr<SshServerContext> strong() {
        return std::make_shared<SshServerContext>(engine_, SecurityLevel::STRONG);
    }

    // The contexts are locals of the test bodies, so they are gone before the fixture destroys the
    // engine they were built with.
    brenlow::nio::SshEngine engine_;
};

// The whole list is compared in order, so adding, dropping or moving a name fails here.
TEST_F(SshServerContextTest, OffersTheTwelveStrongKeyExchangesInPriorityOrder) {
    auto context = strong();
    const std::vector<std::string> expected{"curve25519-sha256",
                                            "curve25519-sha256@libssh.org",
                                            "diffie-hellman-group18-sha512",
                                            "diffie-hellman-group17-sha512",
                                            "diffie-hellman-group16-sha512",
                                            "diffie-hellman-group15-sha512",
                                            "ecdh-sha2-nistp521",
                                            "ecdh-sha2-nistp384",
                                            "ecdh-sha2-nistp256",
                                            "diffie-hellman-group14-sha256",
                                            "diffie-hellman-group-exchange-sha256",
                                            "rsa2048-sha256"};
    EXPECT_EQ(context->supportedKeyExchanges().toArray(), expected);
    // A second context copies the verified list; it still holds all of them.
    EXPECT_EQ(strong()->supportedKeyExchanges().toArray(), expected);
}

// Without host keys the offer is an empty string, while asking for a particular key throws.
TEST_F(SshServerContextTest, OffersOnlyTheHostKeysItHolds) {
    auto context = strong();
    EXPECT_EQ(context->getSupportedPublicKeys(), "");
    EXPECT_THROW(
        {
            try {
                context->getHostKey("ssh-ed25519");
            } catch (const platform::IOException& e) {
                EXPECT_STREQ(e.what(), "The server does not have a ssh-ed25519 key configured");
                // Rethrown so that EXPECT_THROW still sees the exception after its text has been
                // compared.
                throw;
            }
        },
        platform::IOException);

    context->addHostKey(ed25519());
    EXPECT_EQ(context->getSupportedPublicKeys(), "ssh-ed25519");
}

// One added RSA pair is held under three names, and being held is not the same as being offered:
// "ssh-rsa" is supported here yet left out of the offer.
TEST_F(SshServerContextTest, RsaKeyIsHeldUnderTheSha2NamesAndOfferedWithoutSshRsaWhenStrong) {
    auto context = strong();
    context->addHostKey(rsa());
    EXPECT_TRUE(context->isHostKeySupported("ssh-rsa"));
    EXPECT_EQ(context->getHostKey("rsa-sha2-256").getPublicKey()->getAlgorithm(), "rsa-sha2-256");
    EXPECT_EQ(context->getHostKey("rsa-sha2-512").getPublicKey()->getAlgorithm(), "rsa-sha2-512");
    // The derived pairs sign with the same private key.
    EXPECT_EQ(context->getHostKey("rsa-sha2-512").getPrivateKey(), rsa().getPrivateKey());
    EXPECT_EQ(context->getSupportedPublicKeys(), "rsa-sha2-512,rsa-sha2-256");
}

TEST_F(SshServerContextTest, AddingSshRsaKeepsADerivedNameAlreadyHeld) {
    auto context = strong();
    auto other = SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048);
    context->addHostKey(rsa());
    const auto held256 = context->getHostKey("rsa-sha2-256").getPublicKey();
    context->addHostKey(other);
    EXPECT_EQ(context->getHostKey("ssh-rsa").getPrivateKey(), other.getPrivateKey());
    // Compares pointers: the second pair took over "ssh-rsa", but "rsa-sha2-256" still has the
    // very object derived from the first.
    EXPECT_EQ(context->getHostKey("rsa-sha2-256").getPublicKey(), held256);
}

TEST_F(SshServerContextTest, PreferredPublicKeyLeadsTheOfferAndMustBeKnown) {
    auto context = strong();
    context->addHostKey(ed25519());
    context->addHostKey(rsa());
    const std::string before = context->getSupportedPublicKeys();
    // rfind with position 0 can match at the start alone, so this asks whether the offer begins
    // with the name.
    ASSERT_EQ(before.rfind("ssh-ed25519", 0), 0u) << before;

    context->setPreferredPublicKey("rsa-sha2-256");
    const std::string after = context->getSupportedPublicKeys();
    EXPECT_EQ(after.rfind("rsa-sha2-256,", 0), 0u) << after;
    // The preferred name moves to the front and is not repeated further on; ssh-ed25519 still
    // comes before rsa-sha2-512.
    EXPECT_EQ(after, "rsa-sha2-256,ssh-ed25519,rsa-sha2-512");

    // "ssh-rsa" is WEAK and not in the public-key list at this level.
    try {
        context->setPreferredPublicKey("ssh-rsa");
        FAIL() << "expected a failure";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "ssh-rsa is not supported");
    }
    // The refused name leaves the earlier preference in force.
    EXPECT_EQ(context->getSupportedPublicKeys(), after);
}

TEST_F(SshServerContextTest, FutureHostKeysRefuseDuplicatesAndIncompletePairs) {
    auto context = strong();
    try {
        context->addFutureHostKey(SshKeyPair(nullptr, ed25519().getPublicKey()));
        FAIL() << "expected a failure";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Future host key must include both public and private key components");
    }
    context->addFutureHostKey(ed25519());
    context->addFutureHostKey(rsa());
    ASSERT_EQ(context->getFutureHostKeys().size(), 4u);  // ed25519, ssh-rsa and its two SHA-2 names
    // Future keys stay in the order they were added, and rsa-sha2-512 is the last of the RSA
    // names, unlike in the offer, where it precedes rsa-sha2-256.
    EXPECT_EQ(context->getFutureHostKeys()[0].getPublicKey()->getAlgorithm(), "ssh-ed25519");
    EXPECT_EQ(context->getFutureHostKeys()[3].getPublicKey()->getAlgorithm(), "rsa-sha2-512");
    try {
        context->addFutureHostKey(rsa());
        FAIL() << "expected a failure";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "A future host key for algorithm ssh-rsa is already configured");
    }
    // The refused pair added none of its three names.
    EXPECT_EQ(context->getFutureHostKeys().size(), 4u);
}

TEST_F(SshServerContextTest, ConfigurationNameAndConnectionManager) {
    auto context = strong();
    EXPECT_EQ(context->getConfigName(), "sshd.cfg");
    // Addresses are compared: the context hands out the shared server manager itself, not one of
    // its own.
    EXPECT_EQ(&context->getConnectionManager(), &SshServerContext::serverConnectionManager());
}

}  // namespace
}  // namespace server
