#pragma once
// A stand-in callback server (tests/scripts/callback_peer.py) on 127.0.0.1 and a port of its
// choosing, for the life of the object: it accepts the node's outbound connections one after
// another and plays the SSH client on each with paramiko. Its events, one a line, are in log()
// ("accepted n=1", "authenticated n=1 method=...", "global_request n=1 name=... memo=...",
// "closed n=1 by=node", ...; the script's header lists them all).
//
// The script reads commands from a pipe this object holds open ("drop" closes the connection
// being served) and ends when that pipe closes, so a crashed test program takes it along.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Errors.h"
#include "platform/Thread.h"
#include "support/PipedScript.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

#ifndef TOLVANE_TEST_SCRIPTS
#error "TOLVANE_TEST_SCRIPTS must name the folder of the test scripts"
#endif

namespace test_support {

class CallbackPeer {
public:
    static constexpr const char* PYTHON = "/usr/bin/python3";

    struct Options {
        // mutual, mutual-bad, publickey, none, stall, ident-only, garbage, blackhole, relay.
        std::string mode = "mutual";
        std::string username = "node";
        // Our private key (OpenSSH format, ed25519) and, for mutual-bad, the one it signs with.
        std::filesystem::path key{};
        std::filesystem::path wrongKey{};
        // The node's mutual-key public key line, to check the node's signature.
        std::filesystem::path nodeKey{};
        // "hold" or "close" (after the memo).
        std::string afterAuth = "hold";
        // Serve this many connections and end; 0 serves until the object goes.
        int connections = 0;
        // Asked for after authentication, in order: "session", "direct-tcpip:HOST:PORT",
        // "tcpip-forward:PORT"; each reported as "try n=N what=W ok=0|1".
        std::vector<std::string> tries{};
        std::vector<std::string> extraArgs{};
    };

    explicit CallbackPeer(Options options) : options_(std::move(options)) {
        if (!std::filesystem::exists(PYTHON)) throw platform::IOException(std::string(PYTHON) + " is not installed");
        std::vector<std::string> args = {
            "--mode",       options_.mode,      "--username",    options_.username,
            "--after-auth", options_.afterAuth, "--connections", std::to_string(options_.connections)};
        auto add = [&](const char* option, const std::filesystem::path& path) {
            if (!path.empty()) args.insert(args.end(), {option, path.string()});
        };
        add("--key", options_.key);
        add("--wrong-key", options_.wrongKey);
        add("--node-key", options_.nodeKey);
        for (const auto& what : options_.tries)
            args.insert(args.end(), {"--try", what});
        args.insert(args.end(), options_.extraArgs.begin(), options_.extraArgs.end());

        const auto fifo = openStdinPipe(dir_.path(), stdin_);
        const std::string inner = pipedScriptCommand(PYTHON, scriptPath(), args, fifo);
        process_ = std::make_unique<PeerProcess>("callback-peer", "/bin/sh -c " + shellQuote(inner), dir_.path());
        port_ = awaitNumber("listening port=");
        if (options_.mode == "relay") relayPort_ = awaitNumber("relay port=");
    }
    ~CallbackPeer() {
        stop();
        stdin_.close();
    }
    CallbackPeer(const CallbackPeer&) = delete;
    CallbackPeer& operator=(const CallbackPeer&) = delete;

    static std::filesystem::path scriptPath() {
        return std::filesystem::path(TOLVANE_TEST_SCRIPTS) / "callback_peer.py";
    }

    // Where the node dials.
    int port() const noexcept { return port_; }
    // In relay mode, where our own SSH client connects to reach the node's connection.
    int relayPort() const noexcept { return relayPort_; }
    const std::filesystem::path& dir() const noexcept { return dir_.path(); }
    std::string log() const { return process_ ? process_->log() : std::string(); }
    bool awaitLog(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        return awaitText([this] { return log(); }, text, timeout);
    }
    // Closes the connection being served.
    void drop() {
        stdin_ << "drop\n";
        stdin_.flush();
    }
    bool running() const { return process_ && process_->running(); }
    void stop() {
        if (process_) process_->stop();
    }

private:
    int awaitNumber(std::string_view prefix) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = log();
            if (auto at = out.find(prefix); at != std::string::npos) {
                const auto end = out.find('\n', at);
                if (end != std::string::npos)
                    return std::stoi(out.substr(at + prefix.size(), end - at - prefix.size()));
            }
            if (!process_->running()) throw platform::IOException("the callback peer ended:\n" + out);
            platform::Thread::sleepFor(20);
        }
        throw platform::IOException("the callback peer printed no \"" + std::string(prefix) + "\":\n" + log());
    }

    Options options_;
    TempDir dir_{"callback-peer"};
    std::fstream stdin_;
    int port_ = 0;
    int relayPort_ = 0;
    std::unique_ptr<PeerProcess> process_;
};

}  // namespace test_support
