#include <gtest/gtest.h>

#include "common/util/FormEncoding.h"

namespace common::util::test {
namespace {

TEST(FormEncodingTest, EncodesLikeAnHtmlForm) {
    EXPECT_EQ(formEncode("a b+c&d=e/f?g#h%"), "a+b%2Bc%26d%3De%2Ff%3Fg%23h%25");
    EXPECT_EQ(formEncode("AZaz09.-*_~"), "AZaz09.-*_%7E");
    EXPECT_EQ(formEncode("\xc3\xa9"), "%C3%A9");
}

TEST(FormEncodingTest, DecodesAndKeepsMalformedEscapes) {
    EXPECT_EQ(formDecode("a+b%2Bc%c3%A9"), "a b+c\xc3\xa9");
    EXPECT_EQ(formDecode("100%"), "100%");
    EXPECT_EQ(formDecode("%zz%4"), "%zz%4");
    for (std::string text : {"state with spaces", "x=1&y=2", "\xe2\x9c\x93"})
        EXPECT_EQ(formDecode(formEncode(text)), text);
}

TEST(FormEncodingTest, ParsesPairsInOrder) {
    FormParameters parameters = parseForm("a=1&&b&c=x%3Dy&a=2");
    FormParameters expected{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"a", "2"}};
    EXPECT_EQ(parameters, expected);
    EXPECT_EQ(firstParameter(parameters, "a"), "1");
    EXPECT_EQ(firstParameter(parameters, "missing"), std::nullopt);
    EXPECT_TRUE(parseForm("").empty());
}

}  // namespace
}  // namespace common::util::test
