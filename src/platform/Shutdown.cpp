#include "platform/Shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace platform {
namespace {

struct Hook {
    ShutdownHookId id;
    std::string name;
    std::function<void()> action;
};

enum class Phase { IDLE, RUNNING, DONE };

struct Registry {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<Hook> hooks;
    ShutdownHookId nextId = 0;
    Phase phase = Phase::IDLE;
    std::thread::id runner;
    // While the hooks run: those not yet started (a removal cancels one of them), and the one
    // running now (0 when none).
    std::vector<ShutdownHookId> pending;
    ShutdownHookId current = 0;
    bool atexitRegistered = false;
    bool signalsInstalled = false;
    std::atomic<bool> shuttingDown{false};
    // The exit code after a signal's hooks; negative for 128 + the signal number.
    std::atomic<int> signalExitCode{-1};
};

// Never destroyed: hooks may be added and run while static objects are being destroyed.
Registry& registry() {
    static Registry* const r = new Registry();
    return *r;
}

void runHook(const Hook& hook) noexcept {
    try {
        hook.action();
    } catch (const std::exception& e) {
        writeStderr("Exception in shutdown hook \"" + hook.name + "\" " + typeName(e) + ": " + e.what() + "\n");
    } catch (...) {
        writeStderr("Exception in shutdown hook \"" + hook.name + "\" of unknown type\n");
    }
}

void runHooksAtExit() {
    runShutdownHooks();
}

void onSignal(int signo) {
    // The first signal runs the hooks on their own thread, so that a second one still ends a
    // process whose hooks hang.
    static std::atomic<bool> first{true};
    if (!first.exchange(false)) std::_Exit(128 + signo);
    static Thread* const hooks = new Thread(
        "shutdown-hooks",
        [signo] {
            runShutdownHooks();
            const int configured = registry().signalExitCode.load();
            std::_Exit(configured >= 0 ? configured : 128 + signo);
        },
        true);
    hooks->start();
}

void signalLoop(sigset_t set) {
    while (true) {
        int signo = 0;
        int rc = ::sigwait(&set, &signo);
        if (rc == EINTR) continue;
        if (rc != 0) {
            writeStderr(std::string("sigwait failed: error ") + std::to_string(rc) + "\n");
            return;
        }
        onSignal(signo);
    }
}

}  // namespace

ShutdownHookId addShutdownHook(std::string name, std::function<void()> action) {
    Registry& r = registry();
    Hook hook;
    {
        std::lock_guard lock(r.mutex);
        hook = Hook{++r.nextId, std::move(name), std::move(action)};
        if (r.phase == Phase::IDLE) {
            if (!r.atexitRegistered) {
                r.atexitRegistered = std::atexit(runHooksAtExit) == 0;
            }
            r.hooks.push_back(std::move(hook));
            return r.nextId;
        }
    }
    // Shutdown has begun: nobody will run this hook later, so it runs now.
    runHook(hook);
    return hook.id;
}

bool removeShutdownHook(ShutdownHookId id) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    for (auto it = r.hooks.begin(); it != r.hooks.end(); ++it) {
        if (it->id == id) {
            r.hooks.erase(it);
            return true;
        }
    }
    // A hook that an earlier hook's work removes while the hooks run (an object closed there
    // takes its own hook away) must not run afterwards on what is gone.
    for (auto it = r.pending.begin(); it != r.pending.end(); ++it) {
        if (*it == id) {
            r.pending.erase(it);
            return true;
        }
    }
    // Running now on another thread: the caller may be about to destroy what it touches.
    if (r.current == id && r.runner != std::this_thread::get_id())
        r.finished.wait(lock, [&] { return r.current != id; });
    return false;
}

void runShutdownHooks() {
    Registry& r = registry();
    std::vector<Hook> hooks;
    {
        std::unique_lock lock(r.mutex);
        if (r.phase == Phase::RUNNING) {
            // A hook that ends the process must not wait for itself; any other caller waits so
            // that the process does not exit under hooks still running.
            if (r.runner != std::this_thread::get_id()) r.finished.wait(lock, [&] { return r.phase == Phase::DONE; });
            return;
        }
        if (r.phase == Phase::DONE) return;
        r.phase = Phase::RUNNING;
        r.runner = std::this_thread::get_id();
        r.shuttingDown.store(true);
        hooks.swap(r.hooks);
        for (const Hook& hook : hooks)
            r.pending.push_back(hook.id);
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        {
            std::lock_guard lock(r.mutex);
            auto found = std::find(r.pending.begin(), r.pending.end(), it->id);
            if (found == r.pending.end()) continue;
            r.pending.erase(found);
            r.current = it->id;
        }
        runHook(*it);
        {
            std::lock_guard lock(r.mutex);
            r.current = 0;
        }
        r.finished.notify_all();
    }
    {
        std::lock_guard lock(r.mutex);
        r.phase = Phase::DONE;
    }
    r.finished.notify_all();
}

void runShutdownHooksAheadOfEarlierExitHandlers() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.phase != Phase::IDLE) return;
    // Exit handlers run in the reverse order of registration; a second run of ours does nothing.
    if (std::atexit(runHooksAtExit) == 0) r.atexitRegistered = true;
}

bool isShuttingDown() {
    return registry().shuttingDown.load();
}

void installShutdownSignals(int exitCode) {
    registry().signalExitCode.store(exitCode);
    installShutdownSignals();
}

void installShutdownSignals() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.signalsInstalled) return;

    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    // Threads inherit the mask of their creator, so every thread started after this call leaves
    // the two signals to the waiting thread.
    if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) throwErrno("pthread_sigmask", rc);

    // Lives as long as the process: it waits in sigwait until the process ends.
    static Thread* const waiter = new Thread(
        "shutdown-signals", [set] { signalLoop(set); }, true);
    waiter->start();
    r.signalsInstalled = true;
}

}  // namespace platform
