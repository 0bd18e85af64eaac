// The texts the expect shell types: the per-system words, the marker tests, the command frames of
// every kind of shell, and the end markers. A real /bin/sh runs the POSIX frame to show that the
// status it reports is the command's own.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "ScriptedShell.h"
#include "client/shell/ExpectShell.h"
#include "client/shell/ShellProcess.h"
#include "client/shell/StartupInputStream.h"
#include "platform/Errors.h"

namespace client::shell::test {
namespace {

using OS = ExpectShell::OS;

TEST(ExpectShellOsTest, TableOfCodesDescriptionsAndWords) {
    struct Row {
        OS os;
        const char* name;
        int code;
        const char* description;
        const char* eol;
        const char* echo;
        const char* status;
        const char* pipe;
    };
    const Row rows[] = {
        {OS::WINDOWS, "WINDOWS", 1, "Windows", "\r\n", "echo", "%errorlevel%", ""},
        {OS::LINUX, "LINUX", 2, "Linux", "\r", "echo", "$?", ""},
        {OS::HPUX, "HPUX", 9, "HP-UX", "\r", "echo", "$?", ""},
        {OS::UNIX, "UNIX", 20, "UNIX", "\r", "echo", "$?", ""},
        {OS::OPENVMS, "OPENVMS", 21, "OpenVMS", "\r", "WRITE SYS$OUTPUT", "$SEVERITY", "PIPE"},
        {OS::POWERSHELL, "POWERSHELL", 22, "Windows PowerShell", "\r", "echo", "$?", ""},
        {OS::UNKNOWN, "UNKNOWN", 99, "Unknown", "\r", "echo", "$?", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ExpectShell::code(r.os), r.code);
        EXPECT_EQ(ExpectShell::description(r.os), r.description);
        EXPECT_EQ(ExpectShell::eol(r.os), r.eol);
        EXPECT_EQ(ExpectShell::echoCommand(r.os), r.echo);
        EXPECT_EQ(ExpectShell::exitCodeVariable(r.os), r.status);
        EXPECT_EQ(ExpectShell::pipeCommand(r.os), r.pipe);
        EXPECT_EQ(ExpectShell::valueOf(r.name), r.os);
    }
    ASSERT_EQ(ExpectShell::values().size(), 13u);
    EXPECT_EQ(ExpectShell::values().front(), OS::WINDOWS);
    EXPECT_EQ(ExpectShell::values().back(), OS::UNKNOWN);
    EXPECT_THROW(ExpectShell::valueOf("linux"), platform::IllegalArgumentException);
}

TEST(ExpectShellOsTest, ServerTypeFromTheIdentification) {
    EXPECT_EQ(ExpectShell::determineServerType("SSH-2.0-OpenSSH_for_Windows_8.1"), OS::WINDOWS);
    EXPECT_EQ(ExpectShell::determineServerType("SSH-2.0-OpenVMS_Windows"), OS::OPENVMS);
    EXPECT_EQ(ExpectShell::determineServerType("SSH-2.0-OpenSSH_9.2p1 Debian-2"), OS::UNKNOWN);
    EXPECT_EQ(ExpectShell::determineServerType("Windows"), OS::UNKNOWN);  // only past the first character
    EXPECT_EQ(ExpectShell::determineServerType(""), OS::UNKNOWN);
}

// A shell on a silent channel with the system fixed and no probing: every write is a frame.
struct Typist {
    explicit Typist(OS os, bool terminal = true) : channel(std::make_shared<ScriptedChannel>(clock)) {
        channel->terminal = terminal;
        shell = ExpectShell::ExpectShellBuilder()
                    .withChannel(channel)
                    .withClock(clock)
                    .withOS(os)
                    .withDetectSettings(false)
                    .build();
    }
    // The frame typed for the command, with the end marker it carries.
    std::pair<std::string, std::string> frame(const std::string& command) {
        auto process = shell->executeCommand(command, false, false);
        const auto marker = process->getCommandStream().getEndMarker();
        shell->setState(ExpectShell::STATE_READY);
        return {channel->writes.back(), marker};
    }
    platform::ManualClock clock;
    std::shared_ptr<ScriptedChannel> channel;
    std::shared_ptr<ExpectShell> shell;
};

TEST(ExpectShellFramingTest, FrameOfEveryKindOfShellSpellsTheMarkersInPieces) {
    struct Case {
        OS os;
        const char* command;
        std::function<std::string(const std::string& hex)> expected;
    };
    const Case cases[] = {
        {OS::WINDOWS, "dir",
         [](const std::string& h) {
             return "echo ---BEG^IN--- && dir && echo ---END^---;PROCESS=" + h +
                    ";EXITCODE=0 || echo ---END^---;PROCESS=" + h + ";EXITCODE=1\r\n";
         }},
        {OS::OPENVMS, "DIRECTORY",
         [](const std::string& h) {
             return "PIPE WRITE SYS$OUTPUT \"---BEG\",\"IN---\" && DIRECTORY && WRITE SYS$OUTPUT "
                    "\"---END\",\"---;PROCESS=" +
                    h + ";EXITCODE=0\" || WRITE SYS$OUTPUT \"---END\",\"---;PROCESS=" + h + ";EXITCODE=1\"\r";
         }},
        {OS::POWERSHELL, "Get-ChildItem",
         [](const std::string& h) {
             return "echo \"---BEG$()IN---\"; Get-ChildItem; echo \"---END$()---;PROCESS=" + h + ";EXITCODE=$?\"\r";
         }},
        {OS::LINUX, "ls -l",
         [](const std::string& h) {
             return "trap 'echo \"---END\"\"---;PROCESS=" + h +
                    ";EXITCODE=$?\"; trap - INT' INT; echo \"---BEG\"\"IN---\"; { ls -l\r}; __tolvane_rc=$?; trap - "
                    "INT; "
                    "echo \"---END\"\"---;PROCESS=" +
                    h + ";EXITCODE=$__tolvane_rc\"\r";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(ExpectShell::name(c.os));
        Typist t(c.os);
        const auto [typed, marker] = t.frame(c.command);
        const auto hex = marker.substr(ExpectShell::END_MARKER_PREFIX.size(), 32);
        EXPECT_EQ(typed, c.expected(hex));
        // The echo of a typed frame can therefore never be taken for a marker.
        EXPECT_EQ(typed.find(ExpectShell::BEGIN_MARKER), std::string::npos);
        EXPECT_EQ(typed.find(marker), std::string::npos);
        EXPECT_EQ(typed.find("---END---"), std::string::npos);
    }
}

TEST(ExpectShellFramingTest, MarkerTestOfEveryKindOfShell) {
    using S = ExpectShell::StartupInputStream;
    EXPECT_EQ(S::markerTest(OS::WINDOWS), "echo ---BEG^IN---&& echo %errorlevel%\r\n");
    EXPECT_EQ(S::markerTest(OS::OPENVMS), "PIPE WRITE SYS$OUTPUT \"---BEG\",\"IN---\" && WRITE SYS$OUTPUT $SEVERITY\r");
    EXPECT_EQ(S::markerTest(OS::POWERSHELL), "echo \"---BEG$()IN---\"; echo \"$?\"\r");
    EXPECT_EQ(S::markerTest(OS::UNKNOWN), "echo \"---BEG\"\"IN---\"; echo \"$?\"\r");
    EXPECT_EQ(S::markerTest(OS::LINUX), S::markerTest(OS::UNKNOWN));
}

// Without a terminal only the line ending changes: a lone CR becomes LF, and cmd keeps its CR LF.
TEST(ExpectShellFramingTest, WithoutATerminalLinesEndWithLf) {
    using S = ExpectShell::StartupInputStream;
    const auto withLf = [](std::string text) {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) text[i] = '\n';
        return text;
    };
    for (OS os : {OS::WINDOWS, OS::OPENVMS, OS::POWERSHELL, OS::LINUX, OS::UNKNOWN}) {
        SCOPED_TRACE(ExpectShell::name(os));
        const bool cmd = os == OS::WINDOWS;
        EXPECT_EQ(ExpectShell::lineEnding(os, true), ExpectShell::eol(os));
        EXPECT_EQ(ExpectShell::lineEnding(os, false), cmd ? "\r\n" : "\n");
        EXPECT_EQ(S::markerTest(os, false), withLf(S::markerTest(os, true)));

        Typist onTerminal(os);
        Typist onPipe(os, false);
        EXPECT_EQ(onPipe.shell->getNewline(), cmd ? "\r\n" : "\n");
        const auto [framed, marker] = onTerminal.frame("x");
        const auto [piped, pipedMarker] = onPipe.frame("x");
        // Each frame carries its own end marker.
        const auto hex = marker.substr(ExpectShell::END_MARKER_PREFIX.size(), 32);
        const auto pipedHex = pipedMarker.substr(ExpectShell::END_MARKER_PREFIX.size(), 32);
        std::string expected = withLf(framed);
        for (auto at = expected.find(hex); at != std::string::npos; at = expected.find(hex, at + hex.size()))
            expected.replace(at, hex.size(), pipedHex);
        EXPECT_EQ(piped, expected);
        onPipe.shell->typeAndReturn("secret");
        EXPECT_EQ(onPipe.channel->writes.back(), cmd ? "secret\r\n" : "secret\n");
    }
}

TEST(ExpectShellFramingTest, EndMarkersAreFreshAndWellFormed) {
    Typist t(OS::LINUX);
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto m = t.shell->nextEndMarker();
        ASSERT_EQ(m.size(), ExpectShell::END_MARKER_LENGTH);
        EXPECT_TRUE(m.starts_with("---END---;PROCESS="));
        EXPECT_TRUE(m.ends_with(";EXITCODE="));
        const auto hex = m.substr(18, 32);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << m;
        EXPECT_TRUE(seen.insert(m).second) << "repeated " << m;
    }
}

// What a real POSIX shell prints for a frame, run from a file with LF line ends.
std::string runWithSh(const std::string& shellPath, const std::string& frame) {
    const auto path = ::testing::TempDir() + "/tolvane-frame.sh";
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        for (char ch : frame)
            f << (ch == '\r' ? '\n' : ch);
    }
    std::string output;
    if (FILE* p = ::popen((shellPath + " " + path + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (auto n = std::fread(buffer, 1, sizeof buffer, p))
            output.append(buffer, n);
        ::pclose(p);
    }
    return output;
}

TEST(ExpectShellFramingTest, PosixFrameReportsTheCommandsOwnStatusUnderRealShells) {
    struct Case {
        const char* command;
        const char* status;
        const char* output;
    };
    const Case cases[] = {{"true", "0", ""},
                          {"false", "1", ""},
                          {"(exit 3)", "3", ""},
                          {"echo hello # a comment", "0", "hello\n"},
                          {"cat <<'EOF'\nline one\n  two\nEOF", "0", "line one\n  two\n"}};
    for (const char* sh : {"/bin/sh", "/bin/bash"}) {
        if (!std::ifstream(sh)) continue;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(sh) + " " + c.command);
            Typist t(OS::LINUX);
            const auto [frame, marker] = t.frame(c.command);
            EXPECT_EQ(runWithSh(sh, frame), "---BEGIN---\n" + std::string(c.output) + marker + c.status + "\n");
        }
    }
}

}  // namespace
}  // namespace client::shell::test
