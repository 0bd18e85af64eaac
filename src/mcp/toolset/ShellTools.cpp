// shell_open, shell_write and shell_read: a session channel kept open between calls under a
// "shell-" handle, written to and polled without waiting.
#include "mcp/toolset/ShellTools.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/shell/ShellProcess.h"
#include "common/logger/Log.h"
#include "common/util/Base64.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/ResultBound.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace mcp::toolset {

std::vector<std::uint8_t> readAvailable(brenlow::ssh::ChannelNG::ChannelInputStream& stream, std::int32_t maxBytes) {
    const std::int32_t held = stream.available();
    if (held < 1) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(std::max(maxBytes, 1), held)));
    // Cached bytes come back at once; only a reader racing us could leave fewer.
    const std::int32_t n = stream.read(bytes);
    if (n < 0) return {};
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

std::size_t incompleteUtf8Tail(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const std::uint8_t lead = bytes[n - back];
        if ((lead & 0xC0) == 0x80) continue;
        const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                                   : lead >= 0xE0 && lead <= 0xEF ? 3
                                   : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                  : 0;
        if (length == 0 || back >= length) return 0;
        if (back >= 2) {
            // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
            const std::uint8_t second = bytes[n - back + 1];
            const std::uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
            const std::uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
            if (second < low || second > high) return 0;
        }
        return back;
    }
    return 0;
}

framework::Json shellProcessPayload(const std::string& expectShellHandle, client::shell::ShellProcess& process) {
    framework::Json payload = framework::Json::object();
    payload["expectShellHandle"] = expectShellHandle;
    payload["active"] = process.isActive();
    const std::int32_t exitCode = process.getExitCode();
    payload["exitCode"] = exitCode;
    payload["succeeded"] = exitCode == 0;
    // Valid UTF-8 whatever the command printed; the expect tools read it in the shell's own set.
    payload["output"] = platform::sanitizeUtf8(process.getCommandOutput());
    return payload;
}

namespace {

using common::logger::Log;
using H = McpToolsetHelpers;

// Far beyond any screen, and still a size the server can hold.
constexpr std::int32_t MAX_TERMINAL_CELLS = 65535;

std::string messageOf(const std::exception& e) {
    std::string message = e.what();
    return message.empty() ? "null" : message;
}

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// The start of a character that a text-mode shell_read cut off, held per shell until the next
// read completes it. Entries of channels nobody holds any more are swept on each access.
class Utf8Carries {
public:
    struct Carry {
        std::vector<std::uint8_t> out;
        std::vector<std::uint8_t> err;
    };

    Carry take(const std::string& shellId) {
        std::lock_guard lock(mutex_);
        auto it = carries_.find(shellId);
        if (it == carries_.end()) return {};
        Carry carry = std::move(it->second.carry);
        carries_.erase(it);
        return carry;
    }

    bool holds(const std::string& shellId) {
        std::lock_guard lock(mutex_);
        return carries_.count(shellId) != 0;
    }

    void put(const std::string& shellId, const std::shared_ptr<client::SessionChannelNG>& channel, Carry carry) {
        std::lock_guard lock(mutex_);
        std::erase_if(carries_, [](const auto& entry) { return entry.second.channel.expired(); });
        if (carry.out.empty() && carry.err.empty()) return;
        carries_[shellId] = Entry{channel, std::move(carry)};
    }

private:
    struct Entry {
        std::weak_ptr<client::SessionChannelNG> channel;
        Carry carry;
    };
    std::mutex mutex_;
    std::map<std::string, Entry> carries_;  // guarded by mutex_
};

Utf8Carries& carries() {
    static Utf8Carries instance;
    return instance;
}

// True when the output has no more bytes in it: nothing buffered, and no new ones can come.
bool drained(brenlow::ssh::ChannelNG::ChannelInputStream& stream, const std::vector<std::uint8_t>& carry,
             bool channelClosed) {
    return channelClosed && carry.empty() && stream.available() < 1;
}

// One stream's share of a shell_read: the carried bytes first, then at most maxBytes new ones (at
// least one, so a held-back character always moves on); in text mode a character cut at the end
// goes back into the carry unless no more bytes can follow it.
std::vector<std::uint8_t> takeOutput(brenlow::ssh::ChannelNG::ChannelInputStream& stream, std::int32_t maxBytes,
                                     bool base64, bool channelClosed, std::vector<std::uint8_t>& carry) {
    const std::int64_t limit = std::max<std::int32_t>(maxBytes, 1);
    const auto fresh = static_cast<std::int32_t>(std::max<std::int64_t>(1, limit - std::ssize(carry)));
    std::vector<std::uint8_t> bytes = std::move(carry);
    carry.clear();
    std::vector<std::uint8_t> read = readAvailable(stream, fresh);
    bytes.insert(bytes.end(), read.begin(), read.end());
    if (base64 || drained(stream, carry, channelClosed)) return bytes;
    const std::size_t cut = incompleteUtf8Tail(bytes);
    carry.assign(bytes.end() - static_cast<std::ptrdiff_t>(cut), bytes.end());
    bytes.resize(bytes.size() - cut);
    return bytes;
}

std::string encodeOutput(const std::vector<std::uint8_t>& bytes, bool base64) {
    if (base64) return common::util::Base64::encodeBytes(bytes, true);
    return platform::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

CallToolResult shellOpen(const Json& arguments, support::HandleRegistry& registry) {
    const std::string sshHandle = *H::stringArg(arguments, "sshHandle", true);
    auto client = registry.ssh(sshHandle);
    if (!client) return H::error("Unknown sshHandle: " + sshHandle);
    if (!client->isConnected())
        return H::error("SSH handle is closed or disconnected; open a new SSH connection: " + sshHandle);
    const std::int32_t timeoutMs = H::intArgInRange(arguments, "timeoutMs", 30000, 1, INT32_MAX);
    const bool pty = H::boolArg(arguments, "pty", true);
    const std::string term = H::defaultString(H::stringArg(arguments, "term", false), "xterm");
    // Sent as unsigned 32-bit numbers: a negative one would arrive as four billion columns.
    const std::int32_t cols = H::intArgInRange(arguments, "cols", 120, 0, MAX_TERMINAL_CELLS);
    const std::int32_t rows = H::intArgInRange(arguments, "rows", 40, 0, MAX_TERMINAL_CELLS);
    const std::optional<std::string> command = H::stringArg(arguments, "command", false);
    const bool interactive = !command || isBlank(*command);

    std::shared_ptr<client::SessionChannelNG> channel;
    // A refused or failed open must not leave the channel behind.
    const auto closeChannel = [&channel] {
        if (!channel) return;
        try {
            channel->close();
        } catch (const std::exception& e) {
            // The answer is already a failure; the close's own failure is only noted.
            Log::debug("Closing a shell channel that did not start failed: {}", e.what());
        }
    };
    try {
        channel = client->openSessionChannel(timeoutMs);
        if (pty) {
            auto allocated = channel->allocatePseudoTerminal(term, cols, rows);
            allocated->waitFor(timeoutMs);
            if (!allocated->isDone() || !allocated->isSuccess()) {
                closeChannel();
                return H::error("PTY request failed.");
            }
        }
        auto started = interactive ? channel->startShell() : channel->executeCommand(*command);
        started->waitFor(timeoutMs);
        if (!started->isDone() || !started->isSuccess()) {
            closeChannel();
            return H::error("Shell/exec start request failed.");
        }
        const std::string shellHandle = registry.registerShell(channel, sshHandle, interactive);
        Json result = Json::object();
        result["shellHandle"] = shellHandle;
        result["sshHandle"] = sshHandle;
        result["mode"] = interactive ? "shell" : "exec";
        return H::ok(result);
    } catch (const std::exception& e) {
        closeChannel();
        return H::error("shell_open failed: " + messageOf(e));
    }
}

CallToolResult shellWrite(const Json& arguments, support::HandleRegistry& registry) {
    const std::string shellHandle = *H::stringArg(arguments, "shellHandle", true);
    // White space is data here: an agent must be able to press Enter on its own.
    const std::optional<std::string> data = H::stringArg(arguments, "data", false);
    if (!data) throw platform::IllegalArgumentException("Missing required argument: data");
    const bool appendNewline = H::boolArg(arguments, "appendNewline", true);

    // Not the dropping lookup: output the shell left behind must stay readable.
    auto channel = registry.shellEvenIfClosed(shellHandle);
    if (!channel) return H::error("Unknown shellHandle: " + shellHandle);
    try {
        if (channel->isClosed()) {
            auto out = channel->getInputStream();
            auto err = channel->getStderrInputStream();
            if (out->available() < 1 && err->available() < 1 && !carries().holds(shellHandle)) {
                registry.shell(shellHandle);  // closed and read out: drop it
                return H::error("Unknown shellHandle: " + shellHandle);
            }
        }
        std::vector<std::uint8_t> bytes(data->begin(), data->end());
        if (appendNewline) bytes.push_back('\n');
        auto out = channel->getOutputStream();
        if (!bytes.empty()) out->write(bytes);
        out->flush();
        Json result = Json::object();
        result["shellHandle"] = shellHandle;
        result["bytesWritten"] = bytes.size();
        return H::ok(result);
    } catch (const std::exception& e) {
        return H::error("shell_write failed: " + messageOf(e));
    }
}

CallToolResult shellRead(const Json& arguments, support::HandleRegistry& registry) {
    const std::string shellHandle = *H::stringArg(arguments, "shellHandle", true);
    const std::int32_t maxBytes = H::intArg(arguments, "maxBytes", 8192);
    const bool base64 = H::boolArg(arguments, "base64", false);

    // Not the dropping lookup: a shell whose channel has closed still holds its last output.
    auto channel = registry.shellEvenIfClosed(shellHandle);
    if (!channel) return H::error("Unknown shellHandle: " + shellHandle);
    try {
        // Taken first: the close is delivered after every byte sent before it, so once it is
        // seen here both streams already hold all there will ever be.
        const bool closed = channel->isClosed();
        auto out = channel->getInputStream();
        auto err = channel->getStderrInputStream();
        Utf8Carries::Carry carry = carries().take(shellHandle);
        std::vector<std::uint8_t> stdoutBytes = takeOutput(*out, maxBytes, base64, closed, carry.out);
        std::vector<std::uint8_t> stderrBytes = takeOutput(*err, maxBytes, base64, closed, carry.err);

        Json result = Json::object();
        result["shellHandle"] = shellHandle;
        result["stdoutBytes"] = 0;
        result["stderrBytes"] = 0;
        result["stdout"] = "";
        result["stderr"] = "";
        result["encoding"] = base64 ? "base64" : "utf-8";
        // What one answer cannot carry waits in the carry for the next read, so nothing is cut.
        const std::size_t budget = ResultBound::budgetFor(result, 2);
        for (auto [bytes, held] : {std::pair{&stdoutBytes, &carry.out}, std::pair{&stderrBytes, &carry.err}}) {
            const std::size_t fits = ResultBound::fittingPrefix(*bytes, base64, budget);
            if (fits >= bytes->size()) continue;
            held->insert(held->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(fits), bytes->end());
            bytes->resize(fits);
        }
        const bool finished = drained(*out, carry.out, closed) && drained(*err, carry.err, closed);
        carries().put(shellHandle, channel, std::move(carry));
        result["stdoutBytes"] = stdoutBytes.size();
        result["stderrBytes"] = stderrBytes.size();
        result["stdout"] = encodeOutput(stdoutBytes, base64);
        result["stderr"] = encodeOutput(stderrBytes, base64);
        if (finished) {
            result["closed"] = true;
            const std::int32_t exitCode = channel->getExitCode();
            if (exitCode != client::AbstractSessionChannel::EXIT_CODE_NOT_RECEIVED) result["exitCode"] = exitCode;
            registry.shell(shellHandle);  // closed and read out: this lookup drops it
        }
        return H::ok(result);
    } catch (const std::exception& e) {
        return H::error("shell_read failed: " + messageOf(e));
    }
}

}  // namespace

namespace {

// The defaults in the schemas are what agents are shown; the handlers apply their own to a
// missing value.

constexpr std::string_view SHELL_OPEN_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("sshHandle":{"type":"string"},)"
                                               R"("pty":{"type":"boolean","default":true},)"
                                               R"("term":{"type":"string","default":"xterm"},)"
                                               R"("cols":{"type":"integer","default":120},)"
                                               R"("rows":{"type":"integer","default":40},)"
                                               R"("command":{"type":"string"},)"
                                               R"("timeoutMs":{"type":"integer","default":30000}},)"
                                               R"("required":["sshHandle"]})";

constexpr std::string_view SHELL_WRITE_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("shellHandle":{"type":"string"},)"
                                                R"("data":{"type":"string"},)"
                                                R"("appendNewline":{"type":"boolean","default":true}},)"
                                                R"("required":["shellHandle","data"]})";

constexpr std::string_view SHELL_READ_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("shellHandle":{"type":"string"},)"
                                               R"("maxBytes":{"type":"integer","default":8192},)"
                                               R"("base64":{"type":"boolean","default":false}},)"
                                               R"("required":["shellHandle"]})";

constexpr std::string_view SHELL_CLOSE_SCHEMA =
    R"({"type":"object","properties":{"shellHandle":{"type":"string"}},"required":["shellHandle"]})";

}  // namespace

void addShellTools(ToolDeclarations& tools) {
    using support::HandleKind;
    using support::ToolCommand;
    using support::ToolProperties;
    const ToolDeclaration declared[] = {
        {"shell_open",
         "Open an interactive shell or legacy exec channel on an SSH connection. Use ssh_exec for a single "
         "stateless command.",
         SHELL_OPEN_SCHEMA, ToolProperties{.handle = HandleKind::SSH, .command = ToolCommand::SHELL_START}, shellOpen},
        {"shell_write", "Write data to an open shell handle.", SHELL_WRITE_SCHEMA,
         ToolProperties{.handle = HandleKind::SHELL, .command = ToolCommand::SHELL_INPUT}, shellWrite},
        {"shell_read", "Read available stdout/stderr bytes from a shell handle.", SHELL_READ_SCHEMA,
         ToolProperties{.handle = HandleKind::SHELL}, shellRead},
        {"shell_close", "Close a shell handle.", SHELL_CLOSE_SCHEMA, ToolProperties{.handle = HandleKind::SHELL},
         closeHandler("shellHandle", "shell", &support::HandleRegistry::closeShell,
                      {"closed by shell_close", "closed by shell_close on its shell"})},
    };
    tools.insert(tools.end(), std::begin(declared), std::end(declared));
}

}  // namespace mcp::toolset
