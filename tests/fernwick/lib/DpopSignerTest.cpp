/*
 * Checks the proofs, key export and key import of DpopSigner. Proofs come from createProof and are
 * taken apart with jose::Jws::decode to compare header and claims. Signatures are checked with
 * verifyEs256 and, for the bulk and forgery tests, with an outside verifier reached through
 * jose_test::runVerifyDpop. The static helpers normalizeHtu and computeAth are run over tables of
 * named cases, and the private JWK text is tested by a round trip and with damaged copies. No
 * signer is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fernwick/lib/DpopSigner.h"
#include "jose/Base64Url.h"
#include "jose/JoseScript.h"
#include "jose/Jws.h"
#include "platform/Errors.h"

namespace fernwick::lib {
namespace {

using jose::Json;

// Accepts lower-case hex only, with 4 as the version digit and 8, 9, a or b as the variant digit:
// "-4c1a-8f3e-" fits in the middle, "-1c1a-8f3e-" does not. The static keeps the pattern from
// being compiled again on each call.
const std::regex& uuidV4() {
    static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return pattern;
}

// Returns names in the order the object iterates them, so comparing against a vector also checks
// order. The expected "jti, htm, htu, iat" is not alphabetical: a JSON type that sorts its keys
// would give "htm, htu, iat, jti" and fail.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// The cause's message, one level down, or "" when there is none.
std::string causeMessage(const platform::Exception& e) {
    // std::rethrow_exception must not be given a null pointer, so the case without a cause has to
    // return first.
    if (!e.getCause()) return "";
    try {
        // A stored exception can be read only by throwing it again. A cause not derived from
        // std::exception would pass through the handler and fail the calling test.
        std::rethrow_exception(e.getCause());
    } catch (const std::exception& cause) {
        return cause.what();
    }
}

TEST(DpopSignerTest, ProofCarriesThePublicKeyAndTheRequest) {
    const DpopSigner signer = DpopSigner::generate();
    EXPECT_TRUE(std::regex_match(signer.getKeyId(), uuidV4())) << signer.getKeyId();

    // Both bounds are floored because iat holds whole seconds. Unfloored, a start at 100.7 s would
    // be greater than a correct iat of 100 and the test would fail at random.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::string proof = signer.createProof("post", "https://localhost:8443/oauth2/token?a=1#b", std::nullopt);
    const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const jose::JwsParts parts = jose::Jws::decode(proof);

    EXPECT_EQ(parts.header["typ"], "dpop+jwt");
    EXPECT_EQ(parts.header["alg"], "ES256");
    // The key id belongs inside the embedded jwk, not beside it in the header.
    EXPECT_FALSE(parts.header.contains("kid"));
    const Json& jwk = parts.header["jwk"];
    // "d" is the private part of an EC key. A proof travels to the server, so it must carry the
    // public members only.
    EXPECT_FALSE(jwk.contains("d"));
    EXPECT_EQ(jwk["kid"], signer.getKeyId());
    EXPECT_EQ(jwk["kty"], "EC");
    EXPECT_EQ(jwk["crv"], "P-256");
    // The key comes from the proof itself, so this alone shows only that proof and key agree. The
    // kid comparison above links that key to this signer.
    EXPECT_TRUE(jose::Jws::verifyEs256(proof, jose::EcJwk::fromJson(jwk)));

    // Exactly the four claims, in the order the table gives, without a token.
    EXPECT_EQ(keysOf(parts.payload), (std::vector<std::string>{"jti", "htm", "htu", "iat"}));
    EXPECT_EQ(parts.payload["htm"], "POST");
    // The port and path stay while "?a=1#b" is cut off.
    EXPECT_EQ(parts.payload["htu"], "https://localhost:8443/oauth2/token");
    EXPECT_TRUE(std::regex_match(parts.payload["jti"].get<std::string>(), uuidV4()));
    // Stops the test here, since the conversions below would truncate a fractional number or throw
    // on a string.
    ASSERT_TRUE(parts.payload["iat"].is_number_integer());
    EXPECT_GE(parts.payload["iat"].get<std::int64_t>(), before.count());
    EXPECT_LE(parts.payload["iat"].get<std::int64_t>(), after.count());
}

// An absent token, an empty one and one made only of white space are treated alike: the proof has
// no ath claim at all, rather than an empty one or the hash of blanks.
TEST(DpopSignerTest, AthOnlyWithANonBlankAccessToken) {
    const DpopSigner signer = DpopSigner::generate();
    for (const std::optional<std::string>& token :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \t\r\n"}}) {
        const Json payload = jose::Jws::decode(signer.createProof("GET", "https://h/x", token)).payload;
        EXPECT_EQ(keysOf(payload), (std::vector<std::string>{"jti", "htm", "htu", "iat"})) << token.value_or("<none>");
    }
    const Json payload = jose::Jws::decode(signer.createProof("delete", "https://h/x", "tok-123")).payload;
    // With a real token, ath is appended after the four fixed claims, whose order does not change.
    EXPECT_EQ(keysOf(payload), (std::vector<std::string>{"jti", "htm", "htu", "iat", "ath"}));
    EXPECT_EQ(payload["htm"], "DELETE");
    EXPECT_EQ(payload["ath"], DpopSigner::computeAth("tok-123"));
}

// Proofs made within the same second for the same request share htm, htu and iat, so jti is what
// tells them apart. The set drops duplicates: one repeated id would leave 49 entries.
TEST(DpopSignerTest, ProofsMadeTogetherDifferInJti) {
    const DpopSigner signer = DpopSigner::generate();
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i)
        ids.insert(jose::Jws::decode(signer.createProof("POST", "https://h/t", std::nullopt)).payload["jti"]);
    EXPECT_EQ(ids.size(), 50u);
}

// The name becomes the suffix of the generated test's name, where googletest accepts only letters,
// digits and underscores.
struct HtuCase {
    const char* name;
    const char* url;
    const char* htu;
};

class NormalizeHtuTest : public ::testing::TestWithParam<HtuCase> {};

TEST_P(NormalizeHtuTest, CutsBeforeTheFirstQueryOrFragment) {
    EXPECT_EQ(DpopSigner::normalizeHtu(GetParam().url), GetParam().htu);
}

INSTANTIATE_TEST_SUITE_P(Urls, NormalizeHtuTest,
                         ::testing::Values(HtuCase{"queryAndFragment", "https://localhost:8443/oauth2/token?a=1#b",
                                                   "https://localhost:8443/oauth2/token"},
                                           HtuCase{"fragmentBeforeQuery", "https://h/p#frag?x=1", "https://h/p"},
                                           HtuCase{"queryOnly", "https://h/p?x=1?y", "https://h/p"},
                                           HtuCase{"neither", "HTTPS://Host:443/A/b/", "HTTPS://Host:443/A/b/"},
                                           HtuCase{"emptyQuery", "https://h/p?", "https://h/p"},
                                           HtuCase{"empty", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AthCase {
    const char* name;
    std::string token;
    const char* ath;
};

class ComputeAthTest : public ::testing::TestWithParam<AthCase> {};

// A SHA-256 digest is 32 bytes, which gives 43 characters once the single '=' of padding is gone.
// The empty token is hashed like any other here, as leaving out blank tokens is up to createProof.
// In the recipe below, each non-ASCII character becomes one '?', so the last token is hashed as
// "t?k?".
TEST_P(ComputeAthTest, IsBase64UrlOfSha256) {
    EXPECT_EQ(DpopSigner::computeAth(GetParam().token), GetParam().ath);
}

// Values from python3: base64.urlsafe_b64encode(hashlib.sha256(t.encode("ascii", "replace")).digest()).rstrip(b"=").
// The first is RFC 9449 section 7.1's example token and its ath.
INSTANTIATE_TEST_SUITE_P(Tokens, ComputeAthTest,
                         ::testing::Values(AthCase{"rfc9449", "Kz~8mXK1EalYznwH-LC-1fBAo.4Ljp~zsPE_NeO.gxU",
                                                   "fUHyO2r2Z3DZ53EsNrWBb0xWXoaNy59IiKCAqksmQEo"},
                                           AthCase{"empty", "", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
                                           AthCase{"nonAscii", "t\xc3\xa9k\xf0\x9f\x94\x91",
                                                   "0lfAtZMbs3WZjYcRgsIVtYQ9dgCntfioA1HAfedULqY"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DpopSignerTest, PrivateJwkRoundTripsToTheSameSigner) {
    const DpopSigner signer = DpopSigner::generate();
    const std::string text = signer.toPrivateKeyJwkJson();
    const Json jwk = Json::parse(text);
    for (const char* member : {"kty", "crv", "kid", "x", "y", "d"})
        EXPECT_TRUE(jwk.contains(member)) << member;

    const DpopSigner copy = DpopSigner::fromPrivateKeyJwk(text);
    EXPECT_EQ(copy.getKeyId(), signer.getKeyId());
    // Comparing the text, not just the parsed values, also fixes member order and encoding, so
    // exporting an imported key reproduces it exactly.
    EXPECT_EQ(copy.toPrivateKeyJwkJson(), text);
    // A proof of the copy verifies with the original's public key.
    const std::string proof = copy.createProof("GET", "https://h/x", std::nullopt);
    EXPECT_EQ(jose::Jws::decode(proof).header["jwk"],
              jose::Jws::decode(signer.createProof("GET", "https://h/x", std::nullopt)).header["jwk"]);
    EXPECT_TRUE(jose::Jws::verifyEs256(proof, jose::EcJwk::fromJson(Json::parse(text))));
}

// A well-formed key that merely lacks "d" counts as a wrong argument: the exception is thrown
// directly and has no cause. The unreadable texts in the next test give an IllegalStateException
// with the cause attached.
TEST(DpopSignerTest, PublicJwkIsRefusedUnwrapped) {
    Json jwk = Json::parse(DpopSigner::generate().toPrivateKeyJwkJson());
    jwk.erase("d");
    try {
        DpopSigner::fromPrivateKeyJwk(jwk.dump());
        // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
        FAIL();
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "JWK does not contain a private key");
        EXPECT_FALSE(e.getCause());
    }
}

TEST(DpopSignerTest, UnreadableJwksAreRefusedWithTheirCauseButWithoutD) {
    const Json good = Json::parse(DpopSigner::generate().toPrivateKeyJwkJson());
    // Kept so that the cause messages can be searched for the private value.
    const std::string d = good["d"];
    Json otherCurve = good;
    otherCurve["crv"] = "P-384";
    Json noX = good;
    noX.erase("x");
    Json mismatched = good;
    // Pairs one key's private value with another key's x and y. Each member is valid by itself, so
    // only a check that they belong together can refuse this text.
    mismatched["d"] = Json::parse(DpopSigner::generate().toPrivateKeyJwkJson())["d"];
    // Only the closing brace is missing, so a parser reads the whole private value before it
    // fails. An error message that quoted the text read so far would expose it.
    const std::string notJson = "{\"kty\":\"EC\",\"d\":\"" + d + "\"";

    for (const std::string& text :
         {std::string("not json"), notJson, otherCurve.dump(), noX.dump(), mismatched.dump(), std::string("[]")}) {
        try {
            DpopSigner::fromPrivateKeyJwk(text);
            FAIL() << text;
        } catch (const platform::IllegalStateException& e) {
            // The outer message is the same for all six texts; what went wrong is told only by the
            // cause.
            EXPECT_STREQ(e.what(), "Failed to parse DPoP key JWK");
            ASSERT_TRUE(e.getCause());
            EXPECT_EQ(causeMessage(e).find(d), std::string::npos) << causeMessage(e);
        }
    }
}

TEST(DpopSignerTest, SignsFromSeveralThreadsAtOnce) {
    const DpopSigner signer = DpopSigner::generate();
    const jose::EcJwk publicKey = jose::EcJwk::fromJson(jose::Json::parse(signer.toPrivateKeyJwkJson()));
    // Sized before the threads start, because each one holds a reference to its own element and
    // growing the vector would invalidate it. With separate vectors the signer is the only object
    // the threads share, and no lock is needed.
    std::vector<std::vector<std::string>> proofs(4);
    std::vector<std::thread> threads;
    for (auto& mine : proofs)
        threads.emplace_back([&signer, &mine] {
            for (int i = 0; i < 25; ++i)
                mine.push_back(signer.createProof("POST", "https://h/t", "token"));
        });
    // The vectors may be read only after every thread has ended, and a std::thread destroyed while
    // still joinable ends the process.
    for (auto& t : threads)
        t.join();
    std::set<std::string> ids;
    for (const auto& mine : proofs)
        for (const auto& proof : mine) {
            EXPECT_TRUE(jose::Jws::verifyEs256(proof, publicKey));
            ids.insert(jose::Jws::decode(proof).payload["jti"]);
        }
    // 4 threads times 25 proofs; two threads drawing the same jti would lower the count.
    EXPECT_EQ(ids.size(), 100u);
}

// An independent verifier (jwcrypto) checks a thousand proofs: signature with the embedded key,
// typ, alg, the exact claim set, htm, htu, ath and fresh jti. r or s with a leading zero byte
// comes up in about one proof in 64, so a padding fault cannot hide.
TEST(DpopSignerTest, JwcryptoVerifiesOurProofs) {
    const DpopSigner signer = DpopSigner::generate();
    struct Run {
        const char* method;
        const char* url;
        std::optional<std::string> token;
        std::vector<std::string> expected;
    };
    // The first run covers a lower-case method and a query without a token, the second a fragment
    // and a non-ASCII token. The verifier is given the raw token, not a hash computed by the code
    // under test.
    const Run runs[] = {
        {"post",
         "https://localhost:8443/oauth2/token?x=1",
         std::nullopt,
         {"--htm", "POST", "--htu", "https://localhost:8443/oauth2/token"}},
        {"POST",
         "https://h:9443/api/v1/ssh/sign#f",
         "at-\xc3\xa9-token",
         {"--htm", "POST", "--htu", "https://h:9443/api/v1/ssh/sign", "--access-token", "at-\xc3\xa9-token"}},
    };
    for (const auto& run : runs) {
        std::vector<std::string> proofs;
        for (int i = 0; i < 500; ++i)
            proofs.push_back(signer.createProof(run.method, run.url, run.token));
        std::vector<std::string> args = run.expected;
        args.push_back("--kid");
        args.push_back(signer.getKeyId());
        const auto result = jose_test::runVerifyDpop(args, proofs);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        // The count shows that the whole batch was read; an exit code of 0 alone would not.
        EXPECT_EQ(result.out, "ok 500\n");
    }
}

// The verifier must be able to fail: a proof with a changed claim is caught.
TEST(DpopSignerTest, JwcryptoCheckRefusesAForgedProof) {
    const DpopSigner signer = DpopSigner::generate();
    const std::string proof = signer.createProof("POST", "https://h/t", std::nullopt);
    jose::JwsParts parts = jose::Jws::decode(proof);
    parts.payload["htu"] = "https://h/t";
    // The method is the one claim that changes, since htu is set to the value it already holds.
    parts.payload["htm"] = "GET";
    // Keeps the original header and signature around the new payload: "h.p.s" becomes "h." plus
    // the new payload plus ".s". The last piece starts at the final dot, so it brings its own
    // separator.
    const std::string forged = proof.substr(0, proof.find('.')) + "." + jose::Base64Url::encode(parts.payload.dump()) +
                               proof.substr(proof.rfind('.'));
    // The arguments ask for the forged method, GET, so the htm check has nothing to object to and
    // the signature has to be what fails.
    const auto result = jose_test::runVerifyDpop({"--htm", "GET", "--htu", "https://h/t"}, {forged});
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    // Python also exits with 1 on an uncaught error, so the exit code is not enough: the output
    // must name the signature failure.
    EXPECT_NE(result.out.find("InvalidJWSSignature"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace fernwick::lib
