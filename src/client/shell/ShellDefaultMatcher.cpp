#include "client/shell/ShellDefaultMatcher.h"

#include <algorithm>

namespace client::shell {

ShellMatcher::Continue ShellDefaultMatcher::matches(std::string_view text, std::string_view pattern) {
    const auto n = std::min(text.size(), pattern.size());
    if (n == 0 || text.substr(0, n) != pattern.substr(0, n)) return Continue::CONTENT_DOES_NOT_MATCH;
    return text.size() == pattern.size() ? Continue::CONTENT_MATCHES : Continue::MORE_CONTENT_NEEDED;
}

}  // namespace client::shell
