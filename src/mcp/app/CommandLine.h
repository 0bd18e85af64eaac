#pragma once
// What the MCP server commands share on their command line and at their start and end: the
// help and version flags, the transport options, the validator that words a refusal, the
// application's own log lines, the library log's quiet default, serving a runtime until it stops
// and the wait for closing SSH connections.
//
// Threads: the options are made and parsed on the process's main thread; logInfo may be called
// from any thread.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace mcp::app {

// A validator whose message is the whole complaint; its empty description keeps the help to the
// option's own text.
CLI::Validator checked(std::function<std::string(const std::string&)> complaint);

// The command's name, description and help footer, the help's column width, -h/--help and
// -V/--version (printing what version returns).
void configureCommand(CLI::App& app, std::string_view name, std::string_view description, std::string_view footer,
                      std::size_t columnWidth, std::function<std::string()> version);

// --mode (stdio or http, exact case; http reports whether "http" was chosen), --host, --port (0
// to 65535) and --endpoint, each shown with the default the fields hold.
void addTransportOptions(CLI::App& app, std::function<void(bool http)> mode, std::string& host, std::int32_t& port,
                         std::string& endpoint);

// The application's own messages: on standard error at INFO whatever the library's log is set
// to, in the library log's line format.
void logInfo(std::string_view message, std::initializer_list<std::string> args);

// The library logs nothing unless configured. Without a configuration of its own (a
// "logging.properties" file, or the console switch set as a process property) a user still sees
// its warnings and errors on standard error, and nothing chattier.
void quietLibraryLogByDefault();

// Starts the runtime, calls started (to say where it serves), registers a shutdown hook named
// hookName that closes it and waits for closing connections, and blocks until the runtime stops;
// then closes it and removes the hook, also when anything on the way throws.
void serveUntilStopped(std::string_view hookName, const std::function<void()>& start,
                       const std::function<void()>& started, const std::function<void()>& close,
                       const std::function<void()>& blockUntilStopped);

// The same for a runtime with start, close and blockUntilStopped; the hook shares the runtime,
// which it may still hold while the caller returns.
template <typename Runtime>
void serveUntilStopped(const std::shared_ptr<Runtime>& runtime, std::string_view hookName,
                       const std::function<void()>& started) {
    serveUntilStopped(
        hookName, [&runtime] { runtime->start(); }, started, [runtime] { runtime->close(); },
        [&runtime] { runtime->blockUntilStopped(); });
}

// The process around a server command: broken pipes fail their write instead of ending it,
// SIGINT and SIGTERM are taken before any other thread starts (a stop by them exits with
// stoppedExit), the library log gets its quiet default, then prepare and run go. An exception out
// of run is written as "<commandName>: <what>" and makes failedExit. The closing connections and
// the shutdown hooks finish before run's exit code is returned.
int runServerProcess(std::string_view commandName, int stoppedExit, int failedExit,
                     const std::function<void()>& prepare, const std::function<int()>& run);

// Connections still closing hold tasks on the SSH engine; they finish before the shutdown hooks
// stop it, so no late close touches a stopped engine.
void awaitClosingConnections();

}  // namespace mcp::app
