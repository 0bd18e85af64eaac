#pragma once
// ssh-serve as real clients log in to it: a scratch directory with host keys, the user's keys,
// an authorised-keys file, a user CA with certificates (good and bad ones), a password file, and
// the server started on 127.0.0.1 with all three login methods; plus running a command line and
// running many jobs on a few threads, since one login under the sanitizers takes a while.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Thread.h"
#include "server/ServerKeysSupport.h"
#include "support/SshdPeer.h"

namespace server::interop {

// What ssh-serve puts in its KEXINIT at level STRONG, in its order.
inline const std::vector<std::string> OFFERED_KEX{"curve25519-sha256",
                                                  "curve25519-sha256@libssh.org",
                                                  "diffie-hellman-group18-sha512",
                                                  "diffie-hellman-group17-sha512",
                                                  "diffie-hellman-group16-sha512",
                                                  "diffie-hellman-group15-sha512",
                                                  "ecdh-sha2-nistp521",
                                                  "ecdh-sha2-nistp384",
                                                  "ecdh-sha2-nistp256",
                                                  "diffie-hellman-group14-sha256",
                                                  "diffie-hellman-group-exchange-sha256",
                                                  "rsa2048-sha256"};
inline const std::vector<std::string> OFFERED_HOST_KEYS{"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512",
                                                        "rsa-sha2-256"};
inline const std::vector<std::string> OFFERED_CIPHERS{
    "aes256-ctr", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes192-ctr",
    "aes128-ctr"};
inline const std::vector<std::string> OFFERED_MACS{
    "hmac-sha2-256",           "hmac-sha2-512-etm@openssh.com", "hmac-sha2-512",
    "hmac-sha2-512-96",        "hmac-sha2-256-etm@openssh.com", "hmac-sha2-256-96",
    "hmac-sha256@ssh.com",     "umac-128-etm@openssh.com",      "umac-96-etm@openssh.com",
    "umac-64-etm@openssh.com", "umac-32-etm@openssh.com",       "umac-128@openssh.com",
    "umac-96@openssh.com",     "umac-64@openssh.com",           "umac-32@openssh.com"};

// What the command line printed on standard output (add 2>&1 for its errors too).
inline std::string output(const std::string& command) {
    return test::commandOutput(command);
}

// Runs every job on `threads` threads and waits for all; rethrows the first failure.
inline void inParallel(const std::vector<std::function<void()>>& jobs, unsigned threads = 8) {
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            for (std::size_t job; (job = next++) < jobs.size();) {
                try {
                    jobs[job]();
                } catch (...) {
                    std::scoped_lock lock(failureMutex);
                    if (!failure) failure = std::current_exception();
                }
            }
        });
    for (auto& worker : workers)
        worker.join();
    if (failure) std::rethrow_exception(failure);
}

// The password ssh-serve accepts, and one it does not.
inline constexpr const char* PASSWORD = "correct horse 42";
inline constexpr const char* WRONG_PASSWORD = "battery staple 7";

// ssh-serve with Ed25519, ECDSA P-256 and RSA host keys, the password above, an authorised-keys
// file holding id_ed25519, id_ecdsa and id_rsa, and user_ca.pub as its user CA. Also in the
// directory: id_stranger (authorised nowhere) and, for ed25519 keys not in the authorised-keys
// file, certificates KEY-cert.pub: id_cert (user_ca, the user, +1h), id_other_principal (user_ca,
// another user), id_rogue_ca (another CA) and id_expired (user_ca, a window in the past).
class InteropServer {
public:
    InteropServer() {
        keys_.generate("host_ed25519", "ed25519");
        keys_.generate("host_ecdsa", "ecdsa -b 256");
        keys_.generate("host_rsa", "rsa -b 2048");
        keys_.generate("id_ed25519", "ed25519");
        keys_.generate("id_ecdsa", "ecdsa -b 256");
        keys_.generate("id_rsa", "rsa -b 2048");
        keys_.generate("id_stranger", "ed25519");
        test_support::writeTextFile(
            keys_ / "authorized_keys",
            keys_.text("id_ed25519.pub") + keys_.text("id_ecdsa.pub") + keys_.text("id_rsa.pub"));
        keys_.generate("user_ca", "ed25519");
        keys_.generate("rogue_ca", "ed25519");
        const std::string user = test_support::shellQuote(userName());
        certify("user_ca", "id_cert", "-n " + user + " -V +1h");
        certify("user_ca", "id_other_principal", "-n someone-else -V +1h");
        certify("rogue_ca", "id_rogue_ca", "-n " + user + " -V +1h");
        certify("user_ca", "id_expired", "-n " + user + " -V 20200101:20200102");
        test_support::writeTextFile(keys_ / "password", std::string(PASSWORD) + "\n");
        test_support::writeTextFile(keys_ / "wrong_password", std::string(WRONG_PASSWORD) + "\n");
    }

    // Starts the server; `extraArguments` go at the end of its command line.
    void start(const std::string& extraArguments = "") {
        std::string command = std::string(TOLVANE_SSH_SERVE) + " --port 0";
        for (const char* key : {"host_ed25519", "host_ecdsa", "host_rsa"})
            command += " --host-key " + quoted(key);
        command += " --password " + test_support::shellQuote(PASSWORD) + " --authorized-keys " +
                   quoted("authorized_keys") + " --user-ca " + quoted("user_ca.pub") + " " + extraArguments;
        process_ = std::make_unique<test_support::PeerProcess>("ssh-serve", command, keys_.dir());
        port_ = test_support::announcedPort(*process_);
    }

    int port() const { return port_; }
    std::string userName() const { return platform::userName(); }
    std::filesystem::path path(const std::string& name) const { return keys_ / name; }
    std::string quoted(const std::string& name) const { return test_support::shellQuote(path(name).string()); }
    std::string log() const { return process_ ? process_->log() : std::string(); }
    bool running() const { return process_ && process_->running(); }
    test_support::PeerProcess& process() { return *process_; }

private:
    void certify(const std::string& ca, const std::string& key, const std::string& options) {
        keys_.generate(key, "ed25519");
        keys_.mustRun("ssh-keygen -q -s " + ca + " -I id-" + key + " " + options + " " + key + ".pub");
    }

    test::SshKeygen keys_;
    std::unique_ptr<test_support::PeerProcess> process_;
    int port_ = 0;
};

}  // namespace server::interop
