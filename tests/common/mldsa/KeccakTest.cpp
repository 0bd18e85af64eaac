#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "common/mldsa/Keccak.h"
#include "common/mldsa/MlDsaVectors.h"

namespace common::mldsa {
namespace {

using test::loadVectors;

Shake::Variant variantOf(const test::VectorCase& c) {
    return c.text("variant") == "SHAKE128" ? Shake::Variant::SHAKE128 : Shake::Variant::SHAKE256;
}

TEST(ShakeTest, MatchesKnownAnswersInOnePiece) {
    for (const auto& c : loadVectors("shake_vectors.txt")) {
        SCOPED_TRACE(c.where());
        const auto expected = c.bytes("out");
        Shake shake(variantOf(c));
        shake.absorb(c.bytes("in"));
        std::vector<std::uint8_t> out(expected.size());
        shake.squeeze(out);
        EXPECT_EQ(out, expected);
    }
}

// Pieces of uneven sizes put block boundaries in the middle of a piece, at its edge and inside a
// run of single bytes, on both the absorbing and the squeezing side.
TEST(ShakeTest, MatchesKnownAnswersInPieces) {
    const std::vector<std::size_t> pieces = {1, 2, 5, 64, 1, 130, 3};
    for (const auto& c : loadVectors("shake_vectors.txt")) {
        SCOPED_TRACE(c.where());
        const auto input = c.bytes("in");
        const auto expected = c.bytes("out");
        Shake shake(variantOf(c));
        for (std::size_t at = 0, p = 0; at < input.size(); ++p) {
            const std::size_t n = std::min(pieces[p % pieces.size()], input.size() - at);
            shake.absorb(std::span(input).subspan(at, n));
            at += n;
        }
        std::vector<std::uint8_t> out(expected.size());
        for (std::size_t at = 0, p = 3; at < out.size(); ++p) {
            const std::size_t n = std::min(pieces[p % pieces.size()], out.size() - at);
            shake.squeeze(std::span(out).subspan(at, n));
            at += n;
        }
        EXPECT_EQ(out, expected);
    }
}

TEST(ShakeTest, RefusesInputAfterOutputUntilReset) {
    const auto cases = loadVectors("shake_vectors.txt");
    const auto& abc = *std::find_if(cases.begin(), cases.end(), [](const auto& c) {
        return c.text("in") == "616263" && c.text("variant") == "SHAKE256";
    });
    Shake shake(Shake::Variant::SHAKE256);
    shake.absorb(std::vector<std::uint8_t>{'x', 'y'});
    std::array<std::uint8_t, 4> ignored;
    shake.squeeze(ignored);
    EXPECT_THROW(shake.absorb(abc.bytes("in")), std::logic_error);

    shake.reset();
    shake.absorb(abc.bytes("in"));
    std::vector<std::uint8_t> out(abc.bytes("out").size());
    shake.squeeze(out);
    EXPECT_EQ(out, abc.bytes("out"));
}

}  // namespace
}  // namespace common::mldsa
