// Running framed commands on a scripted POSIX shell: the output between the markers, the exit
// status after the end marker, the end of a command's stream, and the shell's states.
#include <gtest/gtest.h>

#include "ScriptedShell.h"
#include "client/shell/ExpectShell.h"
#include "client/shell/ShellInputStream.h"
#include "client/shell/ShellProcess.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"

namespace client::shell::test {
namespace {

using OS = ExpectShell::OS;
using common::ssh::SshException;

// A Linux shell with echo on, the start-up done already (no marker test, no probing).
struct Rig {
    explicit Rig(OS os = OS::LINUX)
        : channel(std::make_shared<ScriptedChannel>(clock)),
          fake(*channel),
          shell(ExpectShell::ExpectShellBuilder()
                    .withChannel(channel)
                    .withClock(clock)
                    .withOS(os)
                    .withDetectSettings(false)
                    .build()) {}

    // Reads the process's input stream to its end.
    static std::string readAll(ShellProcess& p) {
        std::string s;
        for (;;) {
            const auto b = p.getInputStream().read();
            if (b < 0) return s;
            s.push_back(static_cast<char>(b));
        }
    }

    platform::ManualClock clock;
    std::shared_ptr<ScriptedChannel> channel;
    FakePosixShell fake;
    std::shared_ptr<ExpectShell> shell;
};

TEST(ShellCommandTest, OutputIsWhatLiesBetweenTheMarkersAndTheEchoIsSkipped) {
    Rig r;
    r.fake.replies["echo hello"] = {"hello\r\n", 0};
    auto p = r.shell->executeCommand("echo hello", false, false);
    EXPECT_TRUE(p->isActive());
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_COMMAND_RUNNING);
    EXPECT_EQ(Rig::readAll(*p), "hello\r\n");
    EXPECT_FALSE(p->isActive());
    EXPECT_EQ(p->getExitCode(), 0);
    EXPECT_TRUE(p->hasSucceeded());
    EXPECT_EQ(p->getCommandOutput(), "hello");
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
    EXPECT_EQ(r.shell->getCommandCount(), 1);

    EXPECT_EQ(r.shell->executeWithOutput("echo hello"), "hello");
    EXPECT_EQ(r.shell->getCommandCount(), 2);
}

TEST(ShellCommandTest, ExitStatusAfterTheEndMarker) {
    struct Case {
        const char* status;
        std::int32_t code;
    };
    const Case cases[] = {{"0", 0},
                          {"1", 1},
                          {"3", 3},
                          {"127", 127},
                          {"True", 0},
                          {"False", 1},
                          {" 0 ", 0},
                          {"-5", -5},
                          {"abc", ShellInputStream::EXIT_CODE_UNKNOWN},
                          {"", ShellInputStream::EXIT_CODE_UNKNOWN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        Rig r;
        r.fake.handlers["cmd"] = [&](FakePosixShell& sh, const FakePosixShell::Frame& f) {
            sh.out("out\r\n" + f.marker + c.status + "\r\n" + sh.prompt());
        };
        EXPECT_EQ(r.shell->executeWithExitCode("cmd"), c.code);
        EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
    }
}

TEST(ShellCommandTest, PartialMarkersInTheOutputArePassedThroughWhole) {
    Rig r;
    r.fake.handlers["cmd"] = [](FakePosixShell& sh, const FakePosixShell::Frame& f) {
        // The first nine characters of every marker, then most of this command's own marker.
        sh.out("a---END---b\r\n" + f.marker.substr(0, 40) + "x\r\n---BEGIN---\r\n");
        sh.finish(f, 4);
    };
    auto p = r.shell->executeCommand("cmd", false, false);
    p->getCommandStream();
    const auto& marker = p->getCommandStream().getEndMarker();
    EXPECT_EQ(Rig::readAll(*p), "a---END---b\r\n" + marker.substr(0, 40) + "x\r\n---BEGIN---\r\n");
    EXPECT_EQ(p->getExitCode(), 4);
}

TEST(ShellCommandTest, AMultiLineCommandsLaterEchoDoesNotEndItEarly) {
    // An interactive shell echoes each typed line as it reads it: the rest of the frame, with the
    // marker in its typed spelling, shows up after the first line's output.
    Rig r;
    const std::string command = "echo one\recho two";
    r.fake.handlers[command] = [&](FakePosixShell& sh, const FakePosixShell::Frame& f) {
        const auto typed = r.channel->writes.back();
        sh.out("one\r\n" + typed.substr(typed.find("echo two")) + "\ntwo\r\n");
        sh.finish(f, 0);
    };
    r.fake.echo = false;
    auto p = r.shell->executeCommand(command, false, true);
    EXPECT_EQ(p->getExitCode(), 0);
    EXPECT_TRUE(p->getCommandOutput().starts_with("one"));
    EXPECT_TRUE(p->getCommandOutput().ends_with("two"));
}

TEST(ShellCommandTest, ACommandThatPrintsNothing) {
    Rig r;
    r.fake.replies["true"] = {"", 0};
    r.fake.replies["false"] = {"", 1};
    EXPECT_EQ(r.shell->executeWithOutput("true"), "");
    EXPECT_EQ(r.shell->executeWithExitCode("false"), 1);
}

TEST(ShellCommandTest, ReadsAfterTheEndNeverTakeTheNextCommandsOutput) {
    Rig r;
    r.fake.replies["first"] = {"1\r\n", 0};
    r.fake.replies["second"] = {"2\r\n", 0};
    auto first = r.shell->executeCommand("first", false, false);
    EXPECT_EQ(Rig::readAll(*first), "1\r\n");
    auto second = r.shell->executeCommand("second", false, false);
    // The first command's stream stays ended while the second one's output waits unread.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(first->getInputStream().read(), READ_END_OF_STREAM);
    EXPECT_EQ(first->getCommandStream().read(), READ_END_OF_STREAM);
    first->waitFor();
    EXPECT_EQ(Rig::readAll(*second), "2\r\n");
    EXPECT_EQ(second->getCommandOutput(), "2");
    second->waitFor();  // already ended: returns at once
}

TEST(ShellCommandTest, EndOfStreamInTheOutputEndsTheCommandWithoutStatus) {
    Rig r;
    r.fake.handlers["cmd"] = [&](FakePosixShell& sh, const FakePosixShell::Frame&) {
        sh.out("partial output");
        r.channel->end();
    };
    auto p = r.shell->executeCommand("cmd", false, true);
    EXPECT_FALSE(p->isActive());
    EXPECT_EQ(p->getExitCode(), ShellInputStream::EXIT_CODE_UNKNOWN);
    EXPECT_EQ(p->getCommandOutput(), "partial output");
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
}

TEST(ShellCommandTest, EndOfStreamBeforeTheBeginMarkerClosesTheShellAndEndsTheProcess) {
    Rig r;
    r.channel->onTyped = [&](const std::string&) { r.channel->end(); };
    auto p = r.shell->executeCommand("cmd", false, true);
    EXPECT_FALSE(p->isActive());
    EXPECT_EQ(p->getExitCode(), ShellInputStream::EXIT_CODE_UNKNOWN);
    EXPECT_TRUE(r.shell->isClosed());
}

// A wait with a deadline ends at the deadline wherever the output stands (before the begin marker,
// between its CR and LF, inside the status), and the next read goes on from there losing nothing.
TEST(ShellCommandTest, WaitsWithADeadlineEndWhereverTheOutputStandsAndGoOnFromThere) {
    Rig r;
    r.channel->onTyped = [&](const std::string& text) {
        const auto frame = FakePosixShell::parse(text);
        ASSERT_TRUE(frame);
        // The shell asks for more at first (an unbalanced quote, say), and the rest comes later.
        r.channel->say("> ");
        r.channel->say("---BEGIN---\r", 1000);
        r.channel->say("\nout\r\n" + frame->marker + "4", 1000);
        r.channel->say("2\r\n$ ", 1000);
    };
    const auto started = r.clock.monotonicMillis();
    auto p = r.shell->executeCommand("echo \"unbalanced", false, false);
    const auto wait = [&](std::int64_t millis) { return p->waitFor(ReadDeadline::after(r.clock, millis)); };

    EXPECT_FALSE(wait(500));  // nothing but the continuation prompt
    EXPECT_EQ(r.clock.monotonicMillis() - started, 500);
    EXPECT_TRUE(p->isActive());
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_COMMAND_RUNNING);
    EXPECT_FALSE(wait(1000));  // the begin marker line, still waiting to see what follows its CR
    EXPECT_FALSE(wait(1000));  // the output and the end marker, the status half read
    EXPECT_TRUE(p->isActive());
    EXPECT_EQ(p->getExitCode(), ShellInputStream::EXIT_CODE_RUNNING);

    EXPECT_TRUE(wait(1000));
    EXPECT_FALSE(p->isActive());
    EXPECT_EQ(p->getExitCode(), 42);
    // The LF after the begin marker's CR was not taken for output.
    EXPECT_EQ(p->getCommandStream().outputSize(), std::string("out\r\n").size());
    EXPECT_EQ(p->getCommandOutput(), "out");
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
}

TEST(ShellCommandTest, TheChannelClosingAfterTheMarkerBeforeTheLineEnd) {
    Rig r;
    r.fake.handlers["cmd"] = [&](FakePosixShell& sh, const FakePosixShell::Frame& f) {
        sh.out(f.marker + "42");
        r.channel->end();
    };
    EXPECT_EQ(r.shell->executeWithExitCode("cmd"), 42);
}

TEST(ShellCommandTest, PromptCaptureEndsACommandAtTheShellsPrompt) {
    Rig r;
    r.fake.handlers["cmd"] = [](FakePosixShell& sh, const FakePosixShell::Frame&) { sh.out("text\r\n" + sh.prompt()); };
    auto p = r.shell->executeCommand("cmd", true, true);
    EXPECT_EQ(r.channel->writes[0], "\r");
    EXPECT_EQ(r.channel->writes[1], "\r");
    EXPECT_FALSE(p->isActive());
    EXPECT_EQ(p->getExitCode(), ShellInputStream::EXIT_CODE_UNKNOWN);
    EXPECT_FALSE(p->hasSucceeded());
    EXPECT_EQ(p->getCommandOutput(), "text");
}

TEST(ShellCommandTest, SourcingOnHpuxCapturesThePromptAndElsewhereNot) {
    for (auto os : {OS::HPUX, OS::LINUX}) {
        SCOPED_TRACE(ExpectShell::name(os));
        Rig r(os);
        r.fake.replies["source ./env"] = {"", 0};
        r.shell->execute("source ./env");
        EXPECT_EQ(r.channel->writes.front() == "\r", os == OS::HPUX);
    }
}

TEST(ShellCommandTest, StateRefusesASecondCommandAndEverythingAfterClose) {
    Rig r;
    r.fake.replies["a"] = {"", 0};
    auto p = r.shell->executeCommand("a", false, false);
    const auto typed = r.channel->writes.size();
    try {
        r.shell->executeCommand("a", false, false);
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Command still active");
        EXPECT_EQ(e.getReason(), SshException::ILLEGAL_USAGE);
    }
    p->waitFor();
    r.shell->close();
    try {
        r.shell->execute("a");
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Shell is closed!");
        EXPECT_EQ(e.getReason(), SshException::ILLEGAL_USAGE);
    }
    EXPECT_EQ(r.channel->writes.size(), typed);
}

TEST(ShellCommandTest, WriteFailuresAndUnknownEncodings) {
    Rig r;
    r.channel->closed = true;
    try {
        r.shell->execute("a");
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Failed to execute command: Channel has been closed");
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
    }
    Rig s;
    EXPECT_THROW(s.shell->executeCommand("a", false, false, "NO-SUCH-CHARSET"), platform::UnsupportedEncodingException);
    EXPECT_TRUE(s.channel->writes.empty());
    EXPECT_EQ(s.shell->getState(), ExpectShell::STATE_READY);
    EXPECT_THROW(s.shell->setCharacterEncoding("NO-SUCH-CHARSET"), platform::UnsupportedEncodingException);
    s.shell->setCharacterEncoding("ISO-8859-1");
    EXPECT_EQ(s.shell->getCharacterEncoding(), "ISO-8859-1");
}

TEST(ShellCommandTest, CommandsAndOutputAreLoggedBySizeOnly) {
    Rig r;
    r.fake.replies["echo s3cr3t-token"] = {"s3cr3t-output\r\n", 0};
    RecordedLog log;
    EXPECT_EQ(r.shell->executeWithOutput("echo s3cr3t-token"), "s3cr3t-output");
    EXPECT_FALSE(log.lines().empty());
    EXPECT_FALSE(log.mentions("s3cr3t")) << ::testing::PrintToString(log.lines());
}

TEST(ShellCommandTest, ExitOfAShellTypesExitAndClosesIt) {
    Rig r;
    r.fake.echo = false;
    r.channel->onTyped = [&](const std::string& text) { r.channel->writes.back() = text; };
    r.shell->exit();
    EXPECT_EQ(r.channel->writes.back(), "exit\r");
    EXPECT_TRUE(r.shell->isClosed());
}

}  // namespace
}  // namespace client::shell::test
