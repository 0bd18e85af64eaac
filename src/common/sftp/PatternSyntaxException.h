#pragma once
// A file-name pattern (glob or regular expression) that cannot be used: it does not compile, or
// matching it against a name ran into the matcher's limits. A filtered listing fails with it.
#include <exception>
#include <string>

#include "platform/Errors.h"

namespace common::sftp {

class PatternSyntaxException : public platform::IllegalArgumentException {
public:
    explicit PatternSyntaxException(const std::string& message, std::exception_ptr cause = nullptr)
        : platform::IllegalArgumentException(message, std::move(cause)) {}
};

}  // namespace common::sftp
