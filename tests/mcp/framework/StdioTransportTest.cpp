#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/framework/LineAssembler.h"
#include "mcp/framework/SessionFixture.h"
#include "mcp/framework/StdioTransport.h"
#include "platform/Thread.h"
#include "support/TempDir.h"

namespace mcp::framework::test {
namespace {

struct LineCase {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t limit;
    std::vector<std::string> lines;
    int oversized;
};

class LineAssemblerTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineAssemblerTest, CutsLinesAndRefusesLongOnes) {
    std::vector<std::string> lines;
    int oversized = 0;
    LineAssembler assembler(
        GetParam().limit, [&](std::string_view line) { lines.emplace_back(line); }, [&] { ++oversized; });
    for (const std::string& chunk : GetParam().chunks)
        assembler.feed(chunk);
    assembler.finish();
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(oversized, GetParam().oversized);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LineAssemblerTest,
    ::testing::Values(
        LineCase{"one_per_line", {"a\nbb\n"}, 8, {"a", "bb"}, 0},
        LineCase{"split_across_reads", {"ab", "c\nd", "e\n"}, 8, {"abc", "de"}, 0},
        LineCase{"crlf", {"ab\r\ncd\r\n"}, 2, {"ab", "cd"}, 0},
        LineCase{"blank_lines_skipped", {"\n  \n\r\nx\n"}, 8, {"x"}, 0},
        LineCase{"last_line_without_end", {"a\nlast"}, 8, {"a", "last"}, 0},
        LineCase{"exactly_the_limit", {"abcd\n"}, 4, {"abcd"}, 0},
        LineCase{"one_past_the_limit", {"abcde\nok\n"}, 4, {"ok"}, 1},
        LineCase{"past_the_limit_over_reads", {"ab", "cd", "ef", "gh\nok\n"}, 4, {"ok"}, 1},
        LineCase{"unterminated_long_line", {"abcdefgh"}, 4, {}, 1},
        // Four two-byte characters are four characters, not eight.
        LineCase{
            "counts_characters", {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n"}, 4, {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, 0},
        LineCase{"two_long_lines", {"abcdef\nabcdef\nok"}, 4, {"ok"}, 2},
        LineCase{"crlf_at_the_limit_split_between_cr_and_lf", {"abcd\r", "\nok\n"}, 4, {"abcd", "ok"}, 0},
        LineCase{"crlf_at_the_limit_lf_alone", {"abcd", "\r", "\n"}, 4, {"abcd"}, 0},
        // A CR followed by more text is text, and counts.
        LineCase{"cr_inside_a_line_counts", {"abcd\r", "e\nok\n"}, 4, {"ok"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// What an assembler reports for a stream, lines and refusals in the order they came.
std::vector<std::string> assemble(std::size_t limit, const std::vector<std::string_view>& reads) {
    std::vector<std::string> events;
    LineAssembler assembler(
        limit, [&](std::string_view line) { events.emplace_back(line); }, [&] { events.emplace_back("<oversize>"); });
    for (std::string_view read : reads)
        assembler.feed(read);
    assembler.finish();
    return events;
}

TEST(LineAssemblerSplitTest, TheSameBytesGiveTheSameLinesHoweverReadsEnd) {
    for (std::string_view stream : {std::string_view("abcd\r\nok\r\n"), std::string_view("abcde\r\nabc\r\r\n\r\nx"),
                                    std::string_view("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\r\nab\rcd\n\n")}) {
        const std::vector<std::string> whole = assemble(4, {stream});
        for (std::size_t cut = 0; cut <= stream.size(); ++cut)
            EXPECT_EQ(assemble(4, {stream.substr(0, cut), stream.substr(cut)}), whole)
                << "cut at " << cut << " of " << ::testing::PrintToString(std::string(stream));
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < stream.size(); ++i)
            bytes.push_back(stream.substr(i, 1));
        EXPECT_EQ(assemble(4, bytes), whole);
    }
}

// Serves the given input chunks through a transport and returns what it wrote, one JSON per line.
std::vector<Json> serve(const McpServer& server, std::deque<std::string> input, std::size_t limit) {
    std::string output;
    std::size_t offset = 0;  // into the front chunk; erasing from a 16 MiB string would be quadratic
    StdioTransport transport(
        server, limit,
        [&](std::span<char> buffer, std::int64_t) -> std::optional<std::size_t> {
            if (input.empty()) return 0;
            const std::string& front = input.front();
            std::size_t n = std::min(buffer.size(), front.size() - offset);
            std::copy_n(front.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
            offset += n;
            if (offset == front.size()) {
                input.pop_front();
                offset = 0;
            }
            return n;
        },
        [&](std::string_view line) {
            output.append(line);
            return true;
        });
    transport.run();
    std::vector<Json> messages;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        messages.push_back(Json::parse(line));
    EXPECT_TRUE(output.empty() || output.ends_with('\n'));
    return messages;
}

TEST(StdioTransportTest, RefusesAMessageOverTheLimitAndKeepsServing) {
    McpServer server({"s", "1"}, "");
    const std::size_t limit = StdioTransport::DEFAULT_MAX_MESSAGE_CHARS;
    // A ping padded to exactly the limit is served; one character more is refused.
    std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
    std::string tail = "\"}}";
    std::string atLimit = head + std::string(limit - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(atLimit.size(), limit);
    // Put together rather than inserted into: an insert trips g++ 12's -Wrestrict false positive
    // at -O2.
    std::string overLimit = head;
    overLimit += 'x';
    overLimit.append(atLimit, head.size());
    auto messages = serve(server, {atLimit + "\n", overLimit + "\n", request(2, "ping") + "\n"}, limit);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["id"], 1);
    EXPECT_EQ(messages[1]["error"]["code"], -32600);
    EXPECT_TRUE(messages[1]["id"].is_null());
    EXPECT_EQ(messages[2]["id"], 2);
}

TEST(StdioTransportTest, EndsWhenTheOutputCloses) {
    McpServer server({"s", "1"}, "");
    int reads = 0;
    int writes = 0;
    StdioTransport transport(
        server, 1024,
        [&](std::span<char> buffer, std::int64_t) -> std::optional<std::size_t> {
            ++reads;
            std::string ping = request(reads, "ping") + "\n";
            std::copy(ping.begin(), ping.end(), buffer.begin());
            return ping.size();
        },
        [&](std::string_view) { return ++writes < 3; });
    transport.run();  // returns instead of reading forever
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(reads, 3);
}

// The test server run as a child process through the shell, as an MCP client would start it.
class StdioProcessTest : public ::testing::Test {
protected:
    std::string server_ = TOLVANE_MCP_TEST_SERVER;
    test_support::TempDir dir_{"mcp-stdio"};

    std::string file(const std::string& name) const { return (dir_.path() / name).string(); }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }
};

TEST_F(StdioProcessTest, EndsWithCodeZeroWhenStandardInputCloses) {
    std::string input = request(1, "initialize", {{"protocolVersion", "2025-06-18"}}) + "\n" +
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" + request(2, "ping") + "\n" +
                        request(3, "tools/call", {{"name", "slow"}, {"arguments", {{"millis", 20000}}}}) + "\n";
    std::ofstream(file("in")) << input;
    auto start = std::chrono::steady_clock::now();
    int status = std::system((server_ + " < " + file("in") + " > " + file("out") + " 2> " + file("err")).c_str());
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 0) << slurp(file("err"));
    // A long call still running does not hold the process past the end of its input.
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    std::istringstream lines(slurp(file("out")));
    std::vector<Json> messages;
    for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(Json::accept(line)) << "not a message on standard output: " << line;
        messages.push_back(Json::parse(line));
    }
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0]["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(messages[1]["id"], 2);
}

TEST_F(StdioProcessTest, EndsCleanlyWhenStandardOutputCloses) {
    // The reader of the server's output is gone before the server answers its ping; the input
    // stays open, so only the failed write can end it. A death by SIGPIPE would record 141.
    std::string command = "{ sleep 0.3; printf '%s\\n' " + quoted(request(1, "ping")) + "; sleep 3; } | { " + server_ +
                          " 2> " + file("err") + "; echo $? > " + file("rc.tmp") + "; mv " + file("rc.tmp") + " " +
                          file("rc") + "; } | true &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    while (!std::filesystem::exists(file("rc")) && std::chrono::steady_clock::now() < deadline)
        platform::Thread::sleepFor(20);
    ASSERT_TRUE(std::filesystem::exists(file("rc"))) << "the server kept running after its output closed";
    EXPECT_EQ(slurp(file("rc")), "0\n") << slurp(file("err"));
}

TEST_F(StdioProcessTest, ALargeAnswerWaitsForANonBlockingOutputToDrain) {
    // Some clients hand the server a non-blocking pipe; a full pipe must hold the answer back,
    // not end the session. The reader starts only after the server has filled the pipe.
    std::string script = R"(
import json, os, subprocess, sys, time
text = "x" * 3000000
call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "echo", "arguments": {"text": text}}}
child = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         preexec_fn=lambda: os.set_blocking(1, False))
child.stdin.write((json.dumps(call) + "\n").encode())
child.stdin.flush()
time.sleep(0.5)
reply = json.loads(child.stdout.readline())
child.stdin.close()
print(len(reply["result"]["content"][0]["text"]), child.wait())
)";
    std::ofstream(file("client.py")) << script;
    ASSERT_EQ(std::system(
                  ("/usr/bin/python3 " + file("client.py") + " " + server_ + " > " + file("out") + " 2> " + file("err"))
                      .c_str()),
              0)
        << slurp(file("err"));
    EXPECT_EQ(slurp(file("out")), "3000002 0\n") << slurp(file("err"));
}

}  // namespace
}  // namespace mcp::framework::test
