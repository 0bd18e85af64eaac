#include "mcp/http/HttpServer.h"
#include "mcpcov/node/McpNodeRuntime.h"
#include "platform/Errors.h"

namespace mcpcov::node {

// TODO: the onboarding gate and the setup pages are not in this tree yet.
std::shared_ptr<mcp::support::ToolGate> McpNodeRuntime::onboardingGate(const std::shared_ptr<mcp::support::ToolGate>&) {
    throw platform::UnsupportedOperationException("First-run onboarding is not available in this build");
}

void McpNodeRuntime::installSetupHandler(mcp::http::HttpServer&) {
    throw platform::UnsupportedOperationException("First-run onboarding is not available in this build");
}

}  // namespace mcpcov::node
