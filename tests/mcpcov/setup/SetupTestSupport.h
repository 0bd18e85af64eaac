#pragma once
// What the setup page tests share: a real HTTP server on 127.0.0.1 and a free port with the setup
// servlet mounted, in front of a real onboarding service on a private state directory (its
// Covrel service a workspace of the Covrel tests, reached through a Fernwick extension factory),
// and a small client that sends exactly the headers a test gives.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/http/HttpServer.h"
#include "mcpcov/covrel/CovrelTestSupport.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"
#include "mcpcov/setup/NodeOnboardingServlet.h"
#include "support/TempDir.h"

namespace mcpcov::setup::test {

using json = nlohmann::json;

struct Answer {
    int status = 0;
    std::string body;
    httplib::Headers headers;

    json data() const { return json::parse(body); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
    // {"error":"code"} answers: the code.
    std::string code() const {
        json parsed = json::parse(body, nullptr, false);
        return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>() : "<" + body + ">";
    }
};

// A browser's part of a setup session: its cookie and the last anti-forgery token it was given.
struct Browser {
    std::string cookie;
    std::string csrf;
};

// Made while no setup test runs: every factory of the program must make something.
class IdleExtension : public mcp::fernwick::FernwickServiceExtension {};

class SetupServerTest : public ::testing::Test {
protected:
    static constexpr const char* ISSUER = "https://pellix.example";

    static void SetUpTestSuite() {
        static bool registered = false;
        if (registered) return;
        registered = true;
        mcp::fernwick::FernwickServiceExtension::addFactory(
            []() -> std::shared_ptr<mcp::fernwick::FernwickServiceExtension> {
                if (current) return current;
                return std::make_shared<IdleExtension>();
            });
    }
    void SetUp() override {
        current = covrelWorkspace.shared();
        fernwick = std::make_unique<mcp::fernwick::FernwickService>(
            std::make_shared<mcp::fernwick::FernwickDeviceStore>(dir / "fw", "fw.p12", "pw"));
    }
    void TearDown() override {
        if (server) server->stop();
        server.reset();
        servlet.reset();
        service.reset();
        fernwick.reset();
        current.reset();
    }

    // Starts the server; `baseUrl` empty: http://127.0.0.1 and the server's port.
    void start(bool containerLocal = false, NodeOnboardingServlet::Settings settings = {},
               const std::string& baseUrl = "") {
        server = std::make_unique<mcp::http::HttpServer>();
        port = server->bind("127.0.0.1", 0);
        std::string base = baseUrl.empty() ? "http://127.0.0.1:" + std::to_string(port) : baseUrl;
        service = std::make_unique<nodeonboarding::NodeOnboardingService>(dir / "state", *fernwick, base, ISSUER,
                                                                          std::nullopt, port, "/mcp");
        servlet =
            std::make_unique<NodeOnboardingServlet>(*service, service->origin(), containerLocal, std::move(settings));
        servlet->mount(*server);
        server->start();
    }

    std::string origin() const { return service->origin(); }
    std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port); }
    std::string setupKey() const { return service->store().snapshot().setupKey.value(); }

    // One request with exactly these headers (Host is the server's unless given).
    Answer send(const std::string& method, const std::string& path, httplib::Headers headers,
                const std::string& body = "") {
        if (headers.find("Host") == headers.end()) headers.emplace("Host", hostHeader());
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(10);
        client.set_read_timeout(30);
        httplib::Result result = method == "GET"    ? client.Get(path, headers)
                                 : method == "HEAD" ? client.Head(path, headers)
                                                    : client.Post(path, headers, body, "application/json");
        if (!result) throw std::runtime_error("no answer to " + method + " " + path);
        return Answer{result->status, result->body, result->headers};
    }
    // A request a browser on the setup page sends: same origin, its cookie.
    Answer get(const std::string& path, const Browser& browser = {}) {
        httplib::Headers headers;
        if (!browser.cookie.empty()) headers.emplace("Cookie", browser.cookie);
        return send("GET", path, headers);
    }
    Answer post(const std::string& path, const Browser& browser, json body = json::object()) {
        httplib::Headers headers{{"Origin", origin()}};
        if (!browser.cookie.empty()) headers.emplace("Cookie", browser.cookie);
        if (!body.contains("csrf") && !browser.csrf.empty()) body["csrf"] = browser.csrf;
        if (body.contains("csrf") && body["csrf"].is_null()) body.erase("csrf");
        return send("POST", path, headers, body.dump());
    }

    // Claims setup with the key; the browser keeps the cookie and token it was given.
    Answer claim(Browser& browser, const std::string& key) {
        Answer answer = post("/setup/api/session", browser, {{"setupKey", key}});
        if (answer.status == 200) {
            std::string setCookie = answer.header("Set-Cookie");
            browser.cookie = setCookie.substr(0, setCookie.find(';'));
            browser.csrf = answer.data().at("csrf").get<std::string>();
        }
        return answer;
    }
    Browser claimed() {
        Browser browser;
        Answer answer = claim(browser, setupKey());
        if (answer.status != 200) throw std::runtime_error("claim failed: " + answer.body);
        return browser;
    }

    static inline std::shared_ptr<covrel::CovrelService> current;
    test_support::TempDir dir{"setup-pages"};
    covrel::test::Workspace covrelWorkspace;
    std::unique_ptr<mcp::fernwick::FernwickService> fernwick;
    std::unique_ptr<nodeonboarding::NodeOnboardingService> service;
    std::unique_ptr<NodeOnboardingServlet> servlet;
    std::unique_ptr<mcp::http::HttpServer> server;
    int port = 0;
};

}  // namespace mcpcov::setup::test
