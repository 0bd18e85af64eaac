#pragma once
// Cuts a byte stream into lines of at most a given number of characters (UTF-8 code points),
// holding no more than one line of that size. A longer line is reported once and skipped up to
// its line end, so the stream after it is read normally. Owned by one reading thread.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mcp::framework {

class LineAssembler {
public:
    // Called with each complete line, without its line end (LF or CR LF). Blank lines are skipped.
    using LineHandler = std::function<void(std::string_view line)>;
    // Called once for each line longer than the limit, as soon as it passes the limit.
    using OversizeHandler = std::function<void()>;

    LineAssembler(std::size_t maxChars, LineHandler onLine, OversizeHandler onOversize);

    void feed(std::string_view bytes);
    // The end of the stream: a last line without a line end is handled as a line.
    void finish();

private:
    void emit();

    std::size_t maxChars_;
    LineHandler onLine_;
    OversizeHandler onOversize_;
    std::string line_;
    std::size_t chars_ = 0;
    bool skipping_ = false;
};

}  // namespace mcp::framework
