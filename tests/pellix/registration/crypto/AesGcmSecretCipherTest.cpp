#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/util/Base64.h"
#include "pellix/registration/crypto/AesGcmSecretCipher.h"
#include "platform/Errors.h"
#include "support/TempDir.h"

namespace {

using pellix::registration::crypto::AesGcmSecretCipher;

std::vector<std::uint8_t> keyOf(std::uint8_t seed) {
    std::vector<std::uint8_t> key(32);
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(seed + i);
    return key;
}

template <typename E>
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return "<no failure>";
}

TEST(AesGcmSecretCipherTest, RoundTripsWithAFreshIvEachTime) {
    AesGcmSecretCipher cipher(keyOf(1));
    const std::string text = "{\"version\":1,\"name\":\"caf\xc3\xa9\"}";
    std::string a = cipher.encrypt(text);
    std::string b = cipher.encrypt(text);
    EXPECT_NE(a, b);
    EXPECT_EQ(cipher.decrypt(a), text);
    EXPECT_EQ(cipher.decrypt(b), text);
    // IV, ciphertext and tag: 12 + length + 16 bytes.
    EXPECT_EQ(common::util::Base64::decodeStrict(a).size(), 12 + text.size() + 16);
}

TEST(AesGcmSecretCipherTest, RefusesBadKeysAndTexts) {
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([] {
                  AesGcmSecretCipher c(keyOf(0));
                  (void)c;
              }),
              "<no failure>");
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([] {
                  std::vector<std::uint8_t> shortKey(31);
                  AesGcmSecretCipher c(shortKey);
              }),
              "The encryption key must contain exactly 32 bytes");
    AesGcmSecretCipher cipher(keyOf(2));
    std::string good = cipher.encrypt("secret");
    std::vector<std::uint8_t> bytes = common::util::Base64::decodeStrict(good);
    std::vector<std::uint8_t> tampered = bytes;
    tampered[14] ^= 1;
    std::vector<std::uint8_t> tamperedTag = bytes;
    tamperedTag.back() ^= 0x80;
    std::vector<std::uint8_t> short28(28, 7);

    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"trailing line break", good + "\n", "Stored registration secret is not valid base64"},
        {"not base64", "!!!!", "Stored registration secret is not valid base64"},
        {"28 bytes", common::util::Base64::encodeBytes(short28, true), "Stored registration secret is invalid"},
        {"changed ciphertext", common::util::Base64::encodeBytes(tampered, true),
         "Unable to decrypt registration secret"},
        {"changed tag", common::util::Base64::encodeBytes(tamperedTag, true), "Unable to decrypt registration secret"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { cipher.decrypt(c.text); }), c.message) << c.name;
    EXPECT_EQ(failureOf<platform::IllegalStateException>([&] { AesGcmSecretCipher(keyOf(3)).decrypt(good); }),
              "Unable to decrypt registration secret");
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { cipher.decrypt(""); }),
              "An encrypted secret must not be empty");
    EXPECT_EQ(failureOf<platform::IllegalArgumentException>([&] { cipher.encrypt(""); }), "A secret must not be empty");
}

// An independent AES-GCM (python3-cryptography) reads what the cipher writes and writes what it reads.
TEST(AesGcmSecretCipherTest, MatchesAnIndependentImplementation) {
    test_support::TempDir dir("aesgcm");
    std::vector<std::uint8_t> key = keyOf(9);
    AesGcmSecretCipher cipher(key);
    const std::string plaintext = "{\"a\":\"b\"}";
    { std::ofstream(dir / "stored") << cipher.encrypt(plaintext); }
    const std::string script =
        "import base64,sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "key=base64.b64decode(sys.argv[1])\n"
        "raw=base64.b64decode(open(sys.argv[2]).read())\n"
        "print(AESGCM(key).decrypt(raw[:12],raw[12:],None).decode())\n"
        "iv=bytes(range(12))\n"
        "print(base64.b64encode(iv+AESGCM(key).encrypt(iv,b'from python',None)).decode())\n";
    { std::ofstream(dir / "check.py") << script; }
    std::string command = "/usr/bin/python3 " + (dir / "check.py").string() + " " +
                          common::util::Base64::encodeBytes(key, true) + " " + (dir / "stored").string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 512> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe))
        output += buffer.data();
    ASSERT_EQ(pclose(pipe), 0) << output;
    auto newline = output.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(output.substr(0, newline), plaintext);
    std::string fromPython = output.substr(newline + 1);
    while (!fromPython.empty() && fromPython.back() == '\n')
        fromPython.pop_back();
    EXPECT_EQ(cipher.decrypt(fromPython), "from python");
}

}  // namespace
