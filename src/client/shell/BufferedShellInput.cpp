#include "client/shell/BufferedShellInput.h"

#include <algorithm>
#include <cstring>

#include "platform/Errors.h"

namespace client::shell {

BufferedShellInput::BufferedShellInput(std::shared_ptr<ShellByteSource> source, std::size_t size)
    : source_(std::move(source)), buf_(size == 0 ? 1 : size) {}

std::int32_t BufferedShellInput::fill(const ReadDeadline& deadline) {
    if (markPos_ < 0) {
        pos_ = count_ = 0;
    } else if (count_ == buf_.size()) {
        // Full: keep the bytes from the mark on; give the mark up only once the buffer already
        // holds its whole limit, so a mark always covers at least `limit` bytes.
        const auto keep = static_cast<std::size_t>(markPos_);
        if (keep > 0) {
            std::memmove(buf_.data(), buf_.data() + keep, count_ - keep);
            pos_ -= keep;
            count_ -= keep;
            markPos_ = 0;
        } else if (buf_.size() >= markLimit_) {
            markPos_ = -1;
            pos_ = count_ = 0;
        } else {
            buf_.resize(std::min(buf_.size() * 2, markLimit_));
        }
    }
    const auto n = source_->read(std::span<std::uint8_t>(buf_.data() + count_, buf_.size() - count_), deadline);
    if (n > 0) count_ += static_cast<std::size_t>(n);
    return n;
}

std::int32_t BufferedShellInput::read(const ReadDeadline& deadline) {
    if (pos_ >= count_) {
        const auto n = fill(deadline);
        if (n <= 0) return n == 0 ? READ_END_OF_STREAM : n;
    }
    return buf_[pos_++];
}

std::int32_t BufferedShellInput::read(std::span<std::uint8_t> dest, const ReadDeadline& deadline) {
    if (dest.empty()) return 0;
    if (pos_ >= count_) {
        const auto n = fill(deadline);
        if (n <= 0) return n == 0 ? READ_END_OF_STREAM : n;
    }
    const auto n = std::min(dest.size(), count_ - pos_);
    std::memcpy(dest.data(), buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<std::int32_t>(n);
}

void BufferedShellInput::mark(std::int32_t readLimit) {
    markLimit_ = readLimit < 0 ? 0 : static_cast<std::size_t>(readLimit);
    markPos_ = static_cast<std::int64_t>(pos_);
}

void BufferedShellInput::reset() {
    if (markPos_ < 0) throw platform::IOException("Resetting to invalid mark");
    pos_ = static_cast<std::size_t>(markPos_);
}

}  // namespace client::shell
