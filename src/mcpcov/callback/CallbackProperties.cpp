#include "mcpcov/callback/CallbackProperties.h"

#include <algorithm>

#include "platform/Errors.h"

namespace mcpcov::callback {
namespace {

bool isBlankChar(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\f';
}

// Joins natural lines into logical ones: leading blanks skipped, blank and comment lines
// dropped, and a line ending in an odd number of backslashes continued on the next one.
struct LineReader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;

    // False once no logical line is left.
    bool next(std::u16string& line) {
        line.clear();
        bool skipWhiteSpace = true;
        bool isCommentLine = false;
        bool isNewLine = true;
        bool appendedLineBegin = false;
        bool precedingBackslash = false;
        bool skipLF = false;
        while (true) {
            if (pos >= bytes.size()) {
                if (line.empty() || isCommentLine) return false;
                if (precedingBackslash) line.pop_back();
                return true;
            }
            char16_t c = bytes[pos++];
            if (skipLF) {
                skipLF = false;
                if (c == u'\n') continue;
            }
            if (skipWhiteSpace) {
                if (isBlankChar(c)) continue;
                if (!appendedLineBegin && (c == u'\r' || c == u'\n')) continue;
                skipWhiteSpace = false;
                appendedLineBegin = false;
            }
            if (isNewLine) {
                isNewLine = false;
                if (c == u'#' || c == u'!') {
                    isCommentLine = true;
                    continue;
                }
            }
            if (c != u'\n' && c != u'\r') {
                line.push_back(c);
                precedingBackslash = c == u'\\' ? !precedingBackslash : false;
                continue;
            }
            if (isCommentLine || line.empty()) {
                isCommentLine = false;
                isNewLine = true;
                skipWhiteSpace = true;
                line.clear();
                continue;
            }
            if (precedingBackslash) {
                line.pop_back();
                skipWhiteSpace = true;
                appendedLineBegin = true;
                precedingBackslash = false;
                if (c == u'\r') skipLF = true;
                continue;
            }
            if (c == u'\r' && pos < bytes.size() && bytes[pos] == '\n') ++pos;
            return true;
        }
    }
};

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Unescapes line[from, to). `lone` is set when an escape looks like a single backslash meant
// literally (a Windows path): before a letter or digit, including \t \n \r \f.
std::u16string unescape(std::u16string_view text, bool& lone) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c != u'\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= text.size()) break;
        c = text[i];
        if (c == u'u') {
            // The four digits must lie inside the text: text[i + 4] is the last one read.
            if (i + 4 >= text.size()) throw platform::IllegalArgumentException("Malformed \\uxxxx encoding.");
            int value = 0;
            for (int k = 1; k <= 4; ++k) {
                int h = hexValue(text[i + k]);
                if (h < 0) throw platform::IllegalArgumentException("Malformed \\uxxxx encoding.");
                value = value * 16 + h;
            }
            out.push_back(static_cast<char16_t>(value));
            i += 4;
            continue;
        }
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) lone = true;
        switch (c) {
            case u't':
                out.push_back(u'\t');
                break;
            case u'n':
                out.push_back(u'\n');
                break;
            case u'r':
                out.push_back(u'\r');
                break;
            case u'f':
                out.push_back(u'\f');
                break;
            default:
                out.push_back(c);
                break;
        }
    }
    return out;
}

}  // namespace

CallbackProperties CallbackProperties::parse(std::span<const std::uint8_t> bytes) {
    CallbackProperties result;
    LineReader reader{bytes};
    std::u16string line;
    while (reader.next(line)) {
        // The key ends at the first unescaped separator or blank.
        std::size_t keyEnd = 0;
        bool hasSeparator = false;
        while (keyEnd < line.size()) {
            char16_t c = line[keyEnd];
            if (c == u'\\') {
                keyEnd += 2;
                continue;
            }
            if (c == u'=' || c == u':') {
                hasSeparator = true;
                break;
            }
            if (isBlankChar(c)) break;
            ++keyEnd;
        }
        keyEnd = std::min(keyEnd, line.size());
        std::size_t valueStart = keyEnd;
        if (hasSeparator) {
            ++valueStart;
        }
        while (valueStart < line.size() && isBlankChar(line[valueStart]))
            ++valueStart;
        if (!hasSeparator && valueStart < line.size() && (line[valueStart] == u'=' || line[valueStart] == u':')) {
            ++valueStart;
            while (valueStart < line.size() && isBlankChar(line[valueStart]))
                ++valueStart;
        }
        bool keyLone = false;
        bool valueLone = false;
        std::u16string key = unescape(std::u16string_view(line).substr(0, keyEnd), keyLone);
        std::u16string value = unescape(std::u16string_view(line).substr(valueStart), valueLone);
        result.put(std::move(key), std::move(value), valueLone);
    }
    return result;
}

void CallbackProperties::put(std::u16string key, std::u16string value, bool loneBackslash) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    std::erase(loneBackslash_, key);
    if (loneBackslash) loneBackslash_.push_back(key);
    if (it != entries_.end()) {
        it->second = std::move(value);
    } else {
        entries_.emplace_back(std::move(key), std::move(value));
    }
}

const std::u16string* CallbackProperties::find(const std::u16string& key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
    return it == entries_.end() ? nullptr : &it->second;
}

std::string toUtf8(const std::u16string& units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string fromAscii(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace mcpcov::callback
