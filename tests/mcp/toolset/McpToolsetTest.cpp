/*
 * Sends tool calls through the gate pipeline and registers the whole tool set on a server,
 * checking the order and outcome of the steps. In the pipeline tests the gate and the handler log
 * into one shared list, so its order shows who ran and when. An accepted call goes through verify,
 * the handler and then completed, while a refusal before the handler leaves no events from the
 * later steps. The registration tests build their services over temporary directories and invoke
 * the registered tools directly on the server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/framework/McpSession.h"
#include "mcp/support/UpdateService.h"
#include "mcp/toolset/McpToolCatalogue.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "platform/Errors.h"
#include "support/TempDir.h"

namespace mcp::toolset {
namespace {

using support::GatedTool;
using support::StandardGatedTool;
using support::ToolPermissionDenied;

// A gate that records what the pipeline asks of it and answers as a test sets it up.
class RecordingGate : public support::ToolGate {
public:
    // CONFIRM makes verify return a question, DENY makes it throw, and ALLOW makes it return
    // nothing, which lets the handler run.
    enum class Answer { ALLOW, CONFIRM, DENY };
    // FAILS throws an ordinary error from completed and DENIES throws a permission refusal. The
    // pipeline must treat them differently: the first is swallowed, the second is added to the
    // answer.
    enum class Completion { QUIET, FAILS, DENIES };

    bool boundary = false;
    Answer answer = Answer::ALLOW;
    std::string denial = "not here";
    Completion completion = Completion::QUIET;

    // Shared by the gate and the handler of the fixture, in call order. Tests that make several
    // calls clear it between them when they count events or read them by index.
    std::vector<std::string> events;
    // False when completed was handed a null result, which is how the pipeline reports a handler
    // that threw.
    bool completedWithResult = false;
    support::Timestamp started{};
    support::Timestamp finished{};

    bool enforcesCommandBoundary() const override { return boundary; }
    // The base class requires this overload as well. Reaching it fails the test without throwing,
    // so the rest of the call still runs and can be examined.
    std::optional<std::string> verify(const GatedTool&, const Json&) override {
        ADD_FAILURE() << "the pipeline must ask the three-argument verify";
        return std::nullopt;
    }
    std::optional<std::string> verify(const GatedTool& tool, const Json& arguments,
                                      const std::optional<support::ExecutionContext>&) override {
        // Logged before the answer is chosen, so a call that is denied or sent back for
        // confirmation still leaves exactly this one event.
        events.push_back("verify " + std::string(tool.toolName()) + " " + arguments.dump());
        if (answer == Answer::CONFIRM) return "Are you sure?";
        if (answer == Answer::DENY) throw ToolPermissionDenied(denial);
        return std::nullopt;
    }
    void completed(const GatedTool& tool, const Json&, const framework::CallToolResult* result,
                   support::Timestamp start, support::Timestamp finish) override {
        // Everything is recorded before the configured failure is thrown, so a test can still see
        // that the hook ran and what it was given.
        events.push_back("completed " + std::string(tool.toolName()));
        completedWithResult = result != nullptr;
        started = start;
        finished = finish;
        if (completion == Completion::FAILS) throw std::runtime_error("audit log is full");
        if (completion == Completion::DENIES) throw ToolPermissionDenied("flagged after it ran");
    }
};

// Leaving the arguments out gives a request with no arguments at all, which is not the same as
// passing an empty object. The pipeline has to cope with both.
framework::CallToolRequest request(const std::string& name, std::optional<Json> arguments = std::nullopt) {
    return {name, std::move(arguments), std::nullopt};
}

// Uses at(), so an answer with too few content items throws here and fails the test instead of
// reading past the end.
std::string text(const framework::CallToolResult& result, std::size_t item = 0) {
    return result.content.at(item)["text"].get<std::string>();
}

class McpToolsetPipelineTest : public ::testing::Test {
protected:
    // Passes the call to runGated with a handler that logs its arguments and then succeeds or
    // throws as handlerFailure_ says. An exception the pipeline does not turn into a result
    // reaches the caller of run.
    CallToolResult run(const framework::CallToolRequest& call) {
        return McpToolset::runGated(gate_, registry_, call, [this](const Json& arguments) {
            gate_.events.push_back("handler " + arguments.dump());
            if (handlerFailure_ == 1) throw platform::IOException("link down");
            // The empty message makes the pipeline fall back on its default refusal text.
            if (handlerFailure_ == 2) throw ToolPermissionDenied("");
            return McpToolsetHelpers::ok(Json{{"done", true}});
        });
    }

    RecordingGate gate_;
    support::HandleRegistry registry_;
    // 0 lets the handler succeed, 1 makes it throw an IOException and 2 a permission refusal.
    int handlerFailure_ = 0;
};

TEST_F(McpToolsetPipelineTest, AnAllowedCallRunsBetweenVerifyAndCompletedWithOneArgumentCopy) {
    CallToolResult result = run(request("sftp_ls", Json{{"sftpHandle", "sftp-1"}, {"path", "/tmp"}}));
    EXPECT_FALSE(result.isError);
    // Json keeps its members in insertion order, so the logged text follows the order in which the
    // request was written: sftpHandle before path.
    EXPECT_EQ(gate_.events,
              (std::vector<std::string>{R"(verify sftp_ls {"sftpHandle":"sftp-1","path":"/tmp"})",
                                        R"(handler {"sftpHandle":"sftp-1","path":"/tmp"})", "completed sftp_ls"}));
    EXPECT_TRUE(gate_.completedWithResult);
    // Equal times are accepted, because a quick handler can finish within one tick of the clock.
    EXPECT_LE(gate_.started, gate_.finished);

    // No arguments at all reach both as an empty object.
    gate_.events.clear();
    run(request("ssh_status"));
    EXPECT_EQ(gate_.events[0], "verify ssh_status {}");
    EXPECT_EQ(gate_.events[1], "handler {}");
}

TEST_F(McpToolsetPipelineTest, AToolOutsideTheTableNeverReachesTheGate) {
    // Lookup is by exact, case-sensitive name, so SSH_EXEC and Ssh_exec are unknown here.
    // get_version is a real tool of the catalogue but not a gated one, so this pipeline refuses it
    // too.
    for (const char* name : {"get_version", "SSH_EXEC", "Ssh_exec", "covrel_status"}) {
        CallToolResult result = run(request(name));
        EXPECT_TRUE(result.isError);
        EXPECT_EQ(text(result), std::string("Unknown gated tool: ") + name);
    }
    EXPECT_TRUE(gate_.events.empty());
}

TEST_F(McpToolsetPipelineTest, AConfirmationRequestAnswersTheSafeArgumentsAndRunsNothing) {
    gate_.answer = RecordingGate::Answer::CONFIRM;
    // Only secrets at the top level are taken out of the echo: password and privateKeyPassphrase
    // vanish, while options.password stays because it is nested. keyboardInteractivePassword stays
    // as well, so a name that merely contains the word is not enough.
    Json arguments = Json::parse(R"({"host":"h","password":"s3cret","options":{"password":"kept"},
                                     "keyboardInteractivePassword":true,"privateKeyPassphrase":"pp","username":"u"})");
    CallToolResult result = run(request("ssh_connect", arguments));
    EXPECT_FALSE(result.isError);
    ASSERT_TRUE(result.structuredContent);
    // The whole text is compared, which fixes the member order too. A request for confirmation is
    // a normal answer with approved set to false, not an error.
    EXPECT_EQ(result.structuredContent->dump(),
              R"({"approved":false,"policy":"prompt","message":"Are you sure?","tool":"ssh_connect",)"
              R"("arguments":{"host":"h","options":{"password":"kept"},"keyboardInteractivePassword":true,)"
              R"("username":"u"},"next":"Call again with \"confirm\": true to continue."})");
    // The result carries its content twice, structured and as text, so the text copy is checked
    // for the secret separately.
    EXPECT_EQ(text(result).find("s3cret"), std::string::npos);
    EXPECT_EQ(gate_.events.size(), 1u);  // verify only
}

TEST_F(McpToolsetPipelineTest, ARefusalIsItsMessageOrTheDefaultText) {
    gate_.answer = RecordingGate::Answer::DENY;
    // A message of nothing but spaces counts as empty, so both blank cases give the default text
    // with the tool's name.
    for (const auto& [message, expected] :
         std::vector<std::pair<std::string, std::string>>{{"Host not allowed", "Host not allowed"},
                                                          {"   ", "Permission denied for tool: sftp_rm"},
                                                          {"", "Permission denied for tool: sftp_rm"}}) {
        gate_.denial = message;
        gate_.events.clear();
        CallToolResult result = run(request("sftp_rm", Json{{"sftpHandle", "x"}, {"path", "/a"}}));
        EXPECT_TRUE(result.isError);
        EXPECT_EQ(text(result), expected);
        EXPECT_EQ(gate_.events.size(), 1u) << "neither the handler nor completed may run";
    }
}

TEST_F(McpToolsetPipelineTest, TheCommandBoundaryRunsFirstOnlyWhenTheGateEnforcesIt) {
    // The line break inside data is what the boundary objects to. Without enforcement the same
    // call leaves three events: verify, handler and completed.
    Json write{{"shellHandle", "shell-1"}, {"data", "ls\nrm -rf /"}};
    CallToolResult passed = run(request("shell_write", write));
    EXPECT_FALSE(passed.isError);
    EXPECT_EQ(gate_.events.size(), 3u);

    gate_.boundary = true;
    gate_.events.clear();
    CallToolResult refused = run(request("shell_write", write));
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(text(refused), "shell_write command must be a single line while command mediation is active.");
    // No event at all means the boundary check comes before verify, so the gate is never asked
    // about a command that is refused for its form.
    EXPECT_TRUE(gate_.events.empty());
}

TEST_F(McpToolsetPipelineTest, HandlerFailuresReachTheGateWithoutAResultFirst) {
    handlerFailure_ = 1;
    // With a quiet completion hook an ordinary handler exception leaves the pipeline unchanged,
    // but only after completed has been told of the failure with a null result.
    EXPECT_THROW(run(request("ssh_exec", Json{{"sshHandle", "s"}})), platform::IOException);
    EXPECT_EQ(gate_.events.back(), "completed ssh_exec");
    EXPECT_FALSE(gate_.completedWithResult);

    // A permission refusal thrown by the handler is not passed on like the IOException. It becomes
    // an error result, worded like a refusal from verify.
    handlerFailure_ = 2;
    CallToolResult refused = run(request("ssh_exec", Json{{"sshHandle", "s"}}));
    EXPECT_EQ(text(refused), "Permission denied for tool: ssh_exec");
    EXPECT_FALSE(gate_.completedWithResult);
}

TEST_F(McpToolsetPipelineTest, ACompletionHookNeverHidesWhatTheHandlerDid) {
    // An ordinary error from the hook is dropped. The directory has been made by then, and
    // reporting a failure would invite the caller to make it again.
    gate_.completion = RecordingGate::Completion::FAILS;
    CallToolResult quiet = run(request("sftp_mkdir", Json{{"sftpHandle", "s"}, {"path", "/d"}}));
    EXPECT_FALSE(quiet.isError);
    EXPECT_EQ(quiet.content.size(), 1u);

    // A refusal after the fact is told together with the result, not in its place.
    gate_.completion = RecordingGate::Completion::DENIES;
    CallToolResult both = run(request("sftp_mkdir", Json{{"sftpHandle", "s"}, {"path", "/d"}}));
    // The call stays a success although the hook refused, since the handler's work is done. The
    // handler's text comes first and the refusal second.
    EXPECT_FALSE(both.isError);
    ASSERT_EQ(both.content.size(), 2u);
    EXPECT_NE(text(both, 0).find("\"done\""), std::string::npos);
    EXPECT_EQ(text(both, 1), "flagged after it ran");

    // When the handler and the hook both fail, the exception no longer escapes as it does with a
    // quiet hook. It is turned into an error result so that both messages can be told, the
    // handler's first.
    handlerFailure_ = 1;
    CallToolResult failed = run(request("sftp_mkdir", Json{{"sftpHandle", "s"}, {"path", "/d"}}));
    EXPECT_TRUE(failed.isError);
    ASSERT_EQ(failed.content.size(), 2u);
    EXPECT_EQ(text(failed, 0), "sftp_mkdir failed: link down");
    EXPECT_EQ(text(failed, 1), "flagged after it ran");
}

TEST(McpToolsetTest, SimpleToolGateConfirmsOnlyDestructiveToolsAndRunsThemWhenConfirmed) {
    support::HandleRegistry registry;
    support::SimpleToolGate gate(support::DeletePolicy::PROMPT);
    int ran = 0;
    // Each call goes through the pipeline with the same gate, and ran counts how often the handler
    // was reached.
    auto call = [&](const std::string& name, const Json& arguments) {
        return McpToolset::runGated(gate, registry, request(name, arguments), [&](const Json&) {
            ++ran;
            return McpToolsetHelpers::ok(Json{{"ok", true}});
        });
    };
    for (const char* destructive : {"sftp_rm", "sftp_rmdir"}) {
        CallToolResult asked = call(destructive, Json{{"sftpHandle", "s"}, {"path", "/x"}});
        EXPECT_EQ((*asked.structuredContent)["message"], "Confirmation required for destructive operation.");
        EXPECT_EQ((*asked.structuredContent)["tool"], destructive);
        // The string "true" does not confirm. Only the JSON boolean does, so the tool asks again
        // and the handler stays unreached.
        CallToolResult stillAsked = call(destructive, Json{{"sftpHandle", "s"}, {"path", "/x"}, {"confirm", "true"}});
        EXPECT_EQ((*stillAsked.structuredContent)["approved"], false);
        EXPECT_EQ(ran, 0);
        CallToolResult confirmed = call(destructive, Json{{"sftpHandle", "s"}, {"path", "/x"}, {"confirm", true}});
        EXPECT_EQ((*confirmed.structuredContent)["ok"], true);
        EXPECT_EQ(ran, 1);
        // Reset so that the next destructive tool, and the harmless one after the loop, start
        // counting from zero.
        ran = 0;
    }
    call("sftp_mkdir", Json{{"sftpHandle", "s"}, {"path", "/x"}});
    EXPECT_EQ(ran, 1);
}

TEST(McpToolsetTest, AuthenticationFailuresAreReadFromTheWholeCauseChain) {
    // Builds an outer exception that carries an inner one as its cause, so a match on the inner
    // message proves that the chain was followed.
    auto chain = [](const std::string& outer, const std::string& inner) {
        return std::make_exception_ptr(
            platform::IOException(outer, std::make_exception_ptr(platform::IOException(inner))));
    };
    EXPECT_FALSE(McpToolset::isAuthenticationFailure(nullptr));
    EXPECT_TRUE(McpToolset::isAuthenticationFailure(std::make_exception_ptr(std::runtime_error("PERMISSION Denied"))));
    EXPECT_TRUE(McpToolset::isAuthenticationFailure(chain("", "Authentication FAILED for alice")));
    // Neither whole words nor a fixed order are needed: "failed" before "author" matches, and so
    // does "failure" before "authorisation" below. The failed connect at the end has no such
    // second word and does not match.
    EXPECT_TRUE(McpToolset::isAuthenticationFailure(chain("x", "the call failed: bad author")));
    EXPECT_TRUE(McpToolset::isAuthenticationFailure(
        std::make_exception_ptr(std::runtime_error("failure in the authorisation step"))));
    EXPECT_FALSE(McpToolset::isAuthenticationFailure(chain("Connection refused", "connect failed")));
}

class McpToolsetRegistrationTest : public ::testing::Test {
protected:
    // Members are built in the order they are declared, not in the order of this list, so state_
    // must stay declared above updates_ for its path to exist here. The same holds for
    // fernwickDir_ and fernwick_.
    McpToolsetRegistrationTest() : updates_("9.8.7", state_.path()) {}

    test_support::TempDir state_{"mcp-toolset"};
    test_support::TempDir fernwickDir_{"mcp-toolset-fernwick"};
    support::HandleRegistry registry_;
    support::SimpleToolGate gate_{support::DeletePolicy::PROMPT};
    fernwick::FernwickService fernwick_{std::make_shared<fernwick::FernwickDeviceStore>(
        fernwickDir_.path(), std::string(fernwick::FernwickDeviceStore::KEYSTORE_FILE))};
    support::UpdateService updates_;
    // Declared last and therefore destroyed first, before the registry, gate and services that
    // registerTools is given by reference.
    framework::McpServer server_{{"tolvane-mcp", "9.8.7"}, ""};
};

// A library above the tool set adds tools by declaring them, as the built-in ones are declared.
constexpr std::string_view PROBE_SCHEMA =
    R"({"type":"object","properties":{"sshHandle":{"type":"string"},"confirm":{"type":"boolean"}},)"
    R"("required":["sshHandle"]})";

TEST_F(McpToolsetRegistrationTest, AddsEveryToolInCatalogueOrderTheResourceAndTheExtensions) {
    // These are static because a local class cannot use the automatic variables of the function
    // around it.
    static fernwick::FernwickService* given = nullptr;
    static fernwick::FernwickService* declaredWith = nullptr;
    static int probes = 0;
    struct Extra : McpToolsetExtensions {
        // Both kinds of declaration are used. Tool properties make a gated tool whose handler gets
        // the arguments and the handle registry, while nullopt makes an ungated one whose handler
        // gets the services instead.
        ToolDeclarations toolDeclarations(fernwick::FernwickService& fernwick) override {
            declaredWith = &fernwick;
            return {{"extra_probe", "A gated tool of an extension.", PROBE_SCHEMA,
                     support::ToolProperties{.destructive = true, .handle = support::HandleKind::SSH},
                     ToolHandler([](const Json& arguments, support::HandleRegistry&) {
                         ++probes;
                         return McpToolsetHelpers::ok(Json{{"probed", arguments["sshHandle"]}});
                     })},
                    {"extra_direct", "An extension's tool no gate sees.", R"({"type":"object","properties":{}})",
                     std::nullopt, ServiceToolHandler([](const Json&, const ToolServices& services) {
                         return McpToolsetHelpers::ok(Json{{"version", services.updates.currentVersion()}});
                     })}};
        }
        // The second way to extend the set: adding a tool straight to the server. Such a tool
        // comes after the declared ones in the list.
        void registerTools(framework::McpServer& server, support::HandleRegistry&, support::ToolGate&,
                           fernwick::FernwickService& fernwick) override {
            given = &fernwick;
            server.addTool({"extra_tool", "An extension's tool", Json{{"type", "object"}}},
                           [](const framework::CallToolRequest&, framework::RequestContext&) {
                               return McpToolsetHelpers::ok(Json::object());
                           });
        }
    };
    // The factory has to be known before registerTools runs, or the extension's tools would be
    // missing from the server.
    McpToolsetExtensions::addFactory([] { return std::make_unique<Extra>(); });
    McpToolset::registerTools(server_, registry_, gate_, fernwick_, updates_, false, true);
    // Extensions work through the program's one Fernwick service, not one of their own.
    EXPECT_EQ(given, &fernwick_);
    EXPECT_EQ(declaredWith, &fernwick_);

    const auto& tools = server_.tools();
    // The three extra tools are the two declared ones and the one added directly.
    ASSERT_EQ(tools.size(), toolCatalogue().size() + 3);
    for (std::size_t i = 0; i < toolCatalogue().size(); ++i)
        EXPECT_EQ(tools[i].name, toolCatalogue()[i].name);
    EXPECT_EQ(tools[tools.size() - 3].name, "extra_probe");
    // Parsing and dumping the expected schema again evens out spacing, so only content and member
    // order are compared.
    EXPECT_EQ(tools[tools.size() - 3].inputSchema.dump(), Json::parse(PROBE_SCHEMA).dump());
    EXPECT_EQ(tools[tools.size() - 2].name, "extra_direct");
    EXPECT_EQ(tools.back().name, "extra_tool");

    // The declared gated tool passes the gate like a built-in one: this gate asks to confirm a
    // destructive tool, and it runs once confirmed.
    framework::RequestContext context([](Json) {}, std::nullopt, std::make_shared<framework::Cancellation>());
    // Calls the handler stored on the server, so what runs is the registered tool with its gate
    // and not the bare probe.
    auto call = [&](const std::string& name, const Json& arguments) {
        return (*server_.findTool(name))(request(name, arguments), context);
    };
    CallToolResult asked = call("extra_probe", Json{{"sshHandle", "ssh-1"}});
    EXPECT_EQ((*asked.structuredContent)["approved"], false);
    EXPECT_EQ(probes, 0);
    CallToolResult confirmed = call("extra_probe", Json{{"sshHandle", "ssh-1"}, {"confirm", true}});
    EXPECT_EQ(confirmed.structuredContent->dump(), R"({"probed":"ssh-1"})");
    EXPECT_EQ(probes, 1);
    // Answers at once without a confirmation, and the version it returns comes from the fixture's
    // update service.
    CallToolResult direct = call("extra_direct", Json::object());
    EXPECT_EQ(direct.structuredContent->dump(), R"({"version":"9.8.7"})");
    ASSERT_EQ(server_.resources().size(), 1u);
    const framework::Resource& handles = server_.resources()[0];
    EXPECT_EQ(handles.uri, "mcp://tolvane/handles");
    EXPECT_EQ(handles.name, "Tolvane Handle Registry");
    EXPECT_EQ(handles.mimeType, "application/json");

    auto contents = (*server_.findResource("mcp://tolvane/handles"))("mcp://tolvane/handles");
    ASSERT_EQ(contents.size(), 1u);
    // The resource is compared with the live registry, so it must report the same state as
    // snapshot().
    EXPECT_EQ(Json::parse(contents[0].text), registry_.snapshot());
}

TEST_F(McpToolsetRegistrationTest, GetVersionAndTheFernwickToolsAnswerWithoutTheNetwork) {
    McpToolset::registerTools(server_, registry_, gate_, fernwick_, updates_, false, true);
    framework::McpSession session(server_, [](const std::string&) { return true; });
    framework::RequestContext context([](Json) {}, std::nullopt, std::make_shared<framework::Cancellation>());

    CallToolResult version = (*server_.findTool("get_version"))(request("get_version"), context);
    EXPECT_EQ(version.structuredContent->dump(), R"({"currentVersion":"9.8.7","availableVersion":null})");

    // The registered tool reaches the service it was given: its empty store has nothing to list.
    CallToolResult status = (*server_.findTool("fernwick_status"))(request("fernwick_status", Json::object()), context);
    EXPECT_FALSE(status.isError) << text(status);
    EXPECT_EQ(status.structuredContent->dump(), R"({"registrations":[]})");
    // Every tool of the catalogue has its handler now, in one table or the other.
    for (const CatalogueEntry& entry : toolCatalogue()) {
        // get_version is exempt because it is not expected in either handler table.
        if (entry.name == "get_version") continue;
        EXPECT_TRUE(McpToolset::handlers().contains(entry.name) || McpToolset::fernwickHandlers().contains(entry.name))
            << entry.name;
    }
    // ssh_connect belongs to the Fernwick table alone. An entry in both tables would leave two
    // handlers for one name.
    EXPECT_TRUE(McpToolset::fernwickHandlers().contains("ssh_connect"));
    EXPECT_FALSE(McpToolset::handlers().contains("ssh_connect"));
    session.close();
}

}  // namespace
}  // namespace mcp::toolset
