/*
 * Checks that base64url text is written without padding, read back to the same bytes, and refused
 * when it is not in strict form. Fixed vectors and a sweep over lengths cover the accepted side,
 * and a table of faulty texts covers the refusals, whose messages must not repeat the input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jose/Base64Url.h"
#include "platform/Errors.h"

namespace jose {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// One vector, used in both directions. In "urlAlphabet" the bytes fb ff bf split into the six-bit
// values 62, 63, 62, 63, which are the two characters that differ from plain base64.
struct EncodeCase {
    const char* name;
    Bytes bytes;
    std::string text;
};

class Base64UrlEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Base64UrlEncodeTest, EncodesWithoutPaddingAndDecodesBack) {
    const auto& c = GetParam();
    EXPECT_EQ(Base64Url::encode(c.bytes), c.text);
    EXPECT_EQ(Base64Url::decode(c.text), c.bytes);
}

// RFC 4648 section 10 with the padding dropped, and the two characters where the URL alphabet differs.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Base64UrlEncodeTest,
    ::testing::Values(EncodeCase{"empty", {}, ""}, EncodeCase{"f", bytesOf("f"), "Zg"},
                      EncodeCase{"fo", bytesOf("fo"), "Zm8"}, EncodeCase{"foo", bytesOf("foo"), "Zm9v"},
                      EncodeCase{"foob", bytesOf("foob"), "Zm9vYg"}, EncodeCase{"fooba", bytesOf("fooba"), "Zm9vYmE"},
                      EncodeCase{"foobar", bytesOf("foobar"), "Zm9vYmFy"},
                      EncodeCase{"urlAlphabet", {0xfb, 0xff, 0xbf}, "-_-_"}, EncodeCase{"zeros", {0x00, 0x00}, "AAA"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64UrlTest, RoundTripsEveryLengthUpToOneHundred) {
    // The range covers each remainder of the length modulo 3, and so a last group of one, two or
    // three bytes, as well as empty input.
    for (std::size_t n = 0; n <= 100; ++n) {
        Bytes bytes(n);
        // The factor 37 is odd, so no byte value repeats within one array, and adding n makes the
        // arrays start differently. For n = 100 and i = 99 the sum is 3763, stored as 179.
        for (std::size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
        const std::string text = Base64Url::encode(bytes);
        EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << n;
        EXPECT_EQ(Base64Url::decode(text), bytes) << n;
    }
}

struct RefusedCase {
    const char* name;
    std::string text;
};

class Base64UrlRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Base64UrlRefusedTest, RefusesWithoutQuotingTheText) {
    try {
        Base64Url::decode(GetParam().text);
        FAIL() << "accepted " << GetParam().text;
    } catch (const platform::IllegalArgumentException& e) {
        // The text may be a private key's "d": the message gives a position at most.
        if (GetParam().text.size() > 2) {
            // The size test leaves out "Zh", since two letters could turn up in a message by
            // chance.
            EXPECT_EQ(std::string(e.what()).find(GetParam().text), std::string::npos);
        }
    }
}

// "Zm9vY" leaves a single character, six bits, which is too few for a byte. In "Zh" the h is
// 100001 in binary and its low four bits belong to no byte, so they must be zero, as in "Zg". The
// "nul" case passes its length because the string would otherwise end at the zero.
INSTANTIATE_TEST_SUITE_P(Strict, Base64UrlRefusedTest,
                         ::testing::Values(RefusedCase{"padding", "Zg=="}, RefusedCase{"singlePad", "Zm8="},
                                           RefusedCase{"space", "Zm9v Yg"}, RefusedCase{"newline", "Zm9v\nYg"},
                                           RefusedCase{"tab", "\tZm9v"}, RefusedCase{"plus", "Zm+v"},
                                           RefusedCase{"slash", "Zm/v"}, RefusedCase{"dot", "Zm9v.Yg"},
                                           RefusedCase{"nul", std::string("Zm\0v", 4)},
                                           RefusedCase{"highByte", "Zm\xc3\xa9v"}, RefusedCase{"oneCharGroup", "Zm9vY"},
                                           RefusedCase{"trailingBitsOneByte", "Zh"},
                                           RefusedCase{"trailingBitsTwoBytes", "Zm9"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jose
