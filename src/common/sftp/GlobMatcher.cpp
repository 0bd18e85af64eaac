#include "common/sftp/GlobMatcher.h"

#include <algorithm>

#include "common/sftp/CaseFolding.h"
#include "common/sftp/PatternSyntaxException.h"

namespace common::sftp {
namespace {

constexpr char32_t SEPARATOR = U'/';

[[noreturn]] void invalid(std::string_view glob, std::size_t offset, const char* reason) {
    throw PatternSyntaxException("Invalid glob pattern [" + std::string(glob) + "] at offset " +
                                 std::to_string(offset) + ": " + reason);
}

}  // namespace

bool GlobMatcher::CharSet::contains(char32_t c) const noexcept {
    if (c == SEPARATOR) return false;
    if (caseSensitive) {
        bool hit = false;
        for (const auto& [low, high] : ranges)
            hit = hit || (c >= low && c <= high);
        return hit != negated;
    }
    // A set written in one case must accept the other: try the name's character, its folding
    // and the upper case of both, which covers sets written in either case.
    const char32_t folded = CaseFolding::fold(c);
    const char32_t candidates[] = {c, folded, CaseFolding::upper(c), CaseFolding::upper(folded)};
    bool hit = false;
    for (const auto& [low, high] : ranges) {
        for (char32_t candidate : candidates)
            hit = hit || (candidate >= low && candidate <= high);
        if (hit) break;
    }
    return hit != negated;
}

std::uint32_t GlobMatcher::emit(Op op, char32_t arg, std::uint32_t alt) {
    program_.push_back(Instruction{op, arg, alt});
    return static_cast<std::uint32_t>(program_.size() - 1);
}

char32_t GlobMatcher::folded(char32_t c) const noexcept {
    return caseSensitive_ ? c : CaseFolding::fold(c);
}

GlobMatcher::GlobMatcher(std::string_view glob, Case letterCase)
    : pattern_(glob), caseSensitive_(letterCase == Case::SENSITIVE) {
    const auto next = [&](std::size_t& pos) { return CaseFolding::decodeUtf8(glob, pos); };
    bool inGroup = false;
    std::size_t groupStart = 0;
    std::uint32_t pendingSplit = 0;         // the SPLIT whose second branch is the next alternative
    std::vector<std::uint32_t> groupExits;  // each alternative's JUMP to the end of the group

    std::size_t pos = 0;
    while (pos < glob.size()) {
        const std::size_t start = pos;
        char32_t c = next(pos);
        switch (c) {
            case U'\\':
                if (pos >= glob.size()) invalid(glob, start, "'\\' at the end");
                emit(Op::LITERAL, folded(next(pos)));
                break;
            case U'?':
                emit(Op::ANY);
                break;
            case U'*': {
                Op any = Op::ANY;
                if (pos < glob.size() && glob[pos] == '*') {
                    any = Op::ANY_OR_SEP;
                    ++pos;
                }
                // loop: SPLIT(body, out); body: any; JUMP loop; out:
                const std::uint32_t loop = emit(Op::SPLIT, 0, 0);
                program_[loop].arg = emit(any);
                emit(Op::JUMP, loop);
                program_[loop].alt = static_cast<std::uint32_t>(program_.size());
                break;
            }
            case U'[': {
                CharSet set;
                set.caseSensitive = caseSensitive_;
                if (pos < glob.size() && glob[pos] == '!') {
                    set.negated = true;
                    ++pos;
                }
                bool first = true;
                bool closed = false;
                while (pos < glob.size()) {
                    const std::size_t itemStart = pos;
                    char32_t low = next(pos);
                    // A "]" straight after the opening is a member, as in shell globs.
                    if (low == U']' && !first) {
                        closed = true;
                        break;
                    }
                    first = false;
                    if (low == U'\\') {
                        if (pos >= glob.size()) invalid(glob, itemStart, "'\\' at the end");
                        low = next(pos);
                    }
                    char32_t high = low;
                    if (pos + 1 < glob.size() && glob[pos] == '-' && glob[pos + 1] != ']') {
                        ++pos;
                        const std::size_t highStart = pos;
                        high = next(pos);
                        if (high == U'\\') {
                            if (pos >= glob.size()) invalid(glob, highStart, "'\\' at the end");
                            high = next(pos);
                        }
                        if (high < low) invalid(glob, itemStart, "invalid range");
                    }
                    set.ranges.emplace_back(low, high);
                }
                if (!closed) invalid(glob, start, "missing ']'");
                sets_.push_back(std::move(set));
                emit(Op::SET, static_cast<char32_t>(sets_.size() - 1));
                break;
            }
            case U'{':
                if (inGroup) invalid(glob, start, "groups cannot be nested");
                inGroup = true;
                groupStart = start;
                groupExits.clear();
                pendingSplit = emit(Op::SPLIT);
                program_[pendingSplit].arg = static_cast<char32_t>(program_.size());
                break;
            case U',':
                if (!inGroup) {
                    emit(Op::LITERAL, c);
                    break;
                }
                groupExits.push_back(emit(Op::JUMP));
                program_[pendingSplit].alt = static_cast<std::uint32_t>(program_.size());
                pendingSplit = emit(Op::SPLIT);
                program_[pendingSplit].arg = static_cast<char32_t>(program_.size());
                break;
            case U'}':
                if (!inGroup) {
                    emit(Op::LITERAL, c);
                    break;
                }
                inGroup = false;
                groupExits.push_back(emit(Op::JUMP));
                program_[pendingSplit].alt = emit(Op::FAIL);
                for (std::uint32_t exit : groupExits)
                    program_[exit].arg = static_cast<char32_t>(program_.size());
                break;
            default:
                emit(Op::LITERAL, folded(c));
                break;
        }
    }
    if (inGroup) invalid(glob, groupStart, "missing '}'");
    emit(Op::MATCH);
}

bool GlobMatcher::consumes(const Instruction& instruction, char32_t c) const noexcept {
    switch (instruction.op) {
        case Op::LITERAL:
            return folded(c) == instruction.arg;
        case Op::ANY:
            return c != SEPARATOR;
        case Op::ANY_OR_SEP:
            return true;
        case Op::SET:
            return sets_[instruction.arg].contains(c);
        default:
            return false;
    }
}

bool GlobMatcher::matches(std::string_view text) const {
    // Every live state advances together; a state already live for this position is not added
    // twice, which is what keeps the cost linear in the text.
    const std::size_t size = program_.size();
    std::vector<std::uint32_t> current;
    std::vector<std::uint32_t> following;
    std::vector<std::uint32_t> stack;
    std::vector<std::size_t> liveAt(size, SIZE_MAX);
    current.reserve(size);
    following.reserve(size);

    // Adds pc and everything reachable from it without consuming input.
    const auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t pc, std::size_t step) {
        stack.push_back(pc);
        while (!stack.empty()) {
            const std::uint32_t at = stack.back();
            stack.pop_back();
            if (liveAt[at] == step) continue;
            liveAt[at] = step;
            const Instruction& instruction = program_[at];
            if (instruction.op == Op::JUMP) {
                stack.push_back(static_cast<std::uint32_t>(instruction.arg));
            } else if (instruction.op == Op::SPLIT) {
                stack.push_back(instruction.alt);
                stack.push_back(static_cast<std::uint32_t>(instruction.arg));
            } else if (instruction.op != Op::FAIL) {
                list.push_back(at);
            }
        }
    };

    std::size_t step = 0;
    add(current, 0, step);
    std::size_t pos = 0;
    while (pos < text.size() && !current.empty()) {
        const char32_t c = CaseFolding::decodeUtf8(text, pos);
        ++step;
        following.clear();
        for (std::uint32_t pc : current) {
            if (consumes(program_[pc], c)) add(following, pc + 1, step);
        }
        current.swap(following);
    }
    if (pos < text.size()) return false;
    return std::any_of(current.begin(), current.end(), [&](std::uint32_t pc) { return program_[pc].op == Op::MATCH; });
}

}  // namespace common::sftp
