// The subsystem's events: which code each operation reports, with which attributes, how the
// close of a handle is classified from what moved through it, the zero-length upload rule, and
// that a listener's veto reaches the operation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/ssh/SshException.h"
#include "platform/Clock.h"

namespace common::sftp::server::test {
namespace {

using common::events::EventCodes;
using common::util::UnsignedInteger32;

// Drives an SFTP subsystem and checks the events that come out of it. Most tests call the
// subsystem's fire methods directly and read the result back from a RecordingListener, while the
// last suite sends open, write and close requests through the harness. Closing works on state: a
// transfer record is filed under its handle first, and the close then looks it up, picks an event
// from its byte counts and flags, and removes it. Where times are checked, a manual clock supplies
// the finish time. The zero-length rule can turn a close into a failure, so it is tested with the
// policy both on and off.
constexpr std::uint32_t READ = 0x01;
constexpr std::uint32_t WRITE = 0x02;
constexpr std::uint32_t APPEND = 0x04;
constexpr std::uint32_t CREAT = 0x08;
// The bits are combined with OR to form an open request's flags: WRITE | CREAT | TRUNC is 0x02 +
// 0x08 + 0x10 = 0x1a.
constexpr std::uint32_t TRUNC = 0x10;

// The tests check only that an event carries attributes, not what they hold. The setstat case even
// passes this same value as both old and new, so a mix-up of the two would not show here.
SftpFileAttributes someAttributes() {
    return SftpFileAttributesBuilder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR, "UTF-8")
        .withSize(common::util::UnsignedInteger64(std::uint64_t{7}))
        .build();
}

// Shared fixture for tests that fire events directly. The policy allows empty uploads, so a record
// with no bytes moved can be closed without being refused; ZeroLengthUploadTest covers the
// opposite setting.
class SftpEventsTest : public ::testing::Test {
protected:
    SftpEventsTest() {
        // The clock is replaced only once the harness is built, so anything recorded while it was
        // being built is dropped next. Tests can then index events from 0 and expect exactly 9000
        // as the finish time.
        harness_.subsystem().setClock(clock_);
        events_.clear();
    }

    // Builds a record by hand, as if a file had been opened and bytes had already moved, without
    // filing it. The directory, existed and failed members keep their defaults, and a test that
    // needs another value sets it before filing the record.
    std::shared_ptr<TransferEvent> fileRecord(std::string key, std::uint32_t flags, std::int64_t read,
                                              std::int64_t written, std::string path = "/upload.bin") {
        auto r = std::make_shared<TransferEvent>();
        // Has to come before the move on the next line, which leaves key in an unspecified state.
        // Handle and key must hold the same text, because tests close by the handle and look up by
        // the key.
        r->handle = bytesOf(key);
        r->key = std::move(key);
        r->path = std::move(path);
        r->fileSystem = harness_.subsystem().getFileSystem();
        r->flags = UnsignedInteger32(flags);
        // Deliberately different from the clock's 9000, so a close event that mixed up its start
        // and finish times would fail the check.
        r->started = 5000;
        r->bytesRead = read;
        r->bytesWritten = written;
        return r;
    }

    // Files the record, closes it by its handle and returns the one event that closing fired.
    RecordedEvent closeEvent(const std::shared_ptr<TransferEvent>& record) {
        // Filing must come first: a close for a handle that has no record fires nothing. The clear
        // that follows keeps the count of one limited to the close itself.
        harness_.subsystem().addTransferEvent(record);
        events_.clear();
        harness_.subsystem().fireCloseFileEvent(record->handle, nullptr);
        auto fired = events_.events();
        EXPECT_EQ(fired.size(), 1u);
        // ASSERT_EQ cannot be used in a function that returns a value, so the size check above
        // does not stop the run. The empty case needs its own answer here, since front() on an
        // empty vector is undefined.
        return fired.empty() ? RecordedEvent{} : fired.front();
    }

    static HarnessOptions allowingEmptyUploads() {
        HarnessOptions options;
        options.configure = [](common::policy::FileSystemPolicyBuilder& b) { b.withAllowZeroLengthFileUpload(true); };
        return options;
    }

    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(9000);
    // Declared before harness_, so it is built earlier and destroyed later. The listener therefore
    // exists for the whole life of the harness, including its teardown; swapping the two members
    // would end the listener first.
    RecordingListener events_;
    ServerHarness harness_{allowingEmptyUploads()};
};

// ---- Open events.

struct OpenKindCase {
    const char* name;
    std::uint32_t flags;
    std::int32_t initCode;
    std::int32_t openCode;
    // Also decides whether NEW_ATTR is expected: it must be present on both events of an upload
    // and absent from both events of a download or access.
    bool upload;
};

// Uses WithParamInterface rather than TestWithParam because SftpEventsTest already derives from
// ::testing::Test, and a second Test base would make the fixture ambiguous.
class OpenKindTest : public SftpEventsTest, public ::testing::WithParamInterface<OpenKindCase> {};

TEST_P(OpenKindTest, ReadWriteAndAppendBitsDecideTheKind) {
    const auto& c = GetParam();
    auto& subsystem = harness_.subsystem();
    Bytes handle = bytesOf("h1");
    subsystem.fireOpenInitEvent(UnsignedInteger32(c.flags), someAttributes(), "/a/b", 1000, nullptr);
    // Same flags, path and start time as the init call, plus the handle. The init call has no
    // handle parameter, which is why the checks after the loop expect HANDLE on the second event
    // only.
    subsystem.fireOpenFileEvent(UnsignedInteger32(c.flags), someAttributes(), "/a/b", 1000, handle, nullptr);

    auto fired = events_.events();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].code, c.initCode);
    EXPECT_EQ(fired[1].code, c.openCode);
    for (const auto& e : fired) {
        EXPECT_TRUE(e.success);
        EXPECT_EQ(e.text("FILE_NAME"), "/a/b");
        EXPECT_EQ(e.has("NEW_ATTR"), c.upload) << "only uploads carry the request's attributes";
        // Stops the test before the next line dereferences the result, since get yields null when
        // the attribute is missing.
        ASSERT_NE(e.get<std::int64_t>("OP_STARTED"), nullptr);
        EXPECT_EQ(*e.get<std::int64_t>("OP_STARTED"), 1000);
        EXPECT_EQ(*e.get<std::int64_t>("OP_FINISHED"), 9000);
        EXPECT_TRUE(e.has("CONNECTION"));
    }
    EXPECT_FALSE(fired[0].has("HANDLE"));
    ASSERT_NE(fired[1].get<Bytes>("HANDLE"), nullptr);
    EXPECT_EQ(*fired[1].get<Bytes>("HANDLE"), handle);
}

// Only READ, WRITE and APPEND choose the kind. READ alone is a download, WRITE or APPEND without
// READ is an upload, and both sides or neither give an access. So READ | CREAT (0x09) is still a
// download, READ | APPEND (0x05) is an access, and CREAT alone (0x08) falls through to access as
// well.
INSTANTIATE_TEST_SUITE_P(
    Flags, OpenKindTest,
    ::testing::Values(OpenKindCase{"read", READ, EventCodes::EVENT_SFTP_FILE_DOWNLOAD_INIT,
                                   EventCodes::EVENT_SFTP_FILE_DOWNLOAD_STARTED, false},
                      OpenKindCase{"readCreate", READ | CREAT, EventCodes::EVENT_SFTP_FILE_DOWNLOAD_INIT,
                                   EventCodes::EVENT_SFTP_FILE_DOWNLOAD_STARTED, false},
                      OpenKindCase{"write", WRITE | CREAT | TRUNC, EventCodes::EVENT_SFTP_FILE_UPLOAD_INIT,
                                   EventCodes::EVENT_SFTP_FILE_UPLOAD_STARTED, true},
                      OpenKindCase{"append", APPEND, EventCodes::EVENT_SFTP_FILE_UPLOAD_INIT,
                                   EventCodes::EVENT_SFTP_FILE_UPLOAD_STARTED, true},
                      OpenKindCase{"readWrite", READ | WRITE, EventCodes::EVENT_SFTP_FILE_ACCESS_INIT,
                                   EventCodes::EVENT_SFTP_FILE_ACCESS_STARTED, false},
                      OpenKindCase{"readAppend", READ | APPEND, EventCodes::EVENT_SFTP_FILE_ACCESS_INIT,
                                   EventCodes::EVENT_SFTP_FILE_ACCESS_STARTED, false},
                      OpenKindCase{"none", CREAT, EventCodes::EVENT_SFTP_FILE_ACCESS_INIT,
                                   EventCodes::EVENT_SFTP_FILE_ACCESS_STARTED, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SftpEventsTest, FailedOpenCarriesTheFailure) {
    auto failure = std::make_exception_ptr(platform::FileNotFoundException("/missing"));
    // A failed open has neither attributes nor a handle to report, so both are passed as nullopt,
    // and HANDLE must then be left out of the event rather than added empty.
    harness_.subsystem().fireOpenFileEvent(UnsignedInteger32(READ), std::nullopt, "/missing", 1, std::nullopt, failure);
    auto fired = events_.events();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_FALSE(fired[0].success);
    EXPECT_FALSE(fired[0].has("HANDLE"));
    ASSERT_NE(fired[0].get<std::exception_ptr>("THROWABLE"), nullptr);
    // Two exception_ptr values are equal only when they refer to the same exception object, so
    // this shows that the event carries the original failure and not a wrapped or rebuilt one.
    EXPECT_EQ(*fired[0].get<std::exception_ptr>("THROWABLE"), failure);
}

// ---- Simple events.

TEST_F(SftpEventsTest, EachOperationReportsItsCodeAndAttributes) {
    auto& s = harness_.subsystem();
    auto attrs = someAttributes();
    struct Case {
        const char* name;
        std::function<void()> fire;
        std::int32_t code;
        // Names that must be present on top of the common ones. The check runs one way only: an
        // extra attribute on an event would not fail the test.
        std::vector<std::string> attributes;
    };
    // The lambdas capture s and attrs by reference. That holds because both are locals declared
    // before this vector and outlive it.
    std::vector<Case> cases{
        {"mkdir", [&] { s.fireMakeDirectoryEvent("/d", 7, nullptr); }, EventCodes::EVENT_SFTP_DIRECTORY_CREATED, {}},
        {"rmdir", [&] { s.fireRmDirEvent("/d", 7, nullptr); }, EventCodes::EVENT_SFTP_DIRECTORY_DELETED, {}},
        {"rename",
         [&] { s.fireRenameFileEvent("/d", "/e", 7, nullptr); },
         EventCodes::EVENT_SFTP_FILE_RENAMED,
         {"FILE_NEW_NAME"}},
        {"remove", [&] { s.fireRemoveFileEvent("/d", 7, nullptr); }, EventCodes::EVENT_SFTP_FILE_DELETED, {}},
        {"symlink",
         [&] { s.fireSymlinkEvent("/d", "target", 7, nullptr); },
         EventCodes::EVENT_SFTP_SYMLINK_CREATED,
         {"FILE_TARGET"}},
        {"setstat",
         [&] { s.fireSetStatEvent("/d", attrs, attrs, 7, nullptr); },
         EventCodes::EVENT_SFTP_SET_ATTRIBUTES,
         {"OLD_ATTR", "NEW_ATTR"}},
        {"stat", [&] { s.fireStatEvent("/d", attrs, 7, nullptr); }, EventCodes::EVENT_SFTP_GET_ATTRIBUTES, {"ATTR"}},
        {"opendir",
         [&] { s.fireOpenDirectoryEvent("/d", 7, bytesOf("dh"), nullptr); },
         EventCodes::EVENT_SFTP_DIRECTORY_OPENED,
         {"HANDLE", "BYTES_TRANSFERED"}},
    };
    for (const auto& c : cases) {
        // Clearing at the start of each round, not at the end, keeps the count at one per case and
        // leaves the last case's event in the recorder for the check after the loop.
        events_.clear();
        c.fire();
        auto fired = events_.events();
        // Fatal, so that fired[0] is not read from an empty vector. It also ends the whole test,
        // leaving later cases unrun, and the streamed name tells which case stopped it.
        ASSERT_EQ(fired.size(), 1u) << c.name;
        const auto& e = fired[0];
        EXPECT_EQ(e.code, c.code) << c.name;
        EXPECT_TRUE(e.success) << c.name;
        EXPECT_EQ(e.text("FILE_NAME"), "/d") << c.name;
        EXPECT_EQ(*e.get<std::int64_t>("OP_STARTED"), 7) << c.name;
        EXPECT_EQ(*e.get<std::int64_t>("OP_FINISHED"), 9000) << c.name;
        // The session's connection and file factory are added on delivery.
        EXPECT_TRUE(e.has("CONNECTION")) << c.name;
        EXPECT_TRUE(e.has("FILE_FACTORY")) << c.name;
        for (const auto& name : c.attributes)
            EXPECT_TRUE(e.has(name)) << c.name << " lacks " << name;
    }
    EXPECT_EQ(events_.events()[0].text("FILE_NAME"), "/d");
}

// Complements the previous test, which checks most attributes for presence only. Here the two
// paths of a rename and of a symlink differ, so swapped arguments would be noticed.
TEST_F(SftpEventsTest, SimpleEventFieldsCarryTheRequestsValues) {
    harness_.subsystem().fireRenameFileEvent("/old", "/new", 3, nullptr);
    harness_.subsystem().fireSymlinkEvent("/link", "../target", 3, nullptr);
    harness_.subsystem().fireOpenDirectoryEvent("/d", 3, bytesOf("dh"), nullptr);
    auto fired = events_.events();
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].text("FILE_NAME"), "/old");
    EXPECT_EQ(fired[0].text("FILE_NEW_NAME"), "/new");
    EXPECT_EQ(fired[1].text("FILE_NAME"), "/link");
    EXPECT_EQ(fired[1].text("FILE_TARGET"), "../target");
    // Opening a directory has sent no listing yet, so the count starts at 0. The total is reported
    // by the event of the directory's close.
    EXPECT_EQ(*fired[2].get<std::int64_t>("BYTES_TRANSFERED"), 0);
}

// Only a SftpStatusEventException travels from the listener through the fire call to the
// operation, with its status intact. A plain runtime_error thrown by a listener must not disturb
// the operation.
TEST_F(SftpEventsTest, ListenersVetoReachesTheCaller) {
    events_.setVeto([](const common::events::Event& e) {
        if (e.getCode() == EventCodes::EVENT_SFTP_DIRECTORY_CREATED)
            throw common::sftp::SftpStatusEventException(common::sftp::SftpStatusException::SSH_FX_PERMISSION_DENIED,
                                                         "not here");
    });
    try {
        harness_.subsystem().fireMakeDirectoryEvent("/d", 1, nullptr);
        FAIL() << "the veto was lost";
    } catch (const common::sftp::SftpStatusEventException& e) {
        EXPECT_EQ(e.getStatus(), common::sftp::SftpStatusException::SSH_FX_PERMISSION_DENIED);
    }
    // Any other listener failure stays with the event service.
    events_.setVeto([](const common::events::Event&) { throw std::runtime_error("listener bug"); });
    EXPECT_NO_THROW(harness_.subsystem().fireRmDirEvent("/d", 1, nullptr));
}

TEST(SftpEventsWithoutSessionTest, EventsBeforeTheFileSystemExistCarryNoSessionAttributes) {
    RecordingListener events;
    // Made without a harness, so no session has been set up for it. The event is still delivered
    // with the path given in the call, and only the attributes taken from the session are left
    // out.
    auto subsystem = std::make_shared<SftpSubsystem>();
    subsystem->fireMakeDirectoryEvent("/d", 1, nullptr);
    auto fired = events.events();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_FALSE(fired[0].has("FILE_FACTORY"));
    EXPECT_FALSE(fired[0].has("CONNECTION"));
    EXPECT_EQ(fired[0].text("FILE_NAME"), "/d");
}

// ---- Closing a handle.

struct CloseCase {
    const char* name;
    std::uint32_t flags;
    std::int64_t read;
    std::int64_t written;
    std::int32_t code;
    // An engaged zero differs from nullopt. An idle download expects BYTES_TRANSFERED to be
    // present with value 0, while an idle access expects that attribute to be absent and the
    // separate read and write counts in its place.
    std::optional<std::int64_t> transferred;  // otherwise BYTES_READ and BYTES_WRITTEN
};

class CloseChoiceTest : public SftpEventsTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseChoiceTest, WhatMovedDecidesTheEvent) {
    const auto& c = GetParam();
    auto record = fileRecord("fh", c.flags, c.read, c.written);
    auto e = closeEvent(record);
    EXPECT_EQ(e.code, c.code);
    EXPECT_TRUE(e.success);
    // Tests whether a value is present, not whether it is non-zero, so the nothingDownload case
    // with its 0 takes this branch.
    if (c.transferred) {
        ASSERT_NE(e.get<std::int64_t>("BYTES_TRANSFERED"), nullptr);
        EXPECT_EQ(*e.get<std::int64_t>("BYTES_TRANSFERED"), *c.transferred);
        EXPECT_FALSE(e.has("BYTES_READ"));
    } else {
        EXPECT_EQ(*e.get<std::int64_t>("BYTES_READ"), c.read);
        EXPECT_EQ(*e.get<std::int64_t>("BYTES_WRITTEN"), c.written);
        EXPECT_FALSE(e.has("BYTES_TRANSFERED"));
    }
    EXPECT_EQ(e.text("FILE_NAME"), "/upload.bin");
    EXPECT_EQ(*e.get<Bytes>("HANDLE"), bytesOf("fh"));
    EXPECT_EQ(*e.get<std::int64_t>("OP_STARTED"), 5000) << "when the handle was opened";
    EXPECT_EQ(*e.get<std::int64_t>("OP_FINISHED"), 9000);
    // Closing removes the record from the subsystem's lookup and lowers the open transfer count,
    // even though this test still holds its own pointer to the record.
    EXPECT_EQ(harness_.subsystem().fileRecord("fh"), nullptr);
    EXPECT_EQ(harness_.subsystem().openTransfersInContext(), 0u);
}

// Bytes in both directions give an access, and bytes in one direction give an upload or a
// download. The flags matter only when both counts are 0: READ gives a download, READ | WRITE an
// access, and WRITE | CREAT a touched file. For example, flags 0x03 with 0 read and 8 written is
// an upload of 8, but the same flags with 0 and 0 are an access.
INSTANTIATE_TEST_SUITE_P(
    Counts, CloseChoiceTest,
    ::testing::Values(
        CloseCase{"uploaded", WRITE | CREAT, 0, 10, EventCodes::EVENT_SFTP_FILE_UPLOAD_COMPLETE, 10},
        CloseCase{"downloaded", READ, 4096, 0, EventCodes::EVENT_SFTP_FILE_DOWNLOAD_COMPLETE, 4096},
        CloseCase{"both", READ | WRITE, 3, 5, EventCodes::EVENT_SFTP_FILE_ACCESS_COMPLETE, std::nullopt},
        // What moved wins over how the file was opened.
        CloseCase{"writtenThroughAccessOpen", READ | WRITE, 0, 8, EventCodes::EVENT_SFTP_FILE_UPLOAD_COMPLETE, 8},
        CloseCase{"nothingDownload", READ, 0, 0, EventCodes::EVENT_SFTP_FILE_DOWNLOAD_COMPLETE, 0},
        CloseCase{"nothingAccess", READ | WRITE, 0, 0, EventCodes::EVENT_SFTP_FILE_ACCESS_COMPLETE, std::nullopt},
        CloseCase{"nothingUploadAllowed", WRITE | CREAT, 0, 0, EventCodes::EVENT_SFTP_FILE_TOUCHED, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SftpEventsTest, DirectoryCloseReportsTheNameReplyBytes) {
    auto record = fileRecord("dh", 0, 0, 0, "/dir");
    // Must be set before the record is filed, because filing is what counts it as a directory or
    // as an open transfer. It also makes the close report EVENT_SFTP_DIR with bytesWritten as
    // BYTES_TRANSFERED.
    record->directory = true;
    record->bytesWritten = 1234;  // the sizes of the NAME replies sent for it
    harness_.subsystem().addTransferEvent(record);
    EXPECT_EQ(harness_.subsystem().directoryRecordCount(), 1u);
    EXPECT_EQ(harness_.subsystem().openTransfersInContext(), 0u) << "directories do not count as transfers";
    events_.clear();
    harness_.subsystem().fireCloseFileEvent(record->handle, nullptr);
    auto fired = events_.events();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].code, EventCodes::EVENT_SFTP_DIR);
    EXPECT_EQ(*fired[0].get<std::int64_t>("BYTES_TRANSFERED"), 1234);
    EXPECT_EQ(fired[0].text("FILE_NAME"), "/dir");
    EXPECT_EQ(harness_.subsystem().directoryRecordCount(), 0u);
}

// The first close takes the record away, so the second finds nothing, just like a handle that was
// never filed. Both are quiet: no event and no exception.
TEST_F(SftpEventsTest, SecondCloseOfAHandleFiresNothing) {
    auto record = fileRecord("fh", READ, 1, 0);
    harness_.subsystem().addTransferEvent(record);
    harness_.subsystem().fireCloseFileEvent(record->handle, nullptr);
    events_.clear();
    harness_.subsystem().fireCloseFileEvent(record->handle, nullptr);
    harness_.subsystem().fireCloseFileEvent(bytesOf("never-filed"), nullptr);
    EXPECT_TRUE(events_.events().empty());
}

TEST_F(SftpEventsTest, CloseWithAnErrorMarksTheRecordFailed) {
    auto record = fileRecord("fh", READ, 2, 0);
    harness_.subsystem().addTransferEvent(record);
    auto failure = std::make_exception_ptr(platform::IOException("disk gone"));
    harness_.subsystem().fireCloseFileEvent(record->handle, failure);
    // The flag can still be read after the close because the test shares ownership of the record.
    // The failure is noted on the record as well as on the event.
    EXPECT_TRUE(record->failed);
    auto fired = events_.events();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_FALSE(fired[0].success);
    EXPECT_EQ(*fired[0].get<std::exception_ptr>("THROWABLE"), failure);
}

TEST_F(SftpEventsTest, OpenFilesAreCountedPerSession) {
    auto& s = harness_.subsystem();
    auto first = fileRecord("f1", READ, 0, 0);
    auto second = fileRecord("f2", READ, 0, 0);
    s.addTransferEvent(first);
    EXPECT_EQ(s.openTransfersInContext(), 1u);
    s.addTransferEvent(second);
    EXPECT_EQ(s.openTransfersInContext(), 2u);
    // Lookup by key returns the very record that was filed, not a copy, so changes made through
    // either pointer are seen by both.
    EXPECT_EQ(s.fileRecord("f2"), second);
    s.fireCloseFileEvent(first->handle, nullptr);
    s.fireCloseFileEvent(second->handle, nullptr);
    EXPECT_EQ(s.openTransfersInContext(), 0u);
}

// ---- The zero-length upload rule.

class ZeroLengthUploadTest : public ::testing::Test {
protected:
    static HarnessOptions refusing() {
        HarnessOptions options;
        options.configure = [](common::policy::FileSystemPolicyBuilder& b) { b.withAllowZeroLengthFileUpload(false); };
        return options;
    }

    std::shared_ptr<TransferEvent> emptyUpload(bool existed) {
        // Puts a real empty file on disk so that its removal, or its survival, can be observed.
        // The temporary stream is destroyed at the end of this statement, so the file is closed
        // before the subsystem deals with it.
        std::ofstream(harness_.root() / "empty.bin").flush();
        auto r = std::make_shared<TransferEvent>();
        r->handle = bytesOf("zh");
        r->key = "zh";
        r->path = (harness_.root() / "empty.bin").string();
        r->fileSystem = harness_.subsystem().getFileSystem();
        r->flags = UnsignedInteger32(WRITE | CREAT | TRUNC);
        // The deciding value: with false the file came into being through this upload and may be
        // removed, with true it must be left in place. The byte counts are not set here.
        r->existed = existed;
        return r;
    }

    RecordingListener events_;
    ServerHarness harness_{refusing()};
};

TEST_F(ZeroLengthUploadTest, RefusedNewEmptyFileIsRemovedAndTheCloseFails) {
    auto record = emptyUpload(false);
    harness_.subsystem().addTransferEvent(record);
    events_.clear();
    try {
        harness_.subsystem().fireCloseFileEvent(record->handle, nullptr);
        FAIL() << "the empty upload was accepted";
    } catch (const common::sftp::SftpStatusEventException& e) {
        EXPECT_EQ(e.getStatus(), common::sftp::SftpStatusException::SSH_FX_FAILURE);
        EXPECT_NE(std::string(e.what()).find("Zero length file is not allowed"), std::string::npos);
    }
    // The event is still delivered exactly once although the close fails, so listeners learn of
    // the touched file even when the upload is refused.
    EXPECT_EQ(events_.codes(), std::vector<std::int32_t>{EventCodes::EVENT_SFTP_FILE_TOUCHED});
    EXPECT_FALSE(std::filesystem::exists(harness_.root() / "empty.bin"));
    // The refused handle no longer counts against the transfer limit.
    EXPECT_EQ(harness_.subsystem().openTransfersInContext(), 0u);
    EXPECT_EQ(harness_.subsystem().fileRecord("zh"), nullptr);
}

// Differs from the refused case only in the existed value. Path, flags and policy are the same, so
// the earlier existence of the file alone turns the failure into a success.
TEST_F(ZeroLengthUploadTest, FileThatExistedBeforeStaysAndTheCloseSucceeds) {
    auto record = emptyUpload(true);
    harness_.subsystem().addTransferEvent(record);
    events_.clear();
    EXPECT_NO_THROW(harness_.subsystem().fireCloseFileEvent(record->handle, nullptr));
    EXPECT_EQ(events_.codes(), std::vector<std::int32_t>{EventCodes::EVENT_SFTP_FILE_TOUCHED});
    EXPECT_TRUE(std::filesystem::exists(harness_.root() / "empty.bin"));
}

TEST_F(ZeroLengthUploadTest, CleanUpIgnoresTheRefusalAndEndsTheSession) {
    auto record = emptyUpload(false);
    harness_.subsystem().addTransferEvent(record);
    events_.clear();
    // Ends the session with the upload still open, so the subsystem has to close the handle
    // itself. The events are read only after the drain that follows.
    harness_.channel().close(false);
    harness_.drain();
    auto codes = events_.codes();
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0], EventCodes::EVENT_SFTP_SESSION_STOPPING);
    EXPECT_EQ(codes[1], EventCodes::EVENT_SFTP_FILE_TOUCHED);
    // Shows that the refusal raised for the open handle does not break off the clean-up: the
    // stopped event still comes last, after the file's own event.
    EXPECT_EQ(codes[2], EventCodes::EVENT_SFTP_SESSION_STOPPED);
    EXPECT_EQ(harness_.subsystem().openTransfersInContext(), 0u);
}

// ---- Nobody listening: no event is built, and the session behaves as it does with listeners.

class UnheardEventsTest : public ::testing::Test {
protected:
    UnheardEventsTest() {
        // The handler set next stays in place while the connection reports that it has no
        // listeners. A test can thus switch reporting on later without registering anything.
        harness_.connection().reportListeners(false);
        harness_.connection().onEvent([this](const common::events::Event& e) {
            std::lock_guard lock(mutex_);
            heard_.push_back(e.getCode());
        });
    }
    // Skips when something outside the test takes events (the default log at DEBUG), since
    // the events are then built for it.
    bool nothingElseListens() const {
        return !common::events::EventServiceImplementation::getInstance().wouldDeliver(nullptr);
    }
    std::vector<std::int32_t> heard() const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so callers can compare the list without holding the
        // mutex that the handler takes for each event.
        return heard_;
    }

    static HarnessOptions refusing() {
        HarnessOptions options;
        options.configure = [](common::policy::FileSystemPolicyBuilder& b) { b.withAllowZeroLengthFileUpload(false); };
        return options;
    }

    // Declared first: the harness's end fires the session's last events into them.
    mutable std::mutex mutex_;
    std::vector<std::int32_t> heard_;
    ServerHarness harness_{refusing()};
};

TEST_F(UnheardEventsTest, TransfersAndTheEmptyUploadRuleWorkWithoutEvents) {
    if (!nothingElseListens()) GTEST_SKIP() << "another listener takes events";
    auto& h = harness_;
    // A baseline, so that the final check measures only what the requests of this test add to the
    // connection's count.
    const auto eventsBefore = h.connection().eventsFired();

    Bytes handle = h.openHandle("kept.bin", WRITE | CREAT | TRUNC);
    ASSERT_FALSE(handle.empty());
    const Bytes data = bytesOf("payload");
    EXPECT_EQ(h.sendForStatus(h.requests().write(h.nextId(), handle, 0, data)).code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(h.sendForStatus(h.requests().close(h.nextId(), handle)).code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(h.subsystem().openTransfersInContext(), 0u);

    // The refusal of an empty new file is the server's own rule, not a listener's.
    Bytes empty = h.openHandle("empty.bin", WRITE | CREAT | TRUNC);
    ASSERT_FALSE(empty.empty());
    // Here the refusal reaches the client as a failure status with its message, where the direct
    // fire call in ZeroLengthUploadTest throws an exception.
    Status refused = h.sendForStatus(h.requests().close(h.nextId(), empty));
    EXPECT_EQ(refused.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_NE(refused.message.find("Zero length file is not allowed"), std::string::npos) << refused.message;
    EXPECT_FALSE(std::filesystem::exists(h.root() / "empty.bin"));
    EXPECT_TRUE(std::filesystem::exists(h.root() / "kept.bin"));
    // A file that was there before the open is emptied, not refused or removed.
    Bytes truncated = h.openHandle("kept.bin", WRITE | TRUNC);
    ASSERT_FALSE(truncated.empty());
    // The first part of the test left 7 bytes in kept.bin. This open truncates them and nothing is
    // written afterwards, so the handle closes with no bytes moved, as in the refused case, but on
    // a file that was already there.
    EXPECT_EQ(h.sendForStatus(h.requests().close(h.nextId(), truncated)).code, SftpStatusException::SSH_FX_OK);
    EXPECT_TRUE(std::filesystem::exists(h.root() / "kept.bin"));
    EXPECT_EQ(h.subsystem().openTransfersInContext(), 0u);

    // Checked last so that it covers the accepted, the refused and the truncating close together.
    EXPECT_EQ(h.connection().eventsFired(), eventsBefore) << "an event was built that nobody takes";
}

TEST_F(UnheardEventsTest, AConnectionListenerAloneHearsEveryEvent) {
    if (!nothingElseListens()) GTEST_SKIP() << "another listener takes events";
    auto& h = harness_;
    // Switched on after the session has started, so the expected list holds only the three events
    // of this one upload, in order.
    h.connection().reportListeners(true);
    Bytes handle = h.openHandle("heard.bin", WRITE | CREAT | TRUNC);
    ASSERT_FALSE(handle.empty());
    // One byte is enough to make the close an upload. With none written, this fixture's policy
    // would refuse the new file.
    EXPECT_EQ(h.sendForStatus(h.requests().write(h.nextId(), handle, 0, bytesOf("x"))).code,
              SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(h.sendForStatus(h.requests().close(h.nextId(), handle)).code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(heard(), (std::vector<std::int32_t>{EventCodes::EVENT_SFTP_FILE_UPLOAD_INIT,
                                                  EventCodes::EVENT_SFTP_FILE_UPLOAD_STARTED,
                                                  EventCodes::EVENT_SFTP_FILE_UPLOAD_COMPLETE}));
}

}  // namespace
}  // namespace common::sftp::server::test
