#pragma once
// Access to a resource was refused: raised by the file layer, the SFTP server and the server's
// session channels. Carries a message and, where it wraps another failure, that failure.
#include <exception>
#include <string>

#include "platform/Errors.h"

namespace common::permissions {

class PermissionDeniedException : public platform::Exception {
public:
    explicit PermissionDeniedException(const std::string& message, std::exception_ptr cause = nullptr)
        : platform::Exception(message, std::move(cause)) {}
};

}  // namespace common::permissions
