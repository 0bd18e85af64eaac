// The default verifier is the key's own check of the signature the client sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/ssh/components/SshKeyPair.h"
#include "server/DefaultPublicKeyAuthenticationVerifier.h"
#include "server/ServerKeysSupport.h"
#include "support/TestSshContext.h"

namespace server::test {
namespace {

struct VerifierCase {
    const char* type;
    const char* signingAlgorithm;
};

class DefaultVerifierTest : public ::testing::TestWithParam<VerifierCase> {};

TEST_P(DefaultVerifierTest, AcceptsTheKeysSignatureOverTheDataOnly) {
    SshKeygen keys;
    keys.generate("user", GetParam().type);
    keys.generate("other", GetParam().type);
    auto pair = common::publickey::SshPrivateKeyFileFactory::parse(keys / "user")->toKeyPair(std::nullopt);
    auto other = common::publickey::SshPrivateKeyFileFactory::parse(keys / "other")->toKeyPair(std::nullopt);
    auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(GetParam().signingAlgorithm,
                                                                               pair.getPublicKey()->getEncoded());

    const std::vector<std::uint8_t> data = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'd', 'a', 't', 'a'};
    const auto signature = pair.sign(*key, GetParam().signingAlgorithm, data);
    DefaultPublicKeyAuthenticationVerifier verifier;
    EXPECT_TRUE(verifier.verifySignature(*key, signature, data));

    std::vector<std::uint8_t> changed = data;
    changed.back() ^= 0x01;
    EXPECT_FALSE(verifier.verifySignature(*key, signature, changed));
    EXPECT_FALSE(verifier.verifySignature(*key, other.sign(*key, GetParam().signingAlgorithm, data), data));
}

INSTANTIATE_TEST_SUITE_P(Keys, DefaultVerifierTest,
                         ::testing::Values(VerifierCase{"ed25519", "ssh-ed25519"},
                                           VerifierCase{"ecdsa", "ecdsa-sha2-nistp256"},
                                           VerifierCase{"rsa", "rsa-sha2-256"}),
                         [](const auto& info) { return std::string(info.param.type); });

class RefusingVerifier : public PublicKeyAuthenticationVerifier {
public:
    bool verifySignature(const common::ssh::components::SshPublicKey&, std::span<const std::uint8_t>,
                         std::span<const std::uint8_t>) override {
        return false;
    }
};

TEST(PublicKeyAuthenticationVerifierTest, AnApplicationsVerifierStandsInForTheDefault) {
    // Filed under the base kind, so the lookup with the default finds the application's own.
    brenlow::ssh::test::TestSshContext context;
    auto own = std::make_shared<RefusingVerifier>();
    context.setPolicy(own);
    auto verifier =
        context.getPolicy<PublicKeyAuthenticationVerifier>(std::make_shared<DefaultPublicKeyAuthenticationVerifier>());
    EXPECT_EQ(verifier, own);
}

}  // namespace
}  // namespace server::test
