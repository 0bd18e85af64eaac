#include "common/config/Pattern.h"

#include <new>

#include "common/logger/Log.h"
#include "platform/Errors.h"

namespace common::config {
namespace {

using common::logger::Log;

// PCRE2 wants a real address even for an empty text.
PCRE2_SPTR codeUnits(std::string_view text) {
    static constexpr char empty[] = "";
    return reinterpret_cast<PCRE2_SPTR>(text.empty() ? empty : text.data());
}

}  // namespace

std::string pcre2ErrorText(int errorCode) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(errorCode, buffer, sizeof buffer);
    if (n < 0) return "PCRE2 error " + std::to_string(errorCode);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

Pattern::Pattern(std::string_view pattern, std::uint32_t matchLimit, std::uint32_t depthLimit) : pattern_(pattern) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // Anchoring both ends in the options (not by wrapping in ^...$) keeps alternations whole.
    // PCRE2_MATCH_INVALID_UTF stays off: it matches valid stretches as if each were the whole text.
    constexpr std::uint32_t options = PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_UTF;
    code_.reset(pcre2_compile(codeUnits(pattern), pattern.size(), options, &errorCode, &errorOffset, nullptr));
    if (!code_) {
        throw platform::IllegalArgumentException("Invalid regular expression [" + pattern_ + "] at offset " +
                                                 std::to_string(errorOffset) + ": " + pcre2ErrorText(errorCode));
    }
    matchContext_.reset(pcre2_match_context_create(nullptr));
    if (!matchContext_) throw std::bad_alloc();
    pcre2_set_match_limit(matchContext_.get(), matchLimit);
    pcre2_set_depth_limit(matchContext_.get(), depthLimit);
}

int Pattern::tryMatch(std::string_view text) const {
    // Match data is per call: the compiled code and the context are shared between threads.
    Pcre2MatchDataPtr data(pcre2_match_data_create(1, nullptr));
    if (!data) throw std::bad_alloc();
    int rc = pcre2_match(code_.get(), codeUnits(text), text.size(), 0, 0, data.get(), matchContext_.get());
    if (rc >= 0) {
        // 0 only says the one-pair vector could not hold the groups; the span must be the whole text.
        const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
        return span[0] == 0 && span[1] == text.size() ? 1 : 0;
    }
    return rc == PCRE2_ERROR_NOMATCH ? 0 : rc;
}

bool Pattern::matches(std::string_view text) const {
    int rc = tryMatch(text);
    if (rc >= 0) return rc == 1;
    // The text may come from a peer: log its length, not its bytes.
    Log::debug("Regular expression [{}] could not be matched against a text of {} bytes: {}", pattern_, text.size(),
               pcre2ErrorText(rc));
    return false;
}

}  // namespace common::config
