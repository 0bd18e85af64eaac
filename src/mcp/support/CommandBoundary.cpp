#include "mcp/support/CommandBoundary.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>

#include "common/config/Pattern.h"
#include "common/logger/Log.h"
#include "platform/Errors.h"

namespace mcp::support {

const std::string_view CommandBoundary::IDENTITY_SWITCH_PATTERN =
    R"re((?m)(?:^|[;&|(`]|\$\()\s*su\b(?![^;&|]*\s(?:-c|--command|--session-command)\b)|(?:^|[;&|(`]|\$\()\s*sudo(?:\s+-[a-zA-Z]*[uUgCDhpRrT]\s*[^\s-]\S*|\s+-[a-zA-Z]+|\s+--\S+)*\s+-[a-zA-Z]*[si][a-zA-Z]*\s*(?:$|[;&|)`])|(?:^|[;&|(`]|\$\()\s*sudo(?:\s+-[a-zA-Z]*[uUgCDhpRrT]\s*[^\s-]\S*|\s+-[a-zA-Z]+|\s+--\S+)*\s+su\b(?![^;&|]*\s(?:-c|--command|--session-command)\b)|(?:^|[;&|(`]|\$\()\s*doas\s+(?:-\S+\s+)*-s\b)re";

namespace {

using common::config::Pcre2CodePtr;
using common::config::pcre2ErrorText;
using common::config::Pcre2MatchContextPtr;
using common::config::Pcre2MatchDataPtr;
using common::logger::Log;
using Json = CommandBoundary::Json;

// Bounds on one search, so that a command of any length gets an answer; a search that would
// pass one fails and the command is refused. PCRE2 applies the match limit afresh at every start
// position, so on its own it lets work grow with the square of the length; the step budget, spent
// across the whole search, caps the total (ordinary commands spend 20 to 40 a character). The
// depth limit stops a long run of sudo options (each one a backtracking frame) before it costs
// memory.
constexpr std::uint32_t MATCH_LIMIT = 1'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 1'000;
constexpr std::uint64_t STEPS_PER_CHARACTER = 100;
constexpr std::uint64_t BASE_STEPS = 100'000;

// The argument's value, or null when the arguments hold no such key (or are no map at all).
const Json* argument(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return nullptr;
    auto it = arguments.find(key);
    return it == arguments.end() ? nullptr : &*it;
}

std::string text(std::string_view toolName, std::string_view rest) {
    std::string message(toolName);
    message.append(rest);
    return message;
}

// The handlers send a non-string argument as its JSON text form, which no rule here has seen;
// null is refused too rather than guessed at.
std::optional<std::string> requireString(std::string_view toolName, const Json* value) {
    if (value == nullptr || value->is_string()) return std::nullopt;
    return text(toolName, " command must be a JSON string while command mediation is active.");
}

// White space as the identity pattern reads it.
bool isBlank(std::string_view command) {
    return command.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Decodes one UTF-8 sequence at `pos` into `codePoint`; answers its length, or 0 when the bytes
// there are not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decodeUtf8(std::string_view s, std::size_t pos, char32_t& codePoint) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s.size() - pos < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(pos + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return length;
}

std::string hex4(char32_t codePoint) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04X", static_cast<unsigned>(codePoint));
    return buffer;
}

// The pattern only ever asks whether white space is there (\s, \s*, \s+, \S, [^\s-]) and
// whether a line ends (^, $), never how much of it there is or which kind. So each run of ASCII
// white space can stand as one line feed when it holds a line end and as one space otherwise,
// and the answer is the same. It keeps a long run of line ends, each a start for the anchors,
// from being scanned once per line.
std::string collapseWhiteSpace(std::string_view command) {
    std::string out;
    out.reserve(command.size());
    for (std::size_t i = 0; i < command.size();) {
        std::size_t end = command.find_first_not_of(" \t\n\v\f\r", i);
        if (end == i) {
            out.push_back(command[i++]);
            continue;
        }
        if (end == std::string_view::npos) end = command.size();
        std::string_view run = command.substr(i, end - i);
        out.push_back(run.find_first_of("\n\v\f\r") == std::string_view::npos ? ' ' : '\n');
        i = end;
    }
    return out;
}

// Each step costs one, plus the distance the matcher moved since the step before: a greedy
// repeat scans its stretch of text between two steps, and that scan is work too.
struct StepBudget {
    std::uint64_t left;
    PCRE2_SIZE position = 0;
};

int countStep(pcre2_callout_block* block, void* data) {
    auto* budget = static_cast<StepBudget*>(data);
    PCRE2_SIZE now = block->current_position;
    std::uint64_t cost = 1 + (now > budget->position ? now - budget->position : budget->position - now);
    budget->position = now;
    if (cost > budget->left) {
        budget->left = 0;
        return PCRE2_ERROR_CALLOUT;
    }
    budget->left -= cost;
    return 0;
}

enum class Search { FOUND, NOT_FOUND, UNDECIDED };

class IdentitySwitchPattern {
public:
    IdentitySwitchPattern() {
        int errorCode = 0;
        PCRE2_SIZE errorOffset = 0;
        // UTF mode so U+2028 and U+2029 are single characters; NEWLINE_ANY makes them (with LF)
        // line ends for the multi-line anchors. The other line ends it adds (CR, VT, FF, NEL)
        // never get here: the character rules refuse them first. Without PCRE2_UCP, \s, \w and
        // \b stay ASCII. The automatic callouts count the steps of a search for its budget; they
        // change nothing in what matches.
        pcre2_compile_context* compileContext = pcre2_compile_context_create(nullptr);
        if (compileContext == nullptr) throw std::bad_alloc();
        pcre2_set_newline(compileContext, PCRE2_NEWLINE_ANY);
        const auto* pattern = reinterpret_cast<PCRE2_SPTR>(CommandBoundary::IDENTITY_SWITCH_PATTERN.data());
        code_.reset(pcre2_compile(pattern, CommandBoundary::IDENTITY_SWITCH_PATTERN.size(),
                                  PCRE2_UTF | PCRE2_AUTO_CALLOUT, &errorCode, &errorOffset, compileContext));
        pcre2_compile_context_free(compileContext);
        if (!code_) {
            throw platform::IllegalStateException("The identity-switch pattern does not compile at offset " +
                                                  std::to_string(errorOffset) + ": " + pcre2ErrorText(errorCode));
        }
        limits_.reset(pcre2_match_context_create(nullptr));
        if (!limits_) throw std::bad_alloc();
        pcre2_set_match_limit(limits_.get(), MATCH_LIMIT);
        pcre2_set_depth_limit(limits_.get(), DEPTH_LIMIT);
    }

    // Whether the pattern occurs in `subject`; UNDECIDED (with the matcher's reason in `why`)
    // when a limit or the budget stopped the search first.
    Search search(std::string_view subject, std::string& why) const {
        // Match data, context and budget are per call: only the compiled code is shared.
        Pcre2MatchContextPtr context(pcre2_match_context_copy(limits_.get()));
        Pcre2MatchDataPtr data(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
        if (!context || !data) throw std::bad_alloc();
        StepBudget budget{BASE_STEPS + STEPS_PER_CHARACTER * subject.size()};
        pcre2_set_callout(context.get(), countStep, &budget);
        static constexpr char empty[] = "";
        const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.empty() ? empty : subject.data());
        int rc = pcre2_match(code_.get(), text, subject.size(), 0, 0, data.get(), context.get());
        if (rc >= 0) return Search::FOUND;
        if (rc == PCRE2_ERROR_NOMATCH) return Search::NOT_FOUND;
        why = budget.left == 0 && rc == PCRE2_ERROR_CALLOUT ? "step budget spent" : pcre2ErrorText(rc);
        return Search::UNDECIDED;
    }

private:
    Pcre2CodePtr code_;
    Pcre2MatchContextPtr limits_;
};

const IdentitySwitchPattern& identitySwitchPattern() {
    static const IdentitySwitchPattern pattern;
    return pattern;
}

}  // namespace

std::optional<std::string> CommandBoundary::check(std::string_view toolName, ToolCommand kind, const Json& arguments,
                                                  const InteractiveShellLookup& isInteractiveShell) {
    if (auto refusal = checkStructure(toolName, kind, arguments, isInteractiveShell)) return refusal;
    // The identity switch expect_su makes is the tracked one.
    if (kind == ToolCommand::TRACKED_SU) return std::nullopt;
    std::optional<std::string> command = commandOf(kind, arguments);
    if (!command) return std::nullopt;
    std::string why;
    switch (identitySwitchPattern().search(collapseWhiteSpace(*command), why)) {
        case Search::FOUND:
            return text(toolName,
                        " cannot switch user identity while command mediation is active; use expect_su so the "
                        "identity change is tracked.");
        case Search::UNDECIDED:
            // Fail closed: a command the search could not finish is one nobody has checked. The
            // command may hold secrets, so only its length is logged.
            Log::warn("Identity-switch check of a {} command of {} bytes stopped: {}", toolName, command->size(), why);
            return text(toolName,
                        " command is too complex to check for a user identity switch and is not permitted while "
                        "command mediation is active.");
        case Search::NOT_FOUND:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> CommandBoundary::checkStructure(std::string_view toolName, ToolCommand kind,
                                                           const Json& arguments,
                                                           const InteractiveShellLookup& isInteractiveShell) {
    if (kind == ToolCommand::EXEC) {
        const Json* command = argument(arguments, "command");
        if (auto refusal = requireString(toolName, command)) return refusal;
        return checkCommand(toolName, command ? stringValue(*command) : std::nullopt, true);
    }
    if (kind == ToolCommand::SHELL_START) {
        const Json* command = argument(arguments, "command");
        if (auto refusal = requireString(toolName, command)) return refusal;
        if (command == nullptr || isBlank(command->get_ref<const std::string&>())) return std::nullopt;
        return checkCommand(toolName, stringValue(*command), true);
    }
    if (kind == ToolCommand::SHELL_INPUT) {
        const Json* shellHandle = argument(arguments, "shellHandle");
        if (isInteractiveShell(shellHandle ? stringValue(*shellHandle) : std::nullopt)) {
            return "shell_write to an interactive shell is not permitted while command mediation is active; open an "
                   "ExpectShell with expect_open and use the expect_execute tools.";
        }
        if (const Json* appendNewline = argument(arguments, "appendNewline")) {
            // The handler reads a non-boolean through its text form ("false", 0, null all mean
            // false), so only a real boolean says what it will do.
            if (!appendNewline->is_boolean())
                return "shell_write requires appendNewline to be a JSON boolean while command mediation is active.";
            if (!appendNewline->get<bool>())
                return "shell_write requires appendNewline=true while command mediation is active.";
        }
        const Json* data = argument(arguments, "data");
        if (auto refusal = requireString(toolName, data)) return refusal;
        return checkCommand(toolName, data ? stringValue(*data) : std::nullopt, false);
    }
    if (kind == ToolCommand::EXPECT || kind == ToolCommand::TRACKED_SU) {
        const Json* cmd = argument(arguments, "cmd");
        if (auto refusal = requireString(toolName, cmd)) return refusal;
        return checkCommand(toolName, cmd ? stringValue(*cmd) : std::nullopt, false);
    }
    return std::nullopt;
}

std::optional<std::string> CommandBoundary::checkCommand(std::string_view toolName,
                                                         const std::optional<std::string>& command,
                                                         bool allowLineFeeds) {
    if (!command) return std::nullopt;
    const std::string& s = *command;
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t c = 0;
        std::size_t length = decodeUtf8(s, pos, c);
        // Bytes that are not UTF-8 name no characters the rules could judge.
        if (length == 0) return text(toolName, " command is not valid UTF-8 and is not permitted.");
        pos += length;
        if (c == U'\t') continue;
        if (c == U'\n' && allowLineFeeds) continue;
        if (c == U'\n' || c == U'\r')
            return text(toolName, " command must be a single line while command mediation is active.");
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return text(toolName, " command contains a control character (U+" + hex4(c) + ") and is not permitted.");
    }
    for (std::string_view marker : RESERVED_MARKERS) {
        if (s.find(marker) != std::string::npos)
            return text(toolName, " command contains a reserved shell completion marker and is not permitted.");
    }
    return std::nullopt;
}

std::optional<std::string_view> CommandBoundary::commandArgumentOf(ToolCommand command) {
    switch (command) {
        case ToolCommand::EXEC:
        case ToolCommand::SHELL_START:
            return "command";
        case ToolCommand::SHELL_INPUT:
            return "data";
        case ToolCommand::EXPECT:
        case ToolCommand::TRACKED_SU:
            return "cmd";
        case ToolCommand::NONE:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> CommandBoundary::commandOf(ToolCommand command, const Json& arguments) {
    std::optional<std::string_view> key = commandArgumentOf(command);
    if (!key) return std::nullopt;
    const Json* value = argument(arguments, *key);
    return value ? stringValue(*value) : std::nullopt;
}

std::optional<std::string> CommandBoundary::stringValue(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

}  // namespace mcp::support
