#pragma once
// A ShellController over a running command's output; active while the command runs.
#include <memory>

#include "client/shell/ShellController.h"
#include "client/shell/ShellProcess.h"

namespace client::shell {

class ShellProcessController : public ShellController {
public:
    ShellProcessController(std::shared_ptr<ShellProcess> process, std::shared_ptr<ShellMatcher> matcher);
    bool isActive() override { return process_->isActive(); }
    ShellProcess& getProcess() noexcept { return *process_; }

private:
    std::shared_ptr<ShellProcess> process_;
};

}  // namespace client::shell
