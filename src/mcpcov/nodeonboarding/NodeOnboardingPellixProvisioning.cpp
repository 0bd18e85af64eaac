// The Pellix management requests and the provisioning of the node and its MCP service: the
// authorised request with proactive and reactive refresh, the workspace listing, and the create
// requests that fall back to "recover" with the ids the node chose, so a provisioning that failed
// half-way can be repeated without duplicates.
#include "common/util/FormEncoding.h"
#include "common/util/Utils.h"
#include "common/util/Uuid.h"
#include "mcpcov/nodeonboarding/IssuerOrigin.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"
#include "mcpcov/nodeonboarding/PellixJson.h"
#include "pellix/callback/PersistentHostIdentity.h"

namespace mcpcov::nodeonboarding {

using common::util::Utils;

namespace {

// A token that expires at 1015 is refreshed at 1000, one that expires at 1016 is still sent.
constexpr std::int64_t REFRESH_MARGIN_SECONDS = 15;
constexpr std::int32_t UNAUTHORISED_STATUS = 401;
constexpr std::int32_t CONFLICT_STATUS = 409;
constexpr const char* ENDPOINT_HOST = "127.0.0.1";
constexpr const char* HOST_KEY_FILE_NAME = "callback-host-key";

// Guards the unchecked dereferences of these three optionals in managementRequest, so it has to
// run again on each fresh snapshot.
void requireSignedIn(const NodeOnboardingService::State& state) {
    if (!state.accessToken || !state.issuer || !state.accessTokenExpiresAt)
        throw platform::IllegalStateException("Pellix login is required");
}

std::string workspacePath(const std::string& workspaceId, std::string_view tail) {
    // The id is encoded to stay one path segment: a "/" in it becomes "%2F" and cannot lead to
    // another path.
    return "/api/v1/workspaces/" + NodeOnboardingService::encodePath(workspaceId) + std::string(tail);
}

}  // namespace

// Sends one request at most twice: a token close to its end is refreshed beforehand, and a 401
// brings one more refresh and a second try. Takes no lock itself; workspaces and provisionProxyIn
// hold mutex_ around it, which keeps the refresh and the reading back of its result together.
Json NodeOnboardingService::managementRequest(const std::string& method, const std::string& path,
                                              const std::optional<Json>& body) {
    State snapshot = store_->snapshot();
    requireSignedIn(snapshot);
    if (*snapshot.accessTokenExpiresAt <= nowSeconds() + REFRESH_MARGIN_SECONDS) {
        refresh(snapshot);
        // send takes issuer and token from the state it is handed, so the old copy would still
        // carry the old token.
        snapshot = store_->snapshot();
        requireSignedIn(snapshot);
    }
    // Written out once, so the second try sends the same bytes as the first.
    const std::optional<std::string> text = body ? std::optional<std::string>(body->dump()) : std::nullopt;
    const auto send = [&](const State& state) {
        const Uri target = Uri::parse(IssuerOrigin::resolve(Uri::parse(*state.issuer), path));
        return jsonRequestWithin(target, method, {{"Authorization", "Bearer " + *state.accessToken}}, text,
                                 requestTimeout_);
    };
    try {
        return send(snapshot);
    } catch (const HttpFailure& failure) {
        // Other statuses go to the caller, which createOrRecover needs in order to see a 409. A
        // time-out is no HttpFailure and passes this handler by.
        if (failure.statusCode() != UNAUTHORISED_STATUS) throw;
    }
    refresh(snapshot);
    const State refreshed = store_->snapshot();
    requireSignedIn(refreshed);
    // Outside the try block, so a second 401 reaches the caller and does not start another round.
    return send(refreshed);
}

std::vector<Json> NodeOnboardingService::workspaces() {
    std::lock_guard lock(mutex_);
    const Json answer = managementRequest("GET", "/api/v1/workspaces", std::nullopt);
    if (!answer.is_array()) throw platform::IllegalStateException("Workspace API returned an invalid response");
    std::vector<Json> result;
    for (const Json& element : answer) {
        if (!element.is_object()) continue;
        const auto canManage = element.find("canManage");
        // Only the JSON value true counts; the text "true" or a missing member leaves the
        // workspace out.
        if (canManage == element.end() || !canManage->is_boolean() || !canManage->get<bool>()) continue;
        Json entry = Json::object();
        entry["id"] = required(element, "id");
        entry["name"] = required(element, "name");
        const auto role = element.find("role");
        // Missing or null becomes empty text, a text stays as it is, and another type is shown as
        // its JSON: 3 becomes "3".
        entry["role"] = role == element.end() || role->is_null() ? std::string()
                        : role->is_string()                      ? role->get<std::string>()
                                                                 : role->dump();
        entry["canManage"] = true;
        result.push_back(std::move(entry));
    }
    return result;
}

// Provisions with one name for node and service, in the workspace stored for the sign-in, if it is
// still listed as manageable, or else in the sole one listed. With several listed and no match it
// refuses rather than pick one.
void NodeOnboardingService::provisionForSignedInWorkspace(const std::optional<std::string>& serviceName,
                                                          const std::optional<std::string>& description) {
    // workspaces and provisionProxyIn lock mutex_ again on this thread, so it must be a recursive
    // mutex.
    std::lock_guard lock(mutex_);
    try {
        if (Utils::isBlank(serviceName)) throw platform::IllegalArgumentException("Service name is required");
        const std::vector<Json> listed = workspaces();
        const std::optional<std::string> storedId = store_->snapshot().workspaceId;
        // Points into listed, which therefore must stay unchanged until the provisioning call
        // below has read id and name.
        const Json* chosen = nullptr;
        for (const Json& workspace : listed) {
            if (storedId && workspace.at("id").get<std::string>() == *storedId) {
                chosen = &workspace;
                break;
            }
        }
        if (chosen == nullptr && listed.size() == 1) chosen = &listed.front();
        if (chosen == nullptr)
            throw platform::IllegalStateException("The Pellix sign-in did not identify a single manageable workspace");
        const std::string name(Utils::trim(*serviceName));
        provisionProxyIn(chosen->at("id").get<std::string>(), chosen->at("name").get<std::string>(), name, name,
                         description);
    } catch (const std::exception& failure) {
        // Stores the failure for the status, then rethrows the same exception with its type
        // intact. The blank name is tested inside the try block, so it is recorded as well.
        recordFailure(failure);
        throw;
    }
}

void NodeOnboardingService::provisionProxy(const std::string& workspaceId, const std::string& nodeName,
                                           const std::string& serviceName,
                                           const std::optional<std::string>& description) {
    std::lock_guard lock(mutex_);
    try {
        // No workspace name is known here; the store update in provisionProxyIn decides whether
        // the stored one may stay.
        provisionProxyIn(workspaceId, std::nullopt, nodeName, serviceName, description);
    } catch (const std::exception& failure) {
        recordFailure(failure);
        throw;
    }
}

// Runs in a fixed order: host key, node, service, one store update with the results, link start,
// completion. The service names its node, so the node must exist first. A failure before that
// update leaves only the chosen ids stored, and a repeat starts again from those. Recording the
// failure is left to the two callers.
void NodeOnboardingService::provisionProxyIn(const std::string& workspaceId,
                                             const std::optional<std::string>& workspaceName,
                                             const std::string& nodeName, const std::string& serviceName,
                                             const std::optional<std::string>& description) {
    std::lock_guard lock(mutex_);
    if (Utils::isBlank(workspaceId) || Utils::isBlank(nodeName) || Utils::isBlank(serviceName))
        throw platform::IllegalArgumentException("Workspace and names are required");
    // Loaded from the same file on a repeat, so the node presents the same host key for the same
    // node id.
    const auto identity =
        pellix::callback::PersistentHostIdentity::loadOrCreate(store_->directory() / HOST_KEY_FILE_NAME);

    // The ids are the node's own and saved before the first request, so a repeated provisioning
    // sends the same ones and the server's recover path finds what the first attempt created.
    store_->update([](State& s) {
        // Set only when absent: a new id on a repeat would miss the node created before.
        if (!s.nodeId) s.nodeId = common::util::Uuid::randomV4();
    });
    const State beforeNode = store_->snapshot();
    Json nodeBody = Json::object();
    nodeBody["nodeId"] = *beforeNode.nodeId;
    nodeBody["name"] = nodeName;
    nodeBody["hostFingerprint"] = identity->hostFingerprint();
    nodeBody["hostPublicKey"] = identity->hostPublicKey();
    const Json nodeAnswer = createOrRecover(workspacePath(workspaceId, "/nodes"),
                                            workspacePath(workspaceId, "/nodes/recover"), nodeBody, beforeNode.nodeId);
    const std::string nodeId = required(requiredNode(nodeAnswer, "node"), "id");
    // The answer must name the id that was sent; another one would tie the service and the stored
    // state to a foreign node.
    if (nodeId != *beforeNode.nodeId)
        throw platform::IllegalStateException("Pellix returned an unexpected node identifier");
    const std::string callbackHost = required(nodeAnswer, "callbackHost");
    const std::int32_t callbackPort = PellixJson::integer(nodeAnswer, "callbackPort");
    const std::string cloudPublicKey = required(nodeAnswer, "cloudPublicKey");
    // 0 and 65536 are both refused, and this happens before the service is created.
    if (callbackPort < 1 || callbackPort > 65535)
        throw platform::IllegalStateException("Pellix returned an invalid callback endpoint");

    store_->update([](State& s) {
        if (!s.serviceId) s.serviceId = common::util::Uuid::randomV4();
    });
    const State beforeService = store_->snapshot();
    Json serviceBody = Json::object();
    serviceBody["serviceId"] = *beforeService.serviceId;
    serviceBody["name"] = serviceName;
    serviceBody["description"] = description.value_or("");
    serviceBody["nodeId"] = nodeId;
    // The host is loopback, so the address holds only on the node's own machine; port and path are
    // those of its MCP endpoint.
    serviceBody["endpoint"] = Json{{"host", ENDPOINT_HOST}, {"port", mcpPort_}, {"path", mcpEndpointPath_}};
    const Json serviceAnswer =
        createOrRecover(workspacePath(workspaceId, "/services"), workspacePath(workspaceId, "/services/recover"),
                        serviceBody, beforeService.serviceId);
    const std::string serviceId = required(requiredNode(serviceAnswer, "service"), "id");
    if (serviceId != *beforeService.serviceId)
        throw platform::IllegalStateException("Pellix returned an unexpected service identifier");
    const std::string credential = required(serviceAnswer, "remoteMcpBearerCredential");

    // Written in one update after both answers have passed their checks, so the stored state does
    // not mix results of two attempts.
    store_->update([&](State& s) {
        // A name the caller did not give stays only while it still belongs to the stored workspace.
        if (workspaceName)
            s.workspaceName = workspaceName;
        else if (s.workspaceId != workspaceId)
            s.workspaceName.reset();
        // Must follow the comparison above: set earlier, the ids would always agree and the old
        // workspace's name would stay.
        s.workspaceId = workspaceId;
        s.nodeName = nodeName;
        s.serviceName = serviceName;
        s.serviceDescription = description;
        s.nodeId = nodeId;
        s.serviceId = serviceId;
        s.callbackHost = callbackHost;
        s.callbackPort = callbackPort;
        s.cloudPublicKey = cloudPublicKey;
        s.remoteMcpBearerCredential = credential;
        // Only the file name is stored, though the key was opened below the store's directory; a
        // reader has to join the two.
        s.hostIdentityPath = HOST_KEY_FILE_NAME;
        // An earlier attempt's failure no longer describes the node; a failing link start
        // records its own below.
        s.lastError.reset();
    });

    // Looked up after the update, so without a starter the call fails but the provisioned values
    // stay stored.
    const CallbackStarter starter = callbackStarter();
    if (!starter) throw platform::IllegalStateException("Callback starter is unavailable");
    const auto configuration = callbackConfiguration();
    // Absent only while the Pellix capability is not chosen: there is no link to start then.
    if (!configuration) throw platform::IllegalStateException("Proxy onboarding is not fully provisioned");
    // Blocks while the node runtime waits up to 20 seconds for the proxy to authenticate; a link
    // that comes up later completes onboarding through the runtime's own call of completeIfReady.
    starter(*configuration);
    completeIfReady();
}

Json NodeOnboardingService::createOrRecover(const std::string& createPath, const std::string& recoverPath,
                                            const Json& body, const std::optional<std::string>& existingId) {
    try {
        return managementRequest("POST", createPath, body);
    } catch (const HttpFailure& failure) {
        // A 409 leads on to the recover request; other statuses are final. HttpFailure is itself
        // an IOException, so this handler must stay ahead of the next one, or a 403 too would end
        // in a recover.
        if (failure.statusCode() != CONFLICT_STATUS) throw;
    } catch (const platform::IOException&) {
        // No answer, a time-out or an oversized answer: the create may have happened, so ask for
        // the object by the node's own id instead of creating another.
    }
    Json recover = body;
    // The path's ending picks the member: "/nodes" sets "nodeId", a services path sets "serviceId"
    // and leaves the "nodeId" of the owning node in the body.
    if (existingId) recover[createPath.ends_with("/nodes") ? "nodeId" : "serviceId"] = *existingId;
    // Not guarded again: a failure of the recover request goes to the caller.
    return managementRequest("POST", recoverPath, recover);
}

std::string NodeOnboardingService::encodePath(std::string_view text) {
    const std::string encoded = common::util::formEncode(text);
    std::string result;
    result.reserve(encoded.size());
    for (const char c : encoded) {
        // Form encoding writes a space as "+", which in a path would be a literal plus. A real
        // plus is already "%2B" by now, so "a b+c" becomes "a%20b%2Bc".
        if (c == '+')
            result += "%20";
        else
            result += c;
    }
    return result;
}

}  // namespace mcpcov::nodeonboarding
