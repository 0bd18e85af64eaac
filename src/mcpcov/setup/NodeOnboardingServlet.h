#pragma once
// The setup pages and their JSON API on the node's own HTTP server: the setup page ("/setup"),
// the connection page ("/setup/connection"), the OAuth return ("/setup/oauth/callback") and the
// API under "/setup/api/". Mapped on every path the server's other routes leave ("/" included).
//
// Every request is guarded before the onboarding service sees it: the Host header must name the
// setup origin (every path but "/"), a POST must come from that origin (Origin, else Referer),
// the browser must have claimed a session with the setup key (the cookie "TOLVANE_NODE_SETUP"),
// and each POST must carry the session's anti-forgery token as its "csrf" member. Failures come
// back as short codes ({"error":"code"}), never as failure texts; the operations' own outcomes
// reach the page through the status document's "error".
//
// The claim over plain http is taken only from the node itself: the loopback peers 127.0.0.1 and
// ::1, and with the container-local switch also the container's gateway addresses (the peer a
// port forward into the container shows), all compared as parsed addresses.
//
// Threads: the HTTP server's handler pool, many requests at once. The servlet keeps no state of
// its own beyond the sessions (see SetupSessionStore); the service serialises its operations.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/http/HttpMessage.h"
#include "mcp/oauth/Uri.h"
#include "mcpcov/setup/SetupSessionStore.h"
#include "platform/Resolver.h"

namespace mcp::http {
class HttpServer;
}
namespace mcpcov::nodeonboarding {
class NodeOnboardingService;
}

namespace mcpcov::setup {

class NodeOnboardingServlet {
public:
    static constexpr std::size_t MAX_BODY_BYTES = 16'384;
    static constexpr std::string_view CONTENT_SECURITY_POLICY =
        "default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
        "connect-src 'self'; form-action 'self'; frame-ancestors 'none'";
    static constexpr std::string_view NO_STORE = "no-store, no-cache, must-revalidate, private";
    // The session attributes, as the HTTP session keeps them.
    static constexpr std::string_view AUTHORIZED_ATTRIBUTE = "tolvane.onboarding.authorized";
    static constexpr std::string_view CSRF_ATTRIBUTE = "tolvane.onboarding.csrf";
    static constexpr std::string_view DEFAULT_COVREL_SERVER = "https://covrel.tolvane.com";
    static constexpr std::string_view PROVISION_FAILED =
        "Could not provision the service. Check that your sign-in has access to one manageable workspace, then retry.";
    static constexpr std::string_view SERVICE_NAME_REQUIRED = "Enter a service name.";

    struct Settings {
        // The address prefilled in the page's "Covrel server" field.
        std::string covrelServer = std::string(DEFAULT_COVREL_SERVER);
        // With the container-local switch: the peers besides loopback that may claim over http.
        // None given: the gateways of the container's default routes, read once at construction.
        std::optional<std::vector<std::string>> containerGateways;
        std::size_t maxSessions = 32;
        std::int64_t sessionIdleTimeoutMillis = 30LL * 60 * 1000;
        std::int64_t sessionMaxLifetimeMillis = 12LL * 60 * 60 * 1000;
        // The session clock; null: the system clock. Must outlive the servlet.
        const platform::Clock* clock = nullptr;
    };

    // `origin` is the service's canonical setup origin; the session cookie is Secure exactly when
    // its scheme is https. `service` must outlive the servlet. An unparsable origin or gateway
    // address throws platform::IllegalArgumentException.
    NodeOnboardingServlet(nodeonboarding::NodeOnboardingService& service, const std::string& origin,
                          bool containerLocal);
    NodeOnboardingServlet(nodeonboarding::NodeOnboardingService& service, const std::string& origin,
                          bool containerLocal, Settings settings);
    NodeOnboardingServlet(const NodeOnboardingServlet&) = delete;
    NodeOnboardingServlet& operator=(const NodeOnboardingServlet&) = delete;

    // Adds the servlet's routes (GET, HEAD, POST on every path) behind the server's own; before
    // the server starts. The servlet must outlive the server's serving.
    void mount(mcp::http::HttpServer& server);
    // Before the server starts: every request that arrives on this local port (a listener that
    // carries the callback link's connections) is answered 404 "not_found", whatever its path.
    void refuseLocalPort(int port) noexcept { refusedLocalPort_ = port; }

    void doGet(const mcp::http::HttpRequest& request, mcp::http::HttpResponse& response);
    void doPost(const mcp::http::HttpRequest& request, mcp::http::HttpResponse& response);

    // The guards, on their own for tests.
    bool allowedHost(const mcp::http::HttpRequest& request) const;
    // Throws platform::IllegalArgumentException for a Referer that is no URI.
    bool sameOrigin(const mcp::http::HttpRequest& request) const;
    bool claimAllowedFrom(std::string_view peerAddress) const;

    SetupSessionStore& sessions() noexcept { return sessions_; }
    const std::vector<platform::InetAddress>& containerGateways() const noexcept { return gateways_; }

    // The gateways of the IPv4 and IPv6 default routes in Linux's /proc/net route tables (either
    // may be absent: none from it).
    static std::vector<platform::InetAddress> defaultGateways(
        const std::string& ipv4RouteTable = "/proc/net/route",
        const std::string& ipv6RouteTable = "/proc/net/ipv6_route");

private:
    struct PostBody;

    void get(const mcp::http::HttpRequest& request, mcp::http::HttpResponse& response);
    void post(const mcp::http::HttpRequest& request, mcp::http::HttpResponse& response);
    // The POST guards on the request's head (Host, then origin): true when one refused, with its
    // answer written. Throws for a Referer that is no URI.
    bool refusedByHead(const mcp::http::HttpRequest& request, mcp::http::HttpResponse& response) const;
    void claimSession(const mcp::http::HttpRequest& request, const PostBody& body, mcp::http::HttpResponse& response);
    void callback(const mcp::http::HttpRequest& request, const std::string& sessionId,
                  mcp::http::HttpResponse& response);
    void connectionPage(mcp::http::HttpResponse& response);
    std::optional<std::string> requireSession(const mcp::http::HttpRequest& request);
    void redirect(mcp::http::HttpResponse& response, std::string_view path) const;

    nodeonboarding::NodeOnboardingService& service_;
    const mcp::oauth::Uri baseUrl_;
    const bool containerLocal_;
    const std::string covrelServer_;
    std::vector<platform::InetAddress> gateways_;
    SetupSessionStore sessions_;
    int refusedLocalPort_ = 0;
};

}  // namespace mcpcov::setup
