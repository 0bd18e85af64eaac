#pragma once
// The edition's tool gate: asks Covrel before every SSH connection (ssh_connect) and before every
// command a tool call carries, enforces the decision, and queues a report of the outcome of every
// execution it allowed.
//
// What is assessed: ssh_connect (host, port, user, authentication methods), ssh_exec's "command",
// shell_write's "data", shell_open's "command" and the "cmd" of the expect tools that run a
// command (expect_execute*, expect_su, expect_sudo). What is not: every other gated tool (SFTP,
// SCP, sockets, tunnels, reads, status and close tools) and a command-carrying call whose command
// is absent or blank (ssh_exec excepted, which is refused). A connection that Covrel asks to
// confirm is allowed when the same call comes again with "confirm": true; the agent gives that
// flag itself.
//
// The connection is assessed as the handler will open it: the gate reads the arguments with the
// tool set's own readers (a port "2222" is port 2222, a boolean "true" is true).
//
// Threads: verify, the handler and completed of one call run on one thread (the pipeline's rule),
// so the execution verify allowed is kept in a per-thread slot until completed takes it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/fernwick/FernwickService.h"
#include "mcp/support/ToolGate.h"
#include "mcpcov/covrel/CovrelService.h"
#include "mcpcov/covrel/OutcomeReporter.h"

namespace mcpcov::covrel {

class CovrelToolGate : public mcp::support::ToolGate {
public:
    using Now = std::function<Instant()>;

    // Finds the CovrelService among the Fernwick service's extensions; without one throws
    // platform::IllegalStateException "Covrel Service extension not found". Reports go through a
    // reporter of the gate's own.
    explicit CovrelToolGate(mcp::fernwick::FernwickService& fernwick);
    // `reporter` null: one of the gate's own; `now` is the clock an ALLOW's expiry is held against.
    CovrelToolGate(mcp::fernwick::FernwickService& fernwick, std::shared_ptr<OutcomeReporter> reporter, Now now);

    void completed(const mcp::support::GatedTool& tool, const Json& arguments,
                   const mcp::framework::CallToolResult* result, mcp::support::Timestamp started,
                   mcp::support::Timestamp finished) override;
    bool enforcesCommandBoundary() const override { return true; }
    std::optional<std::string> verify(const mcp::support::GatedTool& tool, const Json& arguments) override;
    std::optional<std::string> verify(const mcp::support::GatedTool& tool, const Json& arguments,
                                      const std::optional<mcp::support::ExecutionContext>& context) override;

    // The command a call carries: the tool's command argument when it is a text that is not blank.
    // `carriesCommand` tells whether the tool is one that carries commands at all.
    static std::optional<std::string> extractCommand(std::string_view toolName, const Json& arguments);
    static bool carriesCommand(std::string_view toolName);
    static bool requiresCommand(std::string_view toolName) { return toolName == "ssh_exec"; }
    static std::string sessionIdentifier(std::string_view toolName, const Json& arguments,
                                         const std::optional<mcp::support::ExecutionContext>& context);
    static Json contextPayload(const std::optional<mcp::support::ExecutionContext>& context);
    // What a finished call reports; `result` null when the handler failed.
    static ExecutionOutcome outcome(const mcp::framework::CallToolResult* result, mcp::support::Timestamp started,
                                    mcp::support::Timestamp finished);
    ConnectionAssessmentRequest connectionAssessmentRequest(const Json& arguments);

    OutcomeReporter& reporter() noexcept { return *reporter_; }

private:
    std::optional<std::string> verifyConnection(const Json& arguments);
    void enforceExecutionAssessment(const ExecutionAssessmentResult& assessment) const;

    mcp::fernwick::FernwickService& fernwick_;
    std::shared_ptr<CovrelService> covrel_;
    std::shared_ptr<OutcomeReporter> reporter_;
    Now now_;
};

}  // namespace mcpcov::covrel
