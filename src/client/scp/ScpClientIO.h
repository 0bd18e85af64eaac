#pragma once
// The record level of an SCP transfer: one engine carries one remote scp process, from the exec
// request to the close of its channel. Control lines, status bytes and file content share one
// transfer buffer.
//
// Threads: an engine belongs to the thread that runs its transfer; nothing is locked.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/ChannelNG.h"
#include "platform/FileSystem.h"

namespace client {
class SessionChannelNG;
class SshClient;
}  // namespace client

namespace client::scp {

class ScpClientIO {
public:
    static constexpr std::int64_t OPEN_TIMEOUT_MILLIS = 30000;
    static constexpr std::int64_t EXEC_TIMEOUT_MILLIS = 10000;
    static constexpr std::size_t BUFFER_SIZE = 32768;

    // The remote path as one word of a POSIX shell command line: single-quoted, with a leading
    // "~/" left outside the quotes so the remote shell still finds the home directory, and "./"
    // before a relative path that starts with "-" so scp cannot read it as an option. Control
    // characters are refused (SshException, reason 6): no path may end the command line.
    static std::string quoteRemotePath(std::string_view remotePath);
    // The peer's text as it may appear in a failure message: control characters (a NUL would end
    // the message, an escape sequence would reach a terminal) shown as "?".
    static std::string printable(std::string_view text);

    class ScpEngineIO {
    public:
        // Starts `command` on the open session. When the exec request is refused or not
        // answered in time, closes the channel and throws SshException "Failed to execute the
        // command " + command (reason 6).
        ScpEngineIO(std::string command, std::shared_ptr<SessionChannelNG> session);
        ~ScpEngineIO();
        ScpEngineIO(const ScpEngineIO&) = delete;
        ScpEngineIO& operator=(const ScpEngineIO&) = delete;

        void writeOk();
        // 0x01 and the text, with no line feed.
        void writeError(std::string_view text);
        // One control line without its line feed. The peer's error (0x01) and fatal (0x02) lines
        // are thrown as IOException; the end of the stream is an EOFException "Unexpected EOF".
        std::string readString();
        // As readString, but a stream that ends before the first byte of the line answers nothing.
        std::optional<std::string> readRecord();
        // One status byte; anything but 0x00 throws (IOException, EOFException at the end).
        void waitForResponse();
        // Mode, length and name of a C or D record. A line without two spaces sends the error
        // record "Syntax error in cmd" and throws an IOException with that text.
        std::array<std::string, 3> parseCommand(const std::string& line);
        // Exactly `length` bytes from the channel into `out`, which is closed afterwards in every
        // case; an early end throws EOFException "SCP received an unexpected EOF".
        void readCompleteFile(platform::FileChannel& out, std::int64_t length);
        // Exactly `length` bytes of `in` to the channel (never more, even when the file has grown),
        // closing `in` afterwards; a file shorter than that throws as readCompleteFile.
        void writeCompleteFile(platform::FileChannel& in, std::int64_t length);
        void writeLine(std::string_view line);
        // Asked between batches of file content: true ends the transfer with the IOException
        // "The SCP transfer was stopped" (a cancelled call, for one).
        void setStopCheck(std::function<bool()> stopRequested) { stopRequested_ = std::move(stopRequested); }

        // Sends EOF, lets the remote program finish (a bounded wait for the channel's close, so
        // its exit status arrives), then closes the channel. Idempotent. A failure to send the EOF
        // is thrown as SshException of its cause (reason 5) after the channel is closed.
        void close(bool afterFailure = false);
        // After close: the remote exit status when it was reported.
        std::optional<std::int32_t> exitStatus() const;
        // After close: the start of what the remote program wrote to standard error, control
        // characters shown as "?" and surrounding white space removed.
        const std::string& remoteErrors() const noexcept { return remoteErrors_; }
        // " (remote exit status N: <stderr>)", or "" when the remote said nothing of note.
        std::string remoteDiagnostics() const;
        const std::string& getCommand() const noexcept { return command_; }

    private:
        int readByte();
        void throwIfStopped() const;
        void writeBytes(std::span<const std::uint8_t> bytes);
        void collectRemoteErrors();

        std::vector<std::uint8_t> buffer_;
        const std::string command_;
        std::shared_ptr<SessionChannelNG> session_;
        std::shared_ptr<brenlow::ssh::ChannelNG::ChannelInputStream> in_;
        std::shared_ptr<brenlow::ssh::ChannelOutputStream> out_;
        bool closed_ = false;
        std::string remoteErrors_;
        std::function<bool()> stopRequested_;
    };

    explicit ScpClientIO(SshClient& client) : client_(client) {}
    virtual ~ScpClientIO() = default;

protected:
    SshClient& client_;
};

}  // namespace client::scp
