// ssh_exec: one command on a channel of its own, its two output streams read side by side on a
// two-thread pool made for the call, all within one budget of timeoutMs.
#include "mcp/toolset/ExecTools.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/ToolCall.h"
#include "platform/Charset.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Executor.h"
#include "platform/Thread.h"

namespace mcp::toolset {

HeadTailBuffer::HeadTailBuffer(std::size_t headLimit, std::size_t tailLimit)
    : headLimit_(headLimit), tailLimit_(tailLimit) {}

void HeadTailBuffer::append(std::span<const std::uint8_t> bytes) {
    const std::size_t toHead = std::min(bytes.size(), headLimit_ - head_.size());
    head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(toHead));
    bytes = bytes.subspan(toHead);
    if (bytes.empty()) return;
    if (tailLimit_ == 0) {
        dropped_ += bytes.size();
        return;
    }
    if (bytes.size() >= tailLimit_) {
        // The new bytes alone fill the tail: whatever it held goes, with the front of these.
        dropped_ += ring_.size() + (bytes.size() - tailLimit_);
        ring_.assign(bytes.end() - static_cast<std::ptrdiff_t>(tailLimit_), bytes.end());
        tailStart_ = 0;
        return;
    }
    while (!bytes.empty()) {
        if (ring_.size() < tailLimit_) {
            const std::size_t take = std::min(bytes.size(), tailLimit_ - ring_.size());
            ring_.insert(ring_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            continue;
        }
        // Full: the new bytes overwrite the oldest, which are dropped.
        const std::size_t take = std::min(bytes.size(), tailLimit_ - tailStart_);
        std::copy_n(bytes.begin(), take, ring_.begin() + static_cast<std::ptrdiff_t>(tailStart_));
        tailStart_ = (tailStart_ + take) % tailLimit_;
        dropped_ += take;
        bytes = bytes.subspan(take);
    }
}

std::vector<std::uint8_t> HeadTailBuffer::tail() const {
    std::vector<std::uint8_t> out;
    out.reserve(ring_.size());
    out.insert(out.end(), ring_.begin() + static_cast<std::ptrdiff_t>(tailStart_), ring_.end());
    out.insert(out.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(tailStart_));
    return out;
}

std::vector<std::uint8_t> HeadTailBuffer::bytes() const {
    std::vector<std::uint8_t> out = head_;
    std::vector<std::uint8_t> rest = tail();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::string HeadTailBuffer::decode(std::string_view charset) const {
    if (dropped_ == 0) return platform::decodeCharset(bytes(), charset);
    return platform::decodeCharset(head_, charset) + "\n[... " + std::to_string(dropped_) + " bytes dropped ...]\n" +
           platform::decodeCharset(tail(), charset);
}

void drainStream(brenlow::ssh::ChannelNG::ChannelInputStream& stream, HeadTailBuffer& into) {
    std::vector<std::uint8_t> chunk(32768);
    for (;;) {
        const std::int32_t n = stream.read(chunk);
        if (n < 0) return;
        into.append(std::span<const std::uint8_t>(chunk).first(static_cast<std::size_t>(n)));
    }
}

HeadTailBuffer drainStdout(client::SessionChannelNG& session, std::size_t headLimit, std::size_t tailLimit) {
    HeadTailBuffer buffer(headLimit, tailLimit);
    drainStream(*session.getInputStream(), buffer);
    return buffer;
}

HeadTailBuffer drainStderr(client::SessionChannelNG& session, std::size_t headLimit, std::size_t tailLimit) {
    HeadTailBuffer buffer(headLimit, tailLimit);
    drainStream(*session.getStderrInputStream(), buffer);
    return buffer;
}

std::string exitSignalName(std::string_view exitSignalText) {
    constexpr std::string_view SIGNAL = "Signal=";
    if (!exitSignalText.starts_with(SIGNAL)) return {};
    exitSignalText.remove_prefix(SIGNAL.size());
    return std::string(exitSignalText.substr(0, exitSignalText.find(" CoreDump=")));
}

namespace {

using common::logger::Log;
using H = McpToolsetHelpers;

std::string messageOf(const std::exception& e) {
    std::string message = e.what();
    return message.empty() ? "null" : message;
}

// The call's one budget on the monotonic clock; a later wait always gets at least 1 ms.
class Budget {
public:
    explicit Budget(std::int32_t timeoutMs) : end_(clock().monotonicMillis() + timeoutMs) {}
    std::int64_t remainingMillis() const { return std::max<std::int64_t>(1, end_ - clock().monotonicMillis()); }
    bool spent() const { return clock().monotonicMillis() >= end_; }

private:
    static const platform::Clock& clock() { return platform::systemClock(); }
    std::int64_t end_;
};

enum class Waited { DONE, TIMED_OUT, INTERRUPTED, CANCELLED };

// How long one wait may sleep before looking at the call's cancellation again.
constexpr std::int64_t CANCEL_CHECK_MILLIS = 50;
// A command asked to stop with TERM gets this long to end before KILL, and KILL as long again
// before the channel is closed regardless.
constexpr std::int64_t STOP_GRACE_MILLIS = 500;

// One wait for what is left of the budget, which an interrupt of the request's thread ends at
// once; the flag is set again for whoever runs the thread next. A cancellation of the call ends
// it within CANCEL_CHECK_MILLIS. `wait` returns whether it is done.
Waited awaitWithin(const Budget& budget, const std::function<bool(std::int64_t)>& wait) {
    try {
        // Again only when a wait gave up a little early (a future's does), or to look at the
        // cancellation.
        while (!wait(std::min(budget.remainingMillis(), CANCEL_CHECK_MILLIS))) {
            if (ToolCall::cancelled()) return Waited::CANCELLED;
            if (budget.spent()) return Waited::TIMED_OUT;
        }
        return Waited::DONE;
    } catch (const platform::InterruptedException&) {
        platform::Thread::currentInterruptState()->interrupted.store(true);
        return Waited::INTERRUPTED;
    }
}

bool closesWithin(client::SessionChannelNG& channel, std::int64_t millis) {
    auto closed = channel.getCloseFuture();
    if (!closed->isDone()) closed->waitFor(std::chrono::milliseconds(millis));
    return closed->isDone();
}

// What an answer can say of a command it gives up on: only that the stop is under way. Whether
// the command ends is the server's: it may refuse signals, and a command without a terminal
// outlives its channel's close.
constexpr std::string_view STOP_UNDER_WAY =
    "The command is being sent TERM, then KILL, then its channel is closed. A server may refuse the signals "
    "(OpenSSH does for a root login), and a command without a terminal may go on running after its channel "
    "closes.";
// A command whose connection went cannot be signalled at all.
constexpr std::string_view CONNECTION_GONE =
    "The remote command may go on running: without its connection it can no longer be signalled.";

// A command the call gives up on must not run on: closing the channel alone leaves it running on
// most servers, so it is asked to stop with TERM, then KILL, before its channel is closed. A
// server may refuse signals (OpenSSH does for a root login), and then each grace passes in full.
void stopCommand(client::SessionChannelNG& channel) {
    try {
        for (const char* signal : {"TERM", "KILL"}) {
            if (channel.isClosed()) return;
            channel.sendSignal(signal);
            if (closesWithin(channel, STOP_GRACE_MILLIS)) {
                Log::debug("The ssh_exec command was stopped with {}", signal);
                return;
            }
        }
        Log::debug("The ssh_exec command was sent TERM and KILL but did not end; its channel is closed");
    } catch (const platform::InterruptedException&) {
        platform::Thread::currentInterruptState()->interrupted.store(true);
    } catch (const std::exception& e) {
        // The close that follows still ends the channel; a failed signal is only noted.
        Log::debug("Signalling the ssh_exec command failed: {}", e.what());
    }
}

// Stops the command and closes its channel off the request's thread, so the call answers at its
// time-out however long the server takes to end the command. The connection's executor runs it,
// and is joined at shutdown; when it takes no more work, the channel is closed at once. A stop
// that no exit status or signal followed is logged at WARN: the command may still be running.
void stopInBackground(client::SshClient& client, std::shared_ptr<client::SessionChannelNG> channel,
                      const std::string& sshHandle) {
    const auto stopAndClose = [sshHandle](client::SessionChannelNG& stopping) {
        stopCommand(stopping);
        try {
            stopping.close();
        } catch (const std::exception& e) {
            Log::debug("Closing the ssh_exec channel failed: {}", e.what());
        }
        if (stopping.getExitCode() == client::AbstractSessionChannel::EXIT_CODE_NOT_RECEIVED &&
            !stopping.getExitSignal())
            Log::warn(
                "An ssh_exec command on {} was sent TERM and KILL and its channel closed, but no exit status "
                "or signal came back: it may still be running on the server",
                sshHandle);
    };
    try {
        client.getContext().getExecutorService()->submit([channel, stopAndClose] { stopAndClose(*channel); });
    } catch (const std::exception& e) {
        Log::debug("Stopping the ssh_exec command in the background failed: {}", e.what());
        try {
            channel->close();
        } catch (const std::exception& closing) {
            Log::debug("Closing the ssh_exec channel failed: {}", closing.what());
        }
    }
}

// One reader task's outcome, written by its pool thread. The lock lets a call that gives up read
// the output so far while the reader still runs.
struct Drained {
    std::mutex mutex;
    HeadTailBuffer bytes{EXEC_HEAD_LIMIT, EXEC_TAIL_LIMIT};
    std::exception_ptr failure;

    std::string decode(std::string_view charset) {
        std::lock_guard lock(mutex);
        return bytes.decode(charset);
    }
};

// The call's channel and pool: on leaving, the channel is closed (which ends both readers'
// streams) unless a background stop has taken it, the pool shut down, and its threads joined as
// it goes.
struct ExecResources {
    std::shared_ptr<client::SessionChannelNG> channel;
    std::unique_ptr<platform::ExecutorService> pool;

    ExecResources() = default;
    ExecResources(const ExecResources&) = delete;
    ExecResources& operator=(const ExecResources&) = delete;
    ~ExecResources() {
        if (channel) {
            try {
                channel->close();
            } catch (const std::exception& e) {
                // Leaving must reach the pool's shutdown; the close's failure is only noted.
                Log::debug("Closing the ssh_exec channel failed: {}", e.what());
            }
        }
        if (pool) pool->shutdownNow();
    }
};

std::shared_ptr<platform::JobHandle> submitDrain(platform::ExecutorService& pool,
                                                 std::shared_ptr<brenlow::ssh::ChannelNG::ChannelInputStream> stream,
                                                 const std::shared_ptr<Drained>& into) {
    return pool.submit([stream = std::move(stream), into] {
        try {
            std::vector<std::uint8_t> chunk(32768);
            for (std::int32_t n; (n = stream->read(chunk)) >= 0;) {
                std::lock_guard lock(into->mutex);
                into->bytes.append(std::span<const std::uint8_t>(chunk).first(static_cast<std::size_t>(n)));
            }
        } catch (...) {
            std::lock_guard lock(into->mutex);
            into->failure = std::current_exception();
        }
    });
}

// The first line says why the call ended before the command did; what the command wrote so far
// follows.
CallToolResult endedEarly(std::string firstLines, const std::string& stdoutText, const std::string& stderrText) {
    if (!stdoutText.empty()) firstLines += "\nstdout so far:\n" + stdoutText;
    if (!stderrText.empty()) firstLines += "\nstderr so far:\n" + stderrText;
    return H::error(firstLines);
}

// Why the command's connection went, when it did: the registry's word when the handle was
// closed (ssh_close, shutdown), else the connection's own reason (an idle close, the server or
// the network ending it).
std::optional<std::string> connectionCut(support::HandleRegistry& registry, const std::string& sshHandle,
                                         const client::SshClient& client) {
    if (std::optional<std::string> closed = registry.closedAs(sshHandle)) return "the SSH connection was " + *closed;
    if (std::exception_ptr reason = client.disconnectReason())
        return "the SSH connection ended: " + common::logger::exceptionMessage(reason);
    if (!client.isConnected()) return std::string("the SSH connection ended");
    return std::nullopt;
}

CallToolResult interrupted() {
    return H::error("ssh_exec interrupted.");
}

CallToolResult run(support::HandleRegistry& registry, client::SshClient& client, const std::string& sshHandle,
                   const std::string& command, std::int32_t timeoutMs, const std::string& charset) {
    const Budget budget(timeoutMs);
    ExecResources resources;
    resources.channel = client.openSessionChannel(timeoutMs);
    client::SessionChannelNG& channel = *resources.channel;
    // Taken before the command starts: a quick command's channel may be closed before we look.
    auto out = channel.getInputStream();
    auto err = channel.getStderrInputStream();

    auto started = channel.executeCommand(command, charset);
    // The duration form lets an interrupt through rather than swallowing it.
    const Waited accepted = awaitWithin(budget, [&](std::int64_t millis) {
        started->waitFor(std::chrono::milliseconds(millis));
        return started->isDone();
    });
    if (accepted == Waited::INTERRUPTED) {
        if (std::optional<std::string> why = connectionCut(registry, sshHandle, client))
            return H::error("ssh_exec cut off before the command started: " + *why + ".");
        return interrupted();
    }
    if (accepted == Waited::CANCELLED) {
        stopInBackground(client, std::move(resources.channel), sshHandle);
        return H::error("ssh_exec cancelled.\n" + std::string(STOP_UNDER_WAY));
    }
    if (!started->isDone() || !started->isSuccess()) {
        if (std::optional<std::string> why = connectionCut(registry, sshHandle, client))
            return H::error("ssh_exec cut off before the command started: " + *why + ".");
        return H::error("SSH exec request failed.");
    }
    // The command gets nothing on its standard input: one that reads it (cat, a prompt) sees its
    // end at once, as under `ssh -n`, instead of waiting out the time-out.
    try {
        channel.getOutputStream()->close();
    } catch (const std::exception& e) {
        // A command that has ended already has closed the channel; there is nothing to end.
        Log::debug("Ending the ssh_exec command's input failed: {}", e.what());
    }

    resources.pool = platform::newFixedThreadPool("ssh-exec", 2);
    auto stdoutDrained = std::make_shared<Drained>();
    auto stderrDrained = std::make_shared<Drained>();
    auto stdoutJob = submitDrain(*resources.pool, out, stdoutDrained);
    auto stderrJob = submitDrain(*resources.pool, err, stderrDrained);

    // A command whose connection went before it ended is no result, whatever it printed.
    const auto cutOff = [&]() -> std::optional<CallToolResult> {
        std::optional<std::string> why = connectionCut(registry, sshHandle, client);
        if (!why) return std::nullopt;
        return endedEarly("ssh_exec cut off before the command ended: " + *why + ".\n" + std::string(CONNECTION_GONE),
                          stdoutDrained->decode(charset), stderrDrained->decode(charset));
    };
    // Answers at once with what the readers hold. Closing our ends of the streams ends the readers
    // without closing the channel: the command is stopped after the answer, off this thread. A
    // connection that went meanwhile is the better account: a shutdown closes the connections and
    // then interrupts the calls still waiting.
    const auto giveUp = [&](Waited why) {
        std::optional<CallToolResult> cut = cutOff();
        const std::string outText = stdoutDrained->decode(charset);
        const std::string errText = stderrDrained->decode(charset);
        out->close();
        err->close();
        stopInBackground(client, std::move(resources.channel), sshHandle);
        if (cut) return *cut;
        if (why == Waited::INTERRUPTED) return interrupted();
        if (why == Waited::CANCELLED) return H::error("ssh_exec cancelled.\n" + std::string(STOP_UNDER_WAY));
        return endedEarly(
            "ssh_exec timed out after " + std::to_string(timeoutMs) + " ms.\n" + std::string(STOP_UNDER_WAY), outText,
            errText);
    };

    for (const auto& job : {stdoutJob, stderrJob}) {
        const Waited waited =
            awaitWithin(budget, [&](std::int64_t millis) { return job->waitDoneInterruptibly(millis); });
        if (waited != Waited::DONE) return giveUp(waited);
    }
    for (const auto& drained : {stdoutDrained, stderrDrained}) {
        if (!drained->failure) continue;
        if (auto cut = cutOff()) return *cut;
        try {
            std::rethrow_exception(drained->failure);
        } catch (const std::exception& e) {
            return H::error("ssh_exec failed: " + messageOf(e));
        } catch (...) {
            return H::error("ssh_exec failed: null");
        }
    }

    // Both streams may end long before the exit status comes (a command that closes its outputs
    // and goes on running): the status is final only once the channel has closed.
    auto closed = channel.getCloseFuture();
    const Waited closeWait = awaitWithin(budget, [&](std::int64_t millis) {
        if (!closed->isDone()) closed->waitFor(std::chrono::milliseconds(millis));
        return closed->isDone();
    });
    const std::int32_t exitCode = channel.getExitCode();
    const std::optional<std::string> exitSignal = channel.getExitSignal();
    const bool reported = exitCode != client::AbstractSessionChannel::EXIT_CODE_NOT_RECEIVED || exitSignal;
    if (closeWait == Waited::INTERRUPTED || closeWait == Waited::CANCELLED) return giveUp(closeWait);
    if (!reported) {
        if (auto cut = cutOff()) return *cut;
        if (closeWait == Waited::TIMED_OUT) return giveUp(closeWait);
    }

    Json result = Json::object();
    result["sshHandle"] = sshHandle;
    result["command"] = command;
    result["mode"] = "exec";
    result["stateful"] = false;
    result["stdout"] = stdoutDrained->bytes.decode(charset);
    result["stderr"] = stderrDrained->bytes.decode(charset);
    const bool hasExitCode = exitCode != client::AbstractSessionChannel::EXIT_CODE_NOT_RECEIVED;
    result["exitCode"] = hasExitCode ? Json(exitCode) : Json(nullptr);
    result["succeeded"] = hasExitCode && exitCode == 0;
    if (auto dropped = stdoutDrained->bytes.droppedBytes()) result["stdoutDroppedBytes"] = dropped;
    if (auto dropped = stderrDrained->bytes.droppedBytes()) result["stderrDroppedBytes"] = dropped;
    if (exitSignal) result["exitSignal"] = exitSignalName(*exitSignal);
    return H::ok(result);
}

CallToolResult sshExec(const Json& arguments, support::HandleRegistry& registry) {
    const std::string sshHandle = *H::stringArg(arguments, "sshHandle", true);
    const std::string command = *H::stringArg(arguments, "command", true);
    const std::int32_t timeoutMs = H::intArgInRange(arguments, "timeoutMs", 30000, 1, INT32_MAX);
    const std::string charset = H::defaultString(H::stringArg(arguments, "charset", false), "UTF-8");
    if (!platform::isCharsetSupported(charset))
        return H::error("ssh_exec invalid charset: Unsupported character set " + charset);
    auto client = registry.ssh(sshHandle);
    if (!client) return H::error("Unknown sshHandle: " + sshHandle);
    // In the words of shell_open and of ssh_status's connected false, whoever closed it.
    if (!client->isConnected())
        return H::error("SSH handle is closed or disconnected; open a new SSH connection: " + sshHandle);
    try {
        return run(registry, *client, sshHandle, command, timeoutMs, charset);
    } catch (const platform::InterruptedException&) {
        platform::Thread::currentInterruptState()->interrupted.store(true);
        if (std::optional<std::string> why = connectionCut(registry, sshHandle, *client))
            return H::error("ssh_exec cut off: " + *why + ".");
        return interrupted();
    } catch (const std::exception& e) {
        return H::error("ssh_exec failed: " + messageOf(e));
    }
}

}  // namespace

namespace {

// The defaults in the schemas are what agents are shown; the handlers apply their own to a
// missing value.

constexpr std::string_view SSH_EXEC_SCHEMA = R"({"type":"object","properties":{)"
                                             R"("sshHandle":{"type":"string"},)"
                                             R"("command":{"type":"string"},)"
                                             R"("timeoutMs":{"type":"integer","default":30000},)"
                                             R"("charset":{"type":"string","default":"UTF-8"}},)"
                                             R"("required":["sshHandle","command"]})";

}  // namespace

void addExecTools(ToolDeclarations& tools) {
    using support::HandleKind;
    using support::ToolCommand;
    using support::ToolProperties;
    tools.push_back(
        {"ssh_exec",
         "Execute one command using an SSH exec request and wait for completion. Each call is stateless; shell "
         "state, environment changes, and working-directory changes are not retained. Include any required "
         "directory change in the command, for example: cd foo && ./run.",
         SSH_EXEC_SCHEMA, ToolProperties{.handle = HandleKind::SSH, .command = ToolCommand::EXEC}, sshExec});
}

}  // namespace mcp::toolset
