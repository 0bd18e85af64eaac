// The tool set with the Covrel gate and the Covrel tools on our MCP framework over standard input
// and output, for the MCP SDK client's tests of command assessment. Options: "--state-dir DIR"
// (the update check's cache), "--fernwick-dir DIR" and "--covrel-dir DIR" (the device stores),
// "--assessment-timeout-ms N" (the execution exchanges' time-out) and "--no-covrel" (every call
// allowed, as with Covrel switched off). The servers' CA file comes from MCP_FERNWICK_CA_FILE; the
// library's warnings go to standard error.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "artifactversion/ArtifactVersion.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/framework/StdioTransport.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/support/ToolGate.h"
#include "mcp/support/UpdateService.h"
#include "mcp/toolset/McpToolset.h"
#include "mcpcov/covrel/CovrelMcpToolsetExtensions.h"
#include "mcpcov/covrel/CovrelService.h"
#include "mcpcov/covrel/CovrelToolGate.h"
#include "platform/Console.h"
#include "platform/Properties.h"
#include "support/SshEngineStop.h"

using namespace mcp;

int main(int argc, char** argv) {
    std::filesystem::path stateDir = std::filesystem::temp_directory_path() / "tolvane-mcp-covrel-server";
    std::filesystem::path fernwickDir = stateDir / "fernwick";
    std::filesystem::path covrelDir = stateDir / "covrel";
    mcpcov::covrel::CovrelService::Settings settings;
    bool covrel = true;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--no-covrel") {
            covrel = false;
            continue;
        }
        if (i + 1 >= argc) break;
        std::string value = argv[++i];
        if (option == "--state-dir") stateDir = value;
        if (option == "--fernwick-dir") fernwickDir = value;
        if (option == "--covrel-dir") covrelDir = value;
        if (option == "--assessment-timeout-ms") settings.executionTimeoutMillis = std::stoll(value);
    }
    // The library's warnings (a report that could not be delivered) on standard error, as in the program.
    platform::SystemProperties::set("tolvane.log.console", "true");
    platform::SystemProperties::set("tolvane.log.console.level", "WARN");
    try {
        mcpcov::covrel::CovrelService::install(covrelDir, settings);
        mcpcov::covrel::CovrelMcpToolsetExtensions::install();
        std::string version = artifactversion::ArtifactVersion::getVersion("*", "com.orvessa", "tolvane-ssh-mcp");
        support::HandleRegistry registry;
        support::UpdateService updates(version, stateDir);
        updates.start(false);
        mcp::fernwick::FernwickService fernwickService(std::make_shared<mcp::fernwick::FernwickDeviceStore>(
            fernwickDir, std::string(mcp::fernwick::FernwickDeviceStore::KEYSTORE_FILE)));
        std::unique_ptr<support::ToolGate> gate;
        if (covrel)
            gate = std::make_unique<mcpcov::covrel::CovrelToolGate>(fernwickService);
        else
            gate = std::make_unique<support::DumbToolGate>();
        framework::McpServer server({"tolvane-mcp", version}, "A test server with Covrel command assessment.");
        toolset::McpToolset::registerTools(server, registry, *gate, fernwickService, updates, false, true);
        framework::StdioTransport(server).run();
        registry.close();
        updates.close();
        gate.reset();
        test_support::stopTheSshEngine();
    } catch (const std::exception& e) {
        platform::writeStderr(std::string("mcp-covrel-server: ") + e.what() + "\n");
        return 1;
    }
    return 0;
}
