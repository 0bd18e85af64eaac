// The Pellix sign-in: the issuer rule, discovery, dynamic client registration, the
// authorisation-code request with PKCE, state and nonce, the callback with the code exchange and
// the ID-token check, the refresh of the tokens, and the bounded JSON exchange every Pellix
// request goes through.
#include <openssl/crypto.h>

#include <span>

#include "common/util/Arrays.h"
#include "common/util/Base64.h"
#include "common/util/FormEncoding.h"
#include "common/util/Utils.h"
#include "mcpcov/nodeonboarding/IdTokenValidator.h"
#include "mcpcov/nodeonboarding/IssuerOrigin.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"
#include "mcpcov/nodeonboarding/PellixHttpClient.h"
#include "mcpcov/nodeonboarding/PellixJson.h"
#include "mcpcov/nodeonboarding/PkceMaterial.h"
#include "platform/Environment.h"

namespace mcpcov::nodeonboarding {

using common::util::Utils;

namespace {

constexpr std::int64_t DEFAULT_TOKEN_LIFETIME_SECONDS = 900;
constexpr const char* SCOPE =
    "openid profile offline_access pellix.workspace.read pellix.node.read pellix.node.write pellix.service.read "
    "pellix.service.write";
constexpr const char* CLIENT_NAME_PREFIX = "Tolvane SSH MCP installation ";
constexpr const char* REAUTHORISATION_REQUIRED = "Pellix reauthorisation is required";
constexpr const char* FORM_CONTENT_TYPE = "application/x-www-form-urlencoded";

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Equal UTF-8 bytes, in time that depends only on the lengths; an absent side equals nothing.
bool secretsEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return false;
    return common::util::Arrays::constantTimeEquals(bytesOf(*a), bytesOf(*b));
}

void wipe(std::string& text) noexcept {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void clearPending(NodeOnboardingService::State& state) {
    state.pendingIssuer.reset();
    state.pendingClientId.reset();
    state.pendingClientSecret.reset();
    state.pendingCallbackUri.reset();
    state.pkceVerifier.reset();
    state.nonce.reset();
    state.oauthState.reset();
    state.oauthSessionId.reset();
    state.pendingOAuthExpiresAt.reset();
}

// A definite refusal of the refresh token; anything else (no answer, a time-out, a 5xx) may pass,
// so the token is kept for the next try.
bool refreshRefused(const NodeOnboardingService::HttpFailure& failure) {
    return failure.statusCode() == 400 || failure.statusCode() == 401;
}

}  // namespace

NodeOnboardingService::HttpFailure::HttpFailure(std::int32_t statusCode)
    : platform::IOException("Pellix request failed with HTTP " + std::to_string(statusCode)), statusCode_(statusCode) {}

// ---- The bounded JSON exchange ----

Json NodeOnboardingService::jsonRequestWithin(const Uri& uri, const std::string& method,
                                              const std::map<std::string, std::string>& headers,
                                              const std::optional<std::string>& body,
                                              std::chrono::milliseconds timeLimit) {
    const PellixHttpClient client(REQUEST_TIMEOUT_MILLIS);
    PellixHttpClient::Reply reply;
    try {
        reply = client.send(method, uri.text(), HttpHeaders(headers.begin(), headers.end()), body, timeLimit.count());
    } catch (const platform::Exception&) {
        throw;
    } catch (const std::exception&) {
        throw platform::IOException("Pellix request failed", std::current_exception());
    }
    if (reply.status < 200 || reply.status > 299) {
        wipe(reply.body);
        throw HttpFailure(reply.status);
    }
    if (reply.overflowed || reply.body.size() >= PellixHttpClient::RESPONSE_SIZE_CAP) {
        wipe(reply.body);
        throw platform::IOException("Pellix response exceeded the bounded size");
    }
    Json parsed = Json::parse(reply.body, nullptr, false);
    wipe(reply.body);
    // The parser's own message quotes the text around the fault, and token replies hold tokens.
    if (parsed.is_discarded()) throw platform::IOException("Pellix response is not valid JSON");
    return parsed;
}

Json NodeOnboardingService::tokenRequest(const Uri& tokenEndpoint, const std::string& clientId,
                                         const std::string& clientSecret, const std::string& grantType,
                                         const std::map<std::string, std::string>& parameters) {
    std::string form = "grant_type=" + common::util::formEncode(grantType);
    // Appended piece by piece: "&" + a temporary trips g++ 12's -Wrestrict false positive at -O2.
    for (const auto& [name, value] : parameters) {
        form += '&';
        form += common::util::formEncode(name);
        form += '=';
        form += common::util::formEncode(value);
    }
    std::string credentials = clientId + ":" + clientSecret;
    std::map<std::string, std::string> headers{
        {"Authorization", "Basic " + common::util::Base64::encodeBytes(bytesOf(credentials), true)},
        {"Content-Type", FORM_CONTENT_TYPE}};
    wipe(credentials);
    try {
        Json reply = jsonRequestWithin(tokenEndpoint, "POST", headers, form, requestTimeout_);
        wipe(form);
        wipe(headers["Authorization"]);
        return reply;
    } catch (...) {
        wipe(form);
        wipe(headers["Authorization"]);
        throw;
    }
}

// ---- Issuer, discovery and the ID token ----

NodeOnboardingService::Uri NodeOnboardingService::validateIssuer(const std::string& issuer) {
    const Uri parsed = Uri::parse(issuer);
    const std::string path = IssuerOrigin::removeDotSegments(parsed.path());
    if (parsed.userInfo() || parsed.query() || parsed.fragment() || !parsed.isAbsolute() || parsed.isOpaque() ||
        !parsed.host() || parsed.host()->empty() || (!path.empty() && path != "/"))
        throw platform::IllegalArgumentException("Issuer must be a canonical origin");
    const std::string scheme = Utils::toLowerAscii(*parsed.scheme());
    if (scheme != "https" && !(scheme == "http" && isLiteralLoopbackHost(*parsed.host())))
        throw platform::IllegalArgumentException("Issuer requires HTTPS; HTTP is limited to literal loopback");
    // Canonical, so that the issuer the operator typed compares with the one discovery and the ID
    // token name however either spells the scheme, the host or a default port.
    return Uri::parse(IssuerOrigin::resolve(parsed, path));
}

NodeOnboardingService::Uri NodeOnboardingService::sameOrigin(const Uri& issuer, const std::string& endpoint) {
    const std::optional<Uri> parsed = Uri::tryParse(endpoint);
    const auto onOrigin = [&issuer](const Uri& uri) {
        return uri.isAbsolute() && !uri.isOpaque() && uri.host() && !uri.host()->empty() && issuer.scheme() &&
               issuer.host() && mcp::oauth::equalsIgnoreCase(*uri.scheme(), *issuer.scheme()) &&
               mcp::oauth::equalsIgnoreCase(*uri.host(), *issuer.host()) &&
               effectivePort(uri) == effectivePort(issuer) && !uri.userInfo() && !uri.query() && !uri.fragment();
    };
    if (!parsed || !onOrigin(*parsed))
        throw platform::IllegalStateException("OIDC endpoint escaped the configured issuer");
    return *parsed;
}

NodeOnboardingService::Discovery NodeOnboardingService::discover(const Uri& issuer) {
    const Json document =
        jsonRequestWithin(Uri::parse(IssuerOrigin::resolve(issuer, "/.well-known/openid-configuration")), "GET", {},
                          std::nullopt, requestTimeout_);
    if (!IssuerOrigin::sameIssuer(required(document, "issuer"), issuer.text()))
        throw platform::IllegalStateException("OIDC issuer does not match the requested issuer");
    std::string authorization = sameOrigin(issuer, required(document, "authorization_endpoint")).text();
    Uri token = sameOrigin(issuer, required(document, "token_endpoint"));
    Uri keys = sameOrigin(issuer, required(document, "jwks_uri"));
    return Discovery{std::move(authorization), std::move(token), std::move(keys)};
}

void NodeOnboardingService::validateIdToken(const std::string& idToken, const Discovery& discovery,
                                            const std::string& clientId, const std::string& nonce,
                                            const std::string& issuer) {
    const Json keySet = jsonRequestWithin(discovery.jwksEndpoint, "GET", {}, std::nullopt, requestTimeout_);
    IdTokenValidator::validate(idToken, keySet, clientId, nonce, issuer, clock_.currentTimeMillis());
}

std::string NodeOnboardingService::required(const Json& object, const std::string& member) {
    return PellixJson::required(object, member);
}

const Json& NodeOnboardingService::requiredNode(const Json& object, const std::string& member) {
    return PellixJson::requiredNode(object, member);
}

// ---- Sign-in ----

std::string NodeOnboardingService::startProxy(const std::string& setupSessionId) {
    return startProxy(configuredIssuer_, setupSessionId);
}

std::string NodeOnboardingService::startProxy(const std::string& issuer, const std::string& setupSessionId) {
    // No service lock across the discovery and the registration (up to 20 s each): the start
    // decides nothing from the state, its one update replaces any pending sign-in whole, and
    // the capability choice must not wait for an issuer that stalls.
    try {
        const Uri issuerUri = validateIssuer(issuer);
        const Discovery discovery = discover(issuerUri);

        const std::string userName = platform::userName();
        Json registration = Json::object();
        registration["application_type"] = "native";
        registration["client_name"] = CLIENT_NAME_PREFIX + (userName.empty() ? std::string("null") : userName);
        registration["redirect_uris"] = Json::array({redirectUri_});
        registration["grant_types"] = Json::array({"authorization_code", "refresh_token"});
        registration["response_types"] = Json::array({"code"});
        registration["token_endpoint_auth_method"] = "client_secret_basic";
        registration["scope"] = SCOPE;
        const Json client = jsonRequestWithin(Uri::parse(IssuerOrigin::resolve(issuerUri, "/oauth2/register")), "POST",
                                              {}, registration.dump(), requestTimeout_);
        const std::string clientId = required(client, "client_id");
        const std::string clientSecret = required(client, "client_secret");

        const PkceMaterial material = PkceMaterial::generate();
        const std::int64_t expiresAt = nowSeconds() + PENDING_OAUTH_LIFETIME_SECONDS;
        store_->update([&](State& state) {
            state.pendingIssuer = issuerUri.text();
            state.pendingClientId = clientId;
            state.pendingClientSecret = clientSecret;
            state.pendingCallbackUri = redirectUri_;
            state.pkceVerifier = material.verifier;
            state.oauthState = material.state;
            state.oauthSessionId = setupSessionId;
            state.pendingOAuthExpiresAt = expiresAt;
            state.nonce = material.nonce;
            state.lastError.reset();
        });

        using common::util::formEncode;
        return discovery.authorizationEndpoint + "?client_id=" + formEncode(clientId) +
               "&redirect_uri=" + formEncode(redirectUri_) + "&response_type=code&scope=" + formEncode(SCOPE) +
               "&state=" + formEncode(material.state) + "&nonce=" + formEncode(material.nonce) +
               "&code_challenge=" + formEncode(material.challenge) + "&code_challenge_method=S256";
    } catch (const std::exception& failure) {
        recordFailure(failure);
        throw;
    }
}

std::vector<Json> NodeOnboardingService::handleOAuthCallback(const std::optional<std::string>& state,
                                                             const std::optional<std::string>& code,
                                                             const std::optional<std::string>& error,
                                                             const std::string& setupSessionId) {
    std::lock_guard lock(mutex_);
    try {
        const State snapshot = store_->snapshot();
        const auto dropPending = [this] { store_->update(clearPending); };
        if (!snapshot.pendingOAuthExpiresAt || *snapshot.pendingOAuthExpiresAt <= nowSeconds()) {
            dropPending();
            throw platform::IllegalArgumentException("OAuth request has expired");
        }
        // A callback from another setup session leaves the pending sign-in alone: it must not be
        // able to cancel the operator's.
        if (!secretsEqual(snapshot.oauthSessionId, setupSessionId))
            throw platform::IllegalArgumentException("OAuth setup session validation failed");
        if (!secretsEqual(snapshot.oauthState, state)) {
            dropPending();
            throw platform::IllegalArgumentException("OAuth state validation failed");
        }
        if (!snapshot.pendingIssuer || !snapshot.pendingClientId || !snapshot.pendingClientSecret ||
            !snapshot.pendingCallbackUri || !snapshot.pkceVerifier || !snapshot.nonce || !code) {
            dropPending();
            throw platform::IllegalArgumentException(error ? *error : "OAuth callback has no authorisation code");
        }
        // Accepted once: a replay finds no pending sign-in.
        dropPending();

        const Discovery discovery = discover(Uri::parse(*snapshot.pendingIssuer));
        const Json tokens = tokenRequest(discovery.tokenEndpoint, *snapshot.pendingClientId,
                                         *snapshot.pendingClientSecret, "authorization_code",
                                         {{"code", *code},
                                          {"redirect_uri", *snapshot.pendingCallbackUri},
                                          {"code_verifier", *snapshot.pkceVerifier}});
        validateIdToken(required(tokens, "id_token"), discovery, *snapshot.pendingClientId, *snapshot.nonce,
                        *snapshot.pendingIssuer);
        const std::int64_t expiresAt = nowSeconds() + PellixJson::expiresIn(tokens, DEFAULT_TOKEN_LIFETIME_SECONDS);
        const std::string accessToken = required(tokens, "access_token");
        const std::string refreshToken = required(tokens, "refresh_token");
        store_->update([&](State& s) {
            s.issuer = snapshot.pendingIssuer;
            s.clientId = snapshot.pendingClientId;
            s.clientSecret = snapshot.pendingClientSecret;
            s.callbackUri = snapshot.pendingCallbackUri;
            s.accessToken = accessToken;
            s.refreshToken = refreshToken;
            s.accessTokenExpiresAt = expiresAt;
            clearPending(s);
            s.lastError.reset();
        });
        return workspaces();
    } catch (const std::exception& failure) {
        recordFailure(failure);
        throw;
    }
}

void NodeOnboardingService::refresh(const State& snapshot) {
    std::lock_guard lock(mutex_);
    const State current = store_->snapshot();
    if (!current.refreshToken || current.refreshToken != snapshot.refreshToken)
        throw platform::IllegalStateException("Refresh token changed; repeat the operation");
    if (!current.issuer || !current.clientId || !current.clientSecret)
        throw platform::IllegalStateException("Pellix login is required");

    const Discovery discovery = discover(Uri::parse(*current.issuer));
    Json tokens;
    try {
        tokens = tokenRequest(discovery.tokenEndpoint, *current.clientId, *current.clientSecret, "refresh_token",
                              {{"refresh_token", *current.refreshToken}});
    } catch (const HttpFailure& failure) {
        if (refreshRefused(failure)) {
            store_->update([](State& s) {
                s.accessToken.reset();
                s.refreshToken.reset();
                s.accessTokenExpiresAt.reset();
                s.lastError = REAUTHORISATION_REQUIRED;
            });
        }
        throw;
    }
    const auto next = tokens.find("refresh_token");
    std::optional<std::string> refreshToken = current.refreshToken;
    if (next != tokens.end() && !next->is_null()) refreshToken = required(tokens, "refresh_token");
    const std::int64_t expiresAt = nowSeconds() + PellixJson::expiresIn(tokens, DEFAULT_TOKEN_LIFETIME_SECONDS);
    const std::string accessToken = required(tokens, "access_token");
    store_->update([&](State& s) {
        s.accessToken = accessToken;
        s.refreshToken = refreshToken;
        s.accessTokenExpiresAt = expiresAt;
    });
}

void NodeOnboardingService::recordFailure(const std::exception& failure) noexcept {
    try {
        const std::string message = failure.what();
        const State current = store_->snapshot();
        // A refused refresh has already said what the operator must do; what failed after it
        // (the request that needed the token) would only hide that.
        if (current.lastError == message || (current.lastError == REAUTHORISATION_REQUIRED && !current.accessToken))
            return;
        store_->update([&](State& s) { s.lastError = message; });
    } catch (const std::exception&) {
        // The operation's own failure is what the caller reports; a store that cannot record it
        // fails again on the next operation.
    }
}

}  // namespace mcpcov::nodeonboarding
