/*
 * Runs an OAuth authorisation server for public clients in front of the MCP endpoint: discovery
 * documents, client registration, the authorisation code flow with PKCE, and the check of access
 * tokens. A client registers, starts a transaction that the provider approves or denies, exchanges
 * the resulting code once for a token, and then presents that token. Registrations are persisted
 * through the client store, whereas transactions, codes and tokens live in memory and end with the
 * process. One mutex guards the tables; a second one, always taken first, orders the writes of the
 * registration file.
 */
#include "mcp/oauth/McpOAuthHandler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/logger/Log.h"
#include "common/util/FormEncoding.h"
#include "mcp/http/HttpServer.h"
#include "mcp/oauth/OAuthAuthorizationProvider.h"
#include "mcp/oauth/OAuthClientStore.h"
#include "mcp/oauth/OAuthHttpRequest.h"
#include "mcp/oauth/OAuthSecrets.h"
#include "mcp/oauth/Uri.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Executor.h"

namespace mcp::oauth {
namespace {

using Json = nlohmann::ordered_json;
using common::logger::Log;
using Digest = std::array<std::uint8_t, 32>;

constexpr const char* AUTHORIZATION_SERVER_PATH = "/.well-known/oauth-authorization-server";
constexpr const char* PROTECTED_RESOURCE_PATH = "/.well-known/oauth-protected-resource";
constexpr const char* AUTHORIZE_PATH = "/oauth/authorize";
constexpr const char* CALLBACK_PATH = "/oauth/provider/callback";
constexpr const char* REGISTER_PATH = "/oauth/register";
constexpr const char* TOKEN_PATH = "/oauth/token";
constexpr const char* JSON_TYPE = "application/json;charset=UTF-8";
constexpr const char* SERVICE_DOCUMENTATION =
    "https://modelcontextprotocol.io/specification/latest/basic/authorization";
constexpr const char* GRANT_TYPE = "authorization_code";
constexpr const char* RESPONSE_TYPE = "code";
constexpr std::int64_t RATE_WINDOW_MILLIS = 60'000;
// How far past twice the kept registrations the appended file may grow before it is rewritten.
constexpr std::size_t COMPACT_SLACK_BYTES = 64 * 1024;

bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// The result is a view into the argument, so it is valid only as long as the text it was cut from.
std::string_view trim(std::string_view text) {
    // Java's trim: every character up to and including the space counts as blank.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return text;
}

// The request target's path as sent, not percent-decoded, without the query.
std::string rawPath(const http::HttpRequest& request) {
    // Without a query or fragment the search gives npos and substr returns the whole target. As
    // the path stays encoded, a percent-encoded slash does not match the plain paths that doGet
    // and doPost compare with.
    std::size_t end = request.target.find_first_of("?#");
    return request.target.substr(0, end);
}

// A chain of proxies may list several values; the one before the first comma is taken, so "https,
// http" gives "https". A missing or blank header gives nullopt.
std::optional<std::string> firstValue(const http::HttpRequest& request, const char* header) {
    if (!request.hasHeader(header)) return std::nullopt;
    std::string value = request.header(header);
    if (isBlank(value)) return std::nullopt;
    std::size_t comma = value.find(',');
    return std::string(trim(std::string_view(value).substr(0, comma)));
}

// The host ends up in the URLs of the metadata documents, so characters that would start another
// URL part, such as a slash, a question mark or an at sign, are refused. Colon, brackets and
// percent stay allowed for ports and IPv6 literals.
bool isHostText(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == '~' || c == ':' || c == '[' || c == ']' || c == '%';
        if (!ok) return false;
    }
    return true;
}

// Lets a browser-based client of any origin call these endpoints and read the two exposed headers.
// Browsers do not accept the wildcard for requests with credentials, so cookies play no part here.
void addCorsHeaders(http::HttpResponse& response) {
    response.setHeader("Access-Control-Allow-Origin", "*");
    response.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    response.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization, MCP-Protocol-Version");
    response.setHeader("Access-Control-Expose-Headers", "WWW-Authenticate, Location");
}

// Also carries the token answer, hence the headers that keep caches from storing it. dump throws
// on text that is not valid UTF-8, so strings put into the document must be valid already.
void writeJson(http::HttpResponse& response, int status, const Json& value) {
    addCorsHeaders(response);
    response.status = status;
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Pragma", "no-cache");
    response.setContent(value.dump(), JSON_TYPE);
}

void oauthJsonError(http::HttpResponse& response, int status, const std::string& error,
                    const std::string& description) {
    Json body = Json::object();
    body["error"] = error;
    body["error_description"] = description;
    writeJson(response, status, body);
}

// The plain text form, used where a person's browser is waiting and no redirect URI can be relied
// on yet.
void oauthError(http::HttpResponse& response, int status, const std::string& error, const std::string& description) {
    addCorsHeaders(response);
    response.status = status;
    response.setHeader("Cache-Control", "no-store");
    response.setContent(error + ": " + description, "text/plain;charset=UTF-8");
}

void notFound(http::HttpResponse& response) {
    response.status = 404;
}

// Keeps a query the redirect URI already has: the first parameter is joined with '?' only if there
// is none, otherwise with '&'. Names and values are form-encoded, so a state holding '&' or '='
// cannot add parameters. The URI must have no fragment, or the parameters would land in it;
// registration refuses such URIs.
void redirect(http::HttpResponse& response, const Uri& redirectUri,
              const std::vector<std::pair<std::string, std::optional<std::string>>>& parameters) {
    addCorsHeaders(response);
    std::string location = redirectUri.text();
    bool first = !redirectUri.query().has_value();
    for (const auto& [name, value] : parameters) {
        location += first ? '?' : '&';
        first = false;
        location += formEncode(name) + "=" + formEncode(value.value_or(""));
    }
    response.status = 302;
    response.setHeader("Location", location);
    response.setHeader("Cache-Control", "no-store");
}

void redirectError(http::HttpResponse& response, const Uri& redirectUri, const std::optional<std::string>& state,
                   const std::string& error) {
    std::vector<std::pair<std::string, std::optional<std::string>>> parameters{{"error", error}};
    // The client's state goes back only if it sent one, so that it can match the answer to its
    // request.
    if (state) parameters.emplace_back("state", state);
    redirect(response, redirectUri, parameters);
}

// The set drops duplicates and sorts: "write read  read" becomes read, write. That order is the
// one shown on the consent page and returned with the token. Missing or blank text gives an empty
// set.
std::set<std::string> parseScopes(const std::optional<std::string>& text) {
    std::set<std::string> scopes;
    if (!text) return scopes;
    std::string_view rest = *text;
    while (true) {
        std::size_t start = rest.find_first_not_of(" \t\r\n\f\v");
        if (start == std::string_view::npos) break;
        std::size_t end = rest.find_first_of(" \t\r\n\f\v", start);
        scopes.emplace(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        rest = rest.substr(end);
    }
    return scopes;
}

std::optional<Uri> parseUri(const std::optional<std::string>& text) {
    if (!text || isBlank(*text)) return std::nullopt;
    return Uri::tryParse(*text);
}

// An S256 challenge is a 32-byte SHA-256 value in base64url, which takes 43 characters without
// padding. The alphabet test leaves out '=', '+' and '/', so padded or ordinary base64 is refused
// when authorisation starts, not later at the exchange.
bool validChallenge(const std::string& challenge) {
    if (challenge.size() < 43 || challenge.size() > 128) return false;
    return std::all_of(challenge.begin(), challenge.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// RFC 7636 section 4.6: the S256 value of the verifier equals the stored challenge.
bool validVerifier(const std::optional<std::string>& verifier, const std::string& challenge) {
    // Length and alphabet are settled before hashing, so an overlong verifier costs no digest.
    if (!verifier || verifier->empty() || verifier->size() > 128) return false;
    bool unreserved = std::all_of(verifier->begin(), verifier->end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '~' || c == '-';
    });
    if (!unreserved) return false;
    Digest digest = sha256(*verifier);
    return constantTimeEquals(challenge, base64Url(digest));
}

// Invalid redirect URIs for registration: relative, with a fragment or user information, a
// scheme that runs code or reads local data, http(s) without a host, or an opaque private-use
// URI.
bool invalidRedirectUri(const Uri& uri) {
    // Must stay the first test: the scheme is dereferenced below, and only an absolute URI has
    // one.
    if (!uri.isAbsolute()) return true;
    if (uri.fragment()) return true;
    if (uri.userInfo()) return true;
    const std::string& scheme = *uri.scheme();
    for (const char* refused : {"javascript", "data", "file", "blob"}) {
        if (equalsIgnoreCase(scheme, refused)) return true;
    }
    // For web schemes the host decides. Other schemes may go without one, so "app:/done" passes
    // while the opaque "app:done" is refused by the last line.
    if (equalsIgnoreCase(scheme, "http") || equalsIgnoreCase(scheme, "https")) return !uri.host().has_value();
    return uri.isOpaque();
}

bool isFormBody(const http::HttpRequest& request) {
    std::string type = request.header("Content-Type");
    constexpr std::string_view FORM = "application/x-www-form-urlencoded";
    // Compares the beginning only, so a charset parameter after the media type does not matter.
    return type.size() >= FORM.size() && equalsIgnoreCase(std::string_view(type).substr(0, FORM.size()), FORM);
}

}  // namespace

// An unset or blank lifetime keeps the default, but a malformed one throws rather than being
// ignored. from_chars stops at the first character that is no digit, so "60s" is caught by the end
// comparison, an overflowing number by the error code, and 0 or a negative one by the last test.
OAuthSettings OAuthSettings::fromEnvironment() {
    OAuthSettings settings;
    if (auto ttl = platform::getEnv("MCP_OAUTH_TOKEN_TTL_SECONDS"); ttl && !isBlank(*ttl)) {
        std::string_view text = trim(*ttl);
        std::int64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value <= 0) {
            throw platform::IllegalArgumentException(
                "MCP_OAUTH_TOKEN_TTL_SECONDS must be a positive number of seconds: " + std::string(text));
        }
        settings.accessTokenTtlSeconds = value;
    }
    if (auto trust = platform::getEnv("MCP_TRUST_PROXY_HEADERS")) {
        // Anything but "true", in any case, leaves proxy headers ignored.
        settings.trustProxyHeaders = equalsIgnoreCase(trim(*trust), "true");
    }
    return settings;
}

class McpOAuthHandler::Impl {
public:
    // An authorisation request waiting for the user's decision. expiresAt is monotonic time, as it
    // is for codes and tokens, so changes of the wall clock do not move it.
    struct Transaction {
        std::string id;
        OAuthAuthorizationRequest authorization;
        std::string codeChallenge;
        std::int64_t expiresAt;
    };
    // What a code was granted for. The exchange must repeat the client, the redirect URI's text
    // and a verifier that fits the challenge.
    struct AuthorizationCode {
        std::string clientId;
        std::string redirectUri;
        std::string codeChallenge;
        std::set<std::string> scopes;
        std::string subject;
        Uri resource;
        std::int64_t expiresAt;
    };
    // A redeemed (or refused) code, kept so that its replay is recognised and the token issued
    // from it revoked (OAuth 2.1 section 4.1.3).
    struct SpentCode {
        std::optional<Digest> token;
        std::int64_t keepUntil;
    };
    // Stored under the token's digest; the token itself is not kept.
    struct AccessToken {
        std::string clientId;
        Uri resource;
        std::int64_t expiresAt;
    };

    // The provider's handle on one transaction during one HTTP request. It owns a copy of the
    // transaction, so the provider runs without the lock, but it refers to the handler and the
    // response and must not be kept after the provider's call returns.
    class Flow : public OAuthAuthorizationFlow {
    public:
        Flow(Impl& impl, Transaction transaction, std::string issuer, http::HttpResponse& response)
            : impl_(impl), transaction_(std::move(transaction)), issuer_(std::move(issuer)), response_(response) {}
        const OAuthAuthorizationRequest& authorizationRequest() const override { return transaction_.authorization; }
        // The transaction id travels in the query, so the posted form leads continueAuthorization
        // back to the same transaction.
        std::string callbackUri() const override {
            return issuer_ + CALLBACK_PATH + "?transaction_id=" + formEncode(transaction_.id);
        }
        void approve(const std::string& subject) override { impl_.complete(transaction_, subject, response_); }
        void deny(const std::string& description) override { impl_.deny(transaction_, description, response_); }

    private:
        Impl& impl_;
        Transaction transaction_;
        std::string issuer_;
        http::HttpResponse& response_;
    };

    // store_ is built from stateDirectory_, so that member must stay declared before it. No other
    // thread knows the object yet, which is why the tables are filled and pruned here without the
    // mutex.
    Impl(std::string endpointPath, std::optional<std::string> issuer,
         std::shared_ptr<OAuthAuthorizationProvider> provider, std::filesystem::path stateDirectory,
         OAuthSettings settings, const platform::Clock& clock)
        : endpointPath_(std::move(endpointPath)),
          issuer_(std::move(issuer)),
          provider_(std::move(provider)),
          stateDirectory_(std::move(stateDirectory)),
          settings_(settings),
          clock_(clock),
          store_(stateDirectory_ / OAuthClientStore::FILE_NAME) {
        try {
            clients_ = store_.load(&statuses_);
            // Registrations from before statuses were kept count as new and unused from now on.
            for (const auto& [id, client] : clients_) {
                statuses_.try_emplace(id, OAuthClientStatus{clock_.currentTimeMillis(), false});
                storedBytes_ += OAuthClientStore::storedSize(client);
            }
        } catch (const platform::IOException&) {
            throw platform::IllegalStateException(
                "Unable to load persistent OAuth clients from " + stateDirectory_.string(), std::current_exception());
        }
        // Appended files keep what was dropped until they are rewritten: drop it again.
        dropUnusedRegistrations(clock_.currentTimeMillis(), 0, 0);
        registrationThread_ = platform::newFixedThreadPool("oauth-registration", 1);
        // For an issuer with a path, say one ending in "/base", the metadata is also served with
        // "/base" appended to the well-known path. The resource is fixed here too; without a
        // configured issuer both members stay empty and each request's origin is used.
        if (issuer_) {
            Uri parsed = Uri::parse(*issuer_);
            if (!parsed.path().empty()) issuerMetadataPath_ = std::string(AUTHORIZATION_SERVER_PATH) + parsed.path();
            configuredResource_ = Uri::tryParse(*issuer_ + endpointPath_);
        }
    }

    ~Impl() {
        // Its jobs use this handler; one under way finishes, queued ones are dropped (the server
        // has stopped, so nobody waits for their answers).
        registrationThread_->shutdownNow();
        registrationThread_->awaitTermination(10'000);
    }

    // Routing -----------------------------------------------------------------------------

    void doGet(const http::HttpRequest& request, http::HttpResponse& response) {
        // Paths are compared exactly first. The prefix test at the end catches the resource
        // metadata address with the endpoint's path appended, the form that
        // protectedResourceMetadataUrl hands out.
        std::string path = rawPath(request);
        if (path == AUTHORIZATION_SERVER_PATH || path == PROTECTED_RESOURCE_PATH ||
            (issuerMetadataPath_ && path == *issuerMetadataPath_)) {
            serveMetadata(request, response, path);
        } else if (path == AUTHORIZE_PATH) {
            beginAuthorization(OAuthHttpRequest(request, {}), response);
        } else if (path == CALLBACK_PATH) {
            continueAuthorization(OAuthHttpRequest(request, {}), response);
        } else if (path.starts_with(PROTECTED_RESOURCE_PATH)) {
            serveMetadata(request, response, path);
        } else {
            notFound(response);
        }
    }

    void doPost(const http::HttpRequest& request, http::HttpResponse& response) {
        std::string path = rawPath(request);
        const std::string* body = &request.body;
        if (path == REGISTER_PATH) {
            registerClient(*body, request.remoteAddress, response);
        } else if (path == TOKEN_PATH) {
            // A body of another content type adds no parameters, so it fails the ordinary checks
            // for missing values.
            exchangeToken(OAuthHttpRequest(request, isFormBody(request) ? parseForm(*body) : FormParameters{}),
                          response);
        } else if (path == CALLBACK_PATH) {
            continueAuthorization(OAuthHttpRequest(request, isFormBody(request) ? parseForm(*body) : FormParameters{}),
                                  response);
        } else {
            notFound(response);
        }
    }

    // Answers the preflight a browser sends before a cross-origin request; the browser may reuse
    // the answer for 600 seconds.
    void doOptions(const http::HttpRequest&, http::HttpResponse& response) {
        addCorsHeaders(response);
        response.status = 204;
        response.setHeader("Access-Control-Max-Age", "600");
    }

    // Unauthenticated bodies are read into memory only up to MAX_BODY_BYTES (the route's limit);
    // a longer one is answered 413. The server still reads (and drops) up to a mebibyte past the
    // bound: a connection closed with the sender's bytes unread is reset, and the reset can
    // overtake the answer.
    static void tooLarge(http::HttpResponse& response) {
        oauthJsonError(response, 413, "invalid_request",
                       "Request body exceeds " + std::to_string(MAX_BODY_BYTES) + " bytes");
    }

    // Origins ------------------------------------------------------------------------------

    std::string requestOrigin(const http::HttpRequest& request) const {
        // Forwarded headers count only if the setting trusts them, and only as a pair; with one
        // missing, the Host header decides as if neither had been sent.
        if (settings_.trustProxyHeaders) {
            std::optional<std::string> proto = firstValue(request, "X-Forwarded-Proto");
            std::optional<std::string> host = firstValue(request, "X-Forwarded-Host");
            if (proto && host) return *proto + "://" + *host;
        }
        // The server speaks plain HTTP; TLS ends in front of it, and only the forwarded headers say so.
        std::string scheme = "http";
        int defaultPort = scheme == "https" ? 443 : 80;
        std::string host;
        int port = defaultPort;
        std::string header = request.header("Host");
        bool parsed = false;
        if (!header.empty() && isHostText(header)) {
            std::size_t hostEnd = header.size();
            // A bracketed IPv6 literal ends at its closing bracket, so the colons inside it are
            // not taken for the port's. For other hosts the last colon separates the port.
            if (header.front() == '[') {
                std::size_t close = header.find(']');
                hostEnd = close == std::string::npos ? header.size() : close + 1;
            } else if (std::size_t colon = header.rfind(':'); colon != std::string::npos) {
                hostEnd = colon;
            }
            host = header.substr(0, hostEnd);
            parsed = !host.empty() && host.find('[', 1) == std::string::npos;
            // "box:8080" gives host box and port 8080. A bare colon, as in "box:", means the
            // default port. A port that is no number, has trailing characters or lies outside 1 to
            // 65535 makes the whole header unusable, and the fallback below then replaces both
            // host and port.
            if (parsed && hostEnd < header.size()) {
                std::string_view portText = std::string_view(header).substr(hostEnd);
                int value = 0;
                if (portText.size() > 1 && portText[0] == ':') {
                    auto [end, error] = std::from_chars(portText.data() + 1, portText.data() + portText.size(), value);
                    parsed =
                        error == std::errc() && end == portText.data() + portText.size() && value > 0 && value <= 65535;
                    port = value;
                } else {
                    parsed = portText == ":";
                }
            }
        }
        if (!parsed) {
            // No usable Host header: the address the connection reached.
            host = request.localAddress.find(':') != std::string::npos ? "[" + request.localAddress + "]"
                                                                       : request.localAddress;
            port = request.localPort;
        }
        std::string origin = scheme + "://" + host;
        // The default port is left out, so "box" and "box:80" yield the same origin and thus the
        // same issuer and resource.
        if (port != defaultPort) origin += ":" + std::to_string(port);
        return origin;
    }

    // A configured issuer wins over everything in the request. Without one the issuer follows each
    // request's origin, so a client reaching the server by another host name sees another issuer.
    std::string issuer(const http::HttpRequest& request) const { return issuer_ ? *issuer_ : requestOrigin(request); }

    // The identifier a token is bound to: issuer plus endpoint path. It is nullopt when that is no
    // valid URI, which beginAuthorization answers with invalid_target.
    std::optional<Uri> expectedResource(const std::string& issuer) const {
        if (issuer_ && configuredResource_) return configuredResource_;
        return Uri::tryParse(issuer + endpointPath_);
    }

    // Metadata -----------------------------------------------------------------------------

    void serveMetadata(const http::HttpRequest& request, http::HttpResponse& response, const std::string& path) {
        // Both documents are built on the same issuer, so the server named in the resource
        // document is the one whose endpoints the other document lists.
        std::string iss = issuer(request);
        if (path.starts_with(PROTECTED_RESOURCE_PATH)) {
            Json document = Json::object();
            document["resource"] = iss + endpointPath_;
            document["authorization_servers"] = Json::array({iss});
            document["bearer_methods_supported"] = Json::array({"header"});
            document["scopes_supported"] = Json::array({"mcp"});
            writeJson(response, 200, document);
            return;
        }
        Json document = Json::object();
        document["issuer"] = iss;
        document["authorization_endpoint"] = iss + AUTHORIZE_PATH;
        document["token_endpoint"] = iss + TOKEN_PATH;
        document["registration_endpoint"] = iss + REGISTER_PATH;
        document["response_types_supported"] = Json::array({RESPONSE_TYPE});
        document["response_modes_supported"] = Json::array({"query"});
        document["grant_types_supported"] = Json::array({GRANT_TYPE});
        // Clients have no secret: "none" here matches what registration returns, and PKCE ties a
        // code to the client that asked for it.
        document["token_endpoint_auth_methods_supported"] = Json::array({"none"});
        document["code_challenge_methods_supported"] = Json::array({"S256"});
        document["scopes_supported"] = Json::array({"mcp"});
        document["service_documentation"] = SERVICE_DOCUMENTATION;
        writeJson(response, 200, document);
    }

    // With the endpoint "/mcp" the address ends in "oauth-protected-resource/mcp"; the root
    // endpoint adds nothing, which avoids a trailing slash.
    std::string protectedResourceMetadataUrl(const http::HttpRequest& request) const {
        return issuer(request) + PROTECTED_RESOURCE_PATH + (endpointPath_ == "/" ? "" : endpointPath_);
    }

    // Registration -------------------------------------------------------------------------

    void registerClient(const std::string& body, const std::string& peer, http::HttpResponse& response) {
        bool everyone = false;
        // Comes before parsing, so malformed requests use up the address's allowance as well.
        if (std::int64_t wait = registrationWait(peer, everyone); wait > 0) {
            response.setHeader("Retry-After", std::to_string((wait + 999) / 1000));
            oauthJsonError(
                response, 429, "temporarily_unavailable",
                everyone ? "Too many registrations; try again later" : "Too many registrations from this address");
            return;
        }
        // A plain map: the request's order does not matter, and its lookups stay logarithmic.
        nlohmann::json object;
        try {
            object = nlohmann::json::parse(body);
        } catch (const nlohmann::json::exception&) {
            // A parse failure becomes null, which the object test below answers together with
            // valid JSON of another type.
            object = nullptr;
        }
        if (!object.is_object()) {
            oauthJsonError(response, 400, "invalid_client_metadata", "Request body must be a JSON object");
            return;
        }

        std::vector<std::string> texts;
        std::vector<Uri> uris;
        // The checks report through exceptions, so they and a failing Uri::parse end in the same
        // invalid_redirect_uri answer. Count and size limits are checked for the whole list before
        // the first URI is parsed.
        try {
            auto member = object.find("redirect_uris");
            if (member == object.end() || !member->is_array() || member->empty())
                throw platform::IllegalArgumentException("redirect_uris must be a non-empty array");
            if (member->size() > MAX_REDIRECT_URIS)
                throw platform::IllegalArgumentException("redirect_uris may hold at most " +
                                                         std::to_string(MAX_REDIRECT_URIS) + " URIs");
            for (const nlohmann::json& element : *member) {
                if (!element.is_string() || isBlank(element.get<std::string>()))
                    throw platform::IllegalArgumentException("redirect_uris must contain strings");
                if (element.get_ref<const std::string&>().size() > MAX_REDIRECT_URI_BYTES)
                    throw platform::IllegalArgumentException("a redirect URI may be at most " +
                                                             std::to_string(MAX_REDIRECT_URI_BYTES) + " bytes long");
                // The texts are kept beside the parsed URIs because the answer returns them
                // exactly as the client sent them.
                texts.push_back(element.get<std::string>());
            }
            for (const std::string& text : texts)
                uris.push_back(Uri::parse(text));
        } catch (const platform::IllegalArgumentException& e) {
            oauthJsonError(response, 400, "invalid_redirect_uri", e.what());
            return;
        }
        if (uris.empty() || std::any_of(uris.begin(), uris.end(), invalidRedirectUri)) {
            oauthJsonError(response, 400, "invalid_redirect_uri",
                           "redirect_uris must contain absolute URIs without fragments");
            return;
        }

        // A missing, blank or non-string name is not an error; the default stands in for it.
        std::string name = "MCP client";
        if (auto member = object.find("client_name");
            member != object.end() && member->is_string() && !isBlank(member->get<std::string>())) {
            name = member->get<std::string>();
        }
        if (name.size() > MAX_CLIENT_NAME_BYTES) {
            oauthJsonError(response, 400, "invalid_client_metadata",
                           "client_name may be at most " + std::to_string(MAX_CLIENT_NAME_BYTES) + " bytes long");
            return;
        }

        // The store's work waits its turn on the registration thread, not on the HTTP workers.
        if (pendingRegistrations_.fetch_add(1) >= MAX_PENDING_REGISTRATIONS) {
            pendingRegistrations_.fetch_sub(1);
            response.setHeader("Retry-After", "1");
            oauthJsonError(response, 503, "temporarily_unavailable", "Too many registrations are waiting");
            return;
        }
        // From here the answer goes out through the exchange and this handler returns without one.
        // The job holds a copy of the pointer, so the exchange is still at hand below if the
        // executor refuses the job.
        std::shared_ptr<http::HttpExchange> exchange = response.defer();
        auto job = [this, exchange, name = std::move(name), uris = std::move(uris), texts = std::move(texts)] {
            http::HttpResponse reply;
            // An exception must not escape: the count would stay raised and the client would get
            // no answer. The reply is started anew because the failed attempt may have filled in
            // part of it.
            try {
                storeRegistration(name, uris, texts, reply);
            } catch (const std::exception& e) {
                Log::warn("Storing an OAuth client registration failed", e);
                reply = http::HttpResponse();
                oauthJsonError(reply, 500, "server_error", "Unable to persist OAuth client registration");
            }
            pendingRegistrations_.fetch_sub(1);
            exchange->reply(std::move(reply));
        };
        try {
            registrationThread_->submit(std::move(job));
        } catch (const platform::RejectedExecutionException&) {
            pendingRegistrations_.fetch_sub(1);
            http::HttpResponse reply;
            oauthJsonError(reply, 503, "temporarily_unavailable", "The server is stopping");
            exchange->reply(std::move(reply));
        }
    }

    // On the registration thread: the caps, the store, the table and the answer.
    void storeRegistration(const std::string& name, const std::vector<Uri>& uris, const std::vector<std::string>& texts,
                           http::HttpResponse& response) {
        // One registration at a time: the file always holds the table that a successful write
        // leaves behind.
        std::lock_guard registering(registrationMutex_);
        std::int64_t now = clock_.currentTimeMillis();
        OAuthClient client(randomToken(24), name, uris);
        OAuthClientStatus status{now, false};
        std::size_t size = OAuthClientStore::storedSize(client);
        std::vector<OAuthClient> all;
        std::map<std::string, OAuthClientStatus> statuses;
        bool whole = false;
        {
            std::lock_guard lock(mutex_);
            // Makes room for one more client of this size. The test after it is still needed,
            // because clients that have obtained a token are not dropped and may fill the table by
            // themselves.
            dropUnusedRegistrations(now, 1, size);
            if (clients_.size() >= MAX_CLIENTS || storedBytes_ + size > MAX_STORE_BYTES) {
                oauthJsonError(response, 503, "temporarily_unavailable",
                               "The OAuth client registration limit has been reached");
                return;
            }
            // Rewritten whole once dropped registrations make up more than what is kept, so a
            // registration costs about twice what it adds, and the file stays bounded.
            whole = store_.fileBytes() > 2 * (storedBytes_ + size) + COMPACT_SLACK_BYTES;
            if (whole) {
                for (const auto& [id, known] : clients_)
                    all.push_back(known);
                statuses = statuses_;
            }
        }
        try {
            // If append returns false, a snapshot is taken now and the file is written whole. The
            // short-circuit skips append when a rewrite was already chosen, so the client is not
            // written twice.
            if (!whole && !store_.append(client, status)) {
                std::lock_guard lock(mutex_);
                for (const auto& [id, known] : clients_)
                    all.push_back(known);
                statuses = statuses_;
                whole = true;
            }
            if (whole) {
                // The new client is not in the table yet, so it is added to the snapshot by hand.
                all.push_back(client);
                statuses.insert_or_assign(client.clientId(), status);
                store_.save(all, statuses);
            }
        } catch (const platform::IOException& e) {
            Log::warn("Unable to persist OAuth client registration in {}", stateDirectory_.string(), e);
            oauthJsonError(response, 500, "server_error", "Unable to persist OAuth client registration");
            return;
        }
        {
            // The table changes only after the file has been written, so a failed write leaves no
            // client known in memory alone. The room checked above is still there, since only
            // registrations add clients and the registration mutex is still held.
            std::lock_guard lock(mutex_);
            clients_.insert_or_assign(client.clientId(), client);
            statuses_.insert_or_assign(client.clientId(), status);
            storedBytes_ += size;
        }
        // The name is the client's own text; only the id goes to the log.
        Log::info("Registered OAuth client {}", client.clientId());
        Json reply = Json::object();
        reply["client_id"] = client.clientId();
        reply["client_name"] = client.clientName();
        reply["redirect_uris"] = texts;
        reply["grant_types"] = Json::array({GRANT_TYPE});
        reply["response_types"] = Json::array({RESPONSE_TYPE});
        reply["token_endpoint_auth_method"] = "none";
        // Clients expect seconds, while the clock counts milliseconds.
        reply["client_id_issued_at"] = clock_.currentTimeMillis() / 1000;
        writeJson(response, 201, reply);
    }

    // Authorisation ------------------------------------------------------------------------

    void beginAuthorization(const OAuthHttpRequest& request, http::HttpResponse& response) {
        std::optional<OAuthClient> client;
        if (auto clientId = request.parameter("client_id")) {
            std::lock_guard lock(mutex_);
            // Stale registrations are dropped before the lookup, so one past its time counts as
            // unknown even if nothing else has pruned it. The client is copied out so that the
            // rest runs without the lock.
            dropUnusedRegistrations(clock_.currentTimeMillis(), 0, 0);
            if (auto it = clients_.find(*clientId); it != clients_.end()) client = it->second;
        }
        if (!client) {
            oauthError(response, 400, "invalid_request", "Unknown client_id");
            return;
        }
        std::optional<Uri> redirectUri = parseUri(request.parameter("redirect_uri"));
        if (!redirectUri || !client->hasRedirectUri(*redirectUri)) {
            oauthError(response, 400, "invalid_request", "Unregistered redirect_uri");
            return;
        }
        std::optional<std::string> state = request.parameter("state");
        // Comparing optionals covers the missing parameter too: an empty optional equals no value.
        // The same form is used for the challenge method here and for the grant type, client and
        // redirect URI at the exchange.
        if (request.parameter("response_type") != std::optional<std::string>(RESPONSE_TYPE)) {
            redirectError(response, *redirectUri, state, "unsupported_response_type");
            return;
        }
        if (request.parameter("code_challenge_method") != std::optional<std::string>("S256")) {
            redirectError(response, *redirectUri, state, "invalid_request");
            return;
        }
        std::optional<std::string> challenge = request.parameter("code_challenge");
        if (!challenge || !validChallenge(*challenge)) {
            redirectError(response, *redirectUri, state, "invalid_request");
            return;
        }
        std::string iss = issuer(request.http());
        std::optional<Uri> expected = expectedResource(iss);
        std::optional<Uri> resource = parseUri(request.parameter("resource"));
        // A resource is optional; one that is absent, blank or unparsable falls back to the
        // expected one, while one that parses must equal it.
        if (!expected || (resource && !(*resource == *expected))) {
            redirectError(response, *redirectUri, state, "invalid_target");
            return;
        }

        // The expiry starts as 0 and is set under the lock, just before the transaction is stored.
        Transaction transaction{
            randomToken(24),
            OAuthAuthorizationRequest{client->clientId(), client->clientName(), *redirectUri,
                                      parseScopes(request.parameter("scope")), state, resource ? *resource : *expected},
            *challenge, 0};
        {
            std::lock_guard lock(mutex_);
            std::int64_t now = clock_.monotonicMillis();
            sweepIfDue(now);
            transaction.expiresAt = now + TRANSACTION_TTL_MILLIS;
            // Stored before the provider is called, because complete accepts only a transaction it
            // finds in the table; a provider that approves at once would fail otherwise.
            transactions_.insert_or_assign(transaction.id, transaction);
        }
        Flow flow(*this, std::move(transaction), iss, response);
        provider_->beginAuthorization(flow, request, response);
    }

    void continueAuthorization(const OAuthHttpRequest& request, http::HttpResponse& response) {
        std::optional<std::string> id = OAuthAuthorizationProvider::transactionId(request);
        if (!id || isBlank(*id)) {
            oauthError(response, 400, "invalid_request", "Missing authorization transaction");
            return;
        }
        std::optional<Transaction> transaction;
        {
            std::lock_guard lock(mutex_);
            std::int64_t now = clock_.monotonicMillis();
            sweepIfDue(now);
            auto it = transactions_.find(*id);
            // Expiry is tested here as well because sweeps run only at intervals. The transaction
            // is copied, not removed: after a wrong password the user returns with the same id,
            // and only complete or deny ends it.
            if (it != transactions_.end() && it->second.expiresAt >= now) {
                transaction = it->second;
            } else if (it != transactions_.end()) {
                transactions_.erase(it);
            }
        }
        if (!transaction) {
            oauthError(response, 400, "invalid_request", "Authorization request expired");
            return;
        }
        Flow flow(*this, std::move(*transaction), issuer(request.http()), response);
        provider_->continueAuthorization(flow, request, response);
    }

    // Turns an approved transaction into a code and sends the browser back with it. Erasing the
    // transaction and inserting the code happen under one lock, so one transaction yields at most
    // one code.
    void complete(const Transaction& transaction, const std::string& subject, http::HttpResponse& response) {
        std::string code = randomToken(32);
        {
            std::lock_guard lock(mutex_);
            // Removing the transaction claims it: of two concurrent approvals only one finds it.
            if (transactions_.erase(transaction.id) == 0) {
                oauthError(response, 400, "invalid_request", "Authorization request is no longer pending");
                return;
            }
            const OAuthAuthorizationRequest& request = transaction.authorization;
            // The table is keyed by the code's digest; the code itself exists only in the
            // redirect. The redirect URI is kept as text because the exchange compares it
            // character by character.
            codes_.insert_or_assign(
                sha256(code), AuthorizationCode{request.clientId, request.redirectUri.text(), transaction.codeChallenge,
                                                request.scopes, subject, request.resource,
                                                clock_.monotonicMillis() + CODE_TTL_MILLIS});
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> parameters{{"code", code}};
        if (transaction.authorization.state) parameters.emplace_back("state", transaction.authorization.state);
        redirect(response, transaction.authorization.redirectUri, parameters);
    }

    // Ends the transaction, so it cannot be approved afterwards. A blank description is left out
    // of the redirect.
    void deny(const Transaction& transaction, const std::string& description, http::HttpResponse& response) {
        {
            std::lock_guard lock(mutex_);
            transactions_.erase(transaction.id);
        }
        std::vector<std::pair<std::string, std::optional<std::string>>> parameters{{"error", "access_denied"}};
        if (!isBlank(description)) parameters.emplace_back("error_description", description);
        if (transaction.authorization.state) parameters.emplace_back("state", transaction.authorization.state);
        redirect(response, transaction.authorization.redirectUri, parameters);
    }

    // Tokens -------------------------------------------------------------------------------

    void exchangeToken(const OAuthHttpRequest& request, http::HttpResponse& response) {
        if (request.parameter("grant_type") != std::optional<std::string>(GRANT_TYPE)) {
            oauthJsonError(response, 400, "unsupported_grant_type", "Only authorization_code is supported");
            return;
        }
        std::optional<std::string> code = request.parameter("code");
        if (!code || isBlank(*code)) {
            oauthJsonError(response, 400, "invalid_grant", "Authorization code is required");
            return;
        }
        const std::string INVALID = "Authorization code is invalid or expired";
        Digest codeDigest = sha256(*code);
        std::optional<AuthorizationCode> issued;
        {
            std::lock_guard lock(mutex_);
            std::int64_t now = clock_.monotonicMillis();
            sweepIfDue(now);
            // Spent codes are looked up first, as a replay has to revoke the token. Clearing the
            // recorded digest makes further replays find nothing more to revoke; the client gets
            // the same answer as for an unknown code.
            if (auto spent = spentCodes_.find(codeDigest); spent != spentCodes_.end()) {
                if (spent->second.token && tokens_.erase(*spent->second.token) > 0) {
                    Log::warn("An authorization code was presented again; the access token issued from it is revoked");
                }
                spent->second.token.reset();
                issued.reset();
            } else if (auto it = codes_.find(codeDigest); it != codes_.end()) {
                // From here the code is spent, whatever the outcome of the checks below.
                issued = std::move(it->second);
                codes_.erase(it);
                // The mark lasts until the code's own expiry or one token lifetime from now,
                // whichever is later. A code expiring at 100000 ms and redeemed at 90000 ms with a
                // 3600 s lifetime is remembered until max(100000, 3690000) = 3690000 ms.
                spentCodes_.insert_or_assign(
                    codeDigest, SpentCode{std::nullopt, std::max(issued->expiresAt, now + tokenTtlMillis())});
                // Sweeps run only at intervals, so the code may be past its time; it then counts
                // as spent but yields no token.
                if (issued->expiresAt < now) issued.reset();
            }
        }
        if (!issued) {
            oauthJsonError(response, 400, "invalid_grant", INVALID);
            return;
        }
        // A mismatch costs the client the code, which was already spent above, so a verifier
        // cannot be guessed by repeated tries. One message covers all three cases and does not
        // tell which value was wrong.
        if (request.parameter("client_id") != std::optional<std::string>(issued->clientId) ||
            request.parameter("redirect_uri") != std::optional<std::string>(issued->redirectUri) ||
            !validVerifier(request.parameter("code_verifier"), issued->codeChallenge)) {
            oauthJsonError(response, 400, "invalid_grant", "Authorization code validation failed");
            return;
        }
        // RFC 8707 section 2.2: a resource named here must be the one the code was granted for.
        if (auto resourceText = request.parameter("resource"); resourceText && !isBlank(*resourceText)) {
            std::optional<Uri> resource = Uri::tryParse(*resourceText);
            if (!resource || !(*resource == issued->resource)) {
                oauthJsonError(response, 400, "invalid_target",
                               "The resource does not match the authorization request");
                return;
            }
        }

        std::string token = randomToken(32);
        Digest tokenDigest = sha256(token);
        {
            std::lock_guard lock(mutex_);
            std::int64_t now = clock_.monotonicMillis();
            tokens_.insert_or_assign(tokenDigest,
                                     AccessToken{issued->clientId, issued->resource, now + tokenTtlMillis()});
            // Links the token to its code, so that a later replay of the code finds the digest and
            // revokes the token.
            if (auto spent = spentCodes_.find(codeDigest); spent != spentCodes_.end())
                spent->second.token = tokenDigest;
        }
        Json reply = Json::object();
        reply["access_token"] = token;
        reply["token_type"] = "Bearer";
        reply["expires_in"] = settings_.accessTokenTtlSeconds;
        // The scope member is left out when none was requested; otherwise the scopes are joined
        // with single spaces in the set's order, for example "read write".
        if (!issued->scopes.empty()) {
            std::string words;
            for (const std::string& scope : issued->scopes) {
                if (!words.empty()) words += ' ';
                words += scope;
            }
            reply["scope"] = words;
        }
        // Done before answering, on the HTTP worker. From here on the client's registration is
        // exempt from expiry and from being displaced; a failed write of the mark is only logged
        // and does not hold back the token.
        markAuthorized(issued->clientId);
        writeJson(response, 200, reply);
    }

    // Registrations ------------------------------------------------------------------------

    // Caller holds mutex_. Drops registrations that never obtained a token in their time, and,
    // for a table that has no room for `count` more clients of `bytes` stored bytes, the oldest
    // of those that have not yet: a table filled by anonymous registrations must make room again.
    void dropUnusedRegistrations(std::int64_t now, std::size_t count, std::size_t bytes) {
        for (auto it = statuses_.begin(); it != statuses_.end();) {
            if (!it->second.authorized && now - it->second.registeredAtMillis >= UNUSED_REGISTRATION_TTL_MILLIS) {
                // The client goes first, because the id passed along belongs to the status entry
                // that the next line erases.
                dropClient(it->first);
                it = statuses_.erase(it);
            } else {
                ++it;
            }
        }
        // Each pass drops the oldest registration without a token, so the loop ends when the
        // newcomer fits or no such entry is left. In the second case the table is still too full,
        // which the caller has to test. With count and bytes 0 it only brings an oversized table
        // back under the caps.
        while (clients_.size() + count > MAX_CLIENTS || storedBytes_ + bytes > MAX_STORE_BYTES) {
            auto oldest = statuses_.end();
            for (auto it = statuses_.begin(); it != statuses_.end(); ++it)
                if (!it->second.authorized &&
                    (oldest == statuses_.end() || it->second.registeredAtMillis < oldest->second.registeredAtMillis))
                    oldest = it;
            if (oldest == statuses_.end()) return;
            dropClient(oldest->first);
            statuses_.erase(oldest);
        }
    }

    // Caller holds mutex_; the client's status is the caller's to erase.
    void dropClient(const std::string& id) {
        if (auto it = clients_.find(id); it != clients_.end()) {
            // The subtraction is capped at the current total: the count is unsigned, and wrapping
            // below zero would make the store look full.
            storedBytes_ -= std::min(storedBytes_, OAuthClientStore::storedSize(it->second));
            clients_.erase(it);
        }
    }

    // The first token a client obtains marks it used for good, in the file too.
    void markAuthorized(const std::string& clientId) {
        // Taken before mutex_, in the same order as in storeRegistration; the reverse order could
        // deadlock the two. It is held during the save, so no registration can write the file in
        // between and have its entry overwritten by this older snapshot.
        std::lock_guard registering(registrationMutex_);
        std::vector<OAuthClient> all;
        std::map<std::string, OAuthClientStatus> statuses;
        {
            std::lock_guard lock(mutex_);
            auto it = statuses_.find(clientId);
            // Only the first token leads to a rewrite of the file; later ones return here, as does
            // a client dropped in the meantime.
            if (it == statuses_.end() || it->second.authorized) return;
            it->second.authorized = true;
            for (const auto& [id, known] : clients_)
                all.push_back(known);
            statuses = statuses_;
        }
        try {
            store_.save(all, statuses);
        } catch (const platform::IOException& e) {
            // The mark stays in memory; the file catches up with the next registration.
            Log::warn("Unable to persist OAuth client registration in {}", stateDirectory_.string(), e);
        }
    }

    // Milliseconds until `peer` may register again; 0 when it may now (and the attempt counts).
    // `everyone` tells that the limit of all addresses together holds it back.
    std::int64_t registrationWait(const std::string& peer, bool& everyone) {
        std::int64_t now = clock_.monotonicMillis();
        std::lock_guard lock(mutex_);
        for (auto it = registrations_.begin(); it != registrations_.end();) {
            while (!it->second.empty() && now - it->second.front() >= RATE_WINDOW_MILLIS)
                it->second.pop_front();
            // Other addresses without recent attempts lose their entry, which keeps the map to the
            // last minute's senders; the caller's own is spared because it is used right below.
            it = it->second.empty() && it->first != peer ? registrations_.erase(it) : std::next(it);
        }
        while (!allRegistrations_.empty() && now - allRegistrations_.front() >= RATE_WINDOW_MILLIS)
            allRegistrations_.pop_front();
        std::deque<std::int64_t>& recent = registrations_[peer];
        if (recent.size() >= settings_.registrationsPerMinute) return RATE_WINDOW_MILLIS - (now - recent.front());
        if (allRegistrations_.size() >= settings_.registrationsPerMinuteTotal) {
            everyone = true;
            return RATE_WINDOW_MILLIS - (now - allRegistrations_.front());
        }
        // An accepted attempt counts in both windows, and only after both limits have been passed.
        recent.push_back(now);
        allRegistrations_.push_back(now);
        return 0;
    }

    // A token passes if its digest is stored, it has not expired, its client is still registered
    // and it was issued for this resource.
    bool acceptsAccessToken(const std::optional<std::string>& token) {
        if (!token) return false;
        Digest digest = sha256(*token);
        std::lock_guard lock(mutex_);
        std::int64_t now = clock_.monotonicMillis();
        sweepIfDue(now);
        auto it = tokens_.find(digest);
        if (it == tokens_.end()) return false;
        if (it->second.expiresAt < now) {
            tokens_.erase(it);
            return false;
        }
        // A registration may be dropped while its token is still stored; the token then stops
        // working with it.
        if (!clients_.contains(it->second.clientId)) return false;
        // With a configured issuer the whole resource is known; otherwise the origin is each
        // request's own and only the endpoint's path can be checked.
        if (configuredResource_) return it->second.resource == *configuredResource_;
        // For the endpoint "/mcp", a token issued under one host name is therefore also accepted
        // under another, as long as the resource's path is "/mcp".
        return it->second.resource.path() == endpointPath_;
    }

    // Expiry -------------------------------------------------------------------------------

    std::int64_t tokenTtlMillis() const { return settings_.accessTokenTtlSeconds * 1000; }

    // Caller holds mutex_.
    void sweepIfDue(std::int64_t now) {
        if (now - lastSweep_ < SWEEP_INTERVAL_MILLIS) return;
        lastSweep_ = now;
        std::erase_if(transactions_, [now](const auto& entry) { return entry.second.expiresAt < now; });
        std::erase_if(codes_, [now](const auto& entry) { return entry.second.expiresAt < now; });
        std::erase_if(spentCodes_, [now](const auto& entry) { return entry.second.keepUntil < now; });
        std::erase_if(tokens_, [now](const auto& entry) { return entry.second.expiresAt < now; });
    }

    // Includes entries that have expired but not been swept yet; registrations are not counted.
    std::size_t retainedEntryCount() {
        std::lock_guard lock(mutex_);
        return transactions_.size() + codes_.size() + spentCodes_.size() + tokens_.size();
    }

    const std::string endpointPath_;
    const std::optional<std::string> issuer_;
    const std::shared_ptr<OAuthAuthorizationProvider> provider_;
    const std::filesystem::path stateDirectory_;
    const OAuthSettings settings_;
    const platform::Clock& clock_;
    OAuthClientStore store_;
    std::optional<std::string> issuerMetadataPath_;
    std::optional<Uri> configuredResource_;

    // Serialises registrations (snapshot, save, insert); taken before mutex_, never inside it.
    std::mutex registrationMutex_;
    // Guards the client, status, rate, transaction, code and token tables, storedBytes_ and
    // lastSweep_. It is not held during file writes or calls to the provider.
    std::mutex mutex_;
    std::map<std::string, OAuthClient> clients_;
    // Has an entry for each client in clients_. Both are changed under the same lock, so neither
    // is seen without the other.
    std::map<std::string, OAuthClientStatus> statuses_;
    // Recent registration times by peer address, and of all addresses, within the last
    // RATE_WINDOW_MILLIS.
    std::map<std::string, std::deque<std::int64_t>> registrations_;
    std::deque<std::int64_t> allRegistrations_;
    // The stored size of the clients in the table (OAuthClientStore::storedSize).
    std::size_t storedBytes_ = 0;
    // Registrations queued or being stored. Atomic because HTTP workers raise it and the
    // registration thread lowers it, both without the mutex.
    std::atomic<std::size_t> pendingRegistrations_{0};
    // Last: destroyed (after the destructor has ended its jobs) before what they use.
    std::unique_ptr<platform::ExecutorService> registrationThread_;
    std::map<std::string, Transaction> transactions_;
    // Codes and tokens are looked up by SHA-256 digest, so the tables do not hold the values a
    // client presents.
    std::map<Digest, AuthorizationCode> codes_;
    std::map<Digest, SpentCode> spentCodes_;
    std::map<Digest, AccessToken> tokens_;
    // Far enough in the past that the first call sweeps; half the minimum, because subtracting the
    // minimum itself from a clock value would overflow.
    std::int64_t lastSweep_ = std::numeric_limits<std::int64_t>::min() / 2;
};

// Blank input means no configured issuer. Trailing slashes go because paths beginning with a slash
// are appended to the result; otherwise the endpoints would contain a double slash. An issuer with
// a query, fragment, user information, no host or a scheme other than http(s) throws, so a wrong
// setting shows at construction.
std::optional<std::string> McpOAuthHandler::normalizeIssuer(const std::optional<std::string>& issuer) {
    if (!issuer || isBlank(*issuer)) return std::nullopt;
    std::string_view text = trim(*issuer);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    Uri uri = Uri::parse(text);
    if (!uri.scheme() || uri.query() || uri.fragment())
        throw platform::IllegalArgumentException("OAuth issuer must be an absolute URL without query or fragment");
    if (!(equalsIgnoreCase(*uri.scheme(), "http") || equalsIgnoreCase(*uri.scheme(), "https")) || !uri.host() ||
        uri.userInfo()) {
        throw platform::IllegalArgumentException("OAuth issuer must be an absolute HTTP(S) URL with a host");
    }
    return std::string(text);
}

McpOAuthHandler::McpOAuthHandler(std::string endpointPath, const std::optional<std::string>& issuer,
                                 std::shared_ptr<OAuthAuthorizationProvider> provider,
                                 std::filesystem::path oauthStateDirectory, OAuthSettings settings,
                                 const platform::Clock& clock) {
    // All arguments are checked before Impl is built, since its constructor already loads the
    // registrations and starts a thread.
    std::optional<std::string> normalized = normalizeIssuer(issuer);
    if (!provider) throw platform::NullPointerException("provider");
    if (oauthStateDirectory.empty()) throw platform::NullPointerException("oauthStateDirectory");
    if (settings.accessTokenTtlSeconds <= 0)
        throw platform::IllegalArgumentException("accessTokenTtlSeconds must be positive");
    impl_ = std::make_unique<Impl>(std::move(endpointPath), std::move(normalized), std::move(provider),
                                   std::move(oauthStateDirectory), settings, clock);
}

// Defined here because destroying Impl needs its full definition, which only this file has.
McpOAuthHandler::~McpOAuthHandler() = default;

// The routes hold a plain pointer to Impl, so this object must outlive the server's request
// handling. Call it before the server starts, as routes are fixed from then on.
void McpOAuthHandler::mount(http::HttpServer& server) {
    Impl* impl = impl_.get();
    // Both prefixes get the same three handlers, which tell the exact paths apart themselves and
    // answer 404 for the others.
    for (const char* prefix : {"/oauth", "/.well-known"}) {
        server.route("GET", http::HttpServer::below(prefix),
                     [impl](const http::HttpRequest& rq, http::HttpResponse& rs) { impl->doGet(rq, rs); });
        http::HttpServer::Route post;
        post.method = "POST";
        post.matches = http::HttpServer::below(prefix);
        post.handler = [impl](const http::HttpRequest& rq, http::HttpResponse& rs) { impl->doPost(rq, rs); };
        // The server applies this limit while it reads, so an oversized body does not reach
        // doPost; tooLarge then fills in the JSON answer.
        post.maxBodyBytes = MAX_BODY_BYTES;
        post.tooLarge = [](http::HttpResponse& rs) { Impl::tooLarge(rs); };
        server.addRoute(std::move(post));
        server.route("OPTIONS", http::HttpServer::below(prefix),
                     [impl](const http::HttpRequest& rq, http::HttpResponse& rs) { impl->doOptions(rq, rs); });
    }
}

bool McpOAuthHandler::acceptsAccessToken(const std::optional<std::string>& token) const {
    return impl_->acceptsAccessToken(token);
}

std::string McpOAuthHandler::protectedResourceMetadataUrl(const http::HttpRequest& request) const {
    return impl_->protectedResourceMetadataUrl(request);
}

std::size_t McpOAuthHandler::retainedEntryCount() const {
    return impl_->retainedEntryCount();
}

std::string McpOAuthHandler::requestOrigin(const http::HttpRequest& request) const {
    return impl_->requestOrigin(request);
}

}  // namespace mcp::oauth
