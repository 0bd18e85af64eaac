// su and sudo against scripted dialogues: the prompt matcher, answering the prompt, telling a
// wrong password from a right one where real su and sudo print it, confirming the switched user,
// and never typing into a su or sudo that still waits for input.
#include <gtest/gtest.h>

#include "ScriptedShell.h"
#include "client/shell/ExpectShell.h"
#include "client/shell/ShellDefaultMatcher.h"
#include "client/shell/ShellProcess.h"
#include "client/shell/ShellTimeoutException.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"

namespace client::shell::test {
namespace {

using common::ssh::SshException;
using Frame = FakePosixShell::Frame;
using Continue = ShellMatcher::Continue;

TEST(ShellDefaultMatcherTest, PrefixMatching) {
    struct Case {
        const char* text;
        const char* pattern;
        Continue expected;
    };
    const Case cases[] = {
        {"Pass", "Password:", Continue::MORE_CONTENT_NEEDED},
        {"Password:", "Password:", Continue::CONTENT_MATCHES},
        {"Passw0rd:", "Password:", Continue::CONTENT_DOES_NOT_MATCH},
        {"", "Password:", Continue::CONTENT_DOES_NOT_MATCH},
        {"Password: x", "Password:", Continue::MORE_CONTENT_NEEDED},
        {"x", "", Continue::CONTENT_DOES_NOT_MATCH},
    };
    ShellDefaultMatcher m;
    for (const auto& c : cases)
        EXPECT_EQ(m.matches(c.text, c.pattern), c.expected) << c.text << " / " << c.pattern;
}

// alice's shell, probed at start-up, with su and sudo dialogues on it.
struct Rig {
    Rig() : channel(std::make_shared<ScriptedChannel>(clock)), fake(*channel) {
        shell = ExpectShell::ExpectShellBuilder()
                    .withChannel(channel)
                    .withClock(clock)
                    .withStartupTimeout(5000)
                    .withPasswordTimeout(10000)
                    .withSettleTime(500)
                    .build();
        fake.replies["true"] = {"", 0};
        shell->execute("true");
    }

    // su as util-linux does it: asks, reads without echo, then starts the user's shell, or
    // complains after its failure delay and ends.
    void su(const std::string& command, const std::string& user, const std::string& password,
            const std::string& refusal = "su: Authentication failure") {
        fake.handlers[command] = [=, this](FakePosixShell& sh, const Frame& f) {
            sh.out("Password: ");
            sh.pendingInput = [=, this, &sh](const std::string& typed) {
                fake.done(f);
                sh.out("\r\n");
                if (typed == password) {
                    sh.enter(user, f);
                    sh.out(sh.prompt());
                } else {
                    sh.out(refusal + "\r\n", 3000);
                    sh.finish(f, 1);
                }
            };
        };
    }
    // sudo with a fresh timestamp: asks (after an optional lecture), complains and asks again on a
    // wrong password, runs the command on the right one.
    void sudo(const std::string& command, const std::string& password, const std::string& output,
              const std::string& lecture = "") {
        fake.handlers[command] = [=, this](FakePosixShell& sh, const Frame& f) {
            sh.out(lecture + "Password:");
            std::function<void(const std::string&)> ask = [=, this, &sh](const std::string& typed) {
                sh.out("\n");
                if (typed == password) {
                    fake.done(f);
                    sh.out(output);
                    sh.finish(f, 0);
                } else {
                    sh.out("Sorry, try again.\n", 2000);
                    sh.out("Password:");
                    sh.pendingInput = asker;
                }
            };
            asker = ask;
            sh.pendingInput = asker;
        };
    }

    std::vector<std::string> writesSince(std::size_t n) const {
        return {channel->writes.begin() + static_cast<std::ptrdiff_t>(n), channel->writes.end()};
    }

    platform::ManualClock clock;
    std::shared_ptr<ScriptedChannel> channel;
    FakePosixShell fake;
    std::shared_ptr<ExpectShell> shell;
    std::function<void(const std::string&)> asker;
};

TEST(SuTest, TheRightPasswordGivesTheUsersShellUntilItExits) {
    Rig r;
    r.su("su bob", "bob", "secret");
    auto child = r.shell->su("su bob", "secret", "Password:", std::make_shared<ShellDefaultMatcher>());
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->isChild());
    EXPECT_EQ(child->getUserName(), "bob");
    EXPECT_EQ(r.fake.inputs, std::vector<std::string>{"secret\r"});
    EXPECT_EQ(child->executeWithOutput("id -un"), "bob");

    // The parent's su command runs as long as the child lives.
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_COMMAND_RUNNING);
    EXPECT_THROW(r.shell->execute("true"), SshException);
    child->exit();
    EXPECT_TRUE(child->isClosed());
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
    EXPECT_EQ(r.shell->executeWithOutput("id -un"), "alice");
}

TEST(SuTest, AWrongPasswordFailsWhereverSuSaysSo) {
    for (const char* refusal : {"su: Authentication failure", "Sorry, try again.", "su: incorrect password"}) {
        SCOPED_TRACE(refusal);
        Rig r;
        r.su("su bob", "bob", "secret", refusal);
        const auto before = r.channel->writes.size();
        try {
            r.shell->su("su bob", "wrong", "Password:", nullptr);
            FAIL();
        } catch (const platform::IOException& e) {
            EXPECT_STREQ(e.what(), "Incorrect password!");
        }
        // Only the command and the password were typed; su ended by itself.
        EXPECT_EQ(r.writesSince(before).size(), 3u);  // id -un, su bob, the password
        EXPECT_EQ(r.fake.interrupts, 0);
        EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
        EXPECT_EQ(r.shell->executeWithOutput("id -un"), "alice");
    }
}

TEST(SuTest, ACommandThatEndsIsAFailure) {
    struct Case {
        const char* name;
        std::function<void(FakePosixShell&, const Frame&)> handler;
    };
    const Case cases[] = {
        {"prints nothing", [](FakePosixShell& sh, const Frame& f) { sh.finish(f, 0); }},
        // Its first line is an error and the end marker comes a little later.
        {"error then end",
         [](FakePosixShell& sh, const Frame& f) {
             sh.out("su: user nobody does not exist or the user entry does not contain all the required fields\r\n");
             sh.finish(f, 1, 100);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.fake.handlers["su nobody"] = c.handler;
        const auto before = r.channel->writes.size();
        try {
            r.shell->su("su nobody", "pw", "Password:", nullptr);
            FAIL();
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "The command failed: su nobody");
            EXPECT_EQ(e.getReason(), SshException::SHELL_FAILED);
        }
        EXPECT_EQ(r.writesSince(before).size(), 2u);  // id -un and the su: no marker test typed into nowhere
        EXPECT_EQ(r.shell->executeWithOutput("id -un"), "alice");
    }
}

TEST(SuTest, WithoutAPasswordAPromptIsNotAnsweredAndAShellIsConfirmed) {
    Rig r;
    r.su("su bob", "bob", "secret");
    const auto before = r.channel->writes.size();
    try {
        r.shell->su("su bob");
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "The command asked for a password: su bob");
        EXPECT_EQ(e.getReason(), SshException::SHELL_FAILED);
    }
    EXPECT_EQ(r.writesSince(before),
              (std::vector<std::string>{r.channel->writes[before], r.channel->writes[before + 1], "\x03"}));
    EXPECT_TRUE(r.fake.inputs.empty());
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);

    // As root: su starts the shell at once.
    r.fake.handlers["su carol"] = [&](FakePosixShell& sh, const Frame& f) {
        r.fake.done(f);
        sh.enter("carol", f);
        sh.out(sh.prompt());
    };
    auto child = r.shell->su("su carol");
    EXPECT_EQ(child->getUserName(), "carol");
    child->exit();
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
}

TEST(SuTest, AShellThatIsStillTheSameUserIsNotHandedBack) {
    Rig r;
    r.su("su alice", "alice", "secret");
    try {
        r.shell->su("su alice", "secret", "Password:", nullptr);
        FAIL();
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "The command failed: su alice");
    }
    EXPECT_EQ(r.channel->writes.back(), "exit\r");
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
}

TEST(SuTest, ASuThatWaitsForMoreInputTimesOutAndIsInterrupted) {
    Rig r;
    r.fake.handlers["su bob"] = [](FakePosixShell& sh, const Frame&) {
        sh.out("Password: ");
        sh.pendingInput = [&sh](const std::string&) { sh.out("\r\n"); };  // and then silence
    };
    const auto started = r.clock.monotonicMillis();
    EXPECT_THROW(r.shell->su("su bob", "secret", "Password:", nullptr), ShellTimeoutException);
    EXPECT_GE(r.clock.monotonicMillis() - started, 10000);
    EXPECT_EQ(r.fake.interrupts, 1);
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
}

TEST(SuTest, ThePasswordIsNeverLogged) {
    Rig r;
    r.su("su bob", "bob", "hunter2");
    RecordedLog log;
    auto child = r.shell->su("su bob", "hunter2", "Password:", nullptr);
    child->exit();
    EXPECT_FALSE(log.mentions("hunter2"));
}

// Reads the process's input stream until it ends or nothing more comes within a second.
std::string readAvailable(Rig& r, ShellProcess& p) {
    std::string text;
    for (;;) {
        const auto b = p.getInputStream().read(ReadDeadline::after(r.clock, 1000));
        if (b < 0) return text;
        text.push_back(static_cast<char>(b));
    }
}

TEST(SudoTest, ThePasswordIsTypedAtThePromptEvenAfterALecture) {
    Rig r;
    r.sudo("sudo id -un", "secret", "root\r\n", "We trust you have received the usual lecture.\r\n");
    auto p = r.shell->sudo("sudo id -un", "secret", "Password:", nullptr);
    EXPECT_EQ(r.fake.inputs, std::vector<std::string>{"secret\r"});
    // The reader gets every line looked at, from the first one on; the collected output is only
    // what the command printed after the password, its first line (looked at for sudo's
    // complaint) included.
    EXPECT_EQ(readAvailable(r, *p), "We trust you have received the usual lecture.\r\nPassword:\nroot\r\n");
    EXPECT_FALSE(p->isActive());
    EXPECT_EQ(p->getExitCode(), 0);
    EXPECT_EQ(p->getCommandOutput(), "root");
}

// The prompt is looked for in the first ten lines that are not blank: sudo's own lecture puts it on
// the eleventh line, behind four blank ones.
TEST(SudoTest, BlankLinesDoNotCountTowardTheLinesLookedAt) {
    const std::string sudoLecture =
        "\r\n"
        "We trust you have received the usual lecture from the local System\r\n"
        "Administrator. It usually boils down to these three things:\r\n"
        "\r\n"
        "    #1) Respect the privacy of others.\r\n"
        "    #2) Think before you type.\r\n"
        "    #3) With great power comes great responsibility.\r\n"
        "\r\n"
        "For security reasons, the password you type will not be visible.\r\n"
        "\r\n";
    std::string nineLinesAmongBlanks, tenLines;
    for (int i = 1; i <= 9; ++i)
        nineLinesAmongBlanks += "line " + std::to_string(i) + "\r\n \t \r\n";
    for (int i = 1; i <= 10; ++i)
        tenLines += "line " + std::to_string(i) + "\r\n";
    struct Case {
        const char* name;
        std::string lecture;
        bool answered;
    };
    const Case cases[] = {
        {"sudo's lecture", sudoLecture, true},
        {"whitespace-only lines", nineLinesAmongBlanks, true},
        {"ten lines", tenLines, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.sudo("sudo id -un", "secret", "root\r\n", c.lecture);
        auto p = r.shell->sudo("sudo id -un", "secret", "Password:", nullptr);
        if (c.answered) {
            EXPECT_EQ(r.fake.inputs, std::vector<std::string>{"secret\r"});
            EXPECT_EQ(readAvailable(r, *p), c.lecture + "Password:\nroot\r\n");
            EXPECT_EQ(p->getExitCode(), 0);
            EXPECT_EQ(p->getCommandOutput(), "root");
        } else {
            // Not looked at, not answered: the lines and the prompt go to the reader as they came.
            EXPECT_TRUE(r.fake.inputs.empty());
            EXPECT_EQ(readAvailable(r, *p), c.lecture + "Password:");
            EXPECT_TRUE(p->isActive());
        }
    }
}

// With cached credentials sudo prints no prompt; a silent command's end says none will come, so
// sudo returns then and not at the end of the password time-out.
TEST(SudoTest, ASilentCommandsEndEndsTheWaitForAPrompt) {
    Rig r;
    r.fake.handlers["sudo sleep 3"] = [&](FakePosixShell& sh, const Frame& f) {
        r.fake.done(f);
        sh.finish(f, 0, 3000);
    };
    const auto started = r.clock.monotonicMillis();
    auto p = r.shell->sudo("sudo sleep 3", "secret", "Password:", nullptr);
    EXPECT_EQ(r.clock.monotonicMillis() - started, 3000);
    EXPECT_TRUE(r.fake.inputs.empty());
    EXPECT_FALSE(p->isActive());
    EXPECT_EQ(p->getExitCode(), 0);
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
}

TEST(SudoTest, WithoutAPromptTheLinesLookedAtAreReadAgain) {
    Rig r;
    r.fake.replies["sudo cat notes"] = {"one\r\ntwo\r\n", 0};
    auto p = r.shell->sudo("sudo cat notes", "secret", "Password:", nullptr);
    EXPECT_TRUE(r.fake.inputs.empty());
    std::string read;
    for (int b; (b = p->getInputStream().read()) >= 0;)
        read.push_back(static_cast<char>(b));
    EXPECT_EQ(read, "one\r\ntwo\r\n");
    EXPECT_EQ(p->getCommandOutput(), "one\r\ntwo");
}

TEST(SudoTest, AWrongPasswordIsSeenOnTheLineAfterThePrompt) {
    Rig r;
    r.sudo("sudo true", "secret", "");
    try {
        r.shell->sudo("sudo true", "wrong", "Password:", nullptr);
        FAIL();
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Incorrect password!");
    }
    // The sudo that asks again is interrupted, not answered.
    EXPECT_EQ(r.fake.inputs, std::vector<std::string>{"wrong\r"});
    EXPECT_EQ(r.fake.interrupts, 1);
    EXPECT_EQ(r.shell->getState(), ExpectShell::STATE_READY);
}

TEST(SudoTest, WithoutAStoredPasswordNothingRuns) {
    Rig r;
    const auto before = r.channel->writes.size();
    EXPECT_THROW(r.shell->sudo("sudo true"), std::bad_optional_access);
    EXPECT_EQ(r.channel->writes.size(), before);
}

}  // namespace
}  // namespace client::shell::test
