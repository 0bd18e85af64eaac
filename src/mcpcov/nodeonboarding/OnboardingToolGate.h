#pragma once
// The tool gate of a node with onboarding on: every gated tool call is refused until the
// onboarding state says complete; afterwards a call goes to the Covrel gate while the operator
// has chosen the Covrel assessment, and is allowed otherwise. The state is read anew for every
// call, so a choice made on the setup page counts from the next call on.
//
// One reading per call: the pipeline calls enforcesCommandBoundary, verify and completed of one
// call on the call's thread, and all three use the state read at the first of them (kept in a
// per-thread slot), so a capability change in between cannot let a call that Covrel assesses skip
// the command boundary, nor leave the Covrel gate without the completion report of a call it
// allowed. A verify or completed that comes without the step before it reads the state afresh.
//
// Threads: any number of calls at once; the gate takes no lock of its own (each reading is one
// snapshot under the state store's lock). A failure of the reading fails the call.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/support/ToolGate.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"

namespace mcpcov::covrel {
class CovrelToolGate;
}

namespace mcpcov::nodeonboarding {

class OnboardingToolGate : public mcp::support::ToolGate {
public:
    static constexpr std::string_view INCOMPLETE_TEXT = "Node onboarding is incomplete; tool execution is denied";

    // Reads the completion and Covrel flags of one fresh snapshot of the onboarding state.
    using StateCheck = std::function<NodeOnboardingService::GateState()>;

    // `delegate` null: the node runtime has no Covrel gate. Built by NodeOnboardingService::gated,
    // whose service must outlive the gate.
    OnboardingToolGate(std::shared_ptr<covrel::CovrelToolGate> delegate, StateCheck state);

    void completed(const mcp::support::GatedTool& tool, const Json& arguments,
                   const mcp::framework::CallToolResult* result, mcp::support::Timestamp started,
                   mcp::support::Timestamp finished) override;
    // True while Covrel assesses the calls: a delegate exists and Covrel is chosen.
    bool enforcesCommandBoundary() const override;
    std::optional<std::string> verify(const mcp::support::GatedTool& tool, const Json& arguments) override;
    // Refuses with ToolPermissionDenied INCOMPLETE_TEXT before completion; then the Covrel gate's
    // answer (its result or its refusal) while Covrel is chosen, else allows.
    std::optional<std::string> verify(const mcp::support::GatedTool& tool, const Json& arguments,
                                      const std::optional<mcp::support::ExecutionContext>& context) override;

    // The readiness guard of verify.
    static void verifyReady(const NodeOnboardingService::GateState& state);

    const std::shared_ptr<covrel::CovrelToolGate>& delegate() const noexcept { return delegate_; }

private:
    enum class Step { BOUNDARY, VERIFIED };
    // The reading of the current call when the slot holds this gate's at `step`, else a fresh one;
    // the slot then holds the reading at `next`.
    NodeOnboardingService::GateState reading(Step expected, std::optional<Step> next) const;

    std::shared_ptr<covrel::CovrelToolGate> delegate_;
    StateCheck state_;
};

}  // namespace mcpcov::nodeonboarding
