#include "mcpcov/covrel/CovrelMcpToolsetExtensions.h"

#include <functional>
#include <memory>
#include <string>

#include "common/util/Utils.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcpcov/covrel/CovrelService.h"
#include "platform/Errors.h"

namespace mcpcov::covrel {
namespace {

using mcp::framework::CallToolResult;
using H = mcp::toolset::McpToolsetHelpers;

constexpr const char* DEFAULT_CLIENT_ID = "tolvane-ssh-mcp-cov";
constexpr const char* DEFAULT_SCOPE = "commands:assess";
constexpr std::int32_t DEFAULT_POLL_INTERVAL_SECONDS = 5;
constexpr std::int32_t DEFAULT_MAX_WAIT_SECONDS = 600;

struct CovrelTool {
    const char* name;
    const char* description;
    const char* schema;
    CallToolResult (*run)(const mcp::framework::Json& args, CovrelService& service);
};

Json textOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json registrationMap(const RegistrationResult& result) {
    Json map = Json::object();
    map["status"] = textOrNull(result.status);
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

// The agent under assessment may not move the assessment to a server of its choosing. A default
// whose registration was removed still counts: otherwise covrel_deregister followed by
// covrel_register would hand the judging to the agent's own server.
void refuseReplacingTheDefault(CovrelService& service, const std::string& serverUrl, bool setDefault) {
    if (!setDefault) return;
    CovrelDeviceStore& store = service.store();
    const std::optional<std::string> current = store.getDefaultServer();
    if (!current) return;
    const std::string requested = CovrelDeviceStore::normalizeServer(serverUrl);
    if (requested == *current) return;
    throw platform::IllegalStateException(
        "This node's commands are assessed by its default Covrel server " + *current +
        ", which an agent cannot replace. The operator changes it on the node's setup page, or by removing that "
        "registration and the default record (" +
        (store.baseDirectory() / CovrelDeviceStore::DEFAULTS_FILE).string() + "); to register " + requested +
        " beside it, call again with setDefault false.");
}

CallToolResult covrelRegister(const mcp::framework::Json& args, CovrelService& service) {
    const std::string serverUrl = *H::stringArg(args, "serverUrl", true);
    const std::string clientId = H::defaultString(H::stringArg(args, "clientId", false), DEFAULT_CLIENT_ID);
    const std::string scope = H::defaultString(H::stringArg(args, "scope", false), DEFAULT_SCOPE);
    const std::optional<std::string> deviceName = H::stringArg(args, "deviceName", false);
    const std::int32_t pollIntervalSeconds = H::intArg(args, "pollIntervalSeconds", DEFAULT_POLL_INTERVAL_SECONDS);
    const std::int32_t maxWaitSeconds = H::intArg(args, "maxWaitSeconds", DEFAULT_MAX_WAIT_SECONDS);
    const bool waitForAuthorization = H::boolArg(args, "waitForAuthorization", false);
    const bool ignoreSslTrust = H::boolArg(args, "ignoreSslTrust", false);
    const bool setDefault = H::boolArg(args, "setDefault", true);
    refuseReplacingTheDefault(service, serverUrl, setDefault);
    return H::ok(
        registrationMap(service.registerDevice(serverUrl, clientId, scope, deviceName, pollIntervalSeconds,
                                               maxWaitSeconds, waitForAuthorization, ignoreSslTrust, setDefault)));
}

CallToolResult covrelRegisterPoll(const mcp::framework::Json& args, CovrelService& service) {
    const std::string serverUrl = *H::stringArg(args, "serverUrl", true);
    const std::string deviceCode = *H::stringArg(args, "deviceCode", true);
    const std::string clientId = H::defaultString(H::stringArg(args, "clientId", false), DEFAULT_CLIENT_ID);
    const std::string verificationUri = H::stringArg(args, "verificationUri", false).value_or("");
    const std::string userCode = H::stringArg(args, "userCode", false).value_or("");
    const std::int32_t pollIntervalSeconds = H::intArg(args, "pollIntervalSeconds", DEFAULT_POLL_INTERVAL_SECONDS);
    const std::int32_t maxWaitSeconds = H::intArg(args, "maxWaitSeconds", DEFAULT_MAX_WAIT_SECONDS);
    const bool ignoreSslTrust = H::boolArg(args, "ignoreSslTrust", false);
    const bool setDefault = H::boolArg(args, "setDefault", true);
    refuseReplacingTheDefault(service, serverUrl, setDefault);
    return H::ok(
        registrationMap(service.pollRegistration(serverUrl, clientId, deviceCode, verificationUri, userCode,
                                                 pollIntervalSeconds, maxWaitSeconds, ignoreSslTrust, setDefault)));
}

CallToolResult covrelStatus(const mcp::framework::Json& args, CovrelService& service) {
    Json registrations = Json::array();
    for (Json& entry : service.listRegistrations(H::stringArg(args, "serverUrl", false)))
        registrations.push_back(std::move(entry));
    Json map = Json::object();
    map["registrations"] = std::move(registrations);
    return H::ok(map);
}

CallToolResult covrelDeregister(const mcp::framework::Json& args, CovrelService& service) {
    const std::string serverUrl = *H::stringArg(args, "serverUrl", true);
    const std::optional<std::string> deviceId = H::stringArg(args, "deviceId", false);
    const bool ignoreSslTrust = H::boolArg(args, "ignoreSslTrust", false);
    const int status = service.revokeDevice(serverUrl, ignoreSslTrust, deviceId);
    // Only a removal the service accepted is a success; the local registration stays otherwise.
    if (status < 200 || status > 299)
        return H::error("covrel_deregister failed: the Covrel server answered HTTP " + std::to_string(status) +
                        "; the device was not removed and the local registration is kept");
    Json map = Json::object();
    map["status"] = "success";
    map["httpStatus"] = status;
    return H::ok(map);
}

const CovrelTool TOOLS[] = {
    {"covrel_register", "Register this MCP runtime with SSH Covrel using OAuth device flow.",
     R"json({"type":"object","properties":{
        "serverUrl":{"type":"string","description":"The Covrel server's base URL"},
        "clientId":{"type":"string","default":"tolvane-ssh-mcp-cov","description":"OAuth client id"},
        "scope":{"type":"string","default":"commands:assess","description":"OAuth scope"},
        "deviceName":{"type":"string","description":"Device name sent with the device authorisation"},
        "pollIntervalSeconds":{"type":"integer","default":5,"description":"Pause between token polls"},
        "maxWaitSeconds":{"type":"integer","default":600,"description":"Time budget of the polling"},
        "waitForAuthorization":{"type":"boolean","default":false,"description":"Poll within this call"},
        "ignoreSslTrust":{"type":"boolean","default":false,
          "description":"Accept any server certificate (only when the operator set MCP_ALLOW_INSECURE_TLS=true)"},
        "setDefault":{"type":"boolean","default":true,"description":"Make this server the default on success"}},
      "required":["serverUrl"]})json",
     covrelRegister},
    {"covrel_status", "List local SSH Covrel registrations and token state.",
     R"json({"type":"object","properties":{
        "serverUrl":{"type":"string","description":"One server; missing or blank lists every server"}}})json",
     covrelStatus},
    {"covrel_register_poll", "Poll SSH Covrel OAuth device flow using a previously returned device code.",
     R"json({"type":"object","properties":{
        "serverUrl":{"type":"string","description":"The Covrel server's base URL"},
        "deviceCode":{"type":"string","description":"The deviceCode of an earlier covrel_register result"},
        "clientId":{"type":"string","default":"tolvane-ssh-mcp-cov","description":"OAuth client id"},
        "verificationUri":{"type":"string","description":"Only copied into the result"},
        "userCode":{"type":"string","description":"Only copied into the result"},
        "pollIntervalSeconds":{"type":"integer","default":5,"description":"Pause between token polls"},
        "maxWaitSeconds":{"type":"integer","default":600,"description":"Time budget of the polling"},
        "ignoreSslTrust":{"type":"boolean","default":false,
          "description":"Accept any server certificate (only when the operator set MCP_ALLOW_INSECURE_TLS=true)"},
        "setDefault":{"type":"boolean","default":true,"description":"Make this server the default on success"}},
      "required":["serverUrl","deviceCode"]})json",
     covrelRegisterPoll},
    {"covrel_deregister", "Deregister this MCP runtime from SSH Covrel.",
     R"json({"type":"object","properties":{
        "serverUrl":{"type":"string","description":"The server to remove the device from"},
        "deviceId":{"type":"string","description":"The device identifier; missing or blank uses the stored one"},
        "ignoreSslTrust":{"type":"boolean","default":false,
          "description":"Accept any server certificate (only when the operator set MCP_ALLOW_INSECURE_TLS=true)"}},
      "required":["serverUrl"]})json",
     covrelDeregister},
};

}  // namespace

mcp::toolset::ToolDeclarations CovrelMcpToolsetExtensions::toolDeclarations(mcp::fernwick::FernwickService& fernwick) {
    std::shared_ptr<CovrelService> service = fernwick.getExtension<CovrelService>();
    if (!service) throw platform::IllegalStateException("Covrel Service extension not found");
    mcp::toolset::ToolDeclarations declarations;
    for (const CovrelTool& tool : TOOLS) {
        // Ungated: a node registers before Covrel can assess anything.
        declarations.push_back({tool.name, tool.description, tool.schema, std::nullopt,
                                mcp::toolset::ToolHandler([service, tool](const mcp::framework::Json& arguments,
                                                                          mcp::support::HandleRegistry&) {
                                    try {
                                        return tool.run(arguments, *service);
                                    } catch (const std::exception& e) {
                                        return H::failure(tool.name, e);
                                    }
                                })});
    }
    return declarations;
}

void CovrelMcpToolsetExtensions::install() {
    McpToolsetExtensions::addFactory([] { return std::make_unique<CovrelMcpToolsetExtensions>(); });
}

}  // namespace mcpcov::covrel
