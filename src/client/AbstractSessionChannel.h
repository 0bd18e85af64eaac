#pragma once
// The client's end of an RFC 4254 "session" channel: the requests the client sends to get a
// pseudo-terminal, a shell, a command or a subsystem, and the exit state the server reports back
// ("exit-status", "exit-signal"). Data, windows, EOF and close are the base channel's.
//
// Threads: the request operations may be called on any application thread; they only queue the
// request and return its future, which completes when the server's reply arrives. The server's
// requests reach onChannelRequest on the connection's incoming-message processing. The exit state
// is written there and read by the application, normally after the close has completed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/ChannelRequestFuture.h"

namespace client {

class AbstractSessionChannel : public brenlow::ssh::ChannelNG {
public:
    static constexpr std::string_view SESSION_CHANNEL = "session";
    // The exit code until the server sends "exit-status".
    static constexpr std::int32_t EXIT_CODE_NOT_RECEIVED = INT32_MIN;

    // ---- Requests. Each returns the request's future at once; it completes with the server's
    // SUCCESS or FAILURE (or fails when the channel closes first). Data that cannot be encoded
    // throws platform::IllegalStateException (the encoding failure's message, with it as cause)
    // and sends nothing.

    // "pty-req" with no pixel sizes and no terminal modes.
    std::shared_ptr<brenlow::ssh::ChannelRequestFuture> allocatePseudoTerminal(std::string_view terminalType,
                                                                               std::int32_t columns, std::int32_t rows);
    // True once the server has granted a "pty-req": only then does a terminal on the far side
    // turn a typed CR into the end of a line.
    bool hasPseudoTerminal() const noexcept { return terminal_->load(); }
    // "exec" in the library's default string encoding.
    std::shared_ptr<brenlow::ssh::ChannelRequestFuture> executeCommand(std::string_view command);
    // "exec" in the named character set.
    std::shared_ptr<brenlow::ssh::ChannelRequestFuture> executeCommand(std::string_view command,
                                                                       std::string_view encoding);
    std::shared_ptr<brenlow::ssh::ChannelRequestFuture> startShell();
    // "subsystem", the name in UTF-8.
    std::shared_ptr<brenlow::ssh::ChannelRequestFuture> startSubsystem(std::string_view name);

    // "signal" (RFC 4254 section 6.9) with the signal's name without "SIG" ("TERM", "KILL"). No
    // reply is asked for: a server may ignore it, and only the exit state tells that it worked.
    void sendSignal(std::string_view signalName);

    // EXIT_CODE_NOT_RECEIVED until the server reports one; the last one reported wins.
    std::int32_t getExitCode() const noexcept { return exitCode_.load(); }
    // "Signal=<name> CoreDump=<true|false> Message=<text>", or nothing.
    std::optional<std::string> getExitSignal() const;

    // ---- ChannelNG hooks.
    // A session's open carries no type-specific data.
    std::optional<std::vector<std::uint8_t>> createChannel() override { return std::nullopt; }
    void onChannelClosed() override {}
    void onChannelClosing() override {}
    void onChannelFree() override {}
    void onChannelOpen() override {}
    void onChannelOpenConfirmation() override {}
    // "exit-status", "exit-signal" and "xon-xoff" are taken without a reply; any other request is
    // refused when a reply was asked for. Data too short for the request it belongs to throws
    // platform::IllegalStateException "Unexpected I/O error reading channel request" and leaves the
    // exit state as it was.
    void onChannelRequest(const std::string& requestType, bool wantReply,
                          const std::optional<std::vector<std::uint8_t>>& data) override;
    void onLocalEOF() override {}
    void onRemoteEOF() override {}
    // A client never accepts a session the server opens: refused, administratively prohibited.
    std::optional<std::vector<std::uint8_t>> openChannel(
        const std::optional<std::vector<std::uint8_t>>& requestData) override;

protected:
    AbstractSessionChannel(std::int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                           UnsignedInteger32 maximumWindowSize, UnsignedInteger32 minimumWindowSize);

private:
    std::shared_ptr<brenlow::ssh::ChannelRequestFuture> sendRequest(const std::string& requestType,
                                                                    std::optional<std::vector<std::uint8_t>> data);

    // Shared with the pty request's listener, which may run after the channel has gone.
    std::shared_ptr<std::atomic<bool>> terminal_ = std::make_shared<std::atomic<bool>>(false);
    // Atomic so an application thread may poll it while the server's requests still arrive.
    std::atomic<std::int32_t> exitCode_{EXIT_CODE_NOT_RECEIVED};
    mutable std::mutex exitSignalMutex_;
    std::optional<std::string> exitSignal_;  // guarded by exitSignalMutex_
};

}  // namespace client
