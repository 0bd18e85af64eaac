/*
 * Checks that RSA public keys are read from JWKs and that RS256 signatures verify under the right
 * key only. OpenSSL generates the keys and signs directly, and the helpers turn its numbers into
 * JWK members, so the code under test is compared with values it did not produce. The refusal test
 * changes one member at a time and compares the whole message.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "common/util/OpenSslPtr.h"
#include "jose/Base64Url.h"
#include "jose/RsaJwk.h"
#include "platform/Errors.h"

namespace jose {
namespace {

using common::util::EvpMdCtxPtr;
using common::util::EvpPkeyPtr;

// Writes the number in the fewest bytes with the high byte first. The usual exponent 65537 is 01
// 00 01 and becomes "AQAB".
std::string integerText(EVP_PKEY* key, const char* param) {
    // Starts as null so that OpenSSL allocates the number; it then belongs to this function, which
    // frees it below.
    BIGNUM* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, param, &raw), 1);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(raw)));
    BN_bn2bin(raw, bytes.data());
    BN_free(raw);
    return Base64Url::encode(bytes);
}

Json publicJwk(EVP_PKEY* key, const char* kid) {
    return {{"kty", "RSA"},
            {"kid", kid},
            {"n", integerText(key, OSSL_PKEY_PARAM_RSA_N)},
            {"e", integerText(key, OSSL_PKEY_PARAM_RSA_E)}};
}

// RS256 is SHA-256 with PKCS#1 v1.5 padding, which OpenSSL uses for an RSA key unless told
// otherwise.
std::vector<std::uint8_t> signRs256(EVP_PKEY* key, const std::string& input) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EXPECT_EQ(EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr), 1);
    std::size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    // With a null buffer the call only reports the largest size needed. The second call signs and
    // sets length to the real size, hence the resize.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()), 1);
    std::vector<std::uint8_t> signature(length);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length, data, input.size()), 1);
    signature.resize(length);
    return signature;
}

TEST(RsaJwkTest, VerifiesRs256SignaturesOfItsKeyOnly) {
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    EvpPkeyPtr other(EVP_RSA_gen(2048));
    // Stops the test here, because the helpers below would otherwise be given a null key.
    ASSERT_TRUE(key && other);
    const RsaJwk jwk = RsaJwk::fromJson(publicJwk(key.get(), "k1"));
    EXPECT_EQ(jwk.kid(), "k1");
    EXPECT_EQ(jwk.toJson(), publicJwk(key.get(), "k1"));

    const std::string input = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0";
    std::vector<std::uint8_t> signature = signRs256(key.get(), input);
    EXPECT_TRUE(Rs256::verify(input, signature, jwk));
    EXPECT_FALSE(Rs256::verify(input + "x", signature, jwk));
    EXPECT_FALSE(Rs256::verify(input, signRs256(other.get(), input), jwk));
    // Drops the last byte, leaving 255 of the 256 that a 2048-bit key produces.
    EXPECT_FALSE(Rs256::verify(input, std::vector<std::uint8_t>(signature.begin(), signature.end() - 1), jwk));
    // Changes one bit in place, so this step has to follow the checks that need the intact
    // signature.
    signature[10] ^= 1;
    EXPECT_FALSE(Rs256::verify(input, signature, jwk));
    EXPECT_FALSE(Rs256::verify(input, {}, jwk));
}

TEST(RsaJwkTest, RefusesWhatIsNoUsableRsaPublicKey) {
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    EvpPkeyPtr small(EVP_RSA_gen(1024));
    const Json good = publicJwk(key.get(), "k");
    // Returns the message of the refusal, or a marker that equals no expected message when the key
    // was accepted.
    const auto refusal = [](const Json& jwk) {
        try {
            RsaJwk::fromJson(jwk);
        } catch (const platform::IllegalArgumentException& e) {
            return std::string(e.what());
        }
        return std::string("<accepted>");
    };
    EXPECT_EQ(refusal(publicJwk(small.get(), "k")), "JWK modulus has 1024 bits, fewer than 2048");
    // Here and below a fresh copy of the good JWK is altered, so each refusal has a single cause.
    Json ec = good;
    ec["kty"] = "EC";
    EXPECT_EQ(refusal(ec), "JWK key type must be \"RSA\", not \"EC\"");
    Json noN = good;
    noN.erase("n");
    EXPECT_EQ(refusal(noN), "JWK member \"n\" is missing");
    Json padded = good;
    padded["e"] = "AQAB=";
    EXPECT_EQ(refusal(padded), "JWK member \"e\" is not valid base64url");
    Json evenExponent = good;
    // 01 00 00 is 65536. An RSA exponent must be odd, so this is refused although its encoding is
    // correct.
    evenExponent["e"] = Base64Url::encode(std::vector<std::uint8_t>{0x01, 0x00, 0x00});
    EXPECT_EQ(refusal(evenExponent), "JWK public exponent is not valid");
    Json numericKid = good;
    numericKid["kid"] = 7;
    EXPECT_EQ(refusal(numericKid), "JWK member \"kid\" must be a string");
    EXPECT_EQ(refusal(Json::array()), "JWK must be a JSON object");
}

}  // namespace
}  // namespace jose
