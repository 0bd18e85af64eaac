// The file system's handles and tables: how handles are made, looked up, closed and freed, what
// the session adds to an event, and that closing the whole file system always empties it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/ServerExceptions.h"
#include "support/FakeConnection.h"
#include "support/SftpRootFileFactory.h"
#include "support/TempDir.h"

namespace common::sftp::server::test {
namespace {

using common::events::EventCodes;

// A file system over a temporary root, made directly rather than through a subsystem.
class FileSystemFixture {
public:
    explicit FileSystemFixture(bool withFactory = true)
        : connection_(std::make_shared<test_support::FakeConnection>(&context_)) {
        auto builder = common::policy::FileSystemPolicy::create();
        if (withFactory) builder.withFileFactory(test_support::rootFileFactory(root_.path()));
        context_.setPolicy(builder.build());
    }

    std::shared_ptr<AbstractFileSystem> make() {
        return std::make_shared<AbstractFileSystem>(connection_, context_, "sftp");
    }
    const std::filesystem::path& root() const { return root_.path(); }
    const std::shared_ptr<test_support::FakeConnection>& connection() const { return connection_; }

private:
    test_support::TempDir root_{"sftp-fs-test"};
    common::ssh::ProtocolContext context_;
    std::shared_ptr<test_support::FakeConnection> connection_;
};

TEST(AbstractFileSystemHandlesTest, HandlesAreFreshVersion4UuidTexts) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        Bytes handle = AbstractFileSystem::createHandle();
        ASSERT_EQ(handle.size(), AbstractFileSystem::HANDLE_LENGTH);
        std::string text = AbstractFileSystem::handleToString(handle);
        EXPECT_TRUE(std::regex_match(text, uuid)) << text;
        EXPECT_TRUE(seen.insert(text).second) << "handle drawn twice: " << text;
    }
}

TEST(AbstractFileSystemHandlesTest, AConnectionWithoutAFileFactoryGetsNoFileSystem) {
    FileSystemFixture fixture(false);
    try {
        fixture.make();
        FAIL() << "a file system without a file factory was made";
    } catch (const common::permissions::PermissionDeniedException& e) {
        EXPECT_STREQ(e.what(), "Invalid file system configuration");
    }
}

TEST(AbstractFileSystemHandlesTest, UnknownHandlesAreRefusedWithEachLookupsText) {
    FileSystemFixture fixture;
    auto fs = fixture.make();
    Bytes unknown = bytesOf("no-such-handle");

    try {
        fs->closeFile(unknown);
        FAIL() << "closeFile accepted an unknown handle";
    } catch (const InvalidHandleException& e) {
        EXPECT_STREQ(e.what(), "no-such-handle is an invalid handle");
    }
    try {
        fs->getFileForHandle(unknown);
        FAIL() << "getFileForHandle accepted an unknown handle";
    } catch (const InvalidHandleException& e) {
        EXPECT_STREQ(e.what(), "Invalid handle passed to getFileForHandle");
    }
    try {
        fs->getPathForHandle(unknown);
        FAIL() << "getPathForHandle accepted an unknown handle";
    } catch (const InvalidHandleException& e) {
        EXPECT_STREQ(e.what(), "Invalid handle");
    }
    // Freeing what is not there, or nothing at all, is no error.
    EXPECT_NO_THROW(fs->freeHandle(std::span<const std::uint8_t>(unknown)));
    EXPECT_NO_THROW(fs->freeHandle(std::nullopt));
    EXPECT_TRUE(fs->openFileKeys().empty());
    EXPECT_TRUE(fs->openDirectoryKeys().empty());
}

TEST(AbstractFileSystemHandlesTest, AnEventWithoutAHandleGetsOnlyTheFactoryAndTheConnection) {
    FileSystemFixture fixture;
    auto fs = fixture.make();
    common::events::Event event(fixture.connection(), EventCodes::EVENT_SFTP_SESSION_STARTED, true);
    fs->populateEvent(event);
    EXPECT_TRUE(event.hasAttribute(EventCodes::ATTRIBUTE_FILE_FACTORY));
    const auto* connection =
        event.getAttributeAs<std::shared_ptr<common::ssh::Connection>>(EventCodes::ATTRIBUTE_CONNECTION);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->get(), fixture.connection().get());
    EXPECT_FALSE(event.hasAttribute(EventCodes::ATTRIBUTE_ABSTRACT_FILE));
    EXPECT_FALSE(event.hasAttribute(EventCodes::ATTRIBUTE_ABSTRACT_FILE_RANDOM_ACCESS));
}

// Handles of real opens: a file through openFile, a directory through the table entry that
// opening a directory makes.
class OpenHandlesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs_ = fixture_.make();
        std::ofstream(fixture_.root() / "f") << "content";
        std::filesystem::create_directory(fixture_.root() / "d");
        file_ = fs_->openFile("f", common::util::UnsignedInteger32(0x01), std::nullopt, emptyAttributes());
        directory_ = fs_->openDirectory("d", nullptr);
    }
    static common::sftp::SftpFileAttributes emptyAttributes() {
        return common::sftp::SftpFileAttributesBuilder::ofType(
                   common::sftp::SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, std::nullopt)
            .build();
    }
    std::string text(const Bytes& handle) const { return AbstractFileSystem::handleToString(handle); }

    FileSystemFixture fixture_;
    std::shared_ptr<AbstractFileSystem> fs_;
    Bytes file_;
    Bytes directory_;
};

TEST_F(OpenHandlesTest, FileAndDirectoryHandlesLiveInTheirOwnTables) {
    EXPECT_TRUE(fs_->isOpenFile(text(file_)));
    EXPECT_FALSE(fs_->isOpenDirectory(text(file_)));
    EXPECT_TRUE(fs_->isOpenDirectory(text(directory_)));
    EXPECT_FALSE(fs_->isOpenFile(text(directory_)));
    EXPECT_NE(file_, directory_);

    EXPECT_EQ(fs_->getFileForHandle(file_)->getName(), "f");
    EXPECT_EQ(fs_->getPathForHandle(file_), (fixture_.root() / "f").string());
    EXPECT_EQ(fs_->getPathForHandle(directory_), (fixture_.root() / "d").string());
    try {
        fs_->getFileForHandle(directory_);
        FAIL() << "getFileForHandle accepted a directory handle";
    } catch (const InvalidHandleException& e) {
        EXPECT_STREQ(e.what(), "Invalid handle passed to getFileForHandle");
    }
}

TEST_F(OpenHandlesTest, ClosingKeepsTheEntryUntilItIsFreed) {
    // A directory's close releases nothing; a file's closes it. Both stay known until freed.
    fs_->closeFile(directory_);
    fs_->closeFile(file_);
    EXPECT_TRUE(fs_->isOpenDirectory(text(directory_)));
    EXPECT_TRUE(fs_->isOpenFile(text(file_)));
    EXPECT_NO_THROW(fs_->closeFile(file_));  // a second close of a file has no effect

    fs_->freeHandle(std::span<const std::uint8_t>(directory_));
    fs_->freeHandle(std::span<const std::uint8_t>(file_));
    EXPECT_FALSE(fs_->isOpenDirectory(text(directory_)));
    EXPECT_FALSE(fs_->isOpenFile(text(file_)));
    EXPECT_THROW(fs_->closeFile(file_), InvalidHandleException);
    EXPECT_THROW(fs_->getPathForHandle(directory_), InvalidHandleException);
}

TEST_F(OpenHandlesTest, EventsAboutAHandleCarryItsFile) {
    common::events::Event fileEvent(fixture_.connection(), EventCodes::EVENT_SFTP_FILE_DOWNLOAD_STARTED, true);
    fileEvent.addAttribute(EventCodes::ATTRIBUTE_HANDLE, file_);
    fs_->populateEvent(fileEvent);
    EXPECT_TRUE(fileEvent.hasAttribute(EventCodes::ATTRIBUTE_FILE_FACTORY));
    EXPECT_TRUE(fileEvent.hasAttribute(EventCodes::ATTRIBUTE_CONNECTION));
    EXPECT_TRUE(fileEvent.hasAttribute(EventCodes::ATTRIBUTE_ABSTRACT_FILE));
    EXPECT_TRUE(fileEvent.hasAttribute(EventCodes::ATTRIBUTE_ABSTRACT_FILE_RANDOM_ACCESS));

    common::events::Event directoryEvent(fixture_.connection(), EventCodes::EVENT_SFTP_DIR, true);
    directoryEvent.addAttribute(EventCodes::ATTRIBUTE_HANDLE, directory_);
    fs_->populateEvent(directoryEvent);
    const auto* file = directoryEvent.getAttributeAs<std::shared_ptr<const common::files::AbstractFile>>(
        EventCodes::ATTRIBUTE_ABSTRACT_FILE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ((*file)->getName(), "d");
    EXPECT_FALSE(directoryEvent.hasAttribute(EventCodes::ATTRIBUTE_ABSTRACT_FILE_RANDOM_ACCESS));
}

TEST_F(OpenHandlesTest, ClosingTheFileSystemForgetsEverythingAndMayBeRepeated) {
    // A file already closed closes again without effect: the clean-up goes on past it.
    fs_->closeFile(file_);
    Bytes second = fs_->openFile("f", common::util::UnsignedInteger32(0x01), std::nullopt, emptyAttributes());
    fs_->closeFilesystem();
    EXPECT_TRUE(fs_->openFileKeys().empty());
    EXPECT_TRUE(fs_->openDirectoryKeys().empty());
    EXPECT_THROW(fs_->getFileForHandle(second), InvalidHandleException);
    fs_->closeFilesystem();
    EXPECT_TRUE(fs_->openFileKeys().empty());
}

}  // namespace
}  // namespace common::sftp::server::test
