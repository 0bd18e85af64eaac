// su and sudo through the expect shell against the real programs, on a bash login shell that
// OpenSSH's sshd runs on a pseudo-terminal. The tests log in as a throw-away user (su from root
// would never ask for a password) and switch to a second one, or sudo with the first one's own
// password: the right password, a wrong one, and sudo's cached credentials.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/shell/ExpectShell.h"
#include "client/shell/ShellDefaultMatcher.h"
#include "client/shell/ShellProcess.h"
#include "client/shell/ShellSshdSupport.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"
#include "support/ShellPeers.h"
#include "support/TempDir.h"

namespace client::shell {
namespace {

using common::ssh::SshException;
using test_support::SshdPeer;
using test_support::TestUser;
using namespace client::shell::test;

std::vector<std::string> suSudoTools() {
    auto tools = test_support::userTools();
    tools.push_back("/usr/bin/bash");
    return tools;
}

SshdPeer::Options bashLoginOptions() {
    return test_support::forcedCommandOptions("exec /usr/bin/bash -l");
}

std::shared_ptr<ShellMatcher> prefixMatcher() {
    return std::make_shared<ShellDefaultMatcher>();
}

// Reads the process's input stream to its end, as a caller that wants everything would.
std::string readAll(ShellProcess& process) {
    std::string text;
    for (auto b = process.getInputStream().read(); b >= 0; b = process.getInputStream().read())
        text.push_back(static_cast<char>(b));
    return text;
}

class SuSudoSshdTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SHELL_PEERS(suSudoTools(), true);
        login = std::make_unique<TestUser>();
        target = std::make_unique<TestUser>();
        login->allowSudo();
        sshd = std::make_unique<SshdPeer>(bashLoginOptions());
        connection = openExpectShell(*sshd, login->name());
        // Probing runs at the first command; every test starts from a ready shell.
        const auto who = run(connection, "id -un");
        ASSERT_TRUE(who.ended) << who;
        ASSERT_EQ(who.output, login->name());
    }
    void TearDown() override {
        connection = {};
        sshd.reset();
        target.reset();
        login.reset();
    }

    ExpectShell& shell() { return *connection.shell; }

    std::unique_ptr<TestUser> login;
    std::unique_ptr<TestUser> target;
    std::unique_ptr<SshdPeer> sshd;
    ShellConnection connection;
};

TEST_F(SuSudoSshdTest, SuWithTheRightPasswordRunsTheChildShellAsTheNewUser) {
    auto child = shell().su("su - " + target->name(), target->password(), "Password:", prefixMatcher());
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->isChild());
    const auto who = run(*child, *connection.session, "id -un");
    ASSERT_TRUE(who.ended) << who;
    EXPECT_EQ(who.output, target->name());
    const auto home = run(*child, *connection.session, "pwd");
    EXPECT_EQ(home.output, target->home().string());
    EXPECT_EQ(child->getOS(), ExpectShell::OS::LINUX);

    // The parent's su command runs until the child exits.
    try {
        shell().executeCommand("id -un", false, true);
        ADD_FAILURE() << "the parent ran a command while its child shell lived";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Command still active");
        EXPECT_EQ(e.getReason(), SshException::ILLEGAL_USAGE);
    }
    child->exit();
    EXPECT_EQ(shell().getState(), ExpectShell::STATE_READY);
    const auto back = run(connection, "id -un");
    ASSERT_TRUE(back.ended) << back;
    EXPECT_EQ(back.output, login->name());
}

TEST_F(SuSudoSshdTest, SuWithAWrongPasswordFailsAndLeavesTheShellUsable) {
    try {
        shell().su("su - " + target->name(), "not-" + target->password(), "Password:", prefixMatcher());
        FAIL() << "su accepted a wrong password";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Incorrect password!");
    }
    const auto who = run(connection, "id -un");
    ASSERT_TRUE(who.ended) << who;
    EXPECT_EQ(who.output, login->name());
}

TEST_F(SuSudoSshdTest, SudoWithTheRightPasswordThenWithCachedCredentials) {
    auto first = shell().sudo("sudo id -un", login->password(), "Password:", prefixMatcher());
    ASSERT_TRUE(finish(*first, *connection.session));
    EXPECT_EQ(first->getExitCode(), 0);
    // Only what the command printed after the password exchange.
    EXPECT_EQ(first->getCommandOutput(), "root");

    // No prompt this time: the lines looked at for one are handed on to the reader.
    auto cached = shell().sudo("sudo id -un", login->password(), "Password:", prefixMatcher());
    std::string text;
    ASSERT_TRUE(withinTime(*connection.session, [&] { text = readAll(*cached); }));
    EXPECT_EQ(text.find("Password:"), std::string::npos) << text;
    EXPECT_NE(text.find("root"), std::string::npos) << text;
    EXPECT_EQ(cached->getExitCode(), 0);
    EXPECT_EQ(cached->getCommandOutput(), "root");
}

TEST_F(SuSudoSshdTest, SudoWithAWrongPasswordFailsAndLeavesTheShellUsable) {
    try {
        shell().sudo("sudo id -un", "not-" + login->password(), "Password:", prefixMatcher());
        FAIL() << "sudo accepted a wrong password";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Incorrect password!");
    }
    const auto who = run(connection, "id -un");
    ASSERT_TRUE(who.ended) << who;
    EXPECT_EQ(who.output, login->name());
    // Nothing was cached by the failure.
    const auto cached = run(connection, "sudo -n true");
    ASSERT_TRUE(cached.ended) << cached;
    EXPECT_NE(cached.exitCode, 0);
}

TEST_F(SuSudoSshdTest, SudoFindsThePromptBehindOtherLines) {
    test_support::TempDir dir("sudo-lecture");
    test_support::writeTextFile(dir / "lecture", "Think before you type.\n");
    login->allowSudo({.lecture = true, .lectureFile = dir / "lecture"});
    auto process = shell().sudo("sudo id -un", login->password(), "Password:", prefixMatcher());
    // The lines looked at for the prompt are delivered again to the reader.
    std::string text;
    ASSERT_TRUE(withinTime(*connection.session, [&] { text = readAll(*process); }));
    EXPECT_LT(text.find("Think before you type."), text.find("Password:")) << "[" << text << "]";
    EXPECT_EQ(process->getExitCode(), 0);
    EXPECT_EQ(process->getCommandOutput(), "root");
}

// sudo's own lecture, which sudo prints before the first prompt of a user unless configured not
// to, fills ten lines; the prompt comes on the eleventh.
TEST_F(SuSudoSshdTest, SudoFindsThePromptBehindItsOwnLecture) {
    login->allowSudo({.lecture = true});
    auto process = shell().sudo("sudo id -un", login->password(), "Password:", prefixMatcher());
    ASSERT_TRUE(finish(*process, *connection.session));
    EXPECT_EQ(process->getExitCode(), 0);
    EXPECT_EQ(process->getCommandOutput(), "root");
}

// From root, su asks no password: the command's own form hands back the child shell.
TEST(SuFromRootSshdTest, SuWithoutPasswordRunsTheChildShellAsTheNewUser) {
    REQUIRE_SHELL_PEERS(suSudoTools(), true);
    TestUser target;
    SshdPeer sshd(bashLoginOptions());
    auto connection = openExpectShell(sshd, sshd.userName());
    auto child = connection.shell->su("su - " + target.name());
    ASSERT_TRUE(child);
    const auto who = run(*child, *connection.session, "id -un");
    ASSERT_TRUE(who.ended) << who;
    EXPECT_EQ(who.output, target.name());
    child->exit();
    const auto back = run(connection, "id -un");
    ASSERT_TRUE(back.ended) << back;
    EXPECT_EQ(back.output, "root");
}

// The harness itself: what it creates in the system goes again, and so do leftovers of a test
// program that crashed.
TEST(TestUserTest, UsersAndDropInsAreRemovedWithStaleOnesOfDeadPrograms) {
    REQUIRE_SHELL_PEERS(test_support::userTools(), true);
    // A leftover of a program whose process id cannot be running (above any pid_max).
    const std::string stale = "tlvsh-99999999-1";
    test_support::shell_peers_detail::removeUser(stale);
    ASSERT_EQ(test_support::runShell("/usr/sbin/useradd -m -s /bin/bash " + stale + " >/dev/null 2>&1"), 0);
    const std::filesystem::path staleDropIn = "/etc/sudoers.d/tolvane-test-99999999-1";
    test_support::writeTextFile(staleDropIn, "# left behind\n");
    auto exists = [](const std::string& name) {
        return test_support::runShell("getent passwd " + name + " >/dev/null") == 0;
    };

    std::filesystem::path dropIn;
    std::string name;
    {
        TestUser user;
        user.allowSudo();
        name = user.name();
        EXPECT_FALSE(exists(stale));
        EXPECT_FALSE(std::filesystem::exists(staleDropIn));
        EXPECT_FALSE(std::filesystem::exists("/home/" + stale));
        EXPECT_TRUE(exists(name));
        EXPECT_TRUE(std::filesystem::is_directory(user.home()));
        dropIn = std::filesystem::path("/etc/sudoers.d") / ("tolvane-test-" + std::to_string(platform::processId()));
        // The drop-in is sudo's to read only, and sudo takes it (visudo checks the whole policy).
        bool found = false;
        for (const auto& entry : std::filesystem::directory_iterator("/etc/sudoers.d")) {
            if (entry.path().filename().string().rfind(dropIn.filename().string() + "-", 0) != 0) continue;
            found = true;
            dropIn = entry.path();
            EXPECT_EQ(std::filesystem::status(entry.path()).permissions(),
                      std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(test_support::runShell("/usr/sbin/visudo -c >/dev/null 2>&1"), 0);
    }
    EXPECT_FALSE(exists(name));
    EXPECT_FALSE(std::filesystem::exists("/home/" + name));
    EXPECT_FALSE(std::filesystem::exists(dropIn));
}

}  // namespace
}  // namespace client::shell
