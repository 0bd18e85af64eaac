#pragma once
// What the expect-shell interop tests share: logging in to a test sshd with its user key as any
// local user, a session with a pseudo-terminal running the remote shell, and an ExpectShell on it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "client/ClientTestSupport.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/shell/ExpectShell.h"
#include "client/shell/ShellProcess.h"
#include "platform/Errors.h"
#include "support/SshdPeer.h"

namespace client::shell::test {

// A terminal as an interactive user would have one, so the shells print what they print there.
inline constexpr std::string_view TERMINAL_TYPE = "xterm";
inline constexpr std::int32_t TERMINAL_COLUMNS = 80;
inline constexpr std::int32_t TERMINAL_ROWS = 24;
// Start-up and password exchanges that take longer than this have gone wrong.
inline constexpr std::int64_t STARTUP_TIMEOUT_MILLIS = 10000;

// The client and the shell it drives; members go in reverse order, the shell first.
struct ShellConnection {
    std::unique_ptr<SshClient> client;
    std::shared_ptr<SessionChannelNG> session;
    std::shared_ptr<ExpectShell> shell;

    ShellConnection() = default;
    ShellConnection(ShellConnection&&) = default;
    ShellConnection& operator=(ShellConnection&&) = default;
    ~ShellConnection() {
        shell.reset();
        if (session) session->close();
        if (client) client->disconnect();
    }
};

inline std::unique_ptr<SshClient> connectAs(const test_support::SshdPeer& sshd, const std::string& user) {
    return SshClient::SshClientBuilder::create()
        .withTarget("127.0.0.1", sshd.port())
        .withUsername(user)
        .withPrivateKeyFile(sshd.userKeyPath())
        .withOnConfiguration([](SshClientContext& context) {
            context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
        })
        .build();
}

// A session with a pseudo-terminal (unless `terminal` is false: then the shell reads a pipe) and
// the remote shell started on it.
inline std::shared_ptr<SessionChannelNG> openShellSession(SshClient& client, bool terminal = true) {
    auto session = client.openSessionChannel(30000);
    if (terminal) {
        auto pty = session->allocatePseudoTerminal(TERMINAL_TYPE, TERMINAL_COLUMNS, TERMINAL_ROWS);
        pty->waitFor(30000);
        if (!pty->isSuccess()) throw platform::IOException("the server refused the pseudo-terminal");
    }
    auto shell = session->startShell();
    shell->waitFor(30000);
    if (!shell->isSuccess()) throw platform::IOException("the server refused the shell");
    return session;
}

// Logs in as `user` and builds an ExpectShell on a fresh shell session; `configure` adjusts the
// builder (its session is already set); `terminal` as for openShellSession.
inline ShellConnection openExpectShell(const test_support::SshdPeer& sshd, const std::string& user,
                                       const std::function<void(ExpectShell::ExpectShellBuilder&)>& configure = {},
                                       bool terminal = true) {
    ShellConnection connection;
    connection.client = connectAs(sshd, user);
    connection.session = openShellSession(*connection.client, terminal);
    ExpectShell::ExpectShellBuilder builder;
    builder.withSession(connection.session).withStartupTimeout(STARTUP_TIMEOUT_MILLIS);
    if (configure) configure(builder);
    connection.shell = builder.build();
    return connection;
}

// Commands have no time limit of their own; one that has not ended after this never will.
inline constexpr std::int64_t COMMAND_TIMEOUT_MILLIS = 5000;

// One command run to its end: its output and exit code, or ended false when its end marker did
// not come in time. Waiting has no limit of its own, so a watchdog then closes the session to
// release the reader; the connection is of no further use after that.
struct Ran {
    bool ended = false;
    std::string output;
    std::int32_t exitCode = 0;
};

// Runs `work` (reading a shell's output); false when it took longer than COMMAND_TIMEOUT_MILLIS,
// in which case the session was closed under it to make it return.
inline bool withinTime(SessionChannelNG& session, const std::function<void()>& work) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool fired = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (finished.wait_for(lock, std::chrono::milliseconds(COMMAND_TIMEOUT_MILLIS), [&] { return done; })) return;
        fired = true;
        lock.unlock();
        session.close();
    });
    std::exception_ptr failure;
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    // A failure the watchdog caused by closing the session is the time-out itself.
    if (failure && !fired) std::rethrow_exception(failure);
    return !fired;
}

// Reads the process's output to its end within the time limit.
inline bool finish(ShellProcess& process, SessionChannelNG& session) {
    return withinTime(session, [&] { process.waitFor(); }) && !process.isActive();
}

inline Ran run(ExpectShell& shell, SessionChannelNG& session, std::string_view command) {
    auto process = shell.executeCommand(command, false, false);
    Ran ran;
    ran.ended = finish(*process, session);
    ran.output = process->getCommandOutput();
    ran.exitCode = process->getExitCode();
    return ran;
}
inline Ran run(ShellConnection& connection, std::string_view command) {
    return run(*connection.shell, *connection.session, command);
}

inline std::ostream& operator<<(std::ostream& out, const Ran& ran) {
    return out << (ran.ended ? "ended" : "still running") << ", exit code " << ran.exitCode << ", output ["
               << ran.output << "]";
}

}  // namespace client::shell::test
