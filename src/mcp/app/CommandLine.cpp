#include "mcp/app/CommandLine.h"

#include <charconv>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "brenlow/nio/SshEngine.h"
#include "client/SshClientContext.h"
#include "common/logger/ConsoleLoggingContext.h"
#include "common/ssh/ProtocolContext.h"
#include "platform/Console.h"
#include "platform/Memory.h"
#include "platform/Properties.h"
#include "platform/ResourceLimits.h"
#include "platform/Shutdown.h"

namespace mcp::app {
namespace {

using common::logger::Level;

// CLI11 has no completion candidates of its own: the mode values are written out here.
constexpr std::string_view MODE_HELP = "Transport mode: stdio, http";
// How long the process's end waits for SSH connections that are still closing.
constexpr std::int64_t CONNECTION_CLOSE_WAIT_MILLIS = 5000;

common::logger::ConsoleLoggingContext& applicationLog() {
    static common::logger::ConsoleLoggingContext log(Level::INFO);
    return log;
}

}  // namespace

CLI::Validator checked(std::function<std::string(const std::string&)> complaint) {
    return CLI::Validator([complaint = std::move(complaint)](std::string& value) { return complaint(value); }, "");
}

void configureCommand(CLI::App& app, std::string_view name, std::string_view description, std::string_view footer,
                      std::size_t columnWidth, std::function<std::string()> version) {
    app.name(std::string(name));
    app.description(std::string(description));
    app.footer(std::string(footer));
    app.get_formatter()->column_width(columnWidth);
    app.set_help_flag("-h,--help", "Show this help message and exit.");
    app.set_version_flag("-V,--version", std::move(version), "Print version information and exit.");
}

void addTransportOptions(CLI::App& app, std::function<void(bool http)> mode, std::string& host, std::int32_t& port,
                         std::string& endpoint) {
    // Exact case: "HTTP" is a usage error, as any other text.
    app.add_option_function<std::string>(
           "--mode", [mode = std::move(mode)](const std::string& value) { mode(value == "http"); },
           std::string(MODE_HELP))
        ->check(checked([](const std::string& value) {
            return value == "stdio" || value == "http" ? std::string()
                                                       : "Invalid value: " + value + " (expected stdio or http)";
        }))
        ->type_name("MODE")
        ->default_str("stdio");
    app.add_option("--host", host, "HTTP bind host (HTTP mode)")->type_name("HOST")->capture_default_str();
    // Checked as text, so that 70000 or -1 is refused here instead of wrapping around or failing
    // later at the bind; 0 lets the system pick a free port.
    app.add_option("--port", port, "HTTP bind port (HTTP mode)")
        ->check(checked([](const std::string& value) {
            int number = -1;
            const char* end = value.data() + value.size();
            auto [next, ec] = std::from_chars(value.data(), end, number);
            if (!value.empty() && ec == std::errc() && next == end && number >= 0 && number <= 65535)
                return std::string();
            return "Invalid value: " + value + " (expected a port from 1 to 65535, or 0 for any free port)";
        }))
        ->type_name("PORT")
        ->capture_default_str();
    app.add_option("--endpoint", endpoint, "MCP HTTP endpoint path")->type_name("PATH")->capture_default_str();
}

void logInfo(std::string_view message, std::initializer_list<std::string> args) {
    applicationLog().log(Level::INFO, message, nullptr, std::span<const std::string>(args.begin(), args.size()));
}

void quietLibraryLogByDefault() {
    if (platform::SystemProperties::get("tolvane.log.console")) return;
    platform::SystemProperties::set("tolvane.log.console", "true");
    platform::SystemProperties::set("tolvane.log.console.level", "WARN");
}

void serveUntilStopped(std::string_view hookName, const std::function<void()>& start,
                       const std::function<void()>& started, const std::function<void()>& close,
                       const std::function<void()>& blockUntilStopped) {
    std::optional<platform::ShutdownHookId> hook;
    try {
        start();
        started();
        // The SSH engine and the library's executor register shutdown hooks of their own when first
        // used; made now, before this hook, they stop after it has closed the connections (hooks run
        // in reverse order). Stopped first, they would leave the close nothing to run on.
        brenlow::nio::SshEngine::getDefaultInstance();
        common::ssh::ProtocolContext().getExecutorService();
        hook = platform::addShutdownHook(std::string(hookName), [close] {
            close();
            awaitClosingConnections();
        });
        blockUntilStopped();
    } catch (...) {
        if (hook) platform::removeShutdownHook(*hook);
        close();
        throw;
    }
    close();
    if (hook) platform::removeShutdownHook(*hook);
}

int runServerProcess(std::string_view commandName, int stoppedExit, int failedExit,
                     const std::function<void()>& prepare, const std::function<int()>& run) {
    // Before any other thread allocates: a busy hour's large buffers then leave with their load.
    platform::configureServerHeap();
    // Every connection, SSH or HTTP, and every open file takes a descriptor; the default soft
    // limit (often 1,024) is far below what the hard limit allows.
    platform::raiseOpenFileLimit();
    // Clients of the HTTP server and the library's own connections may have gone when a write
    // reaches them; that write fails instead of ending the process.
    platform::ignoreBrokenPipe();
    // Before any other thread starts, so that they all leave the two signals to the waiting
    // thread; a stop by SIGINT or SIGTERM is this server's normal end.
    platform::installShutdownSignals(stoppedExit);
    quietLibraryLogByDefault();
    prepare();
    int exitCode = failedExit;
    try {
        exitCode = run();
    } catch (const std::exception& e) {
        platform::writeStderr(std::string(commandName) + ": " + e.what() + "\n");
    }
    awaitClosingConnections();
    // Stops the SSH engine, the executor and the log watcher before static objects go; when a
    // signal already runs them, waits for them to finish.
    platform::runShutdownHooks();
    return exitCode;
}

void awaitClosingConnections() {
    client::SshClientContext::awaitClosingConnections(CONNECTION_CLOSE_WAIT_MILLIS);
}

}  // namespace mcp::app
