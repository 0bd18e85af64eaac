#pragma once
// A regular expression (PCRE2 dialect) that must match a whole text, with bounded backtracking so
// that hostile input or a careless pattern cannot stall the caller. The PCRE2 types are wrapped
// once, here, for every caller of the library.
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#if PCRE2_CODE_UNIT_WIDTH != 8
#error "common/config/Pattern.h needs the 8-bit PCRE2 library"
#endif
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace common::config {

struct Pcre2CodeFree {
    void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
using Pcre2CodePtr = std::unique_ptr<pcre2_code, Pcre2CodeFree>;

struct Pcre2MatchContextFree {
    void operator()(pcre2_match_context* c) const noexcept { pcre2_match_context_free(c); }
};
using Pcre2MatchContextPtr = std::unique_ptr<pcre2_match_context, Pcre2MatchContextFree>;

struct Pcre2MatchDataFree {
    void operator()(pcre2_match_data* d) const noexcept { pcre2_match_data_free(d); }
};
using Pcre2MatchDataPtr = std::unique_ptr<pcre2_match_data, Pcre2MatchDataFree>;

// Compiled once and then only read, so one instance may be shared by any number of threads.
class Pattern {
public:
    static constexpr std::uint32_t DEFAULT_MATCH_LIMIT = 100000;
    static constexpr std::uint32_t DEFAULT_DEPTH_LIMIT = 1000;

    // Compiles the pattern in UTF-8 mode. Throws platform::IllegalArgumentException naming the
    // pattern, the offset and the compiler's reason when it is not a valid expression.
    explicit Pattern(std::string_view pattern, std::uint32_t matchLimit = DEFAULT_MATCH_LIMIT,
                     std::uint32_t depthLimit = DEFAULT_DEPTH_LIMIT);

    Pattern(Pattern&&) noexcept = default;
    Pattern& operator=(Pattern&&) noexcept = default;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // True when the whole text matches. A match that runs into a limit, or any other matcher
    // failure (text that is not valid UTF-8, for one), counts as no match and is logged at DEBUG.
    bool matches(std::string_view text) const;

    // The matcher's raw verdict, for callers that must tell a limit from a miss: 1 for a
    // whole-text match, 0 for none, or the negative PCRE2 error code when no verdict was reached
    // (PCRE2_ERROR_MATCHLIMIT, PCRE2_ERROR_DEPTHLIMIT, a PCRE2_ERROR_UTF8_* code). Logs nothing.
    int tryMatch(std::string_view text) const;

    const std::string& pattern() const noexcept { return pattern_; }

private:
    std::string pattern_;
    Pcre2CodePtr code_;
    Pcre2MatchContextPtr matchContext_;
};

// The matcher's text for a PCRE2 error code.
std::string pcre2ErrorText(int errorCode);

}  // namespace common::config
