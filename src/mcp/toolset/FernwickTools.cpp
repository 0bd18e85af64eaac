// The Fernwick device tools: each reads its arguments, calls one operation of the process's
// Fernwick service (which does the HTTP calls, the polling and the device store) and shapes its
// answer. Everything from the first argument read on is inside the tool's failure guard, so bad
// input is a tool error like any failure of the service.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "mcp/fernwick/FernwickService.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"

namespace mcp::toolset {
namespace {

using fernwick::FernwickService;
using H = McpToolsetHelpers;

constexpr const char* DEFAULT_CLIENT_ID = "fernwick-cli";
constexpr const char* DEFAULT_SCOPE = "signing";
constexpr std::int32_t DEFAULT_POLL_INTERVAL_SECONDS = 5;
constexpr std::int32_t DEFAULT_MAX_WAIT_SECONDS = 600;
// A device code lives a day unless its server says otherwise; no call waits longer.
constexpr std::int32_t MAX_WAIT_SECONDS = 86400;
// The service's own floor for the wait.
constexpr std::int32_t MINIMUM_WAIT_SECONDS = 5;
constexpr int REVOKED = 204;
constexpr int NOT_FOUND = 404;

// The service leaves a text empty when it has none to give; the agent sees null then.
Json textOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json registrationMap(const FernwickService::RegistrationResult& result) {
    Json map = Json::object();
    map["status"] = result.status;
    map["server"] = textOrNull(result.server);
    map["verificationUri"] = textOrNull(result.verificationUri);
    map["userCode"] = textOrNull(result.userCode);
    map["deviceCode"] = textOrNull(result.deviceCode);
    map["message"] = textOrNull(result.message);
    if (result.accessTokenExpiresAt) map["accessTokenExpiresAt"] = *result.accessTokenExpiresAt;
    if (result.keyId) map["keyId"] = *result.keyId;
    if (result.defaultServerUpdated) map["defaultServerUpdated"] = *result.defaultServerUpdated;
    return map;
}

// The wait and the poll interval, each within what the call can spend: an interval longer than
// the wait would sleep past it before the first poll.
std::pair<std::int32_t, std::int32_t> pollTiming(const Json& args) {
    // Values below the service's minimums are raised to them there.
    const std::int32_t maxWaitSeconds =
        H::intArgInRange(args, "maxWaitSeconds", DEFAULT_MAX_WAIT_SECONDS, INT32_MIN, MAX_WAIT_SECONDS);
    const std::int32_t budget = std::max(maxWaitSeconds, MINIMUM_WAIT_SECONDS);
    const std::int32_t pollIntervalSeconds =
        H::intArgInRange(args, "pollIntervalSeconds", DEFAULT_POLL_INTERVAL_SECONDS, INT32_MIN, budget);
    return {pollIntervalSeconds, maxWaitSeconds};
}

CallToolResult fernwickRegister(const Json& args, FernwickService& service) {
    try {
        const std::string serverUrl = *H::stringArg(args, "serverUrl", true);
        const std::string clientId = H::defaultString(H::stringArg(args, "clientId", false), DEFAULT_CLIENT_ID);
        const std::string scope = H::defaultString(H::stringArg(args, "scope", false), DEFAULT_SCOPE);
        const std::optional<std::string> deviceName = H::stringArg(args, "deviceName", false);
        const auto [pollIntervalSeconds, maxWaitSeconds] = pollTiming(args);
        const bool waitForAuthorization = H::boolArg(args, "waitForAuthorization", false);
        const bool ignoreSslTrust = H::boolArg(args, "ignoreSslTrust", false);
        const bool setDefault = H::boolArg(args, "setDefault", true);
        return H::ok(
            registrationMap(service.registerDevice(serverUrl, clientId, scope, deviceName, pollIntervalSeconds,
                                                   maxWaitSeconds, waitForAuthorization, ignoreSslTrust, setDefault)));
    } catch (const std::exception& e) {
        return H::failure("fernwick_register", e);
    }
}

CallToolResult fernwickRegisterPoll(const Json& args, FernwickService& service) {
    try {
        const std::string serverUrl = *H::stringArg(args, "serverUrl", true);
        const std::string deviceCode = *H::stringArg(args, "deviceCode", true);
        const std::string clientId = H::defaultString(H::stringArg(args, "clientId", false), DEFAULT_CLIENT_ID);
        // The service takes an empty text for one the agent did not pass back.
        const std::string verificationUri = H::stringArg(args, "verificationUri", false).value_or("");
        const std::string userCode = H::stringArg(args, "userCode", false).value_or("");
        const auto [pollIntervalSeconds, maxWaitSeconds] = pollTiming(args);
        const bool ignoreSslTrust = H::boolArg(args, "ignoreSslTrust", false);
        const bool setDefault = H::boolArg(args, "setDefault", true);
        return H::ok(
            registrationMap(service.pollRegistration(serverUrl, clientId, deviceCode, verificationUri, userCode,
                                                     pollIntervalSeconds, maxWaitSeconds, ignoreSslTrust, setDefault)));
    } catch (const std::exception& e) {
        return H::failure("fernwick_register_poll", e);
    }
}

CallToolResult fernwickStatus(const Json& args, FernwickService& service) {
    try {
        const std::optional<std::string> serverUrl = H::stringArg(args, "serverUrl", false);
        Json registrations = Json::array();
        for (Json& registration : service.listRegistrations(serverUrl))
            registrations.push_back(std::move(registration));
        Json map = Json::object();
        map["registrations"] = std::move(registrations);
        return H::ok(map);
    } catch (const std::exception& e) {
        return H::failure("fernwick_status", e);
    }
}

CallToolResult fernwickRevokeDevice(const Json& args, FernwickService& service) {
    try {
        const std::optional<std::string> serverUrl = H::stringArg(args, "serverUrl", false);
        const std::string deviceId = *H::stringArg(args, "deviceId", true);
        const bool ignoreSslTrust = H::boolArg(args, "ignoreSslTrust", false);
        const int status = service.revokeDevice(serverUrl, ignoreSslTrust, deviceId);
        Json map = Json::object();
        map["deviceId"] = deviceId;
        map["httpStatus"] = status;
        map["revoked"] = status == REVOKED;
        // Any other answer is still the server's answer, reported as such rather than as a failure.
        if (status == NOT_FOUND)
            map["message"] = "Device not found.";
        else if (status != REVOKED)
            map["message"] = "Unexpected revoke status from server.";
        return H::ok(map);
    } catch (const std::exception& e) {
        return H::failure("fernwick_revoke_device", e);
    }
}

template <CallToolResult (*handler)(const Json&, FernwickService&)>
CallToolResult withoutRegistry(const Json& args, support::HandleRegistry&, FernwickService& service) {
    return handler(args, service);
}

}  // namespace

namespace {

// The defaults in the schemas are what agents are shown; the handlers apply their own to a
// missing value.

constexpr std::string_view FERNWICK_REGISTER_SCHEMA = R"({"type":"object","properties":{)"
                                                      R"("serverUrl":{"type":"string"},)"
                                                      R"("clientId":{"type":"string","default":"fernwick-cli"},)"
                                                      R"("scope":{"type":"string","default":"signing"},)"
                                                      R"("deviceName":{"type":"string"},)"
                                                      R"("pollIntervalSeconds":{"type":"integer","default":5},)"
                                                      R"("maxWaitSeconds":{"type":"integer","default":600},)"
                                                      R"("waitForAuthorization":{"type":"boolean","default":false},)"
                                                      R"("ignoreSslTrust":{"type":"boolean","default":false},)"
                                                      R"("setDefault":{"type":"boolean","default":true}},)"
                                                      R"("required":["serverUrl"]})";

constexpr std::string_view FERNWICK_STATUS_SCHEMA = R"({"type":"object","properties":{"serverUrl":{"type":"string"}}})";

constexpr std::string_view FERNWICK_REGISTER_POLL_SCHEMA = R"({"type":"object","properties":{)"
                                                           R"("serverUrl":{"type":"string"},)"
                                                           R"("deviceCode":{"type":"string"},)"
                                                           R"("clientId":{"type":"string","default":"fernwick-cli"},)"
                                                           R"("verificationUri":{"type":"string"},)"
                                                           R"("userCode":{"type":"string"},)"
                                                           R"("pollIntervalSeconds":{"type":"integer","default":5},)"
                                                           R"("maxWaitSeconds":{"type":"integer","default":600},)"
                                                           R"("ignoreSslTrust":{"type":"boolean","default":false},)"
                                                           R"("setDefault":{"type":"boolean","default":true}},)"
                                                           R"("required":["serverUrl","deviceCode"]})";

constexpr std::string_view FERNWICK_REVOKE_DEVICE_SCHEMA = R"({"type":"object","properties":{)"
                                                           R"("serverUrl":{"type":"string"},)"
                                                           R"("deviceId":{"type":"string"},)"
                                                           R"("ignoreSslTrust":{"type":"boolean","default":false}},)"
                                                           R"("required":["deviceId"]})";

}  // namespace

void addFernwickTools(ToolDeclarations& tools) {
    using support::ToolProperties;
    const ToolDeclaration declared[] = {
        {"fernwick_register", "Register this MCP runtime as an Fernwick device using OAuth device flow.",
         FERNWICK_REGISTER_SCHEMA, ToolProperties{}, withoutRegistry<fernwickRegister>},
        {"fernwick_status", "List local Fernwick registrations and token state.", FERNWICK_STATUS_SCHEMA,
         ToolProperties{}, withoutRegistry<fernwickStatus>},
        {"fernwick_register_poll", "Poll Fernwick OAuth device flow using a previously returned device code.",
         FERNWICK_REGISTER_POLL_SCHEMA, ToolProperties{}, withoutRegistry<fernwickRegisterPoll>},
        {"fernwick_revoke_device", "Revoke an Fernwick device by id.", FERNWICK_REVOKE_DEVICE_SCHEMA, ToolProperties{},
         withoutRegistry<fernwickRevokeDevice>},
    };
    tools.insert(tools.end(), std::begin(declared), std::end(declared));
}

}  // namespace mcp::toolset
