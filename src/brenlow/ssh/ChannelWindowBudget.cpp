#include "brenlow/ssh/ChannelWindowBudget.h"

#include <algorithm>

namespace brenlow::ssh {

std::int64_t ChannelWindowBudget::reserve(std::int64_t held, std::int64_t target) noexcept {
    if (target <= held) return held;
    const std::int64_t wanted = target - held;
    // Granted whatever the others hold: the channel's guaranteed minimum.
    const std::int64_t owed = std::max<std::int64_t>(0, std::min(target, MINIMUM_CHANNEL_WINDOW) - held);
    std::int64_t current = reserved_.load(std::memory_order_relaxed);
    for (;;) {
        const std::int64_t left = limit_ <= 0 ? wanted : std::max<std::int64_t>(0, limit_ - current);
        const std::int64_t granted = std::max(std::min(wanted, left), owed);
        if (granted == 0) return held;
        if (reserved_.compare_exchange_weak(current, current + granted, std::memory_order_relaxed))
            return held + granted;
    }
}

void ChannelWindowBudget::release(std::int64_t count) noexcept {
    if (count > 0) reserved_.fetch_sub(count, std::memory_order_relaxed);
}

}  // namespace brenlow::ssh
