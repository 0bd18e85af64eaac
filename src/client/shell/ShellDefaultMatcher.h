#pragma once
// Prefix matching: the line matches when it is exactly the pattern, may still match while one is
// a prefix of the other, and does not once they differ (or the line is empty).
#include "client/shell/ShellMatcher.h"

namespace client::shell {

class ShellDefaultMatcher : public ShellMatcher {
public:
    Continue matches(std::string_view text, std::string_view pattern) override;
};

}  // namespace client::shell
