#pragma once
// One running command of an ExpectShell: its output stream with a buffered view (the process's
// input stream, which callers read), the shell's output (the process's output stream), and the
// answers to "has it ended, what did it print, with what exit code".
//
// Read on one thread at a time; isActive and getExitCode may be polled from another.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "client/shell/BufferedShellInput.h"
#include "client/shell/ShellInputStream.h"

namespace client::shell {

class ExpectShell;

class ShellProcess {
public:
    ShellProcess(std::shared_ptr<ExpectShell> shell, std::shared_ptr<ShellInputStream> stream);

    // Reads the output until it ends or the shell is closed.
    void waitFor();
    // The same within a deadline; true when the command ended (or the shell closed) in time.
    bool waitFor(const ReadDeadline& deadline);

    bool isActive() const noexcept { return stream_->isActive(); }
    std::int32_t getExitCode() const noexcept { return stream_->getExitCode(); }
    bool hasSucceeded() const noexcept { return getExitCode() == 0; }
    std::string getCommandOutput() const { return stream_->getCommandOutput(); }

    // The command's output as callers read it (8192-byte buffered view with mark and reset).
    BufferedShellInput& getInputStream() noexcept { return *input_; }
    std::shared_ptr<BufferedShellInput> inputStream() const noexcept { return input_; }
    ShellInputStream& getCommandStream() noexcept { return *stream_; }
    // The process's output stream: the shell's.
    void write(std::span<const std::uint8_t> data);
    ExpectShell& getShell() noexcept { return *shell_; }
    std::shared_ptr<ExpectShell> shell() const noexcept { return shell_; }

    void mark(std::int32_t readLimit) { input_->mark(readLimit); }
    void reset() { input_->reset(); }
    void clearOutput() { stream_->clearOutput(); }

private:
    std::shared_ptr<ExpectShell> shell_;
    std::shared_ptr<ShellInputStream> stream_;
    std::shared_ptr<BufferedShellInput> input_;
};

}  // namespace client::shell
