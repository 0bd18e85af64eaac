// The shell tools: the UTF-8 boundary rule, and shells against one OpenSSH server shared by the
// suite: interactive and command shells with and without a terminal, written to and polled, their
// last output and exit status after the channel has closed, characters cut by maxBytes, and bad
// input of every kind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "client/ClientTestSupport.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/shell/ExpectShell.h"
#include "client/shell/ShellProcess.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/ShellTools.h"
#include "mcp/toolset/SshdSuite.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/SshdPeer.h"

namespace mcp::toolset {
namespace {

using client::SshClient;

std::string text(const CallToolResult& result) {
    return result.content.at(0)["text"].get<std::string>();
}

std::vector<std::string> keysOf(const Json& body) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items())
        keys.push_back(key);
    return keys;
}

struct TailCase {
    const char* name;
    std::string bytes;
    std::size_t held;
};

class IncompleteUtf8TailTest : public ::testing::TestWithParam<TailCase> {};

TEST_P(IncompleteUtf8TailTest, HoldsBackOnlyAStartThatCanStillBeCompleted) {
    const auto& c = GetParam();
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(incompleteUtf8Tail(bytes), c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, IncompleteUtf8TailTest,
    ::testing::Values(TailCase{"empty", "", 0}, TailCase{"ascii", "ab", 0}, TailCase{"complete two", "a\xc3\xa9", 0},
                      TailCase{"lead of two", "a\xc3", 1}, TailCase{"lead of three", "\xe2", 1},
                      TailCase{"two of three", "a\xe2\x82", 2}, TailCase{"complete three", "\xe2\x82\xac", 0},
                      TailCase{"three of four", "\xf0\x9f\x98", 3}, TailCase{"complete four", "\xf0\x9f\x98\x80", 0},
                      TailCase{"lone continuation", "a\x80", 0}, TailCase{"overlong lead", "a\xc0", 0},
                      TailCase{"invalid lead", "\xff", 0}, TailCase{"overlong three", "\xe0\x80", 0},
                      TailCase{"surrogate", "\xed\xa0", 0}, TailCase{"past the last code point", "\xf4\x90", 0}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

// ---- Against a real server.

class ShellToolsSshdTest : public test::SshdSuite<ShellToolsSshdTest> {
protected:
    static CallToolResult call(const std::string& tool, const Json& arguments) {
        return McpToolset::handlers().at(tool)(arguments, *registry);
    }
    static std::string open(Json arguments = Json::object()) {
        arguments["sshHandle"] = sshHandle;
        CallToolResult result = call("shell_open", arguments);
        if (result.isError) ADD_FAILURE() << text(result);
        return result.isError ? "" : (*result.structuredContent)["shellHandle"].get<std::string>();
    }
    static Json write(const std::string& shell, const std::string& data, bool appendNewline = true) {
        CallToolResult result =
            call("shell_write", {{"shellHandle", shell}, {"data", data}, {"appendNewline", appendNewline}});
        if (result.isError) ADD_FAILURE() << text(result);
        return result.structuredContent.value_or(Json());
    }
    static CallToolResult read(const std::string& shell, Json extra = Json::object()) {
        extra["shellHandle"] = shell;
        return call("shell_read", extra);
    }

    // Everything read until `done` holds or ten seconds have gone; the last result is kept.
    struct Collected {
        std::string out;
        std::string err;
        Json last;
    };
    static Collected readUntil(const std::string& shell, const std::function<bool(const Collected&)>& done,
                               Json extra = Json::object()) {
        Collected collected;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            CallToolResult result = read(shell, extra);
            if (result.isError) {
                ADD_FAILURE() << text(result);
                return collected;
            }
            collected.last = *result.structuredContent;
            collected.out += collected.last["stdout"].get<std::string>();
            collected.err += collected.last["stderr"].get<std::string>();
            if (done(collected)) return collected;
            platform::Thread::sleepFor(20);
        }
        ADD_FAILURE() << "gave up waiting; read so far: [" << collected.out << "] [" << collected.err << "]";
        return collected;
    }
    static bool closedRead(const Collected& c) { return c.last.contains("closed"); }
    static std::shared_ptr<client::SessionChannelNG> channelOf(const std::string& shell) {
        return registry->shellEvenIfClosed(shell);
    }
    // Waits until the channel holds at least `bytes` of standard output, or has closed.
    static void awaitBuffered(const std::string& shell, std::int32_t bytes) {
        auto channel = channelOf(shell);
        for (int i = 0; i < 500 && channel->getInputStream()->available() < bytes && !channel->isClosed(); ++i)
            platform::Thread::sleepFor(10);
    }
    static void awaitClosed(const std::string& shell) {
        auto channel = channelOf(shell);
        for (int i = 0; i < 500 && !channel->isClosed(); ++i)
            platform::Thread::sleepFor(10);
        ASSERT_TRUE(channel->isClosed());
    }
};

TEST_F(ShellToolsSshdTest, AnInteractiveShellRunsCommandsWithAndWithoutATerminal) {
    // The terminal: a blank term becomes xterm, and the size is the one asked for.
    CallToolResult opened = call("shell_open", {{"sshHandle", sshHandle}, {"term", " "}, {"cols", 90}, {"rows", 30}});
    ASSERT_FALSE(opened.isError) << text(opened);
    const Json& body = *opened.structuredContent;
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"shellHandle", "sshHandle", "mode"}));
    EXPECT_TRUE(body["shellHandle"].get<std::string>().starts_with("shell-"));
    EXPECT_EQ(body["sshHandle"], sshHandle);
    EXPECT_EQ(body["mode"], "shell");
    const std::string pty = body["shellHandle"];
    write(pty, "echo \"T=$TERM S=$(stty size) N=$((40+2))\"");
    Collected seen =
        readUntil(pty, [](const Collected& c) { return c.out.find("T=xterm S=30 90 N=42") != std::string::npos; });
    EXPECT_EQ(keysOf(seen.last),
              (std::vector<std::string>{"shellHandle", "stdoutBytes", "stderrBytes", "stdout", "stderr", "encoding"}));
    EXPECT_EQ(seen.last["encoding"], "utf-8");

    // Without one, a command's standard error stays apart, and state carries to the next command.
    const std::string plain = open({{"pty", false}, {"command", "   "}});
    write(plain, "cd /tmp; echo err >&2");
    write(plain, "pwd; tty || true");
    seen = readUntil(plain,
                     [](const Collected& c) { return c.out.find("not a tty") != std::string::npos && !c.err.empty(); });
    EXPECT_EQ(seen.out, "/tmp\nnot a tty\n");
    EXPECT_EQ(seen.err, "err\n");
    registry->closeShell(pty);
    registry->closeShell(plain);
}

TEST_F(ShellToolsSshdTest, WrittenBytesAreTheDataAndTheOptionalLineFeed) {
    const std::string shell = open({{"pty", false}, {"command", "cat >/dev/null"}});
    struct Case {
        std::string data;
        bool appendNewline;
        std::size_t written;
    };
    for (const Case& c : std::vector<Case>{{"ls", true, 3},
                                           {"ls", false, 2},
                                           {"\xc3\xa9", false, 2},
                                           {"\n", false, 1},
                                           {"", true, 1},
                                           {"  \t", true, 4},
                                           {"", false, 0}}) {
        Json body = write(shell, c.data, c.appendNewline);
        EXPECT_EQ(body["bytesWritten"], c.written) << "[" << c.data << "] " << c.appendNewline;
        EXPECT_EQ(body["shellHandle"], shell);
    }
    registry->closeShell(shell);
}

TEST_F(ShellToolsSshdTest, ALoneLineFeedPressesEnter) {
    const std::string shell = open({{"pty", false}});
    write(shell, "echo pressed", false);
    write(shell, "\n", false);
    write(shell, "", true);
    Collected seen = readUntil(shell, [](const Collected& c) { return c.out == "pressed\n"; });
    EXPECT_EQ(seen.out, "pressed\n");
    registry->closeShell(shell);
}

TEST_F(ShellToolsSshdTest, OutputLeftAtTheCloseIsReadBeforeTheCloseAndExitCodeAreReported) {
    // A command shell whose command has ended before anyone read it.
    CallToolResult opened =
        call("shell_open",
             {{"sshHandle", sshHandle}, {"pty", false}, {"command", "printf 'abcdef'; printf 'E' >&2; exit 5"}});
    ASSERT_FALSE(opened.isError) << text(opened);
    EXPECT_EQ((*opened.structuredContent)["mode"], "exec");
    const std::string shell = (*opened.structuredContent)["shellHandle"];
    awaitClosed(shell);

    Collected seen = readUntil(shell, closedRead, {{"maxBytes", 2}});
    EXPECT_EQ(seen.out, "abcdef");
    EXPECT_EQ(seen.err, "E");
    EXPECT_EQ(seen.last["closed"], true);
    EXPECT_EQ(seen.last["exitCode"], 5);
    const std::vector<std::string> keys = keysOf(seen.last);
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 6, keys.end()), (std::vector<std::string>{"closed", "exitCode"}));
    EXPECT_EQ(text(read(shell)), "Unknown shellHandle: " + shell);

    // An interactive shell ended by exit: its last words, then the status.
    const std::string interactive = open({{"pty", false}});
    write(interactive, "echo bye; exit 3");
    seen = readUntil(interactive, closedRead);
    EXPECT_EQ(seen.out, "bye\n");
    EXPECT_EQ(seen.last["exitCode"], 3);
    EXPECT_EQ(text(read(interactive)), "Unknown shellHandle: " + interactive);
}

TEST_F(ShellToolsSshdTest, AWriteAfterTheCloseKeepsTheOutputReadable) {
    const std::string shell = open({{"pty", false}, {"command", "echo left"}});
    awaitClosed(shell);
    CallToolResult refused = call("shell_write", {{"shellHandle", shell}, {"data", "more"}});
    EXPECT_TRUE(refused.isError);
    EXPECT_TRUE(text(refused).starts_with("shell_write failed: ")) << text(refused);
    Collected seen = readUntil(shell, closedRead);
    EXPECT_EQ(seen.out, "left\n");
    EXPECT_EQ(text(call("shell_write", {{"shellHandle", shell}, {"data", "more"}})), "Unknown shellHandle: " + shell);
}

TEST_F(ShellToolsSshdTest, ACharacterCutByMaxBytesWaitsForTheNextRead) {
    // "a", "é" (C3 A9), "b", then a malformed FF; the command stays alive so nothing is final.
    const std::string shell = open({{"pty", false}, {"command", "printf 'a\\303\\251b\\377z'; sleep 30"}});
    awaitBuffered(shell, 6);

    CallToolResult first = read(shell, {{"maxBytes", 2}});
    ASSERT_FALSE(first.isError) << text(first);
    EXPECT_EQ((*first.structuredContent)["stdout"], "a");
    EXPECT_EQ((*first.structuredContent)["stdoutBytes"], 1);
    CallToolResult second = read(shell, {{"maxBytes", 2}});
    EXPECT_EQ((*second.structuredContent)["stdout"], "\xc3\xa9");
    EXPECT_EQ((*second.structuredContent)["stdoutBytes"], 2);
    CallToolResult rest = read(shell);
    EXPECT_EQ((*rest.structuredContent)["stdout"], "b\xef\xbf\xbdz");
    EXPECT_EQ((*rest.structuredContent)["stdoutBytes"], 3);
    registry->closeShell(shell);

    // With base64 the bytes are cut where maxBytes says.
    const std::string raw = open({{"pty", false}, {"command", "printf 'a\\303\\251'; sleep 30"}});
    awaitBuffered(raw, 3);
    CallToolResult encoded = read(raw, {{"maxBytes", 2}, {"base64", true}});
    EXPECT_EQ((*encoded.structuredContent)["stdout"], "YcM=");
    EXPECT_EQ((*encoded.structuredContent)["encoding"], "base64");
    EXPECT_EQ((*read(raw, {{"base64", "TRUE"}}).structuredContent)["stdout"], "qQ==");
    registry->closeShell(raw);

    // A start of a character that the end of the output leaves incomplete is given up on.
    const std::string cut = open({{"pty", false}, {"command", "printf 'a\\303'"}});
    awaitClosed(cut);
    Collected seen = readUntil(cut, closedRead);
    EXPECT_EQ(seen.out, "a\xef\xbf\xbd");
}

TEST_F(ShellToolsSshdTest, MaxBytesLimitsEachStream) {
    const std::string shell =
        open({{"pty", false}, {"command", "head -c 10000 /dev/zero | tr '\\0' x; printf 'ee' >&2; sleep 30"}});
    awaitBuffered(shell, 10000);
    auto channel = channelOf(shell);
    for (int i = 0; i < 500 && channel->getStderrInputStream()->available() < 2; ++i)
        platform::Thread::sleepFor(10);

    for (int maxBytes : {0, -1}) {
        Json body = *read(shell, {{"maxBytes", maxBytes}}).structuredContent;
        EXPECT_EQ(body["stdoutBytes"], 1) << maxBytes;
        EXPECT_EQ(body["stderrBytes"], 1) << maxBytes;
        EXPECT_EQ(body["stdout"], "x");
        EXPECT_EQ(body["stderr"], "e");
    }
    EXPECT_EQ((*read(shell).structuredContent)["stdoutBytes"], 8192);
    EXPECT_EQ((*read(shell).structuredContent)["stdoutBytes"], 10000 - 2 - 8192);

    // Nothing left: an empty answer at once.
    const auto start = std::chrono::steady_clock::now();
    Json empty = *read(shell).structuredContent;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(empty["stdoutBytes"], 0);
    EXPECT_EQ(empty["stderrBytes"], 0);
    EXPECT_EQ(empty["stdout"], "");
    EXPECT_EQ(empty["stderr"], "");
    EXPECT_FALSE(empty.contains("closed"));
    registry->closeShell(shell);
}

TEST_F(ShellToolsSshdTest, TheExpectPayloadShowsTheProcessBeforeAndAfterItsEnd) {
    const std::string shell = open();
    client::shell::ExpectShell::ExpectShellBuilder builder;
    builder.withSession(channelOf(shell)).withStartupTimeout(10000);
    auto expect = builder.build();
    auto process = expect->executeCommand("echo '  the output  '; false", false, false);

    Json running = shellProcessPayload("expectshell-1", *process);
    EXPECT_EQ(keysOf(running),
              (std::vector<std::string>{"expectShellHandle", "active", "exitCode", "succeeded", "output"}));
    EXPECT_EQ(running["expectShellHandle"], "expectshell-1");
    EXPECT_EQ(running["active"], true);
    EXPECT_EQ(running["exitCode"], -2147483648LL);
    EXPECT_EQ(running["succeeded"], false);

    process->waitFor();
    Json finished = shellProcessPayload("expectshell-1", *process);
    EXPECT_EQ(finished["active"], false);
    EXPECT_EQ(finished["exitCode"], 1);
    EXPECT_EQ(finished["succeeded"], false);
    EXPECT_EQ(finished["output"], "the output");
    expect->close();
    registry->closeShell(shell);
}

TEST_F(ShellToolsSshdTest, BadInputIsAnErrorOrTheReadersFailure) {
    auto [socket, peer] = platform::SocketChannel::openLoopbackPair();
    const std::string socketHandle = registry->registerSocket(socket);
    auto gone = connect();
    const std::string goneHandle = registry->registerSsh(gone);
    gone->close();

    struct Case {
        std::string tool;
        Json arguments;
        std::string error;
    };
    const std::vector<Case> errors = {
        {"shell_open", {{"sshHandle", "ssh-nobody"}}, "Unknown sshHandle: ssh-nobody"},
        {"shell_open", {{"sshHandle", socketHandle}}, "Unknown sshHandle: " + socketHandle},
        {"shell_open",
         {{"sshHandle", goneHandle}},
         "SSH handle is closed or disconnected; open a new SSH connection: " + goneHandle},
        {"shell_write", {{"shellHandle", "shell-nobody"}, {"data", "x"}}, "Unknown shellHandle: shell-nobody"},
        {"shell_write", {{"shellHandle", sshHandle}, {"data", "x"}}, "Unknown shellHandle: " + sshHandle},
        {"shell_read", {{"shellHandle", socketHandle}}, "Unknown shellHandle: " + socketHandle},
    };
    for (const auto& c : errors) {
        CallToolResult result = call(c.tool, c.arguments);
        EXPECT_TRUE(result.isError) << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(text(result), c.error) << c.tool << " " << c.arguments.dump();
    }

    const std::vector<Case> readerFailures = {
        {"shell_open", Json::object(), "Missing required argument: sshHandle"},
        {"shell_open", {{"sshHandle", ""}}, "Blank argument: sshHandle"},
        {"shell_open", {{"sshHandle", sshHandle}, {"cols", "wide"}}, "cols must be an integer between 0 and 65535"},
        {"shell_open", {{"sshHandle", Json::array({"ssh-1"})}}, "Argument must be a string: sshHandle"},
        {"shell_open", {{"sshHandle", sshHandle}, {"cols", -1}}, "cols must be an integer between 0 and 65535"},
        {"shell_open",
         {{"sshHandle", sshHandle}, {"timeoutMs", 0}},
         "timeoutMs must be an integer between 1 and 2147483647"},
        {"shell_write", {{"shellHandle", "shell-x"}}, "Missing required argument: data"},
        {"shell_write", {{"shellHandle", "shell-x"}, {"data", nullptr}}, "Missing required argument: data"},
        {"shell_write", {{"data", "x"}}, "Missing required argument: shellHandle"},
        {"shell_read", {{"shellHandle", "  "}}, "Blank argument: shellHandle"},
        {"shell_read", {{"shellHandle", 42}}, "Argument must be a string: shellHandle"},
        {"shell_open", {{"sshHandle", sshHandle}, {"pty", "yes"}}, "pty must be true or false"},
        {"shell_read",
         {{"shellHandle", "shell-x"}, {"maxBytes", "lots"}},
         "maxBytes must be an integer between -2147483648 and 2147483647"},
    };
    for (const auto& c : readerFailures) {
        try {
            call(c.tool, c.arguments);
            ADD_FAILURE() << c.tool << " accepted " << c.arguments.dump();
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.tool;
        }
    }
    registry->closeSocket(socketHandle);
    registry->closeSsh(goneHandle);
}

// A server that refuses terminals: the refusal closes the channel and registers nothing.
TEST(ShellOpenRefusedTest, ARefusedTerminalLeavesNoShellBehind) {
    test_support::SshdPeer::Options options;
    options.config = {"PermitTTY no"};
    test_support::SshdPeer sshd(options);
    support::HandleRegistry registry;
    std::shared_ptr<SshClient> client =
        SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", sshd.port())
            .withUsername(sshd.userName())
            .withPrivateKeyFile(sshd.userKeyPath())
            .withOnConfiguration([](client::SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
            })
            .build();
    const std::string sshHandle = registry.registerSsh(client);
    const ToolHandler& open = McpToolset::handlers().at("shell_open");

    CallToolResult refused = open({{"sshHandle", sshHandle}}, registry);
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(text(refused), "PTY request failed.");
    EXPECT_TRUE(registry.snapshot()["shell"].empty());
    auto protocol = client->getConnection()->getConnectionProtocol();
    for (int i = 0; i < 200 && protocol->getChannelCount() > 0; ++i)
        platform::Thread::sleepFor(10);
    EXPECT_EQ(protocol->getChannelCount(), 0u);

    CallToolResult plain = open({{"sshHandle", sshHandle}, {"pty", "false"}}, registry);
    ASSERT_FALSE(plain.isError) << text(plain);
    EXPECT_EQ(registry.snapshot()["shell"].size(), 1u);
}

}  // namespace
}  // namespace mcp::toolset
