#pragma once
// The future of a channel's open, its close, or one channel request awaiting its reply. A
// refused open also records the peer's refusal (a ChannelOpenException, getFailure) before it
// completes.
#include "common/ssh/AbstractRequestFuture.h"

namespace brenlow::ssh {

class ChannelRequestFuture : public common::ssh::AbstractRequestFuture {};

}  // namespace brenlow::ssh
