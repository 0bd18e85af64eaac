// How SSH_FXP_EXTENDED requests reach the library's extensions, and what the server announces.
#include <gtest/gtest.h>

#include <string>

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/ExtensionTestSupport.h"

namespace common::sftp::extensions::test {
namespace {

using common::sftp::SftpStatusException;
using common::sftp::server::test::parseStatus;

// A null pointer means the extension wasn't announced. It gets a text of its own so that it can't
// be mistaken for one announced with an empty value.
std::string text(const Bytes* data) {
    return data ? std::string(data->begin(), data->end()) : "<absent>";
}

TEST(ExtensionRoutingTest, VersionAnnouncesWhatOpenSshClientsLookFor) {
    ServerHarness server(withExtensions());
    const auto& version = server.versionReply();
    EXPECT_EQ(text(version.extension("posix-rename@openssh.com")), "1");
    EXPECT_EQ(text(version.extension("statvfs@openssh.com")), "2");
    EXPECT_EQ(text(version.extension("hardlink@openssh.com")), "1");
    EXPECT_EQ(text(version.extension("copy-data")), "1");
    EXPECT_EQ(text(version.extension("limits@openssh.com")), "1");
    // The fixed pairs still come first.
    ASSERT_GE(version.extensions.size(), 2u);
    // The size assertion above stops the test before these index reads could go out of range.
    EXPECT_EQ(version.extensions[0].first, "newline@vandyke.com");
    EXPECT_EQ(version.extensions[1].first, "vendor-id");
}

TEST(ExtensionRoutingTest, DisabledExtensionIsNeitherAnnouncedNorServed) {
    HarnessOptions options;
    // Leaves the start to the test, so the policy can be changed before the version reply is made.
    options.deferInit = true;
    ServerHarness server(withExtensions(options));
    server.policy().disableSFTPExtension(STATVFS);
    server.start();
    EXPECT_EQ(server.versionReply().extension("statvfs@openssh.com"), nullptr);
    // Disabling one extension must leave the others announced.
    EXPECT_NE(server.versionReply().extension("hardlink@openssh.com"), nullptr);

    // A client may send the request without having seen the name announced, so refusal is checked
    // separately.
    auto status = parseStatus(sendExtended(server, 7, STATVFS, [](auto& w) { w.writeString("."); }));
    EXPECT_EQ(status.id, 7u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED);
    EXPECT_EQ(status.message, "Extensions not currently supported");
}

TEST(ExtensionRoutingTest, WithoutTheFactoryNothingIsAnnouncedOrServed) {
    HarnessOptions options;
    // Set by hand because withExtensions, which otherwise fills in version 3, isn't used here.
    options.clientVersion = 3;
    ServerHarness server(options);
    // Just the two fixed pairs remain.
    EXPECT_EQ(server.versionReply().extensions.size(), 2u);
    auto status = parseStatus(sendExtended(server, 9, CHECK_FILE_HANDLE, [](auto& w) {
        w.writeBinaryString(Bytes{1, 2});
    }));
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED);
    EXPECT_EQ(status.message, "Extensions not currently supported");
}

// The list fixes the order of the factory's extensions as well as their names, so inserting or
// moving one means changing the array at the same place.
TEST(ExtensionRoutingTest, FactoryOffersEveryExtensionUnderItsWireName) {
    BuiltInSftpExtensionFactory factory;
    const std::string names[] = {"copy-data",
                                 "copy-file",
                                 "check-file-handle",
                                 "check-file-name",
                                 "hardlink@openssh.com",
                                 "md5-hash",
                                 "md5-hash-handle",
                                 "posix-rename@openssh.com",
                                 "statvfs@openssh.com",
                                 "open-directory-with-filter@tolvane.com",
                                 "create-multipart-file@tolvane.com",
                                 "open-part-file@tolvane.com",
                                 "limits@openssh.com"};
    // An assertion and not an expectation: the loop indexes the factory's list by the array's size
    // and would run past the end of a shorter one.
    ASSERT_EQ(factory.extensions().size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(factory.extensions()[i]->getName(), names[i]);
        auto found = factory.getExtension(names[i]);
        // Compares addresses, so a lookup has to return the very object in the list and not
        // another of the same kind.
        EXPECT_EQ(found.get(), factory.extensions()[i].get()) << names[i];
    }
    // Lookup takes the exact name: the beginning of "check-file-name" isn't enough, and upper case
    // doesn't match.
    EXPECT_EQ(factory.getExtension("check-file"), nullptr);
    EXPECT_EQ(factory.getExtension("COPY-DATA"), nullptr);
}

}  // namespace
}  // namespace common::sftp::extensions::test
