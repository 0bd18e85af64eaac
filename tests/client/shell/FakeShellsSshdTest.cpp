// The expect shell's frames for the command interpreters of systems the tests cannot run: cmd,
// PowerShell and the OpenVMS command language, each played by a script (tests/scripts/
// fake_shells.py) that sshd runs on the pseudo-terminal in place of a login shell. The scripts
// echo what is typed and answer as those shells do; the system is learnt from the server's
// identification (cmd, OpenVMS) or given to the builder (PowerShell).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/shell/ExpectShell.h"
#include "client/shell/ShellSshdSupport.h"
#include "common/ssh/SshException.h"
#include "support/ShellPeers.h"
#include "support/TempDir.h"

#ifndef TOLVANE_TEST_SCRIPTS
#error "TOLVANE_TEST_SCRIPTS must name the folder of the test scripts"
#endif

namespace client::shell {
namespace {

using test_support::SshdPeer;
using namespace client::shell::test;

constexpr const char* PYTHON = "/usr/bin/python3";

struct Outcome {
    const char* command;
    const char* output;
    std::int32_t exitCode;
};

struct FakeShell {
    const char* name;  // the script's personality, and the test's name
    // Text sshd adds to its identification, from which the system is learnt; or none.
    std::optional<std::string> versionAddendum;
    // Given to the builder when the identification tells nothing.
    std::optional<ExpectShell::OS> builderOs;
    ExpectShell::OS os;
    const char* description;
    const char* newline;
    std::vector<Outcome> outcomes;
};

void PrintTo(const FakeShell& shell, std::ostream* out) {
    *out << shell.name;
}

const std::vector<FakeShell>& fakeShells() {
    static const std::vector<FakeShell> shells = {
        {"cmd",
         "Windows",
         std::nullopt,
         ExpectShell::OS::WINDOWS,
         "Windows",
         "\r\n",
         {
             {"dir",
              "Directory of C:\\Users\\tester\r\n\r\n"
              "12/27/2025  01:00 AM    <DIR>          .\r\n"
              "12/27/2025  01:00 AM                 5 notes.txt\r\n"
              "               1 File(s)              5 bytes",
              0},
             {"echo one & echo two", "one \r\ntwo", 0},
             // cmd's frame reports success or failure only.
             {"cmd /c exit 3", "", 1},
             {"tolvane-missing",
              "'tolvane-missing' is not recognized as an internal or external command,\r\n"
              "operable program or batch file.",
              1},
         }},
        {"powershell",
         std::nullopt,
         ExpectShell::OS::POWERSHELL,
         ExpectShell::OS::POWERSHELL,
         "Windows PowerShell",
         "\r",
         {
             {"Get-Location", "Path\r\n----\r\nC:\\Users\\tester", 0},
             {"Write-Output \"a; b\"", "a; b", 0},
             {"Get-Tolvane",
              "Get-Tolvane: The term 'Get-Tolvane' is not recognized as a name of a cmdlet, function, script "
              "file, or executable program.",
              1},
         }},
        {"openvms",
         "OpenVMS",
         std::nullopt,
         ExpectShell::OS::OPENVMS,
         "OpenVMS",
         "\r",
         {
             {"SHOW DEFAULT", "SYS$SYSDEVICE:[TESTER]", 0},
             {"DIRECTORY",
              "Directory SYS$SYSDEVICE:[TESTER]\r\n\r\nLOGIN.COM;1         NOTES.TXT;1\r\n\r\nTotal of 2 files.", 0},
             {"TOLVANE", "%DCL-W-IVVERB, unrecognized command verb - check validity and spelling\r\n \\TOLVANE\\", 1},
         }},
    };
    return shells;
}

class FakeShellsSshdTest : public ::testing::TestWithParam<FakeShell> {
protected:
    void SetUp() override {
        REQUIRE_SHELL_PEERS(std::vector<std::string>{PYTHON}, false);
        const auto& fake = GetParam();
        std::vector<std::string> extra;
        if (fake.versionAddendum) extra.push_back("VersionAddendum " + *fake.versionAddendum);
        transcript = dir / "typed.bin";
        sshd = std::make_unique<SshdPeer>(test_support::forcedCommandOptions(
            std::string("exec ") + PYTHON + " " + TOLVANE_TEST_SCRIPTS + "/fake_shells.py " + fake.name + " " +
                test_support::shellQuote(transcript.string()),
            extra));
        connection = openExpectShell(*sshd, sshd->userName(), [&](ExpectShell::ExpectShellBuilder& builder) {
            if (fake.builderOs) builder.withOS(*fake.builderOs);
        });
    }
    void TearDown() override {
        connection = {};
        sshd.reset();
    }

    ExpectShell& shell() { return *connection.shell; }
    std::string typed() const { return test_support::readTextFile(transcript); }

    test_support::TempDir dir{"fake-shell"};
    std::filesystem::path transcript;
    std::unique_ptr<SshdPeer> sshd;
    ShellConnection connection;
};

TEST_P(FakeShellsSshdTest, SystemIsKnownBeforeAndAfterProbing) {
    const auto& fake = GetParam();
    EXPECT_EQ(shell().getOS(), fake.os);
    const auto first = run(connection, fake.outcomes.front().command);
    ASSERT_TRUE(first.ended) << first;
    EXPECT_EQ(shell().getOS(), fake.os);
    EXPECT_EQ(shell().getOsDescription(), fake.description);
    EXPECT_EQ(shell().getNewline(), fake.newline);
    EXPECT_FALSE(shell().inStartup());
    // Probing typed nothing of a Unix shell's: no uname, no sudo prompt.
    const auto text = typed();
    EXPECT_EQ(text.find("uname"), std::string::npos) << text;
    EXPECT_EQ(text.find("SUDO_PROMPT"), std::string::npos) << text;
    EXPECT_EQ(shell().getCommandCount(), 1);
}

TEST_P(FakeShellsSshdTest, CommandsReturnTheirOutputAndStatus) {
    const auto& fake = GetParam();
    for (const auto& outcome : fake.outcomes) {
        SCOPED_TRACE(outcome.command);
        const auto ran = run(connection, outcome.command);
        ASSERT_TRUE(ran.ended) << ran;
        EXPECT_EQ(ran.output, outcome.output);
        EXPECT_EQ(ran.exitCode, outcome.exitCode);
        // Each frame went out as one line with the system's line ending, after the command.
        const auto text = typed();
        EXPECT_TRUE(text.ends_with(fake.newline)) << text;
        EXPECT_NE(text.find(outcome.command), std::string::npos) << text;
    }
}

// Without "Windows" in the identification, cmd gets the Unix marker test, which it echoes back
// without ever printing the marker on a line of its own: start-up runs out of time, and the first
// command says so.
TEST(FakeCmdSshdTest, UnrecognisedCmdEndsStartupWithItsTimeout) {
    REQUIRE_SHELL_PEERS(std::vector<std::string>{PYTHON}, false);
    test_support::TempDir dir("fake-shell");
    SshdPeer sshd(test_support::forcedCommandOptions(std::string("exec ") + PYTHON + " " + TOLVANE_TEST_SCRIPTS +
                                                     "/fake_shells.py cmd " +
                                                     test_support::shellQuote((dir / "typed.bin").string())));
    auto connection = openExpectShell(
        sshd, sshd.userName(), [](ExpectShell::ExpectShellBuilder& builder) { builder.withStartupTimeout(800); });
    EXPECT_EQ(connection.shell->getOS(), ExpectShell::OS::UNKNOWN);
    bool timedOut = false;
    EXPECT_TRUE(withinTime(*connection.session, [&] {
        try {
            connection.shell->executeCommand("dir", false, true);
        } catch (const common::ssh::SshException& e) {
            timedOut = e.getReason() == common::ssh::SshException::STARTUP_TIMEOUT;
        }
    }));
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(connection.shell->getState(), ExpectShell::STATE_READY);
}

INSTANTIATE_TEST_SUITE_P(Fakes, FakeShellsSshdTest, ::testing::ValuesIn(fakeShells()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace client::shell
