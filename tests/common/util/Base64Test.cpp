#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/util/Base64.h"
#include "platform/Errors.h"

namespace common::util {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string textOf(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Decodes while capturing standard error, so failure lines can be checked exactly.
struct Decoded {
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string stderrText;
};

Decoded decodeCapturing(std::string_view text) {
    ::testing::internal::CaptureStderr();
    auto bytes = Base64::decode(text);
    return {std::move(bytes), ::testing::internal::GetCapturedStderr()};
}

TEST(Base64Test, EncodesRfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Base64::encodeBytes(bytesOf(plain), true), encoded) << plain;
        EXPECT_EQ(Base64::encodeBytes(bytesOf(plain), false), encoded) << plain;
        auto decoded = decodeCapturing(encoded);
        ASSERT_TRUE(decoded.bytes.has_value()) << encoded;
        EXPECT_EQ(textOf(*decoded.bytes), plain);
        EXPECT_EQ(decoded.stderrText, "");
    }
    // Every byte value survives, high ones included.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(Base64::decode(Base64::encodeBytes(all, true)), all);
}

TEST(Base64Test, EncodesAndDecodesARange) {
    const auto source = bytesOf("xxfooyy");
    EXPECT_EQ(Base64::encodeBytes(source, 2, 3, true), "Zm9v");
    const auto text = bytesOf("??Zm9v??");
    EXPECT_EQ(Base64::decode(text, 2, 4), bytesOf("foo"));
    EXPECT_THROW(Base64::encodeBytes(source, 5, 3, true), platform::IndexOutOfBoundsException);
    EXPECT_THROW(Base64::decode(text, 9, 0), platform::IndexOutOfBoundsException);
}

TEST(Base64Test, BreaksLinesAfterEvery48Bytes) {
    std::vector<std::uint8_t> data(200);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto encode = [&](std::size_t n) {
        return Base64::encodeBytes(std::span<const std::uint8_t>(data).first(n), false);
    };

    const std::string exact = encode(48);
    ASSERT_EQ(exact.size(), 66u);
    EXPECT_EQ(exact.substr(64), "\r\n");
    EXPECT_EQ(exact.find('='), std::string::npos);

    const std::string oneMore = encode(49);
    ASSERT_EQ(oneMore.size(), 70u);
    EXPECT_EQ(oneMore.substr(64, 2), "\r\n");
    EXPECT_EQ(oneMore.substr(68), "==");

    const std::string oneLess = encode(47);
    ASSERT_EQ(oneLess.size(), 64u);
    EXPECT_EQ(oneLess.back(), '=');
    EXPECT_EQ(oneLess.find('\r'), std::string::npos);

    const std::string twoLines = encode(96);
    EXPECT_EQ(twoLines.size(), 132u);
    EXPECT_EQ(twoLines.substr(64, 2), "\r\n");
    EXPECT_EQ(twoLines.substr(130), "\r\n");

    EXPECT_EQ(Base64::encodeBytes(std::span<const std::uint8_t>(data).first(96), true).find('\r'), std::string::npos);
}

TEST(Base64Test, DecodesLeniently) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"white space skipped", "Zm9v\r\nYmFy", "foobar"},
        {"tabs and spaces", " Zm\t9v Ym\nFy ", "foobar"},
        {"stops after padding", "Zg==Zm9v", "f"},
        {"stops after one pad", "Zm8=!!!!", "fo"},
        {"incomplete quartet dropped", "Zm9vYm", "foo"},
        {"lone characters dropped", "Z", ""},
        {"high bit ignored for alphabet", "Zm9v\xd9\xed\xc6\xf9", "foobar"},
        {"pad in third place decodes one byte", "Zm=v", "f"},
    };
    for (const Case& c : cases) {
        auto decoded = decodeCapturing(c.text);
        ASSERT_TRUE(decoded.bytes.has_value()) << c.name;
        EXPECT_EQ(textOf(*decoded.bytes), c.expected) << c.name;
        EXPECT_EQ(decoded.stderrText, "") << c.name;
    }
}

// The decoder refuses a bad character without writing anything: the text may be part of a key file.
TEST(Base64Test, RefusesInvalidCharactersSilently) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"exclamation mark", "Zm9v!"}, {"accented letter", "Zm9v\xc3\xa9"},  {"delete", "Zm\x7f"},
        {"high delete", "\xff"},       {"after white space", "Zm9v\r\n  -"}, {"nul", std::string("Zm\0v", 4)},
    };
    for (const Case& c : cases) {
        auto decoded = decodeCapturing(c.text);
        EXPECT_FALSE(decoded.bytes.has_value()) << c.name;
        EXPECT_EQ(decoded.stderrText, "") << c.name;
    }
    const auto source = bytesOf("xxZm9v!");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Base64::decode(source, 2, 5).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Independent check against coreutils base64 on random inputs of every length up to 200.
class Base64CoreutilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("base64-test-" + std::to_string(std::random_device{}()) + "-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::string readText(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    static std::string crlfToLf(const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out.push_back(text[i]);
        return out;
    }

    std::filesystem::path dir_;
};

TEST_F(Base64CoreutilsTest, MatchesBase64Tool) {
    ASSERT_EQ(std::system("command -v base64 > /dev/null 2>&1"), 0) << "coreutils base64 is required for this test";

    std::mt19937 random(12345);
    std::vector<std::vector<std::uint8_t>> inputs;
    for (int length = 0; length <= 200; ++length) {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(length));
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());
        std::ofstream(dir_ / ("in_" + std::to_string(length) + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        inputs.push_back(std::move(data));
    }
    const std::string script = "cd '" + dir_.string() +
                               "' && for f in in_*.bin; do base64 -w 64 \"$f\" > \"${f%.bin}.w64\" && "
                               "base64 -w 0 \"$f\" > \"${f%.bin}.w0\" || exit 1; done";
    ASSERT_EQ(std::system(script.c_str()), 0) << script;

    for (std::size_t length = 0; length < inputs.size(); ++length) {
        const auto& data = inputs[length];
        const std::string stem = "in_" + std::to_string(length);
        const std::string expectedFlat = readText(dir_ / (stem + ".w0"));
        std::string expectedLines = readText(dir_ / (stem + ".w64"));

        EXPECT_EQ(Base64::encodeBytes(data, true), expectedFlat) << "length " << length;

        // The tool always ends with a line feed; ours ends with a separator only after a full line.
        std::string ours = crlfToLf(Base64::encodeBytes(data, false));
        if (!ours.empty() && ours.back() == '\n') ours.pop_back();
        if (!expectedLines.empty() && expectedLines.back() == '\n') expectedLines.pop_back();
        EXPECT_EQ(ours, expectedLines) << "length " << length;

        EXPECT_EQ(Base64::decode(readText(dir_ / (stem + ".w64"))), data) << "length " << length;
    }
}

TEST(Base64StrictTest, TakesPaddedAndUnpaddedTextAndRefusesEverythingElse) {
    for (const auto& [text, bytes] : std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                                                      {"AAE=", std::string("\0\1", 2)},
                                                                                      {"AAE", std::string("\0\1", 2)},
                                                                                      {"Zm9vYg==", "foob"},
                                                                                      {"Zm9vYg", "foob"},
                                                                                      {"Zm9vYmFy", "foobar"},
                                                                                      {"+/8=", "\xfb\xff"}}) {
        const auto decoded = Base64::decodeStrict(text);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), bytes) << text;
    }
    for (const char* bad : {"AA E=", "AAE=\n", "Zm9v\r\nYmFy", "A", "AAAAA", "AA=", "AA===", "A-B_", "AAE=AA"})
        EXPECT_THROW(Base64::decodeStrict(bad), platform::IllegalArgumentException) << bad;
}

}  // namespace
}  // namespace common::util
