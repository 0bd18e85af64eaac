#pragma once
// Drives an interactive shell on a session channel as a command runner: a marker test at start-up
// learns what kind of shell it is, every command is typed inside a frame of a begin marker and a
// fresh end marker that carries the exit status, and su and sudo answer password prompts.
//
//   auto shell = ExpectShell::ExpectShellBuilder().withSession(session).build();
//   auto process = shell->executeCommand("ls -l", false, false);
//   process->waitFor();   // output in process->getCommandOutput(), status in getExitCode()
//
// Ownership: shells live in std::shared_ptr (a ShellProcess and a child shell hold theirs). A shell
// never closes its channel; whoever opened the channel closes it.
//
// Threads: executeCommand, execute, executeWithOutput, executeWithExitCode, su, sudo and
// nextEndMarker hold the shell's (re-entrant) lock; start-up probing runs commands from inside the
// first executeCommand. A returned process is read on the caller's thread outside the lock; the
// shell's state (atomic) keeps the next command out until that output has ended. One command is in
// flight at a time, and only its reader touches the shared buffered input.
//
// Time: start-up reads have the start-up time-out, and the password exchanges of su and sudo the
// password time-out, both measured on the builder's clock. Commands themselves have no limit: their
// reads end when output ends or the channel closes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/shell/BufferedShellInput.h"
#include "client/shell/ShellChannel.h"
#include "client/shell/ShellController.h"
#include "platform/Clock.h"

namespace client {
class SessionChannelNG;
}

namespace client::shell {

class ShellMatcher;
class ShellProcess;

class ExpectShell : public std::enable_shared_from_this<ExpectShell> {
public:
    // The kinds of remote system, in declaration order.
    enum class OS {
        WINDOWS,
        LINUX,
        SOLARIS,
        AIX,
        DARWIN,
        FREEBSD,
        OPENBSD,
        NETBSD,
        HPUX,
        UNIX,
        OPENVMS,
        POWERSHELL,
        UNKNOWN
    };

    // The per-system words of every typed text.
    static std::int32_t code(OS os);
    static std::string_view description(OS os);
    // The constant's own name ("LINUX").
    static std::string_view name(OS os);
    // The line ending typed after a command on a terminal: CR LF on WINDOWS, CR elsewhere.
    static std::string_view eol(OS os);
    // What is typed after a command: eol on a terminal; without one nothing turns CR into the end
    // of a line, so a lone CR becomes LF (WINDOWS keeps its CR LF).
    static std::string_view lineEnding(OS os, bool terminal);
    static std::string_view echoCommand(OS os);
    static std::string_view exitCodeVariable(OS os);
    static std::string_view pipeCommand(OS os);
    static const std::vector<OS>& values();
    // By constant name; platform::IllegalArgumentException "No enum constant " + name otherwise.
    static OS valueOf(std::string_view name);

    static constexpr std::int32_t STATE_READY = 1;
    static constexpr std::int32_t STATE_COMMAND_RUNNING = 2;
    static constexpr std::int32_t STATE_CLOSED = 3;

    static constexpr std::string_view BEGIN_MARKER = "---BEGIN---";
    static constexpr std::string_view END_MARKER_PREFIX = "---END---;PROCESS=";
    static constexpr std::string_view END_MARKER_SUFFIX = ";EXITCODE=";
    static constexpr std::size_t END_MARKER_LENGTH = 60;
    static constexpr std::string_view DEFAULT_PASSWORD_PROMPT = "Password:";
    static constexpr std::string_view DEFAULT_PASSWORD_ERROR_TEXT = "Sorry, try again.";
    // What util-linux su and busybox su print for a wrong password; recognised besides the
    // configured error text.
    static constexpr std::string_view SU_AUTHENTICATION_FAILURE = "su: Authentication failure";
    static constexpr std::string_view SU_INCORRECT_PASSWORD = "su: incorrect password";
    static constexpr std::int64_t DEFAULT_STARTUP_TIMEOUT_MILLIS = 30000;
    static constexpr std::int64_t DEFAULT_PASSWORD_TIMEOUT_MILLIS = 15000;
    // How long the remote side must stay silent after printing the start of a line (a prompt
    // without a line end) before su or sudo takes that line as complete.
    static constexpr std::int64_t DEFAULT_SETTLE_MILLIS = 750;
    // The interrupt character typed to stop a su or sudo that waits for input after a failure.
    static constexpr std::uint8_t INTERRUPT = 0x03;

    class StartupInputStream;

    class ExpectShellBuilder {
    public:
        // The session whose streams the shell uses; it must already run a shell (a pseudo-terminal
        // is needed for su and sudo).
        ExpectShellBuilder& withSession(std::shared_ptr<SessionChannelNG> session);
        // Any other byte path to a remote shell (tests, other channel kinds); replaces a session.
        ExpectShellBuilder& withChannel(std::shared_ptr<ShellChannel> channel);
        ExpectShellBuilder& withOS(OS os);
        // A character set name (platform::isCharsetSupported); UnsupportedEncodingException at build.
        ExpectShellBuilder& withEncoding(std::string_view charset);
        ExpectShellBuilder& withPasswordPrompt(std::string_view prompt);
        ExpectShellBuilder& withPasswordErrorText(std::string_view text);
        ExpectShellBuilder& withStartupTimeout(std::int64_t millis);
        // The budget of each password exchange of su and sudo.
        ExpectShellBuilder& withPasswordTimeout(std::int64_t millis);
        ExpectShellBuilder& withSettleTime(std::int64_t millis);
        // false: no marker test is typed and nothing is probed.
        ExpectShellBuilder& withDetectSettings(bool detect);
        // The clock of every time limit; it must outlive the shell. Default: the system clock.
        ExpectShellBuilder& withClock(const platform::Clock& clock);

        // Types the marker test (unless detect-settings is off). platform::IllegalStateException
        // "InputStream could not be determined." without a session or channel.
        std::shared_ptr<ExpectShell> build() const;

    private:
        friend class ExpectShell;
        std::shared_ptr<SessionChannelNG> session_;
        std::shared_ptr<ShellChannel> channel_;
        std::optional<OS> os_;
        std::optional<std::string> encoding_;
        std::optional<std::string> passwordPrompt_;
        std::optional<std::string> passwordErrorText_;
        std::optional<std::int64_t> startupTimeout_;
        std::optional<std::int64_t> passwordTimeout_;
        std::optional<std::int64_t> settleTime_;
        bool detectSettings_ = true;
        const platform::Clock* clock_ = nullptr;
    };

    // The main constructor; use the builder. Writes the marker test at once when detecting.
    explicit ExpectShell(const ExpectShellBuilder& builder);
    // The child shell of su: reads `in` (the su command's process input), types through `out`,
    // copies the parent's settings and always types the marker test.
    ExpectShell(std::shared_ptr<ExpectShell> parent, OS os, std::shared_ptr<ShellByteSource> in,
                std::shared_ptr<ShellChannel> out);
    ~ExpectShell();
    ExpectShell(const ExpectShell&) = delete;
    ExpectShell& operator=(const ExpectShell&) = delete;

    // OPENVMS or WINDOWS when the identification names them (past its first character), else UNKNOWN.
    static OS determineServerType(std::string_view identification);

    // ---- Commands. Failures: SshException "Command still active" / "Shell is closed!" (reason 4)
    // before anything is typed; an SshException raised underneath (start-up time-out: a
    // ShellTimeoutException, reason 20) passes unchanged; any other I/O failure becomes
    // SshException "Failed to execute command: " + its message (reason 6).

    // Frames and types the command. matchPrompt: the command ends at the shell's prompt as well.
    // wait: read the output to its end before returning. charsetName: the encoding of the typed
    // text (the shell's when absent).
    std::shared_ptr<ShellProcess> executeCommand(std::string_view command, bool matchPrompt, bool wait,
                                                 std::optional<std::string_view> charsetName = std::nullopt);
    void execute(std::string_view command);
    // The output between the markers, trimmed.
    std::string executeWithOutput(std::string_view command);
    std::int32_t executeWithExitCode(std::string_view command);
    // "---END---;PROCESS=" + 32 lowercase hex digits + ";EXITCODE=", fresh each time.
    std::string nextEndMarker();

    // ---- Typing.
    void write(std::span<const std::uint8_t> data);
    // text + eol in the shell's encoding. The encoded copy is wiped after the write (passwords
    // travel this way).
    void typeAndReturn(std::string_view text);

    // ---- su and sudo (POSIX shells with a pseudo-terminal).
    // Runs the command and hands back the shell it starts, once its identity is confirmed (id -un
    // must succeed and differ from this shell's user). A command that prompts for a password fails
    // with SshException (reason 15) and is interrupted; nothing is typed at the prompt.
    std::shared_ptr<ExpectShell> su(std::string_view command);
    // Answers the prompt with the password. platform::IOException "Incorrect password!" for a wrong
    // password; SshException "The command failed: " + command (reason 15) when the command ends or
    // the switch cannot be confirmed; ShellTimeoutException when su gives no answer in time. After
    // a failure while su still waits for input, su is interrupted.
    std::shared_ptr<ExpectShell> su(std::string_view command, std::string_view password, std::string_view promptPattern,
                                    std::shared_ptr<ShellMatcher> matcher);
    // With the stored password, which nothing sets: std::bad_optional_access before anything runs.
    std::shared_ptr<ShellProcess> sudo(std::string_view command);
    // Runs the command, answers the prompt when one comes within the first 10 lines that are not
    // blank, and returns the running process: its input stream delivers again every line looked at
    // (those before the prompt, the prompt, what followed the password), and its collected output
    // is what the command printed after the password. platform::IOException "Incorrect
    // password!" when sudo rejects it, after interrupting the sudo that asks again.
    std::shared_ptr<ShellProcess> sudo(std::string_view command, std::string_view password,
                                       std::string_view promptPattern, std::shared_ptr<ShellMatcher> matcher);

    // ---- Ending.
    // Types "exit"; a child shell then reads on until its su command has ended.
    void exit();
    void close();
    void internalClose();

    // ---- State.
    std::int32_t getState() const noexcept { return state_.load(); }
    bool isClosed() const noexcept { return state_.load() == STATE_CLOSED; }
    std::int32_t getCommandCount() const noexcept { return commandCount_.load(); }
    bool isChild() const noexcept { return child_; }
    OS getOS() const noexcept { return os_.load(); }
    std::int32_t getOsType() const { return code(getOS()); }
    std::string getOsDescription() const { return std::string(description(getOS())); }
    // The line ending this shell types (lineEnding of its system and terminal).
    std::string getNewline() const { return std::string(lineEnding(getOS(), terminal_)); }
    // Whether the channel's remote shell runs on a terminal (a pseudo-terminal was granted).
    bool hasTerminal() const noexcept { return terminal_; }
    bool inStartup() const;
    // Drains start-up output (running the probing on the first call).
    void checkStartupFinished();
    StartupInputStream& getStartupInputStream() { return *startup_; }
    // The user su confirmed for this child shell.
    const std::optional<std::string>& getUserName() const noexcept { return userName_; }

    std::string getCharacterEncoding() const;
    // UnsupportedEncodingException for an unknown name.
    void setCharacterEncoding(std::string_view name);
    const std::string& getPasswordPrompt() const noexcept { return passwordPrompt_; }
    const std::string& getPasswordErrorText() const noexcept { return passwordErrorText_; }
    std::int64_t getStartupTimeoutMillis() const noexcept { return startupTimeout_; }
    std::int64_t getPasswordTimeoutMillis() const noexcept { return passwordTimeout_; }
    const platform::Clock& getClock() const noexcept { return *clock_; }

    // ---- For the shell's own streams.
    BufferedShellInput& bufferedInput();
    void setState(std::int32_t state) noexcept { state_.store(state); }
    void setOS(OS os) noexcept { os_.store(os); }

private:
    friend class StartupInputStream;

    std::string buildFrame(std::string_view command, const std::string& endMarker) const;
    std::shared_ptr<ShellProcess> runCommand(std::string_view command, bool matchPrompt, bool wait,
                                             std::optional<std::string_view> charsetName);
    std::string capturePrompt();
    bool isPosix() const;
    // Interrupts a su or sudo that still waits for input and drains it within the password time-out;
    // closes the shell when it will not end.
    void interruptAndDrain(ShellProcess& process) noexcept;
    std::optional<std::string> identity();
    // After watching su: a time-out interrupts it and fails; otherwise steps back to the mark.
    void settled(ShellProcess& process, ShellController::Outcome outcome, std::string_view command);
    std::shared_ptr<ExpectShell> confirmChild(const std::shared_ptr<ShellProcess>& process, std::string_view command,
                                              const std::optional<std::string>& parentUser);

    mutable std::recursive_mutex mutex_;
    std::atomic<std::int32_t> state_{STATE_READY};
    std::atomic<std::int32_t> commandCount_{0};
    std::atomic<OS> os_{OS::UNKNOWN};
    std::vector<std::function<void()>> closeHooks_;
    std::optional<std::string> sudoPassword_;
    std::shared_ptr<StartupInputStream> startup_;
    std::shared_ptr<ShellChannel> out_;
    std::shared_ptr<ExpectShell> parent_;
    std::int64_t startupTimeout_ = DEFAULT_STARTUP_TIMEOUT_MILLIS;
    std::int64_t passwordTimeout_ = DEFAULT_PASSWORD_TIMEOUT_MILLIS;
    std::int64_t settleTime_ = DEFAULT_SETTLE_MILLIS;
    std::string passwordErrorText_{DEFAULT_PASSWORD_ERROR_TEXT};
    std::string passwordPrompt_{DEFAULT_PASSWORD_PROMPT};
    mutable std::mutex encodingMutex_;
    std::string encoding_ = "UTF-8";  // guarded by encodingMutex_
    const platform::Clock* clock_;
    bool child_ = false;
    bool terminal_ = true;
    std::optional<std::string> userName_;
};

}  // namespace client::shell
