#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "common/mldsa/MlDsa.h"
#include "common/mldsa/MlDsaVectors.h"

namespace common::mldsa {
namespace {

using test::loadVectors;
using Bytes = std::vector<std::uint8_t>;

ParameterSet setOf(const test::VectorCase& c) {
    const std::string& name = c.text("set");
    if (name == "ML-DSA-44") return ParameterSet::ML_DSA_44;
    if (name == "ML-DSA-87") return ParameterSet::ML_DSA_87;
    throw std::runtime_error(c.where() + ": unknown set " + name);
}

Bytes bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(MlDsaKeyGenTest, PublicKeysFromSeedsMatchCryptography) {
    for (const auto& c : loadVectors("cryptography_vectors.txt")) {
        SCOPED_TRACE(c.where());
        const auto key = MlDsaPrivateKey::fromSeed(setOf(c), c.bytes("seed"));
        EXPECT_EQ(key.publicKey().encoded(), c.bytes("publicKey"));
        EXPECT_EQ(key.publicKey().encoded().size(), publicKeyBytes(setOf(c)));
        EXPECT_EQ(Bytes(key.seed().begin(), key.seed().end()), c.bytes("seed"));
    }
}

TEST(MlDsaVerifyTest, AcceptsCryptographySignaturesAndOnlyForTheirMessageAndContext) {
    for (const auto& c : loadVectors("cryptography_vectors.txt")) {
        SCOPED_TRACE(c.where());
        const auto key = MlDsaPublicKey::decode(setOf(c), c.bytes("publicKey"));
        const Bytes message = c.bytes("message");
        const Bytes context = c.bytes("context");
        const Bytes signature = c.bytes("signature");
        EXPECT_TRUE(key.verify(message, context, signature));

        Bytes otherContext = context;
        if (otherContext.empty())
            otherContext.push_back(0);
        else
            otherContext.back() ^= 1;
        EXPECT_FALSE(key.verify(message, otherContext, signature));
        Bytes otherMessage = message;
        otherMessage.push_back(0);
        EXPECT_FALSE(key.verify(otherMessage, context, signature));
        // Moving bytes between message and context must not verify: the context length is bound.
        if (!context.empty()) {
            Bytes shiftedMessage(context.end() - 1, context.end());
            shiftedMessage.insert(shiftedMessage.end(), message.begin(), message.end());
            EXPECT_FALSE(key.verify(shiftedMessage, Bytes(context.begin(), context.end() - 1), signature));
        }
    }
}

TEST(MlDsaSignTest, DeterministicSignaturesEqualTheCommittedOnes) {
    for (const auto& c : loadVectors("our_signatures.txt")) {
        SCOPED_TRACE(c.where());
        const auto key = MlDsaPrivateKey::fromSeed(setOf(c), c.bytes("seed"));
        EXPECT_EQ(key.publicKey().encoded(), c.bytes("publicKey"));
        const Bytes signature = key.signDeterministic(c.bytes("message"), c.bytes("context"));
        EXPECT_EQ(test::toHex(signature), c.text("signature"));
        EXPECT_TRUE(key.publicKey().verify(c.bytes("message"), c.bytes("context"), signature));
    }
}

// Regenerates our_signatures.txt from the keys and messages of cryptography_vectors.txt; run by
// hand, then confirm with `make_fixtures.py check` that the independent implementation agrees.
TEST(MlDsaSignTest, DISABLED_WriteOurSignatures) {
    std::ofstream out(test::dataPath("our_signatures.txt"));
    out << "# Deterministic signatures made by our ML-DSA, over the seeds, messages and contexts of\n"
           "# cryptography_vectors.txt. Checked by make_fixtures.py check.\n";
    for (const auto& c : loadVectors("cryptography_vectors.txt")) {
        const auto key = MlDsaPrivateKey::fromSeed(setOf(c), c.bytes("seed"));
        out << "\nset = " << c.text("set") << "\nseed = " << c.text("seed")
            << "\npublicKey = " << test::toHex(key.publicKey().encoded()) << "\nmessage = " << c.text("message")
            << "\ncontext = " << c.text("context")
            << "\nsignature = " << test::toHex(key.signDeterministic(c.bytes("message"), c.bytes("context"))) << "\n";
    }
    ASSERT_TRUE(out.good());
}

// ---- hostile signatures ----

struct Layout {
    std::size_t cTilde;
    std::size_t z;
    std::size_t omega;
    std::size_t k;
};

Layout layoutOf(ParameterSet set) {
    return set == ParameterSet::ML_DSA_44 ? Layout{32, 4 * 32 * 18, 80, 4} : Layout{64, 7 * 32 * 20, 75, 8};
}

struct Fixture {
    MlDsaPublicKey key;
    Bytes message;
    Bytes context;
    Bytes signature;
    Layout layout;
    std::size_t hintStart() const { return layout.cTilde + layout.z; }
    std::size_t hintsUsed() const { return signature[hintStart() + layout.omega + layout.k - 1]; }
    std::size_t count(std::size_t i) const { return signature[hintStart() + layout.omega + i]; }
};

// The signature with the most hints of each set among the committed ones, so that every part of
// the hint section has something in it to damage.
Fixture fixtureFor(ParameterSet set) {
    std::optional<Fixture> best;
    for (const auto& c : loadVectors("cryptography_vectors.txt")) {
        if (setOf(c) != set) continue;
        Fixture f{MlDsaPublicKey::decode(set, c.bytes("publicKey")), c.bytes("message"), c.bytes("context"),
                  c.bytes("signature"), layoutOf(set)};
        if (!best || f.hintsUsed() > best->hintsUsed()) best = std::move(f);
    }
    if (!best) throw std::runtime_error("no fixture for the set");
    return *best;
}

struct Tamper {
    const char* name;
    // Changes the signature; returns false when this fixture offers nothing to change.
    bool (*apply)(const Fixture&, Bytes&);
};

const Tamper TAMPERS[] = {
    {"first c-tilde bit", [](const Fixture&, Bytes& s) { return s[0] ^= 1, true; }},
    {"last c-tilde bit", [](const Fixture& f, Bytes& s) { return s[f.layout.cTilde - 1] ^= 0x80, true; }},
    {"first z byte", [](const Fixture& f, Bytes& s) { return s[f.layout.cTilde] ^= 1, true; }},
    {"middle z byte", [](const Fixture& f, Bytes& s) { return s[f.layout.cTilde + f.layout.z / 2] ^= 0x10, true; }},
    {"last z byte", [](const Fixture& f, Bytes& s) { return s[f.hintStart() - 1] ^= 0x80, true; }},
    {"z coefficient at gamma1",
     [](const Fixture& f, Bytes& s) {
         // Encoded value 0 means gamma1 itself, outside the range a signer can produce.
         s[f.layout.cTilde] = 0;
         s[f.layout.cTilde + 1] = 0;
         s[f.layout.cTilde + 2] &= 0xfc;
         return true;
     }},
    {"first hint index", [](const Fixture& f, Bytes& s) { return s[f.hintStart()] ^= 1, true; }},
    {"last hint count",
     [](const Fixture& f, Bytes& s) { return s[f.hintStart() + f.layout.omega + f.layout.k - 1] ^= 1, true; }},
    {"hint count above omega",
     [](const Fixture& f, Bytes& s) {
         return s[f.hintStart() + f.layout.omega + f.layout.k - 1] = static_cast<std::uint8_t>(f.layout.omega + 1),
                                                                true;
     }},
    {"hint counts decreasing",
     [](const Fixture& f, Bytes& s) {
         for (std::size_t i = 1; i < f.layout.k; ++i)
             if (f.count(i - 1) > 0) return s[f.hintStart() + f.layout.omega + i] = 0, true;
         return false;
     }},
    // The rest keep the set of hints the same, so only a strict decoder refuses them.
    {"non-zero unused hint byte",
     [](const Fixture& f, Bytes& s) {
         if (f.hintsUsed() >= f.layout.omega) return false;
         return s[f.hintStart() + f.hintsUsed()] = 1, true;
     }},
    {"non-zero last unused hint byte",
     [](const Fixture& f, Bytes& s) {
         if (f.hintsUsed() >= f.layout.omega) return false;
         return s[f.hintStart() + f.layout.omega - 1] = 0xff, true;
     }},
    {"hint indices swapped",
     [](const Fixture& f, Bytes& s) {
         for (std::size_t i = 0, first = 0; i < f.layout.k; first = f.count(i++))
             if (f.count(i) - first >= 2)
                 return std::swap(s[f.hintStart() + first], s[f.hintStart() + first + 1]), true;
         return false;
     }},
    {"hint index repeated",
     [](const Fixture& f, Bytes& s) {
         // Repeat the first polynomial's last index, shifting the rest up and every count by one.
         if (f.hintsUsed() >= f.layout.omega) return false;
         for (std::size_t i = 0; i < f.layout.k; ++i) {
             if (f.count(i) == 0) continue;
             const std::size_t at = f.hintStart() + f.count(i);
             s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), s[at - 1]);
             s.erase(s.begin() + static_cast<std::ptrdiff_t>(f.hintStart() + f.layout.omega));
             for (std::size_t j = i; j < f.layout.k; ++j)
                 ++s[f.hintStart() + f.layout.omega + j];
             return true;
         }
         return false;
     }},
    {"one byte appended", [](const Fixture&, Bytes& s) { return s.push_back(0), true; }},
    {"last byte removed", [](const Fixture&, Bytes& s) { return s.pop_back(), true; }},
    {"emptied", [](const Fixture&, Bytes& s) { return s.clear(), true; }},
};

class MlDsaTamperTest : public ::testing::TestWithParam<ParameterSet> {};

TEST_P(MlDsaTamperTest, EveryDamagedSignatureFails) {
    const Fixture f = fixtureFor(GetParam());
    ASSERT_TRUE(f.key.verify(f.message, f.context, f.signature));
    for (const Tamper& t : TAMPERS) {
        SCOPED_TRACE(t.name);
        Bytes damaged = f.signature;
        ASSERT_TRUE(t.apply(f, damaged)) << "the fixture has nothing for this change";
        ASSERT_NE(damaged, f.signature);
        EXPECT_FALSE(f.key.verify(f.message, f.context, damaged));
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, MlDsaTamperTest, ::testing::Values(ParameterSet::ML_DSA_44, ParameterSet::ML_DSA_87),
                         [](const auto& info) {
                             return info.param == ParameterSet::ML_DSA_44 ? "MlDsa44" : "MlDsa87";
                         });

// ---- our own signing ----

class MlDsaRoundTripTest : public ::testing::TestWithParam<ParameterSet> {};

TEST_P(MlDsaRoundTripTest, HedgedAndDeterministicSignaturesVerify) {
    const auto key = MlDsaPrivateKey::generate(GetParam());
    const auto other = MlDsaPrivateKey::generate(GetParam());
    ASSERT_NE(key.publicKey(), other.publicKey());
    const Bytes message = bytesOf("round trip");
    const Bytes context(255, 0x5a);

    const Bytes first = key.sign(message, context);
    const Bytes second = key.sign(message, context);
    EXPECT_EQ(first.size(), signatureBytes(GetParam()));
    EXPECT_NE(first, second);  // fresh randomness each time
    EXPECT_TRUE(key.publicKey().verify(message, context, first));
    EXPECT_TRUE(key.publicKey().verify(message, context, second));
    EXPECT_FALSE(other.publicKey().verify(message, context, first));
    EXPECT_FALSE(key.publicKey().verify(message, {}, first));

    const Bytes deterministic = key.signDeterministic(message, {});
    EXPECT_EQ(key.signDeterministic(message, {}), deterministic);
    EXPECT_TRUE(key.publicKey().verify(message, {}, deterministic));

    // A copy, and a key rebuilt from the seed, are the same key.
    const MlDsaPrivateKey copy = key;
    EXPECT_EQ(copy.signDeterministic(message, {}), deterministic);
    auto rebuilt = MlDsaPrivateKey::fromSeed(GetParam(), key.seed());
    EXPECT_EQ(rebuilt.publicKey(), key.publicKey());
    EXPECT_EQ(rebuilt.signDeterministic(message, {}), deterministic);
    const MlDsaPrivateKey moved = std::move(rebuilt);
    EXPECT_EQ(moved.signDeterministic(message, {}), deterministic);
}

TEST_P(MlDsaRoundTripTest, RefusesMalformedCallerInput) {
    const auto set = GetParam();
    const auto key = MlDsaPrivateKey::fromSeed(set, Bytes(SEED_BYTES, 7));
    const Bytes message = bytesOf("m");
    const Bytes longContext(256, 1);
    EXPECT_THROW(key.sign(message, longContext), MlDsaException);
    EXPECT_THROW(key.signDeterministic(message, longContext), MlDsaException);
    EXPECT_THROW((void)key.publicKey().verify(message, longContext, key.signDeterministic(message, {})),
                 MlDsaException);

    for (std::size_t size : {std::size_t{0}, SEED_BYTES - 1, SEED_BYTES + 1})
        EXPECT_THROW(MlDsaPrivateKey::fromSeed(set, Bytes(size, 1)), MlDsaException) << size;
    const std::size_t pk = publicKeyBytes(set);
    for (std::size_t size : {std::size_t{0}, pk - 1, pk + 1})
        EXPECT_THROW(MlDsaPublicKey::decode(set, Bytes(size, 1)), MlDsaException) << size;

    // The other set's signature length is simply not a signature.
    const auto otherSet = set == ParameterSet::ML_DSA_44 ? ParameterSet::ML_DSA_87 : ParameterSet::ML_DSA_44;
    const auto otherKey = MlDsaPrivateKey::fromSeed(otherSet, Bytes(SEED_BYTES, 7));
    EXPECT_FALSE(key.publicKey().verify(message, {}, otherKey.signDeterministic(message, {})));
}

INSTANTIATE_TEST_SUITE_P(Sets, MlDsaRoundTripTest, ::testing::Values(ParameterSet::ML_DSA_44, ParameterSet::ML_DSA_87),
                         [](const auto& info) {
                             return info.param == ParameterSet::ML_DSA_44 ? "MlDsa44" : "MlDsa87";
                         });

}  // namespace
}  // namespace common::mldsa
