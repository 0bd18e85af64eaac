#include "common/publickey/Base64EncodedFileFormat.h"

#include <utility>

#include "common/util/Base64.h"
#include "common/util/Utils.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace common::publickey {

namespace {

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Hands out the lines of a text one at a time; a line ends at "\n", "\r" or "\r\n", and nothing
// follows a final terminator.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    std::optional<std::string_view> next() {
        if (position_ >= text_.size()) return std::nullopt;
        std::size_t end = text_.find_first_of("\r\n", position_);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text_.substr(position_);
            position_ = text_.size();
        } else {
            line = text_.substr(position_, end - position_);
            position_ = end + 1;
            if (text_[end] == '\r' && position_ < text_.size() && text_[position_] == '\n') ++position_;
        }
        return line;
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

// Where a header line splits into name and value, or npos when the line is no header. A line
// such as "Name:" is a header with an empty value: trimming took the space our own writer put
// after the colon, and no Base64 line can hold a colon.
std::size_t headerSeparator(std::string_view line, std::size_t& valueStart) {
    std::size_t at = line.find(": ");
    if (at != std::string_view::npos) {
        valueStart = at + 2;
        return at >= 1 ? at : std::string_view::npos;
    }
    if (line.size() >= 2 && line.back() == ':') {
        valueStart = line.size();
        return line.size() - 1;
    }
    return std::string_view::npos;
}

bool isUtf8Continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The end of the next header piece starting at `start`: at most `width` bytes, never inside a
// UTF-8 sequence, and, where the text allows, not just before a blank, because the reader trims
// the continuation line and would lose it.
std::size_t pieceEnd(std::string_view text, std::size_t start, std::size_t width) {
    if (text.size() - start <= width) return text.size();
    std::size_t cut = start + width;
    while (cut > start + 1 && isUtf8Continuation(text[cut]))
        --cut;
    std::size_t preferred = cut;
    while (preferred > start + 1 &&
           (static_cast<unsigned char>(text[preferred]) <= 0x20 || isUtf8Continuation(text[preferred])))
        --preferred;
    if (static_cast<unsigned char>(text[preferred]) > 0x20 && !isUtf8Continuation(text[preferred])) return preferred;
    return cut;
}

void appendLine(std::vector<std::uint8_t>& out, std::string_view line) {
    out.insert(out.end(), line.begin(), line.end());
    out.push_back('\n');
}

}  // namespace

Base64EncodedFileFormat::Base64EncodedFileFormat(std::string begin, std::string end)
    : begin_(std::move(begin)), end_(std::move(end)) {}

bool Base64EncodedFileFormat::isFormatted(std::span<const std::uint8_t> bytes, std::string_view begin,
                                          std::string_view end) {
    std::string_view text = asText(bytes);
    std::size_t endAt = text.find(end);
    return text.find(begin) != std::string_view::npos && endAt != std::string_view::npos && endAt > 0;
}

std::optional<std::string> Base64EncodedFileFormat::getHeaderValue(std::string_view name) const {
    auto found = headers_.find(name);
    if (found == headers_.end()) return std::nullopt;
    return found->second;
}

void Base64EncodedFileFormat::setHeaderValue(std::string name, std::string value) {
    headers_.insert_or_assign(std::move(name), std::move(value));
}

std::optional<std::vector<std::uint8_t>> Base64EncodedFileFormat::getKeyBlob(std::span<const std::uint8_t> bytes) {
    const std::string text = platform::sanitizeUtf8(asText(bytes));
    LineReader lines(text);
    headers_.clear();

    for (;;) {
        auto line = lines.next();
        if (!line) throw platform::IOException("Incorrect file format!");
        if (endsWith(common::util::Utils::trim(*line), begin_)) break;
    }

    std::string body;
    for (;;) {
        auto raw = lines.next();
        if (!raw) throw platform::IOException("Incorrect file format!");
        std::string line(common::util::Utils::trim(*raw));
        std::size_t valueStart = 0;
        std::size_t separator = headerSeparator(line, valueStart);
        if (separator == std::string::npos) {
            body = std::move(line);
            break;
        }
        while (!line.empty() && line.back() == '\\') {
            line.pop_back();
            auto continued = lines.next();
            if (!continued) throw platform::IOException("Incorrect file format!");
            line.append(common::util::Utils::trim(*continued));
        }
        headers_.insert_or_assign(line.substr(0, separator), line.substr(valueStart));
    }

    for (;;) {
        auto raw = lines.next();
        if (!raw) throw platform::IOException("Invalid file format!");
        std::string_view line = common::util::Utils::trim(*raw);
        if (endsWith(line, end_)) break;
        body.append(line);
    }
    return common::util::Base64::decode(body);
}

std::vector<std::uint8_t> Base64EncodedFileFormat::formatKey(std::span<const std::uint8_t> blob) const {
    std::vector<std::uint8_t> out;
    appendLine(out, begin_);
    for (const auto& [name, value] : headers_) {
        std::string header = name + ": " + value;
        std::size_t start = 0;
        do {
            std::size_t end = pieceEnd(header, start, LINE_LENGTH);
            std::string piece = header.substr(start, end - start);
            if (end < header.size()) piece.push_back('\\');
            appendLine(out, piece);
            start = end;
        } while (start < header.size());
    }
    const std::string encoded = common::util::Base64::encodeBytes(blob, true);
    for (std::size_t start = 0; start < encoded.size(); start += LINE_LENGTH)
        appendLine(out, std::string_view(encoded).substr(start, LINE_LENGTH));
    appendLine(out, end_);
    return out;
}

}  // namespace common::publickey
