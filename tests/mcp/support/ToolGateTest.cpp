/*
 * Tests the gates that decide whether a tool call may run, the table that holds the gated tools,
 * and the execution context passed along with a call. A gate's verify answers with an empty
 * optional to let the call through or with a text that asks for confirmation, and the tests
 * compare that answer for combinations of policy, tool and JSON arguments. Tools reach a gate
 * through the GatedTool interface, so both table entries and a class defined here serve as input.
 * The constants are shared by the tests and never change, while tables, gates and tool lists are
 * built afresh where they are needed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mcp/support/ExecutionContext.h"
#include "mcp/support/ToolGate.h"
#include "platform/Errors.h"

namespace mcp::support {
namespace {

// Tools as a tool set declares them; the built-in table itself is checked against the tool list
// where the declarations live.
const StandardGatedTool SFTP_RM{"sftp_rm", {.destructive = true, .handle = HandleKind::SFTP}};
const StandardGatedTool SFTP_RMDIR{"sftp_rmdir", {.destructive = true, .handle = HandleKind::SFTP}};
const StandardGatedTool SFTP_MKDIR{"sftp_mkdir", {.handle = HandleKind::SFTP}};
const StandardGatedTool SSH_EXEC{"ssh_exec", {.handle = HandleKind::SSH, .command = ToolCommand::EXEC}};

// Builds a new list on each call, so a test can append to it or move it into a table without
// touching another test's data. Properties left out of a declaration keep their defaults;
// expect_open, for instance, names only a handle and counts as not destructive.
std::vector<StandardGatedTool> someTools() {
    return {{"fernwick_register", {}},
            {"ssh_exec", {.handle = HandleKind::SSH, .command = ToolCommand::EXEC}},
            {"expect_open", {.handle = HandleKind::SHELL}},
            {"sftp_rm", {.destructive = true, .handle = HandleKind::SFTP}},
            {"socket_listen_accept", {}}};
}

TEST(GatedToolTableTest, KeepsTheDeclarationOrderAndFindsEachToolByItsExactName) {
    const GatedToolTable table(someTools());
    std::vector<const StandardGatedTool*> tools = table.values();
    ASSERT_EQ(tools.size(), 5u);
    std::vector<std::string_view> names;
    for (const StandardGatedTool* tool : tools) {
        names.push_back(tool->toolName());
        // Compares pointers, not contents: a lookup must return the very object that values()
        // lists.
        EXPECT_EQ(table.fromToolName(tool->toolName()), tool);
    }
    EXPECT_EQ(names, (std::vector<std::string_view>{"fernwick_register", "ssh_exec", "expect_open", "sftp_rm",
                                                    "socket_listen_accept"}));
    // Each tool keeps what its declaration says.
    EXPECT_EQ(table.fromToolName("ssh_exec")->properties(),
              (ToolProperties{.handle = HandleKind::SSH, .command = ToolCommand::EXEC}));
    EXPECT_TRUE(table.fromToolName("sftp_rm")->destructive());
    EXPECT_FALSE(table.fromToolName("expect_open")->destructive());

    // values() is a fresh list each time.
    tools.clear();
    EXPECT_EQ(table.values().size(), 5u);

    // Lookup neither folds case nor trims nor matches prefixes: "Ssh_exec", "ssh_exec " and
    // "ssh_exe" all miss although ssh_exec is in the table. The constant form EXPECT_SHELL_OPEN is
    // no key either, and a miss yields a null pointer, not an exception.
    for (const char* name : {"EXPECT_SHELL_OPEN", "Ssh_exec", "SSH_EXEC", "get_version", "covrel_register", "",
                             "ssh_exec ", " ssh_exec", "ssh_exe", "expect_shell_open"})
        EXPECT_EQ(table.fromToolName(name), nullptr) << '"' << name << '"';
}

TEST(GatedToolTableTest, RefusesARepeatedOrBlankName) {
    std::vector<StandardGatedTool> twice = someTools();
    // The second ssh_exec has different properties from the first, so the name alone makes it a
    // duplicate.
    twice.emplace_back("ssh_exec", ToolProperties{});
    EXPECT_THROW(GatedToolTable{std::move(twice)}, platform::IllegalArgumentException);
    for (const char* blank : {"", " ", "\t"}) {
        // The list is rebuilt for each blank name because the constructor call below moves it
        // away. Space and tab count as blank just like the empty string.
        std::vector<StandardGatedTool> tools = someTools();
        tools.emplace_back(blank, ToolProperties{});
        EXPECT_THROW(GatedToolTable{std::move(tools)}, platform::IllegalArgumentException) << '"' << blank << '"';
    }
    // No tools at all is a valid table; only bad names are refused.
    EXPECT_EQ(GatedToolTable({}).size(), 0u);
}

// The spelling-out applies to a leading expect_ only: expect_open becomes EXPECT_SHELL_OPEN, but
// covrel_expect_x, with the same word in the middle, becomes plain COVREL_EXPECT_X.
TEST(GatedToolTableTest, ConstantNamesAreTheToolNamesInUpperCaseWithExpectShellSpelledOut) {
    for (const auto& [tool, constant] : std::vector<std::pair<std::string, std::string>>{
             {"fernwick_register", "FERNWICK_REGISTER"},
             {"ssh_exec", "SSH_EXEC"},
             {"expect_open", "EXPECT_SHELL_OPEN"},
             {"expect_get_os_description", "EXPECT_SHELL_GET_OS_DESCRIPTION"},
             {"socket_listen_accept", "SOCKET_LISTEN_ACCEPT"},
             {"sftp_file_write", "SFTP_FILE_WRITE"},
             {"covrel_expect_x", "COVREL_EXPECT_X"}})
        EXPECT_EQ(StandardGatedTool(tool, {}).name(), constant);
}

// A gated tool that is not one of the table's constants, as another subsystem might define.
class OtherTool : public GatedTool {
public:
    OtherTool(std::string_view name, bool destructive) : name_(name), destructive_(destructive) {}
    std::string_view toolName() const override { return name_; }
    bool destructive() const override { return destructive_; }

private:
    // A view does not own its text, so the name given to the constructor must outlive the tool.
    // The instances below use string literals, which last for the whole run.
    std::string_view name_;
    bool destructive_;
};

// The values are positional and must follow the member order: session id, ssh handle, target host,
// port, identity, operating system, privilege chain, persistent shell.
const ExecutionContext SOME_CONTEXT{"expect-1", "ssh-1", "host.example", 22, "alice", "Linux", {"su - root"}, true};

struct SimpleGateCase {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and
    // hold only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    DeletePolicy policy;
    // A pointer to the base type, so that a case can use either kind of tool without slicing. The
    // tool must still exist when the test runs, which the namespace-level constants guarantee.
    const GatedTool* tool;
    // JSON text, parsed when the test runs. The text "null" gives a JSON null instead of an
    // object, and the gate has to treat that as unconfirmed.
    const char* arguments;
    bool asksForConfirmation;
};

class SimpleToolGateTest : public ::testing::TestWithParam<SimpleGateCase> {};

// Under PROMPT a destructive tool passes only with the JSON boolean true under "confirm": the
// string "true", the number 1, null and a missing key all still ask. Under ALLOW even "confirm":
// false passes, since the policy settles the answer.
TEST_P(SimpleToolGateTest, AsksOnlyForUnconfirmedDeletesUnderThePromptPolicy) {
    const SimpleGateCase& c = GetParam();
    SimpleToolGate gate(c.policy);
    Json arguments = Json::parse(c.arguments);
    std::optional<std::string> expected;
    // The wording is written out here, so a change to the gate's text fails this test, whereas a
    // comparison with the gate's own constant would not notice it.
    if (c.asksForConfirmation) expected = "Confirmation required for destructive operation.";
    EXPECT_EQ(gate.verify(*c.tool, arguments), expected);
    // The context never changes the answer, present or not.
    ToolGate& asGate = gate;
    // Called through the base type because a verify declared in a derived class hides base
    // overloads of the same name unless it brings them back in.
    EXPECT_EQ(asGate.verify(*c.tool, arguments, std::nullopt), expected);
    EXPECT_EQ(asGate.verify(*c.tool, arguments, SOME_CONTEXT), expected);
}

const OtherTool OTHER_DESTRUCTIVE("wipe_disk", true);
// Shares its name with the destructive SFTP_RM but carries a false flag, which sets name and flag
// against each other.
const OtherTool OTHER_HARMLESS("sftp_rm", false);

INSTANTIATE_TEST_SUITE_P(
    Rules, SimpleToolGateTest,
    ::testing::Values(
        SimpleGateCase{"RmWithoutConfirm", DeletePolicy::PROMPT, &SFTP_RM, R"({"path":"/x"})", true},
        SimpleGateCase{"RmConfirmedTrue", DeletePolicy::PROMPT, &SFTP_RM, R"({"confirm":true})", false},
        SimpleGateCase{"RmConfirmFalse", DeletePolicy::PROMPT, &SFTP_RM, R"({"confirm":false})", true},
        SimpleGateCase{"RmConfirmText", DeletePolicy::PROMPT, &SFTP_RM, R"({"confirm":"true"})", true},
        SimpleGateCase{"RmConfirmOne", DeletePolicy::PROMPT, &SFTP_RM, R"({"confirm":1})", true},
        SimpleGateCase{"RmConfirmNull", DeletePolicy::PROMPT, &SFTP_RM, R"({"confirm":null})", true},
        SimpleGateCase{"RmNoArgumentsAtAll", DeletePolicy::PROMPT, &SFTP_RM, "null", true},
        SimpleGateCase{"RmdirWithoutConfirm", DeletePolicy::PROMPT, &SFTP_RMDIR, "{}", true},
        SimpleGateCase{"RmdirConfirmedTrue", DeletePolicy::PROMPT, &SFTP_RMDIR, R"({"confirm":true})", false},
        SimpleGateCase{"RmdirConfirmText", DeletePolicy::PROMPT, &SFTP_RMDIR, R"({"confirm":"true"})", true},
        SimpleGateCase{"Mkdir", DeletePolicy::PROMPT, &SFTP_MKDIR, "{}", false},
        SimpleGateCase{"SshExec", DeletePolicy::PROMPT, &SSH_EXEC, R"({"command":"rm -rf /x"})", false},
        SimpleGateCase{"OtherDestructiveTool", DeletePolicy::PROMPT, &OTHER_DESTRUCTIVE, "{}", true},
        // Only the flag counts, not the name.
        SimpleGateCase{"NameAloneIsNotDestructive", DeletePolicy::PROMPT, &OTHER_HARMLESS, "{}", false},
        SimpleGateCase{"AllowRm", DeletePolicy::ALLOW, &SFTP_RM, "{}", false},
        SimpleGateCase{"AllowRmdirConfirmFalse", DeletePolicy::ALLOW, &SFTP_RMDIR, R"({"confirm":false})", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Case is ignored but nothing is trimmed, so "aLLoW" allows while " allow" and "allow\n" do not.
// Every other text tried, and an absent option, falls back to PROMPT, so a mistyped setting keeps
// the confirmation.
TEST(SimpleToolGateFromCliTest, OnlyTheWordAllowInAnyCaseAllowsDeletes) {
    for (const char* policy : {"allow", "ALLOW", "Allow", "aLLoW"})
        EXPECT_EQ(SimpleToolGate::fromCli(std::string(policy)).policy(), DeletePolicy::ALLOW) << policy;
    for (const char* policy : {"prompt", "", " allow", "allow ", "allow\n", "allowed", "deny", "all ow"})
        EXPECT_EQ(SimpleToolGate::fromCli(std::string(policy)).policy(), DeletePolicy::PROMPT) << '"' << policy << '"';
    EXPECT_EQ(SimpleToolGate::fromCli(std::nullopt).policy(), DeletePolicy::PROMPT);

    // Follows the parsed policy through to the answer: the same unconfirmed sftp_rm passes with
    // "ALLOW" and is stopped with " allow", where one leading space makes the difference.
    SimpleToolGate allowing = SimpleToolGate::fromCli(std::string("ALLOW"));
    EXPECT_EQ(allowing.verify(SFTP_RM, Json::object()), std::nullopt);
    SimpleToolGate prompting = SimpleToolGate::fromCli(std::string(" allow"));
    EXPECT_EQ(prompting.verify(SFTP_RM, Json::object()), SimpleToolGate::CONFIRMATION_TEXT);
}

TEST(SimpleToolGateFromCliTest, TheSimpleGatesNeitherEnforceTheBoundaryNorTrackCompletion) {
    DumbToolGate dumb;
    SimpleToolGate simple(DeletePolicy::PROMPT);
    // The list type is spelled out because the two addresses have different pointer types, from
    // which no common element type can be deduced.
    for (ToolGate* gate : std::initializer_list<ToolGate*>{&dumb, &simple}) {
        EXPECT_FALSE(gate->enforcesCommandBoundary());
        // completed is the base no-op for both; it must accept a failed body (no result).
        gate->completed(SFTP_RM, Json::object(), nullptr, Timestamp(), Timestamp());
    }
}

TEST(DumbToolGateTest, AllowsEveryToolWithOrWithoutContext) {
    DumbToolGate gate;
    ToolGate& asGate = gate;
    // Arguments that look privileged and carry an explicit refusal, to show that this gate lets a
    // call through whatever they say.
    Json arguments = Json::parse(R"({"command":"su -","confirm":false})");
    const GatedToolTable table(someTools());
    for (const StandardGatedTool* tool : table.values()) {
        EXPECT_EQ(gate.verify(*tool, arguments), std::nullopt) << tool->toolName();
        EXPECT_EQ(asGate.verify(*tool, arguments, SOME_CONTEXT), std::nullopt) << tool->toolName();
        EXPECT_EQ(asGate.verify(*tool, arguments, std::nullopt), std::nullopt) << tool->toolName();
    }
}

TEST(ExecutionContextTest, TextFormWritesAbsentValuesAsNullAndTheChainInBrackets) {
    // With just the session id set, absent texts print as null, while the port prints its default
    // 0 and the chain an empty pair of brackets.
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

    // Nine variants for eight components: the privilege chain is varied twice, once emptied and
    // once lengthened, so that both its presence and its later entries must count. Each variant
    // differs from the base in one component.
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
        // Stricter than the usual hash contract, which lets unequal values collide. A change to
        // the hash function could therefore fail here by a chance collision, even with equality
        // still correct.
        EXPECT_NE(variants[i].hashCode(), base.hashCode()) << "variant " << i;
        set.insert(variants[i]);
    }
    // The base plus nine variants gives ten, which also shows that the variants differ from one
    // another and not just from the base.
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
