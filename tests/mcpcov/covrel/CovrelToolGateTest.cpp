// The Covrel gate: which calls are assessed, how decisions are enforced, what an outcome report
// says, and the bounded reporter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/fernwick/FernwickService.h"
#include "mcp/toolset/McpToolset.h"
#include "mcpcov/covrel/CovrelTestSupport.h"
#include "mcpcov/covrel/CovrelToolGate.h"
#include "mcpcov/covrel/OutcomeReporter.h"
#include "platform/Console.h"
#include "platform/Errors.h"
#include "platform/Shutdown.h"

namespace mcpcov::covrel::test {
namespace {

using mcp::support::ExecutionContext;
// The built-in tool set's gated tool of that name.
const mcp::support::GatedTool& gatedTool(std::string_view name) {
    // An unknown name gives null, so a mistyped tool fails with its name instead of being
    // dereferenced.
    const mcp::support::StandardGatedTool* tool = mcp::toolset::McpToolset::gatedTools().fromToolName(name);
    if (tool == nullptr) throw std::logic_error("no gated tool " + std::string(name));
    return *tool;
}
using mcp::support::ToolPermissionDenied;
using nlohmann::json;

// The tool's name picks the argument that holds the command: "command" for ssh_exec and
// shell_open, "data" for shell_write, "cmd" for the listed expect tools except expect_shell_open.
// Blank text, a value that is not a string and a missing argument all give no command, and so does
// a tool outside that set, even when it carries an argument of a matching name.
TEST(CovrelToolGate, CommandExtractionTable) {
    struct Case {
        const char* tool;
        json arguments;
        std::optional<std::string> command;
    };
    for (const Case& c : {
             // The trailing space stays: the text is tested for blankness but passed on untrimmed,
             // so the assessed command is exactly the one in the call.
             Case{"ssh_exec", {{"command", "ls -l "}}, "ls -l "},
             Case{"ssh_exec", {{"command", "  "}}, std::nullopt},
             Case{"ssh_exec", {{"command", 42}}, std::nullopt},
             Case{"shell_write", {{"data", "rm -rf /tmp/x\n"}}, "rm -rf /tmp/x\n"},
             Case{"shell_write", {{"data", "\n"}}, std::nullopt},
             Case{"shell_open", {{"command", "bash"}}, "bash"},
             Case{"shell_open", json::object(), std::nullopt},
             Case{"expect_execute", {{"cmd", "id"}}, "id"},
             Case{"expect_execute_with_output", {{"cmd", "id"}}, "id"},
             Case{"expect_execute_with_exit_code", {{"cmd", "id"}}, "id"},
             Case{"expect_execute_command", {{"cmd", "id"}}, "id"},
             Case{"expect_su", {{"cmd", "su -"}}, "su -"},
             Case{"expect_sudo", {{"cmd", "sudo id"}}, "sudo id"},
             Case{"expect_shell_open", {{"cmd", "id"}}, std::nullopt},
             Case{"sftp_file_write", {{"command", "x"}, {"data", "x"}}, std::nullopt},
             Case{"shell_read", {{"data", "x"}}, std::nullopt},
         })
        EXPECT_EQ(CovrelToolGate::extractCommand(c.tool, c.arguments), c.command) << c.tool << " " << c.arguments;
    // Decides what happens when extraction finds nothing: ssh_exec is then refused, while
    // shell_write goes ahead unassessed, as CallsWithoutACommand shows end to end.
    EXPECT_TRUE(CovrelToolGate::requiresCommand("ssh_exec"));
    EXPECT_FALSE(CovrelToolGate::requiresCommand("shell_write"));
}

// A session id in the context wins and is used as it stands. Without one, the identifier is the
// tool's name, a colon and a handle from the arguments, or "unbound" if there is none. A blank
// handle counts as absent, so " " for shellHandle falls back to ssh-1.
TEST(CovrelToolGate, SessionIdentifierAndContext) {
    EXPECT_EQ(CovrelToolGate::sessionIdentifier("ssh_exec", json::object(), std::nullopt), "ssh_exec:unbound");
    EXPECT_EQ(
        CovrelToolGate::sessionIdentifier("ssh_exec", {{"sshHandle", "ssh-1"}, {"shellHandle", " "}}, std::nullopt),
        "ssh_exec:ssh-1");
    // With both handles present the shell's is taken, because it is narrower than the connection
    // it runs on.
    EXPECT_EQ(CovrelToolGate::sessionIdentifier("expect_execute",
                                                {{"sshHandle", "ssh-1"}, {"expectShellHandle", "x-2"}}, std::nullopt),
              "expect_execute:x-2");
    ExecutionContext context;
    context.sessionId = "expect-3";
    context.targetHost = "h";
    context.targetPort = 2222;
    // Blank on purpose: the expected payload has no identity key at all. The session id is left
    // out as well, since it travels separately.
    context.identity = " ";
    context.operatingSystem = "Linux";
    context.privilegeChain = {"su - root"};
    context.persistentShell = true;
    EXPECT_EQ(CovrelToolGate::sessionIdentifier("expect_execute", {{"sshHandle", "ssh-1"}}, context), "expect-3");
    // Compared as text, so the order of the keys is checked along with their values.
    EXPECT_EQ(CovrelToolGate::contextPayload(context).dump(),
              R"({"operatingSystem":"Linux","targetHost":"h","targetPort":2222,"privilegeChain":["su - root"],)"
              R"("persistentShell":true})");
    // No context gives an empty object, not null.
    EXPECT_EQ(CovrelToolGate::contextPayload(std::nullopt), Json::object());
}

// An integer exit code decides between SUCCEEDED and FAILED, and without one the outcome is
// unknown. The error flag turns even exit code 0 into FAILED and sets the category tool_error.
TEST(CovrelToolGate, OutcomeTable) {
    const auto started = std::chrono::system_clock::now();
    const auto finished = started + std::chrono::milliseconds(5);
    auto result = [](json structured, bool error) {
        mcp::framework::CallToolResult r;
        // A null argument leaves structuredContent unset, which is the "no structured content"
        // case and differs from a result holding an empty object.
        if (!structured.is_null()) r.structuredContent = structured;
        r.isError = error;
        return r;
    };
    struct Case {
        const char* name;
        std::optional<mcp::framework::CallToolResult> result;
        const char* status;
        std::optional<std::int32_t> exitCode;
        std::int64_t stdoutBytes, stderrBytes;
        std::optional<std::string> category;
    };
    for (const Case& c : {
             Case{"handler failed", std::nullopt, "OUTCOME_UNKNOWN", std::nullopt, 0, 0, "executor_failure"},
             Case{"no structured content", result(nullptr, false), "OUTCOME_UNKNOWN", std::nullopt, 0, 0, std::nullopt},
             Case{"success", result({{"stdout", "h\u00e9\n"}, {"stderr", "e"}, {"exitCode", 0}}, false), "SUCCEEDED", 0,
                  4, 1, std::nullopt},
             Case{"output counts", result({{"stdout", "ab"}, {"output", "cd"}, {"exitCode", 3}}, false), "FAILED", 3, 4,
                  0, std::nullopt},
             Case{"error flag", result({{"exitCode", 0}}, true), "FAILED", 0, 0, 0, "tool_error"},
             Case{"error without code", result({{"exitCode", "0"}}, true), "OUTCOME_UNKNOWN", std::nullopt, 0, 0,
                  "tool_error"},
         }) {
        // A null pointer stands for a handler that gave no result, which is reported as
        // executor_failure. The exit code "0" in the last case is text, so it does not count as a
        // code.
        const ExecutionOutcome o = CovrelToolGate::outcome(c.result ? &*c.result : nullptr, started, finished);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.exitCode, c.exitCode) << c.name;
        EXPECT_EQ(o.stdoutBytes, c.stdoutBytes) << c.name;
        EXPECT_EQ(o.stderrBytes, c.stderrBytes) << c.name;
        EXPECT_EQ(o.errorCategory, c.category) << c.name;
        EXPECT_EQ(o.reportId.size(), 36u);
        // Exact equality holds because both times are passed in; outcome() must not read a clock
        // of its own for them.
        EXPECT_EQ(o.completedAt - o.startedAt, std::chrono::milliseconds(5));
    }
}

// The list of delays sets the number of retries: two delays make three sends in all. The warning
// comes after the last failure, not after each one.
TEST(OutcomeReporter, RetriesTwiceThenWarnsOnce) {
    std::atomic<int> calls{0};
    std::vector<std::chrono::steady_clock::time_point> times;
    std::mutex mutex;
    std::vector<std::string> warnings;
    OutcomeReporter reporter(
        [&](const std::string&, const ExecutionOutcome&) {
            {
                // Sends run on the reporter's own thread, so the vectors shared with the test need
                // the mutex.
                std::lock_guard lock(mutex);
                times.push_back(std::chrono::steady_clock::now());
            }
            ++calls;
            throw platform::IllegalStateException("Covrel request failed.");
        },
        10,
        [&](const std::string& message) {
            std::lock_guard lock(mutex);
            warnings.push_back(message);
        },
        {std::chrono::milliseconds(100), std::chrono::milliseconds(200)});
    ASSERT_TRUE(reporter.submit("e-1", ExecutionOutcome{}));
    // Idle covers the retries too, so this lasts at least 100 + 200 ms; the ten seconds are only a
    // ceiling for a slow machine.
    ASSERT_TRUE(reporter.waitUntilIdle(std::chrono::seconds(10)));
    EXPECT_EQ(calls.load(), 3);
    std::lock_guard lock(mutex);
    EXPECT_EQ(warnings, std::vector<std::string>{"Failed to report outcome for execution e-1: Covrel request failed."});
    ASSERT_EQ(times.size(), 3u);
    // Only lower bounds are checked, since a busy machine may stretch a wait but cannot shorten
    // it.
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(100));
    EXPECT_GE(times[2] - times[1], std::chrono::milliseconds(200));
}

// submit never waits for room: with the queue full it returns false, counts the loss and warns.
// The first send is held back so that the queue is sure to fill.
TEST(OutcomeReporter, AFullQueueDropsCountsAndWarns) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> sent{0};
    std::vector<std::string> warnings;
    {
        OutcomeReporter reporter(
            [&](const std::string&, const ExecutionOutcome&) {
                std::unique_lock lock(mutex);
                // Holds the reporter's thread inside its first send until the test sets release.
                // The predicate makes a notification that comes before the wait harmless.
                released.wait(lock, [&] { return release; });
                ++sent;
            },
            2,
            [&](const std::string& message) {
                // Can be locked while a send is blocked, because waiting on the condition variable
                // gives the mutex up.
                std::lock_guard lock(mutex);
                warnings.push_back(message);
            });
        // The thread may already hold e-0 (blocked in send); two more fill the queue, the rest are dropped.
        ASSERT_TRUE(reporter.submit("e-0", {}));
        int accepted = 1;
        for (int i = 1; i < 10; ++i)
            accepted += reporter.submit("e-" + std::to_string(i), {}) ? 1 : 0;
        // The count depends on timing. If the thread has already taken e-0, two more fit, giving 3
        // accepted and 7 dropped; if e-0 still sits in the queue, only one more fits, giving 2 and
        // 8.
        EXPECT_GE(accepted, 2);
        EXPECT_LE(accepted, 3);
        EXPECT_EQ(reporter.dropped(), static_cast<std::uint64_t>(10 - accepted));
        {
            std::lock_guard lock(mutex);
            // Set under the mutex, so the sender cannot check the old value and then miss the
            // notification.
            release = true;
            // One warning for each drop, already delivered when submit returned. At least seven
            // were dropped, so warnings[0] exists.
            EXPECT_EQ(warnings.size(), static_cast<std::size_t>(10 - accepted));
            EXPECT_NE(warnings[0].find("Dropped the outcome report for execution"), std::string::npos);
        }
        released.notify_all();
        ASSERT_TRUE(reporter.waitUntilIdle(std::chrono::seconds(10)));
        // Every accepted report is sent in the end, and no dropped one is.
        EXPECT_EQ(sent.load(), accepted);
    }
}

// The process's shutdown hooks stop the reporter before its teardown: the report being sent is
// finished, the queued ones are dropped with a warning, and no send starts afterwards.
TEST(OutcomeReporterDeathTest, ShutdownHooksStopTheReporterBeforeTheProcessEnds) {
    // The fast style forks and runs the statement straight away in the child. The reporter's
    // thread is created there, and the hooks and the exit leave the test process alone.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The child prints what it saw on stderr, and the pattern below is matched against that: e-0
    // finished, e-1 dropped with a warning, e-2 refused.
    EXPECT_EXIT(
        {
            std::mutex mutex;
            std::condition_variable changed;
            bool sending = false;
            std::atomic<int> finished{0};
            std::vector<std::string> warnings;
            auto* reporter = new OutcomeReporter(
                [&](const std::string&, const ExecutionOutcome&) {
                    {
                        std::lock_guard lock(mutex);
                        // The child waits for this flag before it runs the hooks, so e-0 is
                        // certainly in flight and e-1 certainly still queued.
                        sending = true;
                    }
                    changed.notify_all();
                    // Keeps e-0 unfinished while the hooks run. The count goes up only after the
                    // sleep, so finished=1 proves that they waited for the send.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    ++finished;
                },
                10, [&](const std::string& message) { warnings.push_back(message); });
            reporter->submit("e-0", {});
            reporter->submit("e-1", {});
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return sending; });
            }
            platform::runShutdownHooks();
            const int done = finished.load();
            // Refused once stopped; the object itself is left alive, as a daemon's owner would.
            const bool accepted = reporter->submit("e-2", {});
            platform::writeStderr("finished=" + std::to_string(done) + " accepted=" + std::to_string(accepted) +
                                  " warning=" + (warnings.empty() ? "" : warnings.front()) + ";");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "finished=1 accepted=0 warning=Dropped 1 Covrel outcome reports still queued at shutdown;");
}

// The gate over a Fernwick service whose one extension is the workspace's Covrel service.
class CovrelGateTest : public FakeCovrelSuite {
protected:
    // Hides the base's static function, so it has to call it for the fake to start.
    static void SetUpTestSuite() {
        FakeCovrelSuite::SetUpTestSuite();
        // Registered once for the suite. The lambda reads current when it is called, so each
        // test's FernwickService gets that test's Covrel service.
        mcp::fernwick::FernwickServiceExtension::addFactory([] { return current; });
    }
    void SetUp() override {
        FakeCovrelSuite::SetUp();
        w.registerAt(fake->url());
        // Must be set before the FernwickService is built, so that the factory has this test's
        // service to return.
        current = w.shared();
        fernwick = std::make_unique<mcp::fernwick::FernwickService>(
            std::make_shared<mcp::fernwick::FernwickDeviceStore>(dir / "fw", "fw.p12", "pw"));
        // Sends through the workspace's service from the reporter's thread, so the reporter has to
        // be gone before w is.
        reporter = std::make_shared<OutcomeReporter>(
            [this](const std::string& id, const ExecutionOutcome& o) { w.service().reportExecutionResult(id, o); });
        gate = std::make_unique<CovrelToolGate>(*fernwick, reporter,
                                                [] { return Instant(std::chrono::system_clock::now()); });
        // Forgets the requests made by the registration, so the tests count only their own.
        fake->control({{"clearRequests", true}});
    }
    // Takes things down in reverse order of use: the gate refers to the other two. current is
    // static and would otherwise keep the service alive after its workspace, which the service's
    // sleeper still points to.
    void TearDown() override {
        gate.reset();
        reporter.reset();
        fernwick.reset();
        current.reset();
    }
    // Folds the three answers of verify into one text: no value is "<allowed>", a value is a
    // question to the user, and ToolPermissionDenied gives its message. Other exceptions pass
    // through, so tests for invalid arguments call verify directly.
    std::string refusal(const mcp::support::GatedTool& tool, const json& arguments) {
        try {
            auto answer = gate->verify(tool, arguments, std::nullopt);
            return answer ? "confirm: " + *answer : "<allowed>";
        } catch (const ToolPermissionDenied& e) {
            return e.what();
        }
    }
    // A reply for the fake's execution script. The lifetime stands beside the body, not in it, and
    // a negative one makes an authorization that has already run out.
    static json execution(const char* decision, const char* status = "COMPLETE", int expiresIn = 60) {
        return {{"status", 200},
                {"body",
                 {{"assessmentId", "a"},
                  {"decision", decision},
                  {"risk", "LOW"},
                  {"analysisStatus", status},
                  {"reason", "policy r7"}}},
                {"expiresInSeconds", expiresIn}};
    }

    // Static because the factory registered for the whole suite captures nothing.
    static inline std::shared_ptr<CovrelService> current;
    test_support::TempDir dir{"covrel-gate"};
    Workspace w;
    std::unique_ptr<mcp::fernwick::FernwickService> fernwick;
    std::shared_ptr<OutcomeReporter> reporter;
    std::unique_ptr<CovrelToolGate> gate;
};

// Only an allow, or a confirmation that the call already carries, lets a connection through. An
// unknown decision and a failed request both refuse it, so a fault on the server never opens one.
TEST_F(CovrelGateTest, ConnectionDecisions) {
    const json args = {{"host", "127.0.0.1"}, {"port", "2222"},
                       {"username", "u"},     {"keyboardInteractivePassword", "true"},
                       {"password", "pw"},    {"fernwickEnabled", "false"}};
    auto decide = [&](json reply, json call) {
        fake->control({{"connectionReplies", json::array({reply})}});
        return refusal(gatedTool("ssh_connect"), call);
    };
    auto body = [](const char* decision) {
        return json{{"status", 200}, {"body", {{"decision", decision}, {"reason", "why"}}}};
    };
    // Decisions are compared without regard to case.
    EXPECT_EQ(decide(body("allow"), args), "<allowed>");
    EXPECT_EQ(decide(body("REQUIRE_CONFIRMATION"), args), "confirm: Covrel requires confirmation: why");
    json confirmed = args;
    confirmed["confirm"] = true;
    EXPECT_EQ(decide(body("REQUIRE_CONFIRMATION"), confirmed), "<allowed>");
    // Only the boolean true confirms; the text "true" does not, although other arguments of the
    // same call are accepted as text.
    confirmed["confirm"] = "true";
    EXPECT_EQ(decide(body("REQUIRE_CONFIRMATION"), confirmed), "confirm: Covrel requires confirmation: why");
    confirmed["confirm"] = true;
    // A confirmation answers a question from Covrel and does not override a denial.
    EXPECT_EQ(decide(body("DENY"), confirmed), "Connection denied by Covrel: why");
    EXPECT_EQ(decide(body("maybe"), args), "Covrel returned an invalid connection decision; connection denied: maybe");
    EXPECT_TRUE(decide({{"status", 500}, {"body", "down"}}, args)
                    .starts_with("Covrel connection verification failed; connection denied: Server returned 500"));
    // Assessed as the handler reads the call: the texts "2222" and "true" and "false" count.
    const auto sent = requestsTo("/api/v1/connections/assess");
    ASSERT_FALSE(sent.empty());
    const json first = json::parse(sent[0]["body"].get<std::string>());
    EXPECT_EQ(first["port"], 2222);
    EXPECT_EQ(first["keyboardInteractiveAuthentication"], true);
    EXPECT_EQ(first["fernwickRequested"], false);
    EXPECT_EQ(first["passwordAuthentication"], true);
    // An incomplete call raises an argument error, not a denial.
    EXPECT_THROW(gate->verify(gatedTool("ssh_connect"), json{{"username", "u"}}, std::nullopt),
                 platform::IllegalArgumentException);
    // A port the handler refuses (never port 22) is refused before anything is assessed.
    for (const json& port : {json(22.5), json("twenty-two"), json(65558)}) {
        // 22.5 cut to an integer would be 22, and 65558 is 65536 + 22, so it would also become 22
        // if squeezed into 16 bits. Both must be refused, not converted.
        json refused = args;
        refused["port"] = port;
        EXPECT_THROW(gate->verify(gatedTool("ssh_connect"), refused, std::nullopt), platform::IllegalArgumentException)
            << port.dump();
    }
    // The same count as before shows that none of the refused calls reached the server.
    EXPECT_EQ(requestsTo("/api/v1/connections/assess").size(), sent.size());
    // A connection is assessed but is not an execution, so its completion sends no report.
    gate->completed(gatedTool("ssh_connect"), args, nullptr, {}, {});
    EXPECT_TRUE(reporter->waitUntilIdle(std::chrono::seconds(5)));
    EXPECT_TRUE(requestsTo("/api/v1/executions").empty());
}

// An execution needs an ALLOW decision, a COMPLETE analysis and an expiry still ahead; if one of
// them is missing, it is refused.
TEST_F(CovrelGateTest, ExecutionDecisions) {
    const json args = {{"sshHandle", "ssh-1"}, {"command", "id"}};
    auto decide = [&](json reply) {
        fake->control({{"executionReplies", json::array({reply})}});
        const std::string answer = refusal(gatedTool("ssh_exec"), args);
        // Called after refusals too, which the gate must ignore. The null result makes the allowed
        // call report executor_failure.
        gate->completed(gatedTool("ssh_exec"), args, nullptr, {}, {});
        return answer;
    };
    EXPECT_EQ(decide(execution("allow", "complete")), "<allowed>");
    // The decision alone is not enough: the authorization ended a second before it was given.
    EXPECT_EQ(decide(execution("ALLOW", "COMPLETE", -1)), "Covrel authorization is missing or expired.");
    EXPECT_EQ(decide(execution("ALLOW", "PARTIAL")), "Covrel returned incomplete ALLOW; execution denied.");
    // The message repeats the decision as the server spelled it, here in lower case.
    EXPECT_EQ(decide(execution("deny")), "Command denied by Covrel (deny): policy r7");
    EXPECT_EQ(decide(execution("INSPECTION_REQUIRED")), "Command denied by Covrel (INSPECTION_REQUIRED): policy r7");
    EXPECT_EQ(decide(execution("UNRESOLVED")), "Command denied by Covrel (UNRESOLVED): policy r7");
    EXPECT_EQ(decide(execution("MAYBE")), "Covrel returned an invalid execution decision; execution denied: MAYBE");
    EXPECT_EQ(decide({{"status", 500}}), "Covrel verification failed; execution denied: Covrel request failed.");
    // A missing expiry counts as expired, not as unlimited.
    json noExpiry = execution("ALLOW");
    noExpiry.erase("expiresInSeconds");
    EXPECT_EQ(decide(noExpiry), "Covrel authorization is missing or expired.");
    // Reports leave on the reporter's thread, so the log is complete only once it is idle.
    ASSERT_TRUE(reporter->waitUntilIdle(std::chrono::seconds(10)));
    // Only the one allowed execution is reported.
    const auto reports = requestsTo("/api/v1/executions/exec-");
    // Nine calls were decided and completed, and one was allowed. The prefix "exec-" keeps the
    // assess requests out of this count.
    ASSERT_EQ(reports.size(), 1u);
    const json report = json::parse(reports[0]["body"].get<std::string>());
    EXPECT_EQ(report["status"], "OUTCOME_UNKNOWN");
    EXPECT_EQ(report["errorCategory"], "executor_failure");
    const json assessment = json::parse(requestsTo("/api/v1/executions/assess")[0]["body"].get<std::string>());
    // No execution context was passed, so the identifier is built from the tool's name and the
    // sshHandle argument.
    EXPECT_EQ(assessment["sessionId"], "ssh_exec:ssh-1");
}

// A missing command blocks only a tool that requires one. Other calls are allowed without asking
// Covrel.
TEST_F(CovrelGateTest, CallsWithoutACommand) {
    EXPECT_EQ(refusal(gatedTool("ssh_exec"), {{"command", " "}}),
              "Covrel requires a command for ssh_exec; execution denied.");
    EXPECT_EQ(refusal(gatedTool("ssh_exec"), json::object()),
              "Covrel requires a command for ssh_exec; execution denied.");
    EXPECT_EQ(refusal(gatedTool("shell_write"), {{"data", "\n"}}), "<allowed>");
    EXPECT_EQ(refusal(gatedTool("shell_open"), {{"sshHandle", "s"}}), "<allowed>");
    EXPECT_EQ(refusal(gatedTool("sftp_rm"), {{"path", "/etc/passwd"}}), "<allowed>");
    // The call was never assessed, so there is no execution to report on.
    gate->completed(gatedTool("sftp_rm"), json::object(), nullptr, {}, {});
    ASSERT_TRUE(reporter->waitUntilIdle(std::chrono::seconds(5)));
    // Covers assessments and reports alike: even the refusals above were decided locally.
    EXPECT_TRUE(fake->requests().empty());
}

}  // namespace
}  // namespace mcpcov::covrel::test
