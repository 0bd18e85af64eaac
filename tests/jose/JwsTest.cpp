/*
 * Checks signing, verifying and decoding of compact ES256 signatures. A token is signed with a
 * fresh key, then cut into its three parts and put together again with one part changed, and
 * verification must turn false for each change. Verification answers malformed input with false,
 * while decoding and signing throw. The last test verifies tokens made by a separate
 * implementation, so an error shared by our signer and verifier would still show.
 */
#include <gtest/gtest.h>

#include <string>

#include "jose/Base64Url.h"
#include "jose/JoseScript.h"
#include "jose/Jws.h"
#include "platform/Errors.h"

namespace jose {
namespace {

const Json& header() {
    static const Json h = {{"alg", "ES256"}, {"typ", "JWT"}};
    return h;
}

// Skips index dots and cuts up to the next one: in "aa.bb.cc" part 1 starts at 3 and ends before
// the dot at 5. For the last part find returns npos, and the oversized length makes substr run to
// the end. The text must hold at least index dots, since npos + 1 wraps round to 0.
std::string part(const std::string& compact, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i)
        start = compact.find('.', start) + 1;
    return compact.substr(start, compact.find('.', start) - start);
}

// The compact JWS with one part replaced.
std::string withPart(const std::string& compact, int index, const std::string& replacement) {
    // The index must be 0, 1 or 2, and the result has exactly three parts whatever the replacement
    // is.
    std::string parts[3] = {part(compact, 0), part(compact, 1), part(compact, 2)};
    parts[index] = replacement;
    return parts[0] + "." + parts[1] + "." + parts[2];
}

TEST(JwsTest, SignsCompactlyAndVerifiesWithThePublicKeyOnly) {
    const EcJwk key = EcJwk::generate("k");
    // Read back from the public JWK, so the verification below cannot depend on the private key.
    const EcJwk publicKey = EcJwk::fromJson(key.toJson(false));
    const Json payload = {{"sub", "device"}, {"n", 7}};
    const std::string compact = Jws::signEs256(header(), payload, key);

    EXPECT_EQ(part(compact, 0), Base64Url::encode(header().dump()));
    EXPECT_EQ(part(compact, 1), Base64Url::encode(payload.dump()));
    // r and s take 32 bytes each, one after the other, without the DER wrapping that OpenSSL uses
    // for ECDSA signatures.
    EXPECT_EQ(Base64Url::decode(part(compact, 2)).size(), 64u);
    EXPECT_TRUE(Jws::verifyEs256(compact, publicKey));

    const JwsParts parts = Jws::decode(compact);
    EXPECT_EQ(parts.header, header());
    EXPECT_EQ(parts.payload, payload);
    EXPECT_EQ(parts.signature.size(), 64u);
    // The signature covers the first two parts and the dot between them, so the signing input ends
    // before the last dot.
    EXPECT_EQ(parts.signingInput, compact.substr(0, compact.rfind('.')));
}

// r and s shorter than 32 bytes come up once in 128 signatures each; signing until both have
// been seen shows that the left-padding survives our own round trip (the jwcrypto test below
// shows that it is what others expect).
TEST(JwsTest, SignaturesWithShortROrSVerify) {
    const EcJwk key = EcJwk::generate("k");
    bool shortR = false;
    bool shortS = false;
    // The payload changes with i, so each round signs a different message. The bound ends the loop
    // if a short value never comes up, and the final check then fails.
    for (int i = 0; i < 5000 && !(shortR && shortS); ++i) {
        const std::string compact = Jws::signEs256(header(), {{"i", i}}, key);
        const auto signature = Base64Url::decode(part(compact, 2));
        ASSERT_EQ(signature.size(), 64u);
        // Byte 0 is the first of r and byte 32 the first of s. A zero there means that the number
        // fits in 31 bytes and was padded on the left.
        const bool thisShortR = signature[0] == 0;
        const bool thisShortS = signature[32] == 0;
        if (thisShortR || thisShortS) {
            ASSERT_TRUE(Jws::verifyEs256(compact, key)) << i;
        }
        shortR = shortR || thisShortR;
        shortS = shortS || thisShortS;
    }
    EXPECT_TRUE(shortR && shortS);
}

TEST(JwsTest, RefusesTamperedOrForeignSignatures) {
    const EcJwk key = EcJwk::generate("k");
    const std::string compact = Jws::signEs256(header(), {{"amount", 1}}, key);
    const std::string signature = part(compact, 2);
    std::string flipped = signature;
    // The character lies inside the text, where all its six bits carry signature data. The changed
    // text therefore still decodes to 64 bytes, and only the signature check can refuse it.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    // Kept in a variable because the span in the truncation case only points into it.
    const auto raw = Base64Url::decode(signature);

    struct Case {
        const char* name;
        std::string compact;
    };
    const Case cases[] = {
        {"payloadChanged", withPart(compact, 1, Base64Url::encode(Json{{"amount", 1000}}.dump()))},
        {"headerChanged", withPart(compact, 0, Base64Url::encode(Json{{"alg", "ES256"}}.dump()))},
        {"signatureFlipped", withPart(compact, 2, flipped)},
        {"signatureTruncated", withPart(compact, 2, Base64Url::encode(std::span(raw).first(63)))},
        {"derSignature", withPart(compact, 2, Base64Url::encode(std::vector<std::uint8_t>(72, 1)))},
        {"zeroSignature", withPart(compact, 2, Base64Url::encode(std::vector<std::uint8_t>(64, 0)))},
        {"noneAlgorithm", withPart(compact, 0, Base64Url::encode(Json{{"alg", "none"}, {"typ", "JWT"}}.dump()))},
        {"hmacAlgorithm", withPart(compact, 0, Base64Url::encode(Json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()))},
        {"emptySignature", withPart(compact, 2, "")},
        {"twoParts", compact.substr(0, compact.rfind('.'))},
        {"fourParts", compact + ".AA"},
        {"paddedSignature", compact + "=="},
        {"headerNotJson", withPart(compact, 0, Base64Url::encode(std::string("alg=ES256")))},
        {"empty", ""},
    };
    // These cases must yield false and not an exception, even the empty text and the header that
    // is not JSON.
    for (const auto& c : cases)
        EXPECT_FALSE(Jws::verifyEs256(c.compact, key)) << c.name;
    EXPECT_FALSE(Jws::verifyEs256(compact, EcJwk::generate("other"))) << "another key";
}

TEST(JwsTest, DecodeRefusesMalformedInput) {
    const std::string compact = Jws::signEs256(header(), {{"a", 1}}, EcJwk::generate("k"));
    // "[1,2]" is valid JSON but not an object, so well-formed encoding alone is not enough for a
    // payload.
    for (const std::string& text :
         {std::string("a.b"), compact + ".x", withPart(compact, 1, Base64Url::encode(std::string("[1,2]"))),
          withPart(compact, 0, "eyJ=="), withPart(compact, 2, "a b")})
        EXPECT_THROW(Jws::decode(text), platform::IllegalArgumentException) << text;
}

TEST(JwsTest, SigningNeedsAPrivateKeyAndTheEs256Header) {
    const EcJwk key = EcJwk::generate("k");
    const EcJwk publicKey = EcJwk::fromJson(key.toJson(false));
    EXPECT_THROW(Jws::signEs256(header(), {{"a", 1}}, publicKey), platform::IllegalArgumentException);
    // The key is good here and in the next check, so the refusal comes from the header alone:
    // first a different algorithm, then none.
    EXPECT_THROW(Jws::signEs256({{"alg", "RS256"}}, {{"a", 1}}, key), platform::IllegalArgumentException);
    EXPECT_THROW(Jws::signEs256({{"typ", "JWT"}}, {{"a", 1}}, key), platform::IllegalArgumentException);
    EXPECT_THROW(Jws::signEs256(header(), Json::array(), key), platform::IllegalArgumentException);
}

// jwcrypto signs, we verify: the other direction of the interop check in the DPoP signer's tests.
TEST(JwsTest, VerifiesSignaturesMadeByJwcrypto) {
    const auto result = jose_test::runVerifyDpop({"--sign", "300"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto lines = result.lines();
    // One line for the public key and 300 for the tokens.
    ASSERT_EQ(lines.size(), 301u);
    const EcJwk publicKey = EcJwk::parse(lines[0]);
    ASSERT_FALSE(publicKey.hasPrivateKey());
    const EcJwk stranger = EcJwk::generate("stranger");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(Jws::verifyEs256(lines[i], publicKey)) << lines[i];
        EXPECT_EQ(Jws::decode(lines[i]).payload, (Json{{"n", i - 1}}));
        // Guards against a verifier that accepts whatever it is given.
        EXPECT_FALSE(Jws::verifyEs256(lines[i], stranger));
    }
}

}  // namespace
}  // namespace jose
