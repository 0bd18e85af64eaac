#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "mcp/support/ExecutionContext.h"
#include "mcp/support/ToolGate.h"

namespace mcp::support {
namespace {

// The published order of the gated tools; ssh_exec comes last, away from the other ssh_ tools.
const std::vector<std::string> GATED_TOOL_NAMES = {"fernwick_register",
                                                   "fernwick_status",
                                                   "fernwick_register_poll",
                                                   "fernwick_revoke_device",
                                                   "ssh_connect",
                                                   "ssh_status",
                                                   "ssh_close",
                                                   "socket_open",
                                                   "socket_status",
                                                   "socket_set_options",
                                                   "socket_write",
                                                   "socket_read",
                                                   "socket_close",
                                                   "socket_listen_open",
                                                   "socket_listen_accept",
                                                   "socket_listen_close",
                                                   "shell_open",
                                                   "shell_write",
                                                   "shell_read",
                                                   "shell_close",
                                                   "expect_open",
                                                   "expect_close",
                                                   "expect_get_character_encoding",
                                                   "expect_set_character_encoding",
                                                   "expect_set_shell_init_timeout",
                                                   "expect_in_startup",
                                                   "expect_su",
                                                   "expect_sudo",
                                                   "expect_is_closed",
                                                   "expect_exit",
                                                   "expect_get_newline",
                                                   "expect_execute_with_output",
                                                   "expect_execute_with_exit_code",
                                                   "expect_execute",
                                                   "expect_execute_command",
                                                   "expect_get_num_commands_executed",
                                                   "expect_get_os_type",
                                                   "expect_get_os_description",
                                                   "sftp_open",
                                                   "sftp_close",
                                                   "sftp_pwd",
                                                   "sftp_cd",
                                                   "sftp_ls",
                                                   "sftp_stat",
                                                   "sftp_mkdir",
                                                   "sftp_rmdir",
                                                   "sftp_rm",
                                                   "sftp_rename",
                                                   "sftp_symlink",
                                                   "sftp_chmod",
                                                   "sftp_chown",
                                                   "sftp_file_open",
                                                   "sftp_file_read",
                                                   "sftp_file_write",
                                                   "sftp_file_close",
                                                   "tunnel_open_local",
                                                   "tunnel_open_remote",
                                                   "tunnel_close",
                                                   "scp_copy_to",
                                                   "scp_copy_from",
                                                   "ssh_exec"};

std::string constantNameFor(std::string_view toolName) {
    std::string name(toolName);
    if (name.starts_with("expect_")) name = "expect_shell_" + name.substr(7);
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

TEST(StandardGatedToolTest, ValuesAreTheSixtyOneToolsInOrderWithTheirConstantNames) {
    std::vector<const StandardGatedTool*> tools = StandardGatedTool::values();
    ASSERT_EQ(tools.size(), 61u);
    EXPECT_EQ(tools.front(), &StandardGatedTool::FERNWICK_REGISTER);
    EXPECT_EQ(tools.back(), &StandardGatedTool::SSH_EXEC);
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(tools[i]->toolName(), GATED_TOOL_NAMES[i]) << "position " << i;
        EXPECT_EQ(tools[i]->name(), constantNameFor(tools[i]->toolName()));
    }
    EXPECT_EQ(StandardGatedTool::EXPECT_SHELL_OPEN.toolName(), "expect_open");
    EXPECT_EQ(StandardGatedTool::EXPECT_SHELL_GET_OS_DESCRIPTION.toolName(), "expect_get_os_description");
    EXPECT_EQ(StandardGatedTool::SOCKET_LISTEN_ACCEPT.toolName(), "socket_listen_accept");
}

TEST(StandardGatedToolTest, OnlyTheTwoDeletingSftpToolsAreDestructive) {
    std::set<std::string_view> destructive;
    for (const StandardGatedTool* tool : StandardGatedTool::values())
        if (tool->destructive()) destructive.insert(tool->toolName());
    EXPECT_EQ(destructive, (std::set<std::string_view>{"sftp_rm", "sftp_rmdir"}));
    EXPECT_TRUE(StandardGatedTool::SFTP_RM.destructive());
    EXPECT_TRUE(StandardGatedTool::SFTP_RMDIR.destructive());
}

TEST(StandardGatedToolTest, ValuesIsAFreshListEachTime) {
    std::vector<const StandardGatedTool*> first = StandardGatedTool::values();
    first.clear();
    EXPECT_EQ(StandardGatedTool::values().size(), 61u);
}

TEST(StandardGatedToolTest, FromToolNameFindsEveryToolByItsExactName) {
    std::unordered_set<const StandardGatedTool*> seen;
    for (const StandardGatedTool* tool : StandardGatedTool::values()) {
        EXPECT_EQ(StandardGatedTool::fromToolName(tool->toolName()), tool) << tool->toolName();
        seen.insert(tool);
    }
    EXPECT_EQ(seen.size(), 61u);
    EXPECT_EQ(StandardGatedTool::fromToolName("expect_open"), &StandardGatedTool::EXPECT_SHELL_OPEN);
}

TEST(StandardGatedToolTest, FromToolNameIsExactAndCaseSensitive) {
    for (const char* name : {"EXPECT_SHELL_OPEN", "Ssh_exec", "SSH_EXEC", "get_version", "covrel_register",
                             "covrel_status", "", "ssh_exec ", " ssh_exec", "ssh_exe", "expect_shell_open"})
        EXPECT_EQ(StandardGatedTool::fromToolName(name), nullptr) << '"' << name << '"';
}

// A gated tool that is not one of the table's constants, as another subsystem might define.
class OtherTool : public GatedTool {
public:
    OtherTool(std::string_view name, bool destructive) : name_(name), destructive_(destructive) {}
    std::string_view toolName() const override { return name_; }
    bool destructive() const override { return destructive_; }

private:
    std::string_view name_;
    bool destructive_;
};

const ExecutionContext SOME_CONTEXT{"expect-1", "ssh-1", "host.example", 22, "alice", "Linux", {"su - root"}, true};

struct SimpleGateCase {
    const char* name;
    DeletePolicy policy;
    const GatedTool* tool;
    const char* arguments;
    bool asksForConfirmation;
};

class SimpleToolGateTest : public ::testing::TestWithParam<SimpleGateCase> {};

TEST_P(SimpleToolGateTest, AsksOnlyForUnconfirmedDeletesUnderThePromptPolicy) {
    const SimpleGateCase& c = GetParam();
    SimpleToolGate gate(c.policy);
    Json arguments = Json::parse(c.arguments);
    std::optional<std::string> expected;
    if (c.asksForConfirmation) expected = "Confirmation required for destructive operation.";
    EXPECT_EQ(gate.verify(*c.tool, arguments), expected);
    // The context never changes the answer, present or not.
    ToolGate& asGate = gate;
    EXPECT_EQ(asGate.verify(*c.tool, arguments, std::nullopt), expected);
    EXPECT_EQ(asGate.verify(*c.tool, arguments, SOME_CONTEXT), expected);
}

const OtherTool OTHER_DESTRUCTIVE("wipe_disk", true);
const OtherTool OTHER_HARMLESS("sftp_rm", false);

INSTANTIATE_TEST_SUITE_P(
    Rules, SimpleToolGateTest,
    ::testing::Values(
        SimpleGateCase{"RmWithoutConfirm", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_RM, R"({"path":"/x"})", true},
        SimpleGateCase{"RmConfirmedTrue", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_RM, R"({"confirm":true})",
                       false},
        SimpleGateCase{"RmConfirmFalse", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_RM, R"({"confirm":false})",
                       true},
        SimpleGateCase{"RmConfirmText", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_RM, R"({"confirm":"true"})",
                       true},
        SimpleGateCase{"RmConfirmOne", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_RM, R"({"confirm":1})", true},
        SimpleGateCase{"RmConfirmNull", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_RM, R"({"confirm":null})", true},
        SimpleGateCase{"RmNoArgumentsAtAll", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_RM, "null", true},
        SimpleGateCase{"RmdirWithoutConfirm", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_RMDIR, "{}", true},
        SimpleGateCase{"RmdirConfirmedTrue", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_RMDIR,
                       R"({"confirm":true})", false},
        SimpleGateCase{"RmdirConfirmText", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_RMDIR,
                       R"({"confirm":"true"})", true},
        SimpleGateCase{"Mkdir", DeletePolicy::PROMPT, &StandardGatedTool::SFTP_MKDIR, "{}", false},
        SimpleGateCase{"SshExec", DeletePolicy::PROMPT, &StandardGatedTool::SSH_EXEC, R"({"command":"rm -rf /x"})",
                       false},
        SimpleGateCase{"OtherDestructiveTool", DeletePolicy::PROMPT, &OTHER_DESTRUCTIVE, "{}", true},
        // Only the flag counts, not the name.
        SimpleGateCase{"NameAloneIsNotDestructive", DeletePolicy::PROMPT, &OTHER_HARMLESS, "{}", false},
        SimpleGateCase{"AllowRm", DeletePolicy::ALLOW, &StandardGatedTool::SFTP_RM, "{}", false},
        SimpleGateCase{"AllowRmdirConfirmFalse", DeletePolicy::ALLOW, &StandardGatedTool::SFTP_RMDIR,
                       R"({"confirm":false})", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimpleToolGateFromCliTest, OnlyTheWordAllowInAnyCaseAllowsDeletes) {
    for (const char* policy : {"allow", "ALLOW", "Allow", "aLLoW"})
        EXPECT_EQ(SimpleToolGate::fromCli(std::string(policy)).policy(), DeletePolicy::ALLOW) << policy;
    for (const char* policy : {"prompt", "", " allow", "allow ", "allow\n", "allowed", "deny", "all ow"})
        EXPECT_EQ(SimpleToolGate::fromCli(std::string(policy)).policy(), DeletePolicy::PROMPT) << '"' << policy << '"';
    EXPECT_EQ(SimpleToolGate::fromCli(std::nullopt).policy(), DeletePolicy::PROMPT);

    SimpleToolGate allowing = SimpleToolGate::fromCli(std::string("ALLOW"));
    EXPECT_EQ(allowing.verify(StandardGatedTool::SFTP_RM, Json::object()), std::nullopt);
    SimpleToolGate prompting = SimpleToolGate::fromCli(std::string(" allow"));
    EXPECT_EQ(prompting.verify(StandardGatedTool::SFTP_RM, Json::object()), SimpleToolGate::CONFIRMATION_TEXT);
}

TEST(SimpleToolGateFromCliTest, TheSimpleGatesNeitherEnforceTheBoundaryNorTrackCompletion) {
    DumbToolGate dumb;
    SimpleToolGate simple(DeletePolicy::PROMPT);
    for (ToolGate* gate : std::initializer_list<ToolGate*>{&dumb, &simple}) {
        EXPECT_FALSE(gate->enforcesCommandBoundary());
        // completed is the base no-op for both; it must accept a failed body (no result).
        gate->completed(StandardGatedTool::SFTP_RM, Json::object(), nullptr, Timestamp(), Timestamp());
    }
}

TEST(DumbToolGateTest, AllowsEveryToolWithOrWithoutContext) {
    DumbToolGate gate;
    ToolGate& asGate = gate;
    Json arguments = Json::parse(R"({"command":"su -","confirm":false})");
    for (const StandardGatedTool* tool : StandardGatedTool::values()) {
        EXPECT_EQ(gate.verify(*tool, arguments), std::nullopt) << tool->toolName();
        EXPECT_EQ(asGate.verify(*tool, arguments, SOME_CONTEXT), std::nullopt) << tool->toolName();
        EXPECT_EQ(asGate.verify(*tool, arguments, std::nullopt), std::nullopt) << tool->toolName();
    }
}

TEST(ExecutionContextTest, TextFormWritesAbsentValuesAsNullAndTheChainInBrackets) {
    ExecutionContext bare;
    bare.sessionId = "ssh-1";
    EXPECT_EQ(bare.toString(),
              "ExecutionContext[sessionId=ssh-1, sshHandle=null, targetHost=null, targetPort=0, identity=null, "
              "operatingSystem=null, privilegeChain=[], persistentShell=false]");

    ExecutionContext full{"expect-2", "ssh-1", "db.example", 2222, "bob", "Linux 6.1", {"su - root", "su - app"}, true};
    EXPECT_EQ(full.toString(),
              "ExecutionContext[sessionId=expect-2, sshHandle=ssh-1, targetHost=db.example, targetPort=2222, "
              "identity=bob, operatingSystem=Linux 6.1, privilegeChain=[su - root, su - app], persistentShell=true]");
}

TEST(ExecutionContextTest, EqualityAndHashCoverEveryComponent) {
    const ExecutionContext base{"expect-2", "ssh-1", "db.example", 2222, "bob", "Linux", {"su - root"}, true};
    ExecutionContext copy = base;
    EXPECT_EQ(copy, base);
    EXPECT_EQ(std::hash<ExecutionContext>()(copy), std::hash<ExecutionContext>()(base));

    std::vector<ExecutionContext> variants(9, base);
    variants[0].sessionId = "expect-3";
    variants[1].sshHandle = std::nullopt;
    variants[2].targetHost = "db2.example";
    variants[3].targetPort = 22;
    variants[4].identity = std::nullopt;
    variants[5].operatingSystem = "Darwin";
    variants[6].privilegeChain = {};
    variants[7].privilegeChain = {"su - root", "su - app"};
    variants[8].persistentShell = false;
    std::unordered_set<ExecutionContext> set{base};
    for (std::size_t i = 0; i < variants.size(); ++i) {
        EXPECT_NE(variants[i], base) << "variant " << i;
        EXPECT_NE(variants[i].hashCode(), base.hashCode()) << "variant " << i;
        set.insert(variants[i]);
    }
    EXPECT_EQ(set.size(), 10u);
    // An absent text and an empty one are different contexts.
    ExecutionContext empty = base;
    empty.identity = "";
    ExecutionContext absent = base;
    absent.identity = std::nullopt;
    EXPECT_NE(empty, absent);
}

}  // namespace
}  // namespace mcp::support
