#pragma once
#include <string>

#include "platform/Errors.h"

namespace fernwick::lib {

// A reply with status 400 or more to a call that expects JSON. The message is "Server returned "
// + status + " for " + label + ": " + a summary of the body in which token-like values are
// masked (the body can carry a device code or a token); the body itself stays available to code
// that needs it, never to a log or a tool result.
class FernwickApiException : public platform::IOException {
public:
    FernwickApiException(int status, const std::string& label, std::string body);
    int status() const noexcept { return status_; }
    const std::string& body() const noexcept { return body_; }

private:
    int status_;
    std::string body_;
};

}  // namespace fernwick::lib
