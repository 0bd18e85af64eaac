// The expect shell against real login shells (bash, dash, busybox sh, zsh, mksh) that OpenSSH's
// sshd runs on a pseudo-terminal: start-up sees the echo of its own marker test and probes the
// system as Linux, and commands come back with exactly their output and exit status, including a
// here-document spread over several lines and one very long output line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/shell/ExpectShell.h"
#include "client/shell/ShellInputStream.h"
#include "client/shell/ShellSshdSupport.h"
#include "client/shell/StartupInputStream.h"
#include "platform/Clock.h"
#include "support/ShellPeers.h"

namespace client::shell {
namespace {

using test_support::LoginShell;
using test_support::LoginShellSshd;
using namespace client::shell::test;

class ExpectShellSshdTest : public ::testing::TestWithParam<LoginShell> {
protected:
    void SetUp() override {
        REQUIRE_SHELL_PEERS(std::vector<std::string>{GetParam().program}, false);
        peer = std::make_unique<LoginShellSshd>(GetParam());
        connection = openExpectShell(peer->sshd(), peer->sshd().userName());
    }
    void TearDown() override {
        connection = {};
        peer.reset();
    }

    ExpectShell& shell() { return *connection.shell; }

    std::unique_ptr<LoginShellSshd> peer;
    ShellConnection connection;
};

TEST_P(ExpectShellSshdTest, StartupPassesTheEchoOfItsTestAndProbesLinux) {
    ASSERT_TRUE(shell().inStartup());
    // Drain start-up ourselves: everything the shell printed before the marker line comes out
    // here, the typed test's echo among it.
    std::string startup;
    for (auto c = shell().getStartupInputStream().read(); c >= 0; c = shell().getStartupInputStream().read())
        startup.push_back(static_cast<char>(c));
    std::string typed = ExpectShell::StartupInputStream::markerTest(ExpectShell::OS::UNKNOWN);
    while (!typed.empty() && (typed.back() == '\r' || typed.back() == '\n'))
        typed.pop_back();
    EXPECT_NE(startup.find(typed), std::string::npos) << "start-up output: " << startup;

    EXPECT_FALSE(shell().inStartup());
    EXPECT_EQ(shell().getOS(), ExpectShell::OS::LINUX);
    EXPECT_EQ(shell().getOsDescription(), "Linux");
    EXPECT_EQ(shell().getNewline(), "\r");
    // Probing ran uname and set the sudo prompt, each as a framed command.
    EXPECT_EQ(shell().getCommandCount(), 2);
    const auto prompt = run(connection, "echo \"$SUDO_PROMPT\"");
    ASSERT_TRUE(prompt.ended) << prompt;
    EXPECT_EQ(prompt.output, "Password:");
}

TEST_P(ExpectShellSshdTest, CommandsReturnExactOutputAndExitStatus) {
    struct Case {
        const char* command;
        const char* output;  // nullptr: not compared (the shell's own wording)
        std::int32_t exitCode;
    };
    const Case cases[] = {
        {"echo hello", "hello", 0},
        {"false", "", 1},
        {"(exit 3)", "", 3},
        {"tolvane-no-such-command", nullptr, 127},
        // Quotes and a partial end marker in the output pass through unchanged.
        {"echo \"it's\" '\"quoted\"' ---END---\\;PROCESS=", "it's \"quoted\" ---END---;PROCESS=", 0},
        {"printf 'a\\nb\\n'; exit_code=4; (exit $exit_code)", "a\r\nb", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto ran = run(connection, c.command);
        ASSERT_TRUE(ran.ended) << ran;
        if (c.output) {
            EXPECT_EQ(ran.output, c.output);
        }
        EXPECT_EQ(ran.exitCode, c.exitCode);
    }
    // The first command ran the probing, so "uname" and the sudo prompt are counted too.
    EXPECT_EQ(shell().getCommandCount(), 2 + static_cast<int>(std::size(cases)));
}

TEST_P(ExpectShellSshdTest, HereDocumentOverSeveralLinesComesBackExact) {
    // The body keeps blank lines, inner blanks and text a shell would expand were the delimiter
    // not quoted. (No tab: typed into a line editor, a tab asks for completion.)
    const auto ran = run(connection, "cat <<'TOLVANE_EOF'\nalpha\n  beta   gamma\n\n$HOME `id` \\n\nTOLVANE_EOF");
    ASSERT_TRUE(ran.ended) << ran;
    EXPECT_EQ(ran.output, "alpha\r\n  beta   gamma\r\n\r\n$HOME `id` \\n");
    EXPECT_EQ(ran.exitCode, 0);
    // The shell is ready for the next command, and nothing of the document is left over.
    const auto next = run(connection, "echo after");
    ASSERT_TRUE(next.ended) << next;
    EXPECT_EQ(next.output, "after");
}

TEST_P(ExpectShellSshdTest, CommandEndingInACommentStillEnds) {
    // Whatever the frame adds after the command must not become part of the comment. (zsh takes
    // "#" as a word when interactive, and prints it.)
    const auto ran = run(connection, "echo noted # a remark");
    ASSERT_TRUE(ran.ended) << ran;
    EXPECT_TRUE(ran.output == "noted" || ran.output == "noted # a remark") << ran;
    EXPECT_EQ(ran.exitCode, 0);
}

TEST_P(ExpectShellSshdTest, TenThousandCharacterLineComesBackExact) {
    std::string expected;
    for (int i = 0; i < 10000; ++i)
        expected.push_back(static_cast<char>('a' + i % 26));
    const auto ran =
        run(connection, "awk 'BEGIN { for (i = 0; i < 10000; i++) printf \"%c\", 97 + i % 26; print \"\" }'");
    ASSERT_TRUE(ran.ended) << ran;
    EXPECT_EQ(ran.output.size(), expected.size());
    EXPECT_TRUE(ran.output == expected) << "the long line differs";
    EXPECT_EQ(ran.exitCode, 0);
}

// A command with an unbalanced quote leaves the shell asking for the rest of it: the begin marker
// never comes. A wait with a deadline must still end at the deadline.
TEST(ExpectShellDeadlineSshdTest, WaitWithADeadlineEndsWhenTheCommandNeverStarts) {
    const auto& bash = test_support::loginShells().front();
    REQUIRE_SHELL_PEERS(std::vector<std::string>{bash.program}, false);
    LoginShellSshd peer(bash);
    auto connection = openExpectShell(peer.sshd(), peer.sshd().userName());
    auto process = connection.shell->executeCommand("echo \"unbalanced", false, false);
    bool inTime = false;
    EXPECT_TRUE(withinTime(*connection.session, [&] {
        inTime = !process->waitFor(ReadDeadline::after(platform::systemClock(), 500));
    })) << "waitFor ignored its deadline";
    EXPECT_TRUE(inTime);
    EXPECT_TRUE(process->isActive());
}

// Without a pseudo-terminal nothing on the far side turns a typed CR into the end of a line: the
// shell reads a pipe, echoes nothing and prints no prompt. Start-up and every command must still
// work, with lines typed as LF.
class ExpectShellNoTerminalSshdTest : public ::testing::TestWithParam<LoginShell> {};

TEST_P(ExpectShellNoTerminalSshdTest, StartsUpAndRunsCommandsWithLinesEndedByLf) {
    REQUIRE_SHELL_PEERS(std::vector<std::string>{GetParam().program}, false);
    LoginShellSshd peer(GetParam());
    auto connection = openExpectShell(peer.sshd(), peer.sshd().userName(), {}, false);
    ExpectShell& shell = *connection.shell;
    EXPECT_FALSE(shell.hasTerminal());
    EXPECT_EQ(shell.getNewline(), "\n");

    bool started = false;
    EXPECT_TRUE(withinTime(*connection.session, [&] {
        shell.checkStartupFinished();
        started = true;
    })) << "start-up did not finish";
    ASSERT_TRUE(started);
    EXPECT_EQ(shell.getOS(), ExpectShell::OS::LINUX);
    EXPECT_EQ(shell.getCommandCount(), 2);

    struct Case {
        const char* command;
        const char* output;
        std::int32_t exitCode;
    };
    const Case cases[] = {
        {"echo hello", "hello", 0},
        {"false", "", 1},
        {"(exit 3)", "", 3},
        {"echo \"$SUDO_PROMPT\"", "Password:", 0},
        {"printf 'a\\nb\\n'; (exit 4)", "a\nb", 4},
        {"echo noted # a remark", "noted", 0},
        {"cat <<'TOLVANE_EOF'\nalpha\n  beta\n\nTOLVANE_EOF", "alpha\n  beta", 0},
        {"echo after", "after", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto ran = run(connection, c.command);
        ASSERT_TRUE(ran.ended) << ran;
        EXPECT_EQ(ran.output, c.output);
        EXPECT_EQ(ran.exitCode, c.exitCode);
    }
}

INSTANTIATE_TEST_SUITE_P(LoginShells, ExpectShellNoTerminalSshdTest, ::testing::ValuesIn(test_support::loginShells()),
                         [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(LoginShells, ExpectShellSshdTest, ::testing::ValuesIn(test_support::loginShells()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace client::shell
