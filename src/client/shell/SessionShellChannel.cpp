#include "client/shell/SessionShellChannel.h"

#include <algorithm>

#include "brenlow/ssh/CachingDataWindow.h"
#include "brenlow/ssh/Connection.h"
#include "client/SessionChannelNG.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace client::shell {

SessionShellChannel::SessionShellChannel(std::shared_ptr<SessionChannelNG> session) : session_(std::move(session)) {
    if (!session_) throw platform::IllegalStateException("InputStream could not be determined.");
}

bool SessionShellChannel::ended() const {
    return session_->isChannelClosed() || session_->isRemoteEOFDelivered() || session_->getInputStream()->isClosed();
}

std::int32_t SessionShellChannel::read(std::span<std::uint8_t> dest, const ReadDeadline& deadline) {
    auto in = session_->getInputStream();
    if (deadline.isLimited()) {
        auto cache = session_->getCache();
        // Data, the stream's close and the channel's EOF, close and end all wake the cache, so on
        // the process's clock one wait covers the time left. A deadline on an injected clock is
        // looked at again every slice, as that clock tells nobody when it moves.
        const bool ownClock = deadline.clock() == &platform::systemClock();
        auto held = cache->lock();
        while (cache->remaining(held) == 0 && !ended()) {
            const auto left = deadline.remainingMillis();
            if (left <= 0) return READ_TIMED_OUT;
            cache->waitFor(held, ownClock ? left : std::min<std::int64_t>(left, WAIT_SLICE_MILLIS));
        }
    }
    // Data is there or the channel has ended, so this returns at once; without a deadline it waits
    // for data or the channel's end.
    const auto n = in->read(dest, 0, static_cast<std::int32_t>(dest.size()));
    return n < 0 ? READ_END_OF_STREAM : n;
}

void SessionShellChannel::write(std::span<const std::uint8_t> data) {
    auto out = session_->getOutputStream();
    if (!out) throw platform::IOException("Channel has been closed");
    out->write(data);
}

std::string SessionShellChannel::getRemoteIdentification() {
    auto connection = session_->getSshConnection();
    return connection ? connection->getRemoteIdentification() : std::string();
}

bool SessionShellChannel::hasTerminal() {
    return session_->hasPseudoTerminal();
}

}  // namespace client::shell
