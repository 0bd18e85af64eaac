/*
 * Checks how P-256 keys are written as JWKs and read back, with and without the private member
 * "d". Generated keys go through toJson and then through parse for text or fromJson for a Json
 * value, and the copies are compared with the source. The refusal tests spoil one good private JWK
 * at a time and expect a message that names the fault without revealing "d".
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jose/Base64Url.h"
#include "jose/EcJwk.h"
#include "platform/Errors.h"

namespace jose {
namespace {

TEST(EcJwkTest, GeneratedKeyWritesAllMembersAsThirtyTwoByteValues) {
    const EcJwk key = EcJwk::generate("kid-1");
    EXPECT_TRUE(key.hasPrivateKey());
    EXPECT_EQ(key.kid(), "kid-1");

    const Json full = key.toJson(true);
    for (const char* member : {"kty", "crv", "kid", "x", "y", "d"})
        EXPECT_TRUE(full.contains(member)) << member;
    // The count together with the loop above rules out extra members in the private form.
    EXPECT_EQ(full.size(), 6u);
    EXPECT_EQ(full["kty"], "EC");
    EXPECT_EQ(full["crv"], "P-256");
    for (const char* member : {"x", "y", "d"}) {
        // 32 bytes are 43 characters; a value with a leading zero byte must keep it.
        EXPECT_EQ(full[member].get<std::string>().size(), 43u) << member;
        EXPECT_EQ(Base64Url::decode(full[member].get<std::string>()).size(), 32u) << member;
    }

    const Json pub = key.toJson(false);
    // The public form is handed to others, so the private value must be absent and not merely
    // empty.
    EXPECT_FALSE(pub.contains("d"));
    EXPECT_EQ(pub.size(), 5u);
    EXPECT_EQ(pub["x"], full["x"]);
    EXPECT_EQ(pub["y"], full["y"]);
}

TEST(EcJwkTest, PrivateAndPublicJwksRoundTripToTheSameKey) {
    const EcJwk key = EcJwk::generate("round-trip");
    const EcJwk privateCopy = EcJwk::parse(key.toJson(true).dump());
    EXPECT_TRUE(privateCopy.hasPrivateKey());
    EXPECT_EQ(privateCopy.kid(), "round-trip");
    // EVP_PKEY_eq compares the public parts and returns 1 when they are equal; the comparison of
    // the full JWKs below covers "d".
    EXPECT_EQ(EVP_PKEY_eq(privateCopy.key(), key.key()), 1);
    EXPECT_EQ(privateCopy.toJson(true), key.toJson(true));

    const EcJwk publicCopy = EcJwk::fromJson(key.toJson(false));
    EXPECT_FALSE(publicCopy.hasPrivateKey());
    EXPECT_EQ(EVP_PKEY_eq(publicCopy.key(), key.key()), 1);
    // A key without its private part refuses to write a private JWK instead of quietly giving the
    // public one.
    EXPECT_THROW(publicCopy.toJson(true), platform::IllegalStateException);
}

// A missing "kid" reads as an empty string and is left out again on writing, so it does not turn
// into an empty member.
TEST(EcJwkTest, KidIsOptional) {
    Json jwk = EcJwk::generate("x").toJson(false);
    jwk.erase("kid");
    const EcJwk key = EcJwk::fromJson(jwk);
    EXPECT_EQ(key.kid(), "");
    EXPECT_FALSE(key.toJson(false).contains("kid"));
}

// One way to damage a valid JWK: spoil changes it in place, and message is what the refusal must
// contain.
struct RefusedCase {
    const char* name;
    std::function<void(Json&)> spoil;
    const char* message;  // a fragment of the expected message
};

class EcJwkRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(EcJwkRefusedTest, RefusesNamingTheFaultButNeverD) {
    const Json good = EcJwk::generate("refused").toJson(true);
    // A copy, because the original "d" is still needed below to search the message for it.
    Json jwk = good;
    GetParam().spoil(jwk);
    try {
        EcJwk::parse(jwk.dump());
        FAIL() << "accepted " << GetParam().name;
    } catch (const platform::IllegalArgumentException& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
        EXPECT_EQ(message.find(good["d"].get<std::string>()), std::string::npos) << message;
        // The spoiled "d" may be missing, null or a different string from the original. The checks
        // keep get<std::string>() from throwing on the cases where it is no string, and very short
        // values are passed over.
        if (jwk.contains("d") && jwk["d"].is_string() && jwk["d"].get<std::string>().size() > 4) {
            EXPECT_EQ(message.find(jwk["d"].get<std::string>()), std::string::npos) << message;
        }
    }
}

// Needs non-empty text. The 43 characters hold 258 bits for 256 bits of value, so the last two
// bits must be zero. They are zero in both 'A' (0) and 'E' (4), so the result still decodes to 32
// bytes and reaches the curve check.
std::string flipLastCharacter(std::string text) {
    text.back() = text.back() == 'A' ? 'E' : 'A';
    return text;
}

// Each case has to get past the earlier checks to hit its own. "dLong" has 47 characters and is
// valid text for 35 bytes, so its length is refused. "xShort" has 42, which makes 31 bytes and
// four spare bits that may not be zero, so either the encoding or the length can be at fault and
// only the member name is expected.
INSTANTIATE_TEST_SUITE_P(
    Members, EcJwkRefusedTest,
    ::testing::Values(
        RefusedCase{"notAnObject",
                    [](Json& j) {
                        j = Json::array({1, 2});
                    },
                    "JWK must be a JSON object"},
        RefusedCase{"rsa", [](Json& j) { j["kty"] = "RSA"; }, "key type must be \"EC\""},
        RefusedCase{"otherCurve", [](Json& j) { j["crv"] = "P-384"; }, "curve must be \"P-256\""},
        RefusedCase{"noKty", [](Json& j) { j.erase("kty"); }, "\"kty\" is missing"},
        RefusedCase{"noX", [](Json& j) { j.erase("x"); }, "\"x\" is missing"},
        RefusedCase{"noY", [](Json& j) { j.erase("y"); }, "\"y\" is missing"},
        RefusedCase{"xNotString", [](Json& j) { j["x"] = 12; }, "\"x\" must be a string"},
        RefusedCase{"kidNotString", [](Json& j) { j["kid"] = true; }, "\"kid\" must be a string"},
        RefusedCase{"xShort", [](Json& j) { j["x"] = j["x"].get<std::string>().substr(0, 42); }, "\"x\""},
        RefusedCase{"dPadded", [](Json& j) { j["d"] = j["d"].get<std::string>() + "="; },
                    "\"d\" is not valid base64url"},
        RefusedCase{"dLong", [](Json& j) { j["d"] = j["d"].get<std::string>() + "AAAA"; }, "\"d\" must be 32 bytes"},
        RefusedCase{"dNotString", [](Json& j) { j["d"] = nullptr; }, "\"d\" must be a string"},
        RefusedCase{"pointOffCurve", [](Json& j) { j["y"] = flipLastCharacter(j["y"]); }, "not a point on P-256"},
        RefusedCase{"dOfAnotherKey", [](Json& j) { j["d"] = EcJwk::generate("other").toJson(true)["d"]; },
                    "private key does not match its public key"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EcJwkTest, TextThatIsNotJsonIsRefusedWithoutQuotingIt) {
    const std::string d = EcJwk::generate("x").toJson(true)["d"];
    const std::string text = "{\"kty\":\"EC\",\"d\":\"" + d + "\",";  // cut short
    try {
        EcJwk::parse(text);
        FAIL();
    } catch (const platform::IllegalArgumentException& e) {
        // An exact match, so neither the text nor the position of the parse error can slip into
        // the message.
        EXPECT_STREQ(e.what(), "JWK is not valid JSON");
    }
}

}  // namespace
}  // namespace jose
