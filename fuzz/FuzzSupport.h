#pragma once
// Shared by the fuzz targets: a logging context that takes every level and keeps nothing, so the
// text of trace and debug lines (built from what was parsed) is made on every input without
// filling standard error, and a reader of the length-prefixed pieces a target splits its input
// into.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/logger/Log.h"
#include "common/logger/LoggerContext.h"

namespace fuzz {

class DiscardingLog : public common::logger::LoggerContext {
public:
    DiscardingLog() { common::logger::Log::setupCurrentContext(this); }
    ~DiscardingLog() override { common::logger::Log::clearCurrentContext(); }
    DiscardingLog(const DiscardingLog&) = delete;
    DiscardingLog& operator=(const DiscardingLog&) = delete;

    void close() override {}
    bool isLogging(common::logger::Level) override { return true; }
    void log(common::logger::Level, std::string_view message, std::exception_ptr,
             std::span<const std::string> args) override {
        // Touch the texts, so a bad one is noticed here rather than never read.
        for (const auto& arg : args)
            length_ += arg.size();
        length_ += message.size();
    }
    void newline() override {}
    void raw(common::logger::Level, std::string_view text) override { length_ += text.size(); }

private:
    std::size_t length_ = 0;
};

// Splits fuzz input into pieces: a byte of length (0..255) then that many bytes, the last piece
// taking whatever is left.
class Pieces {
public:
    Pieces(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
    bool empty() const noexcept { return rest_.empty(); }
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_[0];
        rest_ = rest_.subspan(1);
        return b;
    }
    std::span<const std::uint8_t> piece() {
        const std::size_t wanted = byte();  // before rest_.size(): the length byte is not the piece's
        const std::size_t n = std::min(wanted, rest_.size());
        const auto out = rest_.first(n);
        rest_ = rest_.subspan(n);
        return out;
    }
    std::string_view text() {
        const auto bytes = piece();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    std::span<const std::uint8_t> rest() {
        const auto out = rest_;
        rest_ = {};
        return out;
    }
    std::string_view restText() {
        const auto bytes = rest();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

private:
    std::span<const std::uint8_t> rest_;
};

// The SFTP version (3 to 6) and filename character set (none, UTF-8, ISO-8859-1) an SFTP target
// reads from its first two input bytes.
struct SftpDialect {
    int version;
    std::optional<std::string> charset;
};
inline SftpDialect sftpDialect(Pieces& in) {
    const int version = 3 + in.byte() % 4;
    const std::uint8_t selector = in.byte() % 3;
    if (selector == 0) return {version, std::nullopt};
    return {version, selector == 1 ? "UTF-8" : "ISO-8859-1"};
}

}  // namespace fuzz
