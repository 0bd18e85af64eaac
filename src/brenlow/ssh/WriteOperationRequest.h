#pragma once
// Raised by a channel's openChannel hook to say it answers the peer's open itself, later, through
// the connection service's sendChannelOpenConfirmation or sendChannelOpenFailure.
#include "platform/Errors.h"

namespace brenlow::ssh {

class WriteOperationRequest : public platform::Exception {
public:
    WriteOperationRequest() : platform::Exception() {}
};

}  // namespace brenlow::ssh
