#pragma once
// A buffered reader with mark and reset over a byte source. The shell's one buffered input over
// its channel, each command's process input over its command stream, and the child shell of su
// all use it: the marker matching reads ahead under a mark and steps back when the bytes turn out
// to be ordinary output.
//
// mark(limit) keeps at least `limit` bytes from the mark for a later reset; reading further may
// drop the mark, and a reset then fails with platform::IOException "Resetting to invalid mark".
// Not thread-safe: one reader at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/shell/ShellChannel.h"

namespace client::shell {

class BufferedShellInput : public ShellByteSource {
public:
    static constexpr std::size_t DEFAULT_SIZE = 8192;

    // The source must outlive this reader unless it is shared.
    explicit BufferedShellInput(std::shared_ptr<ShellByteSource> source, std::size_t size = DEFAULT_SIZE);

    // One byte as 0..255, READ_END_OF_STREAM, or READ_TIMED_OUT.
    std::int32_t read(const ReadDeadline& deadline = {});
    // What is buffered (at least one byte, filling once when empty), READ_END_OF_STREAM or
    // READ_TIMED_OUT.
    std::int32_t read(std::span<std::uint8_t> dest, const ReadDeadline& deadline) override;

    void mark(std::int32_t readLimit);
    // Back to the mark: the bytes read since are read again. IOException without a valid mark.
    void reset();
    // Forgets the mark.
    void cancelMark() noexcept { markPos_ = -1; }
    bool hasMark() const noexcept { return markPos_ >= 0; }
    // Bytes readable without touching the source.
    std::size_t buffered() const noexcept { return count_ - pos_; }

private:
    // READ_END_OF_STREAM, READ_TIMED_OUT, or the count of new bytes.
    std::int32_t fill(const ReadDeadline& deadline);

    std::shared_ptr<ShellByteSource> source_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t count_ = 0;
    std::int64_t markPos_ = -1;
    std::size_t markLimit_ = 0;
};

}  // namespace client::shell
