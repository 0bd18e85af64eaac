/*
 * Runs the OAuth handler behind a real HTTP server on a free loopback port and drives it over
 * sockets, as a client and its user would. Control passes through the steps in a fixed order, each
 * giving what the next one needs: registration yields a client id, the authorize page a
 * transaction id, the approval a code, and the exchange a token reply. Steps check their status
 * with non-fatal expectations, so after a failed step the flow goes on with an empty or "<absent>"
 * value. The shared-server suite starts one such server for all its cases, which therefore see
 * each other's changes.
 */
#pragma once
// An authorisation server on 127.0.0.1 with a manual clock, a private state directory and the
// consent form, plus the client steps of the authorisation-code flow.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "common/util/FormEncoding.h"
#include "mcp/http/HttpServer.h"
#include "mcp/oauth/FormOAuthAuthorizationProvider.h"
#include "mcp/oauth/McpOAuthHandler.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace mcp::oauth::test {

using Json = nlohmann::ordered_json;

// The PKCE pair, computed with openssl dgst -sha256 | base64url.
inline constexpr const char* VERIFIER = "dBjftJeZ4CVP-mJ92IgjH7nkRaAL5ebdJDKJHKeRAkQ";
inline constexpr const char* CHALLENGE = "S4Ws8F6Yry1W3Yw2tI9stlgPJMlzk6aywtgW4ARGY_Q";
// The provider is built with this value and decide() sends it unless told otherwise.
inline constexpr const char* PASSWORD = "static-mcp-token-7693";
// Registration, the authorize request and the exchange all default to this one value; a test that
// changes it in one step must change it in the others too, or mean the mismatch.
inline constexpr const char* REDIRECT = "http://127.0.0.1:40123/callback";

// What send() got back. A status of 0 means that no response arrived.
struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;

    // An absent header and an empty one both give ""; hasHeader() tells them apart. Names match in
    // any letter case, as httplib::Headers compares them that way.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool hasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
    // Throws when the body is not JSON, which ends the calling test with a failure.
    Json json() const { return Json::parse(body); }
};

// The query parameters of a Location header.
inline FormParameters locationParameters(const std::string& location) {
    std::size_t q = location.find('?');
    return q == std::string::npos ? FormParameters{} : parseForm(location.substr(q + 1));
}

// A missing parameter gives "<absent>", so a failed comparison shows it as different from an empty
// value.
inline std::string locationParameter(const std::string& location, const std::string& name) {
    return firstParameter(locationParameters(location), name).value_or("<absent>");
}

// Tests register from one address far faster than any client would.
inline OAuthSettings unlimitedRegistrations() {
    OAuthSettings settings;
    settings.registrationsPerMinute = 1'000'000;
    settings.registrationsPerMinuteTotal = 1'000'000;
    return settings;
}

struct ServerOptions {
    std::string endpoint = "/mcp";
    std::optional<std::string> issuer;
    // A test that assigns a fresh OAuthSettings here gets the default registration limits back;
    // start from unlimitedRegistrations() to change another setting alone.
    OAuthSettings settings = unlimitedRegistrations();
    // When unset, the server creates a directory of its own and removes it at the end. When set,
    // the directory stays the caller's to remove.
    std::optional<std::filesystem::path> stateDirectory;
};

class OAuthServer {
public:
    // The routes are mounted before the server starts, so no request can arrive ahead of them.
    // Binding to port 0 takes any free port, and the number that bind() returns is the one send()
    // connects to.
    explicit OAuthServer(ServerOptions options = {}) {
        stateDirectory_ =
            options.stateDirectory ? *options.stateDirectory : platform::createPrivateTemporaryDirectory("oauth-test-");
        ownsDirectory_ = !options.stateDirectory;
        provider_ = std::make_shared<FormOAuthAuthorizationProvider>(PASSWORD, clock_);
        handler_ = std::make_unique<McpOAuthHandler>(options.endpoint, options.issuer, provider_, stateDirectory_,
                                                     options.settings, clock_);
        handler_->mount(http_);
        port_ = http_.bind("127.0.0.1", 0);
        http_.start();
    }
    // The server stops first, so that no request is running in the handler when it is destroyed.
    // The handler goes before the directory it was given is deleted.
    ~OAuthServer() {
        http_.stop();
        handler_.reset();
        if (ownsDirectory_) std::filesystem::remove_all(stateDirectory_);
    }

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    McpOAuthHandler& handler() { return *handler_; }
    platform::ManualClock& clock() { return clock_; }
    const std::filesystem::path& stateDirectory() const { return stateDirectory_; }
    // Keeps the directory after this server goes, for a second server over the same store.
    void keepDirectory() { ownsDirectory_ = false; }

    // Makes one request on a client of its own, so no connection is shared between calls. httplib
    // does not follow redirects by default, so the 302 with the code comes back as a reply whose
    // Location can be read. If nothing comes back, the test is marked as failed and the empty
    // Reply has status 0.
    Reply send(const std::string& method, const std::string& target, const std::string& body = {},
               const std::string& contentType = {}, httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(10, 0);
        httplib::Request request;
        request.method = method;
        request.path = target;
        request.headers = std::move(headers);
        // A body without a type is sent as application/octet-stream, and a type with an empty body
        // still sends its header. With neither, as in get(), no Content-Type is added.
        if (!contentType.empty() || !body.empty()) {
            request.body = body;
            request.set_header("Content-Type", contentType.empty() ? "application/octet-stream" : contentType);
        }
        httplib::Response response;
        httplib::Error error = httplib::Error::Success;
        if (!client.send(request, response, error)) {
            ADD_FAILURE() << method << " " << target << " failed: " << httplib::to_string(error);
            return {};
        }
        return Reply{response.status, response.body, response.headers};
    }
    Reply get(const std::string& target, httplib::Headers headers = {}) {
        return send("GET", target, {}, {}, std::move(headers));
    }
    Reply postJson(const std::string& target, const std::string& body) {
        return send("POST", target, body, "application/json");
    }
    // Keeps the order and any repeated names of the list. Names and values are encoded one by one,
    // so a "&" or "=" inside a value cannot split its pair.
    Reply postForm(const std::string& target, const FormParameters& parameters) {
        std::string body;
        for (const auto& [name, value] : parameters) {
            if (!body.empty()) body += '&';
            body += formEncode(name) + "=" + formEncode(value);
        }
        return send("POST", target, body, "application/x-www-form-urlencoded");
    }

    // The client steps -------------------------------------------------------------------

    std::string registerClient(const std::string& redirect = REDIRECT, const std::string& name = "Test client") {
        Json body = {{"client_name", name}, {"redirect_uris", Json::array({redirect})}};
        Reply reply = postJson("/oauth/register", body.dump());
        EXPECT_EQ(reply.status, 201) << reply.body;
        // A JSON object without a client_id gives "".
        return reply.json().value("client_id", "");
    }

    // Spaces as "%20": the HTTP client escapes a "+" in a target it sends.
    static std::string query(const FormParameters& parameters) {
        // Builds the form-encoded text first and then replaces each "+", which at that point
        // stands only for a space, as form encoding writes a literal plus as "%2B". The state "st
        // 1" becomes "st+1" and then "st%201". An empty list gives "", without a "?".
        std::string text;
        for (const auto& [name, value] : parameters) {
            text += text.empty() ? '?' : '&';
            text += formEncode(name) + "=" + formEncode(value);
        }
        std::string out;
        for (char c : text)
            out += c == '+' ? std::string("%20") : std::string(1, c);
        return out;
    }

    // A complete authorize request, from which a test can change or drop entries. Its challenge
    // belongs to VERIFIER, which exchange() sends by default.
    static FormParameters authorizeParameters(const std::string& clientId, const std::string& redirect = REDIRECT) {
        return {{"client_id", clientId},
                {"redirect_uri", redirect},
                {"response_type", "code"},
                {"code_challenge_method", "S256"},
                {"code_challenge", CHALLENGE},
                {"state", "st 1"},
                {"scope", "mcp"}};
    }

    // Shows the consent page or an error; nothing is approved until decide().
    Reply authorize(const FormParameters& parameters) { return get("/oauth/authorize" + query(parameters)); }

    // The transaction id in the consent page's form action.
    static std::string transactionIdOf(const Reply& page) {
        // Takes the text from the marker up to the next double quote and decodes it, as decide()
        // encodes it again: transaction_id=a%2Fb" gives "a/b". Without the marker the result is
        // "". Without a closing quote, substr stops at the end of the page.
        const std::string marker = "transaction_id=";
        std::size_t at = page.body.find(marker);
        if (at == std::string::npos) return {};
        std::size_t end = page.body.find('"', at);
        return formDecode(page.body.substr(at + marker.size(), end - at - marker.size()));
    }

    std::string beginTransaction(const std::string& clientId, const std::string& redirect = REDIRECT) {
        Reply page = authorize(authorizeParameters(clientId, redirect));
        EXPECT_EQ(page.status, 200) << page.body;
        return transactionIdOf(page);
    }

    // An empty optional leaves the password field out of the form, while an empty string sends the
    // field with no value.
    Reply decide(const std::string& transactionId, const std::string& decision,
                 const std::optional<std::string>& password = std::string(PASSWORD)) {
        FormParameters form{{"decision", decision}};
        if (password) form.emplace_back("password", *password);
        return postForm("/oauth/provider/callback?transaction_id=" + formEncode(transactionId), form);
    }

    // A fresh code for a new client.
    std::string obtainCode(std::string* clientIdOut = nullptr) {
        std::string clientId = registerClient();
        if (clientIdOut) *clientIdOut = clientId;
        // The code is read from the Location of the approval's redirect. The client id goes out
        // through clientIdOut because exchange() has to name the client along with the code.
        Reply approved = decide(beginTransaction(clientId), "allow");
        EXPECT_EQ(approved.status, 302) << approved.body;
        return locationParameter(approved.header("Location"), "code");
    }

    Reply exchange(const std::string& code, const std::string& clientId, FormParameters extra = {},
                   const std::string& verifier = VERIFIER) {
        FormParameters form{{"grant_type", "authorization_code"},
                            {"code", code},
                            {"client_id", clientId},
                            {"redirect_uri", REDIRECT},
                            {"code_verifier", verifier}};
        // An entry of extra replaces the form field of the same name, or is added if there is
        // none: redirect_uri overrides REDIRECT, while an unknown name goes to the end. Added
        // entries count as fields too, so a new name given twice is sent once, with its last
        // value.
        for (auto& entry : extra) {
            bool replaced = false;
            for (auto& existing : form) {
                if (existing.first == entry.first) {
                    existing.second = entry.second;
                    replaced = true;
                }
            }
            if (!replaced) form.push_back(entry);
        }
        return postForm("/oauth/token", form);
    }

private:
    // Declared first and so destroyed last, after the provider and the handler that were given it.
    platform::ManualClock clock_;
    std::filesystem::path stateDirectory_;
    bool ownsDirectory_ = true;
    std::shared_ptr<FormOAuthAuthorizationProvider> provider_;
    std::unique_ptr<McpOAuthHandler> handler_;
    mcp::http::HttpServer http_;
    int port_ = 0;
};

// A parameterised suite whose cases share one server, started before the first case.
template <typename Case>
class SharedServerTest : public ::testing::TestWithParam<Case> {
protected:
    // Whatever one case changes, such as registered clients or an advanced clock, stays for the
    // cases after it, so no case may rely on a fresh server.
    static void SetUpTestSuite() { server_ = std::make_unique<OAuthServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    static inline std::unique_ptr<OAuthServer> server_;
};

}  // namespace mcp::oauth::test
