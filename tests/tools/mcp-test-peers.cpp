// The servers and accounts the MCP SDK client's tests of the SSH tools need, for a test written
// in another language to start as one child process: a local sshd (key and password logins, SFTP
// version 3), an asyncssh server speaking SFTP version 6 over the same file system, a key pair
// with a passphrase, and a throw-away user with a password and a sudo rule for the su and sudo
// tools. Prints one JSON line describing them on standard output, then runs until its
// standard input closes and removes everything. Needs root for the user (CI runs as root).
// "--trusted-user-ca FILE" makes sshd accept user certificates signed by the CA whose public key
// is in FILE (the fake Fernwick server's), for the certificate login.
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/Console.h"
#include "support/AsyncsshPeer.h"
#include "support/ShellPeers.h"
#include "support/SshdPeer.h"

int main(int argc, char** argv) {
    std::optional<std::string> trustedUserCa;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--trusted-user-ca") trustedUserCa = argv[i + 1];
    try {
        test_support::SshdPeer::Options options;
        // Quieter than the default, whose debug lines would reach the sessions' standard error.
        options.config = {"PasswordAuthentication yes", "LogLevel VERBOSE",
                          "Subsystem sftp /usr/lib/openssh/sftp-server"};
        if (trustedUserCa) options.config.push_back("TrustedUserCAKeys " + *trustedUserCa);
        test_support::SshdPeer sshd(options);
        const std::string passphrase = "correct horse battery";
        auto encryptedKey = sshd.generateUserKey("ed25519", "id_encrypted", passphrase);
        sshd.authorize(test_support::readTextFile(encryptedKey.string() + ".pub"));
        test_support::TestUser user;
        user.allowSudo();
        test_support::AsyncsshPeer::Options sftpOptions;
        sftpOptions.sftp = true;
        sftpOptions.sftpVersion = 6;
        test_support::AsyncsshPeer sftp6(sftpOptions);

        nlohmann::ordered_json peers{{"host", "127.0.0.1"},
                                     {"port", sshd.port()},
                                     {"username", sshd.userName()},
                                     {"keyPath", sshd.userKeyPath().string()},
                                     {"encryptedKeyPath", encryptedKey.string()},
                                     {"passphrase", passphrase},
                                     {"hostKeyFingerprint", sshd.hostKeyFingerprint()},
                                     {"testUser", user.name()},
                                     {"testUserPassword", user.password()},
                                     {"sftp6Port", sftp6.port()},
                                     {"sftp6Username", sftp6.userName()},
                                     {"sftp6KeyPath", sftp6.userKeyPath().string()}};
        std::cout << peers.dump() << std::endl;
        char buffer[256];
        while (true) {
            std::optional<std::size_t> n = platform::readStdin(buffer, 200);
            if (n && *n == 0) break;
        }
    } catch (const std::exception& e) {
        std::cerr << "mcp-test-peers: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
