#include "client/shell/StartupInputStream.h"

#include <cctype>

#include "client/shell/ShellProcess.h"
#include "client/shell/ShellTimeoutException.h"
#include "common/logger/Log.h"
#include "common/ssh/SshIOException.h"
#include "platform/Properties.h"

namespace client::shell {

using common::logger::Log;

namespace {

constexpr std::string_view MARKER = ExpectShell::BEGIN_MARKER;
// Reason code of a channel read that timed out and may be retried.
constexpr int READ_TIMEOUT_REASON = 21;

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

ExpectShell::StartupInputStream::StartupInputStream(ExpectShell& shell, OS os, bool detectSettings,
                                                    std::shared_ptr<ShellByteSource> in,
                                                    std::shared_ptr<ShellChannel> out)
    : shell_(shell),
      buffered_(std::make_shared<BufferedShellInput>(std::move(in), BufferedShellInput::DEFAULT_SIZE)),
      out_(std::move(out)),
      created_(shell.getClock().monotonicMillis()),
      os_(os),
      detectSettings_(detectSettings),
      active_(detectSettings) {
    if (detectSettings_) {
        const auto test = markerTest(os_, shell.hasTerminal());
        Log::debug("Performing marker test: {}", test);
        out_->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(test.data()), test.size()));
    }
}

std::string ExpectShell::StartupInputStream::markerTest(OS os, bool terminal) {
    // Each test spells the marker in two pieces that the remote side joins, so the echo of the
    // typed test never holds it.
    const std::string w(echoCommand(os));
    const std::string v(exitCodeVariable(os));
    const std::string n(lineEnding(os, terminal));
    switch (os) {
        case OS::WINDOWS:
            return w + " ---BEG^IN---&& " + w + " " + v + n;
        case OS::OPENVMS:
            return std::string(pipeCommand(os)) + " " + w + " \"---BEG\",\"IN---\" && " + w + " " + v + n;
        case OS::POWERSHELL:
            return "echo \"---BEG$()IN---\"; echo \"" + v + "\"" + n;
        default:
            return "echo \"---BEG\"\"IN---\"; echo \"" + v + "\"" + n;
    }
}

ReadDeadline ExpectShell::StartupInputStream::deadline() const {
    return ReadDeadline(shell_.getClock(), created_ + shell_.getStartupTimeoutMillis());
}

std::int32_t ExpectShell::StartupInputStream::internalRead() {
    for (;;) {
        try {
            const auto b = buffered_->read(deadline());
            if (b == READ_TIMED_OUT) break;
            return b;
        } catch (const common::ssh::SshIOException& e) {
            if (e.getRealException().getReason() != READ_TIMEOUT_REASON) throw;
            if (shell_.getClock().monotonicMillis() - created_ > shell_.getStartupTimeoutMillis()) break;
        }
    }
    throw ShellTimeoutException("The shell did not finish start-up within " +
                                std::to_string(shell_.getStartupTimeoutMillis()) + " ms");
}

std::string ExpectShell::StartupInputStream::internalReadLine() {
    std::string line;
    for (;;) {
        const auto b = internalRead();
        if (b < 0) break;
        line.push_back(static_cast<char>(b));
        if (b == '\n') break;
    }
    return trim(line);
}

std::int32_t ExpectShell::StartupInputStream::read(std::span<std::uint8_t> dest, const ReadDeadline&) {
    if (dest.empty()) return 0;
    const auto b = read();
    if (b < 0) return READ_END_OF_STREAM;
    dest[0] = static_cast<std::uint8_t>(b);
    return 1;
}

std::int32_t ExpectShell::StartupInputStream::read() {
    if (!active_) return READ_END_OF_STREAM;
    buffered_->mark(static_cast<std::int32_t>(MARKER.size()) + 1);
    std::int32_t c = internalRead();
    std::size_t scratch = c >= 0 ? 1 : 0;
    markerPos_ = 0;
    while (c >= 0 && markerPos_ < MARKER.size() && c == static_cast<unsigned char>(MARKER[markerPos_])) {
        if (++markerPos_ == MARKER.size()) break;
        c = internalRead();
        if (c >= 0) ++scratch;
    }
    if (markerPos_ == MARKER.size()) {
        // Start-up output is the remote side's: its size goes to the log, not its text.
        Log::debug("Potentially found test marker [{} characters]", currentLine_.size() + scratch);
        c = internalRead();
        if (c == '\r') {
            Log::debug("Looking good, found CR");
            c = internalRead();
        }
        if (c == '\n') {
            Log::debug("Found test marker");
            detect();
            return READ_END_OF_STREAM;
        }
        Log::debug(
            "Detected echo of test marker command since we did not find LF at end of marker ch={} currentLine={} "
            "characters",
            c, currentLine_.size() + scratch);
    }
    buffered_->reset();
    c = internalRead();
    markerPos_ = 0;
    if (c < 0) return c;
    currentLine_.push_back(static_cast<char>(c));
    static const bool verbose = platform::SystemProperties::getBoolean("tolvane.shell.verbose");
    if (verbose) Log::debug("Shell startup (read): {} characters", currentLine_.size());
    if (c == '\n') {
        Log::debug("Shell startup (read): {} characters", currentLine_.size());
        currentLine_.clear();
    }
    return c;
}

void ExpectShell::StartupInputStream::detect() {
    active_ = false;
    if (!detectSettings_) return;
    Log::debug("Detecting shell settings");
    const auto status = internalReadLine();
    Log::debug("Shell startup (detect): {}", status);
    if (status == "0" && os_ == OS::UNKNOWN) {
        Log::debug("This looks like a *nix type machine, setting EOL to CR only and exit code variable to $?");
        auto process = shell_.executeCommand("uname", false, false);
        std::string text;
        auto& in = process->getInputStream();
        for (;;) {
            const auto b = in.read();
            if (b < 0) break;
            if (b != '\r' && b != '\n') text.push_back(static_cast<char>(b));
        }
        const auto code = process->getExitCode();
        if (code == 0) {
            const auto name = trim(text);
            Log::debug("Remote side reported it is {}", name);
            const auto l = lower(name);
            static const std::pair<std::string_view, OS> rules[] = {
                {"sun", OS::SOLARIS},     {"aix", OS::AIX},       {"darwin", OS::DARWIN}, {"freebsd", OS::FREEBSD},
                {"openbsd", OS::OPENBSD}, {"netbsd", OS::NETBSD}, {"linux", OS::LINUX},   {"hp-ux", OS::HPUX},
            };
            for (const auto& [prefix, os] : rules) {
                if (l.starts_with(prefix)) {
                    os_ = os;
                    break;
                }
            }
        } else if (code == 127) {
            Log::debug("Remote side does not support uname");
        } else {
            Log::debug("uname returned error code {}", code);
        }
    } else if (status != "0" && os_ == OS::UNKNOWN) {
        const std::string probe = "echo ---BEG^IN--- && echo %errorlevel%\r\n";
        out_->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size()));
        bool found = false;
        for (;;) {
            // End of stream ends the fallback: a line is "" only once nothing more comes.
            std::string line;
            bool ended = false;
            for (;;) {
                const auto b = internalRead();
                if (b < 0) {
                    ended = true;
                    break;
                }
                line.push_back(static_cast<char>(b));
                if (b == '\n') break;
            }
            line = trim(line);
            if (line.ends_with(MARKER)) {
                found = true;
                break;
            }
            if (!line.empty()) Log::debug("Shell startup: {} characters", line.size());
            if (ended) break;
        }
        if (found && internalReadLine() == "0") {
            Log::debug("This looks like a Windows machine, setting EOL to CRLF and exit code variable to %errorlevel%");
            os_ = OS::WINDOWS;
        }
    }
    shell_.setOS(os_);
    if (os_ != OS::WINDOWS && os_ != OS::OPENVMS && os_ != OS::POWERSHELL) {
        Log::debug("Setting default sudo prompt");
        shell_.executeCommand("export SUDO_PROMPT=Password:", false, true);
    }
    Log::debug("Shell initialized");
}

}  // namespace client::shell
