#include "mcp/framework/LineAssembler.h"

namespace mcp::framework {
namespace {

// UTF-8 continuation bytes carry no character of their own.
std::size_t countChars(std::string_view bytes) {
    std::size_t n = 0;
    for (char c : bytes)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

LineAssembler::LineAssembler(std::size_t maxChars, LineHandler onLine, OversizeHandler onOversize)
    : maxChars_(maxChars), onLine_(std::move(onLine)), onOversize_(std::move(onOversize)) {}

void LineAssembler::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t end = bytes.find('\n');
        std::string_view segment = bytes.substr(0, end);
        if (!skipping_) {
            std::size_t chars = countChars(segment);
            // A CR that ends the line is part of the line end, not of the message. A CR that ends
            // what has come so far may still become one, whether or not its LF is in this read, so
            // it is allowed for until more of the line shows it to be text.
            const bool endsWithCr = segment.empty() ? line_.ends_with('\r') : segment.ends_with('\r');
            std::size_t allowance = endsWithCr ? 1 : 0;
            if (chars_ + chars > maxChars_ + allowance) {
                skipping_ = true;
                std::string().swap(line_);  // give the memory back rather than hold the limit
                chars_ = 0;
                onOversize_();
            } else {
                line_.append(segment);
                chars_ += chars;
            }
        }
        if (end == std::string_view::npos) return;
        if (skipping_)
            skipping_ = false;
        else
            emit();
        bytes.remove_prefix(end + 1);
    }
}

void LineAssembler::finish() {
    if (!skipping_) emit();
    skipping_ = false;
}

void LineAssembler::emit() {
    std::string line = std::move(line_);
    line_.clear();
    chars_ = 0;
    if (line.ends_with('\r')) line.pop_back();
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    onLine_(line);
}

}  // namespace mcp::framework
