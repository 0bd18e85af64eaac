#pragma once
// What the rest of the program calls to use a Fernwick server: device registration with the
// device authorisation grant bound to a DPoP key, the stored registrations and their token state,
// revocation, and short-lived SSH certificates. Keeps nothing but the store and the extensions;
// every network call goes through a FernwickHttpClient made for that one operation.
//
// The device flow follows RFC 8628: a "slow_down" reply adds 5 seconds to the poll interval
// (section 3.5), and register polls no faster than the authorisation reply's "interval" and no
// longer than its "expires_in".
//
// Threads: any; operations block their caller for their HTTP requests (a waiting registration for
// up to its budget plus one interval). The clock and sleeper are injectable for tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fernwick/lib/DpopSigner.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/DeviceCodePolling.h"
#include "mcp/fernwick/FernwickServiceExtension.h"
#include "platform/Clock.h"

namespace mcp::fernwick {

using Json = nlohmann::ordered_json;

class FernwickService {
public:
    struct RegistrationResult {
        std::string status;
        std::string server;
        std::string verificationUri;
        std::string userCode;
        std::string deviceCode;
        std::string message;
        std::optional<std::int64_t> accessTokenExpiresAt;
        std::optional<std::string> keyId;
        std::optional<bool> defaultServerUpdated;
    };
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    // Throws NullPointerException "store" without a store; creates every registered extension.
    explicit FernwickService(std::shared_ptr<AbstractDeviceStore> store);
    FernwickService(std::shared_ptr<AbstractDeviceStore> store, const platform::Clock& clock, Sleeper sleeper);

    template <typename T>
    std::shared_ptr<T> getExtension() const {
        for (const auto& extension : extensions_)
            if (auto typed = std::dynamic_pointer_cast<T>(extension)) return typed;
        return nullptr;
    }

    bool isRegistered(const std::optional<std::string>& serverUrl);
    // Entries with "server", "default", "registered" and, with credentials, "keyId",
    // "accessTokenStatus", "accessTokenExpiresAt".
    std::vector<Json> listRegistrations(const std::optional<std::string>& serverUrl);
    RegistrationResult registerDevice(const std::string& serverUrl, const std::string& clientId,
                                      const std::string& scope, const std::optional<std::string>& deviceName,
                                      std::int32_t pollIntervalSeconds, std::int32_t maxWaitSeconds,
                                      bool waitForAuthorization, bool ignoreTlsTrust, bool setDefault);
    RegistrationResult pollRegistration(const std::string& serverUrl, const std::string& clientId,
                                        const std::string& deviceCode, const std::string& verificationUri,
                                        const std::string& userCode, std::int32_t pollIntervalSeconds,
                                        std::int32_t maxWaitSeconds, bool ignoreTlsTrust, bool setDefault);
    // An OpenSSH certificate line for the public key.
    std::string requestCertificate(const std::optional<std::string>& serverUrl, bool ignoreTlsTrust,
                                   const std::string& principal, const std::string& serverFingerprint,
                                   const std::string& publicKey, const std::optional<std::string>& certificateType,
                                   const std::optional<std::string>& timeZone);
    int revokeDevice(const std::optional<std::string>& serverUrl, bool ignoreTlsTrust, const std::string& deviceId);
    // "missing", "valid", "expired-refresh-available" or "expired".
    std::string tokenStatus(const DeviceCredentials& credentials) const;

    // The system's time-zone id: $TZ, else /etc/timezone, else the target of /etc/localtime below
    // "zoneinfo/", else "UTC". The second form reads the files under another directory than /etc.
    static std::string systemTimeZoneId();
    static std::string systemTimeZoneId(const std::filesystem::path& etcDirectory);

    AbstractDeviceStore& store() noexcept { return *store_; }

private:
    // The device-code polls of one call, with one DPoP key throughout; budgetCapSeconds (the
    // device code's lifetime, when the authorisation reply gave one) bounds the wait.
    RegistrationResult pollDeviceCode(const std::string& serverUrl, const std::string& clientId,
                                      const std::string& deviceCode, const std::string& verificationUri,
                                      const std::string& userCode, std::int64_t pollIntervalSeconds,
                                      std::int64_t maxWaitSeconds, std::optional<std::int64_t> budgetCapSeconds,
                                      bool ignoreTlsTrust, bool setDefault);

    std::shared_ptr<AbstractDeviceStore> store_;
    const platform::Clock& clock_;
    Sleeper sleeper_;
    std::vector<std::shared_ptr<FernwickServiceExtension>> extensions_;
    DeviceFlowKeys flowKeys_;
};

}  // namespace mcp::fernwick
