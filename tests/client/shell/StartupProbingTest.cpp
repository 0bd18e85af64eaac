// Start-up: the marker test typed into a fresh shell, its echo passed through, the probing that
// follows the marker line, and the time limit on a shell that never answers.
#include <gtest/gtest.h>

#include "ScriptedShell.h"
#include "client/shell/ExpectShell.h"
#include "client/shell/ShellProcess.h"
#include "client/shell/ShellTimeoutException.h"
#include "client/shell/StartupInputStream.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"

namespace client::shell::test {
namespace {

using OS = ExpectShell::OS;
using common::ssh::SshException;

struct Rig {
    Rig() : channel(std::make_shared<ScriptedChannel>(clock)), fake(*channel) {}
    std::shared_ptr<ExpectShell> build(ExpectShell::ExpectShellBuilder b = {}) {
        return b.withChannel(channel).withClock(clock).withStartupTimeout(5000).build();
    }
    platform::ManualClock clock;
    std::shared_ptr<ScriptedChannel> channel;
    FakePosixShell fake;
};

TEST(StartupProbingTest, AnEchoingLinuxShellIsProbedBeforeTheFirstCommand) {
    Rig r;
    r.fake.replies["echo hi"] = {"hi\r\n", 0};
    auto shell = r.build();
    // The test is typed at once; nothing is read until the first command.
    ASSERT_EQ(r.channel->writes.size(), 1u);
    EXPECT_EQ(r.channel->writes[0], "echo \"---BEG\"\"IN---\"; echo \"$?\"\r");
    EXPECT_TRUE(shell->inStartup());

    EXPECT_EQ(shell->executeWithOutput("echo hi"), "hi");
    EXPECT_FALSE(shell->inStartup());
    EXPECT_EQ(shell->getOS(), OS::LINUX);
    EXPECT_EQ(shell->getOsType(), 2);
    EXPECT_EQ(shell->getOsDescription(), "Linux");
    EXPECT_EQ(shell->getNewline(), "\r");
    EXPECT_EQ(r.fake.commands, (std::vector<std::string>{"uname", "export SUDO_PROMPT=Password:", "echo hi"}));
    EXPECT_EQ(shell->getCommandCount(), 3);
}

TEST(StartupProbingTest, UnameDecidesTheSystem) {
    struct Case {
        const char* output;
        int code;
        OS os;
    };
    const Case cases[] = {
        {"SunOS\r\n", 0, OS::SOLARIS}, {"Darwin\r\n", 0, OS::DARWIN}, {"FreeBSD\r\n", 0, OS::FREEBSD},
        {"HP-UX\r\n", 0, OS::HPUX},    {"AIX\r\n", 0, OS::AIX},       {"MINGW64_NT-10.0\r\n", 0, OS::UNKNOWN},
        {"", 127, OS::UNKNOWN},        {"Linux\r\n", 2, OS::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        Rig r;
        r.fake.replies["uname"] = {c.output, c.code};
        r.fake.replies["true"] = {"", 0};
        auto shell = r.build();
        shell->execute("true");
        EXPECT_EQ(shell->getOS(), c.os);
        // Every POSIX kind, known or not, gets the sudo prompt.
        EXPECT_EQ(r.fake.commands[1], "export SUDO_PROMPT=Password:");
    }
}

TEST(StartupProbingTest, AWindowsIdentificationTypesTheCmdTestAndExportsNothing) {
    Rig r;
    r.channel->identification = "SSH-2.0-OpenSSH_for_Windows_8.1";
    std::vector<std::string> typed;
    r.channel->onTyped = [&](const std::string& text) {
        typed.push_back(text);
        if (typed.size() == 1)
            r.channel->say("Microsoft Windows\r\n\r\nC:\\>" + text + "---BEGIN---\r\n0\r\n\r\nC:\\>");
        if (typed.size() == 2) {
            const auto at = text.find("PROCESS=");
            const auto marker = "---END---;" + text.substr(at, 8 + 32) + ";EXITCODE=";
            r.channel->say(text + "---BEGIN---\r\n file.txt\r\n" + marker + "0 \r\n\r\nC:\\>");
        }
    };
    auto shell = r.build();
    EXPECT_EQ(shell->getOS(), OS::WINDOWS);
    EXPECT_EQ(typed[0], "echo ---BEG^IN---&& echo %errorlevel%\r\n");
    auto p = shell->executeCommand("dir", false, true);
    EXPECT_EQ(p->getCommandOutput(), "file.txt");
    EXPECT_EQ(p->getExitCode(), 0);
    EXPECT_EQ(typed.size(), 2u);  // no sudo prompt on cmd
    EXPECT_TRUE(typed[1].ends_with("\r\n"));
}

TEST(StartupProbingTest, WithoutDetectionNothingIsTypedOrProbed) {
    Rig r;
    r.channel->identification = "SSH-2.0-OpenVMS_SSH";
    auto vms = r.build(std::move(ExpectShell::ExpectShellBuilder().withDetectSettings(false)));
    EXPECT_FALSE(vms->inStartup());
    EXPECT_EQ(vms->getOS(), OS::OPENVMS);
    EXPECT_TRUE(r.channel->writes.empty());

    Rig s;
    auto aix = s.build(std::move(ExpectShell::ExpectShellBuilder().withDetectSettings(false).withOS(OS::AIX)));
    EXPECT_EQ(aix->getOS(), OS::AIX);
    EXPECT_TRUE(s.channel->writes.empty());
}

// Reads the start-up stream to its end.
std::string drain(ExpectShell& shell) {
    std::string s;
    for (;;) {
        const auto c = shell.getStartupInputStream().read();
        if (c < 0) return s;
        s.push_back(static_cast<char>(c));
    }
}

TEST(StartupProbingTest, TheMarkerOnlyEndsStartUpOnALineOfItsOwn) {
    Rig r;
    r.channel->onTyped = [](const std::string&) {};
    auto shell = r.build();
    // An echo that spells the marker out, followed by a quote, passes as start-up output.
    r.channel->say("motd\r\n$ echo \"---BEGIN---\"; echo \"$?\"\r\n");
    r.channel->say("---BEGIN---");
    r.channel->end();
    EXPECT_EQ(drain(*shell), "motd\r\n$ echo \"---BEGIN---\"; echo \"$?\"\r\n---BEGIN---");
    EXPECT_TRUE(shell->inStartup());
}

TEST(StartupProbingTest, AShellThatNeverPrintsTheMarkerFailsAfterTheStartUpTimeout) {
    Rig r;
    r.channel->onTyped = [&](const std::string&) { r.channel->say("fish: Unknown command\r\n> "); };
    auto shell = r.build();
    const auto started = r.clock.monotonicMillis();
    try {
        shell->execute("true");
        FAIL();
    } catch (const ShellTimeoutException& e) {
        EXPECT_EQ(e.getReason(), SshException::STARTUP_TIMEOUT);
        EXPECT_STREQ(e.what(), "The shell did not finish start-up within 5000 ms");
    }
    EXPECT_GE(r.clock.monotonicMillis() - started, 5000);
    EXPECT_EQ(shell->getState(), ExpectShell::STATE_READY);
    EXPECT_EQ(r.channel->writes.size(), 1u);  // the command was never typed
}

// Every read fails the way a channel with a read time-out does.
class TimingOutChannel : public ShellChannel {
public:
    explicit TimingOutChannel(platform::ManualClock& clock) : clock_(clock) {}
    std::int32_t read(std::span<std::uint8_t>, const ReadDeadline&) override {
        ++reads;
        clock_.advance(1000);
        throw common::ssh::SshIOException(SshException("No data received within the timeout threshold", 21));
    }
    void write(std::span<const std::uint8_t>) override {}
    std::string getRemoteIdentification() override { return ""; }
    int reads = 0;

private:
    platform::ManualClock& clock_;
};

TEST(StartupProbingTest, ReadsThatTimeOutAreRetriedUntilTheBudgetIsSpent) {
    platform::ManualClock clock;
    auto channel = std::make_shared<TimingOutChannel>(clock);
    auto shell =
        ExpectShell::ExpectShellBuilder().withChannel(channel).withClock(clock).withStartupTimeout(3000).build();
    try {
        shell->execute("true");
        FAIL();
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::STARTUP_TIMEOUT);
    }
    EXPECT_EQ(channel->reads, 4);
}

TEST(StartupProbingTest, MissingChannel) {
    try {
        ExpectShell::ExpectShellBuilder().build();
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "InputStream could not be determined.");
    }
}

}  // namespace
}  // namespace client::shell::test
