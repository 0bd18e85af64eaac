#pragma once
// The future of a channel's open, its close, or one channel request awaiting its reply.
#include "common/ssh/AbstractRequestFuture.h"

namespace brenlow::ssh {

class ChannelRequestFuture : public common::ssh::AbstractRequestFuture {};

}  // namespace brenlow::ssh
