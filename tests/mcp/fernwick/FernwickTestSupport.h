#pragma once
// What the Fernwick store, service and authenticator tests share: one fake Fernwick server per
// suite (trusted through MCP_FERNWICK_CA_FILE), and a store and service in a private directory
// on a manual clock whose sleeper only moves that clock, so device-flow waits take no time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "platform/Clock.h"
#include "support/FakeFernwick.h"
#include "support/TempDir.h"

namespace mcp::fernwick::test {

inline constexpr const char* CLIENT_ID = "tolvane-test-client";
inline constexpr const char* SCOPE = "ssh:sign devices";

// A manual clock started at the real time, so stored expiries look like real ones.
inline std::int64_t realNowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Workspace {
public:
    explicit Workspace(std::string password = "test-keystore-password")
        : clock_(realNowMillis()),
          store_(std::make_shared<FernwickDeviceStore>(dir_ / ".fernwick-mcp", "fernwick-mcp-hsm.p12",
                                                       std::move(password), clock_)),
          service_(store_, clock_, [this](std::chrono::milliseconds delay) {
              std::lock_guard lock(mutex_);
              sleeps_.push_back(delay.count());
              clock_.advance(delay.count());
          }) {}

    platform::ManualClock& clock() { return clock_; }
    std::int64_t nowSeconds() const { return clock_.currentTimeMillis() / 1000; }
    AbstractDeviceStore& store() { return *store_; }
    FernwickService& service() { return service_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path base() const { return dir_ / ".fernwick-mcp"; }
    std::vector<std::int64_t> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    void clearSleeps() {
        std::lock_guard lock(mutex_);
        sleeps_.clear();
    }

    // A waiting registration that the fake's default script (one pending poll) completes.
    FernwickService::RegistrationResult registerAt(const std::string& url, bool setDefault = false) {
        auto result =
            service_.registerDevice(url, CLIENT_ID, SCOPE, std::string("test device"), 1, 120, true, false, setDefault);
        if (result.status != "authorized")
            throw platform::IllegalStateException("registration ended " + result.status + ": " + result.message);
        return result;
    }

private:
    test_support::TempDir dir_{"fernwick-store"};
    platform::ManualClock clock_;
    std::shared_ptr<FernwickDeviceStore> store_;
    std::mutex mutex_;
    std::vector<std::int64_t> sleeps_;
    FernwickService service_;
};

// One fake server for a suite; the client trusts its certificate.
class FakeServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fake = std::make_unique<test_support::FakeFernwick>();
        ::setenv("MCP_FERNWICK_CA_FILE", fake->caFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("MCP_FERNWICK_CA_FILE");
        fake.reset();
    }
    // Each test starts from the default behaviour and an empty request list.
    void SetUp() override {
        fake->control({{"deviceScript", {{"*", nlohmann::json::array({pending()})}}},
                       {"signReply", nullptr},
                       {"refreshReply", nullptr},
                       {"revokeStatus", nullptr},
                       {"tokenExpiresIn", 3600},
                       {"down", false},
                       {"clearRequests", true}});
    }

    static nlohmann::json pending() { return {{"status", 400}, {"body", {{"error", "authorization_pending"}}}}; }

    // The requests to a path, oldest first.
    static std::vector<nlohmann::json> requestsTo(const std::string& path) {
        std::vector<nlohmann::json> found;
        for (const auto& request : fake->requests())
            if (request.at("path").get<std::string>() == path) found.push_back(request);
        return found;
    }
    // The form fields of a request body.
    static std::string formField(const nlohmann::json& request, const std::string& name) {
        const std::string body = request.at("body").get<std::string>();
        std::size_t at = 0;
        while (at <= body.size()) {
            auto end = body.find('&', at);
            if (end == std::string::npos) end = body.size();
            const std::string field = body.substr(at, end - at);
            if (field.starts_with(name + "=")) return field.substr(name.size() + 1);
            at = end + 1;
        }
        return {};
    }
    static std::vector<nlohmann::json> refreshGrants() {
        std::vector<nlohmann::json> grants;
        for (const auto& request : requestsTo("/oauth2/token"))
            if (formField(request, "grant_type") == "refresh_token") grants.push_back(request);
        return grants;
    }

    static inline std::unique_ptr<test_support::FakeFernwick> fake;
};

}  // namespace mcp::fernwick::test
