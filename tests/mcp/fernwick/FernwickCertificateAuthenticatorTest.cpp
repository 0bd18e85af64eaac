// Certificate login end to end: our client, with the Fernwick certificate authenticator, against
// OpenSSH's sshd trusting the fake Fernwick server's user CA. Failures to prepare go to standard
// error only, and the authenticators after it still run.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "brenlow/ssh/Connection.h"
#include "client/ClientTestSupport.h"
#include "client/PasswordAuthenticator.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "mcp/fernwick/FernwickCertificateAuthenticator.h"
#include "mcp/fernwick/FernwickTestSupport.h"
#include "platform/Errors.h"
#include "support/ShellPeers.h"
#include "support/SshdPeer.h"

namespace mcp::fernwick {
namespace {

using nlohmann::json;
using test_support::readTextFile;
using test_support::SshdPeer;
using test_support::writeTextFile;

// Counts without overlap, as the search goes on behind each match: "aa" is found twice in "aaaa".
// The text sought must not be empty, since the search would then never move on.
std::size_t countOf(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// One sshd, one test user and one registered workspace serve all tests of a suite. The
// parameterised fixtures below derive from this one, and GoogleTest runs the set-up and tear-down
// again for each of those suites. A test therefore has to cope with sshd's log of the logins
// before it.
class FernwickCertificateAuthenticatorTest : public test::FakeServerSuite {
protected:
    static void SetUpTestSuite() {
        FakeServerSuite::SetUpTestSuite();
        caDir = std::make_unique<test_support::TempDir>("fernwick-trusted-ca");
        // Needs both steps before it: the fake server supplies the CA key and the directory
        // receives it.
        trustFernwickCa();
        SshdPeer::Options options;
        // Ahead of the peer's defaults, so they win; sshd reads the CA file at each login.
        options.config = {"TrustedUserCAKeys " + trustedCaFile().string(), "PasswordAuthentication yes"};
        sshd = std::make_unique<SshdPeer>(options);
        user = std::make_unique<test_support::TestUser>();
        workspace = std::make_unique<test::Workspace>();
        workspace->registerAt(fake->url());
    }
    static void TearDownTestSuite() {
        // Takes things down in the reverse order of the set-up, with the fake server's suite last
        // because the workspace is registered there.
        workspace.reset();
        user.reset();
        sshd.reset();
        caDir.reset();
        FakeServerSuite::TearDownTestSuite();
    }
    // One test makes sshd trust another CA. Restoring the file here, and not at the end of that
    // test, also covers a test that stops early on a failed assertion.
    void TearDown() override { trustFernwickCa(); }

    static std::filesystem::path trustedCaFile() { return caDir->path() / "trusted_ca.pub"; }
    static void trustFernwickCa() { writeTextFile(trustedCaFile(), readTextFile(fake->userCaPublicKey())); }

    // Gives a new authenticator on each call, all on the one shared workspace; only the
    // certificate type differs between tests.
    static std::shared_ptr<FernwickCertificateAuthenticator> authenticator(std::optional<std::string> type) {
        return std::make_shared<FernwickCertificateAuthenticator>(workspace->service(), std::nullopt, false,
                                                                  std::move(type), std::nullopt);
    }
    static std::shared_ptr<client::ClientAuthenticator> password() {
        return std::make_shared<client::PasswordAuthenticator>(
            std::make_shared<client::PasswordAuthenticator::FixedPasswordPrompt>(user->password()));
    }
    // Connects and logs in within build(), which throws if no method succeeds. The methods are
    // offered in the order of the vector, which the tests of the fallback to a password depend on.
    static std::unique_ptr<client::SshClient> connect(
        const std::string& login, std::vector<std::shared_ptr<client::ClientAuthenticator>> methods) {
        return client::SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", sshd->port())
            .withUsername(login)
            .addAuthenticators(std::move(methods))
            .withOnConfiguration([](client::SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
            })
            .build();
    }
    static std::vector<json> signRequests() {
        std::vector<json> bodies;
        // The fake server records a body as text, so the JSON inside the record has to be parsed a
        // second time.
        for (const auto& request : requestsTo("/api/v1/ssh/sign"))
            bodies.push_back(json::parse(request.at("body").get<std::string>()));
        return bodies;
    }
    // sshd's log from here on.
    static std::size_t logMark() { return sshd->log().size(); }
    // The mark is a length of the log taken earlier, so everything from that offset on was written
    // after it.
    static std::string logSince(std::size_t mark) { return sshd->log().substr(mark); }
    // sshd's log lines reach its standard error a moment after the client has its answer.
    static bool awaitSince(std::size_t mark, const std::string& text) {
        // Reads the log anew on each try and gives up after ten seconds with false; callers then
        // print what has arrived.
        return test_support::awaitText([mark] { return logSince(mark); }, text, std::chrono::seconds(10));
    }

    static inline std::unique_ptr<test_support::TempDir> caDir;
    static inline std::unique_ptr<SshdPeer> sshd;
    static inline std::unique_ptr<test_support::TestUser> user;
    static inline std::unique_ptr<test::Workspace> workspace;
};

// The same key type has three spellings here: for RSA it is "RSA" in the request, "ssh-rsa" in the
// public key and "RSA-CERT" in sshd's log.
struct LoginCase {
    const char* name;
    std::optional<std::string> setting;
    const char* certificateType;  // sent to the server
    const char* keyType;          // of the public key sent
    int bits;
    const char* logType;  // as sshd logs the accepted key
};

void PrintTo(const LoginCase& c, std::ostream* os) {
    *os << c.name;
}

class FernwickCertificateLoginTest : public FernwickCertificateAuthenticatorTest,
                                     public ::testing::WithParamInterface<LoginCase> {};

TEST_P(FernwickCertificateLoginTest, LogsInWithAFreshCertificateForTheHostAndUser) {
    const auto& c = GetParam();
    auto fernwick = authenticator(c.setting);
    const std::string login = sshd->userName();
    std::unique_ptr<client::SshClient> client;
    try {
        client = connect(login, {fernwick});
    } catch (const std::exception& e) {
        // The client learns only that it was refused; sshd's log holds the reason, so it is
        // printed as well.
        FAIL() << e.what() << "\n" << sshd->log();
    }
    ASSERT_TRUE(client->isAuthenticated());
    // Running a command shows that the session is usable, beyond the fact that authentication
    // passed.
    EXPECT_EQ(client::test::afterMark(client::test::runCommand(*client, client::test::marked("echo ok")).out), "ok\n");

    auto bodies = signRequests();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].at("certificate_type"), c.certificateType);
    EXPECT_EQ(bodies[0].at("principal"), login);
    // The host key this connection received, as ssh-keygen prints its fingerprint.
    EXPECT_EQ(bodies[0].at("server_fingerprint"), sshd->hostKeyFingerprint());
    const std::string publicKey = bodies[0].at("public_key");
    EXPECT_TRUE(publicKey.starts_with(std::string(c.keyType) + " ")) << publicKey;
    // Parsed again from the request, so that the size and the fingerprint below belong to the key
    // that was really sent for signing.
    auto key = common::publickey::SshKeyUtils::getPublicKey(publicKey);
    EXPECT_EQ(key->getBitLength(), c.bits);
    // sshd logs a certificate with the fingerprint of the key it certifies. The plain public key
    // from the request therefore gives the same fingerprint, which ties the accepted login to this
    // very request.
    EXPECT_TRUE(
        sshd->awaitLog(std::string(c.logType) + " " + common::ssh::components::SshKeyFingerprint::getFingerprint(*key)))
        << sshd->log();

    client->close();
}

// The setting " rsa " also shows that blanks and case are dealt with before the type goes to the
// server; no setting at all leads to ED25519.
INSTANTIATE_TEST_SUITE_P(Types, FernwickCertificateLoginTest,
                         ::testing::Values(LoginCase{"Default", std::nullopt, "ED25519", "ssh-ed25519", 256,
                                                     "ED25519-CERT"},
                                           LoginCase{"Rsa", std::string(" rsa "), "RSA", "ssh-rsa", 3072, "RSA-CERT"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UnpreparedCase {
    const char* name;
    std::optional<std::string> setting;
    json signReply;  // null: the server is not asked to change its answer
    const char* stderrText;
    // False when the setting itself is refused, as that happens before any request.
    bool asksServer;
};

void PrintTo(const UnpreparedCase& c, std::ostream* os) {
    *os << c.name;
}

class FernwickCertificateUnpreparedTest : public FernwickCertificateAuthenticatorTest,
                                          public ::testing::WithParamInterface<UnpreparedCase> {};

TEST_P(FernwickCertificateUnpreparedTest, OffersNothingAndTheNextMethodStillRuns) {
    const auto& c = GetParam();
    if (!c.signReply.is_null()) fake->control({{"signReply", c.signReply}});
    // Taken before the login, so that the counts below leave out earlier tests.
    const auto mark = logMark();
    ::testing::internal::CaptureStderr();
    std::unique_ptr<client::SshClient> client;
    try {
        client = connect(user->name(), {authenticator(c.setting), password()});
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        // The capture has to be ended before the exception goes on: GoogleTest allows one capture
        // of standard error at a time, and the next test would try to start another.
        throw;
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(client->isAuthenticated());
    // A search and not a comparison, since some cases give only the start of the message.
    EXPECT_NE(err.find(c.stderrText), std::string::npos) << err;
    EXPECT_EQ(signRequests().size(), c.asksServer ? 1u : 0u);
    // Waiting for this line first makes the zero below meaningful. The password comes after the
    // certificate in the list, so an offered key would have been logged by now.
    ASSERT_TRUE(awaitSince(mark, "Accepted password for " + user->name())) << logSince(mark);
    EXPECT_EQ(countOf(logSince(mark), "service ssh-connection method publickey"), 0u) << logSince(mark);
    // No token reaches standard error.
    const auto credentials = workspace->store().loadCredentials(fake->url());
    // value() throws if a token is absent, so this check cannot pass by searching for nothing.
    EXPECT_EQ(err.find(credentials->accessToken.value()), std::string::npos);
    EXPECT_EQ(err.find(credentials->refreshToken.value()), std::string::npos);
    EXPECT_EQ(err.find("leaked-secret"), std::string::npos) << err;
    client->close();
}

// "ecdsa" fails while the setting is read, so the server sees no request; the other four fail on
// its answer, after exactly one. The name of the exception is part of the printed text where the
// case gives it, and a reply with status 200 but no certificate is reported with the server's own
// "error" text.
INSTANTIATE_TEST_SUITE_P(
    Failures, FernwickCertificateUnpreparedTest,
    ::testing::Values(
        UnpreparedCase{"UnknownType", std::string("ecdsa"), nullptr,
                       "Fernwick certificate login unavailable: IllegalArgumentException: fernwickCertificateType "
                       "must be ED25519 or RSA\n",
                       false},
        UnpreparedCase{"NoCertificateInTheReply",
                       std::nullopt,
                       {{"status", 200}, {"body", {{"error", "not allowed for this host"}}}},
                       "Fernwick certificate login unavailable: IllegalStateException: not allowed for this host\n",
                       true},
        UnpreparedCase{"SigningRefused",
                       std::nullopt,
                       {{"status", 403}, {"body", {{"error", "forbidden"}}}},
                       "Fernwick certificate login unavailable: FernwickApiException: Server returned 403 for sign: ",
                       true},
        UnpreparedCase{"UnreadableCertificate",
                       std::nullopt,
                       {{"status", 200}, {"body", {{"certificate", "ssh-ed25519-cert-v01@openssh.com AAAA"}}}},
                       "Fernwick certificate login unavailable: ",
                       true},
        // A cut-off reply: the JSON parser's own message would quote the text it stopped in.
        UnpreparedCase{"MalformedReply",
                       std::nullopt,
                       {{"status", 200}, {"body", "{\"access_token\": \"leaked-secret-value"}},
                       "Fernwick certificate login unavailable: IOException: The Fernwick server's sign reply is not "
                       "well-formed JSON",
                       true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FernwickCertificateAuthenticatorTest, CertificateOfAnotherCaIsOfferedOnce) {
    // sshd now trusts some other CA than the one the server signs with.
    const auto otherCa = sshd->generateUserKey("ed25519", "other_ca");
    // Replaces the whole file, so the fake server's CA is no longer trusted. sshd needs no restart
    // for it.
    writeTextFile(trustedCaFile(), readTextFile(otherCa.string() + ".pub"));
    const auto mark = logMark();
    auto fernwick = authenticator(std::nullopt);
    // With the certificate as the only method, its refusal leaves nothing to try and the login
    // fails.
    EXPECT_THROW(connect(user->name(), {fernwick}), platform::IOException);
    // The disconnect ends this login's part of the log, so the count that follows is final: the
    // refused certificate was not offered again.
    ASSERT_TRUE(awaitSince(mark, "Disconnected from authenticating user " + user->name())) << logSince(mark);
    EXPECT_EQ(countOf(logSince(mark), "service ssh-connection method publickey"), 1u) << logSince(mark);

    const auto second = logMark();
    // The same refusal with a password behind it: the certificate is again offered once, and then
    // the login goes on to the next method.
    auto client = connect(user->name(), {authenticator(std::nullopt), password()});
    EXPECT_TRUE(client->isAuthenticated());
    ASSERT_TRUE(awaitSince(second, "Accepted password for " + user->name())) << logSince(second);
    EXPECT_EQ(countOf(logSince(second), "service ssh-connection method publickey"), 1u) << logSince(second);
    // Two logins, two requests: each had a certificate signed for it.
    EXPECT_EQ(signRequests().size(), 2u);
    client->close();
}

// ---- the parts that need no server -------------------------------------------------------------

TEST(FernwickCertificateTypeTest, NormalisesTheSetting) {
    struct Case {
        std::optional<std::string> setting;
        const char* type;
    };
    // A setting that is absent, empty or blank means ED25519. Otherwise the outer blanks are
    // dropped and case is ignored, so " rsa " becomes "RSA".
    for (const auto& c : std::vector<Case>{{std::nullopt, "ED25519"},
                                           {std::string(""), "ED25519"},
                                           {std::string("  "), "ED25519"},
                                           {std::string("ed25519"), "ED25519"},
                                           {std::string(" rsa "), "RSA"},
                                           {std::string("RSA"), "RSA"}})
        EXPECT_EQ(FernwickCertificateAuthenticator::normalizeCertificateType(c.setting), c.type)
            << c.setting.value_or("(none)");
    // "rsa-sha2-512" shows that starting with a known type is not enough, and "ed 25519" that
    // blanks inside the value are not removed.
    for (const char* bad : {"ecdsa", "rsa-sha2-512", "ed 25519"}) {
        try {
            FernwickCertificateAuthenticator::normalizeCertificateType(std::string(bad));
            // Reached only when the call returns, so a value that is wrongly accepted fails the
            // test and is named.
            ADD_FAILURE() << bad << " was accepted";
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "fernwickCertificateType must be ED25519 or RSA");
        }
    }
}

TEST(FernwickServerFingerprintTest, IsTheHostKeysSha256Fingerprint) {
    try {
        // Without a host key there is nothing to bind the request to, so a null pointer must give
        // a clear failure and not an empty fingerprint.
        FernwickCertificateAuthenticator::resolveServerFingerprint(nullptr);
        ADD_FAILURE() << "no failure";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "No remote host key available from SSH transport.");
    }
    test_support::TempDir dir("fernwick-fingerprint");
    // Asserted, as everything below reads the files this command writes. The empty passphrase
    // keeps ssh-keygen from asking for one.
    ASSERT_EQ(test_support::runShell("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "key").string() + " >/dev/null"), 0);
    auto key = common::publickey::SshKeyUtils::getPublicKey(readTextFile(dir / "key.pub"));
    // Both sides start from the same key.pub: one from the parsed key, the other from the file's
    // path.
    EXPECT_EQ(FernwickCertificateAuthenticator::resolveServerFingerprint(key.get()),
              test_support::fingerprintOf((dir / "key.pub").string(), dir.path()));
}

}  // namespace
}  // namespace mcp::fernwick
