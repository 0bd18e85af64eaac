/*
 * Registers this program as a device with a Fernwick server and then uses that registration to
 * obtain certificates and revoke devices. Registration runs from the device authorisation request
 * through pollDeviceCode, which signs every poll with the flow's key and, on success, stores that
 * key and the tokens. Later calls share one path: resolve the server, load the signer, get a
 * current access token, make a proof for the exact method and URL, send. The store holds what
 * outlasts a call; flowKeys_ holds only the keys of undecided flows. Clock and sleeper are passed
 * in, so all waiting goes through them.
 */
#include "mcp/fernwick/FernwickService.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/logger/Log.h"
#include "common/util/Utils.h"
#include "fernwick/lib/DpopSigner.h"
#include "fernwick/lib/FernwickHttpClient.h"
#include "fernwick/lib/ServerUrlNormalizer.h"
#include "hsm/SelfSignedCertificateGenerator.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace mcp::fernwick {
namespace {

using common::logger::Log;
using common::util::Utils;
using ::fernwick::lib::DpopSigner;
using ::fernwick::lib::FernwickHttpClient;
using ::fernwick::lib::ServerUrlNormalizer;

// Lower limit for the caller's wait: 0 or a negative number still waits 5 s, unless the device
// code itself lives shorter.
constexpr std::int64_t MINIMUM_WAIT_SECONDS = 5;
// Keeps a zero or negative interval from turning the polling into a loop without pauses.
constexpr std::int64_t MINIMUM_INTERVAL_SECONDS = 1;
// One day, used when the token reply has no readable expires_in.
constexpr std::int64_t DEFAULT_EXPIRES_IN_SECONDS = 86400;
// How long a device flow's key is kept after its last poll began (device codes live minutes),
// and how many flows are kept at once.

constexpr const char* PENDING_MESSAGE =
    "Open verificationUri, complete approval, then call fernwick_register_poll with deviceCode.";
constexpr const char* TIMEOUT_MESSAGE =
    "Authorization still pending. Complete approval and call fernwick_register_poll again.";
constexpr const char* AUTHORIZED_MESSAGE = "Device authorized and credentials saved.";
constexpr const char* DENIED_MESSAGE = "Authorization was denied by the user.";
constexpr const char* EXPIRED_MESSAGE = "Authorization code expired. Re-run fernwick_register.";
constexpr const char* ERROR_MESSAGE_PREFIX = "Unexpected registration error: ";

// A reply member as text (another scalar in its JSON form); none when absent or null.
std::optional<std::string> textOf(const Json& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // A number 42 becomes "42" and true becomes "true"; only strings are returned without their
    // JSON quotes.
    return it->dump();
}

std::string requiredText(const Json& reply, const char* key) {
    auto value = textOf(reply, key);
    // A blank value counts as missing, so callers never go on with an empty code or token.
    if (!value || Utils::isBlank(*value))
        throw platform::IllegalStateException(std::string("Missing expected field: ") + key);
    return *value;
}

// A whole number of seconds: a JSON integer or numeric text; none for anything else.
std::optional<std::int64_t> secondsOf(const Json& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end()) return std::nullopt;
    // The JSON library counts unsigned numbers as integers too, hence the second test; they need
    // the range check below.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    // A value above INT64_MAX would turn negative in the cast, so it gives none.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_string()) {
        const std::string text(Utils::trim(it->get<std::string>()));
        std::int64_t seconds = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // from_chars stops at the first character it cannot use, so the end must be compared:
        // "300" gives 300, while "300s" and "1.5" give none. A number too large for 64 bits sets
        // the error.
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) return seconds;
    }
    return std::nullopt;
}

std::string readFirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    // A file that is missing or cannot be opened gives an empty string, which the time zone lookup
    // reads as no answer.
    if (in) std::getline(in, line);
    return std::string(Utils::trim(line));
}

// The zone name inside a path like "/usr/share/zoneinfo/Europe/Berlin".
std::optional<std::string> zoneBelowZoneinfo(const std::string& path) {
    static constexpr std::string_view marker = "zoneinfo/";
    auto at = path.rfind(marker);
    // A path that ends right after the marker names no zone and gives none as well.
    if (at == std::string::npos || at + marker.size() >= path.size()) return std::nullopt;
    return path.substr(at + marker.size());
}

}  // namespace

// The everyday form: the system clock and a real thread sleep.
FernwickService::FernwickService(std::shared_ptr<AbstractDeviceStore> store)
    : FernwickService(std::move(store), platform::systemClock(),
                      [](std::chrono::milliseconds delay) { platform::Thread::sleepFor(delay.count()); }) {}

FernwickService::FernwickService(std::shared_ptr<AbstractDeviceStore> store, const platform::Clock& clock,
                                 Sleeper sleeper)
    : store_(std::move(store)), clock_(clock), sleeper_(std::move(sleeper)) {
    if (!store_) throw platform::NullPointerException("store");
    if (!sleeper_) throw platform::NullPointerException("sleeper");
    // The key, JOSE and keystore operations need OpenSSL's default provider before their first use.
    try {
        hsm::SelfSignedCertificateGenerator::ensureProvider();
    } catch (const std::exception&) {
        // Passes the original exception along as the cause, so the reason for the failed load is
        // not lost.
        throw platform::IllegalStateException("The cryptography provider cannot be loaded", std::current_exception());
    }
    // Runs after the provider is loaded, so a factory may already use cryptography. One that
    // returns nothing makes the whole construction fail.
    for (const auto& factory : FernwickServiceExtension::factories()) {
        auto extension = factory();
        if (!extension) throw platform::IllegalStateException("A Fernwick service extension factory made nothing");
        extensions_.push_back(std::move(extension));
    }
}

bool FernwickService::isRegistered(const std::optional<std::string>& serverUrl) {
    try {
        // Only the presence of credentials counts; an expired token still answers true.
        return store_->loadCredentials(store_->resolveServer(serverUrl)).has_value();
    } catch (const std::exception& e) {
        // Not registered is the answer for any server that cannot be resolved or read.
        Log::debug("Fernwick registration check failed: {}: {}", platform::typeName(e), e.what());
        return false;
    }
}

std::vector<Json> FernwickService::listRegistrations(const std::optional<std::string>& serverUrl) {
    const auto defaultServer = store_->getDefaultServer();
    std::vector<std::string> servers;
    // A named server always yields exactly one entry, with "registered" false when nothing is
    // stored for it; without a name there is one entry per server the store lists.
    if (Utils::isNotBlank(serverUrl))
        servers.push_back(store_->resolveServer(serverUrl));
    else
        servers = store_->listServers();
    std::vector<Json> entries;
    for (const auto& server : servers) {
        Json entry;
        entry["server"] = server;
        entry["default"] = defaultServer && *defaultServer == server;
        if (auto credentials = store_->loadCredentials(server)) {
            entry["registered"] = true;
            // A missing key id is written as JSON null, so a registered entry always has this
            // member.
            entry["keyId"] = credentials->keyId ? Json(*credentials->keyId) : Json(nullptr);
            entry["accessTokenStatus"] = tokenStatus(*credentials);
            entry["accessTokenExpiresAt"] = credentials->accessTokenExpiresAt;
        } else {
            entry["registered"] = false;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Starts a flow, then either returns the codes at once or polls until the flow is decided or the
// wait is over.
FernwickService::RegistrationResult FernwickService::registerDevice(
    const std::string& serverUrl, const std::string& clientId, const std::string& scope,
    const std::optional<std::string>& deviceName, std::int32_t pollIntervalSeconds, std::int32_t maxWaitSeconds,
    bool waitForAuthorization, bool ignoreTlsTrust, bool setDefault) {
    const std::string server = ServerUrlNormalizer::normalize(serverUrl);
    store_->initServer(server);
    FernwickHttpClient client(server, ignoreTlsTrust);
    const Json reply = client.deviceAuthorize(clientId, scope, deviceName);
    const std::string deviceCode = requiredText(reply, "device_code");
    const std::string userCode = requiredText(reply, "user_code");
    // Unlike the two codes, the address may be missing; it is then passed on as an empty string.
    const std::string verificationUri = textOf(reply, "verification_uri_complete").value_or("");

    // No key exists yet on this path. It is made at the first poll, when the caller passes the
    // device code to pollRegistration.
    if (!waitForAuthorization) {
        RegistrationResult result;
        result.status = "authorization_pending";
        result.server = server;
        result.verificationUri = verificationUri;
        result.userCode = userCode;
        result.deviceCode = deviceCode;
        result.message = PENDING_MESSAGE;
        return result;
    }
    // The server's interval is its rate limit, and its expires_in the device code's lifetime.
    // Values a 32-bit interval or wait could not hold are not taken from it.
    auto bounded = [&reply](const char* key) -> std::optional<std::int64_t> {
        auto seconds = secondsOf(reply, key);
        if (seconds && *seconds > 0 && *seconds <= INT32_MAX) return seconds;
        return std::nullopt;
    };
    // The longer interval wins: 2 asked and 5 from the server gives 5, 10 asked and 5 gives 10. An
    // unusable server value counts as 0 and leaves the caller's.
    const std::int64_t interval = std::max<std::int64_t>(pollIntervalSeconds, bounded("interval").value_or(0));
    const std::optional<std::int64_t> lifetime = bounded("expires_in");
    return pollDeviceCode(server, clientId, deviceCode, verificationUri, userCode, interval, maxWaitSeconds, lifetime,
                          ignoreTlsTrust, setDefault);
}

FernwickService::RegistrationResult FernwickService::pollRegistration(
    const std::string& serverUrl, const std::string& clientId, const std::string& deviceCode,
    const std::string& verificationUri, const std::string& userCode, std::int32_t pollIntervalSeconds,
    std::int32_t maxWaitSeconds, bool ignoreTlsTrust, bool setDefault) {
    // The code's lifetime is not known here, so only maxWaitSeconds limits the wait; a code that
    // has run out shows through the server's "expired_token".
    return pollDeviceCode(serverUrl, clientId, deviceCode, verificationUri, userCode, pollIntervalSeconds,
                          maxWaitSeconds, std::nullopt, ignoreTlsTrust, setDefault);
}

FernwickService::RegistrationResult FernwickService::pollDeviceCode(
    const std::string& serverUrl, const std::string& clientId, const std::string& deviceCode,
    const std::string& verificationUri, const std::string& userCode, std::int64_t pollIntervalSeconds,
    std::int64_t maxWaitSeconds, std::optional<std::int64_t> budgetCapSeconds, bool ignoreTlsTrust, bool setDefault) {
    // pollRegistration passes the URL as its caller wrote it. The key table and the store need one
    // spelling, or a repeated poll would miss its key.
    const std::string server = ServerUrlNormalizer::normalize(serverUrl);
    store_->initServer(server);
    FernwickHttpClient client(server, ignoreTlsTrust);
    // One key for every poll of the flow: the server binds the device code to the key of its
    // first poll, and the key that wins the token is the one stored.
    const DpopSigner signer = flowKeys_.keyFor(server, deviceCode, clock_.currentTimeMillis());

    RegistrationResult result;
    result.server = server;
    result.verificationUri = verificationUri;
    result.userCode = userCode;
    result.deviceCode = deviceCode;

    std::int64_t budgetSeconds = std::max(maxWaitSeconds, MINIMUM_WAIT_SECONDS);
    // The cap comes after the minimum and can go below it: a wait of 2 becomes 5, 600 with a
    // lifetime of 300 becomes 300, and a lifetime of 3 gives 3.
    if (budgetCapSeconds) budgetSeconds = std::min(budgetSeconds, *budgetCapSeconds);
    DeviceCodePollRequest poll;
    poll.deadlineMillis = clock_.currentTimeMillis() + budgetSeconds * 1000;
    poll.intervalSeconds = std::max(pollIntervalSeconds, MINIMUM_INTERVAL_SECONDS);
    // Every poll gets a new proof from the same signer. There is no access token yet, so the proof
    // is made without one. The captures by reference hold because the request does not outlive
    // this function.
    poll.pollOnce = [&] {
        return client.pollToken(clientId, deviceCode,
                                signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt));
    };
    poll.errorOf = [](const Json& reply) { return textOf(reply, "error").value_or(""); };
    poll.texts = {TIMEOUT_MESSAGE, DENIED_MESSAGE, EXPIRED_MESSAGE, ERROR_MESSAGE_PREFIX};
    // If a poll throws, the exception leaves before end is called, so the flow keeps its key and a
    // later call can carry on with it.
    DeviceCodePollOutcome outcome = pollDeviceCodeUntilDecided(clock_, sleeper_, poll);
    if (!outcome.token) {
        result.status = outcome.status;
        result.message = outcome.message;
        // A refused code is done with; one still pending may be polled again.
        if (outcome.status != "authorization_pending") flowKeys_.end(server, deviceCode);
        return result;
    }
    const Json& reply = *outcome.token;

    // Read after the polling, because the lifetime counts from the token's arrival, not from the
    // start of the wait.
    const std::int64_t now = clock_.currentTimeMillis() / 1000;
    const std::int64_t expiresIn = secondsOf(reply, "expires_in").value_or(DEFAULT_EXPIRES_IN_SECONDS);
    // Throws on a blank token before anything is written to the store.
    const std::string accessToken = requiredText(reply, "access_token");
    std::optional<std::string> refreshToken;
    // An absent member leaves the refresh token unset, while a JSON null is stored as an empty
    // string; tokenStatus treats both as having none.
    if (reply.contains("refresh_token")) refreshToken = textOf(reply, "refresh_token").value_or("");

    std::string jwk = signer.toPrivateKeyJwkJson();
    try {
        // The key is saved before the credentials, so a failure here leaves no new tokens without
        // the key they belong to. The key text is wiped on both ways out.
        store_->saveDpopPrivateKey(server, jwk);
    } catch (...) {
        OPENSSL_cleanse(jwk.data(), jwk.size());
        throw;
    }
    OPENSSL_cleanse(jwk.data(), jwk.size());
    DeviceCredentials credentials;
    credentials.serverUrl = server;
    credentials.accessToken = accessToken;
    credentials.refreshToken = refreshToken;
    credentials.keyId = signer.getKeyId();
    credentials.accessTokenExpiresAt = DeviceCredentials::expiryAfter(now, expiresIn);
    store_->saveCredentials(credentials);
    // Reached only after both saves succeeded; if one throws, the key stays in the table until it
    // expires or is pushed out.
    flowKeys_.end(server, deviceCode);

    bool defaultServerUpdated = false;
    // The first server registered becomes the default even when not asked for; an existing default
    // is replaced only on request.
    if (setDefault || !store_->getDefaultServer()) {
        store_->setDefaultServer(server);
        defaultServerUpdated = true;
    }
    result.status = "authorized";
    result.message = AUTHORIZED_MESSAGE;
    result.accessTokenExpiresAt = credentials.accessTokenExpiresAt;
    result.keyId = signer.getKeyId();
    result.defaultServerUpdated = defaultServerUpdated;
    return result;
}

// Any step before the request may throw: no server, no stored key, or a token that cannot be
// refreshed. The certificate authenticator relies on that and catches it.
std::string FernwickService::requestCertificate(const std::optional<std::string>& serverUrl, bool ignoreTlsTrust,
                                                const std::string& principal, const std::string& serverFingerprint,
                                                const std::string& publicKey,
                                                const std::optional<std::string>& certificateType,
                                                const std::optional<std::string>& timeZone) {
    const std::string server = store_->resolveServer(serverUrl);
    const DpopSigner signer = store_->loadDpopSigner(server);
    FernwickHttpClient client(server, ignoreTlsTrust);
    // Must come before the proof, which is made for this very token; a refresh in between would
    // leave the proof tied to the old one.
    const std::string accessToken = store_->getCurrentAccessToken(server, signer, ignoreTlsTrust);
    const std::string zone = Utils::isNotBlank(timeZone) ? *timeZone : systemTimeZoneId();
    const std::string proof = signer.createProof("POST", client.signEndpointUrl(), accessToken);
    const std::string type = Utils::isNotBlank(certificateType) ? *certificateType : std::string("ED25519");
    const Json reply = client.sign(accessToken, proof, publicKey, principal, serverFingerprint, zone, type);
    // A blank certificate is treated like a missing one.
    const std::string certificate(Utils::trim(textOf(reply, "certificate").value_or("")));
    if (!certificate.empty()) return certificate;
    // The server's own error text becomes the message, which is empty when the reply has none.
    throw platform::IllegalStateException(textOf(reply, "error").value_or(""));
}

// Returns the client's result unchanged. Stored credentials, key and default server are not
// touched, even if the device revoked is this one.
int FernwickService::revokeDevice(const std::optional<std::string>& serverUrl, bool ignoreTlsTrust,
                                  const std::string& deviceId) {
    const std::string server = store_->resolveServer(serverUrl);
    const DpopSigner signer = store_->loadDpopSigner(server);
    FernwickHttpClient client(server, ignoreTlsTrust);
    const std::string accessToken = store_->getCurrentAccessToken(server, signer, ignoreTlsTrust);
    // The proof names the method and the device's own URL, so it has to be built from the same
    // deviceId as the request.
    const std::string proof = signer.createProof("DELETE", client.revokeDeviceUrl(deviceId), accessToken);
    return client.revokeDevice(deviceId, accessToken, proof);
}

std::string FernwickService::tokenStatus(const DeviceCredentials& credentials) const {
    if (Utils::isBlank(credentials.accessToken)) return "missing";
    // A token whose expiry equals the current second already counts as expired.
    if (credentials.accessTokenExpiresAt > clock_.currentTimeMillis() / 1000) return "valid";
    return Utils::isNotBlank(credentials.refreshToken) ? "expired-refresh-available" : "expired";
}

std::string FernwickService::systemTimeZoneId() {
    return systemTimeZoneId("/etc");
}

// Asks in a fixed order and takes the first answer: the TZ variable, the timezone file, the target
// of the localtime link, then UTC. The directory is a parameter so the file lookups can be pointed
// elsewhere.
std::string FernwickService::systemTimeZoneId(const std::filesystem::path& etcDirectory) {
    if (auto tz = platform::getEnv("TZ"); tz && Utils::isNotBlank(*tz)) {
        // POSIX lets TZ start with ":" before a zone name or a zone file's path.
        std::string zone(Utils::trim(*tz));
        if (zone.starts_with(':')) zone.erase(0, 1);
        // ":/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin", and a plain "Europe/Berlin"
        // is returned as it is. A lone ":" leaves nothing and falls through to the files.
        if (auto below = zoneBelowZoneinfo(zone)) return *below;
        if (!zone.empty()) return zone;
    }
    if (auto zone = readFirstLine(etcDirectory / "timezone"); !zone.empty()) return zone;
    std::error_code error;
    // The error_code form does not throw when localtime is missing or is a regular file rather
    // than a link; the lookup then ends at UTC.
    const auto target = std::filesystem::read_symlink(etcDirectory / "localtime", error);
    if (!error)
        if (auto zone = zoneBelowZoneinfo(target.string())) return *zone;
    return "UTC";
}

}  // namespace mcp::fernwick
