#include "client/shell/ShellProcessController.h"

#include "client/shell/ExpectShell.h"

namespace client::shell {

ShellProcessController::ShellProcessController(std::shared_ptr<ShellProcess> process,
                                               std::shared_ptr<ShellMatcher> matcher)
    : ShellController(process->getShell(), std::move(matcher), process->inputStream()), process_(std::move(process)) {}

}  // namespace client::shell
