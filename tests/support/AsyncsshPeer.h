#pragma once
// An asyncssh server (tests/scripts/asyncssh_server.py) on 127.0.0.1 and a port of its choosing,
// for the life of the object: for the key exchanges and authentication flows OpenSSH's sshd does
// not offer. Its directory holds the host keys (made by ssh-keygen), a user key with its
// authorized keys file, and the server's event log (its standard error), one event a line:
//   "negotiated kex=K hostkey=H cipher_cs=C cipher_sc=C mac_cs=M mac_sc=M ..."
//   "auth request user=U method=M", "auth result user=U method=M outcome=success|partial|failure"
//   "exec command='...'", "subsystem name=N accepted|refused", "sftp command=[...]", "exit status=N",
//   "exit signal=S"
//
// The server reads its standard input from a pipe this object holds open, and ends when that
// closes: a test program that crashes takes its servers with it.
//
// asyncssh belongs to Debian's /usr/bin/python3. Where it cannot run, a test calls
// REQUIRE_ASYNCSSH_PEER() first: it skips with the reason, or fails when the environment variable
// CI is set. A peer constructed regardless throws platform::IOException.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/util/Base64.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/PipedScript.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

#ifndef TOLVANE_TEST_SCRIPTS
#error "TOLVANE_TEST_SCRIPTS must name the folder of the test scripts"
#endif

namespace test_support {

class AsyncsshPeer {
public:
    static constexpr const char* PYTHON = "/usr/bin/python3";

    enum class Auth {
        None,         // accepts the "none" method
        Password,     // user() with password()
        KbdintMulti,  // user(): "Password: " and "Code: ", then "PIN: ", answered by answers()
        KbdintZero,   // one INFO_REQUEST without prompts, then success
        PublicKey,    // user() with userKeyPath() or a key given to authorize()
        Partial,      // user(): publickey earns partial success, then password() completes
    };

    struct Options {
        Auth auth = Auth::PublicKey;
        std::string user = "tester";
        std::string password = "tolvane-pw";
        // The kbdint-multi answers in prompt order: Password, Code, PIN. No commas.
        std::vector<std::string> answers = {"pw", "123456", "4321"};
        // The host keys to make and offer, in this order: "ssh-ed25519", "ecdsa-sha2-nistp256",
        // "ssh-rsa" (2048 bits).
        std::vector<std::string> hostKeys = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"};
        // Algorithm names in preference order; empty keeps asyncssh's defaults.
        std::vector<std::string> kex{};
        std::vector<std::string> ciphers{};
        std::vector<std::string> macs{};
        std::optional<std::string> banner{};
        // Accepts the "sftp" subsystem (serving the real file system); every subsystem is
        // refused otherwise.
        bool sftp = false;
        // The highest SFTP version the server offers (3 to 6); it speaks the lower of this and
        // the client's.
        int sftpVersion = 3;
        // Serves the "sftp" subsystem with this command line (split as a shell would, run without
        // one) over its standard input and output instead of asyncssh's own server; its standard
        // error joins the event log. Accepts the subsystem whatever `sftp` says.
        std::optional<std::string> sftpCommand{};
        // Further options for the script, e.g. {"--asyncssh-debug", "2"}.
        std::vector<std::string> extraArgs{};
    };

    AsyncsshPeer() : AsyncsshPeer(Options{}) {}
    explicit AsyncsshPeer(Options options) : options_(std::move(options)) {
        if (auto reason = unavailableReason()) throw platform::IOException(*reason);
        if (!std::filesystem::exists(scriptPath()))
            throw platform::IOException("the asyncssh test server is missing: " + scriptPath().string());
        std::vector<std::string> args = authArgs();
        for (const auto& type : options_.hostKeys) {
            keygen(type, hostKeyPath(type));
            args.insert(args.end(), {"--host-key", hostKeyPath(type).string()});
        }
        addList(args, "--kex", options_.kex);
        addList(args, "--cipher", options_.ciphers);
        addList(args, "--mac", options_.macs);
        if (options_.banner) args.insert(args.end(), {"--banner", *options_.banner});
        if (options_.sftp) args.insert(args.end(), {"--sftp", "--sftp-version", std::to_string(options_.sftpVersion)});
        if (options_.sftpCommand) args.insert(args.end(), {"--sftp-command", *options_.sftpCommand});
        args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());

        const auto fifo = openStdinPipe(dir_.path(), stdin_);
        const std::string inner =
            pipedScriptCommand(PYTHON, scriptPath(), args, fifo) + " 2>" + shellQuote(logPath().string());
        // The outer shell's redirections send standard output (the port) to asyncssh.log; the inner
        // ones give the server the pipe and its own log. The process id is python's after both execs.
        process_ = std::make_unique<PeerProcess>("asyncssh", "/bin/sh -c " + shellQuote(inner), dir_.path());
        port_ = awaitPort();
    }
    ~AsyncsshPeer() {
        stop();
        stdin_.close();
    }
    AsyncsshPeer(const AsyncsshPeer&) = delete;
    AsyncsshPeer& operator=(const AsyncsshPeer&) = delete;

    // Why the server cannot run on this machine, or none when it can. Asked once per process.
    static std::optional<std::string> unavailableReason() {
        static const std::optional<std::string> reason = []() -> std::optional<std::string> {
            if (!std::filesystem::exists(PYTHON)) return std::string(PYTHON) + " is not installed";
            if (runShell(std::string(PYTHON) + " -W ignore -c 'import asyncssh' >/dev/null 2>&1") != 0)
                return std::string("asyncssh cannot be imported by ") + PYTHON + " (Debian package python3-asyncssh)";
            return std::nullopt;
        }();
        return reason;
    }
    // Where a missing peer must fail the run instead of skipping the test.
    static bool mustRun() {
        auto ci = platform::getEnv("CI");
        return ci && !ci->empty();
    }
    static std::filesystem::path scriptPath() {
        return std::filesystem::path(TOLVANE_TEST_SCRIPTS) / "asyncssh_server.py";
    }

    int port() const noexcept { return port_; }
    platform::InetSocketAddress address() const { return {platform::InetAddress::loopback(), port_}; }
    const std::filesystem::path& dir() const noexcept { return dir_.path(); }
    const Options& options() const noexcept { return options_; }
    const std::string& userName() const noexcept { return options_.user; }
    const std::string& password() const noexcept { return options_.password; }
    // The private half of the authorised user key (OpenSSH format, no passphrase); only with the
    // PublicKey and Partial modes.
    std::filesystem::path userKeyPath() const { return dir_ / "id_ed25519"; }
    std::filesystem::path authorizedKeysPath() const { return dir_ / "authorized_keys"; }
    // Authorises one more key (an OpenSSH public key line); read at each connection's first
    // authentication request, so this works while the server runs.
    void authorize(const std::string& publicKeyLine) const {
        std::ofstream out(authorizedKeysPath(), std::ios::app);
        out << publicKeyLine << "\n";
        if (!out) throw platform::IOException("cannot write the authorized keys file");
    }

    // A host key of an offered type: its private key file, public key line, SSH blob and
    // `ssh-keygen -l -E sha256` fingerprint ("SHA256:..."). Other types throw
    // IllegalArgumentException.
    std::filesystem::path hostKeyPath(std::string_view type = "ssh-ed25519") const {
        for (const auto& offered : options_.hostKeys)
            if (offered == type) return dir_ / ("host_" + keygenType(type) + "_key");
        throw platform::IllegalArgumentException("no host key of type " + std::string(type));
    }
    std::string hostPublicKeyLine(std::string_view type = "ssh-ed25519") const {
        std::string line = readTextFile(hostKeyPath(type).string() + ".pub");
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        return line;
    }
    std::vector<std::uint8_t> hostPublicKeyBlob(std::string_view type = "ssh-ed25519") const {
        return publicKeyBlobOf(hostPublicKeyLine(type));
    }
    std::string hostKeyFingerprint(std::string_view type = "ssh-ed25519") const {
        return fingerprintOf(hostKeyPath(type).string() + ".pub", dir_.path());
    }

    // The server's event log so far.
    std::filesystem::path logPath() const { return dir_ / "asyncssh-events.log"; }
    std::string log() const { return readTextFile(logPath()); }
    // Polls the log until it holds the text; false when the time ran out first.
    bool awaitLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return awaitText([this] { return log(); }, text, timeout);
    }
    bool running() const { return process_ && process_->running(); }
    long pid() const { return process_ ? process_->pid() : 0; }
    // Stops the server by its process id (TERM, then KILL); idempotent.
    void stop() {
        if (process_) process_->stop();
    }
    // Closes the server's standard input, as the end of the test program would; the server
    // then stops by itself.
    void closeStdin() { stdin_.close(); }

private:
    static std::string keygenType(std::string_view type) {
        if (type == "ssh-ed25519") return "ed25519";
        if (type == "ecdsa-sha2-nistp256") return "ecdsa";
        if (type == "ssh-rsa") return "rsa";
        throw platform::IllegalArgumentException("no host key type " + std::string(type) +
                                                 " (ssh-ed25519, ecdsa-sha2-nistp256 or ssh-rsa)");
    }

    void keygen(std::string_view type, const std::filesystem::path& file) const {
        const std::string t = keygenType(type);
        const std::string bits = t == "rsa" ? " -b 2048" : t == "ecdsa" ? " -b 256" : "";
        const auto out = dir_ / "keygen.log";
        if (runShell("ssh-keygen -q -t " + t + bits + " -N '' -C tolvane-test -f " + shellQuote(file.string()) + " >" +
                     shellQuote(out.string()) + " 2>&1") != 0)
            throw platform::IOException("ssh-keygen -t " + t + " failed: " + readTextFile(out));
    }

    std::vector<std::string> authArgs() const {
        const std::string& user = options_.user;
        if (user.empty() || user.find(':') != std::string::npos)
            throw platform::IllegalArgumentException("the user name must be non-empty and hold no ':'");
        switch (options_.auth) {
            case Auth::None:
                return {"--auth", "none"};
            case Auth::Password:
                return {"--auth", "password:" + user + ":" + options_.password};
            case Auth::KbdintMulti: {
                if (options_.answers.size() != 3)
                    throw platform::IllegalArgumentException("kbdint-multi takes three answers");
                std::string joined;
                for (const auto& answer : options_.answers) {
                    if (answer.find(',') != std::string::npos)
                        throw platform::IllegalArgumentException("a kbdint-multi answer cannot hold ','");
                    joined += (joined.empty() ? "" : ",") + answer;
                }
                return {"--auth", "kbdint-multi:" + user, "--answers", joined};
            }
            case Auth::KbdintZero:
                return {"--auth", "kbdint-zero"};
            case Auth::PublicKey:
                makeUserKey();
                return {"--auth", "publickey:" + user + ":" + authorizedKeysPath().string()};
            case Auth::Partial:
                makeUserKey();
                return {"--auth",     "partial:" + user, "--authorized-keys", authorizedKeysPath().string(),
                        "--password", options_.password};
        }
        throw platform::IllegalArgumentException("unknown authentication mode");
    }

    void makeUserKey() const {
        keygen("ssh-ed25519", userKeyPath());
        std::filesystem::copy_file(userKeyPath().string() + ".pub", authorizedKeysPath(),
                                   std::filesystem::copy_options::overwrite_existing);
    }

    static void addList(std::vector<std::string>& args, const char* option, const std::vector<std::string>& names) {
        if (names.empty()) return;
        std::string joined;
        for (const auto& name : names)
            joined += (joined.empty() ? "" : ",") + name;
        args.insert(args.end(), {option, joined});
    }

    // The port the server prints as the first line of its standard output.
    int awaitPort() const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = process_->log();
            if (auto end = out.find('\n'); end != std::string::npos) {
                int port = 0;
                auto [last, error] = std::from_chars(out.data(), out.data() + end, port);
                if (error == std::errc() && last == out.data() + end && port > 0 && port < 65536) return port;
                throw platform::IOException("the asyncssh server printed no port but \"" + out.substr(0, end) +
                                            "\":\n" + log());
            }
            if (!process_->running()) throw platform::IOException("the asyncssh server ended:\n" + log());
            platform::Thread::sleepFor(20);
        }
        throw platform::IOException("the asyncssh server printed no port:\n" + log());
    }

    Options options_;
    TempDir dir_{"asyncssh-peer"};
    std::fstream stdin_;
    int port_ = 0;
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace test_support

// At the start of a test body or SetUp: skips the test with the reason when the asyncssh server
// cannot run here, and fails it instead when CI is set.
#define REQUIRE_ASYNCSSH_PEER()                                                                         \
    do {                                                                                                \
        if (auto asyncsshMissing_ = ::test_support::AsyncsshPeer::unavailableReason()) {                \
            if (::test_support::AsyncsshPeer::mustRun()) FAIL() << *asyncsshMissing_ << " (CI is set)"; \
            GTEST_SKIP() << *asyncsshMissing_;                                                          \
        }                                                                                               \
    } while (0)
