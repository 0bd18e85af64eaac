#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Shutdown.h"
#include "platform/Thread.h"
#include "support/TempDir.h"

// Shutdown state is process-wide and one-way, so every case runs in a forked child
// (a death test) and reports what happened through its exit code and standard error.
namespace platform {
namespace {

class ShutdownDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(ShutdownDeathTest, HooksRunOnceInReverseOrderAndRemovedOnesNot) {
    EXPECT_EXIT(
        {
            std::string order;
            addShutdownHook("a", [&] { order += "A"; });
            ShutdownHookId b = addShutdownHook("b", [&] { order += "B"; });
            addShutdownHook("c", [&] {
                order += "C";
                // Added while shutting down: nobody would run it later, so it runs at once.
                addShutdownHook("nested", [&] { order += "N"; });
            });
            bool removed = removeShutdownHook(b);
            bool removedAgain = removeShutdownHook(b);
            bool before = isShuttingDown();
            runShutdownHooks();
            runShutdownHooks();
            addShutdownHook("late", [&] { order += "L"; });
            writeStderr("order=" + order + " removed=" + std::to_string(removed) + std::to_string(removedAgain) +
                        " shutting=" + std::to_string(before) + std::to_string(isShuttingDown()) + ";");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "order=CNAL removed=10 shutting=01;");
}

TEST_F(ShutdownDeathTest, AHookRemovedByAnEarlierHookDoesNotRun) {
    EXPECT_EXIT(
        {
            // An object closed by a later-registered hook removes its own hook, as a component
            // does in its destructor; that hook must not run on the destroyed object.
            std::string order;
            auto owned = std::make_unique<std::string>("alive");
            ShutdownHookId inner = addShutdownHook("inner", [&] { order += "I" + *owned; });
            addShutdownHook("outer", [&] {
                order += "O";
                order += removeShutdownHook(inner) ? "r" : "-";
                owned.reset();
            });
            runShutdownHooks();
            writeStderr("order=" + order + ";");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "order=Or;");
}

// An object closed by a later-registered hook takes its own hook away: that hook must not run
// afterwards on what is gone.
TEST_F(ShutdownDeathTest, AHookRemovedWhileTheHooksRunIsSkipped) {
    EXPECT_EXIT(
        {
            std::string order;
            ShutdownHookId engine = addShutdownHook("engine", [&] { order += "E"; });
            addShutdownHook("first", [&] { order += "F"; });
            bool removed = false;
            bool self = true;
            ShutdownHookId closer = 0;
            closer = addShutdownHook("closer", [&] {
                order += "C";
                removed = removeShutdownHook(engine);
                self = removeShutdownHook(closer);
            });
            runShutdownHooks();
            writeStderr("order=" + order + " removed=" + std::to_string(removed) + std::to_string(self) + ";");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "order=CF removed=10;");
}

TEST_F(ShutdownDeathTest, AFailingHookIsReportedAndTheOthersStillRun) {
    EXPECT_EXIT(
        {
            std::string order;
            addShutdownHook("first", [&] { order += "1"; });
            addShutdownHook("broken", [] { throw std::runtime_error("hook failed on purpose"); });
            addShutdownHook("third", [&] { order += "3"; });
            runShutdownHooks();
            writeStderr("order=" + order + ";");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Exception in shutdown hook \"broken\" runtime_error: hook failed on purpose.*order=31;");
}

TEST_F(ShutdownDeathTest, NormalExitRunsTheHooks) {
    EXPECT_EXIT(
        {
            addShutdownHook("at-exit", [] { writeStderr("hook ran at exit;"); });
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "hook ran at exit;");
}

TEST_F(ShutdownDeathTest, HooksMovedAheadRunBeforeALibrarysLaterExitHandlerAndStillOnce) {
    EXPECT_EXIT(
        {
            addShutdownHook("stop threads", [] { writeStderr("hook;"); });
            // A library's own clean-up, registered when it was first used, after the first hook.
            std::atexit([] { writeStderr("library clean-up;"); });
            runShutdownHooksAheadOfEarlierExitHandlers();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^hook;library clean-up;$");
}

struct SignalCase {
    const char* name;
    int exitCode;
};

class ShutdownSignalDeathTest : public ShutdownDeathTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ShutdownSignalDeathTest, ASignalRunsTheHooksAndExitsWith128PlusItsNumber) {
    test_support::TempDir dir("platform-shutdown");
    const auto marker = dir / "marker";
    const SignalCase& c = GetParam();
    EXPECT_EXIT(
        {
            installShutdownSignals();
            installShutdownSignals();  // a second call changes nothing
            addShutdownHook("marker", [&] { writeFileAtomically(marker, "hooks ran", false); });
            // Thread-directed raise() would stay pending on this thread, which blocks the signal;
            // a process-directed kill from a shell reaches the waiting thread. The shell returns at
            // once and the kill follows after a moment.
            std::string command = std::string("(sleep 0.1; kill -s ") + c.name + " " + std::to_string(processId()) +
                                  ") >/dev/null 2>&1 &";
            if (std::system(command.c_str()) != 0) std::_Exit(1);
            Thread::sleepFor(10'000);
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(c.exitCode), "");
    auto bytes = readFile(marker);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hooks ran");
}

TEST_F(ShutdownDeathTest, AServerMayEndWithItsOwnCodeAfterASignalsHooks) {
    test_support::TempDir dir("platform-shutdown");
    const auto marker = dir / "marker";
    EXPECT_EXIT(
        {
            installShutdownSignals(0);
            addShutdownHook("marker", [&] { writeFileAtomically(marker, "hooks ran", false); });
            std::string command = "(sleep 0.1; kill -s TERM " + std::to_string(processId()) + ") >/dev/null 2>&1 &";
            if (std::system(command.c_str()) != 0) std::_Exit(1);
            Thread::sleepFor(10'000);
            std::_Exit(2);
        },
        ::testing::ExitedWithCode(0), "");
    auto bytes = readFile(marker);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hooks ran");
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignalDeathTest,
                         ::testing::Values(SignalCase{"TERM", 143}, SignalCase{"INT", 130}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform
