#pragma once
// The node's client of the Covrel command-assessment service: device registration with the
// device authorisation grant (RFC 8628) bound to a DPoP key (RFC 9449), the stored
// registrations, device removal, and the three exchanges of every assessed tool call
// (connection assessment, execution assessment, outcome report), all DPoP-signed.
//
// One instance per process, made by the Fernwick service among its extensions (install() adds
// the factory) and found with FernwickService::getExtension<CovrelService>(). The assessment
// calls always go to the store's default server. Each call makes its own HTTP client; nothing is
// cached, retried or logged here.
//
// The device flow follows RFC 8628: a "slow_down" reply adds 5 seconds to the pause (section
// 3.5), and a waiting registration polls no faster than the authorisation reply's "interval" and
// no longer than its "expires_in". The DPoP key of a flow in progress is kept in the store's
// "pending-dpop-key.enc" until the flow ends, so "covrel_register_poll" after a restart presents
// the key the server bound the device code to; it becomes the registration's key only once the
// flow is authorised.
//
// Failures: platform::IllegalArgumentException for bad input, IllegalStateException for missing
// configuration and refused or malformed replies, IOException for network failures and
// time-outs; callers use only the message. Threads: any; no lock of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mcp/fernwick/DeviceCodePolling.h"
#include "mcp/fernwick/DeviceCredentials.h"
#include "mcp/fernwick/FernwickServiceExtension.h"
#include "mcpcov/covrel/CovrelDeviceStore.h"
#include "mcpcov/covrel/CovrelRecords.h"
#include "platform/Clock.h"

namespace mcpcov::covrel {

using Json = nlohmann::ordered_json;

struct CovrelServiceSettings {
    static constexpr std::int64_t EXECUTION_TIMEOUT_MILLIS = 180'000;
    // The whole-request time-out of the execution assessment and the outcome report.
    std::int64_t executionTimeoutMillis = EXECUTION_TIMEOUT_MILLIS;
};

class CovrelService : public mcp::fernwick::FernwickServiceExtension {
public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    static constexpr std::int64_t EXECUTION_TIMEOUT_MILLIS = CovrelServiceSettings::EXECUTION_TIMEOUT_MILLIS;
    using Settings = CovrelServiceSettings;

    // The default store (~/.ssh-covrel-mcp), the system clock, real sleeps.
    CovrelService();
    CovrelService(std::shared_ptr<CovrelDeviceStore> store, const platform::Clock& clock, Sleeper sleeper,
                  Settings settings = {});

    // Makes every Fernwick service created later hold one CovrelService: with the default store,
    // or one under `baseDirectory`. Call once at start-up, before the Fernwick service is made.
    static void install();
    static void install(std::filesystem::path baseDirectory, Settings settings);

    ConnectionAssessmentResult assessConnection(const ConnectionAssessmentRequest& request);
    // `context` is the JSON object the gate builds (operatingSystem, targetHost, ...).
    ExecutionAssessmentResult assessExecution(const std::string& sessionId, const std::string& command,
                                              const Json& context);
    // Any 2xx reply counts as delivered, whatever its body; the reply is returned (null when it
    // is no JSON).
    Json reportExecutionResult(const std::optional<std::string>& executionId, const ExecutionOutcome& outcome);

    RegistrationResult registerDevice(const std::string& serverUrl, const std::string& clientId,
                                      const std::string& scope, const std::optional<std::string>& deviceName,
                                      std::int32_t pollIntervalSeconds, std::int32_t maxWaitSeconds,
                                      bool waitForAuthorization, bool ignoreSslTrust, bool setDefault);
    RegistrationResult pollRegistration(const std::string& serverUrl, const std::string& clientId,
                                        const std::string& deviceCode, const std::string& verificationUri,
                                        const std::string& userCode, std::int32_t pollIntervalSeconds,
                                        std::int32_t maxWaitSeconds, bool ignoreSslTrust, bool setDefault);
    // Entries: server, default, registered and, with credentials, keyId, accessTokenStatus,
    // accessTokenExpiresAt and deviceId (when stored).
    std::vector<Json> listRegistrations(const std::optional<std::string>& serverUrl);
    // "missing", "valid", "expired" or "expired-refresh-available", from the stored times alone.
    std::string tokenStatus(const mcp::fernwick::DeviceCredentials& credentials) const;
    // The status of the removal request; the local registration is deleted only for a 2xx.
    int revokeDevice(const std::optional<std::string>& serverUrl, bool ignoreSslTrust,
                     const std::optional<std::string>& deviceId);

    CovrelDeviceStore& store() noexcept { return *store_; }

    // The reading of an execution assessment reply.
    static ExecutionAssessmentResult assessmentResult(const Json& reply);
    // The outcome report's body, members in their fixed order.
    static Json resultPayload(const ExecutionOutcome& outcome);
    // The id when it is 1 to 128 of [A-Za-z0-9._-]; otherwise IllegalArgumentException
    // "Invalid execution identifier.".
    static std::string pathSegment(const std::optional<std::string>& executionId);

private:
    struct Credentials;
    Credentials credentials();
    Json postExecutionApi(const std::string& path, const Json& body, const std::string& requestId,
                          bool acceptAny2xxBody);
    RegistrationResult pollDeviceCode(const std::string& serverUrl, const std::string& clientId,
                                      const std::string& deviceCode, const std::string& verificationUri,
                                      const std::string& userCode, std::int64_t pollIntervalSeconds,
                                      std::int64_t maxWaitSeconds, std::optional<std::int64_t> budgetCapSeconds,
                                      bool ignoreSslTrust, bool setDefault);
    // Forgets the flow's key, in memory and on disk.
    void endFlow(const std::string& server, const std::string& deviceCode);

    std::shared_ptr<CovrelDeviceStore> store_;
    const platform::Clock& clock_;
    Sleeper sleeper_;
    Settings settings_;
    mcp::fernwick::DeviceFlowKeys flowKeys_;
};

}  // namespace mcpcov::covrel
