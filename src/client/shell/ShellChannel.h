#pragma once
// The byte paths an expect shell reads and types through. Every read takes a ReadDeadline: most
// reads wait for as long as the remote side takes (a command runs as long as it runs), but the
// start-up marker test and the su and sudo password exchanges must give up once their time
// budget is spent, so those reads pass a deadline and get READ_TIMED_OUT back when it passes.
//
// Threads: one reader at a time (the shell's command discipline ensures it); write may be called
// from the reading thread or another one.
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "platform/Clock.h"

namespace client::shell {

// A read ended at end of stream.
inline constexpr std::int32_t READ_END_OF_STREAM = -1;
// A read with a deadline found nothing before the deadline passed.
inline constexpr std::int32_t READ_TIMED_OUT = -2;

// An absolute point on a clock's monotonic time, or no limit at all.
class ReadDeadline {
public:
    // No limit.
    ReadDeadline() = default;
    ReadDeadline(const platform::Clock& clock, std::int64_t atMonotonicMillis)
        : clock_(&clock), at_(atMonotonicMillis) {}
    static ReadDeadline none() { return {}; }
    static ReadDeadline after(const platform::Clock& clock, std::int64_t millis) {
        return {clock, clock.monotonicMillis() + millis};
    }

    bool isLimited() const noexcept { return clock_ != nullptr; }
    // Milliseconds left (0 once passed); max of int64 without a limit.
    std::int64_t remainingMillis() const {
        if (!clock_) return std::numeric_limits<std::int64_t>::max();
        const auto left = at_ - clock_->monotonicMillis();
        return left > 0 ? left : 0;
    }
    bool hasPassed() const { return clock_ && clock_->monotonicMillis() >= at_; }
    // The earlier of the two; a limited deadline wins over none.
    ReadDeadline earliest(const ReadDeadline& other) const;
    const platform::Clock* clock() const noexcept { return clock_; }

private:
    const platform::Clock* clock_ = nullptr;
    std::int64_t at_ = 0;
};

// Something that yields bytes.
class ShellByteSource {
public:
    virtual ~ShellByteSource() = default;
    // Between 1 and dest.size() bytes (dest is never empty), READ_END_OF_STREAM, or READ_TIMED_OUT
    // when the deadline passed before anything arrived (never without a limited deadline; bytes
    // already there are returned even after the deadline). Channel failures are thrown
    // (platform::IOException and its kinds).
    virtual std::int32_t read(std::span<std::uint8_t> dest, const ReadDeadline& deadline) = 0;
};

// The two directions of the remote interactive shell.
class ShellChannel : public ShellByteSource {
public:
    // Sends the bytes unchanged; blocks until they have left. platform::IOException once closed.
    virtual void write(std::span<const std::uint8_t> data) = 0;
    // The server's identification line ("SSH-2.0-..."), or "" when unknown.
    virtual std::string getRemoteIdentification() = 0;
    // Whether a terminal stands between this channel and the remote shell: without one nothing
    // turns a typed CR into the end of a line, so the shell reads lines ended by LF.
    virtual bool hasTerminal() { return true; }
};

}  // namespace client::shell
