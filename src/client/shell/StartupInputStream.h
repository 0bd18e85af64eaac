#pragma once
// The start-up output of a fresh shell. Construction types the marker test; reading passes the
// shell's start-up output through until the marker test's own marker line, then runs the probing
// once (status line, uname, the Windows fallback, the sudo prompt) and reports end of stream for
// good. The echo of the typed test never ends start-up: its marker is followed by other text, and
// the typed text spells the marker in pieces.
//
// Every read has the start-up budget, counted from construction: once it is spent, reads throw
// ShellTimeoutException. Read on the thread that runs the shell's first command (under the
// shell's lock) or by a caller that drains start-up itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/shell/BufferedShellInput.h"
#include "client/shell/ExpectShell.h"

namespace client::shell {

class ExpectShell::StartupInputStream : public ShellByteSource {
public:
    StartupInputStream(ExpectShell& shell, OS os, bool detectSettings, std::shared_ptr<ShellByteSource> in,
                       std::shared_ptr<ShellChannel> out);

    // One character of start-up output, or READ_END_OF_STREAM once start-up is over (or the stream
    // ended).
    std::int32_t read();
    // At most one byte, as read().
    std::int32_t read(std::span<std::uint8_t> dest, const ReadDeadline& deadline) override;

    bool isActive() const noexcept { return active_; }
    OS getOS() const noexcept { return os_; }
    // The marker test typed for the system, on a terminal or without one.
    static std::string markerTest(OS os, bool terminal = true);
    // The shell's one buffered input.
    BufferedShellInput& bufferedInput() noexcept { return *buffered_; }
    ShellChannel& output() noexcept { return *out_; }
    std::shared_ptr<ShellChannel> outputChannel() const noexcept { return out_; }

private:
    std::int32_t internalRead();
    std::string internalReadLine();
    void detect();
    ReadDeadline deadline() const;

    ExpectShell& shell_;
    std::size_t markerPos_ = 0;
    std::string currentLine_;
    std::shared_ptr<BufferedShellInput> buffered_;
    std::shared_ptr<ShellChannel> out_;
    std::int64_t created_;
    OS os_;
    bool detectSettings_;
    bool active_;
};

}  // namespace client::shell
