#pragma once
// The failures of a Pellix exchange that callers tell apart: a reply whose status is outside 200
// to 299, and an exchange that ran out of time. Both are I/O failures.
#include <string>

#include "platform/Errors.h"

namespace mcpcov::nodeonboarding {

class HttpFailure : public platform::IOException {
public:
    explicit HttpFailure(int statusCode)
        : platform::IOException("PELLIX request failed with HTTP " + std::to_string(statusCode)),
          statusCode_(statusCode) {}
    int statusCode() const noexcept { return statusCode_; }

private:
    int statusCode_;
};

// No complete reply within the time limit: the overall deadline or the request's own time-out.
class HttpTimeoutFailure : public platform::IOException {
public:
    using platform::IOException::IOException;
};

}  // namespace mcpcov::nodeonboarding
