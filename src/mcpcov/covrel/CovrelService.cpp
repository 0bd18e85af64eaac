/*
 * Registers this device with a Covrel server through a device code, then sends that server signed
 * requests: assessments of connections and commands, reports of results, and the revocation of the
 * device. Both ways of registering end in pollDeviceCode, which stores the DPoP key and the tokens
 * that later requests load again. Assessments and reports go to the default server, so one must
 * have been recorded before them. Each request signs a proof for the method and URL it is about to
 * use. The device store is the state these steps share, and flowKeys_ holds the keys of
 * registrations still under way.
 */
#include "mcpcov/covrel/CovrelService.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>

#include "common/util/Utils.h"
#include "common/util/Uuid.h"
#include "fernwick/lib/DpopSigner.h"
#include "fernwick/lib/FernwickHttpClient.h"
#include "hsm/SelfSignedCertificateGenerator.h"
#include "mcpcov/covrel/CovrelReply.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace mcpcov::covrel {
namespace {

using common::util::Utils;
using ::fernwick::lib::DpopSigner;
using ::fernwick::lib::FernwickHttpClient;
using mcp::fernwick::DeviceCredentials;

// Lower limits for what a caller may ask: a wait of 0 becomes 5 seconds and an interval of 0
// becomes 1, so polling never runs without a pause setting.
constexpr std::int64_t MINIMUM_WAIT_SECONDS = 5;
constexpr std::int64_t MINIMUM_INTERVAL_SECONDS = 1;
// One day, used when a token reply gives no usable lifetime.
constexpr std::int64_t DEFAULT_EXPIRES_IN_SECONDS = 86400;
constexpr std::size_t MAX_EXECUTION_ID_LENGTH = 128;

constexpr const char* PENDING_MESSAGE =
    "Open verificationUri, complete approval, then call covrel_register_poll with deviceCode.";
constexpr const char* TIMEOUT_MESSAGE =
    "Authorization still pending. Complete approval and call covrel_register_poll again.";
constexpr const char* AUTHORIZED_MESSAGE = "Device authorized and credentials saved.";
constexpr const char* DENIED_MESSAGE = "Authorization was denied by the user.";
constexpr const char* EXPIRED_MESSAGE = "Authorization code expired. Re-run covrel_register.";
constexpr const char* ERROR_MESSAGE_PREFIX = "Unexpected registration error: ";

// A positive whole number of seconds that 32 bits hold, from a JSON integer; none otherwise.
std::optional<std::int64_t> boundedSeconds(const Json& reply, const char* name) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(name);
    if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
    // The JSON library keeps a parsed non-negative integer as unsigned, so 5 is read here and -5
    // below. Reading a huge unsigned value as signed could wrap it to a negative one. Results: 5
    // gives 5, while 0, 2147483648, 5.0 and the string "5" give none.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    const auto value = it->get<std::int64_t>();
    if (value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return value;
}

// expires_in of a token reply: a JSON number (fractions dropped) that 64 bits hold; else the default.
std::int64_t expiresInOf(const Json& reply) {
    if (!reply.is_object()) return DEFAULT_EXPIRES_IN_SECONDS;
    auto it = reply.find("expires_in");
    if (it == reply.end() || !it->is_number()) return DEFAULT_EXPIRES_IN_SECONDS;
    // This test must come before the signed one, because is_number_integer is true for unsigned
    // values too, and one above the signed 64-bit maximum would wrap.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? DEFAULT_EXPIRES_IN_SECONDS
                   : static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return it->get<std::int64_t>();
    const double seconds = it->get<double>();
    // Casting a double that 64 bits cannot hold is undefined behaviour, so the range is checked
    // first; the negated form also turns away NaN. 3599.9 becomes 3599, and 1e19 gives the
    // default.
    if (!(seconds > -9.0e18 && seconds < 9.0e18)) return DEFAULT_EXPIRES_IN_SECONDS;
    return static_cast<std::int64_t>(seconds);
}

// An absent text becomes an explicit JSON null, so the member still appears in the object.
Json optionalText(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Holds the text of a private key and overwrites it on destruction, also when an exception unwinds
// the scope. OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
// optimised away. Only this buffer is wiped, so hand the text on by reference and do not keep
// copies.
struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

}  // namespace

// What one signed request needs. The three belong together: the token is presented to this server
// with proofs made by this signer, so never mix members of two sets.
struct CovrelService::Credentials {
    std::string server;
    DpopSigner signer;
    std::string accessToken;
};

CovrelService::CovrelService()
    : CovrelService(CovrelDeviceStore::defaultStore(), platform::systemClock(),
                    [](std::chrono::milliseconds delay) { platform::Thread::sleepFor(delay.count()); }) {}

CovrelService::CovrelService(std::shared_ptr<CovrelDeviceStore> store, const platform::Clock& clock, Sleeper sleeper,
                             Settings settings)
    : store_(std::move(store)), clock_(clock), sleeper_(std::move(sleeper)), settings_(settings) {
    // The members are tested, not the parameters, which have been moved from by now. A null store
    // or an empty sleeper thus fails at construction and not in the middle of a registration.
    if (!store_) throw platform::NullPointerException("store");
    if (!sleeper_) throw platform::NullPointerException("sleeper");
    // DPoP keys and the store's keystore need OpenSSL's default provider before their first use.
    try {
        hsm::SelfSignedCertificateGenerator::ensureProvider();
    } catch (const std::exception&) {
        throw platform::IllegalStateException("Loading the cryptography provider failed", std::current_exception());
    }
}

// Only records a factory. The service is built when the factory runs, so a failure to load the
// cryptography provider shows up then and not here.
void CovrelService::install() {
    FernwickServiceExtension::addFactory([] { return std::make_shared<CovrelService>(); });
}

// The directory and settings are captured by value, so the factory does not depend on the caller's
// objects. Each run copies the directory and leaves the captured one intact for the next run.
void CovrelService::install(std::filesystem::path baseDirectory, Settings settings) {
    FernwickServiceExtension::addFactory([baseDirectory = std::move(baseDirectory), settings] {
        return std::make_shared<CovrelService>(
            std::make_shared<CovrelDeviceStore>(baseDirectory, std::string(CovrelDeviceStore::KEYSTORE_FILE)),
            platform::systemClock(), [](std::chrono::milliseconds delay) { platform::Thread::sleepFor(delay.count()); },
            settings);
    });
}

// The default server, its stored DPoP key and a current access token (refreshed when due, with
// full TLS checks).
CovrelService::Credentials CovrelService::credentials() {
    // No server name is given, which selects the default one. The signer has to be loaded before
    // the token, since getting a current token needs it. The last argument is false whatever was
    // chosen at registration: a server registered with ignoreSslTrust still gets full TLS checks
    // here.
    std::string server = store_->resolveServer(std::nullopt);
    DpopSigner signer = store_->loadDpopSigner(server);
    std::string accessToken = store_->getCurrentAccessToken(server, signer, false);
    return Credentials{std::move(server), std::move(signer), std::move(accessToken)};
}

ConnectionAssessmentResult CovrelService::assessConnection(const ConnectionAssessmentRequest& request) {
    Credentials c = credentials();
    FernwickHttpClient client(c.server, false);
    // The proof covers the method, the URL and the token, so it must be made from the same client
    // and token as the call that follows.
    const std::string proof = c.signer.createProof("POST", client.connectionAssessmentEndpointUrl(), c.accessToken);
    const Json reply = client.assessConnection(
        c.accessToken, proof, request.host, request.port, request.username, request.passwordAuthentication,
        request.keyboardInteractiveAuthentication, request.privateKeyPath, request.fernwickRequested,
        request.fernwickUsed, request.fallbackAuthentication);
    ConnectionAssessmentResult result;
    // The decision has no fallback: a reply without one throws, so a caller never receives a
    // result with an empty decision. The reason and the rule only explain it and may be filled in.
    result.decision = CovrelReply::requiredText(reply, "decision");
    result.reason = CovrelReply::memberText(reply, "reason", "Connection policy denied the operation.");
    result.matchedRule = CovrelReply::memberText(reply, "matchedRule", "unknown");
    return result;
}

ExecutionAssessmentResult CovrelService::assessExecution(const std::string& sessionId, const std::string& command,
                                                         const Json& context) {
    // The same identifier goes into the body and the X-Request-ID header. It is made anew on each
    // call, so assessing the same command twice sends two different identifiers.
    const std::string clientRequestId = common::util::Uuid::randomV4();
    Json body = Json::object();
    body["clientRequestId"] = clientRequestId;
    body["sessionId"] = sessionId;
    body["command"] = command;
    // A context that is not an object, such as null, is sent as an empty object, so the member is
    // there in either case.
    body["context"] = context.is_object() ? context : Json::object();
    return assessmentResult(postExecutionApi("/api/v1/executions/assess", body, clientRequestId, false));
}

Json CovrelService::reportExecutionResult(const std::optional<std::string>& executionId,
                                          const ExecutionOutcome& outcome) {
    // The identifier is checked before credentials are loaded or anything is sent. "run-7" gives
    // "/api/v1/executions/run-7/result".
    const std::string path = "/api/v1/executions/" + pathSegment(executionId) + "/result";
    return postExecutionApi(path, resultPayload(outcome), common::util::Uuid::randomV4(), true);
}

// Shared by assessments and reports. With acceptAny2xxBody a success status alone is enough;
// without it the body of a successful reply must also be readable JSON.
Json CovrelService::postExecutionApi(const std::string& path, const Json& body, const std::string& requestId,
                                     bool acceptAny2xxBody) {
    Credentials c = credentials();
    // This one string is both signed and called. Building it twice would risk a proof for a URL
    // other than the one requested.
    const std::string url = c.server + path;
    const std::string proof = c.signer.createProof("POST", url, c.accessToken);
    // A command or session text may hold bytes that are not valid UTF-8, and a plain dump would
    // throw on them. The replace handler puts the Unicode replacement character in their place, so
    // the request can still be sent.
    const auto reply = FernwickHttpClient::exchange("POST", url,
                                                    {{"Authorization", "DPoP " + c.accessToken},
                                                     {"DPoP", proof},
                                                     {"Content-Type", "application/json"},
                                                     {"X-Request-ID", requestId}},
                                                    body.dump(-1, ' ', false, Json::error_handler_t::replace), false,
                                                    FernwickHttpClient::Timeouts{0, settings_.executionTimeoutMillis});
    const bool success = reply.status >= 200 && reply.status <= 299;
    // An accepted report is delivered whatever its body says, so it is never sent again.
    if (success && acceptAny2xxBody) {
        try {
            // A blank body gives an empty object and an unreadable one gives JSON null; neither is
            // raised as an error.
            return CovrelReply::parseBody(reply.body);
        } catch (const platform::IllegalStateException&) {
            return Json(nullptr);
        }
    }
    // Failed replies are parsed too, so a 502 with an HTML page ends here with the parser's
    // message. With a JSON body the error text is taken from detail, then from error_description,
    // then from the fixed sentence.
    const Json parsed = CovrelReply::parseBody(reply.body);
    if (success) return parsed;
    if (auto detail = CovrelReply::memberText(parsed, "detail")) throw platform::IllegalStateException(*detail);
    if (auto description = CovrelReply::memberText(parsed, "error_description"))
        throw platform::IllegalStateException(*description);
    throw platform::IllegalStateException("Covrel request failed.");
}

ExecutionAssessmentResult CovrelService::assessmentResult(const Json& reply) {
    ExecutionAssessmentResult result;
    if (reply.is_object()) {
        // The expiry is optional: missing, null and blank leave expiresAt unset. A number is
        // handed to the parser as its JSON text, and an object or array is refused.
        if (auto it = reply.find("expiresAt"); it != reply.end() && !it->is_null()) {
            if (it->is_object() || it->is_array())
                throw platform::IllegalStateException(std::string("The Covrel reply member expiresAt is ") +
                                                      it->type_name() + ", not a text");
            const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
            if (Utils::isNotBlank(text)) result.expiresAt = IsoInstant::parse(text);
        }
    }
    // These five must all be present. The first one missing or blank throws, so no half-filled
    // assessment is returned. A reply that is not an object fails at executionId.
    result.executionId = CovrelReply::requiredText(reply, "executionId");
    result.assessmentId = CovrelReply::requiredText(reply, "assessmentId");
    result.decision = CovrelReply::requiredText(reply, "decision");
    result.risk = CovrelReply::requiredText(reply, "risk");
    result.analysisStatus = CovrelReply::requiredText(reply, "analysisStatus");
    result.reason = CovrelReply::memberText(reply, "reason", "Covrel denied the operation.");
    return result;
}

Json CovrelService::resultPayload(const ExecutionOutcome& outcome) {
    using namespace std::chrono;
    const auto elapsed = outcome.completedAt - outcome.startedAt;
    // Anything under a millisecond counts as 0, which also covers a negative span when the clock
    // was set back during the run. Longer spans are cut, not rounded: 1.9 ms gives 1.
    const std::int64_t durationMs = elapsed < milliseconds(1) ? 0 : duration_cast<milliseconds>(elapsed).count();
    Json payload = Json::object();
    payload["reportId"] = outcome.reportId;
    payload["status"] = outcome.status;
    payload["startedAt"] = IsoInstant::format(outcome.startedAt);
    payload["completedAt"] = IsoInstant::format(outcome.completedAt);
    payload["durationMs"] = durationMs;
    // An exit code of 0 is sent as 0 with exitCodeAvailable true. A command without one sends null
    // and false, so the two cases stay apart.
    payload["exitCode"] = outcome.exitCode ? Json(*outcome.exitCode) : Json(nullptr);
    payload["exitCodeAvailable"] = outcome.exitCode.has_value();
    payload["stdoutBytes"] = outcome.stdoutBytes;
    payload["stderrBytes"] = outcome.stderrBytes;
    payload["outputTruncated"] = false;
    payload["errorCategory"] = optionalText(outcome.errorCategory);
    return payload;
}

// Returns the identifier unchanged, or throws when it is absent, empty, longer than 128 characters
// or holds a character outside the list. As "/", "?" and "%" are not allowed, the result can go
// into a URL path without escaping.
std::string CovrelService::pathSegment(const std::optional<std::string>& executionId) {
    const auto allowed = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    };
    // "." and ".." would be taken as dot segments and move the report to another path.
    if (!executionId || executionId->empty() || executionId->size() > MAX_EXECUTION_ID_LENGTH ||
        !std::all_of(executionId->begin(), executionId->end(), allowed) || *executionId == "." || *executionId == "..")
        throw platform::IllegalArgumentException("Invalid execution identifier.");
    return *executionId;
}

RegistrationResult CovrelService::registerDevice(const std::string& serverUrl, const std::string& clientId,
                                                 const std::string& scope, const std::optional<std::string>& deviceName,
                                                 std::int32_t pollIntervalSeconds, std::int32_t maxWaitSeconds,
                                                 bool waitForAuthorization, bool ignoreSslTrust, bool setDefault) {
    const std::string server = CovrelDeviceStore::normalizeServer(serverUrl);
    const std::filesystem::path directories[] = {store_->serverDir(server), store_->baseDirectory()};
    // Existence is noted before initServer runs, since afterwards a new directory could not be
    // told from an old one. The server's directory comes first because the base directory can only
    // be empty once that one is gone.
    const bool existed[] = {std::filesystem::exists(directories[0]), std::filesystem::exists(directories[1])};
    store_->initServer(server);
    RegistrationResult result;
    Json reply;
    try {
        FernwickHttpClient client(server, ignoreSslTrust);
        reply = client.deviceAuthorize(clientId, scope, deviceName);
        // The reply counts as a started flow only when all three texts are present; a missing one
        // takes the same clean-up path as a failed connection.
        result.deviceCode = CovrelReply::requiredText(reply, "device_code");
        result.userCode = CovrelReply::requiredText(reply, "user_code");
        result.verificationUri = CovrelReply::requiredText(reply, "verification_uri_complete");
    } catch (...) {
        // A server that never answered a flow leaves no trace: the directories this call made
        // go again while they are empty (a mistyped or unreachable server is no registration).
        for (std::size_t i = 0; i < std::size(directories); ++i) {
            // File errors are dropped here so that the caller sees the exception that ended the
            // registration. When is_empty fails it returns false, which leaves the directory in
            // place.
            std::error_code ignored;
            if (!existed[i] && std::filesystem::is_empty(directories[i], ignored))
                std::filesystem::remove(directories[i], ignored);
        }
        throw;
    }
    result.server = server;
    // The server has started a new flow: an earlier one's key is no longer wanted.
    store_->deletePendingDpopKey(server, std::nullopt);
    // Without waiting, no token or key is stored yet. The result carries the device code, which
    // the caller hands to pollRegistration to finish.
    if (!waitForAuthorization) {
        result.status = "authorization_pending";
        result.message = PENDING_MESSAGE;
        return result;
    }
    // The server's interval is its rate limit, and its expires_in the device code's lifetime.
    const std::int64_t interval =
        std::max<std::int64_t>(pollIntervalSeconds, boundedSeconds(reply, "interval").value_or(0));
    // The slower interval wins: a caller's 2 with a server's 5 polls every 5 seconds, and a
    // caller's 10 stays 10. An unusable interval counts as 0 and leaves the caller's value. The
    // code's lifetime is passed as a cap on the wait.
    return pollDeviceCode(server, clientId, result.deviceCode, result.verificationUri, result.userCode, interval,
                          maxWaitSeconds, boundedSeconds(reply, "expires_in"), ignoreSslTrust, setDefault);
}

RegistrationResult CovrelService::pollRegistration(const std::string& serverUrl, const std::string& clientId,
                                                   const std::string& deviceCode, const std::string& verificationUri,
                                                   const std::string& userCode, std::int32_t pollIntervalSeconds,
                                                   std::int32_t maxWaitSeconds, bool ignoreSslTrust, bool setDefault) {
    // The reply that started the flow is not at hand here, so there is no lifetime to cap the
    // wait, and the interval is the caller's alone.
    return pollDeviceCode(serverUrl, clientId, deviceCode, verificationUri, userCode, pollIntervalSeconds,
                          maxWaitSeconds, std::nullopt, ignoreSslTrust, setDefault);
}

RegistrationResult CovrelService::pollDeviceCode(const std::string& serverUrl, const std::string& clientId,
                                                 const std::string& deviceCode, const std::string& verificationUri,
                                                 const std::string& userCode, std::int64_t pollIntervalSeconds,
                                                 std::int64_t maxWaitSeconds,
                                                 std::optional<std::int64_t> budgetCapSeconds, bool ignoreSslTrust,
                                                 bool setDefault) {
    // pollRegistration passes the address as its caller wrote it. The keys, credentials and
    // default entry below are all filed under this normalised form.
    const std::string server = CovrelDeviceStore::normalizeServer(serverUrl);
    store_->initServer(server);
    FernwickHttpClient client(server, ignoreSslTrust);
    // One key for every poll of the flow, across calls and restarts: the server binds the device
    // code to the key of its first poll, and the key that wins the token is the one stored. The
    // pending key is on disk before the first poll presents it.
    const DpopSigner signer = flowKeys_.keyFor(server, deviceCode, clock_.currentTimeMillis(), [&] {
        // A key stored for this server and code by an earlier run is taken up again. A newly
        // generated one would not be the key the server bound the code to.
        if (auto stored = store_->loadPendingDpopKey(server, deviceCode)) {
            Wiped jwk{std::move(*stored)};
            return DpopSigner::fromPrivateKeyJwk(jwk.text);
        }
        DpopSigner fresh = DpopSigner::generate();
        Wiped jwk{fresh.toPrivateKeyJwkJson()};
        // Saving comes before the key is returned. If it throws, no poll has been made with a key
        // that a restart would lose.
        store_->savePendingDpopKey(server, deviceCode, jwk.text);
        return fresh;
    });

    // These are filled in before polling, so a result that is still pending already holds what the
    // next covrel_register_poll call needs.
    RegistrationResult result;
    result.server = server;
    result.verificationUri = verificationUri;
    result.userCode = userCode;
    result.deviceCode = deviceCode;

    // The floor is applied before the cap, so a short-lived code can bring the wait below 5
    // seconds. A wait of 2 becomes 5; 600 with a lifetime of 300 becomes 300; 600 with a lifetime
    // of 3 becomes 3.
    std::int64_t budgetSeconds = std::max(maxWaitSeconds, MINIMUM_WAIT_SECONDS);
    if (budgetCapSeconds) budgetSeconds = std::min(budgetSeconds, *budgetCapSeconds);
    mcp::fernwick::DeviceCodePollRequest poll;
    poll.deadlineMillis = clock_.currentTimeMillis() + budgetSeconds * 1000;
    poll.intervalSeconds = std::max(pollIntervalSeconds, MINIMUM_INTERVAL_SECONDS);
    poll.pollOnce = [&] {
        // Each poll signs a new proof with the same key, because a DPoP proof is meant for a
        // single request. No access token exists yet, so none is bound into it. The lambda refers
        // to locals of this method and must not outlive the call.
        return client.pollToken(clientId, deviceCode,
                                signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt));
    };
    poll.errorOf = [](const Json& reply) { return CovrelReply::memberText(reply, "error", ""); };
    poll.texts = {TIMEOUT_MESSAGE, DENIED_MESSAGE, EXPIRED_MESSAGE, ERROR_MESSAGE_PREFIX};
    // Blocks the calling thread, pausing through sleeper_, and ends with either a token reply or a
    // status and message.
    mcp::fernwick::DeviceCodePollOutcome outcome = mcp::fernwick::pollDeviceCodeUntilDecided(clock_, sleeper_, poll);
    if (!outcome.token) {
        result.status = outcome.status;
        result.message = outcome.message;
        // A refused code is done with; one still pending may be polled again.
        if (outcome.status != "authorization_pending") endFlow(server, deviceCode);
        return result;
    }
    const Json& reply = *outcome.token;

    const std::int64_t now = clock_.currentTimeMillis() / 1000;
    const std::int64_t expiresIn = expiresInOf(reply);
    // Read before anything is stored, so a token reply without an access token throws and leaves
    // an existing registration as it was.
    const std::string accessToken = CovrelReply::requiredText(reply, "access_token");
    std::optional<std::string> refreshToken;
    // A reply without the member leaves the refresh token unset, while a null member gives an
    // empty text. tokenStatus treats both as no refresh token.
    if (reply.contains("refresh_token")) refreshToken = CovrelReply::memberText(reply, "refresh_token", "");

    {
        // The key is stored before the credentials, so new tokens are not written ahead of the key
        // they are used with. The inner block ends here to wipe the key text at once.
        Wiped jwk{signer.toPrivateKeyJwkJson()};
        store_->saveDpopPrivateKey(server, jwk.text);
    }
    DeviceCredentials credentials;
    credentials.serverUrl = server;
    credentials.keyId = signer.getKeyId();
    credentials.accessToken = accessToken;
    credentials.refreshToken = refreshToken;
    credentials.accessTokenExpiresAt = DeviceCredentials::expiryAfter(now, expiresIn);
    store_->saveCredentials(credentials);
    // The pending key goes only after the key and the credentials are stored. If either save
    // throws, it is still there.
    endFlow(server, deviceCode);
    // The device identifier is optional. A blank one is not stored, and revokeDevice then has to
    // be given an identifier unless one was stored before.
    if (const std::string deviceId = CovrelReply::memberText(reply, "device_id", ""); Utils::isNotBlank(deviceId))
        store_->saveDeviceId(server, deviceId);

    bool defaultServerUpdated = false;
    // The first server registered becomes the default even when setDefault is false, since
    // assessments need one to go to.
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

// The key exists in memory and on disk, and both copies must go. With only one removed, the
// finished code would still have a key.
void CovrelService::endFlow(const std::string& server, const std::string& deviceCode) {
    flowKeys_.end(server, deviceCode);
    store_->deletePendingDpopKey(server, deviceCode);
}

std::vector<Json> CovrelService::listRegistrations(const std::optional<std::string>& serverUrl) {
    const auto defaultServer = store_->getDefaultServer();
    std::vector<std::string> servers;
    // A named server gives exactly one entry, with registered false when no credentials are stored
    // for it. Without a name, the servers known to the store are listed, which may be none.
    if (Utils::isNotBlank(serverUrl))
        servers.push_back(store_->resolveServer(serverUrl));
    else
        servers = store_->listServers();
    std::vector<Json> entries;
    for (const auto& server : servers) {
        Json entry = Json::object();
        entry["server"] = server;
        entry["default"] = defaultServer && *defaultServer == server;
        if (auto stored = store_->loadCredentials(server)) {
            entry["registered"] = true;
            entry["keyId"] = optionalText(stored->keyId);
            entry["accessTokenStatus"] = tokenStatus(*stored);
            entry["accessTokenExpiresAt"] = stored->accessTokenExpiresAt;
            // deviceId is left out when unknown, whereas keyId above appears as null.
            if (auto deviceId = store_->loadDeviceId(server)) entry["deviceId"] = *deviceId;
        } else {
            entry["registered"] = false;
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string CovrelService::tokenStatus(const DeviceCredentials& credentials) const {
    if (Utils::isBlank(credentials.accessToken)) return "missing";
    // Both sides are whole seconds and at least one must remain. With an expiry of 1000, a clock
    // at 999900 ms counts as 999 and the token is valid; at 1000000 ms nothing remains and it is
    // not.
    if (credentials.accessTokenExpiresAt - clock_.currentTimeMillis() / 1000 >= 1) return "valid";
    return Utils::isBlank(credentials.refreshToken) ? "expired" : "expired-refresh-available";
}

int CovrelService::revokeDevice(const std::optional<std::string>& serverUrl, bool ignoreSslTrust,
                                const std::optional<std::string>& deviceId) {
    const std::string server = store_->resolveServer(serverUrl);
    // An identifier given by the caller wins over the stored one. With neither, the call ends
    // before a key is loaded or the server is contacted.
    std::optional<std::string> id = Utils::isNotBlank(deviceId) ? deviceId : store_->loadDeviceId(server);
    if (!id) throw platform::IllegalArgumentException("No locally registered device ID was found");
    const DpopSigner signer = store_->loadDpopSigner(server);
    FernwickHttpClient client(server, ignoreSslTrust);
    // Revoking needs a current token as well, so this step may first refresh an expired one, under
    // the caller's TLS choice.
    const std::string accessToken = store_->getCurrentAccessToken(server, signer, ignoreSslTrust);
    const std::string proof = signer.createProof("DELETE", client.revokeDeviceUrl(*id), accessToken);
    const int status = client.revokeDevice(*id, accessToken, proof);
    // The local registration goes only once the server has confirmed. On any other status, such as
    // 500, the key and credentials stay and the caller can try again; the status is returned
    // either way.
    if (status >= 200 && status <= 299) store_->deleteRegistration(server);
    return status;
}

}  // namespace mcpcov::covrel
