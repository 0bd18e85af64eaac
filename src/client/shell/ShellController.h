#pragma once
// Expect matching over one input of a shell: watching output lines for a pattern (a password
// prompt, an error text) and typing answers. expectNextLine and readLine are serialised on the
// controller.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/shell/ShellChannel.h"
#include "client/shell/ShellMatcher.h"

namespace client::shell {

class BufferedShellInput;
class ExpectShell;

class ShellController {
public:
    // How one expect ended.
    enum class Outcome {
        MATCHED,        // a pattern makes up the whole line read so far
        LINES_ENDED,    // the line limit was reached without a match
        END_OF_STREAM,  // the input ended
        TIMED_OUT,      // the deadline passed
        SETTLED,        // a line was started and the remote side went quiet without ending it
    };
    struct Result {
        Outcome outcome = Outcome::LINES_ENDED;
        std::size_t pattern = 0;  // which pattern matched
        std::string line;         // the line read so far when the expect ended (LINES_ENDED: the last whole line)
    };

    ShellController(ExpectShell& shell, std::shared_ptr<ShellMatcher> matcher, std::shared_ptr<BufferedShellInput> in);
    virtual ~ShellController() = default;

    // True when the pattern is matched before the end of the next output line (no time limit).
    bool expectNextLine(std::string_view pattern);
    // Watches up to maxLines lines for any of the patterns until the deadline. settleMillis > 0:
    // a started line after which nothing arrives for that long ends the expect (SETTLED).
    // Read failures: SshIOException gives its SshException (a reason-21 read is retried), any other
    // I/O failure SshException with its message (reason 5).
    Result expect(const std::vector<std::string>& patterns, const ReadDeadline& deadline, int maxLines,
                  std::int64_t settleMillis = 0);
    // The next line without CR and LF; nullopt when not active, or at end of stream with nothing read.
    std::optional<std::string> readLine(const ReadDeadline& deadline = {});
    void typeAndReturn(std::string_view text);

    virtual bool isActive() { return true; }
    bool isEOF() const noexcept { return eof_; }

protected:
    std::int32_t readByte(const ReadDeadline& deadline);

    ExpectShell& shell_;
    std::shared_ptr<ShellMatcher> matcher_;
    std::shared_ptr<BufferedShellInput> in_;
    // One reader of the shell's output at a time: expect and readLine hold it while they read, and
    // they neither call each other nor call back into the controller under it.
    std::mutex mutex_;
    bool eof_ = false;
};

}  // namespace client::shell
