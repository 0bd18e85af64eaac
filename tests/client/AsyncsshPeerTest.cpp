// The asyncssh test server and its fixture, checked with OpenSSH's own client: if these fail, a
// failing interop test of our client says nothing about our client.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/Thread.h"
#include "support/AsyncsshPeer.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace {

using test_support::AsyncsshPeer;
using test_support::readTextFile;
using test_support::runShell;
using test_support::shellQuote;
using test_support::writeTextFile;
using Auth = AsyncsshPeer::Auth;

struct ClientRun {
    int rc = -1;
    std::string out;
    std::string err;
};

// Answers for the askpass program OpenSSH calls for each password or keyboard-interactive prompt.
struct Answers {
    std::string password;
    std::string code;
    std::string pin;
};

class AsyncsshPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_ASYNCSSH_PEER();
        ASSERT_TRUE(std::filesystem::exists("/usr/bin/ssh")) << "OpenSSH's client is not installed";
    }

    // Runs OpenSSH's ssh against the peer. Options given here come first, and ssh keeps the first
    // value of an option, so they override the defaults after them. Without answers ssh runs in
    // batch mode; with them every prompt goes to an askpass script, which records the prompts.
    ClientRun ssh(const AsyncsshPeer& peer, const std::vector<std::string>& options, const std::string& command,
                  const std::string& input = "", const std::optional<Answers>& answers = std::nullopt) {
        std::string line;
        if (answers) {
            writeAskpass(*answers);
            line +=
                "SSH_ASKPASS=" + shellQuote((dir_ / "askpass.sh").string()) + " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ";
        }
        line += "timeout " + std::to_string(clientTimeoutSeconds_) + " ssh";
        // Appended, not " " + a temporary: that trips g++ 12's -Wrestrict false positive at -O2.
        for (const auto& option : options) {
            line += ' ';
            line += shellQuote(option);
        }
        line += std::string(" -F /dev/null -o BatchMode=") + (answers ? "no" : "yes") +
                " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes"
                " -o NumberOfPasswordPrompts=1 -o LogLevel=ERROR -o ConnectTimeout=10 -p " +
                std::to_string(peer.port()) + " " + shellQuote(peer.userName() + "@127.0.0.1");
        if (!command.empty()) line += " " + shellQuote(command);
        return run(line, input);
    }

    ClientRun run(const std::string& commandLine, const std::string& input) {
        const auto in = dir_ / "in.txt", out = dir_ / "out.txt", err = dir_ / "err.txt", rc = dir_ / "rc.txt";
        writeTextFile(in, input);
        runShell(commandLine + " <" + shellQuote(in.string()) + " >" + shellQuote(out.string()) + " 2>" +
                 shellQuote(err.string()) + "; echo $? >" + shellQuote(rc.string()));
        ClientRun result;
        result.rc = std::stoi(readTextFile(rc));
        result.out = readTextFile(out);
        result.err = readTextFile(err);
        return result;
    }

    // The prompts askpass was asked, one a line.
    std::string prompts() const {
        const auto file = dir_ / "prompts.txt";
        return std::filesystem::exists(file) ? readTextFile(file) : std::string();
    }

    // A fresh key of our own, not authorised anywhere; answers its private key file.
    std::filesystem::path strangerKey() {
        const auto key = dir_ / "stranger";
        if (runShell("ssh-keygen -q -t ed25519 -N '' -f " + shellQuote(key.string()) + " >/dev/null 2>&1") != 0)
            throw platform::IOException("ssh-keygen failed");
        return key;
    }

    test_support::TempDir dir_{"asyncssh-peer-test"};
    // ssh is ended after this long, so a hung peer cannot hang the test.
    int clientTimeoutSeconds_ = 60;

private:
    void writeAskpass(const Answers& answers) {
        const auto script = dir_ / "askpass.sh";
        writeTextFile(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >>" + shellQuote((dir_ / "prompts.txt").string()) +
                                  "\ncase \"$1\" in\n"
                                  "*Password:*|*password:*) printf '%s\\n' " +
                                  shellQuote(answers.password) +
                                  ";;\n"
                                  "*Code:*) printf '%s\\n' " +
                                  shellQuote(answers.code) +
                                  ";;\n"
                                  "*PIN:*) printf '%s\\n' " +
                                  shellQuote(answers.pin) +
                                  ";;\n"
                                  "esac\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
};

// The texts occur in the log in this order.
void expectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    std::size_t from = 0;
    for (const auto& text : texts) {
        auto at = log.find(text, from);
        ASSERT_NE(at, std::string::npos) << "no \"" << text << "\" after offset " << from << " in:\n" << log;
        from = at + text.size();
    }
}

TEST_F(AsyncsshPeerTest, ExecRelaysStreamsAndExitStatus) {
    AsyncsshPeer peer;
    const std::vector<std::string> options = {"-o", "KexAlgorithms=curve25519-sha256", "-i",
                                              peer.userKeyPath().string()};
    struct Case {
        const char* command;
        const char* input;
        const char* out;
        const char* err;  // nullptr: not compared
        int rc;
        const char* event;
    };
    const Case cases[] = {
        {"echo hi", "", "hi\n", "", 0, "exit status=0"},
        {"exit 3", "", "", "", 3, "exit status=3"},
        {"cat; echo err >&2", "abc", "abc", "err\n", 0, "exit status=0"},
        // OpenSSH's client reports a remote signal as 255.
        {"kill -TERM $$", "", "", nullptr, 255, "exit signal=TERM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto result = ssh(peer, options, c.command, c.input);
        EXPECT_EQ(result.rc, c.rc) << result.err << peer.log();
        EXPECT_EQ(result.out, c.out);
        if (c.err) {
            EXPECT_EQ(result.err, c.err);
        }
        expectInOrder(peer.log(), {"exec command='" + std::string(c.command) + "'", c.event});
    }
    expectInOrder(peer.log(), {"negotiated kex=curve25519-sha256 hostkey=ssh-ed25519",
                               "auth result user=tester method=publickey outcome=success"});
}

TEST_F(AsyncsshPeerTest, PublicKeyModeAcceptsOnlyAuthorizedKeys) {
    AsyncsshPeer peer;
    const auto stranger = strangerKey();

    auto refused = ssh(peer, {"-i", stranger.string()}, "echo in");
    EXPECT_EQ(refused.rc, 255);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(peer.log().find("method=publickey outcome=failure"), std::string::npos) << peer.log();
    EXPECT_EQ(peer.log().find("outcome=success"), std::string::npos) << peer.log();
    EXPECT_EQ(peer.log().find("exec "), std::string::npos) << peer.log();

    // Authorising it while the server runs is enough.
    peer.authorize(readTextFile(stranger.string() + ".pub"));
    auto accepted = ssh(peer, {"-i", stranger.string()}, "echo in");
    EXPECT_EQ(accepted.rc, 0) << accepted.err << peer.log();
    EXPECT_EQ(accepted.out, "in\n");
}

TEST_F(AsyncsshPeerTest, OffersOnlyTheAlgorithmsAsked) {
    AsyncsshPeer peer({.auth = Auth::None,
                       .hostKeys = {"ssh-rsa"},
                       .kex = {"diffie-hellman-group14-sha256"},
                       .ciphers = {"aes256-ctr"},
                       .macs = {"hmac-sha2-512"}});

    auto result = ssh(peer, {}, "true");
    EXPECT_EQ(result.rc, 0) << result.err << peer.log();
    EXPECT_NE(peer.log().find("negotiated kex=diffie-hellman-group14-sha256 hostkey=rsa-sha2-512 cipher_cs=aes256-ctr "
                              "cipher_sc=aes256-ctr mac_cs=hmac-sha2-512 mac_sc=hmac-sha2-512"),
              std::string::npos)
        << peer.log();

    auto refused = ssh(peer, {"-o", "KexAlgorithms=curve25519-sha256", "-o", "LogLevel=INFO"}, "true");
    EXPECT_EQ(refused.rc, 255);
    EXPECT_NE(refused.err.find("no matching key exchange method found"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Their offer: diffie-hellman-group14-sha256,"), std::string::npos) << refused.err;
}

struct AuthCase {
    const char* name;
    Auth auth;
    std::vector<std::string> sshOptions;
    bool withUserKey;
    std::optional<Answers> answers;
    bool succeeds;
    std::vector<std::string> events;
    std::vector<std::string> prompts;  // in order; empty: askpass is never asked
};

const std::vector<std::string> kPasswordOnly = {"-o", "PreferredAuthentications=password"};
const std::vector<std::string> kKbdintOnly = {"-o", "PreferredAuthentications=keyboard-interactive"};
const Answers kRight{"tolvane-pw", "", ""};
const std::vector<std::string> kKbdintAnswers = {"kb-pass", "code-8c1", "pin-7d2"};
const Answers kKbdintRight{"kb-pass", "code-8c1", "pin-7d2"};

void PrintTo(const AuthCase& c, std::ostream* os) {
    *os << c.name;
}

class AsyncsshPeerAuthTest : public AsyncsshPeerTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AsyncsshPeerAuthTest, FollowsTheMode) {
    const AuthCase& c = GetParam();
    AsyncsshPeer peer({.auth = c.auth, .answers = kKbdintAnswers, .hostKeys = {"ssh-ed25519"}});
    std::vector<std::string> options = c.sshOptions;
    if (c.withUserKey) options.insert(options.end(), {"-i", peer.userKeyPath().string()});

    auto result = ssh(peer, options, "echo in", "", c.answers);

    EXPECT_EQ(result.rc, c.succeeds ? 0 : 255) << result.err << peer.log();
    EXPECT_EQ(result.out, c.succeeds ? "in\n" : "");
    expectInOrder(peer.log(), c.events);
    EXPECT_EQ(peer.log().find("auth completed") != std::string::npos, c.succeeds) << peer.log();
    if (c.prompts.empty())
        EXPECT_EQ(prompts(), "");
    else
        expectInOrder(prompts(), c.prompts);
    // The server never writes a secret to its log.
    if (c.answers) {
        for (const auto& secret : {c.answers->password, c.answers->code, c.answers->pin})
            if (!secret.empty()) {
                EXPECT_EQ(peer.log().find(secret), std::string::npos) << secret;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    AsyncsshPeerModes, AsyncsshPeerAuthTest,
    ::testing::Values(
        AuthCase{"none",
                 Auth::None,
                 {},
                 false,
                 std::nullopt,
                 true,
                 {"auth request user=tester method=none", "auth result user=tester method=none outcome=success"},
                 {}},
        AuthCase{"password",
                 Auth::Password,
                 kPasswordOnly,
                 false,
                 kRight,
                 true,
                 {"method=none outcome=failure methods=password", "method=password outcome=success"},
                 {"tester@127.0.0.1's password: "}},
        AuthCase{"wrongPassword",
                 Auth::Password,
                 kPasswordOnly,
                 false,
                 Answers{"tolvane-px", "", ""},
                 false,
                 {"method=password outcome=failure"},
                 {"password: "}},
        AuthCase{"kbdintMulti",
                 Auth::KbdintMulti,
                 kKbdintOnly,
                 false,
                 kKbdintRight,
                 true,
                 {"methods=keyboard-interactive", "auth kbdint responses=2", "auth kbdint responses=1",
                  "method=keyboard-interactive outcome=success"},
                 {"Password: \n", "Code: \n", "PIN: \n"}},
        AuthCase{"kbdintWrongPin",
                 Auth::KbdintMulti,
                 kKbdintOnly,
                 false,
                 Answers{"kb-pass", "code-8c1", "pin-7d3"},
                 false,
                 {"auth kbdint responses=2", "auth kbdint responses=1", "method=keyboard-interactive outcome=failure"},
                 {"Password: \n", "Code: \n", "PIN: \n"}},
        AuthCase{"kbdintWrongFirstRound",
                 Auth::KbdintMulti,
                 kKbdintOnly,
                 false,
                 Answers{"kb-pass", "code-8c2", "pin-7d2"},
                 false,
                 {"auth kbdint responses=2", "method=keyboard-interactive outcome=failure"},
                 {"Password: \n", "Code: \n"}},
        AuthCase{"kbdintZero",
                 Auth::KbdintZero,
                 kKbdintOnly,
                 false,
                 kKbdintRight,
                 true,
                 {"auth kbdint responses=0", "method=keyboard-interactive outcome=success"},
                 {}},
        AuthCase{"partial",
                 Auth::Partial,
                 {},
                 true,
                 kRight,
                 true,
                 {"methods=publickey", "method=publickey outcome=partial methods=password",
                  "method=password outcome=success"},
                 {"password: "}},
        AuthCase{"partialWrongPassword",
                 Auth::Partial,
                 {},
                 true,
                 Answers{"tolvane-px", "", ""},
                 false,
                 {"method=publickey outcome=partial methods=password", "method=password outcome=failure"},
                 {"password: "}},
        // Without the key the password is never offered.
        AuthCase{"partialPasswordFirst",
                 Auth::Partial,
                 kPasswordOnly,
                 false,
                 kRight,
                 false,
                 {"method=none outcome=failure methods=publickey"},
                 {}}),
    [](const ::testing::TestParamInfo<AuthCase>& info) { return std::string(info.param.name); });

TEST_F(AsyncsshPeerTest, ShowsTheBannerAndRefusesSubsystems) {
    AsyncsshPeer peer({.auth = Auth::None, .hostKeys = {"ssh-ed25519"}, .banner = "Welcome, tester"});

    auto shown = ssh(peer, {"-o", "LogLevel=INFO"}, "true");
    EXPECT_EQ(shown.rc, 0) << shown.err;
    EXPECT_NE(shown.err.find("Welcome, tester"), std::string::npos) << shown.err;

    auto refused = ssh(peer, {"-s"}, "sftp");
    EXPECT_NE(refused.rc, 0);
    EXPECT_TRUE(peer.awaitLog("subsystem name=sftp refused")) << peer.log();
}

TEST_F(AsyncsshPeerTest, ServesSftpWhenAsked) {
    AsyncsshPeer peer({.auth = Auth::None, .hostKeys = {"ssh-ed25519"}, .sftp = true});
    writeTextFile(dir_ / "batch.txt", "ls " + dir_.path().string() + "\n");
    writeTextFile(dir_ / "marker.txt", "x");

    auto listed =
        run("timeout 60 sftp -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no"
            " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -P " +
                std::to_string(peer.port()) + " -b " + shellQuote((dir_ / "batch.txt").string()) + " tester@127.0.0.1",
            "");
    EXPECT_EQ(listed.rc, 0) << listed.err << peer.log();
    EXPECT_NE(listed.out.find("marker.txt"), std::string::npos) << listed.out;
    EXPECT_NE(peer.log().find("subsystem name=sftp accepted"), std::string::npos) << peer.log();
}

TEST_F(AsyncsshPeerTest, EndsTheCommandWhenTheClientGoes) {
    AsyncsshPeer peer({.auth = Auth::None, .hostKeys = {"ssh-ed25519"}});
    const std::string marker = "tolvane-marker-" + std::to_string(peer.port());
    // The bracket keeps the pattern from matching the shell that runs pgrep.
    const std::string alive = "pgrep -f 'tolvane-marke[r]-" + std::to_string(peer.port()) + "' >/dev/null";

    clientTimeoutSeconds_ = 2;
    auto result = ssh(peer, {}, "sleep 300; : " + marker);
    ASSERT_EQ(result.rc, 124) << "the client was not ended by timeout: " << result.err;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runShell(alive) == 0 && std::chrono::steady_clock::now() < deadline)
        platform::Thread::sleepFor(50);
    EXPECT_NE(runShell(alive), 0) << "the command outlived its client:\n" << peer.log();
}

TEST_F(AsyncsshPeerTest, StopsWhenItsStandardInputCloses) {
    AsyncsshPeer peer({.auth = Auth::None, .hostKeys = {"ssh-ed25519"}});
    ASSERT_TRUE(peer.running());
    peer.closeStdin();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (peer.running() && std::chrono::steady_clock::now() < deadline)
        platform::Thread::sleepFor(20);
    EXPECT_FALSE(peer.running()) << peer.log();
    EXPECT_NE(peer.log().find("stopping"), std::string::npos) << peer.log();
}

TEST_F(AsyncsshPeerTest, RefusesOptionsItCannotPass) {
    EXPECT_THROW(AsyncsshPeer({.hostKeys = {"ssh-dss"}}), platform::IllegalArgumentException);
    EXPECT_THROW(AsyncsshPeer({.auth = Auth::KbdintMulti, .answers = {"a,b", "c", "d"}}),
                 platform::IllegalArgumentException);
    try {
        AsyncsshPeer peer({.auth = Auth::None, .hostKeys = {"ssh-ed25519"}, .kex = {"no-such-kex"}});
        ADD_FAILURE() << "an unknown key exchange started a server";
    } catch (const platform::IOException& e) {
        EXPECT_NE(std::string(e.what()).find("--kex: not supported by this asyncssh: no-such-kex"), std::string::npos)
            << e.what();
    }
}

}  // namespace
