#include "mcpcov/nodeonboarding/PkceMaterial.h"

#include <openssl/sha.h>

#include <array>

#include "jose/Base64Url.h"
#include "mcpcov/onboarding/OnboardingStateStore.h"

namespace mcpcov::nodeonboarding {

PkceMaterial PkceMaterial::generate() {
    PkceMaterial material;
    material.verifier = onboarding::OnboardingStateStore::randomToken(VERIFIER_BYTES);
    material.challenge = challengeOf(material.verifier);
    material.state = onboarding::OnboardingStateStore::randomToken(STATE_BYTES);
    material.nonce = onboarding::OnboardingStateStore::randomToken(NONCE_BYTES);
    return material;
}

std::string PkceMaterial::challengeOf(std::string_view verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return jose::Base64Url::encode(digest);
}

}  // namespace mcpcov::nodeonboarding
