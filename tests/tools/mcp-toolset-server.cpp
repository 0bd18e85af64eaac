// The tool set on our MCP framework over standard input and output, for the MCP SDK client's
// tests: every built-in tool with its schema, the handles resource and get_version. Options:
// "--destructive-policy VALUE" (prompt unless "allow"), "--state-dir DIR" for the update
// check's cache (which never talks to the network here) and "--fernwick-dir DIR" for the
// Fernwick device store (the user's default store when not given; tests always give one). The
// Fernwick server's CA file comes from MCP_FERNWICK_CA_FILE, as in the program.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "artifactversion/ArtifactVersion.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/SshContext.h"
#include "client/SshClientContext.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/framework/StdioTransport.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/support/ToolGate.h"
#include "mcp/support/UpdateService.h"
#include "mcp/toolset/McpToolset.h"
#include "platform/Console.h"
#include "platform/Thread.h"
#include "support/SshEngineStop.h"

using namespace mcp;

int main(int argc, char** argv) {
    std::optional<std::string> policy;
    std::filesystem::path stateDir = std::filesystem::temp_directory_path() / "tolvane-mcp-toolset-server";
    std::optional<std::filesystem::path> fernwickDir;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--destructive-policy") policy = argv[i + 1];
        if (option == "--state-dir") stateDir = argv[i + 1];
        if (option == "--fernwick-dir") fernwickDir = argv[i + 1];
    }
    try {
        std::string version = artifactversion::ArtifactVersion::getVersion("*", "com.orvessa", "tolvane-ssh-mcp");
        support::HandleRegistry registry;
        support::SimpleToolGate gate = support::SimpleToolGate::fromCli(policy);
        support::UpdateService updates(version, stateDir);
        updates.start(false);
        std::shared_ptr<mcp::fernwick::AbstractDeviceStore> store;
        if (fernwickDir)
            store = std::make_shared<mcp::fernwick::FernwickDeviceStore>(
                *fernwickDir, std::string(mcp::fernwick::FernwickDeviceStore::KEYSTORE_FILE));
        else
            store = mcp::fernwick::FernwickDeviceStore::defaultStore();
        mcp::fernwick::FernwickService fernwickService(store);
        framework::McpServer server({"tolvane-mcp", version}, "A test server carrying the whole tool set.");
        toolset::McpToolset::registerTools(server, registry, gate, fernwickService, updates, false, true);
        framework::StdioTransport(server).run();
        registry.close();
        updates.close();
        test_support::stopTheSshEngine();
    } catch (const std::exception& e) {
        platform::writeStderr(std::string("mcp-toolset-server: ") + e.what() + "\n");
        return 1;
    }
    return 0;
}
