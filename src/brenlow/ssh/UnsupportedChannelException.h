#pragma once
// A channel factory's refusal of a channel type it does not know.
#include <string>

#include "platform/Errors.h"

namespace brenlow::ssh {

class UnsupportedChannelException : public platform::Exception {
public:
    explicit UnsupportedChannelException(const std::string& message) : platform::Exception(message) {}
};

}  // namespace brenlow::ssh
