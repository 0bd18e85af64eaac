/*
 * Serves the setup pages and JSON API by dispatching on the request path inside one GET handler
 * and one POST handler that are mounted on every path. A GET passes the Host check, then either
 * gets a page or needs a claimed session before the onboarding service is asked. A POST passes
 * Host, origin, body size, parsing, session and anti-forgery checks in that order; claiming a
 * session branches off before the last two, because it is what creates them. The anonymous helpers
 * write the answers and parse peer addresses, which are compared with the gateways collected once
 * at construction. Failures on the POST side travel as exceptions up to doPost, which turns them
 * into short codes.
 */
#include "mcpcov/setup/NodeOnboardingServlet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <utility>

#include "common/util/FormEncoding.h"
#include "mcp/http/HttpServer.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"
#include "mcpcov/setup/SetupPages.h"
#include "platform/Errors.h"

namespace mcpcov::setup {
namespace {

using mcp::http::HttpRequest;
using mcp::http::HttpResponse;
using HttpServerRoute = mcp::http::HttpServer::Route;
using mcp::oauth::equalsIgnoreCase;
using mcp::oauth::Uri;
using Json = nlohmann::ordered_json;

constexpr std::string_view JSON_TYPE = "application/json; charset=UTF-8";
constexpr std::string_view HTML_TYPE = "text/html; charset=UTF-8";
// connectionPage replaces the first occurrence of this mark in the page's HTML with the status
// sentence.
constexpr std::string_view CONNECTION_STATUS_PLACEHOLDER = "__CONNECTION_STATUS__";

// A failure inside the POST boundary that is answered with its own code instead of the generic one.
struct CodedFailure {
    // The type has no std::exception base, so handlers for std::exception let it pass and doPost
    // needs its own clause to answer with this status and code.
    int status;
    std::string code;
};

// Text with every character up to U+0020 removed from both ends.
std::string_view trimmed(std::string_view text) {
    // The cast matters for UTF-8 text: where char is signed, a byte such as 0xC3 is negative and
    // would otherwise count as at or below a space and be cut off.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return text;
}

// The code goes into the JSON text with its double quotes dropped and no other escaping, so
// callers pass fixed texts, not text from a request or a remote service.
void error(HttpResponse& response, int status, std::string_view code) {
    std::string clean;
    for (char c : code)
        if (c != '"') clean.push_back(c);
    // Starting from a fresh response discards headers and content written before the failure, so a
    // half-built answer never mixes with the error.
    response = HttpResponse();
    response.status = status;
    response.setContent("{\"error\":\"" + clean + "\"}", JSON_TYPE);
}

// Unlike error and redirect, this keeps the headers already on the response; only the status and
// content are set.
void json(HttpResponse& response, const Json& value) {
    response.status = 200;
    // Remote services' texts reach the status; one that is not UTF-8 must not cost the page its status.
    response.setContent(value.dump(-1, ' ', false, Json::error_handler_t::replace), JSON_TYPE);
}

void noStore(HttpResponse& response) {
    response.setHeader("Cache-Control", std::string(NodeOnboardingServlet::NO_STORE));
    response.setHeader("Pragma", "no-cache");
}

void page(HttpResponse& response, std::string text) {
    response.status = 200;
    response.setHeader("Content-Security-Policy", std::string(NodeOnboardingServlet::CONTENT_SECURITY_POLICY));
    response.setContent(std::move(text), HTML_TYPE);
}

int effectivePort(const Uri& uri) {
    if (uri.port() >= 0) return uri.port();
    return uri.scheme() && equalsIgnoreCase(*uri.scheme(), "https") ? 443 : 80;
}

// Returns the query still encoded, for parseForm to decode:
// "/setup/oauth/callback?state=a&code=b#x" gives "state=a&code=b". A target without a question
// mark gives empty text.
std::string queryOf(const HttpRequest& request) {
    std::size_t question = request.target.find('?');
    if (question == std::string::npos) return {};
    std::string query = request.target.substr(question + 1);
    if (std::size_t hash = query.find('#'); hash != std::string::npos) query.resize(hash);
    return query;
}

// A peer address as the server reports it: brackets and an IPv6 zone dropped, an IPv4-mapped
// IPv6 address taken as its IPv4 address.
std::optional<platform::InetAddress> parsePeer(std::string_view text) {
    text = trimmed(text);
    // Brackets go before the zone: "[fe80::1%eth0]" becomes "fe80::1%eth0" and then "fe80::1".
    // Cutting at the percent sign first would lose the closing bracket and leave the opening one
    // in the text.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (std::size_t zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    std::optional<platform::InetAddress> address = platform::InetAddress::parseLiteral(text);
    // Text that is no address literal stays empty, and an IPv4 address needs no further work.
    if (!address || address->family() != platform::InetAddress::Family::IPv6) return address;
    std::span<const std::uint8_t> bytes = address->bytes();
    static constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), bytes.begin()))
        return platform::InetAddress::fromBytes(bytes.subspan(12, 4));
    return address;
}

bool isSetupLoopback(const platform::InetAddress& address) {
    return address == platform::InetAddress::loopback(platform::InetAddress::Family::IPv4) ||
           address == platform::InetAddress::loopback(platform::InetAddress::Family::IPv6);
}

std::optional<std::uint8_t> hexByte(std::string_view two) {
    std::uint8_t value = 0;
    for (char c : two) {
        // Each digit moves the earlier one up four bits: "1f" gives 0x01, then 0x10 | 0x0f = 0x1f.
        // Only two digits fit; hexBytes passes exactly two.
        value = static_cast<std::uint8_t>(value << 4);
        if (c >= '0' && c <= '9')
            value |= static_cast<std::uint8_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value |= static_cast<std::uint8_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value |= static_cast<std::uint8_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return value;
}

// `hex` (2 digits a byte) as bytes, in the order written; none for anything else.
std::optional<std::vector<std::uint8_t>> hexBytes(std::string_view hex, std::size_t count) {
    // The exact length check keeps every substr below within the text and rejects odd or short
    // columns before a digit is read.
    if (hex.size() != count * 2) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<std::uint8_t> b = hexByte(hex.substr(i * 2, 2));
        if (!b) return std::nullopt;
        bytes.push_back(*b);
    }
    return bytes;
}

}  // namespace

// The members of a POST body: the body's object, or none when it is empty or no object.
struct NodeOnboardingServlet::PostBody {
    // Starts as an empty object, so lookups on an empty or non-object body find nothing instead of
    // failing on the JSON type.
    Json object = Json::object();

    // A text member as text: absent or null is empty, a number or boolean its JSON text.
    std::string text(std::string_view name) const {
        // The number 5 reads as "5" and true as "true"; an object or array counts as absent and
        // gives empty text.
        auto it = object.find(name);
        if (it == object.end() || it->is_null() || it->is_object() || it->is_array()) return {};
        if (it->is_string()) return it->get<std::string>();
        return it->dump();
    }
    std::optional<std::string> optionalText(std::string_view name) const {
        // Stricter than text(): a number or boolean is not converted but counts as missing. The
        // anti-forgery token and the setup key are read this way.
        auto it = object.find(name);
        if (it == object.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }
    bool flag(std::string_view name) const {
        // Only the JSON literal true counts; the text "true", the number 1, null and an absent
        // member are all false.
        auto it = object.find(name);
        return it != object.end() && it->is_boolean() && it->get<bool>();
    }
};

NodeOnboardingServlet::NodeOnboardingServlet(nodeonboarding::NodeOnboardingService& service, const std::string& origin,
                                             bool containerLocal)
    : NodeOnboardingServlet(service, origin, containerLocal, Settings()) {}

// Members are initialised in the order the class declares them, which puts baseUrl_ before
// sessions_; the session settings depend on that, as they read the scheme from baseUrl_. Moving
// covrelServer out of the settings leaves the other settings usable below.
NodeOnboardingServlet::NodeOnboardingServlet(nodeonboarding::NodeOnboardingService& service, const std::string& origin,
                                             bool containerLocal, Settings settings)
    : service_(service),
      baseUrl_(Uri::parse(origin)),
      containerLocal_(containerLocal),
      covrelServer_(std::move(settings.covrelServer)),
      sessions_(SetupSessionStore::Settings{settings.maxSessions, settings.sessionIdleTimeoutMillis,
                                            settings.sessionMaxLifetimeMillis,
                                            baseUrl_.scheme() && equalsIgnoreCase(*baseUrl_.scheme(), "https")},
                settings.clock ? *settings.clock : platform::systemClock()) {
    // The guards dereference the scheme and host of baseUrl_ without checking them, so this check
    // must hold for every constructed servlet.
    if (!baseUrl_.scheme() || !baseUrl_.host())
        throw platform::IllegalArgumentException("Setup origin needs a scheme and a host: " + origin);
    // Without the container-local switch the list stays empty, even when the settings name
    // gateways.
    if (containerLocal_) {
        // A list that is given but empty means no gateways at all; the route tables are read only
        // when no list is given.
        if (settings.containerGateways) {
            for (const std::string& text : *settings.containerGateways) {
                std::optional<platform::InetAddress> address = parsePeer(text);
                if (!address) throw platform::IllegalArgumentException("Not an IP address: " + text);
                gateways_.push_back(*address);
            }
        } else {
            gateways_ = defaultGateways();
        }
    }
}

void NodeOnboardingServlet::mount(mcp::http::HttpServer& server) {
    // The routes accept every path so that get and post choose the page or operation themselves
    // and answer unknown paths with their own 404.
    auto everyPath = [](std::string_view) { return true; };
    auto tooLarge = [](HttpResponse& response) { error(response, 400, "setup_request_failed"); };
    server.addRoute(
        {"GET", everyPath, [this](const HttpRequest& q, HttpResponse& r) { doGet(q, r); }, MAX_BODY_BYTES, tooLarge});
    // The server sends a HEAD answer's head alone, with the length the GET's body has.
    server.addRoute(
        {"HEAD", everyPath, [this](const HttpRequest& q, HttpResponse& r) { doGet(q, r); }, MAX_BODY_BYTES, tooLarge});
    HttpServerRoute post{"POST", everyPath, [this](const HttpRequest& q, HttpResponse& r) { doPost(q, r); },
                         MAX_BODY_BYTES, nullptr};
    // The server refuses a body over the limit before the handler runs; the Host and origin
    // guards still come first, so a forged request learns nothing of the body rule.
    post.tooLargeRequest = [this](const HttpRequest& head, HttpResponse& response) {
        // The same port check and head guards as in doPost, in the same order, so an oversized
        // body gets the same refusal a small one would.
        if (refusedLocalPort_ != 0 && head.localPort == refusedLocalPort_) return error(response, 404, "not_found");
        try {
            if (refusedByHead(head, response)) return;
        } catch (const std::exception&) {
            // An unparsable Referer: the generic answer below.
        }
        error(response, 400, "setup_request_failed");
    };
    // The route is moved in only after tooLargeRequest is set, since the server keeps the route as
    // it is handed over.
    server.addRoute(std::move(post));
}

// ---- Guards ----

bool NodeOnboardingServlet::allowedHost(const HttpRequest& request) const {
    if (!request.hasHeader("Host")) return false;
    const std::string value = request.header("Host");
    std::string_view header = trimmed(value);
    if (header.empty()) return false;
    // The leading "//" makes the parser read the value as an authority. Without it
    // "localhost:8080" would parse as the scheme "localhost".
    std::optional<Uri> host = Uri::tryParse("//" + std::string(header));
    // The header may hold a host and a port and nothing else, so values such as "user@node" or
    // "node/path" are refused.
    if (!host || host->userInfo() || !host->path().empty() || host->query() || host->fragment() || !host->host())
        return false;
    if (!equalsIgnoreCase(*host->host(), *baseUrl_.host())) return false;
    // A Host without a port names the default port of the setup origin's scheme.
    int hostPort = host->port() >= 0 ? host->port() : (equalsIgnoreCase(*baseUrl_.scheme(), "https") ? 443 : 80);
    return hostPort == effectivePort(baseUrl_);
}

bool NodeOnboardingServlet::sameOrigin(const HttpRequest& request) const {
    // An Origin header settles the question alone: when it does not match, the Referer is not
    // consulted.
    if (request.hasHeader("Origin")) {
        std::string origin = request.header("Origin");
        if (!origin.empty() && origin.back() == '/') origin.pop_back();
        // Compares whole texts after dropping one trailing slash, so the case and the port's
        // spelling must match the configured origin, and the value "null" fails.
        return origin == baseUrl_.text();
    }
    if (request.hasHeader("Referer")) {
        Uri referer = Uri::parse(request.header("Referer"));
        return referer.scheme() && referer.host() && equalsIgnoreCase(*referer.scheme(), *baseUrl_.scheme()) &&
               equalsIgnoreCase(*referer.host(), *baseUrl_.host()) && effectivePort(referer) == effectivePort(baseUrl_);
    }
    // A request with neither header is refused.
    return false;
}

bool NodeOnboardingServlet::claimAllowedFrom(std::string_view peerAddress) const {
    // The peer limit applies to plain http only; over https any peer may go on to the setup key
    // check.
    if (!equalsIgnoreCase(*baseUrl_.scheme(), "http")) return true;
    std::optional<platform::InetAddress> peer = parsePeer(peerAddress);
    // A peer address that does not parse is refused, even with the container-local switch on.
    if (!peer) return false;
    if (isSetupLoopback(*peer)) return true;
    if (!containerLocal_) return false;
    for (const platform::InetAddress& gateway : gateways_)
        if (gateway == *peer) return true;
    return false;
}

std::optional<std::string> NodeOnboardingServlet::requireSession(const HttpRequest& request) {
    std::optional<std::string> id = sessions_.find(request);
    // A session that exists but was never authorised is treated like no session at all.
    if (!id || !sessions_.authorized(*id)) return std::nullopt;
    return id;
}

// ---- GET ----

void NodeOnboardingServlet::doGet(const HttpRequest& request, HttpResponse& response) {
    if (refusedLocalPort_ != 0 && request.localPort == refusedLocalPort_) return error(response, 404, "not_found");
    get(request, response);
}

void NodeOnboardingServlet::get(const HttpRequest& request, HttpResponse& response) {
    const std::string& path = request.path;
    // Host first on every path, "/" too: its redirect tells whether setup is complete, which a
    // page on a rebound name must not learn.
    if (!allowedHost(request)) {
        error(response, 403, "host_not_allowed");
        return;
    }
    if (path == "/") {
        redirect(response, service_.status().value("completed", false) ? "/setup/connection" : "/setup");
        return;
    }
    // Served without a session, because the browser needs this page before it can claim one.
    if (path == "/setup" || path == "/setup/") {
        page(response, SetupPages::setupPage(covrelServer_));
        return;
    }
    if (path == "/setup/connection") {
        connectionPage(response);
        return;
    }
    if (path == "/setup/oauth/callback") {
        std::optional<std::string> session = requireSession(request);
        if (!session) {
            error(response, 403, "setup_session_required");
            return;
        }
        // Passes on the caller's session id, the same kind of value startProxy received when the
        // sign-in began.
        callback(request, *session, response);
        return;
    }
    // Both API paths share one session check and answer 401, where the callback, a page
    // navigation, answers 403.
    if (path == "/setup/api/status" || path == "/setup/api/proxy/workspaces") {
        std::optional<std::string> session = requireSession(request);
        if (!session) {
            error(response, 401, "setup_session_required");
            return;
        }
        if (path == "/setup/api/status") {
            Json status = service_.status();
            // The page gets its anti-forgery token from this answer, for example after a reload.
            // The session can end between the check above and this call; the token is then empty
            // text.
            status["csrf"] = sessions_.csrf(*session).value_or("");
            json(response, status);
            return;
        }
        // The list is complete before anything is written, so a failure part way yields only the
        // 409 and no partial list.
        Json list = Json::array();
        try {
            for (Json& workspace : service_.workspaces())
                list.push_back(std::move(workspace));
        } catch (const std::exception&) {
            // Why the list could not be read is the sign-in's business; the page offers to sign in again.
            error(response, 409, "proxy_login_not_ready");
            return;
        }
        // The braces hold one name and value pair, which the JSON library turns into an object:
        // {"workspaces":[...]}.
        json(response, Json{{"workspaces", std::move(list)}});
        return;
    }
    error(response, 404, "not_found");
}

void NodeOnboardingServlet::connectionPage(HttpResponse& response) {
    // The completed check and the sentence below use this one copy of the status, so they cannot
    // disagree when another request changes the state meanwhile.
    Json status = service_.status();
    if (!status.value("completed", false)) {
        redirect(response, "/setup");
        return;
    }
    std::string text = "Local MCP server ready.";
    const Json& capabilities = status.at("capabilities");
    // Without the "pellix" capability the local sentence stands; with it, the proxy's "ready" flag
    // decides between connected and disconnected.
    if (capabilities.value("pellix", false))
        text = status.at("proxy").value("ready", false) ? "Pellix connected." : "Pellix disconnected.";
    std::string html = SetupPages::connectionPage();
    // A page without the mark is sent unchanged.
    if (std::size_t at = html.find(CONNECTION_STATUS_PLACEHOLDER); at != std::string::npos)
        html.replace(at, CONNECTION_STATUS_PLACEHOLDER.size(), text);
    page(response, std::move(html));
    // The sentence describes the moment of the request, so a cached copy could show an outdated
    // status.
    noStore(response);
}

void NodeOnboardingServlet::callback(const HttpRequest& request, const std::string& sessionId, HttpResponse& response) {
    common::util::FormParameters query = common::util::parseForm(queryOf(request));
    try {
        service_.handleOAuthCallback(common::util::firstParameter(query, "state"),
                                     common::util::firstParameter(query, "code"),
                                     common::util::firstParameter(query, "error"), sessionId);
    } catch (const std::exception&) {
        // The sign-in recorded its own failure in the state; the page reads it from the status.
    }
    // Success and failure end in the same redirect, which also takes the browser away from the URL
    // that carries the code and state.
    redirect(response, "/setup");
}

// ---- POST ----

void NodeOnboardingServlet::doPost(const HttpRequest& request, HttpResponse& response) {
    // Checked before any other guard, so a request on the refused port gets 404 even when its Host
    // or origin is wrong.
    if (refusedLocalPort_ != 0 && request.localPort == refusedLocalPort_) return error(response, 404, "not_found");
    try {
        // Whatever post wrote before throwing is discarded, because error starts a fresh response.
        post(request, response);
    } catch (const CodedFailure& failure) {
        error(response, failure.status, failure.code);
    } catch (const std::exception&) {
        // One answer for every failure: its text may carry what a remote service said.
        error(response, 400, "setup_request_failed");
    }
}

bool NodeOnboardingServlet::refusedByHead(const HttpRequest& request, HttpResponse& response) const {
    // Uses headers alone, never the body, so the handler for oversized requests can call it too.
    if (!allowedHost(request)) {
        error(response, 403, "host_not_allowed");
        return true;
    }
    if (!sameOrigin(request)) {
        error(response, 403, "origin_not_allowed");
        return true;
    }
    return false;
}

void NodeOnboardingServlet::post(const HttpRequest& request, HttpResponse& response) {
    if (refusedByHead(request, response)) return;
    // The mounted route already limits the body; this check covers direct calls to doPost. The
    // exception becomes the generic 400.
    if (request.body.size() > MAX_BODY_BYTES) throw platform::IllegalArgumentException("Request is too large");
    PostBody body;
    if (!request.body.empty()) {
        // Malformed JSON throws and ends as the generic 400. Valid JSON that is no object, such as
        // [1], leaves the body empty, so the anti-forgery check then fails with 403.
        Json parsed = Json::parse(request.body);
        if (parsed.is_object()) body.object = std::move(parsed);
    }
    const std::string& path = request.path;
    // Comes before the session check because the caller has no session yet; claimSession applies
    // its own peer and key checks.
    if (path == "/setup/api/session") {
        claimSession(request, body, response);
        return;
    }
    std::optional<std::string> session = requireSession(request);
    if (!session) {
        error(response, 401, "setup_session_required");
        return;
    }
    // The token is compared before the path is looked at, so an unknown path without a valid token
    // gets 403, not 404.
    if (!sessions_.csrfMatches(*session, body.optionalText("csrf"))) {
        error(response, 403, "csrf_invalid");
        return;
    }
    if (path == "/setup/api/capabilities") {
        // Each call sets both choices: a body with only "pellix": true passes false for covrel.
        service_.selectCapabilities(body.flag("covrel"), body.flag("pellix"));
        json(response, service_.status());
    } else if (path == "/setup/api/cov/start") {
        json(response, service_.startCovrel(body.text("server")));
    } else if (path == "/setup/api/cov/poll") {
        json(response, service_.pollCovrel());
    } else if (path == "/setup/api/proxy/start") {
        // The sign-in is started for this session's id; the callback later hands its own session
        // id to the service.
        json(response, Json{{"authorizationUrl", service_.startProxy(service_.configuredIssuer(), *session)}});
    } else if (path == "/setup/api/proxy/provision") {
        // The copy must be made in this statement: trimmed returns a view into the temporary text,
        // which is gone at the end of the line.
        std::string serviceName(trimmed(body.text("serviceName")));
        // A name of spaces only is empty after trimming and is refused before provisioning starts.
        if (serviceName.empty()) throw CodedFailure{400, std::string(SERVICE_NAME_REQUIRED)};
        try {
            service_.provisionForSignedInWorkspace(serviceName, body.text("description"));
        } catch (const std::exception&) {
            // The provisioning keeps its own record in the state; the page shows this fixed text.
            throw CodedFailure{409, std::string(PROVISION_FAILED)};
        }
        json(response, service_.status());
    } else if (path == "/setup/api/local-connection") {
        json(response, service_.localConnection());
        // Works after json because json has not reset the headers and this only adds to them.
        noStore(response);
    } else {
        error(response, 404, "not_found");
    }
}

void NodeOnboardingServlet::claimSession(const HttpRequest& request, const PostBody& body, HttpResponse& response) {
    // The peer is checked before the key, so a refused peer does not learn whether its setup key
    // was right.
    if (!claimAllowedFrom(request.remoteAddress)) {
        error(response, 403, "local_setup_required");
        return;
    }
    // A missing key, or one that is not JSON text, is passed to the service as empty text.
    if (!service_.claim(body.optionalText("setupKey").value_or(""))) {
        error(response, 401, "setup_key_invalid");
        return;
    }
    // Hands over the id of the session the browser already has, if there is one, and receives the
    // token and cookie for the claimed session.
    SetupSessionStore::Claim claim = sessions_.claim(sessions_.find(request));
    json(response, Json{{"csrf", claim.csrf}});
    // The cookie identifies the session and the token in the body authorises its POSTs; later
    // calls need both.
    response.headers.emplace("Set-Cookie", claim.setCookie);
}

void NodeOnboardingServlet::redirect(HttpResponse& response, std::string_view path) const {
    // Drops all earlier headers and content, so a header meant for the redirect has to be set
    // after this call.
    response = HttpResponse();
    response.status = 302;
    response.setHeader("Location", baseUrl_.text() + std::string(path));
}

// ---- Container gateways ----

std::vector<platform::InetAddress> NodeOnboardingServlet::defaultGateways(const std::string& ipv4RouteTable,
                                                                          const std::string& ipv6RouteTable) {
    std::vector<platform::InetAddress> gateways;
    auto add = [&](const platform::InetAddress& address) {
        // Several default routes may share one gateway; it is kept once, in the order first seen.
        if (std::find(gateways.begin(), gateways.end(), address) == gateways.end()) gateways.push_back(address);
    };
    // "Iface Destination Gateway Flags ...": the addresses are the kernel's 32-bit words in host
    // byte order, written in hex.
    std::ifstream ipv4(ipv4RouteTable);
    std::string line;
    // Skips the column titles. When the file is absent, this read and the loop simply yield
    // nothing.
    std::getline(ipv4, line);
    while (std::getline(ipv4, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags;
        // An all-zero destination marks a default route. The flags column is only required to be
        // present; its value is not examined.
        if (!(fields >> iface >> destination >> gateway >> flags) || destination != "00000000") continue;
        std::optional<std::vector<std::uint8_t>> bytes = hexBytes(gateway, 4);
        // A zero gateway means the route leads straight out of an interface, so there is no
        // address to add.
        if (!bytes || *bytes == std::vector<std::uint8_t>(4, 0)) continue;
        if constexpr (std::endian::native == std::endian::little) std::reverse(bytes->begin(), bytes->end());
        add(platform::InetAddress::fromBytes(*bytes));
    }
    // "destination prefix source prefix next-hop metric refcnt use flags iface", network order.
    std::ifstream ipv6(ipv6RouteTable);
    // This table has no title line, so reading starts at its first row.
    while (std::getline(ipv6, line)) {
        std::istringstream fields(line);
        std::string destination, prefix, source, sourcePrefix, nextHop;
        if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop)) continue;
        // The default route is 32 zero digits with prefix length "00"; a zero destination with a
        // longer prefix is another route.
        if (destination != std::string(32, '0') || prefix != "00") continue;
        std::optional<std::vector<std::uint8_t>> bytes = hexBytes(nextHop, 16);
        if (!bytes || *bytes == std::vector<std::uint8_t>(16, 0)) continue;
        // A link-local next hop is stored without a zone, and it still matches a peer such as
        // "fe80::1%eth0" because parsePeer drops the zone.
        add(platform::InetAddress::fromBytes(*bytes));
    }
    return gateways;
}

}  // namespace mcpcov::setup
