#pragma once
// What the Pellix sign-in and provisioning tests share: one fake Pellix service per suite
// (tests/scripts/fake_pellix.py over HTTPS, trusted through MCP_FERNWICK_CA_FILE), an onboarding
// service on a private state directory whose clock is a manual one started at the real time (the
// fake signs ID tokens by the real clock), and the browser's step of the sign-in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/util/FormEncoding.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcpcov/covrel/CovrelTestSupport.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "support/FakeFernwick.h"
#include "support/TempDir.h"

namespace mcpcov::nodeonboarding::test {

using json = nlohmann::json;
using State = NodeOnboardingService::State;

constexpr const char* BASE_URL = "http://127.0.0.1:7693";
constexpr const char* SESSION = "setup-session-1";
// Long enough for a TLS exchange with the fake on a loaded machine, short enough that a stalled
// answer is noticed quickly.
constexpr std::chrono::milliseconds REQUEST_TIME_LIMIT{4000};

template <typename Failure, typename Call>
std::string failureOf(Call&& call) {
    try {
        call();
    } catch (const Failure& failure) {
        return failure.what();
    } catch (const std::exception& other) {
        return std::string("<") + platform::typeName(other) + ": " + other.what() + ">";
    }
    return "<no failure>";
}

// The browser's answer to the authorisation URL: the query of the redirect back to the node.
struct Redirect {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::string location;
};

class PellixSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::FakeFernwick::Options options;
        options.script = "fake_pellix.py";
        fake = std::make_unique<test_support::FakeFernwick>(options);
        ::setenv("MCP_FERNWICK_CA_FILE", fake->caFile().c_str(), 1);
        mcp::fernwick::FernwickServiceExtension::addFactory(
            []() -> std::shared_ptr<mcp::fernwick::FernwickServiceExtension> {
                if (covrelExtension) return covrelExtension;
                return std::make_shared<NotCovrel>();
            });
    }
    static void TearDownTestSuite() {
        ::unsetenv("MCP_FERNWICK_CA_FILE");
        fake.reset();
    }

    void SetUp() override {
        resetFake();
        covrelExtension = covrelWorkspace.shared();
        fernwick = std::make_unique<mcp::fernwick::FernwickService>(
            std::make_shared<mcp::fernwick::FernwickDeviceStore>(dir / "fw", "fw.p12", "pw"));
        open();
    }
    void TearDown() override {
        service.reset();
        fernwick.reset();
        covrelExtension.reset();
    }

    // A new service on the test's state directory, signing in against the fake.
    NodeOnboardingService& open(std::optional<std::string> issuer = std::nullopt) {
        service.reset();
        NodeOnboardingService::Options options;
        options.clock = &clock;
        options.requestTimeout = REQUEST_TIME_LIMIT;
        service = std::make_unique<NodeOnboardingService>(
            dir / "state", *fernwick, BASE_URL, issuer.value_or(fake->url()), std::nullopt, 7693, "/mcp", options);
        service->setCallbackConnected([] { return false; });
        return *service;
    }

    static void resetFake() {
        fake->control(
            {{"issuer", nullptr},
             {"authorizeError", nullptr},
             {"tokenExpiresIn", 3600},
             {"refreshOmitsRefreshToken", false},
             {"codeOmitsRefreshToken", false},
             {"rotateRefresh", true},
             {"idTokenClaims", json::object()},
             {"idTokenHeader", json::object()},
             {"idTokenSigning", "rs256"},
             {"omitIdToken", false},
             {"jwksKeys", "current"},
             {"workspaces",
              json::array({{{"id", "ws-1"}, {"name", "Workspace One"}, {"role", "owner"}, {"canManage", true}}})},
             {"callbackHost", "127.0.0.1"},
             {"callbackPort", 2222},
             {"nodeIdOverride", nullptr},
             {"serviceIdOverride", nullptr},
             {"omitNodeMembers", json::array()},
             {"omitServiceMembers", json::array()},
             {"clearRequests", true}});
    }

    // Queues replies for one method and path of the fake, before its normal handling.
    static void script(const std::string& methodAndPath, const std::vector<json>& replies) {
        fake->control({{"replies", {{methodAndPath, replies}}}});
    }

    // The requests the fake got whose path starts with `prefix`, oldest first.
    static std::vector<json> requestsTo(const std::string& method, const std::string& prefix) {
        std::vector<json> found;
        for (const auto& request : fake->requests())
            if (request.at("method") == method && request.at("path").get<std::string>().starts_with(prefix))
                found.push_back(request);
        return found;
    }

    // Follows the authorisation URL as a browser would, stopping at the redirect back to the node.
    static Redirect authorize(const std::string& authorizationUrl) {
        const std::string origin = fake->url();
        if (!authorizationUrl.starts_with(origin))
            throw platform::IllegalStateException("authorisation URL not on the fake: " + authorizationUrl);
        httplib::Client client(origin);
        client.set_ca_cert_path(fake->caFile().c_str());
        client.enable_server_certificate_verification(true);
        client.set_follow_location(false);
        // The URL is sent as the node wrote it, as a browser would.
        client.set_url_encode(false);
        client.set_connection_timeout(10, 0);
        client.set_read_timeout(20, 0);
        auto reply = client.Get(authorizationUrl.substr(origin.size()));
        if (!reply || reply->status != 302)
            throw platform::IllegalStateException(
                "the authorisation step did not redirect: " +
                (reply ? std::to_string(reply->status) + " " + reply->body : httplib::to_string(reply.error())));
        Redirect redirect;
        redirect.location = reply->get_header_value("Location");
        const auto query = redirect.location.find('?');
        const auto parameters = common::util::parseForm(
            query == std::string::npos ? std::string_view() : std::string_view(redirect.location).substr(query + 1));
        redirect.code = common::util::firstParameter(parameters, "code");
        redirect.state = common::util::firstParameter(parameters, "state");
        redirect.error = common::util::firstParameter(parameters, "error");
        return redirect;
    }

    // A complete sign-in through the browser; returns the workspaces the callback listed.
    std::vector<Json> signIn() {
        const Redirect redirect = authorize(service->startProxy(SESSION));
        return service->handleOAuthCallback(redirect.state, redirect.code, redirect.error, SESSION);
    }

    State state() { return service->store().snapshot(); }

    // The query parameters of a URL.
    static common::util::FormParameters queryOf(const std::string& url) {
        const auto query = url.find('?');
        return common::util::parseForm(query == std::string::npos ? std::string_view()
                                                                  : std::string_view(url).substr(query + 1));
    }

    static std::int64_t realNowMillis() { return covrel::test::realNowMillis(); }

    // Not the Covrel service: what a factory gives while no test of this suite runs.
    class NotCovrel : public mcp::fernwick::FernwickServiceExtension {};

    static inline std::unique_ptr<test_support::FakeFernwick> fake;
    static inline std::shared_ptr<covrel::CovrelService> covrelExtension;
    test_support::TempDir dir{"pellix-onboarding"};
    covrel::test::Workspace covrelWorkspace;
    platform::ManualClock clock{realNowMillis()};
    std::unique_ptr<mcp::fernwick::FernwickService> fernwick;
    std::unique_ptr<NodeOnboardingService> service;
};

}  // namespace mcpcov::nodeonboarding::test
