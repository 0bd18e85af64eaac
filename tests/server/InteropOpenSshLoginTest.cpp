// OpenSSH's ssh logs in to ssh-serve: every key exchange, host-key type, cipher and MAC that
// both sides have (one varied at a time, and every exchange with every host-key type), each by
// password, by public key and by certificate (and keyboard-interactive for a few); then the
// logins the server must turn down.
//
// ssh runs `true`: once authenticated it asks for a session, which it is refused while the server
// has none (or runs it once it has), and ends either way, so no process is left to kill.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "server/InteropSupport.h"
#include "support/ShellPeers.h"

namespace server {
namespace {

using interop::InteropServer;
using test_support::shellQuote;

// The names of `offered` that `ssh -Q what` lists too.
std::vector<std::string> sharedWithSsh(const std::string& what, const std::vector<std::string>& offered) {
    std::set<std::string> theirs;
    std::istringstream list(interop::output("/usr/bin/ssh -Q " + what));
    for (std::string name; std::getline(list, name);)
        theirs.insert(name);
    std::vector<std::string> shared;
    for (const auto& name : offered)
        if (theirs.contains(name)) shared.push_back(name);
    return shared;
}

enum class Method { PASSWORD, PUBLIC_KEY, CERTIFICATE, KEYBOARD_INTERACTIVE };

struct Login {
    Method method = Method::PUBLIC_KEY;
    std::string kex, hostKey, cipher, mac, compression;
    // The identity (publickey and certificate) or password file (password) in the directory.
    std::string credential;
    // The public-key signature algorithm ssh may use, when it is to be pinned (RSA).
    std::string signature;
    bool accepted = true;

    static Login with(Method method, std::string credential, bool accepted = true) {
        Login login;
        login.method = method;
        login.credential = std::move(credential);
        login.accepted = accepted;
        return login;
    }

    std::string describe() const {
        static const char* const names[] = {"password", "publickey", "certificate", "keyboard-interactive"};
        std::string text = std::string(names[int(method)]) + " " + credential;
        for (const auto* part : {&kex, &hostKey, &cipher, &mac, &compression, &signature})
            if (!part->empty()) text += " " + *part;
        return text;
    }
};

std::string commandFor(const InteropServer& server, const Login& login) {
    std::string ssh =
        "timeout -k 5 90 /usr/bin/ssh -vv -F /dev/null -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o ConnectTimeout=30 -o IdentityAgent=none "
        "-o NumberOfPasswordPrompts=1";
    if (!login.kex.empty()) ssh += " -o KexAlgorithms=" + login.kex;
    if (!login.hostKey.empty()) ssh += " -o HostKeyAlgorithms=" + login.hostKey;
    if (!login.cipher.empty()) ssh += " -o Ciphers=" + login.cipher;
    if (!login.mac.empty()) ssh += " -o MACs=" + login.mac;
    if (!login.compression.empty()) ssh += " -o Compression=yes";
    if (!login.signature.empty()) ssh += " -o PubkeyAcceptedAlgorithms=" + login.signature;
    switch (login.method) {
        case Method::PASSWORD:
            ssh = "/usr/bin/sshpass -f " + server.quoted(login.credential) + " " + ssh +
                  " -o PreferredAuthentications=password -o PubkeyAuthentication=no";
            break;
        // sshpass answers the server's "Password:" prompt as it answers ssh's own.
        case Method::KEYBOARD_INTERACTIVE:
            ssh = "/usr/bin/sshpass -f " + server.quoted(login.credential) + " " + ssh +
                  " -o PreferredAuthentications=keyboard-interactive -o KbdInteractiveAuthentication=yes "
                  "-o PubkeyAuthentication=no";
            break;
        case Method::PUBLIC_KEY:
            ssh += " -o BatchMode=yes -o PreferredAuthentications=publickey -o IdentitiesOnly=yes -i " +
                   server.quoted(login.credential);
            break;
        case Method::CERTIFICATE:
            ssh += " -o BatchMode=yes -o PreferredAuthentications=publickey -o IdentitiesOnly=yes -i " +
                   server.quoted(login.credential) +
                   " -o CertificateFile=" + server.quoted(login.credential + "-cert.pub");
            break;
    }
    return ssh + " -p " + std::to_string(server.port()) + " " + shellQuote(server.userName()) + "@127.0.0.1 true 2>&1";
}

void expectLogin(const InteropServer& server, const Login& login, const std::string& log) {
    SCOPED_TRACE(login.describe());
    // ssh ends its -v lines with "\r\n".
    auto has = [&log](const std::string& text) { return log.find(text) != std::string::npos; };
    const std::string authenticated = "Authenticated to 127.0.0.1 ([127.0.0.1]:" + std::to_string(server.port()) + ")";
    if (!login.accepted) {
        EXPECT_FALSE(has(authenticated)) << log;
        // sshpass gives up at the server's second "Password:" round instead of answering it.
        EXPECT_TRUE(has(login.method == Method::KEYBOARD_INTERACTIVE ? "Sorry, try again" : "Permission denied"))
            << log;
        return;
    }
    if (login.method == Method::KEYBOARD_INTERACTIVE) {
        EXPECT_TRUE(has("Enter password for " + server.userName())) << log;
        EXPECT_FALSE(has("Sorry, try again")) << log;
    }
    if (!login.kex.empty()) {
        EXPECT_TRUE(has("kex: algorithm: " + login.kex + "\r\n")) << log;
    }
    if (!login.hostKey.empty()) {
        EXPECT_TRUE(has("kex: host key algorithm: " + login.hostKey + "\r\n")) << log;
    }
    for (const std::string direction : {"kex: server->client cipher: ", "kex: client->server cipher: "}) {
        if (!login.cipher.empty()) {
            EXPECT_TRUE(
                has(direction + login.cipher + " MAC: " + (login.mac.empty() ? "" : login.mac + " compression: ")))
                << log;
        }
        if (!login.compression.empty()) {
            EXPECT_TRUE(has(" compression: " + login.compression + "\r\n")) << log;
        }
    }
    const char* method = login.method == Method::PASSWORD               ? "password"
                         : login.method == Method::KEYBOARD_INTERACTIVE ? "keyboard-interactive"
                                                                        : "publickey";
    EXPECT_TRUE(has(authenticated + " using \"" + method + "\".")) << log;
    // ssh names the file it offered: the certificate's, or the key's.
    const std::string accepted = "Server accepts key: " + server.path(login.credential).string();
    if (login.method == Method::CERTIFICATE) {
        EXPECT_TRUE(has(accepted + "-cert.pub ED25519-CERT ")) << log;
    }
    if (!login.signature.empty()) {
        EXPECT_TRUE(has(accepted + " RSA ")) << log;
    }
}

// Every login on the list, run a few at a time, each checked once all have ended.
void runLogins(const InteropServer& server, const std::vector<Login>& logins) {
    std::vector<std::string> logs(logins.size());
    std::vector<std::function<void()>> jobs;
    for (std::size_t i = 0; i < logins.size(); ++i)
        jobs.push_back([&, i] { logs[i] = interop::output(commandFor(server, logins[i])); });
    interop::inParallel(jobs);
    for (std::size_t i = 0; i < logins.size(); ++i)
        expectLogin(server, logins[i], logs[i]);
}

class InteropOpenSshLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_SHELL_PEERS((std::vector<std::string>{"/usr/bin/ssh", "/usr/bin/sshpass"}), false);
        ASSERT_NO_THROW(server_.start());
    }
    InteropServer server_;
};

TEST_F(InteropOpenSshLoginTest, EveryAlgorithmBothSidesHaveLogsInByPasswordPublicKeyAndCertificate) {
    const auto kex = sharedWithSsh("kex", interop::OFFERED_KEX);
    const auto hostKeys = sharedWithSsh("HostKeyAlgorithms", interop::OFFERED_HOST_KEYS);
    const auto ciphers = sharedWithSsh("cipher", interop::OFFERED_CIPHERS);
    const auto macs = sharedWithSsh("mac", interop::OFFERED_MACS);
    ASSERT_GE(kex.size(), 9u) << "ssh -Q kex shares too few exchanges with us";
    ASSERT_EQ(hostKeys.size(), interop::OFFERED_HOST_KEYS.size());
    ASSERT_GE(ciphers.size(), 6u);
    ASSERT_GE(macs.size(), 8u);

    const std::vector<Login> methods{Login::with(Method::PASSWORD, "password"),
                                     Login::with(Method::PUBLIC_KEY, "id_ed25519"),
                                     Login::with(Method::CERTIFICATE, "id_cert")};
    std::vector<Login> logins;
    for (const auto& method : methods) {
        for (const auto& name : kex) {
            logins.push_back(method);
            logins.back().kex = name;
        }
        for (const auto& name : hostKeys) {
            logins.push_back(method);
            logins.back().hostKey = name;
        }
        for (const auto& name : ciphers) {
            logins.push_back(method);
            logins.back().cipher = name;
        }
        // A MAC is only negotiated beside a cipher without its own tag.
        for (const auto& name : macs) {
            logins.push_back(method);
            logins.back().cipher = "aes128-ctr";
            logins.back().mac = name;
        }
        logins.push_back(method);
        logins.back().compression = "zlib@openssh.com";
    }
    // Each exchange signed with each host-key type.
    for (const auto& name : kex)
        for (const auto& hostKey : hostKeys) {
            logins.push_back(methods[1]);
            logins.back().kex = name;
            logins.back().hostKey = hostKey;
        }
    // The server's "Password:" dialogue, plain and with delayed compression after it.
    logins.push_back(Login::with(Method::KEYBOARD_INTERACTIVE, "password"));
    logins.push_back(Login::with(Method::KEYBOARD_INTERACTIVE, "password"));
    logins.back().compression = "zlib@openssh.com";
    // The other user-key types, RSA with each SHA-2 signature.
    logins.push_back(Login::with(Method::PUBLIC_KEY, "id_ecdsa"));
    for (const char* signature : {"rsa-sha2-256", "rsa-sha2-512"}) {
        logins.push_back(Login::with(Method::PUBLIC_KEY, "id_rsa"));
        logins.back().signature = signature;
    }
    runLogins(server_, logins);
}

TEST_F(InteropOpenSshLoginTest, WrongPasswordUnknownKeyAndUnfitCertificatesAreTurnedDown) {
    runLogins(server_, {
                           Login::with(Method::PASSWORD, "wrong_password", false),
                           Login::with(Method::KEYBOARD_INTERACTIVE, "wrong_password", false),
                           Login::with(Method::PUBLIC_KEY, "id_stranger", false),
                           Login::with(Method::CERTIFICATE, "id_other_principal", false),
                           Login::with(Method::CERTIFICATE, "id_rogue_ca", false),
                           Login::with(Method::CERTIFICATE, "id_expired", false),
                       });
    // A refused login leaves the server serving: the right password still gets in afterwards.
    runLogins(server_, {Login::with(Method::PASSWORD, "password")});
    EXPECT_TRUE(server_.running());
}

}  // namespace
}  // namespace server
