#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/support/CommandBoundary.h"

namespace mcp::support {
namespace {

using Json = CommandBoundary::Json;

const std::string INTERACTIVE = "shell-interactive";
const std::string WITH_COMMAND = "shell-with-command";

// Stands in for the registry: one interactive shell, one opened with a command.
bool isInteractive(const std::optional<std::string>& id) {
    // An empty optional never equals a string, so a missing handle is not interactive either.
    return id == INTERACTIVE;
}

// The command each tool of these cases declares (the declarations themselves are checked where
// they live); the boundary reads only the kind, the name goes into its texts.
ToolCommand commandFor(std::string_view tool) {
    // The kind also settles which argument holds the command: "command" for the first two, "data"
    // for shell_write, "cmd" for the expect tools.
    if (tool == "ssh_exec") return ToolCommand::EXEC;
    if (tool == "shell_open") return ToolCommand::SHELL_START;
    if (tool == "shell_write") return ToolCommand::SHELL_INPUT;
    if (tool == "expect_su") return ToolCommand::TRACKED_SU;
    for (std::string_view expect : {"expect_execute", "expect_execute_with_output", "expect_execute_with_exit_code",
                                    "expect_execute_command", "expect_sudo"})
        if (tool == expect) return ToolCommand::EXPECT;
    // NONE passes whatever the arguments hold, so a misspelt tool name in a case ends up here and
    // would make an "allowed" case succeed without testing a rule.
    return ToolCommand::NONE;
}

// Runs all the rules in their real order; tests that want the structural rules alone call
// checkStructure() directly.
std::optional<std::string> check(std::string_view tool, const Json& arguments) {
    return CommandBoundary::check(tool, commandFor(tool), arguments, isInteractive);
}

std::string identityText(std::string_view tool) {
    return std::string(tool) +
           " cannot switch user identity while command mediation is active; use expect_su so the identity change "
           "is tracked.";
}
std::string singleLineText(std::string_view tool) {
    return std::string(tool) + " command must be a single line while command mediation is active.";
}
// The code is four upper-case hex digits, such as "001B" for escape.
std::string controlText(std::string_view tool, std::string_view code) {
    return std::string(tool) + " command contains a control character (U+" + std::string(code) +
           ") and is not permitted.";
}
std::string markerText(std::string_view tool) {
    return std::string(tool) + " command contains a reserved shell completion marker and is not permitted.";
}
std::string notStringText(std::string_view tool) {
    return std::string(tool) + " command must be a JSON string while command mediation is active.";
}
// The answer when a command can't be judged within the matcher's limits: undecided means refused,
// not passed.
std::string tooComplexText(std::string_view tool) {
    return std::string(tool) +
           " command is too complex to check for a user identity switch and is not permitted while command "
           "mediation is active.";
}
// Names the tools to use instead, since no change to the arguments would make this call
// acceptable.
const std::string INTERACTIVE_TEXT =
    "shell_write to an interactive shell is not permitted while command mediation is active; open an ExpectShell "
    "with expect_open and use the expect_execute tools.";
// Used for a real false; a value that isn't a boolean gets the text below instead.
const std::string NEWLINE_FLAG_TEXT = "shell_write requires appendNewline=true while command mediation is active.";
const std::string NEWLINE_FLAG_TYPE_TEXT =
    "shell_write requires appendNewline to be a JSON boolean while command mediation is active.";

// ---- The identity-switch rule, on ssh_exec's command -------------------------------------

struct IdentityCase {
    const char* command;
    bool refused;
};

class IdentitySwitchTest : public ::testing::TestWithParam<IdentityCase> {};

// The command comes from a table and the expected answer is either the identity text or nothing,
// so a refusal for another reason fails the case too.
TEST_P(IdentitySwitchTest, RefusesIdentitySwitchesAtAnyCommandPosition) {
    Json arguments = {{"sshHandle", "ssh-1"}, {"command", GetParam().command}};
    std::optional<std::string> expected;
    if (GetParam().refused) expected = identityText("ssh_exec");
    EXPECT_EQ(check("ssh_exec", arguments), expected);
}

// A switch is a bare su, or sudo and doas opening a shell, wherever a command can start: after ; &
// | or a line end, and inside parentheses, $( ) or backquotes. In "sudo -u root su" the option and
// its value are stepped over to find su; in "sudo -Es" the s is found among joined letters. In
// "sudo -i \n\n echo" the echo stands on a later line, so it is not sudo's command and the -i
// opens a shell.
INSTANTIATE_TEST_SUITE_P(
    Refused, IdentitySwitchTest,
    ::testing::Values(IdentityCase{"su", true}, IdentityCase{"su - root", true}, IdentityCase{"  su", true},
                      IdentityCase{"\tsu root", true}, IdentityCase{"ls; su", true}, IdentityCase{"ls && su", true},
                      IdentityCase{"ls || su -", true}, IdentityCase{"ls | su", true}, IdentityCase{"echo $(su)", true},
                      IdentityCase{"echo `su`", true}, IdentityCase{"(su)", true}, IdentityCase{"ls & su", true},
                      IdentityCase{"sudo su", true}, IdentityCase{"sudo -u root su", true},
                      IdentityCase{"sudo -uroot su -", true}, IdentityCase{"sudo -i", true},
                      IdentityCase{"sudo -s", true}, IdentityCase{"sudo -u bob -i", true},
                      IdentityCase{"sudo -E -s", true}, IdentityCase{"sudo --preserve-env -s", true},
                      IdentityCase{"sudo -Es", true}, IdentityCase{"sudo -i; ls", true},
                      IdentityCase{"(sudo -s)", true}, IdentityCase{"doas -s", true}, IdentityCase{"doas -s ls", true},
                      IdentityCase{"doas -n -s", true},
                      // The segment's -c does not reach past the next separator.
                      IdentityCase{"su root; ls -c x", true}, IdentityCase{"su -c id; su", true},
                      // Every line is a command position: LF, U+2028 and U+2029 end lines.
                      IdentityCase{"ls\nsu", true}, IdentityCase{"ls /tmp\n  sudo -i\necho done", true},
                      IdentityCase{"ls\u2028su", true}, IdentityCase{"ls\u2029sudo -s", true},
                      IdentityCase{"echo a\u2028sudo -i\u2028echo b", true},
                      // Runs of white space, however long and of whatever kind.
                      IdentityCase{"ls\n\n \n\t su", true}, IdentityCase{"sudo  \t -i \t \n\n echo", true},
                      IdentityCase{"sudo -u \n root\tsu", true}));

// What sets these apart is that one command is run, or that the word isn't in a command position.
// "su root -c id" has a -c in its own segment, and "sudo -i whoami" has its command on the same
// line. "summary" and "issue" merely contain the letters, and in "grep sudo" the word is an
// argument. In "su \n\t -c id" the line break counts as white space before -c, so su still has its
// command.
INSTANTIATE_TEST_SUITE_P(
    Allowed, IdentitySwitchTest,
    ::testing::Values(IdentityCase{"su -c id root", false}, IdentityCase{"su root -c id", false},
                      IdentityCase{"su --command id", false}, IdentityCase{"su --session-command id", false},
                      IdentityCase{"echo su", false}, IdentityCase{"summary", false},
                      IdentityCase{"sudo su -c whoami", false}, IdentityCase{"sudo -i whoami", false},
                      IdentityCase{"sudo ls", false}, IdentityCase{"sudo -l", false}, IdentityCase{"doas ls", false},
                      IdentityCase{"ls -la /tmp", false}, IdentityCase{"", false}, IdentityCase{"issue", false},
                      IdentityCase{"SU", false}, IdentityCase{"echo su_do", false},
                      IdentityCase{"ls\nsu -c id\necho ok", false}, IdentityCase{"cat file | grep sudo", false},
                      // Matching is case-sensitive and the word boundary is ASCII.
                      IdentityCase{"Sudo -i", false}, IdentityCase{"doas -sx", false},
                      IdentityCase{"sudo -i \t  whoami", false}, IdentityCase{"su \n\t -c id", false}));

TEST(CommandBoundaryTest, IdentityRuleSparesOnlyTheTrackedSwitch) {
    // The same kind of text that the other tools are refused for below; only the tracked kind may
    // switch.
    EXPECT_EQ(check("expect_su", {{"expectShellHandle", "e-1"}, {"cmd", "su - root"}}), std::nullopt);
    EXPECT_EQ(check("expect_sudo", {{"cmd", "su -"}}), identityText("expect_sudo"));
    EXPECT_EQ(check("expect_execute", {{"cmd", "sudo -i"}}), identityText("expect_execute"));
    EXPECT_EQ(check("shell_open", {{"command", "sudo -s"}}), identityText("shell_open"));
    // Addressed to the shell opened with a command, because an interactive one would be refused
    // before its data is looked at.
    EXPECT_EQ(check("shell_write", {{"shellHandle", WITH_COMMAND}, {"data", "su"}}), identityText("shell_write"));
    // expect_su still gets the structural and character rules.
    EXPECT_EQ(check("expect_su", {{"cmd", "su -\n"}}), singleLineText("expect_su"));
    // The switch itself is allowed here, so the marker is what gets this refused.
    EXPECT_EQ(check("expect_su", {{"cmd", "su - ---END---"}}), markerText("expect_su"));
}

TEST(CommandBoundaryTest, ToolsWithoutACommandAlwaysPass) {
    // Each command key holds a text that would be refused for a tool that reads it, so a pass
    // shows that none of them was read.
    Json arguments = {{"command", "su -\r\n---END---"}, {"cmd", "sudo -i"}, {"data", "\u001b"}, {"path", "/"}};
    for (const char* tool : {"sftp_rm", "ssh_connect", "tunnel_open_local", "expect_open", "get_version"}) {
        EXPECT_EQ(CommandBoundary::check(tool, ToolCommand::NONE, arguments, isInteractive), std::nullopt) << tool;
        EXPECT_EQ(CommandBoundary::checkStructure(tool, ToolCommand::NONE, arguments, isInteractive), std::nullopt);
    }
    // The kind decides, not the name: a command tool's rules hold under any name.
    EXPECT_EQ(CommandBoundary::check("covrel_exec", ToolCommand::EXEC, arguments, isInteractive),
              "covrel_exec command must be a single line while command mediation is active.");
}

// ---- The character and marker rules --------------------------------------------------------

struct CharacterCase {
    // Becomes part of the test's name, which GoogleTest limits to letters, digits and underscores.
    const char* name;
    // A std::string and not a C string, because the Nul case has a zero byte in the middle that
    // would otherwise cut it short after "a".
    std::string command;
    // Lifts the ban on line feeds alone; a carriage return is refused with either setting.
    bool allowLineFeeds;
    // "" passes; "single", "marker", "utf8" or a four-digit code for the control-character text.
    std::string outcome;
};

class CheckCommandTest : public ::testing::TestWithParam<CharacterCase> {};

TEST_P(CheckCommandTest, AppliesTheCharacterRulesBeforeTheMarkers) {
    const CharacterCase& c = GetParam();
    std::optional<std::string> expected;
    if (c.outcome == "single")
        expected = singleLineText("expect_execute");
    else if (c.outcome == "marker")
        expected = markerText("expect_execute");
    else if (c.outcome == "utf8")
        expected = "expect_execute command is not valid UTF-8 and is not permitted.";
    else if (!c.outcome.empty())
        expected = controlText("expect_execute", c.outcome);
    // No kind is passed here: the tool's name serves the text only, and whether line feeds are
    // allowed is up to the caller.
    EXPECT_EQ(CommandBoundary::checkCommand("expect_execute", c.command, c.allowLineFeeds), expected);
}

// The characters are read from the left and the first bad one decides, so "\x1b\xff" reports 001B
// before the broken byte is reached. Markers are looked for only in a text that got through: "echo
// ---END---\x1b" gives 001B although the marker stands earlier. C1 controls take two bytes in
// UTF-8 (U+0085 is C2 85), so a test on single bytes would miss them, while U+00A0 just above
// their range passes. F4 90 80 80 would decode to U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Rules, CheckCommandTest,
    ::testing::Values(
        CharacterCase{"Plain", "ls -la", false, ""}, CharacterCase{"Empty", "", false, ""},
        CharacterCase{"Tab", "ls\t-la", false, ""}, CharacterCase{"LineFeedRefused", "ls\n", false, "single"},
        CharacterCase{"LineFeedAllowed", "ls\npwd\n", true, ""},
        CharacterCase{"CarriageReturnEvenWithLineFeeds", "ls\rpwd", true, "single"},
        CharacterCase{"CrLfWithLineFeeds", "ls\r\n", true, "single"},
        CharacterCase{"Escape", "printf '\x1b[31m'", false, "001B"},
        CharacterCase{"Nul", std::string("a\0b", 3), false, "0000"}, CharacterCase{"Bell", "\a", true, "0007"},
        CharacterCase{"VerticalTab", "a\vb", true, "000B"}, CharacterCase{"FormFeed", "a\fb", true, "000C"},
        CharacterCase{"UnitSeparator", "\x1f", false, "001F"}, CharacterCase{"Delete", "a\x7f", false, "007F"},
        CharacterCase{"NextLine", "a\u0085b", true, "0085"}, CharacterCase{"LastC1", "\u009f", false, "009F"},
        CharacterCase{"FirstC1", "\u0080", false, "0080"},
        CharacterCase{"NoBreakSpacePasses", "echo\u00a0hi", false, ""},
        CharacterCase{"LineSeparatorIsNoControl", "a\u2028b", false, ""},
        CharacterCase{"Emoji", "echo \U0001F600", false, ""}, CharacterCase{"Tilde", "~", false, ""},
        // The first offending character decides.
        CharacterCase{"ControlBeforeCr", "\x01\r", true, "0001"},
        CharacterCase{"CrBeforeControl", "\r\x01", true, "single"},
        CharacterCase{"EndMarker", "echo ---END---", false, "marker"},
        CharacterCase{"EndMarkerWithSuffix", "echo x---END---42", false, "marker"},
        CharacterCase{"BeginMarker", "---BEGIN---", false, "marker"},
        CharacterCase{"MarkerOnSecondLine", "ls\necho ---BEGIN---", true, "marker"},
        CharacterCase{"MarkerIsCaseSensitive", "echo ---end--- ---Begin---", false, ""},
        CharacterCase{"ShortDashes", "echo --END-- -END-", false, ""},
        CharacterCase{"ControlBeatsMarker", "echo ---END---\x1b", false, "001B"},
        CharacterCase{"LineFeedBeatsMarker", "---END---\n", false, "single"},
        // Bytes that are not UTF-8 cannot be judged character by character.
        CharacterCase{"StrayByte", "ls \xff", false, "utf8"}, CharacterCase{"OverlongNul", "\xc0\x80", false, "utf8"},
        CharacterCase{"OverlongSlash", "\xe0\x80\xaf", false, "utf8"},
        CharacterCase{"Surrogate", "\xed\xa0\x80", false, "utf8"},
        CharacterCase{"PastUnicode", "\xf4\x90\x80\x80", false, "utf8"},
        CharacterCase{"Truncated", "echo \xe2\x82", false, "utf8"},
        CharacterCase{"ControlBeforeBadByte", "\x1b\xff", false, "001B"},
        CharacterCase{"RawNextLineBytes", "a\xc2\x85", false, "0085"}),
    [](const auto& info) { return std::string(info.param.name); });

// A command that is absent breaks no character rule; the case is kept apart from the empty text,
// which passes too.
TEST(CommandBoundaryTest, CheckCommandWithoutACommandPasses) {
    EXPECT_EQ(CommandBoundary::checkCommand("ssh_exec", std::nullopt, false), std::nullopt);
}

// ---- The per-tool rules ----------------------------------------------------------------------

struct StructureCase {
    const char* name;
    const char* tool;
    const char* arguments;
    std::optional<std::string> expected;
};

class CheckStructureTest : public ::testing::TestWithParam<StructureCase> {};

TEST_P(CheckStructureTest, AppliesThePerToolRules) {
    const StructureCase& c = GetParam();
    // Goes through the full check, so the identity rule applies here as well; the cases expected
    // to pass therefore contain no identity switch.
    EXPECT_EQ(check(c.tool, Json::parse(c.arguments)), c.expected);
}

// Both tools take several lines but no carriage return. A missing key, or arguments that are null
// altogether, leave nothing to judge and pass, while a key that is present with a null value is
// refused like any other value that isn't text. An empty or blank command for shell_open passes
// too.
INSTANTIATE_TEST_SUITE_P(
    SshExecAndShellOpen, CheckStructureTest,
    ::testing::Values(
        StructureCase{"ExecMultiLine", "ssh_exec", R"({"command":"cd /tmp\nls"})", std::nullopt},
        StructureCase{"ExecCarriageReturn", "ssh_exec", R"({"command":"ls\r\npwd"})", singleLineText("ssh_exec")},
        StructureCase{"ExecWithoutCommand", "ssh_exec", R"({"sshHandle":"ssh-1"})", std::nullopt},
        StructureCase{"ExecNoArguments", "ssh_exec", "null", std::nullopt},
        StructureCase{"ExecArrayCommand", "ssh_exec", R"({"command":["su","-"]})", notStringText("ssh_exec")},
        StructureCase{"ExecObjectCommand", "ssh_exec", R"({"command":{"a":"---END---"}})", notStringText("ssh_exec")},
        StructureCase{"ExecNumberCommand", "ssh_exec", R"({"command":42})", notStringText("ssh_exec")},
        StructureCase{"ExecBooleanCommand", "ssh_exec", R"({"command":true})", notStringText("ssh_exec")},
        StructureCase{"ExecNullCommand", "ssh_exec", R"({"command":null})", notStringText("ssh_exec")},
        StructureCase{"OpenWithoutCommand", "shell_open", R"({"sshHandle":"ssh-1"})", std::nullopt},
        StructureCase{"OpenEmptyCommand", "shell_open", R"({"command":""})", std::nullopt},
        StructureCase{"OpenBlankCommand", "shell_open", R"({"command":"  \t "})", std::nullopt},
        StructureCase{"OpenCommandLines", "shell_open", R"({"command":"top -b\nexit"})", std::nullopt},
        StructureCase{"OpenCommandCr", "shell_open", R"({"command":"ls\r"})", singleLineText("shell_open")},
        StructureCase{"OpenCommandControl", "shell_open", R"({"command":"\u0001"})", controlText("shell_open", "0001")},
        StructureCase{"OpenCommandMarker", "shell_open", R"({"command":"echo ---BEGIN---"})", markerText("shell_open")},
        StructureCase{"OpenArrayCommand", "shell_open", R"({"command":["bash"]})", notStringText("shell_open")}),
    [](const auto& info) { return std::string(info.param.name); });

// The conditions are tested in a fixed order: first the shell, then the flag, then the data. So an
// interactive shell is reported even when the data is [1], and a false flag is reported even when
// the data ends in a line feed. An absent flag passes, while "true", 0 and null are refused for
// their type; nothing is converted. Data has to be a single line, and even one trailing line feed
// is too much.
INSTANTIATE_TEST_SUITE_P(
    ShellWrite, CheckStructureTest,
    ::testing::Values(
        StructureCase{"ToInteractive", "shell_write", R"({"shellHandle":"shell-interactive","data":"ls"})",
                      INTERACTIVE_TEXT},
        StructureCase{"InteractiveBeforeFlag", "shell_write",
                      R"({"shellHandle":"shell-interactive","data":"ls","appendNewline":false})", INTERACTIVE_TEXT},
        StructureCase{"InteractiveBeforeData", "shell_write", R"({"shellHandle":"shell-interactive","data":[1]})",
                      INTERACTIVE_TEXT},
        StructureCase{"FlagFalse", "shell_write",
                      R"({"shellHandle":"shell-with-command","data":"ls","appendNewline":false})", NEWLINE_FLAG_TEXT},
        StructureCase{"FlagBeforeData", "shell_write",
                      R"({"shellHandle":"shell-with-command","data":"ls\n","appendNewline":false})", NEWLINE_FLAG_TEXT},
        StructureCase{"FlagTrue", "shell_write",
                      R"({"shellHandle":"shell-with-command","data":"ls","appendNewline":true})", std::nullopt},
        StructureCase{"FlagAbsent", "shell_write", R"({"shellHandle":"shell-with-command","data":"ls"})", std::nullopt},
        StructureCase{"FlagTextFalse", "shell_write",
                      R"({"shellHandle":"shell-with-command","data":"ls","appendNewline":"false"})",
                      NEWLINE_FLAG_TYPE_TEXT},
        StructureCase{"FlagTextTrue", "shell_write",
                      R"({"shellHandle":"shell-with-command","data":"ls","appendNewline":"true"})",
                      NEWLINE_FLAG_TYPE_TEXT},
        StructureCase{"FlagZero", "shell_write",
                      R"({"shellHandle":"shell-with-command","data":"ls","appendNewline":0})", NEWLINE_FLAG_TYPE_TEXT},
        StructureCase{"FlagNull", "shell_write",
                      R"({"shellHandle":"shell-with-command","data":"ls","appendNewline":null})",
                      NEWLINE_FLAG_TYPE_TEXT},
        StructureCase{"DataEndsWithLineFeed", "shell_write", R"({"shellHandle":"shell-with-command","data":"ls\n"})",
                      singleLineText("shell_write")},
        StructureCase{"DataControl", "shell_write", R"({"shellHandle":"shell-with-command","data":"\u0003"})",
                      controlText("shell_write", "0003")},
        StructureCase{"DataMissing", "shell_write", R"({"shellHandle":"shell-with-command"})", std::nullopt},
        StructureCase{"DataArray", "shell_write", R"({"shellHandle":"shell-with-command","data":["su"]})",
                      notStringText("shell_write")},
        StructureCase{"DataNumber", "shell_write", R"({"shellHandle":"shell-with-command","data":7})",
                      notStringText("shell_write")},
        // Only a text names a shell; the handle is passed on exactly as sent.
        StructureCase{"HandleNotText", "shell_write", R"({"shellHandle":["shell-interactive"],"data":"ls"})",
                      std::nullopt},
        StructureCase{"HandleUntrimmed", "shell_write", R"({"shellHandle":" shell-interactive","data":"ls"})",
                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// These tools accept one line only: "ls\npwd", which ssh_exec would take, is refused here. The
// type rule holds for expect_su too, so its licence to switch identity doesn't extend to an array
// such as ["su","-"].
INSTANTIATE_TEST_SUITE_P(
    ExpectCommands, CheckStructureTest,
    ::testing::Values(
        StructureCase{"EscapeCharacter", "expect_execute", R"({"cmd":"echo \u001b"})",
                      controlText("expect_execute", "001B")},
        StructureCase{"NextLine", "expect_execute_with_output", R"({"cmd":"a\u0085"})",
                      controlText("expect_execute_with_output", "0085")},
        StructureCase{"NoBreakSpace", "expect_execute", R"({"cmd":"echo\u00a0hi"})", std::nullopt},
        StructureCase{"LineFeed", "expect_execute_with_exit_code", R"({"cmd":"ls\npwd"})",
                      singleLineText("expect_execute_with_exit_code")},
        StructureCase{"MarkerInEcho", "expect_execute_command", R"({"cmd":"echo '---END---'"})",
                      markerText("expect_execute_command")},
        StructureCase{"CmdMissing", "expect_execute", R"({"expectShellHandle":"e-1"})", std::nullopt},
        StructureCase{"CmdArray", "expect_execute", R"({"cmd":["sudo","-i"]})", notStringText("expect_execute")},
        StructureCase{"CmdObject", "expect_execute_with_output", R"({"cmd":{}})",
                      notStringText("expect_execute_with_output")},
        StructureCase{"CmdNumber", "expect_sudo", R"({"cmd":1})", notStringText("expect_sudo")},
        StructureCase{"SuCmdArray", "expect_su", R"({"cmd":["su","-"]})", notStringText("expect_su")},
        // The rules read "cmd" only: a "command" beside it is not what the tool runs.
        StructureCase{"OtherKeyIgnored", "expect_execute", R"({"cmd":"ls","command":"\u001b"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandBoundaryTest, InteractiveLookupSeesTheHandleTextOrNothing) {
    std::vector<std::optional<std::string>> seen;
    auto record = [&](const std::optional<std::string>& id) {
        seen.push_back(id);
        // Answering "not interactive" lets the check go on, so each call ends in a pass and only
        // the recorded ids matter.
        return false;
    };
    EXPECT_EQ(CommandBoundary::checkStructure("shell_write", commandFor("shell_write"),
                                              {{"shellHandle", "shell-7"}, {"data", "ls"}}, record),
              std::nullopt);
    EXPECT_EQ(CommandBoundary::checkStructure("shell_write", commandFor("shell_write"), {{"data", "ls"}}, record),
              std::nullopt);
    // A number is not turned into the text "3": the lookup is still made, but with no id.
    EXPECT_EQ(CommandBoundary::checkStructure("shell_write", commandFor("shell_write"),
                                              {{"shellHandle", 3}, {"data", "ls"}}, record),
              std::nullopt);
    // No other tool asks the registry.
    EXPECT_EQ(CommandBoundary::checkStructure("ssh_exec", commandFor("ssh_exec"),
                                              {{"shellHandle", "shell-7"}, {"command", "ls"}}, record),
              std::nullopt);
    // Three entries for four calls: the ssh_exec call added none, although it carried a
    // shellHandle.
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"shell-7", std::nullopt, std::nullopt}));
}

TEST(CommandBoundaryTest, CheckStructureLeavesTheIdentityRuleToCheck) {
    EXPECT_EQ(
        CommandBoundary::checkStructure("ssh_exec", commandFor("ssh_exec"), {{"command", "sudo -i"}}, isInteractive),
        std::nullopt);
    // The same command that checkStructure() just passed, so the refusal can come only from the
    // identity rule.
    EXPECT_EQ(check("ssh_exec", {{"command", "sudo -i"}}), identityText("ssh_exec"));
    // The structural refusal wins over the identity rule.
    EXPECT_EQ(check("ssh_exec", {{"command", "sudo -i\r"}}), singleLineText("ssh_exec"));
}

// ---- commandOf and stringValue ----------------------------------------------------------------

TEST(CommandBoundaryTest, CommandOfPicksTheToolsArgumentWhenItIsText) {
    // Each key has its own value, so the result shows which of the three was read for a tool.
    Json arguments = {{"command", "c"}, {"data", "d"}, {"cmd", "x"}};
    struct {
        const char* tool;
        std::optional<std::string> command;
    } cases[] = {{"ssh_exec", "c"},
                 {"shell_open", "c"},
                 {"shell_write", "d"},
                 {"expect_execute", "x"},
                 {"expect_su", "x"},
                 {"expect_sudo", "x"},
                 {"expect_execute_with_output", "x"},
                 {"expect_execute_with_exit_code", "x"},
                 {"expect_execute_command", "x"},
                 {"expect_open", std::nullopt},
                 {"sftp_rm", std::nullopt}};
    // The tool is turned into its kind first; commandOf() itself never sees a name.
    for (const auto& c : cases)
        EXPECT_EQ(CommandBoundary::commandOf(commandFor(c.tool), arguments), c.command) << c.tool;
    // Not text, no such key, no object at all: all three give an empty result instead of an
    // exception, so a caller can't tell them apart by this method.
    EXPECT_EQ(CommandBoundary::commandOf(ToolCommand::EXEC, {{"command", {1, 2}}}), std::nullopt);
    EXPECT_EQ(CommandBoundary::commandOf(ToolCommand::EXEC, Json::object()), std::nullopt);
    EXPECT_EQ(CommandBoundary::commandOf(ToolCommand::EXEC, Json()), std::nullopt);
    // The kind without a command has no argument name either, which is what lets its tools pass.
    EXPECT_EQ(CommandBoundary::commandArgumentOf(ToolCommand::NONE), std::nullopt);
}

TEST(CommandBoundaryTest, StringValueIsOnlyForText) {
    EXPECT_EQ(CommandBoundary::stringValue(Json("su -")), "su -");
    // An empty text is still text and must not be confused with "no text".
    EXPECT_EQ(CommandBoundary::stringValue(Json("")), "");
    // A number or boolean is not rendered as text, since a caller would then judge something that
    // was never sent as a command.
    for (const Json& value : {Json(), Json(1), Json(1.5), Json(true), Json::array({"a"}), Json::object()})
        EXPECT_EQ(CommandBoundary::stringValue(value), std::nullopt) << value.dump();
}

// ---- Long and hostile commands ----------------------------------------------------------------

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    // Takes the full size at once: 50,000 times " -a" is 150,000 characters, which would otherwise
    // be moved several times while growing.
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out.append(part);
    return out;
}

struct LongCase {
    const char* name;
    std::string command;
    // Either answer is acceptable for a shape the matcher cannot finish; never no answer.
    std::set<std::optional<std::string>> answers;
};

class LongCommandTest : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongCommandTest, AnswersPromptlyWithoutCrashing) {
    const LongCase& c = GetParam();
    // A steady clock, because an adjustment of the system time during the check would spoil the
    // measurement.
    auto start = std::chrono::steady_clock::now();
    std::optional<std::string> answer = check("ssh_exec", {{"command", c.command}});
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The fallback text keeps a pass readable in the failure message, where an empty optional has
    // nothing to print.
    EXPECT_TRUE(c.answers.contains(answer)) << answer.value_or("(passes)");
    // Generous for sanitizer builds; a backtracking blow-up takes minutes, not seconds.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// Length alone is no ground for refusal: 100,000 letters after "echo " or "su -c " pass, and after
// "su " they get the ordinary identity text. Repetition that multiplies the work is refused as too
// complex. In NestedSuDashC 7,000 openings of 7 characters precede 50,000 letters; scanning from
// each one to the end would read about 7,000 x 74,500, or some 520 million characters. The cases
// starting with many line ends put the deciding word behind tens of thousands of empty command
// positions, so it must still be found there.
INSTANTIATE_TEST_SUITE_P(
    Shapes, LongCommandTest,
    ::testing::Values(
        LongCase{"SudoWithManyOptions", "sudo" + repeat(" -a", 50'000), {tooComplexText("ssh_exec")}},
        LongCase{"SuThenLongSegment", "su " + repeat("a", 100'000), {identityText("ssh_exec")}},
        LongCase{"SuDashCThenLongSegment", "su -c " + repeat("a", 100'000), {std::nullopt}},
        LongCase{"LongEcho", "echo " + repeat("a", 100'000), {std::nullopt}},
        LongCase{"ManyLines", repeat("ls -la /tmp\n", 9'000), {std::nullopt}},
        LongCase{"ManySeparators", repeat("; ", 50'000), {std::nullopt}},
        LongCase{"ManyLinesThenSudoOptions",
                 repeat("\n", 50'000) + "sudo" + repeat(" -a", 16'000),
                 {tooComplexText("ssh_exec")}},
        LongCase{"ManyLinesThenSuDashC", repeat("\n", 50'000) + "su -c " + repeat("a", 50'000), {std::nullopt}},
        LongCase{"ManyLinesThenS", repeat("\n", 99'999) + "s", {std::nullopt}},
        LongCase{"ManyLinesThenSu", repeat("\n \t", 33'333) + "su", {identityText("ssh_exec")}},
        // Each opening parenthesis starts a command whose segment runs to the end of the text.
        LongCase{"NestedSuDashC", repeat("(su -c ", 7'000) + repeat("a", 50'000), {tooComplexText("ssh_exec")}},
        LongCase{
            "NestedSuDashCClosed", repeat("(su ", 12'500) + repeat("a", 50'000) + " -c", {tooComplexText("ssh_exec")}},
        LongCase{"SuAtTheEndOfALongLine", repeat("x", 100'000) + ";su", {identityText("ssh_exec")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandBoundaryTest, ConcurrentChecksAgree) {
    std::vector<std::thread> threads;
    // One counter for each thread, so no lock is needed: distinct elements of a vector<int> may be
    // written at the same time.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The index is copied because the loop goes on changing its own; wrong is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // One refused and one allowed command by turns, so state shared between checks
                // would show up as the wrong answer for one of them.
                if (check("ssh_exec", {{"command", "ls; sudo -u root su"}}) != identityText("ssh_exec")) ++wrong[t];
                if (check("ssh_exec", {{"command", "sudo ls"}}) != std::nullopt) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Read only after the joins, which make the threads' writes visible here. A non-zero slot
    // tells which thread saw wrong answers and how many of its 400.
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace mcp::support
