#include "client/shell/ShellProcess.h"

#include "client/shell/ExpectShell.h"

namespace client::shell {

ShellProcess::ShellProcess(std::shared_ptr<ExpectShell> shell, std::shared_ptr<ShellInputStream> stream)
    : shell_(std::move(shell)),
      stream_(std::move(stream)),
      input_(std::make_shared<BufferedShellInput>(stream_, BufferedShellInput::DEFAULT_SIZE)) {}

void ShellProcess::waitFor() {
    waitFor(ReadDeadline::none());
}

bool ShellProcess::waitFor(const ReadDeadline& deadline) {
    while (!shell_->isClosed() && stream_->isActive()) {
        const auto b = input_->read(deadline);
        if (b == READ_TIMED_OUT) return false;
        if (b < 0) break;
    }
    return true;
}

void ShellProcess::write(std::span<const std::uint8_t> data) {
    shell_->write(data);
}

}  // namespace client::shell
