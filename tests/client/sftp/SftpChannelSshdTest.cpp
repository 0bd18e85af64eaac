// The SFTP client channel against sshd's sftp-server (version 3): negotiation, path requests,
// symbolic links created the way the caller meant, and reads and writes at offsets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpHandle.h"
#include "common/sftp/SftpStatusException.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace client::sftp::test {
namespace {

using Builder = common::sftp::SftpFileAttributes::SftpFileAttributesBuilder;
using test_support::SshdPeer;

TEST(SftpChannelSshdTest, TalksVersion3WithSftpServer) {
    SshdPeer::Options options;
    options.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"};
    SshdPeer sshd(options);
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", sshd.port())
                      .withUsername(sshd.userName())
                      .withPrivateKeyFile(sshd.userKeyPath())
                      .withOnConfiguration([](SshClientContext& context) {
                          context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
                      })
                      .build();
    auto channel = std::make_shared<SftpChannel>(client->getConnection(), 30000);
    EXPECT_EQ(channel->getVersion(), 3);
    EXPECT_TRUE(channel->getExtensions().contains("posix-rename@openssh.com"));

    const auto dir = std::filesystem::temp_directory_path() /
                     ("sftpch-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                      std::to_string(sshd.port()));
    std::filesystem::remove_all(dir);
    const auto base = dir.string();
    channel->makeDirectory(base, Builder::ofType(5, "UTF-8").build());
    EXPECT_EQ(channel->getAttributes(base).getType(), 2);
    EXPECT_EQ(channel->getAbsolutePath(base + "/."), base);

    // Writes at offsets, reads back at offsets.
    const auto path = base + "/f";
    auto handle = channel->openFile(
        path, SftpChannel::OPEN_READ | SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE);
    std::vector<std::uint8_t> data(300000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t at = 0; at < data.size(); at += 32768) {
        const auto n = std::min<std::size_t>(32768, data.size() - at);
        handle->write(static_cast<std::int64_t>(at), data, at, static_cast<std::int32_t>(n));
    }
    std::vector<std::uint8_t> back(data.size());
    std::int64_t at = 0;
    // Large asks: sftp-server would otherwise answer above the frame length we accept.
    while (true) {
        const auto n =
            handle->read(at, back, static_cast<std::size_t>(at), static_cast<std::int32_t>(back.size() - at));
        if (n <= 0) break;
        at += n;
    }
    EXPECT_EQ(at, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(back, data);
    EXPECT_EQ(handle->read(static_cast<std::int64_t>(data.size()), back, 0, 10), -1);
    handle->close();
    EXPECT_EQ(channel->getAttributes(path).size()->longValue(), static_cast<std::int64_t>(data.size()));

    // The link is made at the link path, pointing at the target.
    channel->createSymbolicLink(base + "/link", path);
    EXPECT_EQ(std::filesystem::read_symlink(base + "/link"), std::filesystem::path(path));
    EXPECT_EQ(channel->getLinkAttributes(base + "/link").getType(), 3);

    // Failures carry the server's status.
    try {
        channel->getAttributes(base + "/missing");
        FAIL() << "stat of a missing file";
    } catch (const common::sftp::SftpStatusException& e) {
        EXPECT_EQ(e.getStatus(), common::sftp::SftpStatusException::SSH_FX_NO_SUCH_FILE);
    }
    channel->removeFile(base + "/link");
    channel->removeFile(path);
    channel->removeDirectory(base);
    EXPECT_FALSE(std::filesystem::exists(dir));
    channel->close();
    client->disconnect();
}

}  // namespace
}  // namespace client::sftp::test
