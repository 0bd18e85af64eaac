// The vendor extensions over the wire: the filtered directory open (its filters, event, limits
// and what a refused open leaves behind) and the multipart pair, which the local file layer
// never serves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/events/EventCodes.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/ExtensionTestSupport.h"
#include "common/sftp/extensions/MultipartTransferRegistry.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "support/TempDir.h"

namespace common::sftp::extensions::test {
namespace {

namespace fs = std::filesystem;
using common::events::EventCodes;
using common::sftp::SftpStatusException;
using common::sftp::server::test::parseHandle;
using common::sftp::server::test::parseName;
using common::sftp::server::test::parseStatus;
using common::sftp::server::test::RecordingListener;
using common::sftp::server::test::replyType;
using common::sftp::server::test::fxp::HANDLE;
using common::sftp::server::test::fxp::NAME;

constexpr std::size_t DIRECTORY_LIMIT = common::sftp::server::SftpSubsystem::MAXIMUM_OPEN_DIRECTORIES;

void touch(const fs::path& path) {
    std::ofstream(path) << "";
}

// The flag byte as sent: none, or the byte given.
Bytes filteredOpenPayload(std::string_view path, std::string_view filter, std::optional<std::uint8_t> flag) {
    common::util::ByteArrayWriter w;
    w.writeString(path);
    w.writeString(filter);
    if (flag) w.write(*flag);
    return w.toByteArray();
}

Bytes sendFilteredOpen(ServerHarness& server, std::uint32_t id, std::string_view path, std::string_view filter,
                       std::optional<std::uint8_t> flag) {
    return server.sendOne(
        server.requests().extended(id, OPEN_DIRECTORY_WITH_FILTER, filteredOpenPayload(path, filter, flag)));
}

// Every name READDIR lists on the handle until the end of the listing.
std::set<std::string> listAll(ServerHarness& server, const Bytes& handle) {
    std::set<std::string> names;
    for (int guard = 0; guard < 100; ++guard) {
        Bytes reply = server.sendOne(server.requests().readdir(server.nextId(), handle));
        if (replyType(reply) != NAME) {
            EXPECT_EQ(parseStatus(reply).code, SftpStatusException::SSH_FX_EOF);
            return names;
        }
        for (const auto& entry : parseName(reply, server.version()).entries)
            names.insert(entry.name);
    }
    ADD_FAILURE() << "the listing never ended";
    return names;
}

std::size_t openDirectories(ServerHarness& server) {
    auto fileSystem = server.subsystem().getFileSystem();
    return fileSystem ? fileSystem->openDirectoryCount() : 0;
}

// Five files of which each filter below picks two.
void makeFive(const fs::path& dir) {
    fs::create_directory(dir);
    for (const char* name : {"alpha.txt", "beta.TXT", "gamma.log", "delta.md", "txt"})
        touch(dir / name);
}

struct FilterCase {
    const char* name;
    const char* filter;
    std::optional<std::uint8_t> flag;
    std::set<std::string> expected;
};

class FilteredListingTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilteredListingTest, ListsOnlyWhatTheFilterAccepts) {
    const auto& c = GetParam();
    ServerHarness server(withExtensions());
    makeFive(server.root() / "d");
    RecordingListener events;

    Bytes reply = sendFilteredOpen(server, 3, "d", c.filter, c.flag);
    ASSERT_EQ(replyType(reply), HANDLE) << parseStatus(reply).message;
    auto handle = parseHandle(reply);
    EXPECT_EQ(handle.id, 3u);
    EXPECT_EQ(listAll(server, handle.handle), c.expected);

    auto status = server.sendForStatus(server.requests().close(server.nextId(), handle.handle));
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(openDirectories(server), 0u);

    // One event, at the open; the close fires none.
    auto fired = events.withCode(EventCodes::EVENT_SFTP_DIR);
    ASSERT_EQ(fired.size(), 1u);
    const auto& open = fired[0];
    EXPECT_TRUE(open.success);
    EXPECT_EQ(open.text(EventCodes::ATTRIBUTE_FILE_NAME), "d");
    ASSERT_NE(open.get<std::vector<std::uint8_t>>(EventCodes::ATTRIBUTE_HANDLE), nullptr);
    EXPECT_EQ(*open.get<std::vector<std::uint8_t>>(EventCodes::ATTRIBUTE_HANDLE), handle.handle);
    ASSERT_NE(open.get<std::int64_t>(EventCodes::ATTRIBUTE_BYTES_TRANSFERED), nullptr);
    EXPECT_EQ(*open.get<std::int64_t>(EventCodes::ATTRIBUTE_BYTES_TRANSFERED), 0);
    ASSERT_NE(open.get<std::int64_t>(EventCodes::ATTRIBUTE_OPERATION_STARTED), nullptr);
    ASSERT_NE(open.get<std::int64_t>(EventCodes::ATTRIBUTE_OPERATION_FINISHED), nullptr);
    EXPECT_LE(*open.get<std::int64_t>(EventCodes::ATTRIBUTE_OPERATION_STARTED),
              *open.get<std::int64_t>(EventCodes::ATTRIBUTE_OPERATION_FINISHED));
    EXPECT_TRUE(open.has(EventCodes::ATTRIBUTE_CONNECTION));
    EXPECT_TRUE(events.withCode(EventCodes::EVENT_SFTP_DIRECTORY_OPENED).empty());
}

INSTANTIATE_TEST_SUITE_P(Filters, FilteredListingTest,
                         ::testing::Values(
                             // Globs match whole names, without regard to case.
                             FilterCase{"glob", "*.txt", 0, {"alpha.txt", "beta.TXT"}},
                             FilterCase{"glob_without_flag_byte", "*.txt", std::nullopt, {"alpha.txt", "beta.TXT"}},
                             FilterCase{"glob_for_any_flag_but_one", "*.txt", 2, {"alpha.txt", "beta.TXT"}},
                             // A regular expression matches whole names, case-sensitively: "txt" alone and the
                             // upper-case name are left out where a search would have found them.
                             FilterCase{"regex", "[a-g].*\\.(txt|log)", 1, {"alpha.txt", "gamma.log"}},
                             FilterCase{"regex_whole_name_only", "txt|.*\\.md", 1, {"txt", "delta.md"}}),
                         [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(OpenDirectoryWithFilterTest, EmptyPathIsTheDefaultDirectory) {
    ServerHarness server(withExtensions());
    touch(server.root() / "top.txt");
    touch(server.root() / "other");
    Bytes reply = sendFilteredOpen(server, 1, "", "*.txt", 0);
    ASSERT_EQ(replyType(reply), HANDLE);
    EXPECT_EQ(listAll(server, parseHandle(reply).handle), std::set<std::string>{"top.txt"});
}

// Each refusal: its status, one failure event without a handle, and no directory left open.
TEST(OpenDirectoryWithFilterTest, FailuresAnswerFireOnceAndLeaveNothingOpen) {
    ServerHarness server(withExtensions());
    test_support::TempDir outside("sftp-filter-outside");
    fs::create_directory(server.root() / "d");
    touch(server.root() / "file");
    fs::create_symlink(outside.path(), server.root() / "escape");

    struct Case {
        const char* what;
        const char* path;
        std::string filter;
        std::uint8_t flag;
        std::int32_t code;
        std::string message;  // empty: only that there is one
    };
    const Case cases[] = {
        {"missing directory", "absent", "*", 0, SftpStatusException::SSH_FX_NO_SUCH_FILE, ""},
        {"a file", "file", "*", 0, SftpStatusException::SSH_FX_FAILURE, ""},
        {"outside the root", "..", "*", 0, SftpStatusException::SSH_FX_PERMISSION_DENIED, ""},
        {"through a link leading out", "escape", "*", 0, SftpStatusException::SSH_FX_PERMISSION_DENIED, ""},
        {"invalid regular expression", "d", "(unclosed", 1, SftpStatusException::SSH_FX_FAILURE, ""},
        {"regex too long", "d", std::string(1025, 'a'), 1, SftpStatusException::SSH_FX_FAILURE,
         "The filter is too long"},
        {"glob too long", "d", std::string(1025, '*'), 0, SftpStatusException::SSH_FX_FAILURE,
         "The filter is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingListener events;
        auto status = parseStatus(sendFilteredOpen(server, 9, c.path, c.filter, c.flag));
        EXPECT_EQ(status.id, 9u);
        EXPECT_EQ(status.code, c.code) << status.message;
        if (c.message.empty())
            EXPECT_FALSE(status.message.empty());
        else
            EXPECT_EQ(status.message, c.message);
        auto fired = events.withCode(EventCodes::EVENT_SFTP_DIR);
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_FALSE(fired[0].success);
        EXPECT_FALSE(fired[0].has(EventCodes::ATTRIBUTE_HANDLE));
        EXPECT_TRUE(fired[0].has(EventCodes::ATTRIBUTE_THROWABLE));
        EXPECT_EQ(fired[0].text(EventCodes::ATTRIBUTE_FILE_NAME), c.path);
        EXPECT_EQ(openDirectories(server), 0u);
    }
    // The cap itself is allowed.
    Bytes reply = sendFilteredOpen(server, 10, "d", std::string(1024, '*'), 0);
    EXPECT_EQ(replyType(reply), HANDLE);
}

// A request cut before its path fires the failure event without a path and is answered once.
TEST(OpenDirectoryWithFilterTest, RequestCutShortIsAFailure) {
    ServerHarness server(withExtensions());
    fs::create_directory(server.root() / "d");
    RecordingListener events;
    for (const Bytes& payload : {Bytes{}, Bytes{0, 0, 0, 1, 'd'}}) {
        auto status = parseStatus(server.sendOne(server.requests().extended(4, OPEN_DIRECTORY_WITH_FILTER, payload)));
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
    }
    auto fired = events.withCode(EventCodes::EVENT_SFTP_DIR);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_FALSE(fired[0].has(EventCodes::ATTRIBUTE_FILE_NAME));
    EXPECT_EQ(fired[1].text(EventCodes::ATTRIBUTE_FILE_NAME), "d");
    EXPECT_EQ(openDirectories(server), 0u);
}

// A veto of the open event answers with its status, fires nothing more and closes the directory
// again, so refused opens can never use up the handle limit.
TEST(OpenDirectoryWithFilterTest, VetoedOpenIsTakenBack) {
    ServerHarness server(withExtensions());
    fs::create_directory(server.root() / "d");
    RecordingListener events;
    events.setVeto([](const common::events::Event& e) {
        if (e.getCode() == EventCodes::EVENT_SFTP_DIR && e.getState())
            throw common::sftp::SftpStatusEventException(SftpStatusException::SSH_FX_PERMISSION_DENIED, "not here");
    });
    for (std::uint32_t id = 1; id <= DIRECTORY_LIMIT + 5; ++id) {
        auto status = parseStatus(sendFilteredOpen(server, id, "d", "*", 0));
        ASSERT_EQ(status.code, SftpStatusException::SSH_FX_PERMISSION_DENIED) << id;
        EXPECT_NE(status.message.find("not here"), std::string::npos) << status.message;
    }
    EXPECT_EQ(events.withCode(EventCodes::EVENT_SFTP_DIR).size(), DIRECTORY_LIMIT + 5);
    EXPECT_EQ(openDirectories(server), 0u);
}

// Filtered handles are held by the file system like plain ones and count against the same limit.
TEST(OpenDirectoryWithFilterTest, OpenDirectoryLimitHolds) {
    ServerHarness server(withExtensions());
    fs::create_directory(server.root() / "d");
    std::vector<Bytes> handles;
    for (std::size_t i = 0; i < DIRECTORY_LIMIT; ++i) {
        Bytes reply = sendFilteredOpen(server, server.nextId(), "d", "*", 0);
        ASSERT_EQ(replyType(reply), HANDLE) << i;
        handles.push_back(parseHandle(reply).handle);
    }
    RecordingListener events;
    auto status = parseStatus(sendFilteredOpen(server, 99, "d", "*", 0));
    EXPECT_EQ(status.id, 99u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);  // SSH_FX_QUOTA_EXCEEDED is not a version 3 code
    EXPECT_EQ(status.message, "Maximum concurrent directory handles exceeded");
    EXPECT_EQ(openDirectories(server), DIRECTORY_LIMIT);

    // A closed handle makes room again.
    EXPECT_EQ(server.sendForStatus(server.requests().close(server.nextId(), handles.back())).code,
              SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(replyType(sendFilteredOpen(server, 100, "d", "*", 0)), HANDLE);
}

// The client never learnt the handle: the directory is not left open behind it.
TEST(OpenDirectoryWithFilterTest, HandleThatCouldNotBeSentIsFreed) {
    ServerHarness server(withExtensions());
    fs::create_directory(server.root() / "d");
    auto fileSystem = server.subsystem().getFileSystem();
    ASSERT_NE(fileSystem, nullptr);
    server.channel().failSends(true);
    EXPECT_TRUE(server
                    .send(server.requests().extended(1, OPEN_DIRECTORY_WITH_FILTER, filteredOpenPayload("d", "*", 0)),
                          1, std::chrono::milliseconds(300))
                    .empty());
    server.drain();
    EXPECT_EQ(fileSystem->openDirectoryCount(), 0u);
}

// The vendor extensions read paths in the session's filename charset, not always as UTF-8.
TEST(VendorExtensionsTest, PathsAreReadInTheSessionCharset) {
    HarnessOptions options;
    options.configure = [](common::policy::FileSystemPolicyBuilder& builder) {
        builder.withSFTPCharsetEncoding("ISO-8859-1");
    };
    ServerHarness server(withExtensions(options));
    fs::create_directory(server.root() / "caf\xC3\xA9");  // "café" on disk, in UTF-8
    touch(server.root() / "caf\xC3\xA9" / "x.txt");
    common::util::ByteArrayWriter w;
    w.writeBinaryString(Bytes{'c', 'a', 'f', 0xE9});  // "café" in Latin-1 on the wire
    w.writeString("*");
    w.write(std::uint8_t{0});
    Bytes reply = server.sendOne(server.requests().extended(1, OPEN_DIRECTORY_WITH_FILTER, w.toByteArray()));
    ASSERT_EQ(replyType(reply), HANDLE) << parseStatus(reply).message;
    EXPECT_EQ(listAll(server, parseHandle(reply).handle).count("x.txt"), 1u);
}

// ---- create-multipart-file, open-part-file

TEST(MultipartExtensionsTest, CreateIsRefusedForEveryUsablePath) {
    ServerHarness server(withExtensions());
    touch(server.root() / "existing");
    fs::create_directory(server.root() / "dir");
    for (const char* path : {"existing", "new-file", "dir", "dir/new", ""}) {
        SCOPED_TRACE(path);
        auto status =
            parseStatus(sendExtended(server, 12, CREATE_MULTIPART_FILE, [&](auto& w) { w.writeString(path); }));
        EXPECT_EQ(status.id, 12u);
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED);
        EXPECT_EQ(status.message, "Path does not support multipart extensions");
    }
    EXPECT_FALSE(fs::exists(server.root() / "new-file"));

    // A path the client may not use is refused as such.
    auto status = parseStatus(sendExtended(server, 13, CREATE_MULTIPART_FILE, [](auto& w) { w.writeString("../x"); }));
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    status = parseStatus(server.sendOne(server.requests().extended(14, CREATE_MULTIPART_FILE)));
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
}

Bytes openPartPayload(std::span<const std::uint8_t> handle, bool complete = true) {
    common::util::ByteArrayWriter w;
    w.writeBinaryString(handle);
    w.writeString("part-1");
    w.writeUINT64(std::int64_t{0});
    if (complete) w.writeUINT64(std::int64_t{4096});
    return w.toByteArray();
}

TEST(MultipartExtensionsTest, OpenPartAlwaysAnswers) {
    ServerHarness server(withExtensions());
    touch(server.root() / "f");
    // Neither an unknown handle nor one of an ordinary open file belongs to a multipart transfer.
    const Bytes fileHandle = server.openHandle("f", 0x01);
    for (const Bytes& handle : {Bytes{'n', 'o', 'p', 'e'}, fileHandle}) {
        auto status =
            parseStatus(server.sendOne(server.requests().extended(20, OPEN_PART_FILE, openPartPayload(handle))));
        EXPECT_EQ(status.id, 20u);
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED);
        EXPECT_EQ(status.message, "The handle does not belong to a multipart transfer");
    }
    // Cut short after the handle, or before the length: one failure.
    for (const Bytes& payload : {Bytes{0, 0, 0, 2, 'a', 'b'}, openPartPayload(fileHandle, false)}) {
        auto status = parseStatus(server.sendOne(server.requests().extended(21, OPEN_PART_FILE, payload)));
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
    }
}

// A transfer some other file layer filed is found, but the local layer cannot serve its parts.
TEST(MultipartExtensionsTest, RegisteredTransferIsFoundButNotServedLocally) {
    struct Transfer : MultipartTransfer {};
    auto& registry = MultipartTransferRegistry::getInstance();
    const Bytes handle{'m', 'p', '-', '1'};
    registry.registerTransfer("mp-1", std::make_shared<Transfer>());
    struct Unregister {
        ~Unregister() { MultipartTransferRegistry::getInstance().removeTransfer("mp-1"); }
    } unregister;
    EXPECT_NE(registry.getTransfer("mp-1"), nullptr);

    ServerHarness server(withExtensions());
    auto status = parseStatus(server.sendOne(server.requests().extended(30, OPEN_PART_FILE, openPartPayload(handle))));
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED);
    EXPECT_EQ(status.message, "Path does not support multipart extensions");

    registry.removeTransfer("mp-1");
    EXPECT_EQ(registry.getTransfer("mp-1"), nullptr);
}

}  // namespace
}  // namespace common::sftp::extensions::test
