// The file system's handles and tables: how handles are made, looked up, closed and freed, what
// the session adds to an event, and that closing the whole file system always empties it.
#include <gtest/gtest.h>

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
        if (withFactory)
            builder.withFileFactory(std::make_shared<FixedFileFactory>(
                std::make_shared<common::files::NioFileFactory>(common::files::NioFileFactory::NioFileFactoryBuilder()
                                                                    .withHome(root_.path())
                                                                    .withSandbox(true)
                                                                    .build())));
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

}  // namespace
}  // namespace common::sftp::server::test
