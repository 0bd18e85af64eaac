// The test harness itself: its channel reassembles the server's frames, its builders and parsers
// agree on the wire layout, its listener hears the process-wide event service, and a harness that
// never started stops cleanly. Also the failure kinds every file-system call relies on.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace common::sftp::server::test {
namespace {

using common::events::EventCodes;

TEST(ScaffoldingTest, RecordingChannelReassemblesFramesHoweverTheDataIsSplit) {
    RecordingChannel channel(nullptr);
    Bytes two = frame(bytesOf("\x65hello"));
    Bytes second = frame(bytesOf("\x66world!"));
    two.insert(two.end(), second.begin(), second.end());
    // One byte at a time, then the rest in one piece: the same two messages either way.
    channel.sendChannelDataAndBlock(std::span(two).first(1));
    channel.sendChannelDataAndBlock(std::span(two).subspan(1, 6));
    EXPECT_EQ(channel.replyCount(), 0u);
    channel.sendChannelDataAndBlock(std::span(two).subspan(7));
    ASSERT_EQ(channel.replyCount(), 2u);
    EXPECT_EQ(channel.replies()[0], bytesOf("\x65hello"));
    EXPECT_EQ(channel.replies()[1], bytesOf("\x66world!"));
    EXPECT_EQ(channel.pendingBytes(), 0u);

    channel.close(false);
    channel.close(true);
    EXPECT_EQ(channel.closeCount(), 1);
    EXPECT_THROW(channel.sendChannelDataAndBlock(two), platform::IOException);
}

TEST(ScaffoldingTest, StatusAndNameParsersReadWhatTheServerWrites) {
    common::util::ByteArrayWriter status;
    status.write(fxp::STATUS);
    status.writeInt(7);
    status.writeInt(2);
    status.writeString("No such file");
    status.writeString("");
    Status s = parseStatus(status.toByteArray());
    EXPECT_EQ(s.id, 7u);
    EXPECT_EQ(s.code, 2);
    EXPECT_EQ(s.message, "No such file");
    // Version 2 statuses end after the code.
    EXPECT_EQ(parseStatus(status.toByteArray(), 2).message, "");

    auto attrs = SftpFileAttributesBuilder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR, std::nullopt)
                     .asVersion(3)
                     .withSize(common::util::UnsignedInteger64(42))
                     .build();
    common::util::ByteArrayWriter name;
    name.write(fxp::NAME);
    name.writeInt(9);
    name.writeInt(1);
    name.writeString("a\\b");
    name.writeString("-rw-r--r-- ...");
    name.write(attrs.toByteArray(3));
    Name n = parseName(name.toByteArray(), 3);
    ASSERT_EQ(n.entries.size(), 1u);
    EXPECT_EQ(n.entries[0].name, "a\\b");
    EXPECT_EQ(n.entries[0].longname, "-rw-r--r-- ...");
    EXPECT_EQ(n.entries[0].attributes.size().value().longValue(), 42);

    EXPECT_THROW(parseHandle(status.toByteArray()), std::runtime_error);
}

TEST(ScaffoldingTest, RequestBuildersFollowTheVersionsLayout) {
    Requests v3(3), v4(4);
    Bytes handle = bytesOf("h");
    // STAT gains a flags word from version 4; the frame length covers the message exactly.
    Bytes stat3 = v3.stat(5, "x");
    Bytes stat4 = v4.stat(5, "x");
    EXPECT_EQ(stat4.size(), stat3.size() + 4);
    EXPECT_EQ(common::util::ByteArrayReader::readInt(stat3, 0), stat3.size() - 4);
    EXPECT_EQ(stat3[4], fxp::STAT);

    Bytes read = v3.read(1, handle, 0x100000000ULL, 32768);
    common::util::ByteArrayReader r(std::span<const std::uint8_t>(read).subspan(5));
    EXPECT_EQ(r.readInt(), 1u);
    EXPECT_EQ(r.readBinaryString(), handle);
    EXPECT_EQ(r.readUINT64().longValue(), 0x100000000LL);
    EXPECT_EQ(r.readInt(), 32768u);
    EXPECT_EQ(r.available(), 0u);
}

TEST(ScaffoldingTest, RecordingListenerCopiesNamedAttributesWhileRegistered) {
    auto connection = std::make_shared<test_support::FakeConnection>();
    {
        RecordingListener listener;
        common::events::Event event(connection, EventCodes::EVENT_SFTP_FILE_DELETED,
                                    std::make_exception_ptr(platform::IOException("gone")));
        event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, "dir/file");
        common::events::EventServiceImplementation::getInstance().fireEvent(event);
        auto events = listener.withCode(EventCodes::EVENT_SFTP_FILE_DELETED);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_FALSE(events[0].success);
        EXPECT_EQ(events[0].text(EventCodes::ATTRIBUTE_FILE_NAME), "dir/file");
        EXPECT_TRUE(events[0].has(EventCodes::ATTRIBUTE_THROWABLE));
    }
}

TEST(ScaffoldingTest, AHarnessThatNeverStartedStopsCleanly) {
    HarnessOptions options;
    options.deferInit = true;
    ServerHarness harness(options);
    EXPECT_TRUE(std::filesystem::is_directory(harness.root()));
    EXPECT_TRUE(harness.policy().getFileFactory() != nullptr);
    harness.drain();
}

TEST(ScaffoldingTest, ServerFailureKindsKeepTheirPlatformBases) {
    EXPECT_THROW(throw InvalidHandleException("bad"), platform::IOException);
    EXPECT_THROW(throw FileIsDirectoryException("dir"), platform::IOException);
    EXPECT_THROW(throw FileExistsException(), platform::IOException);
    EXPECT_THROW(throw UnsupportedFileOperationException("no"), platform::UnsupportedOperationException);
    // A handle key is its bytes as text, so any handle the client invents can be looked up.
    EXPECT_EQ(AbstractFileSystem::handleToString(bytesOf("0f\xff")), std::string("0f\xff"));
}

}  // namespace
}  // namespace common::sftp::server::test
