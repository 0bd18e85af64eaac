#pragma once
// A compiled glob in the file-system syntax: "*" (any run within one path element), "**" (any
// run), "?", "[...]" sets with ranges and "!" negation, "{a,b}" alternatives (not nested) and "\"
// escapes. The whole text must match, compared case-insensitively under Unicode simple case
// folding unless the matcher is case-sensitive; "/" is the separator that "*", "?" and sets never
// match.
//
// The glob is compiled to a small automaton that is run over all live states at once, so a
// match costs at most (name length x pattern length) steps, whatever the pattern. Immutable
// after construction; one matcher may be shared by any number of threads.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::sftp {

class GlobMatcher {
public:
    // Throws PatternSyntaxException for an unclosed "[" or "{", a nested "{", a reversed range
    // or a trailing "\".
    enum class Case { INSENSITIVE, SENSITIVE };

    explicit GlobMatcher(std::string_view glob, Case letterCase = Case::INSENSITIVE);

    bool matches(std::string_view text) const;

    const std::string& pattern() const noexcept { return pattern_; }

private:
    enum class Op : std::uint8_t {
        LITERAL,     // one code point, compared folded
        ANY,         // one code point other than the separator
        ANY_OR_SEP,  // one code point of any kind
        SET,         // one code point of sets_[arg], never the separator
        SPLIT,       // continue at arg and at alt
        JUMP,        // continue at arg
        FAIL,        // a dead end
        MATCH,
    };
    struct Instruction {
        Op op;
        char32_t arg;
        std::uint32_t alt;
    };
    struct CharSet {
        bool negated = false;
        bool caseSensitive = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        bool contains(char32_t c) const noexcept;
    };

    std::uint32_t emit(Op op, char32_t arg = 0, std::uint32_t alt = 0);
    char32_t folded(char32_t c) const noexcept;
    bool consumes(const Instruction& instruction, char32_t c) const noexcept;

    std::string pattern_;
    bool caseSensitive_;
    std::vector<Instruction> program_;
    std::vector<CharSet> sets_;
};

}  // namespace common::sftp
