#pragma once
// What one connection's channels may hold of received data: the sum of the local windows they
// have granted. A peer that keeps to the windows may still fill every one of them without our
// side reading a byte, so the windows themselves are what must add up to a bound, not the
// caches (which only grow as far as their window lets data in).
//
// Each channel reserves the window it grants before it grants it (in its open or open
// confirmation, and before each adjustment that would take it past what it holds) and gives the
// reservation back once it is freed. When the budget is spent a channel gets what is left, but
// always at least MINIMUM_CHANNEL_WINDOW (or its own maximum, if smaller), so no channel ever
// stalls for want of window: the bound is the limit plus that minimum for each channel the
// connection may hold. A channel held below its maximum tries again for the rest at each of its
// adjustments, so it grows back once other channels have gone.
//
// Thread safety: lock-free; the count is one atomic, changed with compare-and-swap.
#include <atomic>
#include <cstdint>

namespace brenlow::ssh {

class ChannelWindowBudget {
public:
    static constexpr std::int64_t MINIMUM_CHANNEL_WINDOW = 64 * 1024;

    // limit <= 0: no bound; reservations are still counted.
    explicit ChannelWindowBudget(std::int64_t limit) noexcept : limit_(limit) {}
    ChannelWindowBudget(const ChannelWindowBudget&) = delete;
    ChannelWindowBudget& operator=(const ChannelWindowBudget&) = delete;

    // A channel that holds `held` bytes of the budget wants to hold `target`: answers what it
    // holds now, between min(target, max(held, MINIMUM_CHANNEL_WINDOW)) and target. A target at
    // or below `held` changes nothing (a channel gives back only by release).
    std::int64_t reserve(std::int64_t held, std::int64_t target) noexcept;
    void release(std::int64_t count) noexcept;

    // The bytes reserved by the connection's live channels.
    std::int64_t getReserved() const noexcept { return reserved_.load(std::memory_order_relaxed); }
    std::int64_t getLimit() const noexcept { return limit_; }

private:
    const std::int64_t limit_;
    std::atomic<std::int64_t> reserved_{0};
};

}  // namespace brenlow::ssh
