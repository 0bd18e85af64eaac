#pragma once
// What the client's interop tests and the probe tool share: running one command on an exec
// channel with its streams copied, restricting a context to one algorithm of a kind, and a
// host-key check that accepts every key and remembers what it saw.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "client/HostKeyVerification.h"
#include "client/PassphrasePrompt.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/ssh/components/SshPublicKey.h"
#include "platform/Errors.h"

namespace client::test {

struct CommandResult {
    std::string out;
    std::string err;
    std::int32_t exitCode = 0;
    std::optional<std::string> exitSignal;
};

// Reads the stream to its end into `sink`.
inline void drain(brenlow::ssh::ChannelNG::ChannelInputStream& in,
                  const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
    // Room for what one read event delivers, so a fast stream is taken in few reads.
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
        auto n = in.read(buffer);
        if (n < 0) return;
        sink(buffer.data(), static_cast<std::size_t>(n));
    }
}

// Starts `command` on the open session, feeds `input` (then EOF) from a writer thread, reads
// standard output and standard error side by side to their ends, and waits for the close.
// `onOut`/`onErr` receive the bytes as they come when given; otherwise they are collected.
struct CommandStreams {
    std::function<void(const std::uint8_t*, std::size_t)> onOut;
    std::function<void(const std::uint8_t*, std::size_t)> onErr;
    // Called on a thread of its own with the channel's output stream; closes it afterwards.
    std::function<void(brenlow::ssh::ChannelOutputStream&)> writeInput;
    // The writer is not waited for (it may block on a source that never ends, as a terminal):
    // the command's end ends the run. The writer then holds only what it owns.
    bool detachInput = false;
};

inline CommandResult runOnSession(const std::shared_ptr<SessionChannelNG>& session, const std::string& command,
                                  CommandStreams streams = {}, std::int64_t timeoutMillis = 30000) {
    CommandResult result;
    // Taken before the command starts: a server may answer, run the command and close the channel
    // before the reply's waiter even wakes, and the stream then fails (or closes) cleanly.
    const auto out = session->getOutputStream();
    auto started = session->executeCommand(command);
    started->waitFor(timeoutMillis);
    if (!started->isDone() || !started->isSuccess()) {
        // Why the connection ended, when it did, says more than the request's own outcome.
        if (auto connection = session->getSshConnection()) {
            if (auto reason = connection->getDisconnectReason()) {
                try {
                    std::rethrow_exception(reason);
                } catch (const std::exception& e) {
                    throw platform::IOException("The connection ended before " + command + " started: " + e.what());
                }
            }
        }
        if (!started->isDone())
            throw platform::IOException("The server did not answer the exec request for " + command + " within " +
                                        std::to_string(timeoutMillis) + " ms");
        throw platform::IOException("The server refused to run " + command);
    }

    std::thread writer;
    if (streams.writeInput) {
        writer = std::thread([session, out, write = streams.writeInput] {
            try {
                write(*out);
            } catch (const std::exception&) {
                // The command ended before reading everything; its exit status tells.
            }
            try {
                out->close();
            } catch (const std::exception&) {
            }
        });
        if (streams.detachInput) writer.detach();
    } else {
        out->close();
    }
    std::thread errors([&] {
        drain(
            *session->getStderrInputStream(),
            streams.onErr ? streams.onErr : [&](const std::uint8_t* p, std::size_t n) {
                result.err.append(reinterpret_cast<const char*>(p), n);
            });
    });
    drain(
        *session->getInputStream(), streams.onOut ? streams.onOut : [&](const std::uint8_t* p, std::size_t n) {
            result.out.append(reinterpret_cast<const char*>(p), n);
        });
    errors.join();
    if (writer.joinable()) writer.join();
    session->getCloseFuture()->waitFor(timeoutMillis);
    result.exitCode = session->getExitCode();
    result.exitSignal = session->getExitSignal();
    return result;
}

inline CommandResult runCommand(SshClient& client, const std::string& command, CommandStreams streams = {},
                                std::int64_t timeoutMillis = 30000) {
    return runOnSession(client.openSessionChannel(timeoutMillis), command, std::move(streams), timeoutMillis);
}

// The test user's login shell may write lines of its own (a profile's start-up noise) before a
// command runs; commands that are checked exactly print this mark first on both streams, and the
// checks read what follows its last occurrence.
inline constexpr std::string_view BEGIN_MARK = "<<tolvane-begin>>";
inline std::string marked(const std::string& command) {
    const std::string mark(BEGIN_MARK);
    return "printf '" + mark + "'; printf '" + mark + "' >&2; " + command;
}
inline std::string afterMark(const std::string& text) {
    auto at = text.rfind(BEGIN_MARK);
    return at == std::string::npos ? text : text.substr(at + BEGIN_MARK.size());
}

// The algorithm order of each kind set to the one name given (empty leaves the kind as it is).
// Empty: the context's own choice. The initializers let a case name only what it sets.
struct Algorithms {
    std::string kex = {};
    std::string cipher = {};
    std::string mac = {};
    std::string hostKey = {};
    std::string compression = {};
};

inline void PrintTo(const Algorithms& a, std::ostream* os) {
    *os << a.kex << " " << a.hostKey << " " << a.cipher << " " << a.mac << " " << a.compression;
}

inline void restrictTo(SshClientContext& context, const Algorithms& algorithms) {
    if (!algorithms.kex.empty())
        context.setPreferredKeyExchange(context.supportedKeyExchanges().order({algorithms.kex}));
    if (!algorithms.cipher.empty()) {
        context.setPreferredCipherCS(context.supportedCiphersCS().order({algorithms.cipher}));
        context.setPreferredCipherSC(context.supportedCiphersSC().order({algorithms.cipher}));
    }
    if (!algorithms.mac.empty()) {
        context.setPreferredMacCS(context.supportedMacsCS().order({algorithms.mac}));
        context.setPreferredMacSC(context.supportedMacsSC().order({algorithms.mac}));
    }
    if (!algorithms.hostKey.empty()) {
        context.supportedPublicKeys().order({algorithms.hostKey});
        context.setPublicKeyPreferredPosition(algorithms.hostKey, 0);
    }
    if (!algorithms.compression.empty()) {
        context.setPreferredCompressionCS(algorithms.compression);
        context.setPreferredCompressionSC(algorithms.compression);
    }
}

// Always answers the same passphrase.
class FixedPassphrase : public PassphrasePrompt {
public:
    explicit FixedPassphrase(std::string passphrase) : passphrase_(std::move(passphrase)) {}
    std::optional<std::string> getPasshrase(const std::string&) override { return passphrase_; }

private:
    std::string passphrase_;
};

// Accepts every host key and records the names and key types it was asked about.
class AcceptingHostKeys : public HostKeyVerification {
public:
    bool acceptHostKey(const std::string& hostName, const common::ssh::components::SshPublicKey& key) override {
        std::lock_guard lock(mutex_);
        seen_.push_back(hostName + " " + key.getAlgorithm());
        return true;
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> seen_;
};

}  // namespace client::test
