#include "client/shell/ExpectShell.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "client/SessionChannelNG.h"
#include "client/shell/SessionShellChannel.h"
#include "client/shell/ShellDefaultMatcher.h"
#include "client/shell/ShellProcess.h"
#include "client/shell/ShellProcessController.h"
#include "client/shell/ShellTimeoutException.h"
#include "client/shell/StartupInputStream.h"
#include "common/logger/Log.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/SecureRandom.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace client::shell {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::SshIOException;

namespace {

struct OsRow {
    ExpectShell::OS os;
    std::string_view name;
    std::int32_t code;
    std::string_view description;
};

constexpr std::array<OsRow, 13> OS_TABLE = {{
    {ExpectShell::OS::WINDOWS, "WINDOWS", 1, "Windows"},
    {ExpectShell::OS::LINUX, "LINUX", 2, "Linux"},
    {ExpectShell::OS::SOLARIS, "SOLARIS", 3, "Solaris"},
    {ExpectShell::OS::AIX, "AIX", 4, "AIX"},
    {ExpectShell::OS::DARWIN, "DARWIN", 5, "Darwin"},
    {ExpectShell::OS::FREEBSD, "FREEBSD", 6, "FreeBSD"},
    {ExpectShell::OS::OPENBSD, "OPENBSD", 7, "OpenBSD"},
    {ExpectShell::OS::NETBSD, "NETBSD", 8, "NetBSD"},
    {ExpectShell::OS::HPUX, "HPUX", 9, "HP-UX"},
    {ExpectShell::OS::UNIX, "UNIX", 20, "UNIX"},
    {ExpectShell::OS::OPENVMS, "OPENVMS", 21, "OpenVMS"},
    {ExpectShell::OS::POWERSHELL, "POWERSHELL", 22, "Windows PowerShell"},
    {ExpectShell::OS::UNKNOWN, "UNKNOWN", 99, "Unknown"},
}};

const OsRow& row(ExpectShell::OS os) {
    return OS_TABLE[static_cast<std::size_t>(os)];
}

// One generator for every shell's end markers.
common::ssh::components::SecureRandom& markerRandom() {
    static common::ssh::components::SecureRandom random;
    return random;
}

std::vector<std::uint8_t> utf8(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return std::string(s.substr(b, e - b));
}

// The end marker as each shell's typed text spells it, so that the typed frame (and so its echo)
// never holds the marker itself: "---END" and the rest are joined by the remote side.
std::string endMarkerSplit(const std::string& marker, std::string_view joint) {
    return marker.substr(0, 6) + std::string(joint) + marker.substr(6);
}

}  // namespace

// ---- The enumeration's words.

std::int32_t ExpectShell::code(OS os) {
    return row(os).code;
}
std::string_view ExpectShell::description(OS os) {
    return row(os).description;
}
std::string_view ExpectShell::name(OS os) {
    return row(os).name;
}
std::string_view ExpectShell::eol(OS os) {
    return os == OS::WINDOWS ? "\r\n" : "\r";
}
std::string_view ExpectShell::lineEnding(OS os, bool terminal) {
    if (terminal || os == OS::WINDOWS) return eol(os);
    return "\n";
}
std::string_view ExpectShell::echoCommand(OS os) {
    return os == OS::OPENVMS ? "WRITE SYS$OUTPUT" : "echo";
}
std::string_view ExpectShell::exitCodeVariable(OS os) {
    if (os == OS::WINDOWS) return "%errorlevel%";
    if (os == OS::OPENVMS) return "$SEVERITY";
    return "$?";
}
std::string_view ExpectShell::pipeCommand(OS os) {
    return os == OS::OPENVMS ? "PIPE" : "";
}

const std::vector<ExpectShell::OS>& ExpectShell::values() {
    static const std::vector<OS> all = [] {
        std::vector<OS> v;
        for (const auto& r : OS_TABLE)
            v.push_back(r.os);
        return v;
    }();
    return all;
}

ExpectShell::OS ExpectShell::valueOf(std::string_view name) {
    for (const auto& r : OS_TABLE)
        if (r.name == name) return r.os;
    throw platform::IllegalArgumentException("No enum constant " + std::string(name));
}

// ---- The builder.

ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withSession(
    std::shared_ptr<SessionChannelNG> session) {
    session_ = std::move(session);
    return *this;
}
ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withChannel(std::shared_ptr<ShellChannel> channel) {
    channel_ = std::move(channel);
    return *this;
}
ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withOS(OS os) {
    os_ = os;
    return *this;
}
ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withEncoding(std::string_view charset) {
    encoding_ = std::string(charset);
    return *this;
}
ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withPasswordPrompt(std::string_view prompt) {
    passwordPrompt_ = std::string(prompt);
    return *this;
}
ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withPasswordErrorText(std::string_view text) {
    passwordErrorText_ = std::string(text);
    return *this;
}
ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withStartupTimeout(std::int64_t millis) {
    startupTimeout_ = millis;
    return *this;
}
ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withPasswordTimeout(std::int64_t millis) {
    passwordTimeout_ = millis;
    return *this;
}
ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withSettleTime(std::int64_t millis) {
    settleTime_ = millis;
    return *this;
}
ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withDetectSettings(bool detect) {
    detectSettings_ = detect;
    return *this;
}
ExpectShell::ExpectShellBuilder& ExpectShell::ExpectShellBuilder::withClock(const platform::Clock& clock) {
    clock_ = &clock;
    return *this;
}

std::shared_ptr<ExpectShell> ExpectShell::ExpectShellBuilder::build() const {
    return std::make_shared<ExpectShell>(*this);
}

// ---- Construction.

ExpectShell::ExpectShell(const ExpectShellBuilder& builder)
    : clock_(builder.clock_ ? builder.clock_ : &platform::systemClock()) {
    startupTimeout_ = builder.startupTimeout_.value_or(DEFAULT_STARTUP_TIMEOUT_MILLIS);
    passwordTimeout_ = builder.passwordTimeout_.value_or(DEFAULT_PASSWORD_TIMEOUT_MILLIS);
    settleTime_ = builder.settleTime_.value_or(DEFAULT_SETTLE_MILLIS);
    if (builder.encoding_) setCharacterEncoding(*builder.encoding_);
    if (builder.passwordPrompt_) passwordPrompt_ = *builder.passwordPrompt_;
    if (builder.passwordErrorText_) passwordErrorText_ = *builder.passwordErrorText_;

    std::shared_ptr<ShellChannel> channel = builder.channel_;
    if (!channel && builder.session_) channel = std::make_shared<SessionShellChannel>(builder.session_);
    if (!channel) throw platform::IllegalStateException("InputStream could not be determined.");

    OS os = OS::UNKNOWN;
    if (builder.os_) {
        os = *builder.os_;
    } else {
        os = determineServerType(channel->getRemoteIdentification());
    }
    out_ = channel;
    terminal_ = channel->hasTerminal();
    startup_ = std::make_shared<StartupInputStream>(*this, os, builder.detectSettings_, channel, channel);
    os_.store(startup_->getOS());
}

ExpectShell::ExpectShell(std::shared_ptr<ExpectShell> parent, OS os, std::shared_ptr<ShellByteSource> in,
                         std::shared_ptr<ShellChannel> out)
    : parent_(std::move(parent)), clock_(parent_ ? parent_->clock_ : &platform::systemClock()), child_(true) {
    if (!in) throw platform::IllegalStateException("InputStream could not be determined.");
    if (!out) throw platform::IllegalStateException("OutputStream could not be determined.");
    if (parent_) {
        setCharacterEncoding(parent_->getCharacterEncoding());
        passwordPrompt_ = parent_->passwordPrompt_;
        passwordErrorText_ = parent_->passwordErrorText_;
        startupTimeout_ = parent_->startupTimeout_;
        passwordTimeout_ = parent_->passwordTimeout_;
        settleTime_ = parent_->settleTime_;
    }
    // The inner shell reads from the same terminal, or lack of one, as its parent.
    terminal_ = parent_ ? parent_->terminal_ : out->hasTerminal();
    out_ = out;
    startup_ = std::make_shared<StartupInputStream>(*this, os, true, std::move(in), std::move(out));
    os_.store(startup_->getOS());
}

ExpectShell::~ExpectShell() = default;

ExpectShell::OS ExpectShell::determineServerType(std::string_view identification) {
    const auto at = [&](std::string_view word) {
        const auto i = identification.find(word);
        return i != std::string_view::npos && i >= 1;
    };
    if (at("OpenVMS")) return OS::OPENVMS;
    if (at("Windows")) return OS::WINDOWS;
    return OS::UNKNOWN;
}

bool ExpectShell::inStartup() const {
    return startup_->isActive();
}

BufferedShellInput& ExpectShell::bufferedInput() {
    return startup_->bufferedInput();
}

std::string ExpectShell::getCharacterEncoding() const {
    std::lock_guard lock(encodingMutex_);
    return encoding_;
}

void ExpectShell::setCharacterEncoding(std::string_view name) {
    if (!platform::isCharsetSupported(name))
        throw platform::UnsupportedEncodingException("Unsupported character set " + std::string(name));
    std::lock_guard lock(encodingMutex_);
    encoding_ = std::string(name);
}

bool ExpectShell::isPosix() const {
    const auto os = getOS();
    return os != OS::WINDOWS && os != OS::OPENVMS && os != OS::POWERSHELL;
}

// ---- Commands.

void ExpectShell::checkStartupFinished() {
    std::lock_guard lock(mutex_);
    Log::debug("Checking state of startup controller");
    if (startup_->isActive()) {
        Log::debug("Shell still in startup mode, draining startup output");
        while (startup_->read() >= 0) {
        }
    }
    Log::debug("Shell is ready for command");
}

std::string ExpectShell::nextEndMarker() {
    std::lock_guard lock(mutex_);
    std::array<std::uint8_t, 16> bytes{};
    markerRandom().nextBytes(bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string marker(END_MARKER_PREFIX);
    for (auto b : bytes) {
        marker.push_back(HEX[b >> 4]);
        marker.push_back(HEX[b & 0x0f]);
    }
    marker.append(END_MARKER_SUFFIX);
    return marker;
}

std::string ExpectShell::buildFrame(std::string_view command, const std::string& endMarker) const {
    const auto os = getOS();
    const std::string w(echoCommand(os));
    const std::string v(exitCodeVariable(os));
    const std::string n(lineEnding(os, terminal_));
    const std::string c(command);
    switch (os) {
        case OS::WINDOWS: {
            // cmd drops a caret and keeps the character after it.
            const auto e = endMarkerSplit(endMarker, "^");
            return w + " ---BEG^IN--- && " + c + " && " + w + " " + e + "0 || " + w + " " + e + "1" + n;
        }
        case OS::OPENVMS: {
            // WRITE joins the listed strings.
            const auto e = endMarkerSplit(endMarker, "\",\"");
            return std::string(pipeCommand(os)) + " " + w + " \"---BEG\",\"IN---\" && " + c + " && " + w + " \"" + e +
                   "0\" || " + w + " \"" + e + "1\"" + n;
        }
        case OS::POWERSHELL: {
            // An empty subexpression inside the string joins the two halves.
            const auto e = endMarkerSplit(endMarker, "$()");
            return "echo \"---BEG$()IN---\"; " + c + "; echo \"" + e + v + "\"" + n;
        }
        default: {
            // The command sits in a group closed on a line of its own, so a here-document, a
            // comment or a trailing & in it ends where it should, and the shell reads (and echoes)
            // the whole frame before it runs any of it. The status is taken before anything else
            // runs: trap would otherwise report its own 0.
            const auto e = endMarkerSplit(endMarker, "\"\"");
            return "trap 'echo \"" + e + v + "\"; trap - INT' INT; echo \"---BEG\"\"IN---\"; { " + c + n +
                   "}; __tolvane_rc=$?; trap - INT; echo \"" + e + "$__tolvane_rc\"" + n;
        }
    }
}

std::string ExpectShell::capturePrompt() {
    const auto n = utf8(getNewline());
    write(n);
    write(n);
    auto& in = bufferedInput();
    for (;;) {
        const auto b = in.read();
        if (b < 0 || b == '\n') break;
    }
    std::string line;
    for (;;) {
        const auto b = in.read();
        if (b < 0 || b == '\n') break;
        line.push_back(static_cast<char>(b));
    }
    auto prompt = trim(line);
    Log::debug("Prompt is {} characters", prompt.size());
    return prompt;
}

std::shared_ptr<ShellProcess> ExpectShell::runCommand(std::string_view command, bool matchPrompt, bool wait,
                                                      std::optional<std::string_view> charsetName) {
    const std::string encoding = charsetName ? std::string(*charsetName) : getCharacterEncoding();
    setState(STATE_COMMAND_RUNNING);
    const bool capture =
        matchPrompt || (getOS() == OS::HPUX && (command.starts_with(".") || command.starts_with("source")));
    const std::string prompt = capture ? capturePrompt() : std::string();
    // Commands may carry secrets: only their size and marker go to the log.
    Log::debug("Executing command: {} characters", command.size());
    const auto marker = nextEndMarker();
    const auto frame = buildFrame(command, marker);
    Log::debug("Executing raw command: {} characters ending at {}", frame.size(), marker);
    auto bytes = platform::encodeCharset(frame, encoding);
    out_->write(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    commandCount_.fetch_add(1);
    auto stream = std::make_shared<ShellInputStream>(shared_from_this(), std::string(BEGIN_MARKER), marker,
                                                     std::string(command), capture, prompt);
    auto process = std::make_shared<ShellProcess>(shared_from_this(), stream);
    if (wait) process->waitFor();
    return process;
}

std::shared_ptr<ShellProcess> ExpectShell::executeCommand(std::string_view command, bool matchPrompt, bool wait,
                                                          std::optional<std::string_view> charsetName) {
    std::lock_guard lock(mutex_);
    if (charsetName && !platform::isCharsetSupported(*charsetName))
        throw platform::UnsupportedEncodingException("Unsupported character set " + std::string(*charsetName));
    const auto state = getState();
    if (state == STATE_COMMAND_RUNNING) throw SshException("Command still active", SshException::ILLEGAL_USAGE);
    if (state == STATE_CLOSED) throw SshException("Shell is closed!", SshException::ILLEGAL_USAGE);
    try {
        checkStartupFinished();
        return runCommand(command, matchPrompt, wait, charsetName);
    } catch (const SshException&) {
        throw;
    } catch (const SshIOException& e) {
        throw e.getRealException();
    } catch (const platform::IOException& e) {
        throw SshException("Failed to execute command: " + std::string(e.what()), SshException::CHANNEL_FAILURE,
                           std::current_exception());
    }
}

void ExpectShell::execute(std::string_view command) {
    std::lock_guard lock(mutex_);
    executeCommand(command, false, true);
}

std::string ExpectShell::executeWithOutput(std::string_view command) {
    std::lock_guard lock(mutex_);
    return executeCommand(command, false, true)->getCommandOutput();
}

std::int32_t ExpectShell::executeWithExitCode(std::string_view command) {
    std::lock_guard lock(mutex_);
    return executeCommand(command, false, true)->getExitCode();
}

// ---- Typing and ending.

void ExpectShell::write(std::span<const std::uint8_t> data) {
    out_->write(data);
}

void ExpectShell::typeAndReturn(std::string_view text) {
    std::string line(text);
    line.append(lineEnding(getOS(), terminal_));
    auto bytes = platform::encodeCharset(line, getCharacterEncoding());
    OPENSSL_cleanse(line.data(), line.size());
    try {
        write(bytes);
    } catch (...) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw;
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

void ExpectShell::exit() {
    std::string line = "exit" + getNewline();
    write(utf8(line));
    if (child_) {
        auto& in = bufferedInput();
        while (in.read() >= 0) {
        }
    }
    internalClose();
}

void ExpectShell::close() {
    internalClose();
}

void ExpectShell::internalClose() {
    setState(STATE_CLOSED);
    for (auto& hook : closeHooks_)
        hook();
}

// ---- su and sudo.

std::optional<std::string> ExpectShell::identity() {
    auto process = executeCommand("id -un", false, true);
    auto name = process->getCommandOutput();
    if (process->getExitCode() != 0 || name.empty()) return std::nullopt;
    for (char ch : name)
        if (std::isspace(static_cast<unsigned char>(ch))) return std::nullopt;
    return name;
}

namespace {

// How long one interrupt is given to end a command before the next is sent.
constexpr std::int64_t INTERRUPT_REPEAT_MILLIS = 1000;

}  // namespace

void ExpectShell::interruptAndDrain(ShellProcess& process) noexcept {
    try {
        // A su or sudo still reading a password: the interrupt ends it, and the frame's trap
        // prints the end marker. One that arrives while sudo sleeps after a wrong password, before
        // it asks again, is lost (sudo holds the signal back then), so it is sent again until the
        // command ends.
        const auto deadline = ReadDeadline::after(*clock_, passwordTimeout_);
        bool ended = false;
        while (!ended && !deadline.hasPassed()) {
            if (process.isActive()) {
                const std::uint8_t interrupt[] = {INTERRUPT};
                write(interrupt);
            }
            ended = process.waitFor(
                ReadDeadline::after(*clock_, std::min(INTERRUPT_REPEAT_MILLIS, deadline.remainingMillis())));
        }
        if (!ended) {
            Log::debug("The command did not end after an interrupt; closing the shell");
            internalClose();
        }
    } catch (const std::exception& e) {
        // Already failing: the shell cannot be trusted any more, and the caller gets the first failure.
        Log::debug("Failed to end the command after a failure: {}", e.what());
        internalClose();
    }
}

namespace {

// Lines looked at while waiting for su to settle; a shell talking that long is taken as started.
constexpr int SU_WATCH_LINES = 200;
// Lines that are not blank looked at for sudo's password prompt.
constexpr int SUDO_PROMPT_LINES = 10;

bool isBlank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

std::shared_ptr<ExpectShell> ExpectShell::su(std::string_view command) {
    std::lock_guard lock(mutex_);
    const auto parentUser = isPosix() ? identity() : std::nullopt;
    auto process = executeCommand(command, false, false);
    process->mark(1024);
    ShellProcessController controller(process, std::make_shared<ShellDefaultMatcher>());
    const auto r = controller.expect({passwordPrompt_}, ReadDeadline::after(*clock_, passwordTimeout_), SU_WATCH_LINES,
                                     settleTime_);
    if (r.outcome == ShellController::Outcome::MATCHED) {
        // Typing the marker test now would hand it to su as a password.
        Log::debug("su asked for a password and none was given");
        interruptAndDrain(*process);
        throw SshException("The command asked for a password: " + std::string(command), SshException::SHELL_FAILED);
    }
    settled(*process, r.outcome, command);
    return confirmChild(process, command, parentUser);
}

std::shared_ptr<ExpectShell> ExpectShell::su(std::string_view command, std::string_view password,
                                             std::string_view promptPattern, std::shared_ptr<ShellMatcher> matcher) {
    std::lock_guard lock(mutex_);
    const auto parentUser = isPosix() ? identity() : std::nullopt;
    auto process = executeCommand(command, false, false);
    process->mark(1024);
    ShellProcessController controller(process, matcher ? matcher : std::make_shared<ShellDefaultMatcher>());
    const auto found = controller.expect({std::string(promptPattern)}, ReadDeadline::after(*clock_, passwordTimeout_),
                                         SU_WATCH_LINES, settleTime_);
    if (found.outcome == ShellController::Outcome::MATCHED) {
        Log::debug("su password expression matched");
        controller.typeAndReturn(password);
        process->mark(8192);
        // What su prints next tells: an error text (or asking again) is a refusal, its end a
        // failure, and a line left open with nothing more coming the new shell's prompt.
        const std::vector<std::string> refusals = {passwordErrorText_, std::string(SU_AUTHENTICATION_FAILURE),
                                                   std::string(SU_INCORRECT_PASSWORD), std::string(promptPattern)};
        const auto after =
            controller.expect(refusals, ReadDeadline::after(*clock_, passwordTimeout_), SU_WATCH_LINES, settleTime_);
        if (after.outcome == ShellController::Outcome::MATCHED) {
            Log::debug("su refused the password");
            process->waitFor(ReadDeadline::after(*clock_, settleTime_));
            interruptAndDrain(*process);
            throw platform::IOException("Incorrect password!");
        }
        settled(*process, after.outcome, command);
    } else {
        Log::debug("su password expression not matched");
        settled(*process, found.outcome, command);
    }
    return confirmChild(process, command, parentUser);
}

void ExpectShell::settled(ShellProcess& process, ShellController::Outcome outcome, std::string_view command) {
    if (outcome == ShellController::Outcome::TIMED_OUT) {
        // Neither a prompt nor a shell: su may be waiting for more input, so nothing is typed at it.
        interruptAndDrain(process);
        throw ShellTimeoutException("su did not answer within " + std::to_string(passwordTimeout_) +
                                    " ms: " + std::string(command));
    }
    try {
        // What was looked at goes to the child as start-up output.
        process.reset();
    } catch (const platform::IOException&) {
        // More than the mark holds was looked at: it was start-up noise for the child anyway.
    }
}

std::shared_ptr<ExpectShell> ExpectShell::confirmChild(const std::shared_ptr<ShellProcess>& process,
                                                       std::string_view command,
                                                       const std::optional<std::string>& parentUser) {
    const auto failed = [&] {
        return SshException("The command failed: " + std::string(command), SshException::SHELL_FAILED);
    };
    if (!process->isActive()) throw failed();
    auto child = std::make_shared<ExpectShell>(shared_from_this(), getOS(), process->inputStream(), out_);
    if (!isPosix()) return child;
    std::optional<std::string> user;
    try {
        user = child->identity();
    } catch (const ShellTimeoutException&) {
        interruptAndDrain(*process);
        throw;
    } catch (const SshException&) {
        if (!process->isActive()) throw failed();
        interruptAndDrain(*process);
        throw;
    }
    if (!process->isActive()) throw failed();
    if (!user || (parentUser && *user == *parentUser)) {
        // A shell answers, but not as another user: leave it, so this shell is usable again.
        Log::debug("su did not switch user");
        try {
            child->write(utf8("exit" + child->getNewline()));
        } catch (const platform::IOException&) {
            // The interrupt below is the fallback.
        }
        if (!process->waitFor(ReadDeadline::after(*clock_, passwordTimeout_))) interruptAndDrain(*process);
        child->internalClose();
        throw failed();
    }
    child->userName_ = user;
    return child;
}

std::shared_ptr<ShellProcess> ExpectShell::sudo(std::string_view command) {
    return sudo(command, sudoPassword_.value(), passwordPrompt_, std::make_shared<ShellDefaultMatcher>());
}

std::shared_ptr<ShellProcess> ExpectShell::sudo(std::string_view command, std::string_view password,
                                                std::string_view promptPattern, std::shared_ptr<ShellMatcher> matcher) {
    std::lock_guard lock(mutex_);
    auto process = executeCommand(command, false, false);
    process->mark(4096);
    ShellProcessController controller(process, matcher ? matcher : std::make_shared<ShellDefaultMatcher>());
    const auto deadline = ReadDeadline::after(*clock_, passwordTimeout_);
    bool found = false;
    for (int looked = 0; looked < SUDO_PROMPT_LINES;) {
        const auto r = controller.expect({std::string(promptPattern)}, deadline, 1, settleTime_);
        if (r.outcome == ShellController::Outcome::MATCHED) {
            found = true;
            break;
        }
        // Anything else than a whole line (the command's end, a line left open, the time-out)
        // means no prompt is coming.
        if (r.outcome != ShellController::Outcome::LINES_ENDED) break;
        // A blank line cannot hold a prompt; sudo's own lecture has several, and with them it
        // would push its prompt past the lines looked at.
        if (!isBlank(r.line)) ++looked;
    }
    if (found) {
        Log::debug("sudo password expression matched");
        controller.typeAndReturn(password);
        // The first mark stays: the reader gets every line looked at, the prompt's and the ones
        // after the password included. The collected output starts after the password instead.
        const auto answeredAt = process->getCommandStream().outputSize();
        // sudo ends the silent prompt's line itself, then prints its complaint on the next one and
        // asks again.
        const auto after = controller.expect({passwordErrorText_, std::string(promptPattern)},
                                             ReadDeadline::after(*clock_, passwordTimeout_), 2, settleTime_);
        if (after.outcome == ShellController::Outcome::MATCHED) {
            Log::debug("sudo refused the password");
            interruptAndDrain(*process);
            throw platform::IOException("Incorrect password!");
        }
        try {
            process->reset();
        } catch (const platform::IOException&) {
            // More than the mark holds was looked at: that much is no longer delivered again.
        }
        // The command's output is what it printed after the password.
        process->getCommandStream().dropOutput(answeredAt);
    } else {
        Log::debug("sudo password expression not matched");
        try {
            process->reset();
        } catch (const platform::IOException&) {
            // As above.
        }
    }
    return process;
}

}  // namespace client::shell
