// Our SFTP server as OpenSSH's sftp client sees it, over a pipe (sftp -D running
// tests/tools/sftp-stdio-server): the batch comparison with OpenSSH's own sftp-server
// (tests/scripts/sftp_compare.py, whose listed differences are in tests/data/sftp), the events a
// transfer fires, the end of a session whose client dies, and the program's options.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

#ifndef TOLVANE_SFTP_STDIO_SERVER
#error "TOLVANE_SFTP_STDIO_SERVER must name the sftp-stdio-server program"
#endif

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using test_support::PeerProcess;
using test_support::readTextFile;
using test_support::runShell;
using test_support::shellQuote;
using test_support::TempDir;
using test_support::writeTextFile;

const char* const SERVER = TOLVANE_SFTP_STDIO_SERVER;
constexpr const char* SFTP = "/usr/bin/sftp";
constexpr const char* REFERENCE = "/usr/lib/openssh/sftp-server";
constexpr const char* PYTHON = "/usr/bin/python3";

std::optional<std::string> missingPeer() {
    for (const char* program : {SFTP, REFERENCE, PYTHON})
        if (!fs::exists(program)) return std::string(program) + " is not installed";
    return std::nullopt;
}

// Skips with the reason when OpenSSH's client or server is missing, and fails instead under CI.
#define REQUIRE_OPENSSH_SFTP()                                               \
    do {                                                                     \
        if (auto missing_ = missingPeer()) {                                 \
            auto ci_ = platform::getEnv("CI");                               \
            if (ci_ && !ci_->empty()) FAIL() << *missing_ << " (CI is set)"; \
            GTEST_SKIP() << *missing_;                                       \
        }                                                                    \
    } while (0)

struct Outcome {
    int status = -1;
    std::string output;
};

// Runs the command line through the shell in `dir`, with standard output and error together.
Outcome run(const std::string& command, const fs::path& dir) {
    const auto out = dir / "run-output.txt";
    const auto status = dir / "run-status.txt";
    runShell("cd " + shellQuote(dir.string()) + " && (" + command + ") </dev/null >" + shellQuote(out.string()) +
             " 2>&1; echo $? >" + shellQuote(status.string()));
    Outcome outcome;
    outcome.output = readTextFile(out);
    try {
        outcome.status = std::stoi(readTextFile(status));
    } catch (const std::exception&) {
        outcome.status = -1;
    }
    return outcome;
}

std::string server(const fs::path& root, const std::string& extra = "") {
    return std::string(SERVER) + " --root " + root.string() + (extra.empty() ? "" : " " + extra);
}

std::string sftpBatch(const fs::path& batch, const std::string& serverCommand) {
    return std::string(SFTP) + " -q -b " + shellQuote(batch.string()) + " -D " + shellQuote(serverCommand);
}

struct EventLine {
    std::string code;
    bool ok = false;
    std::map<std::string, std::string> attributes;
};

std::vector<EventLine> readEvents(const fs::path& file) {
    std::vector<EventLine> events;
    std::istringstream lines(readTextFile(file));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        EventLine event;
        std::string state;
        std::getline(fields, event.code, '\t');
        std::getline(fields, state, '\t');
        event.ok = state == "ok";
        for (std::string field; std::getline(fields, field, '\t');) {
            auto eq = field.find('=');
            if (eq != std::string::npos) event.attributes[field.substr(0, eq)] = field.substr(eq + 1);
        }
        events.push_back(std::move(event));
    }
    return events;
}

// The position of the first event with the code at or after `from`, or -1.
long find(const std::vector<EventLine>& events, const std::string& code, long from = 0) {
    for (long i = from; i < static_cast<long>(events.size()); ++i)
        if (events[static_cast<std::size_t>(i)].code == code) return i;
    return -1;
}

std::string describe(const std::vector<EventLine>& events) {
    std::string text;
    for (const auto& event : events) {
        text += event.code + (event.ok ? " ok" : " failed");
        for (const auto& [name, value] : event.attributes)
            text += " " + name + "=" + value;
        text += "\n";
    }
    return text;
}

class TreeDirs : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::canonical(dir_.path());
        fs::create_directories(root());
        fs::create_directories(local());
    }
    fs::path root() const { return base_ / "root"; }
    fs::path local() const { return base_ / "local"; }
    fs::path events() const { return base_ / "events.txt"; }

    TempDir dir_{"sftp-openssh"};
    fs::path base_;
};

using OpenSshCompareTest = TreeDirs;

TEST_F(OpenSshCompareTest, MatchesOpenSshSftpServerApartFromListedDifferences) {
    REQUIRE_OPENSSH_SFTP();
    const auto script = fs::path(TOLVANE_TEST_SCRIPTS) / "sftp_compare.py";
    const auto result = run(std::string(PYTHON) + " " + shellQuote(script.string()) + " --ours " + SERVER + " --work " +
                                shellQuote((base_ / "compare").string()),
                            base_);
    EXPECT_EQ(result.status, 0) << result.output;
}

// The comparison itself: OpenSSH's server against itself shows no difference at all, so what the
// test above reports is the servers', not the normalisation's.
TEST_F(OpenSshCompareTest, ReferenceAgainstItselfShowsNoDifference) {
    REQUIRE_OPENSSH_SFTP();
    const auto script = fs::path(TOLVANE_TEST_SCRIPTS) / "sftp_compare.py";
    const auto result = run(std::string(PYTHON) + " " + shellQuote(script.string()) + " --left " +
                                shellQuote(std::string(REFERENCE) + " -d {root}") + " --expected none --work " +
                                shellQuote((base_ / "compare").string()),
                            base_);
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST_F(OpenSshCompareTest, TransfersFireInitStartedAndCompleteEvents) {
    REQUIRE_OPENSSH_SFTP();
    writeTextFile(local() / "up", std::string(51200, 'u'));
    writeTextFile(root() / "down", std::string(102400, 'd'));
    writeTextFile(base_ / "batch", "put up\nget down\n");
    const auto result = run(sftpBatch(base_ / "batch", server(root(), "--events " + events().string())), local());
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(readTextFile(root() / "up"), std::string(51200, 'u'));
    EXPECT_EQ(readTextFile(local() / "down"), std::string(102400, 'd'));

    const auto events = readEvents(this->events());
    SCOPED_TRACE(describe(events));
    // Upload: init, started, complete with every byte counted.
    const long uploadInit = find(events, "ff000064");
    const long uploadStarted = find(events, "ff00005e", uploadInit);
    const long uploadComplete = find(events, "ff000057", uploadStarted);
    ASSERT_GE(uploadInit, 0);
    ASSERT_GT(uploadStarted, uploadInit);
    ASSERT_GT(uploadComplete, uploadStarted);
    const auto& upload = events[static_cast<std::size_t>(uploadComplete)];
    EXPECT_TRUE(upload.ok);
    EXPECT_EQ(upload.attributes.count("BYTES_TRANSFERED") ? upload.attributes.at("BYTES_TRANSFERED") : "", "51200");
    EXPECT_TRUE(upload.attributes.count("FILE_NAME") && upload.attributes.at("FILE_NAME").ends_with("/up"));
    // Download: the same three, later.
    const long downloadInit = find(events, "ff000063", uploadComplete);
    const long downloadStarted = find(events, "ff00005d", downloadInit);
    const long downloadComplete = find(events, "ff000058", downloadStarted);
    ASSERT_GT(downloadInit, uploadComplete);
    ASSERT_GT(downloadStarted, downloadInit);
    ASSERT_GT(downloadComplete, downloadStarted);
    const auto& download = events[static_cast<std::size_t>(downloadComplete)];
    EXPECT_TRUE(download.ok);
    EXPECT_EQ(download.attributes.count("BYTES_TRANSFERED") ? download.attributes.at("BYTES_TRANSFERED") : "",
              "102400");
    // The session's own start and end frame them.
    EXPECT_EQ(find(events, "ff000050"), 0);
    const long stopping = find(events, "ff000062", downloadComplete);
    ASSERT_GT(stopping, downloadComplete);
    EXPECT_EQ(find(events, "ff000051", stopping), static_cast<long>(events.size()) - 1);
}

// The largest READ length and WRITE data length among the client's requests in a captured
// input stream.
struct RequestSizes {
    std::uint64_t largestRead = 0;
    std::uint64_t largestWrite = 0;
    std::size_t reads = 0;
    std::size_t writes = 0;
};

RequestSizes requestSizes(const std::string& stream) {
    RequestSizes sizes;
    const auto word = [&](std::size_t at) {
        if (at + 4 > stream.size()) return std::uint64_t{0};
        const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<std::uint8_t>(stream[at + i])}; };
        return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    };
    for (std::size_t at = 0; at + 5 <= stream.size();) {
        const std::uint64_t length = word(at);
        const auto type = static_cast<std::uint8_t>(stream[at + 4]);
        if (type == 5 || type == 6) {  // READ, WRITE: id, handle, offset, then the length word
            const std::size_t afterHandle = at + 4 + 1 + 4 + 4 + word(at + 9);
            const std::uint64_t asked = word(afterHandle + 8);
            auto& largest = type == 5 ? sizes.largestRead : sizes.largestWrite;
            largest = std::max(largest, asked);
            ++(type == 5 ? sizes.reads : sizes.writes);
        }
        at += 4 + length;
    }
    return sizes;
}

// With the limits the server announces ("limits@openssh.com"), OpenSSH's client moves a large
// file in requests of those sizes instead of its 32 KiB fallback, never past them, and both
// directions arrive byte for byte.
TEST_F(OpenSshCompareTest, LargeTransfersUseTheAnnouncedLimitsAndArriveWhole) {
    REQUIRE_OPENSSH_SFTP();
    constexpr std::size_t SIZE = std::size_t{64} << 20;
    // The default packet limit's figures: 131,324-byte packets, 131,315-byte reads and
    // 131,267-byte writes.
    constexpr std::uint64_t MAX_READ = 131315;
    constexpr std::uint64_t MAX_WRITE = 131267;
    std::string down(SIZE, '\0'), up(SIZE, '\0');
    for (std::size_t i = 0; i < SIZE; ++i) {
        down[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        up[i] = static_cast<char>((i * 13 + i / 509 + 1) & 0xFF);
    }
    writeTextFile(root() / "down", down);
    writeTextFile(local() / "up", up);
    writeTextFile(base_ / "batch", "get down\nput up\n");
    const auto capture = base_ / "requests.bin";
    const std::string captured = "sh -c \"tee " + capture.string() + " | " + server(root()) + "\"";
    const auto result = run(sftpBatch(base_ / "batch", captured), local());
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(readTextFile(local() / "down") == down) << "the download differs";
    EXPECT_TRUE(readTextFile(root() / "up") == up) << "the upload differs";

    const RequestSizes sizes = requestSizes(readTextFile(capture));
    EXPECT_GT(sizes.largestRead, 32768u);
    EXPECT_LE(sizes.largestRead, MAX_READ);
    EXPECT_GT(sizes.largestWrite, 32768u);
    EXPECT_LE(sizes.largestWrite, MAX_WRITE);
    EXPECT_LE(sizes.writes, SIZE / MAX_WRITE + 1) << "the upload was split finer than the limit allows";
}

TEST_F(OpenSshCompareTest, ClientKilledMidTransferEndsTheSessionWithAFailedClose) {
    REQUIRE_OPENSSH_SFTP();
    // Sparse, so it costs nothing to make, and far too big to finish before the kill.
    writeTextFile(root() / "huge", "");
    fs::resize_file(root() / "huge", std::uintmax_t{1} << 30);
    writeTextFile(base_ / "batch", "get huge\n");
    const std::string command = "cd " + shellQuote(local().string()) + " && exec " +
                                sftpBatch(base_ / "batch", server(root(), "--events " + events().string()));
    PeerProcess client("sftp", "/bin/sh -c " + shellQuote(command), base_);
    ASSERT_TRUE(test_support::awaitText([&] { return readTextFile(events()); }, "ff00005d", std::chrono::seconds(20)))
        << readTextFile(events()) << client.log();
    // KILL: on TERM the client would end the server with a signal of its own.
    runShell("kill -KILL " + std::to_string(client.pid()));
    ASSERT_TRUE(test_support::awaitText([&] { return readTextFile(events()); }, "ff000051", std::chrono::seconds(20)))
        << readTextFile(events()) << client.log();

    const auto events = readEvents(this->events());
    SCOPED_TRACE(describe(events));
    const long stopping = find(events, "ff000062");
    ASSERT_GE(stopping, 0);
    const long closed = find(events, "ff000058", stopping);
    ASSERT_GT(closed, stopping);
    const auto& close = events[static_cast<std::size_t>(closed)];
    EXPECT_FALSE(close.ok);
    EXPECT_NE(close.attributes.count("THROWABLE") ? close.attributes.at("THROWABLE").find("The connection has closed")
                                                  : std::string::npos,
              std::string::npos);
    EXPECT_GT(find(events, "ff000051", closed), closed);
}

using SftpStdioServerTest = TreeDirs;

TEST_F(SftpStdioServerTest, DebugLogStaysOffStandardOutput) {
    // INIT at version 3, then end of input.
    const auto out = base_ / "stdout.bin";
    const auto err = base_ / "stderr.txt";
    runShell("printf '\\000\\000\\000\\005\\001\\000\\000\\000\\003' | " + server(root(), "--debug") + " >" +
             shellQuote(out.string()) + " 2>" + shellQuote(err.string()));
    const std::string bytes = readTextFile(out);
    ASSERT_GE(bytes.size(), 9u) << readTextFile(err);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint32_t length = (std::uint32_t{byte(0)} << 24) | (std::uint32_t{byte(1)} << 16) |
                                 (std::uint32_t{byte(2)} << 8) | std::uint32_t{byte(3)};
    EXPECT_EQ(bytes.size(), 4u + length) << "standard output holds more than the VERSION reply";
    EXPECT_EQ(byte(4), 2);  // SSH_FXP_VERSION
    EXPECT_EQ(bytes.substr(5, 4), std::string("\0\0\0\3", 4));
    EXPECT_FALSE(readTextFile(err).empty()) << "--debug logged nothing";
}

// A client that floods requests and never reads a reply: the server stops reading once a
// window's worth of requests waits, so its memory stays bounded, and it ends at once when the
// client goes away, dropping what was still waiting. (The sanitizer's quarantine of freed memory
// is kept small, so that what is measured is what the server holds.)
TEST_F(SftpStdioServerTest, AFloodOfUnreadRequestsHoldsBoundedMemoryAndEndsPromptly) {
    const auto script = fs::path(TOLVANE_TEST_SCRIPTS) / "sftp_flood.py";
    const auto result = run("ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=0 " + std::string(PYTHON) + " " +
                                shellQuote(script.string()) + " --requests 1000000 --max-growth-mib 32 " +
                                "--exit-seconds 5 -- " + server(root()),
                            base_);
    EXPECT_EQ(result.status, 0) << result.output;
}

struct OptionCase {
    const char* name;
    std::string arguments;  // "ROOT" stands for an existing directory
    int status;
};

class SftpStdioServerOptionsTest : public TreeDirs, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(SftpStdioServerOptionsTest, ExitsWithTheStatus) {
    std::string arguments = GetParam().arguments;
    if (auto at = arguments.find("ROOT"); at != std::string::npos) arguments.replace(at, 4, root().string());
    const auto result = run(std::string(SERVER) + " " + arguments, base_);
    EXPECT_EQ(result.status, GetParam().status) << result.output;
    if (GetParam().status == 2) {
        EXPECT_NE(result.output.find("usage: sftp-stdio-server"), std::string::npos);
    }
    if (GetParam().status == 0) {
        EXPECT_EQ(result.output, "");  // nothing on stdout without a request
    }
}

INSTANTIATE_TEST_SUITE_P(Arguments, SftpStdioServerOptionsTest,
                         ::testing::Values(OptionCase{"NoRoot", "", 2}, OptionCase{"RootWithoutValue", "--root", 2},
                                           OptionCase{"MissingRoot", "--root /nonexistent/tolvane", 2},
                                           OptionCase{"VersionTooLow", "--root ROOT --max-version 2", 2},
                                           OptionCase{"VersionTooHigh", "--root ROOT --max-version 7", 2},
                                           OptionCase{"VersionNotANumber", "--root ROOT --max-version 4x", 2},
                                           OptionCase{"UnknownOption", "--root ROOT --chroot", 2},
                                           OptionCase{"EndOfInputAtOnce", "--root ROOT --max-version 3", 0}),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace common::sftp::server::test
