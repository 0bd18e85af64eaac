#pragma once
// The output of one framed command. Reading skips what the shell prints before the command's
// begin marker line (the echo of the typed frame, the rest of the last prompt), then yields the
// output byte by byte up to the command's end marker (or the captured prompt), parses the status
// that follows the marker, and from then on reports end of stream without reading the shared input
// again, so the next command's output stays where it is.
//
// Every read honours the caller's deadline, the wait for the begin marker and for the status
// after the end marker included: a read that times out keeps what it had read of the line, so the
// next read goes on where it stopped.
//
// Not synchronised: read on one thread, the one that reads the command's process.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/shell/ShellChannel.h"

namespace client::shell {

class ExpectShell;

class ShellInputStream : public ShellByteSource {
public:
    static constexpr std::int32_t EXIT_CODE_RUNNING = INT_MIN;
    static constexpr std::int32_t EXIT_CODE_UNKNOWN = INT_MIN + 1;

    ShellInputStream(std::shared_ptr<ExpectShell> shell, std::string beginMarker, std::string endMarker,
                     std::string command, bool matchPrompt, std::string prompt);

    // One output byte as 0..255, READ_END_OF_STREAM once the command has ended, or READ_TIMED_OUT
    // when the deadline passed (nothing is lost: the next read goes on where this one stopped).
    std::int32_t read(const ReadDeadline& deadline = {});
    // At most one byte.
    std::int32_t read(std::span<std::uint8_t> dest, const ReadDeadline& deadline) override;
    // A line of the shared input without CR or LF, trimmed; nullopt at end of stream. Waits without
    // limit. platform::EOFException once the command has ended.
    std::optional<std::string> readLine();

    // The collected output, trimmed.
    std::string getCommandOutput() const;
    void clearOutput() { output_.clear(); }
    std::size_t outputSize() const noexcept { return output_.size(); }
    // Forgets the first n characters collected.
    void dropOutput(std::size_t n) { output_.erase(0, std::min(n, output_.size())); }
    std::int32_t getExitCode() const noexcept { return exitCode_; }
    bool isActive() const noexcept { return active_; }
    const std::string& getCommand() const noexcept { return command_; }
    const std::string& getEndMarker() const noexcept { return endMarker_; }

    // The status text after an end marker: "True" 0, "False" 1, a decimal number, else
    // EXIT_CODE_UNKNOWN.
    static std::int32_t parseExitCode(std::string_view status);

private:
    enum class LineRead { LINE, END_OF_STREAM, TIMED_OUT };
    // The next line into `line`; a time-out keeps the part read so far for the next call.
    LineRead nextLine(const ReadDeadline& deadline, std::string& line);
    // 0 once the begin marker line has been read, else READ_END_OF_STREAM or READ_TIMED_OUT.
    std::int32_t waitForBegin(const ReadDeadline& deadline);
    void cleanup(const char* name, std::int32_t exitCode);
    // Reads the status line after the end marker and ends the command: READ_END_OF_STREAM, or
    // READ_TIMED_OUT with the status read so far kept.
    std::int32_t collectExitCode(const ReadDeadline& deadline);

    std::shared_ptr<ExpectShell> shell_;
    std::string beginMarker_;
    std::string endMarker_;
    std::string prompt_;
    std::string command_;
    std::string currentLine_;
    std::string output_;
    // The line being read while waiting for the begin marker, and whether a CR ended it (an LF
    // right after the CR belongs to the same line end).
    std::string partialLine_;
    bool lineEndedByCr_ = false;
    // The end marker has been read; status_ holds what has come of the status line.
    bool collectingStatus_ = false;
    std::string status_;
    std::size_t matchPos_ = 0;
    std::int32_t exitCode_ = EXIT_CODE_RUNNING;
    bool expectingBegin_ = true;
    bool active_ = true;
    bool matchPrompt_;
};

}  // namespace client::shell
