#pragma once
// Our fake Fernwick server (tests/scripts/fake_fernwick.py) on 127.0.0.1 and a port of its
// choosing, for the life of the object, in a private temporary directory: HTTPS with a
// self-signed certificate (caFile(), the file a client trusts through MCP_FERNWICK_CA_FILE), the
// device authorisation and token endpoints with DPoP-bound tokens, certificate signing with an
// SSH user CA of its own (userCaPublicKey()), device revocation and the connection assessment.
//
// control() changes what later requests get (scripts for device codes, fixed replies, dropping
// requests); requests() lists every request the server got apart from those two, with its
// headers, raw body, decoded DPoP proof and whether that proof was valid. See the script's
// docstring for the control keys.
//
// Sets nothing process-wide: a test sets MCP_FERNWICK_CA_FILE itself. The server reads its
// standard input from a pipe this object holds and ends when that closes, so a crashed test
// program takes it along; the destructor also stops it by its process id.
//
// Test programs that use it link PkgConfig::HTTPLIB (the control calls go through cpp-httplib).
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/Errors.h"
#include "platform/Thread.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

#ifndef TOLVANE_TEST_SCRIPTS
#error "TOLVANE_TEST_SCRIPTS must name the folder of the test scripts"
#endif

namespace test_support {

class FakeFernwick {
public:
    static constexpr const char* PYTHON = "/usr/bin/python3";

    struct Options {
        // Plain HTTP in place of HTTPS (url() then starts with "http://").
        bool plainHttp = false;
        // An existing SSH user CA private key file (its ".pub" beside it) in place of a fresh one.
        std::optional<std::filesystem::path> userCa{};
        // The server script under the test scripts folder: fake_covrel.py is this server with the
        // Covrel assessment API added.
        std::string script = "fake_fernwick.py";
    };

    FakeFernwick() : FakeFernwick(Options{}) {}
    explicit FakeFernwick(Options options) : script_(std::filesystem::path(TOLVANE_TEST_SCRIPTS) / options.script) {
        if (!std::filesystem::exists(scriptPath()))
            throw platform::IOException("the fake Fernwick server is missing: " + scriptPath().string());
        std::string args = " --dir " + shellQuote(dir_.path().string());
        if (options.plainHttp) args += " --plain-http";
        if (options.userCa) args += " --user-ca " + shellQuote(options.userCa->string());

        const auto fifo = dir_ / "stdin.fifo";
        if (runShell("mkfifo " + shellQuote(fifo.string())) != 0)
            throw platform::IOException("mkfifo failed for " + fifo.string());
        // Opened for reading and writing, which does not wait for a reader as a write-only open
        // would; the server sees end of file once this end closes.
        stdin_.open(fifo, std::ios::in | std::ios::out | std::ios::binary);
        if (!stdin_) throw platform::IOException("cannot open " + fifo.string());

        std::string inner = "exec " + std::string(PYTHON) + " -u " + shellQuote(scriptPath().string()) + args + " <" +
                            shellQuote(fifo.string()) + " 2>" + shellQuote(logPath().string());
        // The outer redirection sends standard output (the JSON line) to fake-fernwick.log; the
        // process id is python's after both execs.
        process_ = std::make_unique<PeerProcess>("fake-fernwick", "/bin/sh -c " + shellQuote(inner), dir_.path());
        readAnnouncement();
    }
    ~FakeFernwick() {
        stdin_.close();
        stop();
    }
    FakeFernwick(const FakeFernwick&) = delete;
    FakeFernwick& operator=(const FakeFernwick&) = delete;

    const std::filesystem::path& scriptPath() const noexcept { return script_; }

    // "https://127.0.0.1:N" (no trailing slash).
    const std::string& url() const noexcept { return url_; }
    int port() const noexcept { return port_; }
    const std::string& caFile() const noexcept { return caFile_; }
    const std::string& userCaPublicKey() const noexcept { return userCaPublicKey_; }
    const std::filesystem::path& dir() const noexcept { return dir_.path(); }
    // The server's standard error: one line per request, and TLS handshake failures.
    std::filesystem::path logPath() const { return dir_ / "fake-fernwick-stderr.log"; }
    std::string log() const { return readTextFile(logPath()); }
    bool running() const { return process_ && process_->running(); }

    // Posts a control object, e.g. {"revokeStatus": 500}; throws unless the server took it.
    void control(const nlohmann::json& settings) const {
        auto client = controlClient();
        auto reply = client->Post("/_control", settings.dump(), "application/json");
        if (!reply || reply->status != 200)
            throw platform::IOException("the fake Fernwick server refused the control " +
                                        settings.dump().substr(0, 200) + ": " +
                                        (reply ? reply->body : httplib::to_string(reply.error())));
    }

    // Every request so far except the control ones, oldest first.
    nlohmann::json requests() const {
        auto client = controlClient();
        auto reply = client->Get("/_requests");
        if (!reply || reply->status != 200)
            throw platform::IOException("the fake Fernwick server gave no request list: " +
                                        (reply ? reply->body : httplib::to_string(reply.error())));
        return nlohmann::json::parse(reply->body);
    }

    // Stops the server by its process id (TERM, then KILL); idempotent.
    void stop() {
        if (process_) process_->stop();
    }

private:
    std::unique_ptr<httplib::Client> controlClient() const {
        auto client = std::make_unique<httplib::Client>(url_);
        if (url_.rfind("https://", 0) == 0) {
            client->set_ca_cert_path(caFile_.c_str());
            client->enable_server_certificate_verification(true);
        }
        client->set_connection_timeout(5, 0);
        client->set_read_timeout(10, 0);
        return client;
    }

    void readAnnouncement() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = process_->log();
            if (auto end = out.find('\n'); end != std::string::npos) {
                try {
                    auto line = nlohmann::json::parse(out.substr(0, end));
                    port_ = line.at("port").get<int>();
                    url_ = line.at("url").get<std::string>();
                    caFile_ = line.at("caFile").get<std::string>();
                    userCaPublicKey_ = line.at("userCaPublicKey").get<std::string>();
                    return;
                } catch (const nlohmann::json::exception&) {
                    throw platform::IOException("the fake Fernwick server printed \"" + out.substr(0, end) + "\":\n" +
                                                log());
                }
            }
            if (!process_->running()) throw platform::IOException("the fake Fernwick server ended:\n" + log());
            platform::Thread::sleepFor(20);
        }
        throw platform::IOException("the fake Fernwick server did not start:\n" + log());
    }

    std::filesystem::path script_;
    TempDir dir_{"fake-fernwick"};
    std::fstream stdin_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
    std::string url_;
    std::string caFile_;
    std::string userCaPublicKey_;
};

}  // namespace test_support
