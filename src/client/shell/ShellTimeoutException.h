#pragma once
// Raised when the remote shell does not answer within a time budget: the start-up marker test,
// or the password exchange of su and sudo. An SshException with reason STARTUP_TIMEOUT, so callers
// that only know SshException still see what happened.
#include <string>

#include "common/ssh/SshException.h"

namespace client::shell {

class ShellTimeoutException : public common::ssh::SshException {
public:
    explicit ShellTimeoutException(const std::string& message)
        : common::ssh::SshException(message, common::ssh::SshException::STARTUP_TIMEOUT) {}
};

}  // namespace client::shell
