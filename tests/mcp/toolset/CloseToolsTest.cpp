#include <gtest/gtest.h>

#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace mcp::toolset {
namespace {

std::string text(const CallToolResult& result) {
    return result.content.at(0)["text"].get<std::string>();
}

TEST(CloseToolsTest, EachClosesItsOwnKindOnceAndNothingElse) {
    support::HandleRegistry registry;
    const ToolHandlers& handlers = McpToolset::handlers();
    auto [socket, peer] = platform::SocketChannel::openLoopbackPair();
    std::string id = registry.registerSocket(socket);

    // Another kind's close does not know the id, and leaves the socket open.
    CallToolResult wrongKind = handlers.at("ssh_close")(Json{{"sshHandle", id}}, registry);
    EXPECT_TRUE(wrongKind.isError);
    EXPECT_EQ(text(wrongKind), "ssh handle not found or close failed");
    EXPECT_TRUE(socket->isOpen());

    CallToolResult closed = handlers.at("socket_close")(Json{{"socketHandle", id}}, registry);
    EXPECT_FALSE(closed.isError);
    EXPECT_EQ(closed.structuredContent->dump(), R"({"type":"socket","closed":true})");
    EXPECT_FALSE(socket->isOpen());
    EXPECT_EQ(text(handlers.at("socket_close")(Json{{"socketHandle", id}}, registry)),
              "socket handle not found or close failed");
}

TEST(CloseToolsTest, EveryCloseToolNamesItsKindAndRefusesABlankId) {
    support::HandleRegistry registry;
    const ToolHandlers& handlers = McpToolset::handlers();
    for (const auto& [tool, argument, kind] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"ssh_close", "sshHandle", "ssh"},
             {"shell_close", "shellHandle", "shell"},
             {"expect_close", "expectShellHandle", "expectshell"},
             {"sftp_close", "sftpHandle", "sftp"},
             {"sftp_file_close", "sftpFileHandle", "sftpfile"},
             {"tunnel_close", "tunnelHandle", "tunnel"},
             {"socket_close", "socketHandle", "socket"},
             {"socket_listen_close", "socketListenerHandle", "socketlistener"}}) {
        CallToolResult unknown = handlers.at(tool)(Json{{argument, kind + "-0"}}, registry);
        EXPECT_EQ(text(unknown), kind + " handle not found or close failed") << tool;
        try {
            handlers.at(tool)(Json{{argument, "  "}}, registry);
            ADD_FAILURE() << tool << " accepted a blank id";
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), "Blank argument: " + argument);
        }
    }
}

}  // namespace
}  // namespace mcp::toolset
