#pragma once
// Matches file names against the glob of an upload pattern: "*" and "**" any run of characters,
// "?" one character, "[...]" one of a set (ranges with "-", "!" first negates), "{a,b}" one of
// the alternatives (no nesting), "\" makes the next character literal. The whole name must
// match, letter case included. Stateless.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common::files {
class AbstractFile;
}

namespace client::scp {

class GlobRegExpMatching {
public:
    // The absolute paths of the files whose names match, in the order given. A pattern that
    // cannot be compiled (an unclosed "[" or "{", a nested "{", a trailing "\") throws
    // platform::IllegalArgumentException.
    std::vector<std::string> matchFileNamesWithPattern(
        const std::vector<std::unique_ptr<common::files::AbstractFile>>& files, std::string_view pattern) const;

    // Whether `name` matches `pattern`; throws as above.
    static bool matches(std::string_view pattern, std::string_view name);
    // Throws as above when the pattern is malformed.
    static void validate(std::string_view pattern);
};

}  // namespace client::scp
