/*
 * Runs the real CovrelService and CovrelDeviceStore against a scripted fake. A suite derives from
 * FakeCovrelSuite, which starts the fake once and puts its scripts and request log back to a known
 * state before each test. A test then registers a device through Workspace, drives the service,
 * and reads what was sent with requestsTo. Store and service share one manual clock, which the
 * service's sleeper moves forward, so the fake must be up before a registration but no real
 * waiting takes place.
 */
#pragma once
// What the Covrel tests share: one fake Covrel server per suite (trusted through
// MCP_FERNWICK_CA_FILE), and a store and service in a private directory on a manual clock whose
// sleeper only moves that clock, so device-flow waits take no time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcpcov/covrel/CovrelService.h"
#include "platform/Clock.h"
#include "support/FakeFernwick.h"
#include "support/TempDir.h"

namespace mcpcov::covrel::test {

// Workspace starts its manual clock here, near the system clock that CovrelGateTest hands to its
// gate, so that expiry times mean the same to both.
inline std::int64_t realNowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Workspace {
public:
    explicit Workspace(CovrelService::Settings settings = {})
        : clock_(realNowMillis()),
          store_(std::make_shared<CovrelDeviceStore>(dir_ / ".ssh-covrel-mcp", "ssh-covrel-hsm.p12", "test-password",
                                                     clock_)),
          settings_(settings),
          service_(makeService()) {}

    // The restart of the process: a new store and service on the same directory, nothing kept
    // in memory.
    void restart() {
        // The store comes first because makeService passes on store_. The clock and the recorded
        // sleeps carry over, and a pointer taken earlier from shared() still refers to the old
        // service.
        store_ = std::make_shared<CovrelDeviceStore>(base(), "ssh-covrel-hsm.p12", "test-password", clock_);
        service_ = makeService();
    }

    platform::ManualClock& clock() { return clock_; }
    CovrelDeviceStore& store() { return *store_; }
    CovrelService& service() { return *service_; }
    std::shared_ptr<CovrelService> shared() { return service_; }
    std::filesystem::path base() const { return dir_ / ".ssh-covrel-mcp"; }
    std::vector<std::int64_t> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

    // A waiting registration that the fake's default script (one pending poll) completes.
    RegistrationResult registerAt(const std::string& url, bool setDefault = true) {
        auto result = service_->registerDevice(url, "tolvane-ssh-mcp-cov", "commands:assess", std::string("node"), 1,
                                               120, true, false, setDefault);
        // Ends the test at its setup, with the server's reason, instead of letting it go on
        // without a device.
        if (result.status != "authorized")
            throw platform::IllegalStateException("registration ended " + result.status + ": " + result.message);
        return result;
    }

private:
    std::shared_ptr<CovrelService> makeService() {
        return std::make_shared<CovrelService>(
            store_, clock_,
            [this](std::chrono::milliseconds delay) {
                // A delay of 5000 ms adds 5000 to sleeps_ and moves the clock by 5000 ms at once.
                // The lambda holds this, so the service must not be used after its Workspace is
                // gone.
                std::lock_guard lock(mutex_);
                sleeps_.push_back(delay.count());
                clock_.advance(delay.count());
            },
            settings_);
    }

    // Members are initialised in this order: makeService reads store_, clock_ and settings_, so
    // service_ has to stay last.
    test_support::TempDir dir_{"covrel-store"};
    platform::ManualClock clock_;
    std::shared_ptr<CovrelDeviceStore> store_;
    std::mutex mutex_;
    std::vector<std::int64_t> sleeps_;
    CovrelService::Settings settings_;
    std::shared_ptr<CovrelService> service_;
};

class FakeCovrelSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::FakeFernwick::Options options;
        options.script = "fake_covrel.py";
        fake = std::make_unique<test_support::FakeFernwick>(options);
        ::setenv("MCP_FERNWICK_CA_FILE", fake->caFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("MCP_FERNWICK_CA_FILE");
        fake.reset();
    }
    void SetUp() override {
        // Replies that one test leaves queued must not reach the next one.
        fake->control({{"deviceScript", {{"*", nlohmann::json::array({pending()})}}},
                       {"revokeStatus", nullptr},
                       {"connectionReplies", nlohmann::json::array()},
                       {"executionReplies", nlohmann::json::array()},
                       {"resultReplies", nlohmann::json::array()},
                       {"omitDeviceId", false},
                       {"tokenExpiresIn", 3600},
                       {"clearRequests", true}});
    }
    // The device flow's answer for a user who has not approved yet; the client is to keep polling.
    static nlohmann::json pending() { return {{"status", 400}, {"body", {{"error", "authorization_pending"}}}}; }
    static std::vector<nlohmann::json> requestsTo(const std::string& prefix) {
        std::vector<nlohmann::json> found;
        // Matches by prefix and keeps the log's order, so "/api/v1/executions" also finds the
        // assess calls and the reports below it.
        for (const auto& request : fake->requests())
            if (request.at("path").get<std::string>().starts_with(prefix)) found.push_back(request);
        return found;
    }

    static inline std::unique_ptr<test_support::FakeFernwick> fake;
};

}  // namespace mcpcov::covrel::test
