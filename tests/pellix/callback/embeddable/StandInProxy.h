#pragma once
// The peers of the embeddable client's tests: a stand-in for the local MCP endpoint (a small
// HTTP server) and a stand-in for the cloud proxy (tests/scripts/stand_in_proxy.py, which
// accepts the node's outbound connection, plays the SSH client with paramiko and carries out a
// list of steps), plus a node identity with a cloud key made by ssh-keygen.
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pellix/callback/PersistentHostIdentity.h"
#include "platform/Errors.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace pellix::callback::embeddable::test {

using Json = nlohmann::json;

inline std::string script(const std::string& name) {
    return std::string(TOLVANE_TEST_SCRIPTS) + "/" + name;
}

// The local MCP endpoint: answers GET with 200 "endpoint <path>".
class HttpEndpoint {
public:
    explicit HttpEndpoint(const std::filesystem::path& dir)
        : process_("http-endpoint", "exec /usr/bin/python3 -u " + test_support::shellQuote(script("http_endpoint.py")),
                   dir),
          port_(test_support::announcedPort(process_)) {}
    int port() const { return port_; }
    bool running() const { return process_.running(); }

private:
    test_support::PeerProcess process_;
    int port_;
};

// One run of the stand-in proxy over `connections` accepted connections.
class StandInProxy {
public:
    StandInProxy(const std::filesystem::path& dir, const Json& steps, int connections = 1,
                 const std::string& name = "stand-in-proxy")
        : stepsFile_(dir / (name + "-steps.json")) {
        test_support::writeTextFile(stepsFile_, steps.dump());
        process_ = std::make_unique<test_support::PeerProcess>(
            name,
            "exec timeout -k 5 180 /usr/bin/python3 -u -W ignore " +
                test_support::shellQuote(script("stand_in_proxy.py")) + " --steps " +
                test_support::shellQuote(stepsFile_.string()) + " --connections " + std::to_string(connections),
            dir);
        port_ = test_support::announcedPort(*process_);
    }

    int port() const { return port_; }
    std::string log() const { return process_->log(); }
    void stop() { process_->stop(); }

    // Waits for the script to finish every connection; throws with its log otherwise.
    void awaitDone(std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
        if (!test_support::awaitText([&] { return process_->log(); }, "\nDONE", timeout))
            throw platform::IOException("the stand-in proxy did not finish:\n" + process_->log());
    }
    // Waits until the script has printed at least `count` results.
    bool awaitResults(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (results().size() < count) {
            if (std::chrono::steady_clock::now() >= deadline || !process_->running()) return results().size() >= count;
            platform::Thread::sleepFor(20);
        }
        return true;
    }
    // Every "RESULT <json>" line so far, in order.
    std::vector<Json> results() const {
        std::vector<Json> found;
        std::istringstream lines(process_->log());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("RESULT ", 0) == 0) found.push_back(Json::parse(line.substr(7), nullptr, false));
        return found;
    }

private:
    std::filesystem::path stepsFile_;
    std::unique_ptr<test_support::PeerProcess> process_;
    int port_ = 0;
};

// An OpenSSH key pair made by ssh-keygen: FILE and FILE.pub.
struct KeyFiles {
    std::filesystem::path privateKey;
    std::string publicLine;  // "ssh-ed25519 AAAA... comment"
};

inline KeyFiles makeKey(const std::filesystem::path& dir, const std::string& name,
                        const std::string& type = "ed25519") {
    const auto path = dir / name;
    if (test_support::runShell("ssh-keygen -q -t " + type + " -N '' -C " + name + " -f " +
                               test_support::shellQuote(path.string()) + " >/dev/null 2>&1") != 0)
        throw platform::IOException("ssh-keygen failed for " + name);
    std::string line = test_support::readTextFile(path.string() + ".pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return {path, line};
}

// "ssh-ed25519 AAAA..." without the comment.
inline std::string withoutComment(const std::string& line) {
    std::istringstream fields(line);
    std::string algorithm, base64;
    fields >> algorithm >> base64;
    return algorithm + " " + base64;
}

}  // namespace pellix::callback::embeddable::test
