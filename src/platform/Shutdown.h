#pragma once
// Actions run once when the process shuts down: at normal exit, and on SIGINT or SIGTERM
// after installShutdownSignals(). Hooks run in the reverse order of registration.
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

using ShutdownHookId = std::uint64_t;

// Registers an action; returns its id. A hook added after shutdown began runs at once.
ShutdownHookId addShutdownHook(std::string name, std::function<void()> action);
// Removes a hook that has not run, also while the hooks run (it is then skipped); false when it
// was not registered or has already started. Removing a hook that runs on another thread waits
// for it to end.
bool removeShutdownHook(ShutdownHookId id);
// Runs every registered hook once (later calls do nothing). A failing hook is reported on
// standard error and the others still run.
void runShutdownHooks();
bool isShuttingDown();
// Registers the hooks' exit handler once more, so that at normal exit they run ahead of every exit
// handler registered so far (a library's own clean-up, registered when it was first used, which
// threads the hooks stop may still be using). The hooks still run only once.
void runShutdownHooksAheadOfEarlierExitHandlers();
// Handles SIGINT and SIGTERM on a dedicated thread: runs the hooks, then ends the process
// with 128 + the signal number. Call early, before other threads start.
void installShutdownSignals();
// The same, but the process ends with `exitCode` once the hooks have run: for a server whose
// stop on SIGINT or SIGTERM is its normal end. A second signal still ends it at once with 128 +
// the signal number.
void installShutdownSignals(int exitCode);

}  // namespace platform
