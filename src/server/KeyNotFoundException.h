#pragma once
// A key store that exists but does not hold the key it was asked to remove.
#include "platform/Errors.h"

namespace server {

class KeyNotFoundException : public platform::Exception {
public:
    explicit KeyNotFoundException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : platform::Exception(message, std::move(cause)) {}
};

}  // namespace server
