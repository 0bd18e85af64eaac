// The keystore and envelopes against peers we did not write: python3-cryptography encrypts and
// decrypts envelopes, and the openssl tool reads our keystore and makes keystores we must open.
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "hsm/HsmTestSupport.h"
#include "hsm/SoftwareEncryptionProvider.h"
#include "platform/Errors.h"
#include "support/TempDir.h"

namespace hsm {
namespace {

namespace fs = std::filesystem;
using test::kAlias;
using test::kPassword;
using test::quoted;
using test::runCommand;

// Building against a path with no file creates the keystore, which the tests on a fresh directory
// depend on; an existing file is opened with the same password. The key size is what the
// certificate test later looks for as "2048 bit".
std::unique_ptr<SoftwareEncryptionProvider> open(const fs::path& path, const std::string& alias = kAlias) {
    return SoftwareEncryptionProvider::builder()
        .keystorePath(path)
        .alias(alias)
        .password(kPassword)
        .keySize(2048)
        .build();
}

// Runs the Python script and returns its output without the final line break, so callers can
// compare it exactly. The arguments go to the shell as they are, so callers must quote them first.
// Error output is merged in, so a warning from Python would also become part of the result.
std::string interop(const std::string& arguments) {
    if (!fs::exists(test::kPython)) {
        // A missing interpreter counts as a failure, not a skip, so the interop checks cannot
        // silently drop out.
        ADD_FAILURE() << test::kPython << " is missing";
        return {};
    }
    const auto result =
        runCommand(std::string(test::kPython) + " " +
                   quoted(std::string(TOLVANE_TEST_SCRIPTS) + "/envelope_interop.py") + " " + arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string out = result.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "notBefore=2026-12-27 10:30:26Z" as seconds since the epoch.
std::int64_t isoSeconds(const std::string& output, const std::string& field) {
    // Searches by field name because the openssl output carries several fields, each on a line of
    // its own.
    const auto at = output.find(field + "=");
    if (at == std::string::npos) {
        ADD_FAILURE() << field << " missing in: " << output;
        return 0;
    }
    int y, mo, d, h, mi, s;
    // Reading stops after the seconds; the trailing Z is not parsed, and the value is taken as
    // UTC.
    if (std::sscanf(output.c_str() + at + field.size() + 1, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
        ADD_FAILURE() << "unreadable " << field << " in: " << output;
        return 0;
    }
    using namespace std::chrono;
    // Converts the calendar date to whole days since 1970, then adds the time of day. For
    // 1970-01-02 01:00:00 that is 86400 + 3600 = 90000.
    const sys_days day = year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d);
    return duration_cast<seconds>(day.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

class KeystoreInteropTest : public ::testing::Test {
protected:
    // Must stay declared before keystore_, whose initializer uses it; members are initialized in
    // declaration order.
    test_support::TempDir dir_{"hsm-interop"};
    fs::path keystore_ = dir_ / "fernwick-mcp-hsm.p12";
};

TEST_F(KeystoreInteropTest, PythonCryptographyOpensOurEnvelopesAndWeOpenItsOwn) {
    auto provider = open(keystore_);
    const std::string ks = quoted(keystore_.string()) + " " + quoted(kPassword);
    const std::string text = "refresh-token \xE2\x9C\x93";
    // The script reports plaintext as hex, so the three-byte check mark survives the pipe
    // regardless of the terminal's encoding.
    EXPECT_EQ(interop("decrypt " + ks + " " + quoted(provider->encrypt(text))), test::hex(text));
    // Empty text has empty hex. A failed run could also return an empty string, but interop has
    // already recorded that failure through the exit code.
    EXPECT_EQ(interop("decrypt " + ks + " " + quoted(provider->encrypt(""))), "");

    for (int ivLength : {12, 16}) {
        SCOPED_TRACE(ivLength);
        const std::string envelope = interop("encrypt " + ks + " " + test::hex(text) + " " + std::to_string(ivLength));
        // Stops here when the script gave nothing, because the next check indexes into the decoded
        // bytes.
        ASSERT_FALSE(envelope.empty());
        // Byte 2 of an envelope is the IV length, which shows that the peer really used the
        // requested size.
        EXPECT_EQ(test::envelopeBytes(envelope)[2], ivLength);
        EXPECT_EQ(provider->decrypt(envelope), text);
    }
}

TEST_F(KeystoreInteropTest, OpensslSeesOneAliasedKeyAndTheSelfSignedCertificate) {
    // The clock is read on both sides of keystore creation, so the certificate's times can be
    // checked against a range instead of an exact instant.
    const std::int64_t before = secondsNow();
    open(keystore_);
    const std::int64_t after = secondsNow();
    const std::string in = "-in " + quoted(keystore_.string()) + " -passin " + quoted(std::string("pass:") + kPassword);

    const auto info = runCommand("openssl pkcs12 " + in + " -info -nokeys");
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("friendlyName: fernwick-mcp"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Shrouded Keybag"), std::string::npos) << info.output;
    // The first and last match are at the same place only if the text occurs once.
    EXPECT_EQ(info.output.find("Shrouded Keybag"), info.output.rfind("Shrouded Keybag")) << "one key only";

    // Ends in a space so that each caller can append its own x509 options.
    const std::string cert = "openssl pkcs12 " + in + " -nokeys -clcerts | openssl x509 -noout ";
    const auto text = runCommand(cert + "-text");
    ASSERT_EQ(text.exitCode, 0) << text.output;
    for (const char* expected : {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
                                 "Issuer: CN = Orvessa Software Encryption",
                                 "Subject: CN = Orvessa Software Encryption", "Public-Key: (2048 bit)"})
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << " in " << text.output;
    EXPECT_EQ(text.output.find("X509v3"), std::string::npos) << "no extensions: " << text.output;

    const auto dates = runCommand(cert + "-startdate -enddate -serial -dateopt iso_8601");
    ASSERT_EQ(dates.exitCode, 0) << dates.output;
    // Whole seconds on the certificate; the clock was read between `before` and `after`.
    EXPECT_GE(isoSeconds(dates.output, "notBefore"), before - 3600 - 1);
    // The start of validity is set one hour (3600 seconds) behind the clock. Only the lower bound
    // has a second of slack, since dropping a fraction can move the time back but not forward.
    EXPECT_LE(isoSeconds(dates.output, "notBefore"), after - 3600);
    // 315,360,000 seconds is 3650 days of 86,400 seconds, counted from the moment of creation and
    // not from notBefore.
    EXPECT_GE(isoSeconds(dates.output, "notAfter"), before + 315'360'000 - 1);
    EXPECT_LE(isoSeconds(dates.output, "notAfter"), after + 315'360'000);
    const auto serialAt = dates.output.find("serial=");
    ASSERT_NE(serialAt, std::string::npos) << dates.output;
    // openssl prints the serial in hexadecimal, hence base 16; parsing ends at the line break.
    const std::int64_t serial = std::stoll(dates.output.substr(serialAt + 7), nullptr, 16);
    EXPECT_GE(serial, before * 1000);
    // The serial is a creation time in milliseconds. The end reading was cut to whole seconds, so
    // one is added: a key made at 100.7 s has serial 100700, above 100 * 1000 but within 101 *
    // 1000.
    EXPECT_LE(serial, (after + 1) * 1000);
}

TEST_F(KeystoreInteropTest, KeystoresMadeByOpensslOpenAndTheLegacyProviderComesOnlyWhenNeeded) {
    const std::string key = quoted((dir_ / "key.pem").string());
    const std::string crt = quoted((dir_ / "cert.pem").string());
    // The key file is left unencrypted by -nodes, so the exports below can read it without a
    // passphrase prompt.
    const auto req = runCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + crt +
                                " -subj /CN=peer -days 2");
    ASSERT_EQ(req.exitCode, 0) << req.output;
    // Packs the same key and certificate into each keystore; only the options differ. The lambda
    // returns nothing, as ASSERT_EQ requires of the function it is used in.
    const auto exportTo = [&](const fs::path& out, const std::string& options) {
        const auto made =
            runCommand("openssl pkcs12 -export -inkey " + key + " -in " + crt + " -passout " +
                       quoted(std::string("pass:") + kPassword) + " -out " + quoted(out.string()) + " " + options);
        ASSERT_EQ(made.exitCode, 0) << made.output;
    };
    exportTo(dir_ / "aes.p12", "-name fernwick-mcp");
    // Opened below with the lower-case default alias, so this keystore shows that the alias is
    // matched without regard to case.
    exportTo(dir_ / "upper.p12", "-name Fernwick-MCP");
    exportTo(dir_ / "nocert.p12", "-name fernwick-mcp -nocerts");
    exportTo(dir_ / "legacy.p12", "-name fernwick-mcp -legacy");
    const auto scheme = runCommand("openssl pkcs12 -legacy -info -noout -in " + quoted((dir_ / "legacy.p12").string()) +
                                   " -passin " + quoted(std::string("pass:") + kPassword));
    // Confirms that the export really used RC2. Otherwise the later check that opening it loads
    // the legacy provider would rest on the wrong kind of file.
    ASSERT_NE(scheme.output.find("RC2"), std::string::npos) << "not an RC2 keystore: " << scheme.output;

    for (const char* name : {"aes.p12", "upper.p12"}) {
        SCOPED_TRACE(name);
        auto provider = open(dir_ / name);
        EXPECT_EQ(provider->decrypt(provider->encrypt("peer-made")), "peer-made");
    }
    try {
        open(dir_ / "nocert.p12");
        ADD_FAILURE() << "a keystore without a certificate opened";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Software encryption certificate missing from keystore.");
    }
    // Has to run before legacy.p12 is opened, since the provider is then loaded into this
    // process's default library context. The earlier openssl commands do not affect it, because
    // they ran in processes of their own.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0) << "loaded for keystores that do not need it";

    auto legacy = open(dir_ / "legacy.p12");
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
    const std::string envelope = legacy->encrypt("under an RC2 keystore");
    EXPECT_EQ(legacy->decrypt(envelope), "under an RC2 keystore");
    // Both files hold the key openssl was given, so the AES file opens the legacy one's envelope.
    EXPECT_EQ(open(dir_ / "aes.p12")->decrypt(envelope), "under an RC2 keystore");
}

}  // namespace
}  // namespace hsm
