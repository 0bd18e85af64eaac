#include "brenlow/ssh/ChannelLifecycle.h"

#include <utility>

#include "platform/Errors.h"

namespace brenlow::ssh {

void ChannelLifecycle::confirmOpen() {
    if (phase_ != Phase::NEW) throw platform::IllegalStateException("Duplicate channel open confirmation");
    phase_ = Phase::OPEN;
    confirmed_ = true;
}

bool ChannelLifecycle::sendEOF() noexcept {
    if (phase_ != Phase::OPEN || sentClose_ || localEOF_) return false;
    localEOF_ = true;
    return true;
}

bool ChannelLifecycle::receiveEOF() noexcept {
    if (phase_ == Phase::NEW || receivedClose_ || remoteEOF_) return false;
    remoteEOF_ = true;
    return true;
}

bool ChannelLifecycle::markRemoteEOF() noexcept {
    return !std::exchange(remoteEOF_, true);
}

void ChannelLifecycle::deliverEOF() noexcept {
    remoteEOF_ = true;
    eofDelivered_ = true;
}

bool ChannelLifecycle::receiveClose() noexcept {
    if (phase_ == Phase::NEW || receivedClose_) return false;
    receivedClose_ = true;
    return true;
}

bool ChannelLifecycle::markReceivedClose() noexcept {
    return !std::exchange(receivedClose_, true);
}

bool ChannelLifecycle::beginClose() noexcept {
    if (sentClose_) return false;
    sentClose_ = true;
    notifyingClosing_ = true;
    return true;
}

bool ChannelLifecycle::closingNotified() noexcept {
    phase_ = Phase::CLOSING;
    return closingNotificationFailed();
}

bool ChannelLifecycle::closingNotificationFailed() noexcept {
    notifyingClosing_ = false;
    return std::exchange(completionOwed_, false);
}

bool ChannelLifecycle::beginCompletion() noexcept {
    if (completionStarted_) return false;
    if (notifyingClosing_) {
        completionOwed_ = true;
        return false;
    }
    completionStarted_ = true;
    return true;
}

void ChannelLifecycle::completionFailed() noexcept {
    completionStarted_ = false;
}

void ChannelLifecycle::completionDone() noexcept {
    completedClose_ = true;
}

bool ChannelLifecycle::takeCloseFuture() noexcept {
    return !std::exchange(closeFutureTaken_, true);
}

bool ChannelLifecycle::acceptsData() const noexcept {
    return (phase_ == Phase::OPEN || phase_ == Phase::CLOSING) && confirmed_ && !remoteEOF_ && !receivedClose_;
}

bool ChannelLifecycle::acceptsWindowAdjust() const noexcept {
    return (phase_ == Phase::OPEN || phase_ == Phase::CLOSING) && confirmed_;
}

namespace {

enum Bit : std::uint32_t {
    CONFIRMED = 1u << 2,
    LOCAL_EOF = 1u << 3,
    REMOTE_EOF = 1u << 4,
    EOF_DELIVERED = 1u << 5,
    SENT_CLOSE = 1u << 6,
    RECEIVED_CLOSE = 1u << 7,
    NOTIFYING_CLOSING = 1u << 8,
    COMPLETION_OWED = 1u << 9,
    COMPLETION_STARTED = 1u << 10,
    COMPLETED_CLOSE = 1u << 11,
    CLOSE_FUTURE_TAKEN = 1u << 12,
    CACHE_READY = 1u << 13,
};
constexpr std::uint32_t PHASE_MASK = 0x3;

}  // namespace

std::uint32_t ChannelLifecycle::pack() const noexcept {
    std::uint32_t bits = static_cast<std::uint32_t>(phase_);
    auto set = [&](bool fact, Bit bit) { bits |= fact ? bit : 0u; };
    set(confirmed_, CONFIRMED);
    set(localEOF_, LOCAL_EOF);
    set(remoteEOF_, REMOTE_EOF);
    set(eofDelivered_, EOF_DELIVERED);
    set(sentClose_, SENT_CLOSE);
    set(receivedClose_, RECEIVED_CLOSE);
    set(notifyingClosing_, NOTIFYING_CLOSING);
    set(completionOwed_, COMPLETION_OWED);
    set(completionStarted_, COMPLETION_STARTED);
    set(completedClose_, COMPLETED_CLOSE);
    set(closeFutureTaken_, CLOSE_FUTURE_TAKEN);
    set(cacheReady_, CACHE_READY);
    return bits;
}

ChannelLifecycle ChannelLifecycle::unpack(std::uint32_t bits) noexcept {
    ChannelLifecycle s;
    s.phase_ = static_cast<Phase>(bits & PHASE_MASK);
    auto has = [&](Bit bit) { return (bits & bit) != 0; };
    s.confirmed_ = has(CONFIRMED);
    s.localEOF_ = has(LOCAL_EOF);
    s.remoteEOF_ = has(REMOTE_EOF);
    s.eofDelivered_ = has(EOF_DELIVERED);
    s.sentClose_ = has(SENT_CLOSE);
    s.receivedClose_ = has(RECEIVED_CLOSE);
    s.notifyingClosing_ = has(NOTIFYING_CLOSING);
    s.completionOwed_ = has(COMPLETION_OWED);
    s.completionStarted_ = has(COMPLETION_STARTED);
    s.completedClose_ = has(COMPLETED_CLOSE);
    s.closeFutureTaken_ = has(CLOSE_FUTURE_TAKEN);
    s.cacheReady_ = has(CACHE_READY);
    return s;
}

}  // namespace brenlow::ssh
