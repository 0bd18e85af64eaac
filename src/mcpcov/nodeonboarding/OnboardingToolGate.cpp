/*
 * Answers the three steps of a gated tool call from the onboarding state. Each step gets that
 * state from reading, which either takes the snapshot the previous step left in a thread-local
 * slot or asks the service for a new one. The Covrel delegate is reached only when it exists and
 * the snapshot has Covrel chosen. A call's steps must run on one thread in the order
 * enforcesCommandBoundary, verify, completed to share a snapshot.
 */
#include "mcpcov/nodeonboarding/OnboardingToolGate.h"

#include <utility>

#include "mcpcov/covrel/CovrelToolGate.h"
#include "platform/Errors.h"

namespace mcpcov::nodeonboarding {
namespace {

// The onboarding state one call on this thread read first, with its gate and how far the call got.
struct CallReading {
    // Compared by address and never dereferenced, so a slot filled by another gate on this thread
    // does not match.
    const void* gate = nullptr;
    int step = 0;
    NodeOnboardingService::GateState state;
};
thread_local std::optional<CallReading> callReading;

}  // namespace

OnboardingToolGate::OnboardingToolGate(std::shared_ptr<covrel::CovrelToolGate> delegate, StateCheck state)
    : delegate_(std::move(delegate)), state_(std::move(state)) {
    if (!state_) throw platform::NullPointerException("state");
}

NodeOnboardingService::GateState OnboardingToolGate::reading(Step expected, std::optional<Step> next) const {
    NodeOnboardingService::GateState state;
    if (callReading && callReading->gate == this && callReading->step == static_cast<int>(expected)) {
        state = callReading->state;
    } else {
        // Cleared before state_ runs: if the read throws, no older snapshot stays behind for a
        // later step on this thread.
        callReading.reset();
        state = state_();
    }
    if (next) {
        callReading = CallReading{this, static_cast<int>(*next), state};
    } else {
        callReading.reset();
    }
    return state;
}

void OnboardingToolGate::verifyReady(const NodeOnboardingService::GateState& state) {
    if (!state.completed) throw mcp::support::ToolPermissionDenied(std::string(INCOMPLETE_TEXT));
}

bool OnboardingToolGate::enforcesCommandBoundary() const {
    // The first step of a call: its reading starts here, whatever an earlier call left behind.
    callReading.reset();
    // After the reset this reads afresh and leaves the slot at BOUNDARY, the step verify expects.
    NodeOnboardingService::GateState state = reading(Step::BOUNDARY, Step::BOUNDARY);
    return delegate_ && state.covrel;
}

std::optional<std::string> OnboardingToolGate::verify(const mcp::support::GatedTool& tool, const Json& arguments) {
    return verify(tool, arguments, std::nullopt);
}

std::optional<std::string> OnboardingToolGate::verify(const mcp::support::GatedTool& tool, const Json& arguments,
                                                      const std::optional<mcp::support::ExecutionContext>& context) {
    NodeOnboardingService::GateState state = reading(Step::BOUNDARY, Step::VERIFIED);
    // The slot is already at VERIFIED when this throws, so a completed report for the refused call
    // would still see the same snapshot.
    verifyReady(state);
    if (!delegate_ || !state.covrel) return std::nullopt;
    return delegate_->verify(tool, arguments, context);
}

void OnboardingToolGate::completed(const mcp::support::GatedTool& tool, const Json& arguments,
                                   const mcp::framework::CallToolResult* result, mcp::support::Timestamp started,
                                   mcp::support::Timestamp finished) {
    // Passing no next step empties the slot, which keeps this snapshot from reaching the thread's
    // next call.
    NodeOnboardingService::GateState state = reading(Step::VERIFIED, std::nullopt);
    if (delegate_ && state.covrel) delegate_->completed(tool, arguments, result, started, finished);
}

std::shared_ptr<OnboardingToolGate> NodeOnboardingService::gated(std::shared_ptr<covrel::CovrelToolGate> covrelGate) {
    return std::make_shared<OnboardingToolGate>(std::move(covrelGate), [this] { return gateState(); });
}

}  // namespace mcpcov::nodeonboarding
