#pragma once
// How expect matching compares the text read so far on a line with a pattern.
#include <string_view>

namespace client::shell {

class ShellMatcher {
public:
    enum class Continue { MORE_CONTENT_NEEDED, CONTENT_MATCHES, CONTENT_DOES_NOT_MATCH };

    virtual ~ShellMatcher() = default;
    virtual Continue matches(std::string_view text, std::string_view pattern) = 0;
};

}  // namespace client::shell
