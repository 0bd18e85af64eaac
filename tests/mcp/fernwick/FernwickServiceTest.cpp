// The Fernwick service against the fake Fernwick server: the device flow with its intervals and
// outcomes, the default server, the registration list and token states, certificates and
// revocation; and the parts that need no server (extensions, time zone).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/publickey/SshKeyPairGenerator.h"
#include "common/publickey/SshKeyUtils.h"
#include "fernwick/lib/FernwickApiException.h"
#include "mcp/fernwick/FernwickServiceExtension.h"
#include "mcp/fernwick/FernwickTestSupport.h"
#include "platform/Errors.h"
#include "support/SshdPeer.h"

namespace mcp::fernwick {
namespace {

using nlohmann::json;
using test::CLIENT_ID;
using test::SCOPE;
using test_support::writeTextFile;

json errorReply(const std::string& error) {
    return {{"status", 400}, {"body", {{"error", error}}}};
}

// Sets TZ (or removes it) for the life of the object.
class ScopedTz {
public:
    explicit ScopedTz(std::optional<std::string> value) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        if (value)
            ::setenv("TZ", value->c_str(), 1);
        else
            ::unsetenv("TZ");
    }
    ~ScopedTz() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
    }

private:
    std::optional<std::string> previous_;
};

class FernwickServiceTest : public test::FakeServerSuite {
protected:
    FernwickService& service() { return workspace.service(); }
    AbstractDeviceStore& store() { return workspace.store(); }

    // A registration left pending, for pollRegistration to finish.
    FernwickService::RegistrationResult pendingRegistration() {
        auto started =
            service().registerDevice(fake->url(), CLIENT_ID, SCOPE, std::nullopt, 1, 60, false, false, false);
        EXPECT_EQ(started.status, "authorization_pending");
        return started;
    }
    FernwickService::RegistrationResult poll(const FernwickService::RegistrationResult& started, int interval,
                                             int maxWait, bool setDefault = false) {
        return service().pollRegistration(fake->url(), CLIENT_ID, started.deviceCode, started.verificationUri,
                                          started.userCode, interval, maxWait, false, setDefault);
    }
    std::vector<json> devicePolls() {
        std::vector<json> polls;
        for (const auto& request : requestsTo("/oauth2/token"))
            if (formField(request, "grant_type") != "refresh_token") polls.push_back(request);
        return polls;
    }

    test::Workspace workspace;
};

TEST_F(FernwickServiceTest, RegisterWithoutWaitingLeavesTheDevicePending) {
    auto result = service().registerDevice(fake->url() + "/", CLIENT_ID, SCOPE, std::string("laptop"), 5, 60, false,
                                           false, false);
    EXPECT_EQ(result.status, "authorization_pending");
    EXPECT_EQ(result.server, fake->url());
    EXPECT_FALSE(result.deviceCode.empty());
    EXPECT_FALSE(result.userCode.empty());
    EXPECT_EQ(result.verificationUri, fake->url() + "/device?user_code=" + result.userCode);
    EXPECT_EQ(result.message,
              "Open verificationUri, complete approval, then call fernwick_register_poll with deviceCode.");
    EXPECT_EQ(result.accessTokenExpiresAt, std::nullopt);
    EXPECT_EQ(result.keyId, std::nullopt);
    EXPECT_EQ(result.defaultServerUpdated, std::nullopt);
    // The server's entry exists before any poll; no credentials yet.
    EXPECT_TRUE(std::filesystem::is_directory(store().serverDir(fake->url())));
    EXPECT_FALSE(service().isRegistered(fake->url()));
    EXPECT_TRUE(devicePolls().empty());
    EXPECT_TRUE(workspace.sleeps().empty());
}

TEST_F(FernwickServiceTest, WaitingRegistrationPollsAtTheServersIntervalWithOneKey) {
    const auto start = workspace.nowSeconds();
    auto result = service().registerDevice(fake->url(), CLIENT_ID, SCOPE, std::nullopt, 1, 60, true, false, false);
    ASSERT_EQ(result.status, "authorized") << result.message;
    EXPECT_EQ(result.message, "Device authorized and credentials saved.");
    // The authorisation reply's interval (5 s) wins over the caller's 1 s.
    EXPECT_EQ(workspace.sleeps(), (std::vector<std::int64_t>{5000, 5000}));
    EXPECT_EQ(result.accessTokenExpiresAt, start + 10 + 3600);
    EXPECT_EQ(result.defaultServerUpdated, true);

    auto polls = devicePolls();
    ASSERT_EQ(polls.size(), 2u);
    for (const auto& request : polls) {
        EXPECT_TRUE(request.at("dpopValid").get<bool>());
        EXPECT_EQ(request.at("dpop").at("header").at("jwk").at("kid"), *result.keyId);
    }
    auto credentials = store().loadCredentials(fake->url());
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials->keyId, result.keyId);
    EXPECT_EQ(credentials->accessTokenExpiresAt, *result.accessTokenExpiresAt);
    EXPECT_FALSE(credentials->accessToken.value_or("").empty());
    EXPECT_FALSE(credentials->refreshToken.value_or("").empty());
    EXPECT_EQ(store().loadDpopSigner(fake->url()).getKeyId(), *result.keyId);
}

TEST_F(FernwickServiceTest, PollRegistrationTurnsPendingIntoAuthorized) {
    auto started = pendingRegistration();
    auto result = poll(started, 2, 30);
    ASSERT_EQ(result.status, "authorized") << result.message;
    EXPECT_EQ(result.deviceCode, started.deviceCode);
    EXPECT_EQ(result.userCode, started.userCode);
    EXPECT_EQ(result.verificationUri, started.verificationUri);
    EXPECT_EQ(workspace.sleeps(), (std::vector<std::int64_t>{2000, 2000}));
    EXPECT_TRUE(service().isRegistered(std::nullopt));  // it became the default
}

TEST_F(FernwickServiceTest, SlowDownAddsFiveSecondsEachTime) {
    fake->control({{"deviceScript", {{"*", json::array({errorReply("slow_down"), errorReply("slow_down")})}}}});
    auto result = poll(pendingRegistration(), 1, 60);
    EXPECT_EQ(result.status, "authorized") << result.message;
    EXPECT_EQ(workspace.sleeps(), (std::vector<std::int64_t>{1000, 6000, 11000}));
}

TEST_F(FernwickServiceTest, WaitEndsAtTheBudgetOfAtLeastFiveSeconds) {
    fake->control({{"deviceScript",
                    {{"*", json::array({pending(), pending(), pending(), pending(), pending(), pending(), pending(),
                                        pending()})}}}});
    auto started = pendingRegistration();
    const auto begin = workspace.clock().currentTimeMillis();
    auto result = poll(started, 0, 0);
    EXPECT_EQ(result.status, "authorization_pending");
    EXPECT_EQ(result.message, "Authorization still pending. Complete approval and call fernwick_register_poll again.");
    EXPECT_EQ(workspace.sleeps(), (std::vector<std::int64_t>(5, 1000)));
    EXPECT_EQ(workspace.clock().currentTimeMillis() - begin, 5000);
    EXPECT_EQ(devicePolls().size(), 5u);
    EXPECT_FALSE(service().isRegistered(fake->url()));
}

TEST_F(FernwickServiceTest, NoSleepOutlastsTheWait) {
    // An interval far past the wait (a caller's, or a server's) sleeps only to the wait's end.
    fake->control({{"deviceScript", {{"*", json::array({pending(), pending()})}}}});
    auto started = pendingRegistration();
    const auto begin = workspace.clock().currentTimeMillis();
    auto result = poll(started, 2000000, 10);
    EXPECT_EQ(result.status, "authorization_pending");
    EXPECT_EQ(workspace.sleeps(), (std::vector<std::int64_t>{10000}));
    EXPECT_EQ(workspace.clock().currentTimeMillis() - begin, 10000);
}

TEST_F(FernwickServiceTest, APollAfterATimedOutOneKeepsTheKeyTheServerBoundTheCodeTo) {
    // Five pending replies use up the first call's budget; the next call's polls must present the
    // same key, or the fake (like a strict server) refuses the code.
    fake->control({{"deviceScript", {{"*", json::array({pending(), pending(), pending(), pending(), pending()})}}}});
    auto started = pendingRegistration();
    ASSERT_EQ(poll(started, 1, 5).status, "authorization_pending");
    auto result = poll(started, 1, 5);
    ASSERT_EQ(result.status, "authorized") << result.message;
    auto polls = devicePolls();
    ASSERT_EQ(polls.size(), 6u);
    for (const auto& request : polls) {
        EXPECT_TRUE(request.at("dpopValid").get<bool>());
        EXPECT_EQ(request.at("dpop").at("header").at("jwk").at("kid"), *result.keyId);
    }
    // A finished flow keeps no key: registering again starts with a new one.
    auto again = service().registerDevice(fake->url(), CLIENT_ID, SCOPE, std::nullopt, 1, 60, true, false, false);
    ASSERT_EQ(again.status, "authorized") << again.message;
    EXPECT_NE(again.keyId, result.keyId);
}

TEST_F(FernwickServiceTest, WaitingRegistrationStopsWhenTheDeviceCodeExpires) {
    // Every slow_down lengthens the interval; the code's 600 s lifetime ends the wait although
    // the caller allowed far more.
    json script = json::array();
    for (int i = 0; i < 40; ++i)
        script.push_back(errorReply("slow_down"));
    fake->control({{"deviceScript", {{"*", script}}}});
    auto result = service().registerDevice(fake->url(), CLIENT_ID, SCOPE, std::nullopt, 1, 100000, true, false, false);
    EXPECT_EQ(result.status, "authorization_pending");
    std::vector<std::int64_t> expected;
    for (int i = 1; i <= 15; ++i)
        expected.push_back(5000LL * i);
    EXPECT_EQ(workspace.sleeps(), expected);  // 5 + 10 + ... + 75 = 600 seconds
}

struct OutcomeCase {
    const char* name;
    json reply;
    const char* status;
    const char* message;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class FernwickServiceOutcomeTest : public FernwickServiceTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(FernwickServiceOutcomeTest, EndsThePollWithTheOutcome) {
    fake->control({{"deviceScript", {{"*", json::array({GetParam().reply})}}}});
    auto result = poll(pendingRegistration(), 1, 60);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.message, GetParam().message);
    EXPECT_EQ(workspace.sleeps().size(), 1u);
    EXPECT_EQ(result.keyId, std::nullopt);
    EXPECT_FALSE(service().isRegistered(fake->url()));
}

INSTANTIATE_TEST_SUITE_P(Replies, FernwickServiceOutcomeTest,
                         ::testing::Values(OutcomeCase{"AccessDenied", errorReply("access_denied"), "access_denied",
                                                       "Authorization was denied by the user."},
                                           OutcomeCase{"ExpiredToken", errorReply("expired_token"), "expired_token",
                                                       "Authorization code expired. Re-run fernwick_register."},
                                           OutcomeCase{"InvalidGrant", errorReply("invalid_grant"), "error",
                                                       "Unexpected registration error: invalid_grant"},
                                           OutcomeCase{"NoErrorField",
                                                       {{"status", 400}, {"body", json::object()}},
                                                       "error",
                                                       "Unexpected registration error: "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FernwickServiceTest, TokenReplyWithoutExpiresInLastsADay) {
    fake->control({{"tokenExpiresIn", nullptr}});
    const auto start = workspace.nowSeconds();
    auto result = workspace.registerAt(fake->url());
    EXPECT_EQ(result.accessTokenExpiresAt, start + 10 + 86400);
}

TEST_F(FernwickServiceTest, FirstRegistrationBecomesTheDefaultAndLaterOnesOnlyWhenAsked) {
    const std::string first = fake->url();
    const std::string second = "https://localhost:" + std::to_string(fake->port());
    const std::string third = "localhost:" + std::to_string(fake->port()) + "/";
    EXPECT_EQ(workspace.registerAt(first).defaultServerUpdated, true);
    EXPECT_EQ(store().getDefaultServer(), first);
    EXPECT_EQ(workspace.registerAt(second).defaultServerUpdated, false);
    EXPECT_EQ(store().getDefaultServer(), first);
    EXPECT_EQ(workspace.registerAt(third, true).defaultServerUpdated, true);
    EXPECT_EQ(store().getDefaultServer(), second);  // the normalised form
}

TEST_F(FernwickServiceTest, ListRegistrationsShowsEachServersTokenState) {
    EXPECT_TRUE(service().listRegistrations(std::nullopt).empty());
    auto unregistered = service().listRegistrations(fake->url());
    ASSERT_EQ(unregistered.size(), 1u);
    EXPECT_EQ(unregistered[0].dump(), R"({"server":")" + fake->url() + R"(","default":false,"registered":false})");

    auto registered = workspace.registerAt(fake->url());
    auto entries = service().listRegistrations(std::nullopt);
    ASSERT_EQ(entries.size(), 1u);
    Json expected;
    expected["server"] = fake->url();
    expected["default"] = true;
    expected["registered"] = true;
    expected["keyId"] = *registered.keyId;
    expected["accessTokenStatus"] = "valid";
    expected["accessTokenExpiresAt"] = *registered.accessTokenExpiresAt;
    EXPECT_EQ(entries[0].dump(), expected.dump());  // keys in this order

    workspace.clock().set(*registered.accessTokenExpiresAt * 1000);
    EXPECT_EQ(service().listRegistrations(std::nullopt)[0].at("accessTokenStatus"), "expired-refresh-available");
}

TEST_F(FernwickServiceTest, IsRegisteredIsFalseWhereverTheAnswerCannotBeFound) {
    EXPECT_FALSE(service().isRegistered(std::nullopt));  // no URL, no default
    EXPECT_FALSE(service().isRegistered(std::string("ftp://localhost")));
    EXPECT_FALSE(service().isRegistered(fake->url()));
    workspace.registerAt(fake->url());
    EXPECT_TRUE(service().isRegistered(std::nullopt));
    EXPECT_TRUE(service().isRegistered(std::string(" ") + fake->url() + "/"));
    writeTextFile(store().serverDir(fake->url()) / "config.json", "{not json");
    EXPECT_FALSE(service().isRegistered(fake->url()));
}

TEST_F(FernwickServiceTest, RequestCertificateRefreshesADueTokenAndSendsTheDefaults) {
    workspace.registerAt(fake->url());
    auto credentials = *store().loadCredentials(fake->url());
    credentials.accessTokenExpiresAt = workspace.nowSeconds();
    store().saveCredentials(credentials);
    fake->control({{"clearRequests", true}});

    auto pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
    const std::string publicKey = common::publickey::SshKeyUtils::getFormattedKey(*pair.getPublicKey());
    ScopedTz tz(std::string("Europe/Berlin"));
    const std::string certificate = service().requestCertificate(std::nullopt, false, "alice", "SHA256:abc", publicKey,
                                                                 std::string(" "), std::string(""));
    EXPECT_TRUE(certificate.starts_with("ssh-ed25519-cert-v01@openssh.com ")) << certificate;
    EXPECT_NE(common::publickey::SshKeyUtils::getPublicKey(certificate), nullptr);

    ASSERT_EQ(refreshGrants().size(), 1u);
    auto signs = requestsTo("/api/v1/ssh/sign");
    ASSERT_EQ(signs.size(), 1u);
    const json body = json::parse(signs[0].at("body").get<std::string>());
    EXPECT_EQ(body.at("public_key"), publicKey);
    EXPECT_EQ(body.at("principal"), "alice");
    EXPECT_EQ(body.at("server_fingerprint"), "SHA256:abc");
    EXPECT_EQ(body.at("timezone"), "Europe/Berlin");
    EXPECT_EQ(body.at("certificate_type"), "ED25519");
    EXPECT_TRUE(signs[0].at("dpopValid").get<bool>());
    const auto refreshed = store().loadCredentials(fake->url())->accessToken.value();
    EXPECT_EQ(signs[0].at("headers").at("Authorization"), "DPoP " + refreshed);
    EXPECT_EQ(signs[0].at("dpop").at("claims").at("ath"), ::fernwick::lib::DpopSigner::computeAth(refreshed));

    // Given values go out unchanged.
    service().requestCertificate(fake->url(), false, "bob", "SHA256:def", publicKey, std::string("RSA"),
                                 std::string("Asia/Tokyo"));
    const json second = json::parse(requestsTo("/api/v1/ssh/sign").back().at("body").get<std::string>());
    EXPECT_EQ(second.at("timezone"), "Asia/Tokyo");
    EXPECT_EQ(second.at("certificate_type"), "RSA");
}

TEST_F(FernwickServiceTest, RequestCertificateFailsWithTheServersErrorText) {
    workspace.registerAt(fake->url());
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    fake->control({{"signReply", {{"status", 200}, {"body", {{"error", "principal not allowed"}}}}}});
    try {
        service().requestCertificate(std::nullopt, false, "alice", "SHA256:abc", key, std::nullopt, std::nullopt);
        FAIL() << "no failure";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "principal not allowed");
    }
    fake->control({{"signReply", {{"status", 200}, {"body", {{"certificate", "  "}}}}}});
    EXPECT_THROW(service().requestCertificate(std::nullopt, false, "a", "f", key, std::nullopt, std::nullopt),
                 platform::IllegalStateException);
    fake->control({{"signReply", {{"status", 403}, {"body", {{"error", "forbidden"}}}}}});
    try {
        service().requestCertificate(std::nullopt, false, "alice", "SHA256:abc", key, std::nullopt, std::nullopt);
        FAIL() << "no failure";
    } catch (const ::fernwick::lib::FernwickApiException& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Server returned 403 for sign: ")) << e.what();
    }
}

TEST_F(FernwickServiceTest, RevokeDeviceAnswersTheServersStatus) {
    auto registered = workspace.registerAt(fake->url());
    EXPECT_EQ(service().revokeDevice(std::nullopt, false, "no-such-device"), 404);
    fake->control({{"revokeStatus", 500}});
    EXPECT_EQ(service().revokeDevice(std::nullopt, false, *registered.keyId), 500);
    fake->control({{"revokeStatus", nullptr}});
    EXPECT_EQ(service().revokeDevice(fake->url(), false, *registered.keyId), 204);
    auto revokes = requestsTo("/api/v1/devices/" + *registered.keyId);
    ASSERT_FALSE(revokes.empty());
    EXPECT_EQ(revokes.back().at("method"), "DELETE");
    EXPECT_TRUE(revokes.back().at("dpopValid").get<bool>());
    // The store keeps the credentials whatever the answer.
    EXPECT_TRUE(service().isRegistered(fake->url()));
}

TEST_F(FernwickServiceTest, CutOffRepliesFailWithoutQuotingTheirText) {
    // The JSON parser's own message would quote the text it stopped in: here, a token.
    fake->control(
        {{"deviceScript", {{"*", json::array({{{"status", 200}, {"body", "{\"access_token\": \"AT-secret"}}})}}}});
    auto started = pendingRegistration();
    try {
        poll(started, 1, 60);
        FAIL() << "no failure";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "The Fernwick server's token reply is not well-formed JSON (byte 28)");
    }

    fake->control({{"deviceScript", {{"*", json::array({pending()})}}}});
    workspace.registerAt(fake->url());
    auto credentials = *store().loadCredentials(fake->url());
    credentials.accessTokenExpiresAt = 0;
    store().saveCredentials(credentials);
    fake->control({{"refreshReply", {{"status", 200}, {"body", "{\"refresh_token\": \"RT-secret"}}}});
    try {
        service().revokeDevice(fake->url(), false, "any");
        FAIL() << "no failure";
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()).find("RT-secret"), std::string::npos) << e.what();
        EXPECT_TRUE(std::string(e.what()).starts_with("The Fernwick server's refresh_token reply")) << e.what();
    }
}

TEST_F(FernwickServiceTest, OperationsNeedingCredentialsSayWhatIsMissing) {
    EXPECT_THROW(service().requestCertificate(std::nullopt, false, "a", "f", "k", std::nullopt, std::nullopt),
                 platform::IllegalStateException);
    EXPECT_THROW(service().revokeDevice(std::string("https://localhost:1"), false, "id"),
                 platform::IllegalStateException);
    EXPECT_THROW(service().registerDevice("ftp://x", CLIENT_ID, SCOPE, std::nullopt, 1, 1, false, false, false),
                 platform::IllegalArgumentException);
}

// ---- without a server --------------------------------------------------------------------------

struct StatusCase {
    const char* name;
    std::optional<std::string> accessToken;
    std::optional<std::string> refreshToken;
    std::int64_t expiresIn;  // relative to now
    const char* status;
};

class TokenStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(TokenStatusTest, HasNoSafetyMargin) {
    test::Workspace workspace;
    const auto& c = GetParam();
    DeviceCredentials credentials{"https://h", c.accessToken, c.refreshToken, "kid",
                                  workspace.nowSeconds() + c.expiresIn};
    EXPECT_EQ(workspace.service().tokenStatus(credentials), c.status);
}

INSTANTIATE_TEST_SUITE_P(States, TokenStatusTest,
                         ::testing::Values(StatusCase{"NoToken", std::nullopt, "r", 100, "missing"},
                                           StatusCase{"BlankToken", " ", "r", 100, "missing"},
                                           StatusCase{"OneSecondLeft", "a", std::nullopt, 1, "valid"},
                                           StatusCase{"ExpiresNowWithRefresh", "a", "r", 0,
                                                      "expired-refresh-available"},
                                           StatusCase{"ExpiresNowBlankRefresh", "a", " ", 0, "expired"},
                                           StatusCase{"ExpiredNoRefresh", "a", std::nullopt, -5, "expired"}),
                         [](const auto& info) { return std::string(info.param.name); });

class CountedExtension : public FernwickServiceExtension {
public:
    static inline std::atomic<int> made{0};
};
class UnregisteredExtension : public FernwickServiceExtension {};

TEST(FernwickServiceExtensionTest, EachServiceMakesItsExtensionsOnceAndFindsThemByType) {
    static const bool registered = [] {
        FernwickServiceExtension::addFactory([] {
            ++CountedExtension::made;
            return std::make_shared<CountedExtension>();
        });
        return true;
    }();
    ASSERT_TRUE(registered);
    const int before = CountedExtension::made;
    test::Workspace workspace;
    auto& service = workspace.service();
    EXPECT_EQ(CountedExtension::made, before + 1);
    auto found = service.getExtension<CountedExtension>();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(service.getExtension<CountedExtension>(), found);
    EXPECT_EQ(service.getExtension<UnregisteredExtension>(), nullptr);
    EXPECT_THROW(FernwickServiceExtension::addFactory(nullptr), platform::NullPointerException);
    EXPECT_THROW(FernwickService(nullptr), platform::NullPointerException);
}

TEST(SystemTimeZoneTest, FallsBackFromTzToTheSystemFilesToUtc) {
    test_support::TempDir etc("fernwick-etc");
    {
        ScopedTz tz(std::string(":Europe/Paris"));
        EXPECT_EQ(FernwickService::systemTimeZoneId(etc.path()), "Europe/Paris");
    }
    ScopedTz tz(std::nullopt);
    EXPECT_EQ(FernwickService::systemTimeZoneId(etc.path()), "UTC");
    std::filesystem::create_symlink("/usr/share/zoneinfo/America/New_York", etc / "localtime");
    EXPECT_EQ(FernwickService::systemTimeZoneId(etc.path()), "America/New_York");
    writeTextFile(etc / "timezone", "Australia/Sydney\n");
    EXPECT_EQ(FernwickService::systemTimeZoneId(etc.path()), "Australia/Sydney");
}

}  // namespace
}  // namespace mcp::fernwick
