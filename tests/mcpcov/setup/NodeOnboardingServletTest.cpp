// The setup servlet on a real HTTP server: its guards against forged requests, the codes of its
// API, its pages' headers and the setup sessions behind the cookie.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mcpcov/setup/NodeOnboardingServlet.h"
#include "mcpcov/setup/SetupPages.h"
#include "mcpcov/setup/SetupTestSupport.h"
#include "platform/Clock.h"

namespace mcpcov::setup::test {
namespace {

// The page tests compare the whole header with this string, so a policy with the same directives
// in another order or spacing fails them too.
constexpr const char* CSP =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'";
// Expected on the answer that carries the local bearer token and on the connection page, again as
// an exact match of the whole header value.
constexpr const char* NO_STORE = "no-store, no-cache, must-revalidate, private";

// ---- Guards ----

// One forged or broken POST to the capability choice, sent by a browser that did claim setup.
struct ForgeryCase {
    // The name is printed with each failed expectation, because the cases share one loop and the
    // line number alone would not tell which one broke.
    const char* name;
    int status;
    const char* code;
    // Changes the request: its headers and its body.
    std::function<void(httplib::Headers&, json&, const std::string& origin, int port)> forge;
};

class SetupGuardTest : public SetupServerTest {};

// The header map can hold several values under one name, so adding alone would leave the good copy
// next to the forged one. The server answers such a repeated guard header with 400 before the
// guards run, and the case would then test the wrong refusal.
void replaceHeader(httplib::Headers& headers, const std::string& name, const std::string& value) {
    headers.erase(name);
    headers.emplace(name, value);
}

TEST_F(SetupGuardTest, ForgedRequestsAreRefusedBeforeTheServiceSeesThem) {
    start();
    Browser browser = claimed();
    // This copy keeps the cookie and token of the first claim. The claim made through "again"
    // gives new ones, so two cases below can present values that were once real but are no longer
    // valid.
    Browser earlier = browser;
    Browser again = browser;
    ASSERT_EQ(claim(again, setupKey()).status, 200);
    // If the second claim kept the cookie, the case with the earlier session would send the live
    // one and prove nothing.
    ASSERT_NE(again.cookie, browser.cookie);
    const std::string liveCookie = again.cookie;
    const std::string liveCsrf = again.csrf;

    // Each case breaks one property of an otherwise valid request, so the expected code names the
    // guard that stopped it. Host and origin faults give 403, a missing or unknown session 401 and
    // a token fault 403. The one 400 is the Referer that can't be parsed.
    std::vector<ForgeryCase> cases{
        {"a foreign host", 403, "host_not_allowed",
         [](auto& h, auto&, auto&, int port) { replaceHeader(h, "Host", "evil.example:" + std::to_string(port)); }},
        {"the host without its port", 403, "host_not_allowed",
         [](auto& h, auto&, auto&, int) { replaceHeader(h, "Host", "127.0.0.1"); }},
        {"a host with a path", 403, "host_not_allowed",
         [](auto& h, auto&, auto&, int port) { replaceHeader(h, "Host", "127.0.0.1:" + std::to_string(port) + "/x"); }},
        {"a host with user information", 403, "host_not_allowed",
         [](auto& h, auto&, auto&, int port) { replaceHeader(h, "Host", "u@127.0.0.1:" + std::to_string(port)); }},
        {"a blank host", 403, "host_not_allowed", [](auto& h, auto&, auto&, int) { replaceHeader(h, "Host", " "); }},
        {"a foreign origin", 403, "origin_not_allowed",
         [](auto& h, auto&, auto&, int) { replaceHeader(h, "Origin", "http://evil.example"); }},
        {"the origin in upper case", 403, "origin_not_allowed",
         [](auto& h, auto&, const std::string& origin, int) {
             std::string upper = origin;
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             replaceHeader(h, "Origin", upper);
         }},
        {"the null origin of a sandboxed frame", 403, "origin_not_allowed",
         [](auto& h, auto&, auto&, int) { replaceHeader(h, "Origin", "null"); }},
        {"neither origin nor referer", 403, "origin_not_allowed",
         [](auto& h, auto&, auto&, int) { h.erase("Origin"); }},
        {"a referer from another port", 403, "origin_not_allowed",
         [](auto& h, auto&, auto&, int port) {
             // Origin has to go first, since the valid one would let the request pass on its own.
             // The Referer is then what the guard has to judge, and a port one higher is already
             // another origin.
             h.erase("Origin");
             h.emplace("Referer", "http://127.0.0.1:" + std::to_string(port + 1) + "/setup");
         }},
        {"a referer that is no URI", 400, "setup_request_failed",
         [](auto& h, auto&, auto&, int) {
             // The port is not a number and the text has a space, so no origin can be taken from
             // it. That gives the general 400 code, where a readable but foreign Referer gives
             // 403.
             h.erase("Origin");
             h.emplace("Referer", "http://127.0.0.1:x y/");
         }},
        {"no session cookie", 401, "setup_session_required", [](auto& h, auto&, auto&, int) { h.erase("Cookie"); }},
        {"a made-up session", 401, "setup_session_required",
         [](auto& h, auto&, auto&, int) { replaceHeader(h, "Cookie", "TOLVANE_NODE_SETUP=forged"); }},
        {"the session id before the claim again", 401, "setup_session_required",
         [&](auto& h, auto&, auto&, int) { replaceHeader(h, "Cookie", earlier.cookie); }},
        {"no anti-forgery token", 403, "csrf_invalid", [](auto&, auto& b, auto&, int) { b.erase("csrf"); }},
        {"a wrong token", 403, "csrf_invalid",
         [](auto&, json& b, auto&, int) { b["csrf"] = "x" + b["csrf"].get<std::string>(); }},
        {"the token of the earlier claim", 403, "csrf_invalid",
         [&](auto&, auto& b, auto&, int) { b["csrf"] = earlier.csrf; }},
        {"a token that is no text", 403, "csrf_invalid", [](auto&, auto& b, auto&, int) { b["csrf"] = 7; }},
    };
    for (const ForgeryCase& c : cases) {
        // Headers and body are built afresh for every case, so a change made by one forge function
        // can't leak into the next. The cookie and token are those of the latest claim, the only
        // pair that is still valid.
        httplib::Headers headers{{"Host", hostHeader()}, {"Origin", origin()}, {"Cookie", liveCookie}};
        json body{{"covrel", false}, {"pellix", false}, {"csrf", liveCsrf}};
        c.forge(headers, body, origin(), port);
        Answer answer = send("POST", "/setup/api/capabilities", headers, body.dump());
        EXPECT_EQ(answer.status, c.status) << c.name;
        EXPECT_EQ(answer.code(), c.code) << c.name;
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=UTF-8") << c.name;
        // No guard lets the choice through: onboarding is still incomplete.
        EXPECT_FALSE(service->store().snapshot().completed) << c.name;
    }

    // The same request unforged, and with the origin as a trailing-"/" Origin or a Referer.
    httplib::Headers headers{{"Origin", origin() + "/"}, {"Cookie", liveCookie}};
    // This choice includes Covrel, which is not enrolled, so it is accepted without completing the
    // setup. The Referer request after it does that.
    Answer passed = send("POST", "/setup/api/capabilities", headers,
                         json{{"covrel", true}, {"pellix", false}, {"csrf", liveCsrf}}.dump());
    EXPECT_EQ(passed.status, 200) << passed.body;
    headers = {{"Referer", origin() + "/setup?x=1"}, {"Cookie", liveCookie}};
    // The body names neither capability and the setup is complete afterwards, so a missing field
    // counts as not chosen. It also replaces the Covrel choice of the request before it. The
    // Referer's path and query play no part in the origin check.
    passed = send("POST", "/setup/api/capabilities", headers, json{{"csrf", liveCsrf}}.dump());
    EXPECT_EQ(passed.status, 200) << passed.body;
    EXPECT_TRUE(service->store().snapshot().completed);
}

// A second copy of a guarded header would let a request pass on the copy the guard reads while
// another part judges the other: the HTTP server refuses the request before the servlet sees it.
TEST_F(SetupGuardTest, ARepeatedGuardHeaderIsRefusedBeforeTheGuards) {
    start();
    Browser browser = claimed();
    struct Case {
        const char* name;
        httplib::Headers headers;
    };
    // The good copy comes first in every pair. A guard that read just the first value would let
    // these requests through, so the refusal can't come from the guards' own comparison.
    const std::vector<Case> cases{
        {"two origins", {{"Origin", origin()}, {"Origin", "http://evil.example"}}},
        {"two referers, no origin", {{"Referer", origin() + "/setup"}, {"Referer", "http://evil.example/"}}},
        {"two hosts", {{"Host", hostHeader()}, {"Host", "evil.example"}, {"Origin", origin()}}},
    };
    for (const Case& c : cases) {
        httplib::Headers headers = c.headers;
        headers.emplace("Cookie", browser.cookie);
        Answer answer = send("POST", "/setup/api/capabilities", headers,
                             json{{"covrel", false}, {"pellix", false}, {"csrf", browser.csrf}}.dump());
        // The status is what separates this from the guards, which answer a foreign host or origin
        // with 403. The body is only printed for help, as the refusal comes from the HTTP server
        // and not from the API.
        EXPECT_EQ(answer.status, 400) << c.name << ": " << answer.body;
        EXPECT_FALSE(service->store().snapshot().completed) << c.name;
    }
    // Either copy alone passes: the refusal is of the repetition.
    Answer passed =
        send("POST", "/setup/api/capabilities", {{"Referer", origin() + "/setup"}, {"Cookie", browser.cookie}},
             json{{"covrel", false}, {"pellix", false}, {"csrf", browser.csrf}}.dump());
    EXPECT_EQ(passed.status, 200) << passed.body;
    EXPECT_TRUE(service->store().snapshot().completed);
}

TEST_F(SetupGuardTest, HostRuleTable) {
    start();
    struct Case {
        std::string host;
        bool allowed;
    };
    const std::string p = std::to_string(port);
    for (const Case& c :
         {Case{"127.0.0.1:" + p, true}, Case{" 127.0.0.1:" + p + " ", true}, Case{"127.0.0.1:" + p + "/x", false},
          Case{"127.0.0.1", false}, Case{"127.0.0.1:" + p + "?q", false}, Case{"127.0.0.1:" + p + "#f", false},
          Case{"localhost:" + p, false}, Case{"127.0.0.2:" + p, false}, Case{"", false}}) {
        mcp::http::HttpRequest request;
        // The empty row stands for a request without a Host header, which is refused as well.
        if (!c.host.empty()) request.headers.emplace("Host", c.host);
        EXPECT_EQ(servlet->allowedHost(request), c.allowed) << "[" << c.host << "]";
    }
    mcp::http::HttpRequest none;
    EXPECT_FALSE(servlet->allowedHost(none));
}

TEST_F(SetupGuardTest, HostRuleUsesTheDefaultPortOfTheOriginsScheme) {
    // The origin has no port, so 443 applies, and a Host without a port gets the same default.
    // "node.example" and "NODE.example:443" are therefore equal to it, while ports 80 and 8443 are
    // not. Letter case is ignored on both sides.
    start(false, {}, "https://Node.Example");
    for (const auto& [host, allowed] : std::vector<std::pair<std::string, bool>>{{"node.example", true},
                                                                                 {"NODE.example:443", true},
                                                                                 {"node.example:80", false},
                                                                                 {"node.example:8443", false}}) {
        mcp::http::HttpRequest request;
        request.headers.emplace("Host", host);
        EXPECT_EQ(servlet->allowedHost(request), allowed) << host;
    }
}

TEST_F(SetupGuardTest, HostRuleOnAnIpv6LoopbackOrigin) {
    // The origin names port 7693, so "[::1]" without a port means the http default and does not
    // match. Without brackets the port can't be told from the address, and "::1:7693" is refused.
    start(false, {}, "http://[::1]:7693");
    for (const auto& [host, allowed] : std::vector<std::pair<std::string, bool>>{{"[::1]:7693", true},
                                                                                 {"[::1]", false},
                                                                                 {"[::1]:7694", false},
                                                                                 {"::1:7693", false},
                                                                                 {"127.0.0.1:7693", false}}) {
        mcp::http::HttpRequest request;
        request.headers.emplace("Host", host);
        EXPECT_EQ(servlet->allowedHost(request), allowed) << host;
    }
    // The request has no Host header, which shows that the origin check stands on its own and does
    // not compare Origin with Host.
    mcp::http::HttpRequest post;
    post.headers.emplace("Origin", "http://[::1]:7693");
    EXPECT_TRUE(servlet->sameOrigin(post));
}

TEST_F(SetupGuardTest, ClaimOverHttpComesOnlyFromTheNodeOrItsContainerGateway) {
    // The gateways are set by hand so that the result does not depend on the route tables of the
    // machine that runs the test.
    NodeOnboardingServlet::Settings settings;
    settings.containerGateways = std::vector<std::string>{"172.17.0.1", "fe80::1"};
    start(true, settings);
    for (const auto& [peer, allowed] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                                                 {"::1", true},
                                                                                 {"[::1]", true},
                                                                                 {"0:0:0:0:0:0:0:1", true},
                                                                                 {"::ffff:127.0.0.1", true},
                                                                                 {"172.17.0.1", true},
                                                                                 {"::ffff:172.17.0.1", true},
                                                                                 {"fe80::1%eth0", true},
                                                                                 {"172.17.0.2", false},
                                                                                 {"192.168.1.5", false},
                                                                                 {"127.0.0.2", false},
                                                                                 {"localhost", false},
                                                                                 {"", false}})
        EXPECT_EQ(servlet->claimAllowedFrom(peer), allowed) << peer;
}

// A claim sent with curl from another loopback address, which the server sees as a peer that is
// not 127.0.0.1.
Answer claimFrom(const std::string& source, int port, const std::string& key) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/setup/api/session";
    // The --interface option sets the source address, and -w adds a last line with the status
    // after the body. The key is pasted into single-quoted shell text and into a JSON string, so
    // callers must pass keys without quotes or backslashes. The Origin header is the right one,
    // which leaves the peer address as the reason for a refusal.
    std::string command = "curl -s -o - -w '\\n%{http_code}' --interface " + source +
                          " -H 'Origin: http://127.0.0.1:" + std::to_string(port) +
                          "' -H 'Content-Type: application/json' --data '{\"setupKey\":\"" + key + "\"}' " + url;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("curl did not start");
    std::string output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    // Without its --fail option curl exits with 0 on a 403 as well, so a non-zero status means
    // that the request itself did not work, for instance because the source address could not be
    // bound.
    if (::pclose(pipe) != 0) throw std::runtime_error("curl failed: " + output);
    // The search runs from the end because the body may have line breaks of its own. Output of a
    // body, a line break and "403" gives status 403 and the body without that break. No headers
    // are captured, so header() finds nothing in this answer.
    std::size_t newline = output.rfind('\n');
    return Answer{std::stoi(output.substr(newline + 1)), output.substr(0, newline), {}};
}

TEST_F(SetupGuardTest, ClaimFromAnotherPeerNeedsTheContainerSwitchAndItsGateway) {
    start();
    // The key is the right one, so the refusal shows that the peer is judged before the key.
    Answer refused = claimFrom("127.0.0.2", port, setupKey());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.code(), "local_setup_required");
    EXPECT_FALSE(service->store().snapshot().claimed);
    // Taken down from the outside in: the server stops taking requests before the servlet behind
    // it goes, and the service goes last. The second start then builds all three anew with other
    // settings.
    server->stop();
    server.reset();
    servlet.reset();
    service.reset();

    // With the switch, a peer that is not the gateway is still refused; the gateway gets to the key check.
    NodeOnboardingServlet::Settings settings;
    settings.containerGateways = std::vector<std::string>{"127.0.0.3"};
    start(true, settings);
    EXPECT_EQ(claimFrom("127.0.0.2", port, setupKey()).code(), "local_setup_required");
    // A wrong key is used on purpose. The change of code from local_setup_required to
    // setup_key_invalid proves that the gateway got past the peer check.
    EXPECT_EQ(claimFrom("127.0.0.3", port, "wrong").code(), "setup_key_invalid");
    Answer accepted = claimFrom("127.0.0.3", port, setupKey());
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_TRUE(service->store().snapshot().claimed);
}

TEST_F(SetupGuardTest, DefaultGatewaysComeFromTheRouteTables) {
    test_support::TempDir tables("routes");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before it is read. IPv4 gateways are written as hex with the bytes reversed: 010011AC reads
    // backwards as AC 11 00 01, which is 172.17.0.1. The second row is a subnet route with a zero
    // gateway and must not add an entry.
    std::ofstream(tables / "route") << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
                                    << "eth0\t00000000\t010011AC\t0003\t0\t0\t0\t00000000\n"
                                    << "eth0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\n";
    // The IPv6 table gives addresses in reading order, so the gateway column is fe80::1 as it
    // stands. The second row is again a route without a gateway.
    std::ofstream(tables / "ipv6_route")
        << "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
           "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth0\n"
        << "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
           "00000000000000000000000000000000 00000100 00000001 00000000 00000001 eth0\n";
    std::vector<platform::InetAddress> gateways =
        NodeOnboardingServlet::defaultGateways((tables / "route").string(), (tables / "ipv6_route").string());
    // One gateway from each table, the IPv4 one first. Files that don't exist give an empty list
    // and no exception, which the last check covers.
    ASSERT_EQ(gateways.size(), 2u);
    EXPECT_EQ(gateways[0], *platform::InetAddress::parseLiteral("172.17.0.1"));
    EXPECT_EQ(gateways[1], *platform::InetAddress::parseLiteral("fe80::1"));
    EXPECT_TRUE(NodeOnboardingServlet::defaultGateways((tables / "none").string(), (tables / "none").string()).empty());
}

// ---- The API ----

class SetupApiTest : public SetupServerTest {};

TEST_F(SetupApiTest, ClaimGivesACookieAndTokenAndAWrongKeyLeavesTheSessionAlone) {
    start();
    Browser browser;
    Answer wrong = claim(browser, "nope");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.code(), "setup_key_invalid");
    // A refused claim must not hand out a session, so the answer has no cookie at all.
    EXPECT_TRUE(wrong.header("Set-Cookie").empty());
    EXPECT_EQ(claim(browser, "").code(), "setup_key_invalid");

    Answer claimed = claim(browser, setupKey());
    ASSERT_EQ(claimed.status, 200);
    EXPECT_EQ(browser.csrf.size(), 43u);
    std::string setCookie = claimed.header("Set-Cookie");
    // The match is exact, so it also proves that an http origin gets no Secure attribute. A
    // browser might otherwise not send the cookie back over plain http.
    EXPECT_EQ(setCookie, browser.cookie + "; Path=/setup; HttpOnly; SameSite=Lax");
    EXPECT_TRUE(service->store().snapshot().claimed);

    // A wrong key from the claimed browser changes nothing: the session and its token stay.
    Browser same = browser;
    EXPECT_EQ(claim(same, setupKey() + "x").code(), "setup_key_invalid");
    Answer status = get("/setup/api/status", browser);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.data().at("csrf"), browser.csrf);
    // The default json type sorts its keys, which would hide the order the server wrote. The
    // ordered type keeps it, so the first and last keys can be checked.
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(status.body);
    EXPECT_EQ(ordered.begin().key(), "completed");
    EXPECT_EQ((--ordered.end()).key(), "csrf");
    EXPECT_EQ(status.body.find(setupKey()), std::string::npos);
}

TEST_F(SetupApiTest, AnHttpsOriginMakesTheCookieSecure) {
    start(false, {}, "https://node.example");
    // The test still connects to the local server while the configured origin is another host.
    // Host and Origin are therefore set by hand, or the guards would refuse the claim.
    httplib::Headers headers{{"Host", "node.example"}, {"Origin", "https://node.example"}};
    Answer answer = send("POST", "/setup/api/session", headers, json{{"setupKey", setupKey()}}.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.header("Set-Cookie").find("; Path=/setup; Secure; HttpOnly; SameSite=Lax"), std::string::npos)
        << answer.header("Set-Cookie");
}

TEST_F(SetupApiTest, RoutesAnswerTheirCodes) {
    start();
    Browser none;
    // All cases share this claimed browser and one service, and they run in table order. A case
    // that changed the setup state would affect those after it, so the table holds refused
    // requests only.
    Browser browser = claimed();
    struct Case {
        const char* name;
        std::function<Answer()> request;
        int status;
        const char* code;  // null: no error answer
    };
    // The OAuth return without a session answers 403 where the API answers 401, both with the same
    // code. An unknown POST without a session gives 401 and not 404, so the session is checked
    // before the route is looked up.
    std::vector<Case> cases{
        {"status without a session", [&] { return get("/setup/api/status"); }, 401, "setup_session_required"},
        {"workspaces without a session", [&] { return get("/setup/api/proxy/workspaces"); }, 401,
         "setup_session_required"},
        {"workspaces before sign-in", [&] { return get("/setup/api/proxy/workspaces", browser); }, 409,
         "proxy_login_not_ready"},
        {"OAuth return without a session", [&] { return get("/setup/oauth/callback?state=s&code=c"); }, 403,
         "setup_session_required"},
        {"an unknown page", [&] { return get("/setup/nothing", browser); }, 404, "not_found"},
        {"an unknown POST without a session",
         [&] {
             return post("/setup/api/nothing", none, {{"csrf", "x"}});
         },
         401, "setup_session_required"},
        {"an unknown POST", [&] { return post("/setup/api/nothing", browser); }, 404, "not_found"},
        {"a poll before any enrolment", [&] { return post("/setup/api/cov/poll", browser); }, 400,
         "setup_request_failed"},
        {"an http Covrel server off loopback",
         [&] {
             // Plain http is refused for a server that is not on loopback. The error comes from
             // the address itself, so no connection to that host is needed for the test.
             return post("/setup/api/cov/start", browser, {{"server", "http://covrel.example"}});
         },
         400, "setup_request_failed"},
        {"the local connection before completion", [&] { return post("/setup/api/local-connection", browser); }, 400,
         "setup_request_failed"},
        {"a body that is no JSON",
         [&] {
             return send("POST", "/setup/api/capabilities", {{"Origin", origin()}, {"Cookie", browser.cookie}}, "{");
         },
         400, "setup_request_failed"},
        {"a body nested 8,000 deep",
         [&] {
             // The brackets balance, so this is well-formed JSON, unlike the lone "{" in the case
             // before. An array has no csrf field, so it is refused for its token. Its 16,000
             // bytes stay below the body limit, which would otherwise answer first with 400.
             std::string nested = std::string(8'000, '[') + std::string(8'000, ']');
             return send("POST", "/setup/api/capabilities", {{"Origin", origin()}, {"Cookie", browser.cookie}}, nested);
         },
         403, "csrf_invalid"},
        {"a blank service name",
         [&] {
             // For provisioning faults the code field holds a sentence for the user instead of a
             // short identifier. A name of spaces and tabs counts as empty.
             return post("/setup/api/proxy/provision", browser, {{"serviceName", " \t"}});
         },
         400, "Enter a service name."},
        {"provisioning before sign-in",
         [&] {
             // The name has spaces around it but is not blank, so it passes the name check and the
             // request fails later, for want of a sign-in.
             return post("/setup/api/proxy/provision", browser, {{"serviceName", " prod "}});
         },
         409,
         "Could not provision the service. Check that your sign-in has access to one manageable workspace, then "
         "retry."},
    };
    for (const Case& c : cases) {
        Answer answer = c.request();
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        if (c.code) {
            EXPECT_EQ(answer.code(), c.code) << c.name;
        }
    }
    // Refused operations left no trace in the state but their own records.
    EXPECT_FALSE(service->store().snapshot().completed);
}

TEST_F(SetupApiTest, TheBodyLimitIs16KiB) {
    start();
    Browser browser = claimed();
    // Measures the body with an empty pad and then fills in the missing bytes. A body of 120 bytes
    // padded to 16,384 gets 16,264 letters, and since "p" needs no escaping, each adds one byte.
    // The size must not be below the unpadded length, because the unsigned subtraction would wrap.
    auto padded = [&](std::size_t size) {
        json body{{"covrel", false}, {"pellix", false}, {"csrf", browser.csrf}, {"pad", ""}};
        std::string text = body.dump();
        body["pad"] = std::string(size - text.size(), 'p');
        return body.dump();
    };
    httplib::Headers headers{{"Origin", origin()}, {"Cookie", browser.cookie}};
    std::string over = padded(16'385);
    ASSERT_EQ(over.size(), 16'385u);
    // Session, token and origin are all valid here, so the single byte above 16,384 is the reason
    // for the refusal.
    Answer tooLarge = send("POST", "/setup/api/capabilities", headers, over);
    EXPECT_EQ(tooLarge.status, 400);
    EXPECT_EQ(tooLarge.code(), "setup_request_failed");
    EXPECT_FALSE(service->store().snapshot().completed);
    // The body rule comes after the Host and origin guards, also for a body the server never reads.
    struct Forged {
        httplib::Headers headers;
        int status;
        const char* code;
    };
    // These requests carry the oversized body and no cookie. The first two answer 403 with the
    // code of their own guard, where the size rule would have given 400.
    for (const Forged& f : {Forged{{{"Host", "evil.example"}, {"Origin", origin()}}, 403, "host_not_allowed"},
                            Forged{{{"Origin", "http://evil.example"}}, 403, "origin_not_allowed"},
                            Forged{{{"Referer", "http://127.0.0.1:x y/"}}, 400, "setup_request_failed"}}) {
        Answer refused = send("POST", "/setup/api/capabilities", f.headers, over);
        EXPECT_EQ(refused.status, f.status) << f.code;
        EXPECT_EQ(refused.code(), f.code);
    }

    // The limit is inclusive: 16 times 1,024 bytes still pass.
    std::string limit = padded(16'384);
    ASSERT_EQ(limit.size(), 16'384u);
    Answer fits = send("POST", "/setup/api/capabilities", headers, limit);
    EXPECT_EQ(fits.status, 200) << fits.body;
    EXPECT_TRUE(service->store().snapshot().completed);
}

TEST_F(SetupApiTest, ChoosingNothingCompletesAndOpensTheLocalConnection) {
    start();
    Browser browser = claimed();
    // Before completion the connection page sends the browser back to the setup page, and "/"
    // points to the same place. Both change once the choice below is saved.
    Answer before = get("/setup/connection", browser);
    EXPECT_EQ(before.status, 302);
    EXPECT_EQ(before.header("Location"), origin() + "/setup");
    EXPECT_EQ(get("/").header("Location"), origin() + "/setup");

    Answer chosen = post("/setup/api/capabilities", browser, {{"covrel", false}, {"pellix", false}});
    ASSERT_EQ(chosen.status, 200);
    EXPECT_EQ(chosen.data().at("completed"), true);
    // The state returned here leaves out the token, which the browser has from its claim and can
    // read again from the status route.
    EXPECT_FALSE(chosen.data().contains("csrf"));

    Answer connection = post("/setup/api/local-connection", browser);
    ASSERT_EQ(connection.status, 200);
    EXPECT_EQ(connection.data().at("url"), origin() + "/mcp");
    EXPECT_EQ(connection.data().at("bearerToken"), service->localMcpToken());
    EXPECT_EQ(connection.header("Cache-Control"), NO_STORE);
    EXPECT_EQ(connection.header("Pragma"), "no-cache");

    // The page is fetched without a session, so it must not contain the bearer token. That is
    // given out only by the POST above, which needs the cookie and the anti-forgery token. The
    // placeholder must have been replaced by the status line.
    Answer page = get("/setup/connection");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Cache-Control"), NO_STORE);
    EXPECT_EQ(page.header("Content-Security-Policy"), CSP);
    EXPECT_NE(page.body.find(">Local MCP server ready.<"), std::string::npos);
    EXPECT_EQ(page.body.find(service->localMcpToken()), std::string::npos);
    EXPECT_EQ(page.body.find("__CONNECTION_STATUS__"), std::string::npos);
    EXPECT_EQ(get("/").header("Location"), origin() + "/setup/connection");

    // With Pellix chosen and provisioned but the link down, the status line says so.
    service->store().update([](nodeonboarding::NodeOnboardingService::State& s) {
        s.proxy = true;
        s.completed = true;
    });
    EXPECT_NE(get("/setup/connection").body.find(">Pellix disconnected.<"), std::string::npos);
}

TEST_F(SetupApiTest, PagesCarryTheirPolicyAndAForeignHostOnlyGetsTheRedirect) {
    start();
    for (const char* path : {"/setup", "/setup/"}) {
        Answer page = get(path);
        ASSERT_EQ(page.status, 200) << path;
        EXPECT_EQ(page.header("Content-Security-Policy"), CSP);
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=UTF-8");
        EXPECT_NE(page.body.find("<title>Set up Tolvane SSH MCP</title>"), std::string::npos);
        EXPECT_NE(page.body.find("value=\"https://covrel.tolvane.com\""), std::string::npos);
        // The page puts remote text in as text only.
        EXPECT_EQ(page.body.find("innerHTML"), std::string::npos);
    }
    // A foreign Host is refused on every path before anything is looked up, "/" too: its
    // redirect would tell a rebinding page whether setup is complete.
    EXPECT_EQ(get("/").status, 302);
    httplib::Headers foreign{{"Host", "evil.example"}};
    // The list mixes a redirect, two pages and an API route that would answer 401 without a
    // session. All give the same 403, so the host check comes before the routes and the session.
    for (const char* path : {"/", "/setup", "/setup/connection", "/setup/api/status"}) {
        Answer refused = send("GET", path, foreign);
        EXPECT_EQ(refused.status, 403) << path;
        EXPECT_EQ(refused.code(), "host_not_allowed") << path;
    }
    // HEAD has to give the status of the GET without its body.
    Answer head = send("HEAD", "/setup", {});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(SetupApiTest, TheOAuthReturnAlwaysRedirectsToTheSetupPage) {
    start();
    Browser browser = claimed();
    // The state matches no sign-in in progress, yet the answer is the same redirect as for a
    // refused consent. The browser is on a full page load here, so it goes back to the setup page
    // instead of seeing a JSON error. This holds for a browser with a session; without one the
    // route answers 403.
    Answer answer = get("/setup/oauth/callback?state=wrong&code=c", browser);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.header("Location"), origin() + "/setup");
    EXPECT_EQ(get("/setup/oauth/callback?error=access_denied", browser).header("Location"), origin() + "/setup");
}

TEST(SetupPages, ThePrefilledServerIsEscaped) {
    // The quote and bracket would end the value attribute and open a script element if they were
    // put in raw. The page has scripts of its own, so the search is for this script's text and not
    // for any script tag.
    std::string page = SetupPages::setupPage("https://x.example/\"><script>alert(1)</script>");
    EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);
    EXPECT_NE(page.find("value=\"https://x.example/&quot;&gt;&lt;script&gt;"), std::string::npos);
    // The template itself still has the placeholder. The servlet fills it in for each request, so
    // renaming it here means changing it there too.
    EXPECT_NE(SetupPages::connectionPage().find("__CONNECTION_STATUS__"), std::string::npos);
}

// ---- Sessions ----

TEST(SetupSessionStore, SessionsAreBoundedInCountAndLifetime) {
    platform::ManualClock clock;
    // At most three sessions, each ending after 1,000 idle units or 5,000 in total. The clock
    // moves only when told to, so the limits can be tested to the exact unit.
    SetupSessionStore store({3, 1'000, 5'000, false}, clock);
    // The session cookie is put between two others, so every lookup also tests that it is picked
    // out of a longer header.
    auto requestWith = [](const std::string& cookie) {
        mcp::http::HttpRequest request;
        request.headers.emplace("Cookie", "other=1; " + cookie + "; last=2");
        return request;
    };
    auto cookieOf = [](const SetupSessionStore::Claim& claim) {
        return claim.setCookie.substr(0, claim.setCookie.find(';'));
    };

    SetupSessionStore::Claim first = store.claim(std::nullopt);
    EXPECT_EQ(store.find(requestWith(cookieOf(first))), first.sessionId);
    EXPECT_TRUE(store.csrfMatches(first.sessionId, first.csrf));
    EXPECT_FALSE(store.csrfMatches(first.sessionId, first.csrf + "x"));
    EXPECT_FALSE(store.csrfMatches(first.sessionId, std::nullopt));

    // Claiming again keeps the session under a new id and token; the old ones stop working.
    SetupSessionStore::Claim renewed = store.claim(first.sessionId);
    EXPECT_NE(renewed.sessionId, first.sessionId);
    EXPECT_FALSE(store.find(requestWith(cookieOf(first))));
    EXPECT_FALSE(store.csrfMatches(renewed.sessionId, first.csrf));
    EXPECT_EQ(store.size(), 1u);

    // Idle for the time-out: gone. Used within it: kept, until its whole lifetime has passed.
    clock.advance(999);
    EXPECT_TRUE(store.find(requestWith(cookieOf(renewed))));
    // The clock goes from 999 to 4,599 in steps of 900, each below the idle limit. The next step
    // reaches 5,499, where the session has been idle for only 900 but is past its lifetime of
    // 5,000.
    for (int i = 0; i < 4; ++i) {
        clock.advance(900);
        EXPECT_TRUE(store.authorized(renewed.sessionId)) << i;
        store.find(requestWith(cookieOf(renewed)));
    }
    clock.advance(900);
    EXPECT_FALSE(store.find(requestWith(cookieOf(renewed))));
    SetupSessionStore::Claim idle = store.claim(std::nullopt);
    // Exactly 1,000 idle units already end a session, while 999 did not.
    clock.advance(1'000);
    EXPECT_FALSE(store.authorized(idle.sessionId));

    // At most three: a fourth claim ends the one used longest ago.
    std::vector<SetupSessionStore::Claim> claims;
    // The clock moves between claims so that each has a different time of last use. The fourth
    // claim exceeds the limit and ends claims[0].
    for (int i = 0; i < 4; ++i) {
        claims.push_back(store.claim(std::nullopt));
        clock.advance(10);
    }
    // Being found makes claims[1] the one used last, so the fifth claim ends claims[2] in its
    // place. Sessions 1, 3 and 4 remain. Without this call claims[1] would have been the one to
    // go.
    store.find(requestWith(cookieOf(claims[1])));
    claims.push_back(store.claim(std::nullopt));
    EXPECT_EQ(store.size(), 3u);
    EXPECT_FALSE(store.authorized(claims[0].sessionId));
    EXPECT_FALSE(store.authorized(claims[2].sessionId));
    EXPECT_TRUE(store.authorized(claims[1].sessionId));
    EXPECT_TRUE(store.authorized(claims[4].sessionId));
}

TEST(SetupSessionStore, TheFirstCookieThatNamesALiveSessionCounts) {
    platform::ManualClock clock;
    SetupSessionStore store({}, clock);
    SetupSessionStore::Claim claim = store.claim(std::nullopt);
    mcp::http::HttpRequest request;
    // A browser can send an outdated cookie of the same name ahead of the live one. The lookup
    // must go on past a value it doesn't know, or the user would be asked to claim again.
    request.headers.emplace("Cookie", "TOLVANE_NODE_SETUP=stale");
    // Covers two loose spellings at once: no space after the semicolon, and a value in quotes,
    // which are removed before the id is compared.
    request.headers.emplace("Cookie", "x=1;TOLVANE_NODE_SETUP=\"" + claim.sessionId + "\"");
    EXPECT_EQ(SetupSessionStore::cookieValues(request, "TOLVANE_NODE_SETUP"),
              (std::vector<std::string>{"stale", claim.sessionId}));
    EXPECT_EQ(store.find(request), claim.sessionId);
    EXPECT_EQ(claim.setCookie, "TOLVANE_NODE_SETUP=" + claim.sessionId + "; Path=/setup; HttpOnly; SameSite=Lax");
}

}  // namespace
}  // namespace mcpcov::setup::test

namespace mcpcov::setup::test {
namespace {

// The API's Covrel road against the fake Covrel server (trusted through MCP_FERNWICK_CA_FILE).
class SetupCovrelTest : public SetupServerTest {
protected:
    static void SetUpTestSuite() {
        // This static function hides the one of the base class, and the test framework calls only
        // this one, so the base set-up has to be called by hand.
        SetupServerTest::SetUpTestSuite();
        test_support::FakeFernwick::Options options;
        options.script = "fake_covrel.py";
        // One fake server serves the whole suite. It must exist before the environment variable is
        // set, because the path of its certificate file comes from it.
        fake = std::make_unique<test_support::FakeFernwick>(options);
        ::setenv("MCP_FERNWICK_CA_FILE", fake->caFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("MCP_FERNWICK_CA_FILE");
        // The variable is cleared before the server goes, so nothing later in this process is
        // pointed at the certificate file of a server that no longer exists.
        fake.reset();
    }
    void SetUp() override {
        SetupServerTest::SetUp();
        // Every device code is approved at its second poll.
        json pending{{"status", 400}, {"body", {{"error", "authorization_pending"}}}};
        // The fake outlives a single test, so its script and its recorded requests are set again
        // each time. This comes before start() so that no request of the node can meet an older
        // script.
        fake->control({{"deviceScript", {{"*", json::array({pending})}}}, {"clearRequests", true}});
        start();
    }

    static inline std::unique_ptr<test_support::FakeFernwick> fake;
};

TEST_F(SetupCovrelTest, ChoosingCovrelEnrolsTheNodeAndCompletesOnApproval) {
    Browser browser = claimed();
    Answer chosen = post("/setup/api/capabilities", browser, {{"covrel", true}, {"pellix", false}});
    ASSERT_EQ(chosen.status, 200);
    // Choosing Covrel only records the wish. Completion waits for the enrolment, unlike the choice
    // of nothing, which completes at once.
    EXPECT_EQ(chosen.data().at("completed"), false);
    EXPECT_EQ(chosen.data().at("capabilities").at("covrel"), true);

    Answer started = post("/setup/api/cov/start", browser, {{"server", fake->url()}});
    ASSERT_EQ(started.status, 200) << started.body;
    json pending = started.data();
    EXPECT_EQ(pending.at("ready"), false);
    EXPECT_FALSE(pending.at("verificationUri").get<std::string>().empty());
    EXPECT_FALSE(pending.at("userCode").get<std::string>().empty());
    // The status repeats the address and code of the pending enrolment, so a setup page that is
    // loaded again can still show them.
    json status = get("/setup/api/status", browser).data();
    EXPECT_EQ(status.at("covrel").at("verificationUri"), pending.at("verificationUri"));
    EXPECT_EQ(status.at("covrel").at("userCode"), pending.at("userCode"));

    // One call of this route is enough to see the approval, even though the script's first answer
    // to a device code is still pending.
    Answer polled = post("/setup/api/cov/poll", browser);
    ASSERT_EQ(polled.status, 200) << polled.body;
    EXPECT_EQ(polled.data().at("ready"), true);
    // Read again from the status route, to show that the approval was saved in the setup state and
    // completed it without a second capability choice.
    status = get("/setup/api/status", browser).data();
    EXPECT_EQ(status.at("completed"), true);
    EXPECT_EQ(status.at("covrel").at("ready"), true);
    EXPECT_EQ(status.at("error"), "");
}

}  // namespace
}  // namespace mcpcov::setup::test
