#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPrivateKey.h"
#include "common/ssh/components/jce/Ssh2RsaPrivateCrtKey.h"
#include "common/ssh/components/jce/SshEd25519PrivateKeyJCE.h"
#include "common/ssh/components/jce/SshEd25519PublicKeyJCE.h"
#include "common/ssh/components/jce/SshEd448PrivateKeyJCE.h"
#include "common/ssh/components/jce/SshMldsa44Ed25519PrivateKey.h"
#include "common/ssh/components/jce/SshMldsa87P384PrivateKey.h"

namespace common::publickey {
namespace {

using common::ssh::SshException;
using common::ssh::components::SshKeyPair;
using common::ssh::components::jce::JCEComponentManager;

class SshKeyPairGeneratorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { JCEComponentManager::install(); }
};

struct GenerateCase {
    const char* name;
    int bits;
    const char* algorithm;  // of the public key
    int bitLength;
    const char* signingAlgorithm;
};

class GenerateKeyPairTest : public SshKeyPairGeneratorTest, public ::testing::WithParamInterface<GenerateCase> {};

// Each name of the table gives a pair whose halves belong together: the private key signs, the
// public key verifies, and a changed message fails.
TEST_P(GenerateKeyPairTest, GivesAMatchingPairOfTheNamedType) {
    const GenerateCase& c = GetParam();
    SshKeyPair pair = SshKeyPairGenerator::generateKeyPair(c.name, c.bits);
    ASSERT_TRUE(pair.getPrivateKey());
    ASSERT_TRUE(pair.getPublicKey());
    EXPECT_EQ(pair.getPublicKey()->getAlgorithm(), c.algorithm);
    EXPECT_EQ(pair.getPublicKey()->getBitLength(), c.bitLength);
    EXPECT_EQ(pair.getPrivateKey()->getAlgorithm(), c.algorithm);

    const std::vector<std::uint8_t> data{'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    auto signature = pair.sign(*pair.getPublicKey(), c.signingAlgorithm, data);
    EXPECT_TRUE(pair.getPublicKey()->verifySignature(signature, data));
    const std::vector<std::uint8_t> other{'s', 'i', 'g', 'n', ' ', 'm', 'E'};
    EXPECT_FALSE(pair.getPublicKey()->verifySignature(signature, other));
}

INSTANTIATE_TEST_SUITE_P(
    Names, GenerateKeyPairTest,
    ::testing::Values(GenerateCase{"ssh-rsa", 2048, "ssh-rsa", 2048, "rsa-sha2-256"},
                      GenerateCase{"rsa", 1024, "ssh-rsa", 1024, "rsa-sha2-512"},
                      GenerateCase{"RSA", 1024, "ssh-rsa", 1024, "ssh-rsa"},
                      GenerateCase{"ecdsa", 256, "ecdsa-sha2-nistp256", 256, "ecdsa-sha2-nistp256"},
                      GenerateCase{"ecdsa", 384, "ecdsa-sha2-nistp384", 384, "ecdsa-sha2-nistp384"},
                      GenerateCase{"ecdsa", 521, "ecdsa-sha2-nistp521", 521, "ecdsa-sha2-nistp521"},
                      GenerateCase{"ed25519", 0, "ssh-ed25519", 256, "ssh-ed25519"},
                      GenerateCase{"ssh-ed25519", 4096, "ssh-ed25519", 256, "ssh-ed25519"},
                      GenerateCase{"ed448", 0, "ssh-ed448", 448, "ssh-ed448"},
                      GenerateCase{"ssh-ed448", 17, "ssh-ed448", 448, "ssh-ed448"},
                      GenerateCase{"ssh-mldsa44-ed25519", 0, "ssh-mldsa44-ed25519", 1344 * 8, "ssh-mldsa44-ed25519"},
                      GenerateCase{"mldsa44-ed25519", 2048, "ssh-mldsa44-ed25519", 1344 * 8, "ssh-mldsa44-ed25519"},
                      GenerateCase{"ssh-mldsa87-p384", 0, "ssh-mldsa87-p384", 2689 * 8, "ssh-mldsa87-p384"},
                      GenerateCase{"mldsa87-p384", 384, "ssh-mldsa87-p384", 2689 * 8, "ssh-mldsa87-p384"}),
    [](const auto& info) {
        std::string name = std::string(info.param.name) + "_" + std::to_string(info.param.bits);
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

TEST_F(SshKeyPairGeneratorTest, GivesTheKeyClassesTheKeyFileWriterTakes) {
    using namespace common::ssh::components::jce;
    EXPECT_NE(dynamic_cast<Ssh2RsaPrivateCrtKey*>(
                  SshKeyPairGenerator::generateKeyPair("ssh-rsa", 1024).getPrivateKey().get()),
              nullptr);
    EXPECT_NE(dynamic_cast<Ssh2EcdsaSha2NistPrivateKey*>(
                  SshKeyPairGenerator::generateKeyPair("ecdsa", 384).getPrivateKey().get()),
              nullptr);
    auto ed25519 = SshKeyPairGenerator::generateKeyPair("ed25519");
    EXPECT_NE(dynamic_cast<SshEd25519PrivateKeyJCE*>(ed25519.getPrivateKey().get()), nullptr);
    EXPECT_NE(dynamic_cast<SshEd25519PublicKeyJCE*>(ed25519.getPublicKey().get()), nullptr);
    EXPECT_NE(dynamic_cast<SshEd448PrivateKeyJCE*>(SshKeyPairGenerator::generateKeyPair("ed448").getPrivateKey().get()),
              nullptr);
    auto mldsa44 = SshKeyPairGenerator::generateKeyPair("mldsa44-ed25519");
    EXPECT_NE(dynamic_cast<SshMldsa44Ed25519PrivateKey*>(mldsa44.getPrivateKey().get()), nullptr);
    EXPECT_NE(dynamic_cast<SshMldsa44Ed25519PublicKey*>(mldsa44.getPublicKey().get()), nullptr);
    auto mldsa87 = SshKeyPairGenerator::generateKeyPair("mldsa87-p384");
    EXPECT_NE(dynamic_cast<SshMldsa87P384PrivateKey*>(mldsa87.getPrivateKey().get()), nullptr);
    EXPECT_NE(dynamic_cast<SshMldsa87P384PublicKey*>(mldsa87.getPublicKey().get()), nullptr);
}

TEST_F(SshKeyPairGeneratorTest, TwoCallsGiveDifferentKeys) {
    auto first = SshKeyPairGenerator::generateKeyPair("ed25519");
    auto second = SshKeyPairGenerator::generateKeyPair("ed25519");
    EXPECT_FALSE(first.getPublicKey()->equals(*second.getPublicKey()));
}

// The one-argument form picks a bit count per type: the RSA default matches what the device
// client asks for, ECDSA takes the smallest curve.
TEST_F(SshKeyPairGeneratorTest, OneArgumentFormUsesTheTypesDefaultBits) {
    EXPECT_EQ(SshKeyPairGenerator::generateKeyPair("ssh-rsa").getPublicKey()->getBitLength(), 3072);
    EXPECT_EQ(SshKeyPairGenerator::generateKeyPair("ecdsa").getPublicKey()->getAlgorithm(), "ecdsa-sha2-nistp256");
    EXPECT_EQ(SshKeyPairGenerator::generateKeyPair("ed25519").getPublicKey()->getAlgorithm(), "ssh-ed25519");
}

TEST_F(SshKeyPairGeneratorTest, NamesAreComparedExactly) {
    for (const char* name : {"Rsa", "ECDSA", "ssh-dss", "dsa", "ED25519", "", "SSH-MLDSA44-ED25519", "mldsa87-P384"}) {
        try {
            SshKeyPairGenerator::generateKeyPair(name, 2048);
            ADD_FAILURE() << "generated a key for " << name;
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::UNSUPPORTED_ALGORITHM) << name;
            EXPECT_EQ(std::string(e.what()), std::string(name) + " is not supported");
        }
    }
}

TEST_F(SshKeyPairGeneratorTest, AnEcdsaSizeOutsideTheThreeCurvesFails) {
    try {
        SshKeyPairGenerator::generateKeyPair("ecdsa", 255);
        FAIL() << "no failure";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::ILLEGAL_USAGE);
        EXPECT_STREQ(e.what(), "Unsupported size 255 for ECDSA key (256,384,521 supported)");
    }
}

// An extension offers one more type; it is asked only for names the generator does not know,
// receives the caller's bit count, and stops answering once removed.
class CountingGenerator : public KeyGenerator {
public:
    explicit CountingGenerator(int* lastBits) : lastBits_(lastBits) {}
    SshKeyPair generateKey(int bits) override {
        *lastBits_ = bits;
        return SshKeyPairGenerator::generateKeyPair("ed25519");
    }

private:
    int* lastBits_;
};

class TestExtension : public KeyGeneratorFactory {
public:
    void addKeyGenerators(common::ssh::components::ComponentFactory<KeyGenerator>& generators) const override {
        struct Factory : common::ssh::components::ComponentInstanceFactory<KeyGenerator> {
            explicit Factory(int* lastBits) : lastBits(lastBits) {}
            std::unique_ptr<KeyGenerator> create() const override {
                return std::make_unique<CountingGenerator>(lastBits);
            }
            std::vector<std::string> getKeys() const override { return {"test-key@tolvane.com", "ssh-rsa"}; }
            int* lastBits;
        };
        generators.add(std::make_shared<Factory>(&lastBits));
    }
    mutable int lastBits = -1;
};

TEST_F(SshKeyPairGeneratorTest, ExtensionsServeOnlyUnknownNames) {
    auto extension = std::make_shared<TestExtension>();
    SshKeyPairGenerator::addKeyGeneratorFactory(extension);
    SshKeyPair pair = SshKeyPairGenerator::generateKeyPair("test-key@tolvane.com", 77);
    EXPECT_EQ(extension->lastBits, 77);
    EXPECT_EQ(pair.getPublicKey()->getAlgorithm(), "ssh-ed25519");

    extension->lastBits = -1;
    EXPECT_EQ(SshKeyPairGenerator::generateKeyPair("ssh-rsa", 1024).getPublicKey()->getAlgorithm(), "ssh-rsa");
    EXPECT_EQ(extension->lastBits, -1) << "a built-in name went to the extension";

    SshKeyPairGenerator::removeKeyGeneratorFactory(extension.get());
    EXPECT_THROW(SshKeyPairGenerator::generateKeyPair("test-key@tolvane.com", 77), SshException);
    EXPECT_THROW(SshKeyPairGenerator::addKeyGeneratorFactory(nullptr), platform::NullPointerException);
}

}  // namespace
}  // namespace common::publickey
