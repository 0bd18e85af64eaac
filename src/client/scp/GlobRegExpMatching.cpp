#include "client/scp/GlobRegExpMatching.h"

#include "common/files/AbstractFile.h"
#include "platform/Errors.h"

namespace client::scp {

namespace {

[[noreturn]] void malformed(std::string_view pattern, std::string_view why) {
    throw platform::IllegalArgumentException(std::string(why) + " in glob pattern " + std::string(pattern));
}

// The end of the bracket expression that starts at `open` (the index of its "]").
std::size_t bracketEnd(std::string_view pattern, std::size_t open) {
    std::size_t i = open + 1;
    if (i < pattern.size() && pattern[i] == '!') ++i;
    if (i < pattern.size() && pattern[i] == ']') ++i;  // a "]" first is a member
    while (i < pattern.size() && pattern[i] != ']')
        ++i;
    if (i >= pattern.size()) malformed(pattern, "Unclosed character class");
    return i;
}

bool inBracket(std::string_view set, char c) {
    bool negate = false;
    std::size_t i = 0;
    if (!set.empty() && set[0] == '!') {
        negate = true;
        i = 1;
    }
    bool found = false;
    for (; i < set.size(); ++i) {
        if (i + 2 < set.size() && set[i + 1] == '-') {
            if (set[i] <= c && c <= set[i + 2]) found = true;
            i += 2;
        } else if (set[i] == c) {
            found = true;
        }
    }
    return found != negate;
}

bool match(std::string_view p, std::string_view n, std::string_view whole) {
    std::size_t pi = 0, ni = 0;
    while (pi < p.size()) {
        const char c = p[pi];
        if (c == '*') {
            while (pi < p.size() && p[pi] == '*')
                ++pi;
            for (std::size_t k = ni; k <= n.size(); ++k)
                if (match(p.substr(pi), n.substr(k), whole)) return true;
            return false;
        }
        if (c == '{') {
            std::size_t close = p.find('}', pi);
            const std::size_t nested = p.find('{', pi + 1);
            if (close == std::string_view::npos) malformed(whole, "Missing '}'");
            if (nested < close) malformed(whole, "Nested '{'");
            const auto rest = p.substr(close + 1);
            std::size_t start = pi + 1;
            for (;;) {
                const std::size_t comma = std::min(p.find(',', start), close);
                std::string alternative(p.substr(start, comma - start));
                alternative += rest;
                if (match(alternative, n.substr(ni), whole)) return true;
                if (comma == close) return false;
                start = comma + 1;
            }
        }
        if (ni >= n.size()) {
            // Only a pattern that can match nothing further, or a malformed one, is left.
            if (c == '[') bracketEnd(p, pi);
            if (c == '\\' && pi + 1 >= p.size()) malformed(whole, "Trailing '\\'");
            return false;
        }
        if (c == '?') {
            ++pi;
            ++ni;
        } else if (c == '[') {
            const std::size_t end = bracketEnd(p, pi);
            if (!inBracket(p.substr(pi + 1, end - pi - 1), n[ni])) return false;
            pi = end + 1;
            ++ni;
        } else if (c == '\\') {
            if (pi + 1 >= p.size()) malformed(whole, "Trailing '\\'");
            if (p[pi + 1] != n[ni]) return false;
            pi += 2;
            ++ni;
        } else {
            if (c != n[ni]) return false;
            ++pi;
            ++ni;
        }
    }
    return ni == n.size();
}

}  // namespace

void GlobRegExpMatching::validate(std::string_view pattern) {
    bool inBraces = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        switch (pattern[i]) {
            case '\\':
                if (++i >= pattern.size()) malformed(pattern, "Trailing '\\'");
                break;
            case '[':
                i = bracketEnd(pattern, i);
                break;
            case '{':
                if (inBraces) malformed(pattern, "Nested '{'");
                inBraces = true;
                break;
            case '}':
                inBraces = false;
                break;
            default:
                break;
        }
    }
    if (inBraces) malformed(pattern, "Missing '}'");
}

bool GlobRegExpMatching::matches(std::string_view pattern, std::string_view name) {
    validate(pattern);
    return match(pattern, name, pattern);
}

std::vector<std::string> GlobRegExpMatching::matchFileNamesWithPattern(
    const std::vector<std::unique_ptr<common::files::AbstractFile>>& files, std::string_view pattern) const {
    validate(pattern);
    std::vector<std::string> matched;
    for (const auto& file : files)
        if (match(pattern, file->getName(), pattern)) matched.push_back(file->getAbsolutePath());
    return matched;
}

}  // namespace client::scp
