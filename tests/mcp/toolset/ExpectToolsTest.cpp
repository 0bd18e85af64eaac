// The expect-shell tools. Argument and handle handling runs on expect shells over an in-memory
// channel; commands, su, sudo and exit run against OpenSSH's sshd, logged in as a throw-away user
// on a bash login shell with a pseudo-terminal, with a second user to switch to.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/shell/ExpectShell.h"
#include "client/shell/ShellChannel.h"
#include "client/shell/ShellSshdSupport.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "support/ShellPeers.h"
#include "support/SshdPeer.h"

namespace mcp::toolset {
namespace {

using client::shell::ExpectShell;
using support::HandleRegistry;

CallToolResult call(const std::string& tool, const Json& arguments, HandleRegistry& registry) {
    return McpToolset::handlers().at(tool)(arguments, registry);
}

std::string text(const CallToolResult& result) {
    return result.content.at(0)["text"].get<std::string>();
}

// The structured result of a call that must have succeeded.
Json okResult(const CallToolResult& result) {
    EXPECT_FALSE(result.isError) << text(result);
    return result.structuredContent.value_or(Json::object());
}

std::vector<std::string> keysOf(const Json& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.items())
        keys.push_back(key);
    return keys;
}

std::size_t expectShellCount(const HandleRegistry& registry) {
    return registry.snapshot().at("expectshell").size();
}

// The message of the argument reader's failure, or "" when the call did not throw.
std::string readerFailure(const std::string& tool, const Json& arguments, HandleRegistry& registry) {
    try {
        call(tool, arguments, registry);
    } catch (const platform::IllegalArgumentException& e) {
        return e.what();
    }
    return "";
}

// A remote side that has nothing to say: every read is the end of the stream. Typed bytes are kept.
class SilentChannel : public client::shell::ShellChannel {
public:
    std::int32_t read(std::span<std::uint8_t>, const client::shell::ReadDeadline&) override {
        return client::shell::READ_END_OF_STREAM;
    }
    void write(std::span<const std::uint8_t> data) override { typed.append(data.begin(), data.end()); }
    std::string getRemoteIdentification() override { return "SSH-2.0-test"; }

    std::string typed;
};

struct Offline {
    std::shared_ptr<SilentChannel> channel = std::make_shared<SilentChannel>();
    std::shared_ptr<ExpectShell> shell;
    std::string id;
};

// An expect shell with the given profile that probes nothing, registered without a shell.
Offline offlineShell(HandleRegistry& registry, ExpectShell::OS os) {
    Offline offline;
    offline.shell =
        ExpectShell::ExpectShellBuilder().withChannel(offline.channel).withDetectSettings(false).withOS(os).build();
    offline.id = registry.registerExpectShell(offline.shell, std::nullopt);
    return offline;
}

// ---- Without a server.

TEST(ExpectToolsTest, GettersShowTheProfileWithTheHandleFirst) {
    struct Profile {
        ExpectShell::OS os;
        int osType;
        const char* osDescription;
        const char* newline;
    };
    for (const Profile& p :
         {Profile{ExpectShell::OS::WINDOWS, 1, "Windows", "\r\n"},
          Profile{ExpectShell::OS::POWERSHELL, 22, "Windows PowerShell", "\r"},
          Profile{ExpectShell::OS::HPUX, 9, "HP-UX", "\r"}, Profile{ExpectShell::OS::UNKNOWN, 99, "Unknown", "\r"}}) {
        HandleRegistry registry;
        const Offline offline = offlineShell(registry, p.os);
        const Json args{{"expectShellHandle", offline.id}};
        const Json type = okResult(call("expect_get_os_type", args, registry));
        EXPECT_EQ(type, (Json{{"expectShellHandle", offline.id}, {"osType", p.osType}})) << p.osDescription;
        EXPECT_EQ(keysOf(type), (std::vector<std::string>{"expectShellHandle", "osType"}));
        EXPECT_EQ(okResult(call("expect_get_os_description", args, registry))["osDescription"], p.osDescription);
        EXPECT_EQ(okResult(call("expect_get_newline", args, registry))["newline"], p.newline) << p.osDescription;
        EXPECT_EQ(okResult(call("expect_in_startup", args, registry))["inStartup"], false);
        EXPECT_EQ(okResult(call("expect_is_closed", args, registry))["closed"], false);
        EXPECT_EQ(okResult(call("expect_get_num_commands_executed", args, registry))["numCommandsExecuted"], 0);
        EXPECT_EQ(okResult(call("expect_get_character_encoding", args, registry))["characterEncoding"], "UTF-8");
    }
}

TEST(ExpectToolsTest, SetCharacterEncodingAnswersTheStandardNameAndKeepsTheOldOneOnFailure) {
    HandleRegistry registry;
    const Offline offline = offlineShell(registry, ExpectShell::OS::LINUX);
    const auto set = [&](const std::string& name) {
        return call("expect_set_character_encoding",
                    Json{{"expectShellHandle", offline.id}, {"characterEncoding", name}}, registry);
    };
    for (const auto& [asked, answered] : std::vector<std::pair<std::string, std::string>>{
             {"latin1", "ISO-8859-1"}, {"utf8", "UTF-8"}, {"us-ascii", "US-ASCII"}, {"ISO-8859-1", "ISO-8859-1"}}) {
        const Json result = okResult(set(asked));
        EXPECT_EQ(keysOf(result), (std::vector<std::string>{"expectShellHandle", "characterEncoding"}));
        EXPECT_EQ(result["characterEncoding"], answered) << asked;
        EXPECT_EQ(offline.shell->getCharacterEncoding(), answered);
    }
    const CallToolResult bad = set("no-such-charset");
    EXPECT_TRUE(bad.isError);
    EXPECT_EQ(text(bad).rfind("expect_set_character_encoding failed: ", 0), 0u) << text(bad);
    EXPECT_NE(text(bad).find("no-such-charset"), std::string::npos) << text(bad);
    EXPECT_EQ(offline.shell->getCharacterEncoding(), "ISO-8859-1");
}

// Every tool that takes an expect-shell handle, with the other arguments it requires and the text
// an absent handle gives.
struct HandleTool {
    std::string tool;
    std::string unknown;
    Json required;
};

std::vector<HandleTool> handleTools() {
    const std::string plain = "Unknown expectShellHandle: ";
    const std::string orClosed = "Unknown or closed expectShellHandle: ";
    const Json cmd{{"cmd", "true"}};
    return {
        {"expect_execute", plain, cmd},
        {"expect_execute_command", orClosed, cmd},
        {"expect_execute_with_exit_code", plain, cmd},
        {"expect_execute_with_output", plain, cmd},
        {"expect_exit", plain, Json::object()},
        {"expect_su", orClosed, Json{{"cmd", "su - nobody"}}},
        {"expect_sudo", orClosed, cmd},
        {"expect_set_character_encoding", plain, Json{{"characterEncoding", "UTF-8"}}},
        {"expect_get_character_encoding", plain, Json::object()},
        {"expect_get_newline", plain, Json::object()},
        {"expect_get_num_commands_executed", plain, Json::object()},
        {"expect_get_os_description", plain, Json::object()},
        {"expect_get_os_type", plain, Json::object()},
        {"expect_in_startup", plain, Json::object()},
        {"expect_is_closed", plain, Json::object()},
    };
}

Json with(Json arguments, const std::string& key, Json value) {
    arguments[key] = std::move(value);
    return arguments;
}

TEST(ExpectToolsTest, EveryHandleToolRefusesBadArgumentsAndAbsentHandles) {
    HandleRegistry registry;
    auto [socket, peer] = platform::SocketChannel::openLoopbackPair();
    const std::string socketId = registry.registerSocket(socket);
    for (const HandleTool& t : handleTools()) {
        SCOPED_TRACE(t.tool);
        EXPECT_EQ(readerFailure(t.tool, t.required, registry), "Missing required argument: expectShellHandle");
        EXPECT_EQ(readerFailure(t.tool, with(t.required, "expectShellHandle", " \t"), registry),
                  "Blank argument: expectShellHandle");
        for (const auto& [name, value] : t.required.items()) {
            Json missing = with(t.required, "expectShellHandle", "expectshell-x");
            missing.erase(name);
            EXPECT_EQ(readerFailure(t.tool, missing, registry), "Missing required argument: " + name);
            EXPECT_EQ(readerFailure(t.tool, with(missing, name, ""), registry), "Blank argument: " + name);
        }
        EXPECT_EQ(readerFailure(t.tool, with(t.required, "expectShellHandle", 42), registry),
                  "Argument must be a string: expectShellHandle");

        // A closed expect shell is dropped by the lookup, so it answers as an unknown one.
        Offline closed = offlineShell(registry, ExpectShell::OS::LINUX);
        closed.shell->close();
        for (const Json& id : {Json("expectshell-00000000"), Json(socketId), Json(closed.id)}) {
            const CallToolResult result = call(t.tool, with(t.required, "expectShellHandle", id), registry);
            EXPECT_TRUE(result.isError);
            const std::string shown = id.is_string() ? id.get<std::string>() : id.dump();
            EXPECT_EQ(text(result), t.unknown + shown);
        }
        EXPECT_EQ(expectShellCount(registry), 0u);
        EXPECT_TRUE(socket->isOpen());
    }
}

TEST(ExpectToolsTest, ConsumeAndWaitForFalseAreRefusedBeforeTheLookup) {
    HandleRegistry registry;
    for (const Json& no : {Json(false), Json("FALSE")}) {
        const CallToolResult command =
            call("expect_execute_command",
                 Json{{"expectShellHandle", "expectshell-none"}, {"cmd", "true"}, {"consume", no}}, registry);
        EXPECT_TRUE(command.isError);
        EXPECT_EQ(text(command),
                  "expect_execute_command requires consume=true; asynchronous ShellProcess handles are not retained.");
        const CallToolResult sudo = call(
            "expect_sudo", Json{{"expectShellHandle", "expectshell-none"}, {"cmd", "true"}, {"waitFor", no}}, registry);
        EXPECT_TRUE(sudo.isError);
        EXPECT_EQ(text(sudo), "expect_sudo requires waitFor=true so the shell is left ready for the next command.");
    }
    // Neither "no" nor 0 is a flag: each is refused as a mistake, not taken as false.
    for (const Json& neither : {Json("no"), Json(0)}) {
        EXPECT_EQ(readerFailure("expect_execute_command",
                                Json{{"expectShellHandle", "expectshell-none"}, {"cmd", "true"}, {"consume", neither}},
                                registry),
                  "consume must be true or false");
        EXPECT_EQ(readerFailure("expect_sudo",
                                Json{{"expectShellHandle", "expectshell-none"}, {"cmd", "true"}, {"waitFor", neither}},
                                registry),
                  "waitFor must be true or false");
    }
}

TEST(ExpectToolsTest, SudoWithoutAPasswordFailsBeforeTypingAnything) {
    HandleRegistry registry;
    const Offline offline = offlineShell(registry, ExpectShell::OS::LINUX);
    const CallToolResult result = call("expect_sudo", Json{{"expectShellHandle", offline.id}, {"cmd", "id"}}, registry);
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(text(result), "expect_sudo failed: No value present");
    EXPECT_EQ(offline.channel->typed, "");
    EXPECT_FALSE(offline.shell->isClosed());
}

TEST(ExpectToolsTest, SetShellInitTimeoutOnlyEverRefuses) {
    HandleRegistry registry;
    const std::string negative = "expect_set_shell_init_timeout requires timeoutMs >= 0";
    const std::string disabled =
        "The legacy process-global ExpectShell init timeout is disabled. Use startupTimeoutSeconds on expect_open for "
        "each shell.";
    for (const auto& [arguments, answer] :
         std::vector<std::pair<Json, std::string>>{{Json::object(), negative},
                                                   {Json{{"timeoutMs", -1}}, negative},
                                                   {Json{{"timeoutMs", "-20"}}, negative},
                                                   {Json{{"timeoutMs", 0}}, disabled},
                                                   {Json{{"timeoutMs", 5000}}, disabled},
                                                   {Json{{"timeoutMs", "5000"}}, disabled}}) {
        const CallToolResult result = call("expect_set_shell_init_timeout", arguments, registry);
        EXPECT_TRUE(result.isError) << arguments.dump();
        EXPECT_EQ(text(result), answer) << arguments.dump();
    }
    EXPECT_EQ(readerFailure("expect_set_shell_init_timeout", Json{{"timeoutMs", "soon"}}, registry),
              "timeoutMs must be an integer between -2147483648 and 2147483647");
}

TEST(ExpectToolsTest, OpenRefusesBadShellHandles) {
    HandleRegistry registry;
    const Offline offline = offlineShell(registry, ExpectShell::OS::LINUX);
    EXPECT_EQ(readerFailure("expect_open", Json::object(), registry), "Missing required argument: shellHandle");
    EXPECT_EQ(readerFailure("expect_open", Json{{"shellHandle", ""}}, registry), "Blank argument: shellHandle");
    for (const std::string& id : {std::string("shell-00000000"), offline.id}) {
        const CallToolResult result = call("expect_open", Json{{"shellHandle", id}, {"os", "HP-UX"}}, registry);
        EXPECT_TRUE(result.isError);
        EXPECT_EQ(text(result), "Unknown or closed shellHandle: " + id);
    }
    EXPECT_EQ(expectShellCount(registry), 1u);
}

// ---- Against sshd.

std::vector<std::string> peerPrograms() {
    auto programs = test_support::userTools();
    programs.push_back("/usr/bin/bash");
    return programs;
}

class ExpectToolsSshdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (test_support::shellPeersUnavailableReason(peerPrograms(), true)) return;
        login = new test_support::TestUser();
        target = new test_support::TestUser();
        login->allowSudo();
        test_support::SshdPeer::Options options;
        // No forced command: a session that asks for a command runs it.
        options.config = {"PermitTTY yes", "LogLevel VERBOSE"};
        sshd = new test_support::SshdPeer(options);
    }
    static void TearDownTestSuite() {
        delete sshd;
        delete target;
        delete login;
        sshd = nullptr;
        target = nullptr;
        login = nullptr;
    }

    void SetUp() override {
        REQUIRE_SHELL_PEERS(peerPrograms(), true);
        client_ = client::shell::test::connectAs(*sshd, login->name());
        sshId_ = registry_.registerSsh(client_);
    }
    void TearDown() override { registry_.close(); }

    // A registered interactive shell: a session with a pseudo-terminal running the login shell.
    std::string openShell() {
        auto session = client::shell::test::openShellSession(*client_);
        return registry_.registerShell(session, sshId_, true);
    }

    // expect_open on a fresh shell, which must succeed: the new expect-shell id.
    std::string openExpect(Json extra = Json::object()) {
        shellId_ = openShell();
        extra["shellHandle"] = shellId_;
        if (!extra.contains("startupTimeoutSeconds")) extra["startupTimeoutSeconds"] = 10;
        const Json opened = okResult(call("expect_open", extra, registry_));
        return opened.value("expectShellHandle", "");
    }

    CallToolResult run(const std::string& tool, const std::string& id, const std::string& cmd, Json extra = {}) {
        Json arguments = extra.is_object() ? extra : Json::object();
        arguments["expectShellHandle"] = id;
        arguments["cmd"] = cmd;
        return call(tool, arguments, registry_);
    }
    std::string output(const std::string& id, const std::string& cmd) {
        return okResult(run("expect_execute_with_output", id, cmd)).value("output", "<none>");
    }
    Json get(const std::string& tool, const std::string& id) {
        return okResult(call(tool, Json{{"expectShellHandle", id}}, registry_));
    }

    static inline test_support::TestUser* login = nullptr;
    static inline test_support::TestUser* target = nullptr;
    static inline test_support::SshdPeer* sshd = nullptr;

    HandleRegistry registry_;
    std::shared_ptr<client::SshClient> client_;
    std::string sshId_;
    std::string shellId_;
};

TEST_F(ExpectToolsSshdTest, OpenDetectsLinuxAndCommandsReportOutputAndExitCodes) {
    shellId_ = openShell();
    const Json opened =
        okResult(call("expect_open",
                      Json{{"shellHandle", shellId_}, {"startupTimeoutSeconds", 10}, {"encoding", "utf8"}}, registry_));
    EXPECT_EQ(keysOf(opened),
              (std::vector<std::string>{"expectShellHandle", "osType", "osDescription", "shellHandle"}));
    const std::string id = opened.value("expectShellHandle", "");
    EXPECT_EQ(id.rfind("expectshell-", 0), 0u) << id;
    EXPECT_EQ(opened["osType"], 2);
    EXPECT_EQ(opened["osDescription"], "Linux");
    EXPECT_EQ(opened["shellHandle"], shellId_);
    EXPECT_EQ(get("expect_get_os_type", id)["osType"], 2);
    EXPECT_EQ(get("expect_get_os_description", id)["osDescription"], "Linux");
    EXPECT_EQ(get("expect_get_newline", id)["newline"], "\r");
    EXPECT_EQ(get("expect_get_character_encoding", id)["characterEncoding"], "UTF-8");
    // The probing has run and been drained: uname and the sudo prompt's export are counted.
    EXPECT_EQ(get("expect_in_startup", id)["inStartup"], false);
    const int probed = get("expect_get_num_commands_executed", id).value("numCommandsExecuted", -1);
    EXPECT_GE(probed, 2);

    EXPECT_EQ(output(id, "whoami"), login->name());
    // Output between the markers as the terminal sent it (line ends CR LF), the ends trimmed.
    EXPECT_EQ(output(id, "printf '  a  b\\n\\nc \\n\\n'"), "a  b\r\n\r\nc");

    for (const auto& [cmd, code] :
         std::vector<std::pair<std::string, int>>{{"true", 0}, {"false", 1}, {"(exit 3)", 3}}) {
        const Json result = okResult(run("expect_execute_with_exit_code", id, cmd));
        EXPECT_EQ(keysOf(result), (std::vector<std::string>{"exitCode", "cmd", "expectShellHandle"}));
        EXPECT_EQ(result, (Json{{"exitCode", code}, {"cmd", cmd}, {"expectShellHandle", id}}));
    }

    // expect_execute runs in the same shell: the variable it sets is there for the next command.
    const Json executed = okResult(run("expect_execute", id, "TOLVANE_X=41; echo discarded"));
    EXPECT_EQ(keysOf(executed), (std::vector<std::string>{"executed", "cmd", "expectShellHandle"}));
    EXPECT_EQ(executed["executed"], true);
    EXPECT_EQ(output(id, "echo $((TOLVANE_X + 1))"), "42");

    const CallToolResult command = run("expect_execute_command", id, "echo out; echo more; (exit 4)");
    EXPECT_EQ(text(command), "{\n  \"expectShellHandle\" : \"" + id +
                                 "\",\n  \"active\" : false,\n  \"exitCode\" : 4,\n  \"succeeded\" : false,\n"
                                 "  \"output\" : \"out\\r\\nmore\"\n}")
        << text(command);
    EXPECT_EQ(okResult(run("expect_execute_command", id, "echo fine"))["succeeded"], true);
    EXPECT_EQ(okResult(run("expect_execute_command", id, "echo x", Json{{"charset", "ISO-8859-1"}}))["output"], "x");
    const CallToolResult badCharset = run("expect_execute_command", id, "echo x", Json{{"charset", "no-such-set"}});
    EXPECT_TRUE(badCharset.isError);
    EXPECT_EQ(text(badCharset).rfind("expect_execute_command failed: ", 0), 0u) << text(badCharset);
    EXPECT_NE(text(badCharset).find("no-such-set"), std::string::npos) << text(badCharset);

    // Every command since the probing counted once.
    EXPECT_EQ(get("expect_get_num_commands_executed", id)["numCommandsExecuted"], probed + 10);

    // Output is read in the expect shell's character set; bytes that are not text in it become
    // U+FFFD rather than break the result.
    EXPECT_EQ(output(id, "printf 'caf\\351'"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(okResult(run("expect_execute_command", id, "printf '\\377'"))["output"], "\xEF\xBF\xBD");
    okResult(call("expect_set_character_encoding", Json{{"expectShellHandle", id}, {"characterEncoding", "latin1"}},
                  registry_));
    EXPECT_EQ(output(id, "printf 'caf\\351'"), "caf\xC3\xA9");
    // A shell handle is not an expect-shell handle.
    EXPECT_EQ(text(run("expect_execute", shellId_, "true")), "Unknown expectShellHandle: " + shellId_);
}

TEST_F(ExpectToolsSshdTest, OpenTakesTheProfileAndRefusesBadSettingsWithoutSpendingTheShell) {
    shellId_ = openShell();
    const auto open = [&](Json extra) {
        extra["shellHandle"] = shellId_;
        extra["startupTimeoutSeconds"] = 10;
        return call("expect_open", extra, registry_);
    };
    const CallToolResult hpux = open(Json{{"os", "HP-UX"}});
    EXPECT_TRUE(hpux.isError);
    EXPECT_EQ(text(hpux), "Invalid os value for expect_open: HP-UX");
    const CallToolResult charset = open(Json{{"encoding", "no-such-set"}});
    EXPECT_TRUE(charset.isError);
    EXPECT_EQ(text(charset).rfind("expect_open failed: ", 0), 0u) << text(charset);
    EXPECT_NE(text(charset).find("no-such-set"), std::string::npos) << text(charset);
    EXPECT_EQ(expectShellCount(registry_), 0u);

    // The shell is still there for an attempt that works; the given profile holds.
    const Json opened = okResult(open(Json{{"os", " Linux "}, {"passwordPrompt", "Secret:"}}));
    EXPECT_EQ(opened["osType"], 2);
    const std::string id = opened.value("expectShellHandle", "");
    EXPECT_EQ(registry_.expectShell(id)->getPasswordPrompt(), "Secret:");
    EXPECT_EQ(output(id, "echo ready"), "ready");
}

TEST_F(ExpectToolsSshdTest, OpenOnASilentShellGivesUpAfterTheStartUpTimeOut) {
    // A session running a command that reads and prints nothing (and has no terminal to echo).
    auto session = client_->openSessionChannel(30000);
    auto started = session->executeCommand("exec sleep 60");
    started->waitFor(30000);
    ASSERT_TRUE(started->isSuccess());
    const std::string silent = registry_.registerShell(session, sshId_, false);

    // Below one second counts as one.
    for (const auto& [timeout, seconds] : std::vector<std::pair<Json, int>>{{0, 1}, {-5, 1}, {"2", 2}}) {
        const auto begin = std::chrono::steady_clock::now();
        const CallToolResult result =
            call("expect_open", Json{{"shellHandle", silent}, {"startupTimeoutSeconds", timeout}}, registry_);
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_TRUE(result.isError);
        EXPECT_EQ(text(result).rfind("expect_open failed: ", 0), 0u) << text(result);
        EXPECT_GE(took, std::chrono::milliseconds(seconds * 1000 - 100)) << timeout;
        EXPECT_LT(took, std::chrono::milliseconds(seconds * 1000 + 2000)) << timeout;
    }
    // A time-out that is no integer fails the call, not the argument reader, and at once.
    for (const Json& notANumber : {Json("soon"), Json(2.9)}) {
        const CallToolResult refused =
            call("expect_open", Json{{"shellHandle", silent}, {"startupTimeoutSeconds", notANumber}}, registry_);
        EXPECT_TRUE(refused.isError);
        EXPECT_EQ(text(refused), "expect_open failed: startupTimeoutSeconds must be an integer of at most 2147483");
    }
    EXPECT_EQ(expectShellCount(registry_), 0u);
    EXPECT_EQ(registry_.shell(silent), session);
    EXPECT_FALSE(session->isClosed());

    // A shell whose channel has closed is gone for expect_open too.
    session->close();
    const CallToolResult closed = call("expect_open", Json{{"shellHandle", silent}}, registry_);
    EXPECT_EQ(text(closed), "Unknown or closed shellHandle: " + silent);
    EXPECT_EQ(registry_.shell(silent), nullptr);
}

TEST_F(ExpectToolsSshdTest, SuRegistersAChildThatRunsAsTheOtherUserAndExitEndsTheShell) {
    const std::string parent = openExpect();
    const std::string suCommand = "su - " + target->name();

    const CallToolResult wrong = run("expect_su", parent, suCommand, Json{{"password", "not-" + target->password()}});
    EXPECT_TRUE(wrong.isError);
    EXPECT_EQ(text(wrong), "expect_su failed: Incorrect password!");
    // su asking for a password that was not given fails instead of waiting for one.
    const CallToolResult none = run("expect_su", parent, suCommand);
    EXPECT_TRUE(none.isError);
    EXPECT_EQ(text(none).rfind("expect_su failed: ", 0), 0u) << text(none);
    EXPECT_EQ(expectShellCount(registry_), 1u);
    EXPECT_EQ(output(parent, "whoami"), login->name());

    const Json su = okResult(
        run("expect_su", parent, suCommand, Json{{"password", target->password()}, {"passwordPrompt", "Password:"}}));
    EXPECT_EQ(keysOf(su),
              (std::vector<std::string>{"expectShellHandle", "osType", "childExpectShellHandle", "osDescription"}));
    EXPECT_EQ(su["expectShellHandle"], parent);
    EXPECT_EQ(su["osType"], 2);
    EXPECT_EQ(su["osDescription"], "Linux");
    const std::string child = su.value("childExpectShellHandle", "");
    ASSERT_EQ(child.rfind("expectshell-", 0), 0u) << child;
    EXPECT_EQ(output(child, "whoami"), target->name());
    // The su session is the parent's running command.
    EXPECT_EQ(text(run("expect_execute", parent, "whoami")), "expect_execute failed: Command still active");
    const std::optional<support::ExecutionContext> context =
        registry_.executionContext(support::HandleKind::EXPECT_SHELL, Json{{"expectShellHandle", child}});
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->privilegeChain, std::vector<std::string>{suCommand});

    const CallToolResult exited = call("expect_exit", Json{{"expectShellHandle", child}}, registry_);
    EXPECT_EQ(okResult(exited), (Json{{"expectShellHandle", child}, {"closed", true}}));
    // The whole shell went: both expect shells and the shell handle.
    for (const std::string& id : {child, parent})
        EXPECT_EQ(text(call("expect_is_closed", Json{{"expectShellHandle", id}}, registry_)),
                  "Unknown expectShellHandle: " + id);
    EXPECT_EQ(registry_.shell(shellId_), nullptr);
    EXPECT_EQ(expectShellCount(registry_), 0u);
}

TEST_F(ExpectToolsSshdTest, SudoWithThePasswordRunsTheCommandAndLeavesTheShellReady) {
    login->forgetSudoCredentials();
    const std::string id = openExpect();

    const CallToolResult wrong = run("expect_sudo", id, "sudo id -un", Json{{"password", "not-" + login->password()}});
    EXPECT_TRUE(wrong.isError);
    EXPECT_EQ(text(wrong), "expect_sudo failed: Incorrect password!");
    EXPECT_EQ(output(id, "whoami"), login->name());

    const Json sudo = okResult(run("expect_sudo", id, "sudo -k; sudo id -un",
                                   Json{{"password", login->password()}, {"promptExpression", "Password:"}}));
    EXPECT_EQ(
        sudo,
        (Json{{"expectShellHandle", id}, {"active", false}, {"exitCode", 0}, {"succeeded", true}, {"output", "root"}}));
    EXPECT_EQ(keysOf(sudo),
              (std::vector<std::string>{"expectShellHandle", "active", "exitCode", "succeeded", "output"}));
    EXPECT_EQ(output(id, "whoami"), login->name());

    EXPECT_EQ(text(run("expect_sudo", id, "sudo id -un")), "expect_sudo failed: No value present");
    EXPECT_EQ(output(id, "echo still"), "still");
}

TEST_F(ExpectToolsSshdTest, ExitClosesTheExpectShellAndItsShell) {
    const std::string id = openExpect();
    auto session = registry_.shell(shellId_);
    auto shell = registry_.expectShell(id);
    ASSERT_TRUE(session && shell);
    EXPECT_EQ(okResult(call("expect_exit", Json{{"expectShellHandle", id}}, registry_)),
              (Json{{"expectShellHandle", id}, {"closed", true}}));
    EXPECT_TRUE(shell->isClosed());
    EXPECT_TRUE(session->isClosed());
    EXPECT_EQ(registry_.shell(shellId_), nullptr);
    EXPECT_EQ(text(call("expect_exit", Json{{"expectShellHandle", id}}, registry_)),
              "Unknown expectShellHandle: " + id);
    EXPECT_EQ(text(run("expect_execute_command", id, "true")), "Unknown or closed expectShellHandle: " + id);
}

}  // namespace
}  // namespace mcp::toolset
