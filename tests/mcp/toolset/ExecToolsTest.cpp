// ssh_exec: the head-and-tail buffer its readers keep, the argument checks in their order, and
// commands run against one OpenSSH server shared by the suite: exact streams and exit codes, a
// legacy character set both ways, capped output, the time-out, a signal instead of an exit
// status, and a server that ends the streams long before it reports the status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "mcp/framework/McpSession.h"
#include "mcp/toolset/ExecTools.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/SshdSuite.h"
#include "platform/Environment.h"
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

std::vector<std::uint8_t> bytesOf(std::string_view s) {
    return {s.begin(), s.end()};
}

std::string stringOf(const std::vector<std::uint8_t>& b) {
    return {b.begin(), b.end()};
}

// ---- The buffer, with small limits.

struct BufferCase {
    const char* name;
    std::size_t headLimit;
    std::size_t tailLimit;
    std::vector<std::string> appends;
    std::string head;
    std::string tail;
    std::uint64_t dropped;
};

class HeadTailBufferTest : public ::testing::TestWithParam<BufferCase> {};

TEST_P(HeadTailBufferTest, KeepsHeadAndTailAndCountsTheMiddle) {
    const BufferCase& c = GetParam();
    HeadTailBuffer buffer(c.headLimit, c.tailLimit);
    for (const auto& piece : c.appends)
        buffer.append(bytesOf(piece));
    EXPECT_EQ(stringOf(buffer.head()), c.head);
    EXPECT_EQ(stringOf(buffer.tail()), c.tail);
    EXPECT_EQ(buffer.droppedBytes(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Appends, HeadTailBufferTest,
    ::testing::Values(BufferCase{"fits", 4, 4, {"ab", "cd", "ef"}, "abcd", "ef", 0},
                      BufferCase{"exactly full", 4, 4, {"abcdefgh"}, "abcd", "efgh", 0},
                      BufferCase{"one over", 4, 4, {"abcdefghi"}, "abcd", "fghi", 1},
                      BufferCase{"ring wraps byte by byte", 2, 3, {"ab", "c", "d", "e", "f", "g"}, "ab", "efg", 2},
                      BufferCase{"large piece replaces a partial tail", 2, 3, {"abcd", "0123456"}, "ab", "456", 6},
                      BufferCase{"wrapped ring then large piece", 1, 3, {"abcde", "fghij"}, "a", "hij", 6},
                      BufferCase{"ring wraps in pieces", 1, 4, {"a", "bcd", "efg", "hi"}, "a", "fghi", 4},
                      BufferCase{"a piece split across the ring's end", 0, 3, {"abc", "de", "fg"}, "", "efg", 4},
                      BufferCase{"no tail", 2, 0, {"abcdef"}, "ab", "", 4}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(HeadTailBufferDecodeTest, MarksTheCutOnlyWhenSomethingWasDropped) {
    HeadTailBuffer whole(4, 4);
    whole.append(bytesOf("\xe9t\xe9"));
    EXPECT_EQ(whole.decode("ISO-8859-1"), "\xc3\xa9t\xc3\xa9");

    HeadTailBuffer cut(2, 2);
    cut.append(bytesOf("ab12345yz"));
    EXPECT_EQ(cut.decode("UTF-8"), "ab\n[... 5 bytes dropped ...]\nyz");
}

TEST(ExitSignalNameTest, TakesTheNameOutOfTheChannelsText) {
    EXPECT_EQ(exitSignalName("Signal=KILL CoreDump=false Message="), "KILL");
    EXPECT_EQ(exitSignalName("Signal=SEGV CoreDump=true Message=Segmentation fault"), "SEGV");
    EXPECT_EQ(exitSignalName("nothing"), "");
}

// ---- Checks that come before the connection, in their order.

TEST(SshExecArgumentsTest, TimeoutThenCharsetThenHandle) {
    support::HandleRegistry registry;
    const ToolHandler& exec = McpToolset::handlers().at("ssh_exec");
    struct Case {
        Json arguments;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"sshHandle", "ssh-x"}, {"command", "true"}, {"charset", "no-such-set"}},
         "ssh_exec invalid charset: Unsupported character set no-such-set"},
        {{{"sshHandle", "ssh-x"}, {"command", "true"}, {"timeoutMs", 1}, {"charset", "  "}},
         "Unknown sshHandle: ssh-x"},
        {{{"sshHandle", "ssh-x"}, {"command", "true"}, {"charset", ""}}, "Unknown sshHandle: ssh-x"},
        {{{"sshHandle", "ssh-x"}, {"command", "true"}, {"charset", "latin1"}}, "Unknown sshHandle: ssh-x"},
    };
    for (const auto& c : cases) {
        CallToolResult result = exec(c.arguments, registry);
        EXPECT_TRUE(result.isError) << c.arguments.dump();
        EXPECT_EQ(text(result), c.error) << c.arguments.dump();
    }
}

TEST(SshExecArgumentsTest, ReaderFailuresLeaveTheHandler) {
    support::HandleRegistry registry;
    const ToolHandler& exec = McpToolset::handlers().at("ssh_exec");
    struct Case {
        Json arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {Json::object({{"command", "true"}}), "Missing required argument: sshHandle"},
        {Json::object({{"sshHandle", "ssh-x"}}), "Missing required argument: command"},
        {Json::object({{"sshHandle", " "}, {"command", "true"}}), "Blank argument: sshHandle"},
        {Json::object({{"sshHandle", "ssh-x"}, {"command", ""}}), "Blank argument: command"},
        {Json::object({{"sshHandle", "ssh-x"}, {"command", "true"}, {"timeoutMs", "soon"}}),
         "timeoutMs must be an integer between 1 and 2147483647"},
        // Out of range is refused before the character set and the handle are looked at.
        {Json::object({{"sshHandle", "ssh-x"}, {"command", "true"}, {"timeoutMs", 0}, {"charset", "no-such-set"}}),
         "timeoutMs must be an integer between 1 and 2147483647"},
        {Json::object({{"sshHandle", "ssh-x"}, {"command", "true"}, {"timeoutMs", -5}}),
         "timeoutMs must be an integer between 1 and 2147483647"},
        {Json::object({{"sshHandle", "ssh-x"}, {"command", "true"}, {"timeoutMs", 1.5e300}}),
         "timeoutMs must be an integer between 1 and 2147483647"},
        {Json::object({{"sshHandle", "ssh-x"}, {"command", Json::array({"echo", "x"})}}),
         "Argument must be a string: command"},
    };
    for (const auto& c : cases) {
        try {
            exec(c.arguments, registry);
            ADD_FAILURE() << "accepted " << c.arguments.dump();
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// ---- Against a real server.

class SshExecSshdTest : public test::SshdSuite<SshExecSshdTest> {
protected:
    static CallToolResult exec(const std::string& command, Json extra = Json::object()) {
        Json arguments = {{"sshHandle", sshHandle}, {"command", command}};
        for (const auto& [key, value] : extra.items())
            arguments[key] = value;
        return McpToolset::handlers().at("ssh_exec")(arguments, *registry);
    }

    // Every channel of the connection that is still in its table has sent its close.
    static bool allChannelsSentClose() {
        auto protocol = client->getConnection()->getConnectionProtocol();
        std::size_t seen = 0;
        for (std::int32_t id = 0; id < 64 && seen < protocol->getChannelCount(); ++id) {
            if (auto channel = protocol->findChannel(id)) {
                ++seen;
                if (!channel->isSentClose()) return false;
            }
        }
        return seen == protocol->getChannelCount();
    }

    // A call that gives up on its command answers first and stops the command behind: its close
    // goes out once TERM and KILL have had their graces.
    static bool allChannelsSendCloseWithin(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!allChannelsSentClose()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            platform::Thread::sleepFor(20);
        }
        return true;
    }
};

TEST_F(SshExecSshdTest, StreamsAndExitCodesComeBackExactly) {
    struct Case {
        std::string command;
        std::string out;
        std::string err;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"echo out; echo err >&2", "out\n", "err\n", 0},
        {"printf 'two\\nlines'; exit 1", "two\nlines", "", 1},
        {"printf 'only stderr' >&2; exit 3", "", "only stderr", 3},
        {"true", "", "", 0},
    };
    for (const auto& c : cases) {
        CallToolResult result = exec(c.command);
        ASSERT_FALSE(result.isError) << c.command << ": " << text(result);
        const Json& body = *result.structuredContent;
        std::vector<std::string> keys;
        for (const auto& [key, value] : body.items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"sshHandle", "command", "mode", "stateful", "stdout", "stderr",
                                                  "exitCode", "succeeded"}))
            << c.command;
        EXPECT_EQ(body["sshHandle"], sshHandle);
        EXPECT_EQ(body["command"], c.command);
        EXPECT_EQ(body["mode"], "exec");
        EXPECT_EQ(body["stateful"], false);
        EXPECT_EQ(body["stdout"], c.out) << c.command;
        EXPECT_EQ(body["stderr"], c.err) << c.command;
        EXPECT_EQ(body["exitCode"], c.exitCode) << c.command;
        EXPECT_EQ(body["succeeded"], c.exitCode == 0) << c.command;
    }

    CallToolResult missing = exec("no-such-command-here");
    ASSERT_FALSE(missing.isError) << text(missing);
    EXPECT_EQ((*missing.structuredContent)["exitCode"], 127);
    EXPECT_NE((*missing.structuredContent)["stderr"].get<std::string>().find("not found"), std::string::npos);
    EXPECT_TRUE(allChannelsSentClose());
}

TEST_F(SshExecSshdTest, ALegacyCharacterSetEncodesTheCommandAndDecodesTheOutput) {
    // In ISO-8859-1 the command's "é" is one byte on the wire, and the bytes E9 74 E9 read "été".
    CallToolResult result =
        exec("printf '%s' '\xc3\xa9' | wc -c; printf '\\351t\\351' >&2", {{"charset", "ISO-8859-1"}});
    ASSERT_FALSE(result.isError) << text(result);
    EXPECT_EQ((*result.structuredContent)["stdout"], "1\n");
    EXPECT_EQ((*result.structuredContent)["stderr"], "\xc3\xa9t\xc3\xa9");

    CallToolResult utf8 = exec("printf '%s' '\xc3\xa9' | wc -c; printf '\\351' >&2");
    ASSERT_FALSE(utf8.isError) << text(utf8);
    EXPECT_EQ((*utf8.structuredContent)["stdout"], "2\n");
    EXPECT_EQ((*utf8.structuredContent)["stderr"], "\xef\xbf\xbd");
}

TEST_F(SshExecSshdTest, LargeOutputKeepsHeadAndTailAndSaysWhatWasDropped) {
    const std::string command =
        "printf START; head -c 5000000 /dev/zero | tr '\\0' a; printf END; "
        "head -c 3000000 /dev/zero | tr '\\0' b >&2; printf TAIL >&2";
    CallToolResult result = exec(command, {{"timeoutMs", 60000}});
    ASSERT_FALSE(result.isError) << text(result);
    const Json& body = *result.structuredContent;
    // The streams keep their heads and tails, and the answer's bound may cut a little more from
    // their middles: one marker each, whose count is the member beside it and, with the bytes
    // kept, makes the whole stream.
    const std::uint64_t kept = EXEC_HEAD_LIMIT + EXEC_TAIL_LIMIT;
    EXPECT_GE(body["stdoutDroppedBytes"].get<std::uint64_t>(), 5000000 + 8 - kept);
    EXPECT_GE(body["stderrDroppedBytes"].get<std::uint64_t>(), 3000000 + 4 - kept);
    const std::string out = body["stdout"];
    EXPECT_TRUE(out.starts_with("STARTaaa"));
    EXPECT_TRUE(out.ends_with("aaaEND"));
    const std::string marker =
        "\n[... " + std::to_string(body["stdoutDroppedBytes"].get<std::uint64_t>()) + " bytes dropped ...]\n";
    ASSERT_NE(out.find(marker), std::string::npos);
    EXPECT_EQ(out.size() - marker.size() + body["stdoutDroppedBytes"].get<std::uint64_t>(), 5000000u + 8);
    EXPECT_TRUE(body["stderr"].get<std::string>().ends_with("bbbTAIL"));
    EXPECT_EQ(body["exitCode"], 0);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items())
        keys.push_back(key);
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 8, keys.end()),
              (std::vector<std::string>{"stdoutDroppedBytes", "stderrDroppedBytes"}));
}

TEST_F(SshExecSshdTest, TheTimeoutEndsTheCallAndClosesTheChannel) {
    // A silent command and one with endless output: both end at the budget, with the channel gone.
    for (const std::string command : {"sleep 8", "cat /dev/zero"}) {
        const auto start = std::chrono::steady_clock::now();
        CallToolResult result = exec(command, {{"timeoutMs", 1500}});
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(result.isError) << command;
        // The time-out comes first; what the command wrote so far, if anything, follows.
        EXPECT_EQ(text(result).substr(0, text(result).find('\n')), "ssh_exec timed out after 1500 ms.") << command;
        EXPECT_GE(elapsed.count(), 1500) << command;
        // The answer comes at the budget; TERM and KILL, with their graces, come after it (a root
        // login on sshd ignores them, so each grace passes in full). The bound is loose for a
        // loaded machine: the SDK test of the real program holds the answer to the budget.
        EXPECT_LT(elapsed.count(), 6500) << command;
        // Our close goes out once the stop is done. The server answers it once the command has
        // gone, which is its own business, so only our side is checked.
        EXPECT_TRUE(allChannelsSendCloseWithin(std::chrono::seconds(5))) << command;
    }
    // The connection is still good for the next command.
    CallToolResult after = exec("echo still here");
    ASSERT_FALSE(after.isError) << text(after);
    EXPECT_EQ((*after.structuredContent)["stdout"], "still here\n");
}

TEST_F(SshExecSshdTest, ACancelledCallEndsAtOnceAndClosesItsChannel) {
    auto cancellation = std::make_shared<framework::Cancellation>();
    framework::RequestContext context([](Json) {}, std::nullopt, cancellation);
    framework::RequestContext::MadeCurrent current(context);
    cancellation->cancel();
    const auto start = std::chrono::steady_clock::now();
    CallToolResult result = exec("sleep 20", {{"timeoutMs", 30000}});
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(text(result).substr(0, text(result).find('\n')), "ssh_exec cancelled.");
    // TERM and KILL each get their grace before the close, after the answer. A root login refuses
    // the signals, so each grace passes in full: a close not yet sent shows that the answer did
    // not wait for the stop, which the time taken could not tell apart from a loaded machine.
    if (platform::userName() == "root") EXPECT_FALSE(allChannelsSentClose());
    // Far less than the command's 20 s, with room for a loaded machine.
    EXPECT_LT(elapsed.count(), 10000);
    EXPECT_TRUE(allChannelsSendCloseWithin(std::chrono::seconds(5)));
}

TEST_F(SshExecSshdTest, ASignalInsteadOfAnExitStatusIsNoExitCode) {
    CallToolResult result = exec("echo before; kill -9 $$");
    ASSERT_FALSE(result.isError) << text(result);
    const Json& body = *result.structuredContent;
    EXPECT_EQ(body["stdout"], "before\n");
    EXPECT_TRUE(body["exitCode"].is_null());
    EXPECT_EQ(body["succeeded"], false);
    EXPECT_EQ(body["exitSignal"], "KILL");
}

TEST_F(SshExecSshdTest, TheExitStatusIsTakenAfterTheCloseNotAtTheEndOfTheStreams) {
    // Closing both outputs makes the server send EOF at once; the status follows a second later.
    CallToolResult result = exec("echo early; exec >&- 2>&-; sleep 1; exit 7");
    ASSERT_FALSE(result.isError) << text(result);
    EXPECT_EQ((*result.structuredContent)["stdout"], "early\n");
    EXPECT_EQ((*result.structuredContent)["exitCode"], 7);
    EXPECT_FALSE(result.structuredContent->contains("exitSignal"));

    // And a status that never comes within the budget is a time-out, not a made-up code.
    CallToolResult late = exec("exec >&- 2>&-; sleep 5", {{"timeoutMs", 800}});
    EXPECT_EQ(text(late).substr(0, text(late).find('\n')), "ssh_exec timed out after 800 ms.");
}

TEST_F(SshExecSshdTest, AnInterruptOfTheCallersThreadEndsTheWaitAndStaysSet) {
    CallToolResult result;
    bool stillInterrupted = false;
    platform::Thread caller("exec-caller", [&] {
        result = exec("sleep 5", {{"timeoutMs", 20000}});
        stillInterrupted = platform::Thread::interrupted();
    });
    const auto start = std::chrono::steady_clock::now();
    caller.start();
    platform::Thread::sleepFor(500);
    caller.interrupt();
    caller.join();
    EXPECT_EQ(text(result), "ssh_exec interrupted.");
    EXPECT_TRUE(stillInterrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(allChannelsSendCloseWithin(std::chrono::seconds(5)));
}

TEST_F(SshExecSshdTest, EachCallStartsAfresh) {
    ASSERT_FALSE(exec("cd /tmp && export MARK=set && pwd").isError);
    CallToolResult second = exec("pwd; echo \"[$MARK]\"");
    ASSERT_FALSE(second.isError) << text(second);
    EXPECT_EQ((*second.structuredContent)["stdout"].get<std::string>().find("/tmp\n"), std::string::npos);
    EXPECT_NE((*second.structuredContent)["stdout"].get<std::string>().find("[]"), std::string::npos);
}

TEST_F(SshExecSshdTest, HandlesOfAnotherKindOrAClosedConnectionAreErrorsNotCrashes) {
    auto [socket, peer] = platform::SocketChannel::openLoopbackPair();
    const std::string socketHandle = registry->registerSocket(socket);
    CallToolResult wrongKind =
        McpToolset::handlers().at("ssh_exec")(Json{{"sshHandle", socketHandle}, {"command", "true"}}, *registry);
    EXPECT_EQ(text(wrongKind), "Unknown sshHandle: " + socketHandle);
    registry->closeSocket(socketHandle);

    auto gone = connect();
    const std::string goneHandle = registry->registerSsh(gone);
    gone->close();
    const auto start = std::chrono::steady_clock::now();
    CallToolResult closed = McpToolset::handlers().at("ssh_exec")(
        Json{{"sshHandle", goneHandle}, {"command", "true"}, {"timeoutMs", 5000}}, *registry);
    EXPECT_TRUE(closed.isError);
    EXPECT_EQ(text(closed), "SSH handle is closed or disconnected; open a new SSH connection: " + goneHandle);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    registry->closeSsh(goneHandle);
}

}  // namespace
}  // namespace mcp::toolset
