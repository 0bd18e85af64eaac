#include "brenlow/ssh/ChannelDataWindow.h"

#include <algorithm>
#include <chrono>

#include "platform/Errors.h"

namespace brenlow::ssh {

using common::util::UnsignedInteger32;

ChannelDataWindow::ChannelDataWindow(UnsignedInteger32 windowSpace, UnsignedInteger32 maximumWindowSpace,
                                     UnsignedInteger32 minimumWindowSpace, std::int32_t packetSize)
    : maximumWindowSpace_(maximumWindowSpace),
      minimumWindowSpace_(minimumWindowSpace),
      windowSpace_(windowSpace),
      packetSize_(packetSize) {}

UnsignedInteger32 ChannelDataWindow::getWindowSpace() const {
    std::scoped_lock lock(mutex_);
    return windowSpace_;
}

void ChannelDataWindow::consume(std::int64_t count) {
    // A negative count would silently grow the window; refuse it like any other out-of-range value.
    UnsignedInteger32 amount(count);
    std::scoped_lock lock(mutex_);
    windowSpace_ = UnsignedInteger32::deduct(windowSpace_, amount);
}

void ChannelDataWindow::adjust(const UnsignedInteger32& count) {
    {
        std::scoped_lock lock(mutex_);
        windowSpace_ = UnsignedInteger32::add(windowSpace_, count);
    }
    changed_.notify_all();
}

bool ChannelDataWindow::isAdjustRequired() const {
    std::scoped_lock lock(mutex_);
    return windowSpace_.longValue() < floorLocked();
}

UnsignedInteger32 ChannelDataWindow::getAdjustFloor() const {
    std::scoped_lock lock(mutex_);
    return UnsignedInteger32(floorLocked());
}

std::int64_t ChannelDataWindow::floorLocked() const noexcept {
    const std::int64_t minimum = minimumWindowSpace_.longValue();
    const std::int64_t granted = grantedWindowSpace_.longValue();
    if (granted >= maximumWindowSpace_.longValue()) return minimum;
    return std::min(minimum, granted - granted / 2 + 1);
}

UnsignedInteger32 ChannelDataWindow::getAdjustCount() const {
    std::scoped_lock lock(mutex_);
    const std::int64_t granted = grantedWindowSpace_.longValue();
    if (granted < maximumWindowSpace_.longValue())
        return UnsignedInteger32(std::max<std::int64_t>(0, granted - windowSpace_.longValue()));
    return UnsignedInteger32::deduct(maximumWindowSpace_, windowSpace_);
}

void ChannelDataWindow::setGrantedWindowSpace(const UnsignedInteger32& value) {
    std::scoped_lock lock(mutex_);
    grantedWindowSpace_ = value;
}

UnsignedInteger32 ChannelDataWindow::getGrantedWindowSpace() const {
    std::scoped_lock lock(mutex_);
    return grantedWindowSpace_;
}

UnsignedInteger32 ChannelDataWindow::getWindowCeiling() const {
    std::scoped_lock lock(mutex_);
    return grantedWindowSpace_.longValue() < maximumWindowSpace_.longValue() ? grantedWindowSpace_
                                                                             : maximumWindowSpace_;
}

UnsignedInteger32 ChannelDataWindow::getMinimumWindowSpace() const {
    std::scoped_lock lock(mutex_);
    return minimumWindowSpace_;
}

UnsignedInteger32 ChannelDataWindow::getMaximumWindowSpace() const {
    std::scoped_lock lock(mutex_);
    return maximumWindowSpace_;
}

void ChannelDataWindow::setMaximumWindowSpace(const UnsignedInteger32& value) {
    std::scoped_lock lock(mutex_);
    maximumWindowSpace_ = value;
}

void ChannelDataWindow::setMinimumWindowSpace(const UnsignedInteger32& value) {
    std::scoped_lock lock(mutex_);
    minimumWindowSpace_ = value;
}

std::int32_t ChannelDataWindow::getPacketSize() const {
    std::scoped_lock lock(mutex_);
    return packetSize_;
}

void ChannelDataWindow::close() {
    changed_.notify_all();
}

void ChannelDataWindow::waitFor(std::unique_lock<std::recursive_mutex>& held, std::int64_t millis) const {
    if (held.mutex() != &mutex_ || !held.owns_lock())
        throw platform::IllegalStateException("waitFor needs the window's lock held");
    if (millis <= 0) return;
    changed_.wait_for(held, std::chrono::milliseconds(millis));
}

}  // namespace brenlow::ssh
