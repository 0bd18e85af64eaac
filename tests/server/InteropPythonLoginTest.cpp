// asyncssh and paramiko log in to ssh-serve (through tests/scripts/interop_login_client.py): the
// key exchanges OpenSSH's ssh lacks, password, public key and keyboard-interactive with its
// "Password:" rounds, and the logins the server must turn down.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/InteropSupport.h"
#include "support/TempDir.h"

namespace server {
namespace {

using interop::InteropServer;
using test_support::shellQuote;

struct PythonLogin {
    std::string library;
    std::string kex;
    std::string method;
    // The key (publickey), the password file (password) or the answers, one a round
    // (keyboard-interactive).
    std::string credential;
    // true: logged in; false: the server turned the login down after the key exchange.
    bool accepted = true;
    // keyboard-interactive: the rounds the client must have been shown, in order.
    std::vector<std::string> rounds;

    std::string describe() const { return library + " " + kex + " " + method + " " + credential; }
};

PythonLogin login(std::string library, std::string kex, std::string method, std::string credential,
                  bool accepted = true, std::vector<std::string> rounds = {}) {
    return {std::move(library), std::move(kex), std::move(method), std::move(credential), accepted, std::move(rounds)};
}

class InteropPythonLoginTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_THROW(server_.start()); }

    std::string commandFor(const PythonLogin& login, std::size_t index) const {
        const std::string script = std::string(TOLVANE_TEST_SCRIPTS) + "/interop_login_client.py";
        std::string command = "timeout -k 5 90 /usr/bin/python3 -W ignore " + shellQuote(script) + " --library " +
                              login.library + " --port " + std::to_string(server_.port()) + " --user " +
                              shellQuote(server_.userName()) + " --kex " + login.kex + " --method " + login.method;
        if (login.method == "password")
            command += " --password-file " + server_.quoted(login.credential);
        else if (login.method == "publickey")
            command += " --key " + server_.quoted(login.credential);
        else {
            const std::string answers = "answers-" + std::to_string(index);
            std::string text;
            for (char c : login.credential)
                text += c == ',' ? '\n' : c;
            test_support::writeTextFile(server_.path(answers), text + "\n");
            command += " --answers-file " + server_.quoted(answers);
        }
        return command + " 2>&1";
    }

    void runLogins(const std::vector<PythonLogin>& logins) {
        std::vector<std::string> logs(logins.size());
        std::vector<std::string> commands;
        for (std::size_t i = 0; i < logins.size(); ++i)
            commands.push_back(commandFor(logins[i], i));
        std::vector<std::function<void()>> jobs;
        for (std::size_t i = 0; i < logins.size(); ++i)
            jobs.push_back([&, i] { logs[i] = interop::output(commands[i]); });
        interop::inParallel(jobs);
        for (std::size_t i = 0; i < logins.size(); ++i) {
            const auto& login = logins[i];
            SCOPED_TRACE(login.describe());
            const std::string& log = logs[i];
            auto has = [&log](const std::string& text) { return log.find(text) != std::string::npos; };
            if (login.accepted) {
                EXPECT_TRUE(has("kex: " + login.kex + "\n")) << log;
                EXPECT_TRUE(has("\nauthenticated\n")) << log;
            } else {
                EXPECT_TRUE(has("refused: ")) << log;
                EXPECT_FALSE(has("\nauthenticated\n")) << log;
            }
            if (login.method != "keyboard-interactive") continue;
            std::vector<std::string> seen;
            for (std::size_t at = log.find("round: "); at != std::string::npos; at = log.find("round: ", at + 1))
                seen.push_back(log.substr(at + 7, log.find('\n', at) - at - 7));
            EXPECT_EQ(seen, login.rounds) << log;
        }
    }

    InteropServer server_;
};

TEST_F(InteropPythonLoginTest, KeyExchangesOpenSshLacksLogInByPasswordAndPublicKey) {
    std::vector<PythonLogin> logins;
    // asyncssh has every exchange the server offers, these three among them.
    for (const char* kex : {"diffie-hellman-group15-sha512", "diffie-hellman-group17-sha512", "rsa2048-sha256"}) {
        logins.push_back(login("asyncssh", kex, "password", "password"));
        logins.push_back(login("asyncssh", kex, "publickey", "id_ed25519"));
    }
    for (const char* kex :
         {"curve25519-sha256@libssh.org", "diffie-hellman-group16-sha512", "diffie-hellman-group-exchange-sha256"}) {
        logins.push_back(login("paramiko", kex, "password", "password"));
        logins.push_back(login("paramiko", kex, "publickey", "id_ed25519"));
    }
    logins.push_back(login("paramiko", "ecdh-sha2-nistp256", "publickey", "id_rsa"));
    logins.push_back(login("asyncssh", "curve25519-sha256", "publickey", "id_ecdsa"));
    runLogins(logins);
}

TEST_F(InteropPythonLoginTest, KeyboardInteractiveAsksForThePasswordAgainAfterAWrongAnswer) {
    const std::string first = "Enter password for " + server_.userName() + " | Password:";
    const std::string again = "Sorry, try again | Password:";
    const std::string right = interop::PASSWORD;
    const std::string wrong = interop::WRONG_PASSWORD;
    const std::string kex = "curve25519-sha256@libssh.org";
    runLogins({
        login("paramiko", kex, "keyboard-interactive", right, true, {first}),
        login("paramiko", kex, "keyboard-interactive", wrong + "," + right, true, {first, again}),
        login("asyncssh", "diffie-hellman-group15-sha512", "keyboard-interactive", wrong + "," + right, true,
              {first, again}),
        // Three "Password:" rounds at most: the answer to the third ends the attempt as a failure.
        login("paramiko", kex, "keyboard-interactive", wrong + "," + wrong + "," + wrong, false, {first, again, again}),
    });
}

// asyncssh has every exchange, the WEAK ones included, which level STRONG must not offer.
TEST_F(InteropPythonLoginTest, WeakKeyExchangesAreNotOffered) {
    const std::vector<std::string> weak{"rsa1024-sha1", "diffie-hellman-group14-sha1", "diffie-hellman-group1-sha1",
                                        "diffie-hellman-group-exchange-sha1"};
    std::vector<std::string> logs(weak.size());
    std::vector<std::function<void()>> jobs;
    for (std::size_t i = 0; i < weak.size(); ++i)
        jobs.push_back(
            [&, i] { logs[i] = interop::output(commandFor(login("asyncssh", weak[i], "password", "password"), i)); });
    interop::inParallel(jobs);
    for (std::size_t i = 0; i < weak.size(); ++i) {
        SCOPED_TRACE(weak[i]);
        EXPECT_NE(logs[i].find("failed: KeyExchangeFailed: No matching key exchange algorithm found"),
                  std::string::npos)
            << logs[i];
    }
}

TEST_F(InteropPythonLoginTest, WrongPasswordAndUnknownKeyAreTurnedDown) {
    runLogins({
        login("paramiko", "curve25519-sha256@libssh.org", "password", "wrong_password", false),
        login("asyncssh", "diffie-hellman-group17-sha512", "password", "wrong_password", false),
        login("paramiko", "curve25519-sha256@libssh.org", "publickey", "id_stranger", false),
        login("asyncssh", "rsa2048-sha256", "publickey", "id_stranger", false),
    });
    EXPECT_TRUE(server_.running());
}

// paramiko's SSHClient asks for "ssh-userauth" again before each credential it tries, so a first
// credential that fails must leave the service in place for the next one.
TEST_F(InteropPythonLoginTest, ParamikoLogsInWhenItsFirstCredentialIsWrong) {
    test_support::TempDir dir("paramiko-fallback");
    const auto script = dir.path() / "fallback.py";
    test_support::writeTextFile(script, R"(import sys, paramiko
port, user, stranger, right, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
cases = (
    ('two keys', dict(key_filename=[stranger, right])),
    ('key then password', dict(pkey=paramiko.Ed25519Key.from_private_key_file(stranger), password=password)),
)
for name, credentials in cases:
    c = paramiko.SSHClient()
    c.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    try:
        c.connect('127.0.0.1', port=port, username=user, look_for_keys=False, allow_agent=False, timeout=30,
                  **credentials)
        print(name + ': ' + ('authenticated' if c.get_transport().is_authenticated() else 'not authenticated'))
    except Exception as e:
        print(name + ': failed: ' + type(e).__name__ + ': ' + str(e))
    finally:
        c.close()
)");
    const std::string out = interop::output(
        "timeout -k 5 120 /usr/bin/python3 -W ignore " + shellQuote(script.string()) + " " +
        std::to_string(server_.port()) + " " + shellQuote(server_.userName()) + " " + server_.quoted("id_stranger") +
        " " + server_.quoted("id_ed25519") + " " + shellQuote(interop::PASSWORD) + " 2>&1");
    EXPECT_NE(out.find("two keys: authenticated\n"), std::string::npos) << out;
    EXPECT_NE(out.find("key then password: authenticated\n"), std::string::npos) << out;
    EXPECT_TRUE(server_.running()) << server_.log();
}

}  // namespace
}  // namespace server
