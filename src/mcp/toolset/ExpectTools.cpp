// The expect-shell tools: an expect shell built over a registered shell, commands run through it
// to their end marker, su and sudo, its settings, and its exit. Arguments are read and handles
// looked up before anything runs; only failures of the operation itself come back under the
// tool's "<tool> failed: " prefix.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/SshClient.h"
#include "client/shell/ExpectShell.h"
#include "client/shell/ShellDefaultMatcher.h"
#include "client/shell/ShellInputStream.h"
#include "client/shell/ShellProcess.h"
#include "common/logger/ExceptionText.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/ShellTools.h"
#include "mcp/toolset/ToolCall.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace mcp::toolset {
namespace {

using client::shell::ExpectShell;
using client::shell::ShellDefaultMatcher;
using client::shell::ShellProcess;
using support::HandleRegistry;
using Helpers = McpToolsetHelpers;

constexpr std::string_view UNKNOWN = "Unknown expectShellHandle: ";
constexpr std::string_view UNKNOWN_OR_CLOSED = "Unknown or closed expectShellHandle: ";

std::string requiredText(const Json& arguments, const std::string& name) {
    return *Helpers::stringArg(arguments, name, true);
}

bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

std::string trimmed(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The handler-failure form: the prefix and the failure's message ("null" when it has none).
CallToolResult failed(std::string_view prefix, const std::exception& failure) {
    std::string message = failure.what();
    if (message.empty()) message = "null";
    return Helpers::error(std::string(prefix) + message);
}

// The expect shell keeps a character set under the name it was given; the tools hand back the
// standard name of the common ones, so "utf8" reads back as "UTF-8". Other names pass unchanged
// (the character-set lookup judges them).
std::string canonicalCharset(std::string_view name) {
    struct Alias {
        std::string_view canonical;
        std::array<std::string_view, 4> spellings;
    };
    static constexpr Alias ALIASES[] = {
        {"UTF-8", {"UTF-8", "UTF8", "UTF_8"}},
        {"UTF-16", {"UTF-16", "UTF16", "UTF_16"}},
        {"UTF-16BE", {"UTF-16BE", "UTF16BE", "UTF_16BE"}},
        {"UTF-16LE", {"UTF-16LE", "UTF16LE", "UTF_16LE"}},
        {"UTF-32", {"UTF-32", "UTF32", "UTF_32"}},
        {"US-ASCII", {"US-ASCII", "ASCII", "US_ASCII", "USASCII"}},
        {"ISO-8859-1", {"ISO-8859-1", "ISO8859-1", "ISO_8859_1", "LATIN1"}},
        {"ISO-8859-15", {"ISO-8859-15", "ISO8859-15", "ISO_8859_15", "LATIN9"}},
        {"windows-1252", {"WINDOWS-1252", "CP1252"}},
    };
    const std::string key = upper(std::string(name));
    for (const Alias& alias : ALIASES)
        for (std::string_view spelling : alias.spellings)
            if (!spelling.empty() && key == spelling) return std::string(alias.canonical);
    return std::string(name);
}

// Remote output is bytes in the expect shell's character set; results carry UTF-8 text.
std::string outputText(const ExpectShell& shell, const std::string& output) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(output.data());
    return platform::decodeCharset({bytes, output.size()}, shell.getCharacterEncoding());
}

// A profile by its constant's name, whatever the letter case and surrounding white space.
std::optional<ExpectShell::OS> parseExpectShellOs(std::string_view text) {
    const std::string name = upper(trimmed(text));
    for (ExpectShell::OS os : ExpectShell::values())
        if (ExpectShell::name(os) == name) return os;
    return std::nullopt;
}

// The command result map of one finished command, its output read in the shell's character set.
Json expectProcessPayload(const std::string& expectShellId, const ExpectShell& shell, ShellProcess& process) {
    Json map = shellProcessPayload(expectShellId, process);
    map["output"] = outputText(shell, process.getCommandOutput());
    return map;
}

// Whether the command line calls sudo itself: the word at the start of a command (the line's
// start, or after ; & | ( or a backquote).
bool callsSudo(std::string_view command) {
    static constexpr std::string_view WORD = "sudo";
    for (std::size_t at = command.find(WORD); at != std::string_view::npos; at = command.find(WORD, at + 1)) {
        const std::size_t end = at + WORD.size();
        if (end < command.size() && !std::isspace(static_cast<unsigned char>(command[end])) &&
            std::string_view(";&|)`").find(command[end]) == std::string_view::npos)
            continue;
        std::size_t before = at;
        while (before > 0 && std::isspace(static_cast<unsigned char>(command[before - 1])))
            --before;
        if (before == 0 || std::string_view(";&|(`").find(command[before - 1]) != std::string_view::npos) return true;
    }
    return false;
}

// sudo's own words when it ran nothing: a failed command whose output holds a line that sudo
// prints on refusing ("sudo: ...", "<user> is not in the sudoers file.", "Sorry, user ...").
std::optional<std::string> sudoRefusal(const std::string& output, std::int32_t exitCode) {
    if (exitCode == 0) return std::nullopt;
    std::string refusal;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = trimmed(std::string_view(output).substr(start, end - start));
        if (line.starts_with("sudo: ") || line.starts_with("Sorry, user ") ||
            line.find(" is not in the sudoers file") != std::string::npos) {
            if (!refusal.empty()) refusal += '\n';
            refusal += line;
        }
        start = end + 1;
    }
    if (refusal.empty()) return std::nullopt;
    return refusal;
}

Json withHandle(const std::string& expectShellId, const char* key, Json value) {
    Json map = Json::object();
    map["expectShellHandle"] = expectShellId;
    map[key] = std::move(value);
    return map;
}

// A command that outlives its call's cancellation would hold the expect shell's reads for good:
// the cancellation closes the expect shell and its shell (or, before there is an expect shell,
// the shell), which ends every wait on them. The handle is remembered as closed so, and the next
// call on it says why it is gone.
HandleRegistry::CloseCause cancelledCall(const std::string& id) {
    return {"closed because a call on it was cancelled", "closed because a call on " + id + " was cancelled"};
}

[[nodiscard]] framework::Cancellation::Registration closeAtCancellation(HandleRegistry& registry,
                                                                        const std::string& id) {
    return ToolCall::onCancelled([&registry, id] { registry.closeExpectShell(id, cancelledCall(id)); });
}

// The answer for a handle the registry no longer holds: the tool's "unknown" text, or how it
// was closed when the registry still remembers ("expectShellHandle <id> was closed because a
// call on it was cancelled.").
CallToolResult absent(HandleRegistry& registry, std::string_view argument, std::string_view unknown,
                      const std::string& id) {
    if (std::optional<std::string> closed = registry.closedAs(id))
        return Helpers::error(std::string(argument) + " " + id + " was " + *closed + ".");
    return Helpers::error(std::string(unknown) + id);
}

CallToolResult absentExpectShell(HandleRegistry& registry, std::string_view unknown, const std::string& id) {
    return absent(registry, "expectShellHandle", unknown, id);
}

// What a command needs to tell, once it has returned, whether something closed its expect shell
// under it: the handle and the SSH client the shell runs over, both taken before the command.
struct CommandWatch {
    HandleRegistry& registry;
    std::string id;
    std::shared_ptr<client::SshClient> client;
};

CommandWatch watchCommand(HandleRegistry& registry, const std::string& id) {
    std::shared_ptr<client::SshClient> client;
    if (std::optional<std::string> sshId = registry.sshHandleOf(id)) client = registry.ssh(*sshId);
    return {registry, id, std::move(client)};
}

// What closed the expect shell, its shell or its connection under a command, when anything did.
std::optional<std::string> cutCause(const CommandWatch& watch, const ExpectShell& shell) {
    if (std::optional<std::string> closed = watch.registry.closedAs(watch.id)) return "the expect shell was " + *closed;
    if (std::exception_ptr reason = watch.client ? watch.client->disconnectReason() : nullptr)
        return "the SSH connection ended: " + common::logger::exceptionMessage(reason);
    if (watch.client && !watch.client->isConnected()) return std::string("the SSH connection ended");
    if (shell.isClosed()) return std::string("the expect shell was closed");
    return std::nullopt;
}

std::string cutOffText(std::string_view tool, const std::string& why) {
    return std::string(tool) + " cut off before the command ended: " + why + ".";
}

// A command that ended without its exit code because something closed it under it answers as
// cut off, with its output so far; none when it ran to its end.
std::optional<CallToolResult> cutOff(std::string_view tool, const CommandWatch& watch, const ExpectShell& shell,
                                     const ShellProcess& process) {
    if (process.getExitCode() != client::shell::ShellInputStream::EXIT_CODE_UNKNOWN) return std::nullopt;
    std::optional<std::string> why = cutCause(watch, shell);
    if (!why) return std::nullopt;
    std::string text = cutOffText(tool, *why);
    const std::string output = trimmed(outputText(shell, process.getCommandOutput()));
    if (!output.empty()) text += "\noutput so far:\n" + output;
    return Helpers::error(text);
}

// A command that failed because its handle was closed under it (a shutdown interrupts the calls
// it has cut off) says so; any other failure takes the tool's failure form.
CallToolResult failedOrCutOff(std::string_view prefix, std::string_view tool, const CommandWatch& watch,
                              const std::exception& failure) {
    if (std::optional<std::string> closed = watch.registry.closedAs(watch.id))
        return Helpers::error(cutOffText(tool, "the expect shell was " + *closed));
    return failed(prefix, failure);
}

// ---- expect_open

CallToolResult expectShellOpen(const Json& arguments, HandleRegistry& registry) {
    const std::string shellId = requiredText(arguments, "shellHandle");
    const std::shared_ptr<client::SessionChannelNG> session = registry.shell(shellId);
    if (!session) return absent(registry, "shellHandle", "Unknown or closed shellHandle: ", shellId);
    const auto stop =
        ToolCall::onCancelled([&registry, shellId] { registry.closeShell(shellId, cancelledCall(shellId)); });
    try {
        // Below 1 means one second; above, only what milliseconds in 32 bits can hold.
        const std::int64_t seconds = std::max<std::int32_t>(
            Helpers::intArgInRange(arguments, "startupTimeoutSeconds", 30, INT32_MIN, INT32_MAX / 1000), 1);
        const bool detectSettings = Helpers::boolArg(arguments, "detectSettings", true);
        ExpectShell::ExpectShellBuilder builder;
        builder.withSession(session).withStartupTimeout(seconds * 1000).withDetectSettings(detectSettings);
        if (std::optional<std::string> osText = Helpers::stringArg(arguments, "os", false);
            osText && !isBlank(*osText)) {
            std::optional<ExpectShell::OS> os = parseExpectShellOs(*osText);
            if (!os) return Helpers::error("Invalid os value for expect_open: " + *osText);
            builder.withOS(*os);
        }
        if (std::optional<std::string> encoding = Helpers::stringArg(arguments, "encoding", false);
            encoding && !isBlank(*encoding))
            builder.withEncoding(canonicalCharset(*encoding));
        if (std::optional<std::string> prompt = Helpers::stringArg(arguments, "passwordPrompt", false))
            builder.withPasswordPrompt(*prompt);
        if (std::optional<std::string> errorText = Helpers::stringArg(arguments, "passwordErrorText", false))
            builder.withPasswordErrorText(*errorText);
        std::shared_ptr<ExpectShell> shell = builder.build();
        // Building only types the marker test; the probing runs here, within the start-up time-out,
        // so the answer names the detected system and a silent shell fails now rather than at the
        // first command.
        shell->checkStartupFinished();
        const std::string id = registry.registerExpectShell(shell, shellId);
        Json map = Json::object();
        map["expectShellHandle"] = id;
        map["osType"] = shell->getOsType();
        map["osDescription"] = shell->getOsDescription();
        map["shellHandle"] = shellId;
        return Helpers::ok(map);
    } catch (const std::exception& failure) {
        return failed("expect_open failed: ", failure);
    }
}

// ---- Commands

CallToolResult expectShellExecute(const Json& arguments, HandleRegistry& registry) {
    const std::string id = requiredText(arguments, "expectShellHandle");
    const std::string cmd = requiredText(arguments, "cmd");
    const std::shared_ptr<ExpectShell> shell = registry.expectShell(id);
    if (!shell) return absentExpectShell(registry, UNKNOWN, id);
    const CommandWatch watch = watchCommand(registry, id);
    try {
        // What execute runs, keeping the process to tell a command cut off from one that ended.
        const std::shared_ptr<ShellProcess> process = shell->executeCommand(cmd, false, true);
        if (auto cut = cutOff("expect_execute", watch, *shell, *process)) return *cut;
        Json map = Json::object();
        map["executed"] = true;
        map["cmd"] = cmd;
        map["expectShellHandle"] = id;
        return Helpers::ok(map);
    } catch (const std::exception& failure) {
        return failedOrCutOff("expect_execute failed: ", "expect_execute", watch, failure);
    }
}

CallToolResult expectShellExecuteCommand(const Json& arguments, HandleRegistry& registry) {
    const std::string id = requiredText(arguments, "expectShellHandle");
    const std::string cmd = requiredText(arguments, "cmd");
    const bool matchPromptMarker = Helpers::boolArg(arguments, "matchPromptMarker", false);
    const bool consume = Helpers::boolArg(arguments, "consume", true);
    const std::optional<std::string> charset = Helpers::stringArg(arguments, "charset", false);
    if (!consume)
        return Helpers::error(
            "expect_execute_command requires consume=true; asynchronous ShellProcess handles are not retained.");
    const std::shared_ptr<ExpectShell> shell = registry.expectShell(id);
    if (!shell) return absentExpectShell(registry, UNKNOWN_OR_CLOSED, id);
    const auto stop = closeAtCancellation(registry, id);
    const CommandWatch watch = watchCommand(registry, id);
    try {
        std::optional<std::string_view> charsetName;
        if (charset) charsetName = *charset;
        const std::shared_ptr<ShellProcess> process = shell->executeCommand(cmd, matchPromptMarker, true, charsetName);
        if (auto cut = cutOff("expect_execute_command", watch, *shell, *process)) return *cut;
        return Helpers::ok(expectProcessPayload(id, *shell, *process));
    } catch (const std::exception& failure) {
        return failedOrCutOff("expect_execute_command failed: ", "expect_execute_command", watch, failure);
    }
}

CallToolResult expectShellExecuteWithExitCode(const Json& arguments, HandleRegistry& registry) {
    const std::string id = requiredText(arguments, "expectShellHandle");
    const std::string cmd = requiredText(arguments, "cmd");
    const std::shared_ptr<ExpectShell> shell = registry.expectShell(id);
    if (!shell) return absentExpectShell(registry, UNKNOWN, id);
    const auto stop = closeAtCancellation(registry, id);
    const CommandWatch watch = watchCommand(registry, id);
    try {
        const std::shared_ptr<ShellProcess> process = shell->executeCommand(cmd, false, true);
        if (auto cut = cutOff("expect_execute_with_exit_code", watch, *shell, *process)) return *cut;
        const std::int32_t exitCode = process->getExitCode();
        Json map = Json::object();
        map["exitCode"] = exitCode;
        map["cmd"] = cmd;
        map["expectShellHandle"] = id;
        return Helpers::ok(map);
    } catch (const std::exception& failure) {
        return failedOrCutOff("expect_execute_with_exit_code failed: ", "expect_execute_with_exit_code", watch,
                              failure);
    }
}

CallToolResult expectShellExecuteWithOutput(const Json& arguments, HandleRegistry& registry) {
    const std::string id = requiredText(arguments, "expectShellHandle");
    const std::string cmd = requiredText(arguments, "cmd");
    const std::shared_ptr<ExpectShell> shell = registry.expectShell(id);
    if (!shell) return absentExpectShell(registry, UNKNOWN, id);
    const auto stop = closeAtCancellation(registry, id);
    const CommandWatch watch = watchCommand(registry, id);
    try {
        const std::shared_ptr<ShellProcess> process = shell->executeCommand(cmd, false, true);
        if (auto cut = cutOff("expect_execute_with_output", watch, *shell, *process)) return *cut;
        const std::string output = outputText(*shell, process->getCommandOutput());
        Json map = Json::object();
        map["output"] = output;
        map["cmd"] = cmd;
        map["expectShellHandle"] = id;
        return Helpers::ok(map);
    } catch (const std::exception& failure) {
        return failedOrCutOff("expect_execute_with_output failed: ", "expect_execute_with_output", watch, failure);
    }
}

// ---- su and sudo

CallToolResult expectShellSu(const Json& arguments, HandleRegistry& registry) {
    const std::string id = requiredText(arguments, "expectShellHandle");
    const std::string cmd = requiredText(arguments, "cmd");
    const std::optional<std::string> password = Helpers::stringArg(arguments, "password", false);
    const std::optional<std::string> prompt = Helpers::stringArg(arguments, "passwordPrompt", false);
    const std::shared_ptr<ExpectShell> parent = registry.expectShell(id);
    if (!parent) return absentExpectShell(registry, UNKNOWN_OR_CLOSED, id);
    const auto stop = closeAtCancellation(registry, id);
    try {
        std::shared_ptr<ExpectShell> child;
        if (!password)
            child = parent->su(cmd);
        else
            child = parent->su(cmd, *password, prompt ? *prompt : parent->getPasswordPrompt(),
                               std::make_shared<ShellDefaultMatcher>());
        const std::string childId = registry.registerChildExpectShell(child, id, cmd);
        Json map = Json::object();
        map["expectShellHandle"] = id;
        map["osType"] = child->getOsType();
        map["childExpectShellHandle"] = childId;
        map["osDescription"] = child->getOsDescription();
        return Helpers::ok(map);
    } catch (const std::exception& failure) {
        return failed("expect_su failed: ", failure);
    }
}

CallToolResult expectShellSudo(const Json& arguments, HandleRegistry& registry) {
    const std::string id = requiredText(arguments, "expectShellHandle");
    const std::string cmd = requiredText(arguments, "cmd");
    const std::optional<std::string> password = Helpers::stringArg(arguments, "password", false);
    const std::optional<std::string> prompt = Helpers::stringArg(arguments, "promptExpression", false);
    const bool waitFor = Helpers::boolArg(arguments, "waitFor", true);
    if (!waitFor)
        return Helpers::error("expect_sudo requires waitFor=true so the shell is left ready for the next command.");
    const std::shared_ptr<ExpectShell> shell = registry.expectShell(id);
    if (!shell) return absentExpectShell(registry, UNKNOWN_OR_CLOSED, id);
    // A command that never calls sudo would run unelevated and read as done. It is not wrapped in
    // a sudo of ours either: the command checks judged the text as sent, and "sudo sh -c 'bash'"
    // is a root shell they would have refused.
    if (password && !callsSudo(cmd))
        return Helpers::error(
            "expect_sudo failed: cmd does not call sudo, so nothing would run elevated; write "
            "the sudo command itself, for example \"sudo " +
            cmd + "\"");
    const auto stop = closeAtCancellation(registry, id);
    const CommandWatch watch = watchCommand(registry, id);
    try {
        std::shared_ptr<ShellProcess> process;
        if (!password)
            process = shell->sudo(cmd);
        else
            process = shell->sudo(cmd, *password, prompt ? *prompt : shell->getPasswordPrompt(),
                                  std::make_shared<ShellDefaultMatcher>());
        process->waitFor();
        if (auto cut = cutOff("expect_sudo", watch, *shell, *process)) return *cut;
        // A sudo that ran nothing is no success, whatever else the line printed.
        if (auto refusal = sudoRefusal(outputText(*shell, process->getCommandOutput()), process->getExitCode()))
            return Helpers::error("expect_sudo failed: " + *refusal);
        return Helpers::ok(expectProcessPayload(id, *shell, *process));
    } catch (const std::bad_optional_access&) {
        // The stored-password form: these expect shells never hold one, and nothing was typed.
        return Helpers::error("expect_sudo failed: No value present");
    } catch (const std::exception& failure) {
        return failedOrCutOff("expect_sudo failed: ", "expect_sudo", watch, failure);
    }
}

// ---- Settings and ending

CallToolResult expectShellSetCharacterEncoding(const Json& arguments, HandleRegistry& registry) {
    const std::string id = requiredText(arguments, "expectShellHandle");
    const std::string name = requiredText(arguments, "characterEncoding");
    const std::shared_ptr<ExpectShell> shell = registry.expectShell(id);
    if (!shell) return absentExpectShell(registry, UNKNOWN, id);
    try {
        shell->setCharacterEncoding(canonicalCharset(name));
        return Helpers::ok(withHandle(id, "characterEncoding", shell->getCharacterEncoding()));
    } catch (const std::exception& failure) {
        return failed("expect_set_character_encoding failed: ", failure);
    }
}

CallToolResult expectShellSetShellInitTimeout(const Json& arguments) {
    if (Helpers::intArg(arguments, "timeoutMs", -1) < 0)
        return Helpers::error("expect_set_shell_init_timeout requires timeoutMs >= 0");
    return Helpers::error(
        "The legacy process-global ExpectShell init timeout is disabled. Use startupTimeoutSeconds on expect_open for "
        "each shell.");
}

CallToolResult expectShellExit(const Json& arguments, HandleRegistry& registry) {
    const std::string id = requiredText(arguments, "expectShellHandle");
    const std::shared_ptr<ExpectShell> shell = registry.expectShell(id);
    if (!shell) return absentExpectShell(registry, UNKNOWN, id);
    try {
        shell->exit();
        // Also closes the shell it runs in, with every other expect shell there; whether each of
        // those closed cleanly does not change that this one has ended.
        registry.closeExpectShell(id);
        Json map = Json::object();
        map["expectShellHandle"] = id;
        map["closed"] = true;
        return Helpers::ok(map);
    } catch (const std::exception& failure) {
        return failed("expect_exit failed: ", failure);
    }
}

// ---- Getters: a lookup and one value; failures leave the handler.

struct Getter {
    const char* tool;
    const char* key;
    Json (*read)(const ExpectShell& shell);
};

constexpr Getter GETTERS[] = {
    {"expect_get_character_encoding", "characterEncoding",
     [](const ExpectShell& s) { return Json(s.getCharacterEncoding()); }},
    {"expect_get_newline", "newline", [](const ExpectShell& s) { return Json(s.getNewline()); }},
    {"expect_get_num_commands_executed", "numCommandsExecuted",
     [](const ExpectShell& s) { return Json(s.getCommandCount()); }},
    {"expect_get_os_description", "osDescription", [](const ExpectShell& s) { return Json(s.getOsDescription()); }},
    {"expect_get_os_type", "osType", [](const ExpectShell& s) { return Json(s.getOsType()); }},
    {"expect_in_startup", "inStartup", [](const ExpectShell& s) { return Json(s.inStartup()); }},
    {"expect_is_closed", "closed", [](const ExpectShell& s) { return Json(s.isClosed()); }},
};

ToolHandler getterHandler(std::string_view tool) {
    const Getter* found =
        std::find_if(std::begin(GETTERS), std::end(GETTERS), [&](const Getter& getter) { return getter.tool == tool; });
    if (found == std::end(GETTERS)) throw platform::IllegalArgumentException("No getter for " + std::string(tool));
    const Getter getter = *found;
    return [getter](const Json& arguments, HandleRegistry& registry) {
        const std::string id = requiredText(arguments, "expectShellHandle");
        const std::shared_ptr<ExpectShell> shell = registry.expectShell(id);
        if (!shell) return absentExpectShell(registry, UNKNOWN, id);
        return Helpers::ok(withHandle(id, getter.key, getter.read(*shell)));
    };
}

}  // namespace

namespace {

// The defaults in the schemas are what agents are shown; the handlers apply their own to a
// missing value.

constexpr std::string_view EXPECT_OPEN_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("shellHandle":{"type":"string"},)"
                                                R"("os":{"type":"string"},)"
                                                R"("startupTimeoutSeconds":{"type":"integer","default":30},)"
                                                R"("detectSettings":{"type":"boolean","default":true},)"
                                                R"("encoding":{"type":"string"},)"
                                                R"("passwordPrompt":{"type":"string"},)"
                                                R"("passwordErrorText":{"type":"string"}},)"
                                                R"("required":["shellHandle"]})";

constexpr std::string_view EXPECT_HANDLE_SCHEMA =
    R"({"type":"object","properties":{"expectShellHandle":{"type":"string"}},"required":["expectShellHandle"]})";

constexpr std::string_view EXPECT_SET_CHARACTER_ENCODING_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("expectShellHandle":{"type":"string"},)"
    R"("characterEncoding":{"type":"string"}},)"
    R"("required":["expectShellHandle","characterEncoding"]})";

constexpr std::string_view EXPECT_SET_SHELL_INIT_TIMEOUT_SCHEMA =
    R"({"type":"object","properties":{"timeoutMs":{"type":"integer"}},"required":["timeoutMs"]})";

constexpr std::string_view EXPECT_SU_SCHEMA = R"({"type":"object","properties":{)"
                                              R"("expectShellHandle":{"type":"string"},)"
                                              R"("cmd":{"type":"string"},)"
                                              R"("password":{"type":"string"},)"
                                              R"("passwordPrompt":{"type":"string"}},)"
                                              R"("required":["expectShellHandle","cmd"]})";

constexpr std::string_view EXPECT_SUDO_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("expectShellHandle":{"type":"string"},)"
                                                R"("cmd":{"type":"string"},)"
                                                R"("password":{"type":"string"},)"
                                                R"("promptExpression":{"type":"string"},)"
                                                R"("waitFor":{"type":"boolean","default":true}},)"
                                                R"("required":["expectShellHandle","cmd"]})";

constexpr std::string_view EXPECT_COMMAND_SCHEMA = R"({"type":"object","properties":{)"
                                                   R"("expectShellHandle":{"type":"string"},)"
                                                   R"("cmd":{"type":"string"}},)"
                                                   R"("required":["expectShellHandle","cmd"]})";

constexpr std::string_view EXPECT_EXECUTE_COMMAND_SCHEMA = R"({"type":"object","properties":{)"
                                                           R"("expectShellHandle":{"type":"string"},)"
                                                           R"("cmd":{"type":"string"},)"
                                                           R"("matchPromptMarker":{"type":"boolean","default":false},)"
                                                           R"("consume":{"type":"boolean","default":true},)"
                                                           R"("charset":{"type":"string"}},)"
                                                           R"("required":["expectShellHandle","cmd"]})";

}  // namespace

void addExpectTools(ToolDeclarations& tools) {
    using support::HandleKind;
    using support::ToolCommand;
    using support::ToolProperties;
    const ToolDeclaration declared[] = {
        {"expect_open", "Create an ExpectShell from an existing shell handle and return an expectShellHandle.",
         EXPECT_OPEN_SCHEMA, ToolProperties{.handle = HandleKind::SHELL}, expectShellOpen},
        {"expect_close", "Close an expectShellHandle.", EXPECT_HANDLE_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL},
         closeHandler("expectShellHandle", "expectshell", &HandleRegistry::closeExpectShell)},
        {"expect_get_character_encoding", "Get the configured character encoding for an expect shell.",
         EXPECT_HANDLE_SCHEMA, ToolProperties{.handle = HandleKind::EXPECT_SHELL},
         getterHandler("expect_get_character_encoding")},
        {"expect_set_character_encoding", "Set the character encoding for an expect shell.",
         EXPECT_SET_CHARACTER_ENCODING_SCHEMA, ToolProperties{.handle = HandleKind::EXPECT_SHELL},
         expectShellSetCharacterEncoding},
        {"expect_set_shell_init_timeout", "Set the global ExpectShell shell-init timeout (legacy static setting).",
         EXPECT_SET_SHELL_INIT_TIMEOUT_SCHEMA, ToolProperties{},
         [](const Json& arguments, HandleRegistry&) { return expectShellSetShellInitTimeout(arguments); }},
        {"expect_in_startup", "Check whether the expect shell is still in startup detection mode.",
         EXPECT_HANDLE_SCHEMA, ToolProperties{.handle = HandleKind::EXPECT_SHELL}, getterHandler("expect_in_startup")},
        {"expect_su", "Run su and return a child expectShellHandle when successful.", EXPECT_SU_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL, .command = ToolCommand::TRACKED_SU}, expectShellSu},
        {"expect_sudo", "Run sudo and return process status, output, and exit code.", EXPECT_SUDO_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL, .command = ToolCommand::EXPECT}, expectShellSudo},
        {"expect_is_closed", "Check whether an expect shell has been closed.", EXPECT_HANDLE_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL}, getterHandler("expect_is_closed")},
        {"expect_exit", "Exit the current shell and close the expect shell handle.", EXPECT_HANDLE_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL}, expectShellExit},
        {"expect_get_newline", "Get the newline sequence used by the remote shell OS profile.", EXPECT_HANDLE_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL}, getterHandler("expect_get_newline")},
        {"expect_execute_with_output", "Execute a command and return command output.", EXPECT_COMMAND_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL, .command = ToolCommand::EXPECT},
         expectShellExecuteWithOutput},
        {"expect_execute_with_exit_code", "Execute a command and return its exit code.", EXPECT_COMMAND_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL, .command = ToolCommand::EXPECT},
         expectShellExecuteWithExitCode},
        {"expect_execute", "Execute a command without returning output.", EXPECT_COMMAND_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL, .command = ToolCommand::EXPECT}, expectShellExecute},
        {"expect_execute_command", "Execute a command with advanced options and return process status.",
         EXPECT_EXECUTE_COMMAND_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL, .command = ToolCommand::EXPECT}, expectShellExecuteCommand},
        {"expect_get_num_commands_executed", "Get the number of commands executed through this expect shell.",
         EXPECT_HANDLE_SCHEMA, ToolProperties{.handle = HandleKind::EXPECT_SHELL},
         getterHandler("expect_get_num_commands_executed")},
        {"expect_get_os_type", "Get the legacy OS type code detected by expect shell.", EXPECT_HANDLE_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL}, getterHandler("expect_get_os_type")},
        {"expect_get_os_description", "Get the detected OS description for this expect shell.", EXPECT_HANDLE_SCHEMA,
         ToolProperties{.handle = HandleKind::EXPECT_SHELL}, getterHandler("expect_get_os_description")},
    };
    tools.insert(tools.end(), std::begin(declared), std::end(declared));
}

}  // namespace mcp::toolset
