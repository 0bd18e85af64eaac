// The onboarding side of the node runtime: the gate in front of the tool calls and the setup
// pages on the HTTP server.
#include "mcp/http/HttpServer.h"
#include "mcpcov/covrel/CovrelToolGate.h"
#include "mcpcov/node/McpNodeRuntime.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"
#include "mcpcov/nodeonboarding/OnboardingToolGate.h"
#include "mcpcov/setup/NodeOnboardingServlet.h"
#include "platform/Errors.h"

namespace mcpcov::node {

std::shared_ptr<mcp::support::ToolGate> McpNodeRuntime::onboardingGate(
    const std::shared_ptr<mcp::support::ToolGate>& gate) {
    // The onboarding gate hands the calls it lets through to a Covrel gate only; anything else
    // would be dropped without a word.
    std::shared_ptr<covrel::CovrelToolGate> covrelGate = std::dynamic_pointer_cast<covrel::CovrelToolGate>(gate);
    if (gate && !covrelGate)
        throw platform::IllegalArgumentException("First-run onboarding takes the Covrel gate or none");
    return onboardingService_->gated(std::move(covrelGate));
}

void McpNodeRuntime::installSetupHandler(mcp::http::HttpServer& server) {
    // The servlet keeps the setup sessions; their cookie ("TOLVANE_NODE_SETUP", Path=/setup,
    // HttpOnly, SameSite=Lax) is Secure exactly when the service's setup origin is https. It takes
    // every path the MCP runtime's own routes leave, "/setup", "/setup/*" and "/" among them.
    servlet_ = std::make_shared<setup::NodeOnboardingServlet>(*onboardingService_, onboardingService_->origin(),
                                                              containerLocal_);
    // The link's connections arrive from loopback like the operator's browser; a listener of
    // their own tells them apart, and the setup pages are not found there.
    linkPort_.store(server.bind("127.0.0.1", 0));
    servlet_->refuseLocalPort(linkPort_.load());
    servlet_->mount(server);
}

}  // namespace mcpcov::node
