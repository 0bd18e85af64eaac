#pragma once
// Peers for the expect-shell tests: OpenSSH's sshd running one chosen program on every session in
// place of what the client asked for (ForceCommand, on the client's pseudo-terminal), the Debian
// login shells to run that way, and throw-away local users with known passwords and sudo rules
// for the su and sudo tests.
//
// The users and sudoers drop-ins are real system state. Each belongs to an object here and goes
// with it; a test program that crashed leaves them behind, so their names carry the creating
// process id and every new user first removes those whose process no longer runs.
//
// Users and sudo rules need root (CI runs the tests as root). REQUIRE_SHELL_PEERS() fails the test
// with the reason when something is missing and CI is set, and skips it otherwise.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Thread.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace test_support {

// A login shell under test: its name for test names, and the command line that starts it as a
// login shell.
struct LoginShell {
    std::string name;
    std::string program;
    std::string loginCommand;
};

// Test parameters print as the shell's name.
inline void PrintTo(const LoginShell& shell, std::ostream* out) {
    *out << shell.name;
}

inline const std::vector<LoginShell>& loginShells() {
    static const std::vector<LoginShell> shells = {
        {"bash", "/usr/bin/bash", "/usr/bin/bash -l"},
        {"dash", "/usr/bin/dash", "/usr/bin/dash -l"},
        {"busybox", "/usr/bin/busybox", "/usr/bin/busybox sh -l"},
        {"zsh", "/usr/bin/zsh", "/usr/bin/zsh -l"},
        {"mksh", "/usr/bin/mksh", "/usr/bin/mksh -l"},
    };
    return shells;
}

// The programs the su and sudo tests drive or manage users with.
inline const std::vector<std::string>& userTools() {
    static const std::vector<std::string> tools = {"/usr/bin/su",       "/usr/bin/sudo",      "/usr/sbin/useradd",
                                                   "/usr/sbin/userdel", "/usr/sbin/chpasswd", "/usr/sbin/visudo"};
    return tools;
}

// Why the shell peers cannot run here, or nothing: sshd or one of the programs is missing, or
// users are needed and the tests do not run as root.
inline std::optional<std::string> shellPeersUnavailableReason(const std::vector<std::string>& programs,
                                                              bool needsRoot) {
    if (!std::filesystem::exists(SshdPeer::SSHD)) return std::string("sshd is not installed at ") + SshdPeer::SSHD;
    for (const auto& program : programs)
        if (!std::filesystem::exists(program)) return program + " is not installed";
    if (needsRoot && platform::userName() != "root")
        return "creating test users needs root; the tests run as " + platform::userName();
    return std::nullopt;
}

inline bool shellPeersMustRun() {
    return platform::getEnv("CI").has_value();
}

#define REQUIRE_SHELL_PEERS(programs, needsRoot)                                                              \
    do {                                                                                                      \
        if (auto shellPeersMissing_ = ::test_support::shellPeersUnavailableReason((programs), (needsRoot))) { \
            if (::test_support::shellPeersMustRun()) FAIL() << *shellPeersMissing_ << " (CI is set)";         \
            GTEST_SKIP() << *shellPeersMissing_;                                                              \
        }                                                                                                     \
    } while (0)

// sshd options under which every session runs `command` (through the user's own shell, as sshd
// runs any command) on the pseudo-terminal the client asked for. Further lines go first, so they
// override the defaults.
inline SshdPeer::Options forcedCommandOptions(const std::string& command, std::vector<std::string> extra = {}) {
    SshdPeer::Options options;
    options.config = std::move(extra);
    options.config.push_back("ForceCommand " + command);
    options.config.push_back("PermitTTY yes");
    options.config.push_back("LogLevel VERBOSE");
    return options;
}

// sshd running the login shell for every session, in a home directory of the test's own so the
// runner's dotfiles do not change what the shell prints. The home holds an empty .zshenv: zsh
// otherwise starts its interactive first-use wizard in a home without zsh start-up files.
class LoginShellSshd {
public:
    explicit LoginShellSshd(const LoginShell& shell) : shell_(shell) {
        std::filesystem::create_directories(home_.path());
        writeTextFile(home_ / ".zshenv", "");
        const std::string home = shellQuote(home_.path().string());
        sshd_ = std::make_unique<SshdPeer>(forcedCommandOptions(
            "cd " + home + " && HOME=" + home + " SHELL=" + shell.program + " exec " + shell.loginCommand));
    }

    SshdPeer& sshd() { return *sshd_; }
    const LoginShell& shell() const { return shell_; }
    const std::filesystem::path& home() const { return home_.path(); }

private:
    LoginShell shell_;
    TempDir home_{"shell-home"};
    std::unique_ptr<SshdPeer> sshd_;
};

namespace shell_peers_detail {

inline constexpr const char* USER_PREFIX = "tlvsh-";
inline constexpr const char* SUDOERS_DIR = "/etc/sudoers.d";
inline constexpr const char* SUDOERS_PREFIX = "tolvane-test-";
// Where sudo keeps cached credentials and the record that a user has had the lecture.
inline constexpr const char* SUDO_TIMESTAMPS = "/run/sudo/ts";
inline constexpr const char* SUDO_LECTURED = "/var/lib/sudo/lectured";

// The process id in NAME = PREFIX + pid + "-" + n, or 0.
inline long creatorOf(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0) return 0;
    try {
        return std::stol(name.substr(prefix.size()));
    } catch (const std::exception&) {
        return 0;
    }
}

inline bool processRuns(long pid) {
    return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}

inline void removeFile(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Removes the account with its home, group and sudo records; quiet when it is already gone.
inline void removeUser(const std::string& name) {
    // -f: a session process of the user may still be ending while sshd tears the connection down.
    // Another test program may hold the lock on the password files for a moment: try again.
    for (int attempt = 0; attempt < 40; ++attempt) {
        runShell("/usr/sbin/userdel -r -f " + shellQuote(name) + " >/dev/null 2>&1");
        if (runShell("getent passwd " + shellQuote(name) + " >/dev/null 2>&1") != 0) break;
        platform::Thread::sleepFor(50);
    }
    removeFile(std::filesystem::path(SUDO_TIMESTAMPS) / name);
    removeFile(std::filesystem::path(SUDO_LECTURED) / name);
}

// Users and drop-ins of test programs that ended without cleaning up.
inline void removeStale() {
    std::ifstream passwd("/etc/passwd");
    std::string line;
    std::vector<std::string> stale;
    while (std::getline(passwd, line)) {
        const std::string name = line.substr(0, line.find(':'));
        const long pid = creatorOf(name, USER_PREFIX);
        if (pid > 0 && !processRuns(pid)) stale.push_back(name);
    }
    for (const auto& name : stale)
        removeUser(name);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(SUDOERS_DIR, ec)) {
        const std::string name = entry.path().filename().string();
        // Staged files start with a dot (sudo ignores names holding one).
        const std::string bare = name.rfind('.', 0) == 0 ? name.substr(1) : name;
        const long pid = creatorOf(bare, SUDOERS_PREFIX);
        if (pid > 0 && !processRuns(pid)) removeFile(entry.path());
    }
}

// Runs the command through /bin/sh, its output to `log`; answers its exit code.
inline int exitCodeOf(const std::string& command, const std::filesystem::path& log) {
    const std::string rc = log.string() + ".rc";
    runShell(command + " >" + shellQuote(log.string()) + " 2>&1; echo $? >" + shellQuote(rc));
    try {
        return std::stoi(readTextFile(rc));
    } catch (const std::exception&) {
        return -1;
    }
}

inline std::string uniqueSuffix() {
    static std::atomic<unsigned> counter{0};
    return std::to_string(platform::processId()) + "-" + std::to_string(++counter);
}

inline std::string randomPassword() {
    static constexpr char alphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device random;
    std::string password = "Tv9";
    for (int i = 0; i < 17; ++i)
        password += alphabet[random() % (sizeof(alphabet) - 1)];
    return password;
}

}  // namespace shell_peers_detail

// A sudoers drop-in in /etc/sudoers.d for the life of the object. The text is checked with
// `visudo -cf` before it is installed (a broken drop-in would break sudo for everyone) and is
// installed under its final name by a rename, so sudo never reads half a file.
class SudoersDropIn {
public:
    explicit SudoersDropIn(const std::string& text) {
        namespace detail = shell_peers_detail;
        const std::string name = std::string(detail::SUDOERS_PREFIX) + detail::uniqueSuffix();
        path_ = std::filesystem::path(detail::SUDOERS_DIR) / name;
        const auto staged = std::filesystem::path(detail::SUDOERS_DIR) / ("." + name);
        writeTextFile(staged, text);
        std::filesystem::permissions(staged, std::filesystem::perms::owner_read | std::filesystem::perms::group_read,
                                     std::filesystem::perm_options::replace);
        const auto out = log_ / "visudo.log";
        if (runShell("/usr/sbin/visudo -cf " + shellQuote(staged.string()) + " >" + shellQuote(out.string()) +
                     " 2>&1") != 0) {
            detail::removeFile(staged);
            throw platform::IOException("visudo rejects the drop-in:\n" + text + readTextFile(out));
        }
        std::error_code ec;
        std::filesystem::rename(staged, path_, ec);
        if (ec) {
            detail::removeFile(staged);
            throw platform::IOException("cannot install the sudoers drop-in: " + ec.message());
        }
    }
    ~SudoersDropIn() { shell_peers_detail::removeFile(path_); }
    SudoersDropIn(const SudoersDropIn&) = delete;
    SudoersDropIn& operator=(const SudoersDropIn&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    TempDir log_{"sudoers-check"};
    std::filesystem::path path_;
};

// A local user with a home (useradd -m), a random password and /bin/bash as its shell, removed
// with its home, group and sudo records when the object goes. Needs root.
class TestUser {
public:
    struct SudoRule {
        // Minutes sudo keeps the credentials after a right password (0: asks every time).
        int timestampTimeoutMinutes = 5;
        // Whether sudo prints its lecture ahead of the prompt (lines before the prompt): its own
        // text, or that of the file.
        bool lecture = false;
        std::optional<std::filesystem::path> lectureFile{};
    };

    TestUser()
        : name_(std::string(shell_peers_detail::USER_PREFIX) + shell_peers_detail::uniqueSuffix()),
          password_(shell_peers_detail::randomPassword()) {
        shell_peers_detail::removeStale();
        // Another test program may hold the lock on the password files for a moment: useradd then
        // ends with 1 (password file) or 10 (group file).
        int code = -1;
        for (int attempt = 0; attempt < 40; ++attempt) {
            code = shell_peers_detail::exitCodeOf("/usr/sbin/useradd -m -s /bin/bash " + shellQuote(name_),
                                                  log_ / "useradd.log");
            if (code != 1 && code != 10) break;
            platform::Thread::sleepFor(50);
        }
        if (code != 0)
            throw platform::IOException("useradd " + name_ + " failed: " + readTextFile(log_ / "useradd.log"));
        created_ = true;
        // printf is a builtin of /bin/sh, so the password appears in no process's arguments.
        if (runShell("printf '%s\\n' " + shellQuote(name_ + ":" + password_) + " | /usr/sbin/chpasswd >" +
                     shellQuote((log_ / "chpasswd.log").string()) + " 2>&1") != 0) {
            shell_peers_detail::removeUser(name_);
            throw platform::IOException("chpasswd for " + name_ + " failed: " + readTextFile(log_ / "chpasswd.log"));
        }
    }
    ~TestUser() {
        sudo_.reset();
        if (created_) shell_peers_detail::removeUser(name_);
    }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    std::filesystem::path home() const { return std::filesystem::path("/home") / name_; }

    // Lets the user run anything as anyone through sudo, with the user's own password.
    void allowSudo(SudoRule rule) {
        std::string defaults = "Defaults:" + name_ +
                               " timestamp_timeout=" + std::to_string(rule.timestampTimeoutMinutes) + ", !insults, " +
                               (rule.lecture ? "lecture=always" : "lecture=never");
        if (rule.lectureFile) defaults += ", lecture_file=\"" + rule.lectureFile->string() + "\"";
        defaults += "\n";
        sudo_ = std::make_unique<SudoersDropIn>(defaults + name_ + " ALL=(ALL:ALL) ALL\n");
    }
    void allowSudo() { allowSudo(SudoRule{}); }
    // Drops the cached sudo credentials, so the next sudo asks again.
    void forgetSudoCredentials() const {
        shell_peers_detail::removeFile(std::filesystem::path(shell_peers_detail::SUDO_TIMESTAMPS) / name_);
    }

private:
    TempDir log_{"test-user"};
    std::string name_;
    std::string password_;
    bool created_ = false;
    std::unique_ptr<SudoersDropIn> sudo_;
};

}  // namespace test_support
