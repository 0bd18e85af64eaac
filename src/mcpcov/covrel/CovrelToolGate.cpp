/*
 * Turns a tool call into a question to Covrel and the answer into a pass, a confirmation text or a
 * ToolPermissionDenied. verify sends ssh_connect to the connection assessment and command-carrying
 * calls to the execution assessment; a std::exception from either assessment ends as a denial.
 * After an allowed execution it leaves the execution id in a per-thread slot, which completed
 * empties and passes with the outcome to the OutcomeReporter. The static helpers keep no state:
 * they read the command, session and context for the request, and the result for the report.
 */
#include "mcpcov/covrel/CovrelToolGate.h"

#include <utility>

#include "common/util/Utils.h"
#include "common/util/Uuid.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/SshTools.h"
#include "platform/Errors.h"

namespace mcpcov::covrel {
namespace {

using common::util::Utils;
using mcp::support::ExecutionContext;
using mcp::support::ToolPermissionDenied;
using H = mcp::toolset::McpToolsetHelpers;

// The execution verify allowed on this thread and completed has not yet taken, with its gate.
struct PendingExecution {
    // Serves as an identity: completed compares it with its own address and does not dereference
    // it.
    const CovrelToolGate* gate = nullptr;
    std::string executionId;
};
// The slot is shared by every gate used on the thread, hence the gate pointer in it; being
// thread-local, it needs no lock.
thread_local std::optional<PendingExecution> pendingExecution;

// Falls back to the exception's type name, so a denial does not end in an empty reason.
std::string safeMessage(const std::exception& e) {
    const std::string message = e.what();
    return Utils::isBlank(message) ? platform::typeName(e) : message;
}

// Changes ASCII a to z and leaves other bytes alone, so matching a decision does not depend on the
// locale.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return upper(a) == upper(b);
}

// The value when it is a text that is not blank.
std::optional<std::string> presentText(const Json& arguments, const char* key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    // Values are not converted: {"command": 5} reads as absent, which verify refuses for ssh_exec
    // and passes for the other command tools.
    if (it == arguments.end() || !it->is_string() || Utils::isBlank(it->get<std::string>())) return std::nullopt;
    return it->get<std::string>();
}

// The single table of command-carrying tools and the argument that holds the command; null means
// the tool carries none, and verify then passes the call unassessed. A new tool that runs commands
// must match a rule here. The underscore may serve both tests: "expect_execute" starts with
// "expect_" and ends with "_execute".
const char* commandArgument(std::string_view toolName) {
    if (toolName == "ssh_exec") return "command";
    if (toolName == "shell_write") return "data";
    if (toolName == "shell_open") return "command";
    if (toolName.starts_with("expect_") &&
        (toolName.ends_with("_execute") || toolName.ends_with("_execute_with_output") ||
         toolName.ends_with("_execute_with_exit_code") || toolName.ends_with("_execute_command") ||
         toolName == "expect_su" || toolName == "expect_sudo"))
        return "cmd";
    return nullptr;
}

// std::string::size counts bytes, so a two-byte UTF-8 character adds 2; a missing or non-text
// member counts 0.
std::int64_t utf8Length(const Json& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_string() ? static_cast<std::int64_t>(it->get_ref<const std::string&>().size()) : 0;
}

}  // namespace

CovrelToolGate::CovrelToolGate(mcp::fernwick::FernwickService& fernwick)
    : CovrelToolGate(fernwick, nullptr, [] { return Instant(std::chrono::system_clock::now()); }) {}

CovrelToolGate::CovrelToolGate(mcp::fernwick::FernwickService& fernwick, std::shared_ptr<OutcomeReporter> reporter,
                               Now now)
    : fernwick_(fernwick), covrel_(fernwick.getExtension<CovrelService>()), now_(std::move(now)) {
    // Checked at construction, so verify can use covrel_ without testing it.
    if (!covrel_) throw platform::IllegalStateException("Covrel Service extension not found");
    if (!now_) throw platform::NullPointerException("now");
    if (reporter) {
        reporter_ = std::move(reporter);
    } else {
        // The reporter's callback holds the service weakly, so a queued report does not extend its
        // life. Once the service is gone the callback returns normally, and the reporter takes the
        // report as delivered.
        std::weak_ptr<CovrelService> service = covrel_;
        reporter_ = std::make_shared<OutcomeReporter>([service](const std::string& id, const ExecutionOutcome& o) {
            if (auto covrel = service.lock()) covrel->reportExecutionResult(id, o);
        });
    }
}

// Without a context the session identifier comes from the handles in the arguments and the context
// payload is an empty object.
std::optional<std::string> CovrelToolGate::verify(const mcp::support::GatedTool& tool, const Json& arguments) {
    return verify(tool, arguments, std::nullopt);
}

std::optional<std::string> CovrelToolGate::verify(const mcp::support::GatedTool& tool, const Json& arguments,
                                                  const std::optional<ExecutionContext>& context) {
    // Cleared before anything can return or throw: an id left by an earlier call whose completed
    // did not run would otherwise be reported with this call's outcome.
    pendingExecution.reset();
    const std::string_view name = tool.toolName();
    if (name == "ssh_connect") return verifyConnection(arguments);

    const std::optional<std::string> command = extractCommand(name, arguments);
    if (!command) {
        if (requiresCommand(name))
            throw ToolPermissionDenied("Covrel requires a command for " + std::string(name) + "; execution denied.");
        return std::nullopt;
    }
    ExecutionAssessmentResult assessment;
    try {
        const std::string sessionId = sessionIdentifier(name, arguments, context);
        assessment = covrel_->assessExecution(sessionId, *command, contextPayload(context));
    } catch (const std::exception& e) {
        // Network failures, refused replies and missing configuration all arrive here as
        // exceptions, so an unreachable service blocks the command instead of letting it through.
        throw ToolPermissionDenied("Covrel verification failed; execution denied: " + safeMessage(e));
    }
    // Kept outside the try block: its own denials would otherwise be caught and reworded as a
    // failed verification.
    enforceExecutionAssessment(assessment);
    // Reached only when enforcement did not throw, so a denied command leaves no id behind and
    // nothing is reported for it.
    pendingExecution = PendingExecution{this, assessment.executionId};
    return std::nullopt;
}

std::optional<std::string> CovrelToolGate::verifyConnection(const Json& arguments) {
    // Built before the try block, so a missing host or username surfaces as the argument error
    // "host is required" and not as a denial by Covrel.
    const ConnectionAssessmentRequest request = connectionAssessmentRequest(arguments);
    ConnectionAssessmentResult assessment;
    try {
        assessment = covrel_->assessConnection(request);
    } catch (const std::exception& e) {
        throw ToolPermissionDenied("Covrel connection verification failed; connection denied: " + safeMessage(e));
    }
    // Only a JSON boolean counts here; the text "true" leaves the call unconfirmed.
    const bool confirmed = arguments.is_object() && arguments.contains("confirm") &&
                           arguments.at("confirm").is_boolean() && arguments.at("confirm").get<bool>();
    const std::string decision = upper(assessment.decision);
    if (decision == "ALLOW") return std::nullopt;
    // The flag is looked at only for this decision, and the repeated call has been assessed afresh
    // by now, so "confirm": true cannot override a DENY. A returned text asks for confirmation;
    // nullopt lets the connection proceed.
    if (decision == "REQUIRE_CONFIRMATION") {
        if (confirmed) return std::nullopt;
        return "Covrel requires confirmation: " + assessment.reason;
    }
    if (decision == "DENY") throw ToolPermissionDenied("Connection denied by Covrel: " + assessment.reason);
    throw ToolPermissionDenied("Covrel returned an invalid connection decision; connection denied: " +
                               assessment.decision);
}

// Returns normally for one case alone: ALLOW with an expiry still ahead and a complete analysis.
// Everything else throws, including an empty or unknown decision.
void CovrelToolGate::enforceExecutionAssessment(const ExecutionAssessmentResult& assessment) const {
    const std::string decision = upper(assessment.decision);
    if (decision == "ALLOW") {
        // The expiry must lie strictly after now: an ALLOW that expires at 12:00:00Z is refused at
        // exactly 12:00:00Z, as is one without an expiry.
        if (!assessment.expiresAt || !(*assessment.expiresAt > now_()))
            throw ToolPermissionDenied("Covrel authorization is missing or expired.");
        if (!equalsIgnoreCase(assessment.analysisStatus, "COMPLETE"))
            throw ToolPermissionDenied("Covrel returned incomplete ALLOW; execution denied.");
        return;
    }
    // These refusals carry Covrel's reason; an unrecognised decision falls to the last throw,
    // which names the decision itself.
    if (decision == "DENY" || decision == "INSPECTION_REQUIRED" || decision == "UNRESOLVED")
        throw ToolPermissionDenied("Command denied by Covrel (" + assessment.decision + "): " + assessment.reason);
    throw ToolPermissionDenied("Covrel returned an invalid execution decision; execution denied: " +
                               assessment.decision);
}

void CovrelToolGate::completed(const mcp::support::GatedTool&, const Json&,
                               const mcp::framework::CallToolResult* result, mcp::support::Timestamp started,
                               mcp::support::Timestamp finished) {
    // Taking the id empties the slot first, so a second completed on this thread cannot report the
    // same execution again.
    std::optional<PendingExecution> pending = std::exchange(pendingExecution, std::nullopt);
    // The slot is empty for connections, unassessed tools and denied commands; an id left by
    // another gate is dropped, not reported.
    if (!pending || pending->gate != this) return;
    // The result of submit is ignored: a full queue loses the report, not the finished tool call.
    reporter_->submit(pending->executionId, outcome(result, started, finished));
}

bool CovrelToolGate::carriesCommand(std::string_view toolName) {
    return commandArgument(toolName) != nullptr;
}

std::optional<std::string> CovrelToolGate::extractCommand(std::string_view toolName, const Json& arguments) {
    const char* argument = commandArgument(toolName);
    if (argument == nullptr) return std::nullopt;
    return presentText(arguments, argument);
}

std::string CovrelToolGate::sessionIdentifier(std::string_view toolName, const Json& arguments,
                                              const std::optional<ExecutionContext>& context) {
    // The context's session wins; otherwise the first handle present is used, in this order.
    // ssh_exec with "sshHandle": "h1" gives "ssh_exec:h1", and since the tool name is part of it,
    // another tool on the same handle gets another identifier.
    if (context && !context->sessionId.empty()) return context->sessionId;
    for (const char* key : {"expectShellHandle", "shellHandle", "sshHandle"})
        if (auto handle = presentText(arguments, key)) return std::string(toolName) + ":" + *handle;
    return std::string(toolName) + ":unbound";
}

Json CovrelToolGate::contextPayload(const std::optional<ExecutionContext>& context) {
    Json payload = Json::object();
    // A missing context gives {}. With one, blank texts and a port of 0 or less are left out,
    // while privilegeChain and persistentShell are written even when empty or false.
    if (!context) return payload;
    if (Utils::isNotBlank(context->operatingSystem)) payload["operatingSystem"] = *context->operatingSystem;
    if (Utils::isNotBlank(context->targetHost)) payload["targetHost"] = *context->targetHost;
    if (context->targetPort > 0) payload["targetPort"] = context->targetPort;
    if (Utils::isNotBlank(context->identity)) payload["identity"] = *context->identity;
    payload["privilegeChain"] = context->privilegeChain;
    payload["persistentShell"] = context->persistentShell;
    return payload;
}

ExecutionOutcome CovrelToolGate::outcome(const mcp::framework::CallToolResult* result, mcp::support::Timestamp started,
                                         mcp::support::Timestamp finished) {
    ExecutionOutcome outcome;
    outcome.reportId = common::util::Uuid::randomV4();
    outcome.startedAt = Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()));
    outcome.completedAt = Instant(std::chrono::duration_cast<std::chrono::nanoseconds>(finished.time_since_epoch()));
    // No result means the handler failed, and the command may or may not have run, so the status
    // claims neither success nor failure.
    if (result == nullptr) {
        outcome.status = "OUTCOME_UNKNOWN";
        outcome.errorCategory = "executor_failure";
        return outcome;
    }
    // Falling back to an empty object lets the lookups below run unconditionally and yield no exit
    // code and zero bytes.
    const Json map = result->structuredContent && result->structuredContent->is_object() ? *result->structuredContent
                                                                                         : Json::object();
    if (auto it = map.find("exitCode"); it != map.end() && it->is_number()) {
        // A code that arrives as a floating-point number, such as 1.0, is cut to the integer 1.
        if (it->is_number_float())
            outcome.exitCode = static_cast<std::int32_t>(it->get<double>());
        else
            outcome.exitCode = static_cast<std::int32_t>(it->get<std::int64_t>());
    }
    // The two member names are added together, so a result that has just one of them is counted in
    // full.
    outcome.stdoutBytes = utf8Length(map, "stdout") + utf8Length(map, "output");
    outcome.stderrBytes = utf8Length(map, "stderr");
    const bool error = result->isError;
    // The exit code is tested first: without one the status stays unknown even when isError is
    // set, and the error shows in errorCategory alone. Exit code 0 with isError gives FAILED.
    if (!outcome.exitCode)
        outcome.status = "OUTCOME_UNKNOWN";
    else if (*outcome.exitCode != 0 || error)
        outcome.status = "FAILED";
    else
        outcome.status = "SUCCEEDED";
    if (error) outcome.errorCategory = "tool_error";
    return outcome;
}

ConnectionAssessmentRequest CovrelToolGate::connectionAssessmentRequest(const Json& arguments) {
    // The handler's own readers, so what is assessed is what ssh_connect will open.
    auto required = [&arguments](const char* key) {
        auto value = H::stringArg(arguments, key, false);
        if (!value || Utils::isBlank(*value))
            throw platform::IllegalArgumentException(std::string(key) + " is required");
        return *value;
    };
    ConnectionAssessmentRequest request;
    // The wish and the fact are kept apart: with fernwickEnabled true but the server not
    // registered, fernwickRequested is true and fernwickUsed false.
    request.fernwickRequested = H::boolArg(arguments, "fernwickEnabled", true);
    request.fernwickUsed =
        request.fernwickRequested && fernwick_.isRegistered(H::stringArg(arguments, "fernwickServer", false));
    request.host = required("host");
    request.port = mcp::toolset::sshConnectPort(arguments);
    request.username = required("username");
    // Only the presence of a password enters the request, not its text.
    const bool password = H::stringArg(arguments, "password", false).has_value();
    request.passwordAuthentication = password;
    request.privateKeyPath = H::stringArg(arguments, "privateKeyPath", false);
    // Needs a password as well: the flag alone leaves this method false.
    request.keyboardInteractiveAuthentication = H::boolArg(arguments, "keyboardInteractivePassword", false) && password;
    request.fallbackAuthentication = H::boolArg(arguments, "fallbackAuthentication", true);
    return request;
}

}  // namespace mcpcov::covrel
