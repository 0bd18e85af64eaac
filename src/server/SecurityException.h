#pragma once
// A caller that a key store refuses to serve: the caller is known but not allowed this operation.
#include "platform/Errors.h"

namespace server {

class SecurityException : public platform::Exception {
public:
    explicit SecurityException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : platform::Exception(message, std::move(cause)) {}
};

}  // namespace server
