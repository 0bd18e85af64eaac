// The armoured Base64 container and the RFC 4716 public key file, against ssh-keygen's export
// and import and puttygen's public key files.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/publickey/KeyFileTestSupport.h"
#include "common/publickey/OpenSSHPublicKeyFile.h"
#include "common/publickey/SECSHPublicKeyFile.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace common::publickey::test {
namespace {

// Opens the container's reading and header writing to the tests.
class Armour : public Base64EncodedFileFormat {
public:
    Armour() : Base64EncodedFileFormat("---- BEGIN TEST ----", "---- END TEST ----") {}
    using Base64EncodedFileFormat::getKeyBlob;
    using Base64EncodedFileFormat::setHeaderValue;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void expectLinesWithin72Bytes(const std::string& text) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    for (const auto& line : linesOf(text))
        EXPECT_LE(line.size(), 72u) << line;
}

std::vector<std::uint8_t> blobOfLine(const std::string& line) {
    std::istringstream in(line);
    std::string algorithm, blob;
    in >> algorithm >> blob;
    return *common::util::Base64::decode(blob);
}

struct KeyType {
    const char* name;
    const char* type;
    int bits;
    friend void PrintTo(const KeyType& c, std::ostream* os) { *os << c.name; }
};

class Rfc4716KeygenTest : public ::testing::TestWithParam<KeyType> {
protected:
    void SetUp() override {
        ToolDir::requireTool("ssh-keygen");
        ToolDir::requireTool("puttygen");
        KeyFileTestManager::ensureInstalled();
    }
};

TEST_P(Rfc4716KeygenTest, ReadsSshKeygenExportsAndSshKeygenImportsOurs) {
    const KeyType& type = GetParam();
    ToolDir dir;
    std::string generate = std::string("ssh-keygen -q -t ") + type.type + " -N '' -C me@host -f key";
    if (type.bits > 0) generate += " -b " + std::to_string(type.bits);
    dir.mustRun(generate);
    const auto expectedBlob = blobOfLine(dir.read("key.pub"));

    const std::string exported = dir.mustRun("ssh-keygen -e -m RFC4716 -f key.pub");
    ASSERT_TRUE(
        Base64EncodedFileFormat::isFormatted(bytesOf(exported), SECSHPublicKeyFile::BEGIN, SECSHPublicKeyFile::END));
    SECSHPublicKeyFile theirs(bytesOf(exported));
    EXPECT_EQ(theirs.toPublicKey()->getEncoded(), expectedBlob);
    ASSERT_TRUE(theirs.getComment());
    EXPECT_EQ(theirs.getComment()->front(), '"');  // the quotes stay part of the value
    EXPECT_FALSE(theirs.getOptions());
    expectLinesWithin72Bytes(theirs.toString());

    // Our file of the key: lines within 72 bytes, imported by ssh-keygen to the same key.
    auto key = theirs.toPublicKey();
    const std::string comment = "a comment long enough to need a continuation line, since RFC 4716 lines are short";
    SECSHPublicKeyFile ours(*key, comment);
    const std::string written = textOf(ours.getFormattedKey());
    expectLinesWithin72Bytes(written);
    dir.write("ours.pub", written);
    const std::string imported = dir.mustRun("ssh-keygen -i -m RFC4716 -f ours.pub");
    EXPECT_EQ(blobOfLine(imported), expectedBlob);

    SECSHPublicKeyFile again(bytesOf(written));
    EXPECT_EQ(again.getComment(), comment);
    EXPECT_EQ(again.toPublicKey()->getEncoded(), expectedBlob);
    EXPECT_EQ(textOf(again.getFormattedKey()), written);

    // puttygen's RFC 4716 file of the same key.
    dir.mustRun("puttygen key -O public -o putty.pub");
    SECSHPublicKeyFile putty(dir.readBytes("putty.pub"));
    EXPECT_EQ(putty.toPublicKey()->getEncoded(), expectedBlob);
    EXPECT_EQ(putty.getComment(), "\"me@host\"");
}

INSTANTIATE_TEST_SUITE_P(Types, Rfc4716KeygenTest,
                         ::testing::Values(KeyType{"rsa4096", "rsa", 4096}, KeyType{"dsa", "dsa", 0},
                                           KeyType{"ecdsa256", "ecdsa", 256}, KeyType{"ecdsa521", "ecdsa", 521},
                                           KeyType{"ed25519", "ed25519", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class ArmourTest : public ::testing::Test {
protected:
    void SetUp() override { KeyFileTestManager::ensureInstalled(); }

    static std::string readFailure(const std::string& text) {
        Armour armour;
        try {
            armour.getKeyBlob(bytesOf(text));
        } catch (const platform::IOException& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(ArmourTest, ReadsHeadersContinuationsAndBody) {
    Armour armour;
    const std::string text =
        "  junk before ---- BEGIN TEST ----  \r\n"
        "Comment: \"quoted phrase\"\r\n"
        "Long: first\\\r\n"
        "   second\\\n"
        "third\n"
        "Comment: replaced: twice\n"
        "aGVs\n"
        "  bG8=  \n"
        "---- END TEST ----\n";
    auto blob = armour.getKeyBlob(bytesOf(text));
    ASSERT_TRUE(blob);
    EXPECT_EQ(textOf(*blob), "hello");
    EXPECT_EQ(armour.getHeaderValue("Comment"), "replaced: twice");
    EXPECT_EQ(armour.getHeaderValue("Long"), "firstsecondthird");  // continuations are trimmed
    EXPECT_FALSE(armour.getHeaderValue("comment"));

    // A line starting with ": " is no header: it begins the body, which then is not Base64.
    EXPECT_FALSE(armour.getKeyBlob(bytesOf("---- BEGIN TEST ----\n: x\naGVs\n---- END TEST ----\n")));
    EXPECT_FALSE(armour.getHeaderValue("Comment"));
}

TEST_F(ArmourTest, MalformedArmourFailsWithItsOwnMessage) {
    EXPECT_EQ(readFailure("no armour at all\n"), "Incorrect file format!");
    EXPECT_EQ(readFailure("---- BEGIN TEST ----\nComment: x\n"), "Incorrect file format!");
    EXPECT_EQ(readFailure("---- BEGIN TEST ----\nComment: x\\\n"), "Incorrect file format!");
    EXPECT_EQ(readFailure("---- BEGIN TEST ----\naGVsbG8=\n"), "Invalid file format!");
    // The first body line is taken without an end test.
    EXPECT_EQ(readFailure("---- BEGIN TEST ----\nComment: x\n---- END TEST ----\n"), "Invalid file format!");
}

TEST_F(ArmourTest, RecognisesTheArmourLines) {
    const std::string begin = "---- BEGIN TEST ----";
    const std::string end = "---- END TEST ----";
    EXPECT_TRUE(Base64EncodedFileFormat::isFormatted(bytesOf("x" + begin + "\nQQ==\n" + end), begin, end));
    EXPECT_TRUE(Base64EncodedFileFormat::isFormatted(bytesOf(" " + end + begin), begin, end));
    EXPECT_FALSE(Base64EncodedFileFormat::isFormatted(bytesOf(end + "\n" + begin + "\n" + end), begin, end));
    EXPECT_FALSE(Base64EncodedFileFormat::isFormatted(bytesOf(begin + "\n"), begin, end));
    EXPECT_FALSE(Base64EncodedFileFormat::isFormatted({}, begin, end));
}

TEST_F(ArmourTest, WritesHeadersWithinTheLineLimitAndReadsThemBack) {
    struct HeaderCase {
        const char* name;
        std::string value;
        std::vector<std::size_t> lineLengths;  // of the header lines written
    };
    const std::string seventy(70 - 3, 'v');  // "C: " + 67 = 70
    const std::vector<HeaderCase> cases{
        {"exactly 70", seventy, {70}},
        {"71", seventy + "w", {71, 1}},                                 // 70 characters and a backslash, then one
        {"space at the cut", std::string(67, 'v') + " word", {70, 6}},  // the cut moves so the space is kept
        {"empty value", "", {3}},
        {"multibyte",
         std::string(30, 'a') +
             [] {
                 std::string s;
                 for (int i = 0; i < 40; ++i)
                     s += "\xC3\xA9";
                 return s;
             }(),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Armour armour;
        armour.setHeaderValue("C", c.value);
        const std::string written = textOf(armour.formatKey(bytesOf("hello")));
        expectLinesWithin72Bytes(written);
        auto lines = linesOf(written);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), "---- BEGIN TEST ----");
        EXPECT_EQ(lines.back(), "---- END TEST ----");
        std::vector<std::size_t> lengths;
        for (std::size_t i = 1; i + 2 < lines.size(); ++i)
            lengths.push_back(lines[i].size());
        if (!c.lineLengths.empty()) {
            EXPECT_EQ(lengths, c.lineLengths);
        }
        for (std::size_t i = 1; i + 2 < lines.size(); ++i)
            EXPECT_EQ(platform::sanitizeUtf8(lines[i]), lines[i]) << "a UTF-8 sequence was cut";

        Armour back;
        auto blob = back.getKeyBlob(bytesOf(written));
        ASSERT_TRUE(blob);
        EXPECT_EQ(textOf(*blob), "hello");
        EXPECT_EQ(back.getHeaderValue("C"), c.value);
    }
}

TEST_F(ArmourTest, WrapsALongBodyAt70Characters) {
    Armour armour;
    const std::vector<std::uint8_t> blob(1000, 0xA5);
    const std::string written = textOf(armour.formatKey(blob));
    auto lines = linesOf(written);
    ASSERT_EQ(lines.size(), 2u + (1336 + 69) / 70);
    for (std::size_t i = 1; i + 2 < lines.size(); ++i)
        EXPECT_EQ(lines[i].size(), 70u);
    Armour back;
    EXPECT_EQ(back.getKeyBlob(bytesOf(written)), blob);
}

TEST_F(ArmourTest, PublicKeyFileFailuresNameNoContent) {
    // A body outside the Base64 alphabet.
    const std::string text =
        std::string(SECSHPublicKeyFile::BEGIN) + "\nAAAA*secret*\n" + std::string(SECSHPublicKeyFile::END) + "\n";
    try {
        SECSHPublicKeyFile file(bytesOf(text));
        FAIL() << "accepted";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Public key blob does not appear to be base64 encoded data");
    }
    // A blob of an unknown key type fails at construction.
    common::util::ByteArrayWriter blob;
    blob.writeString("ssh-unknown");
    const std::string unknown = std::string(SECSHPublicKeyFile::BEGIN) + "\n" +
                                common::util::Base64::encodeBytes(blob.toByteArray(), true) + "\n" +
                                std::string(SECSHPublicKeyFile::END) + "\n";
    EXPECT_THROW(SECSHPublicKeyFile(bytesOf(unknown)), platform::IOException);
}

}  // namespace
}  // namespace common::publickey::test
