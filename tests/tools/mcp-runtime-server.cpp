// The MCP runtime in HTTP mode on 127.0.0.1, for the MCP SDK client's tests of the endpoint, its
// bearer filter and the OAuth server beside it. Options: "--port N" (0, the default, takes a free
// port), "--token T" (the static MCP token; none by default), "--issuer URL", "--state-dir DIR"
// (OAuth clients and the update check's cache) and "--fernwick-dir DIR" (the device store). Prints
// {"port":N} on one line once it serves, and stops when standard input closes. Update checks are
// off; the OAuth server reads MCP_OAUTH_TOKEN_TTL_SECONDS from the environment as usual.
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/SshContext.h"
#include "client/SshClientContext.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/runtime/McpRuntime.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/Thread.h"
#include "support/SshEngineStop.h"

using namespace mcp;

int main(int argc, char** argv) {
    int port = 0;
    std::optional<std::string> token;
    std::optional<std::string> issuer;
    std::filesystem::path stateDir = std::filesystem::temp_directory_path() / "tolvane-mcp-runtime-server";
    std::filesystem::path fernwickDir = stateDir / "fernwick";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        std::string value = argv[i + 1];
        if (option == "--port") port = std::stoi(value);
        if (option == "--token") token = value;
        if (option == "--issuer") issuer = value;
        if (option == "--state-dir") stateDir = value;
        if (option == "--fernwick-dir") fernwickDir = value;
    }
    try {
        auto store = std::make_shared<mcp::fernwick::FernwickDeviceStore>(
            fernwickDir, std::string(mcp::fernwick::FernwickDeviceStore::KEYSTORE_FILE));
        auto service = std::make_shared<mcp::fernwick::FernwickService>(store);
        {
            runtime::McpRuntime mcp(service, nullptr, runtime::Mode::HTTP, "127.0.0.1", port, "/mcp", token, false,
                                    issuer, stateDir, false);
            mcp.start();
            platform::writeStdout(nlohmann::json{{"port", mcp.boundPort()}}.dump() + "\n");
            char buffer[256];
            while (true) {
                std::optional<std::size_t> n = platform::readStdin(buffer, 100);
                if (n && *n == 0) break;
            }
            mcp.close();
        }
        test_support::stopTheSshEngine();
    } catch (const std::exception& e) {
        platform::writeStderr(std::string("mcp-runtime-server: ") + e.what() + "\n");
        return 1;
    }
    return 0;
}
