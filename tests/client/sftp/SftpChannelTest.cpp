// The SFTP client channel against a server played over the in-memory connection harness:
// version negotiation, reply matching across threads, reply decoding failures and the wire form
// of requests.
#include <gtest/gtest.h>

#include <any>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SftpTestServer.h"
#include "SubsystemTestSupport.h"
#include "client/ClientHarness.h"
#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpHandle.h"
#include "common/sftp/SftpStatusException.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace client::sftp::test {
namespace {

using brenlow::ssh::ChannelNG;
using client::test::harness::Bytes;
using client::test::harness::ClientHarness;
using client::test::harness::eventually;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using common::util::ByteArrayWriter;

// ---- Negotiation.

TEST(SftpChannelTest, NegotiatesVersionCharsetAndRecordsExtensions) {
    struct Case {
        const char* name;
        Bytes reply;
        int version;
        const char* charset;
        bool translationControl;
    };
    const Bytes charsetUtf8 = {'U', 'T', 'F', '-', '8'};
    const std::vector<Case> cases = {
        {"v3", version(3, {{"newline", {'\n'}}, {"posix-rename@openssh.com", {'1'}}}), 3, "ISO-8859-1", false},
        {"v4 without filename-charset", version(4), 4, "UTF8", false},
        {"v4 with filename-charset", version(4, {{"filename-charset", charsetUtf8}}), 4, "UTF-8", true},
        {"v9 is taken as 6", version(9), 6, "UTF8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.startOk(c.reply);
        EXPECT_EQ(f.init, (Bytes{1, 0, 0, 0, 6}));
        EXPECT_EQ(f.channel->getVersion(), c.version);
        EXPECT_EQ(std::any_cast<std::int32_t>(f.h.client.connection->getProperty("sftpVersion")), c.version);
        EXPECT_EQ(f.channel->getCharsetEncoding(), c.charset);
        if (c.translationControl) {
            const auto ext = f.request();
            const Bytes expected = build([](ByteArrayWriter& w) {
                w.write(200);
                w.writeInt(1);
                w.writeString("filename-translation-control");
                w.write(0);
            });
            EXPECT_EQ(ext, expected);
            // Its reply is dropped when it comes and does not disturb the next request.
            f.reply(status(1, 0));
            auto stat = std::async(std::launch::async, [&] { return f.channel->getAttributes("/x"); });
            const auto req = f.request();
            EXPECT_EQ(Fixture::idOf(req), 2u);
            f.reply(build([](ByteArrayWriter& w) {
                w.write(105);
                w.writeInt(2);
                w.writeInt(0);
                w.write(2);
            }));
            EXPECT_EQ(stat.get().getType(), 2);
            EXPECT_EQ(f.channel->getWaitingResponseCount(), 0u);
        }
    }
    // The extension table keeps the later of two pairs with one name.
    Fixture f;
    f.startOk(version(3, {{"a", {1}}, {"a", {2}}}));
    auto table = std::any_cast<std::map<std::string, std::vector<std::uint8_t>>>(
        f.h.client.connection->getProperty("sftpExtensions"));
    EXPECT_EQ(table, (std::map<std::string, std::vector<std::uint8_t>>{{"a", {2}}}));
}

TEST(SftpChannelTest, ReadsSupportedAndSupported2OnlyForTheirVersions) {
    const Bytes five = build([](ByteArrayWriter& w) {
        for (std::uint32_t v : {1u, 2u, 3u, 4u, 0xFFFFFFFFu})
            w.writeInt(v);
        w.writeString("ext-a");
        w.write(std::vector<std::uint8_t>{9, 9, 9});  // stray bytes: no further name
    });
    {
        Fixture f;
        f.startOk(version(5, {{"supported", five}}));
        EXPECT_EQ(f.channel->getSupportedAttributeMask(), 1);
        EXPECT_EQ(f.channel->getSupportedAccessMask(), 4);
        EXPECT_EQ(f.channel->getMaxReadSize(), -1);
        EXPECT_EQ(f.channel->getSupportedExtensions(), (std::set<std::string>{"ext-a"}));
    }
    {
        Fixture f;  // a version-5 server's supported2 is not read
        f.startOk(version(5, {{"supported2", five}}));
        EXPECT_FALSE(f.channel->getSupportedAttributeMask());
        EXPECT_FALSE(f.channel->getMaxReadSize());
    }
    {
        const Bytes six = build([](ByteArrayWriter& w) {
            for (std::uint32_t v : {1u, 2u, 3u, 4u, 65536u})
                w.writeInt(v);
            w.write(std::vector<std::uint8_t>{0, 1, 0, 2});
            w.writeInt(0);
            w.writeInt(2);
            w.writeString("x1");
            w.writeString("x2");
        });
        Fixture f;
        f.startOk(version(6, {{"supported2", six}}));
        EXPECT_EQ(f.channel->getMaxReadSize(), 65536);
        EXPECT_EQ(f.channel->getSupportedExtensions(), (std::set<std::string>{"x1", "x2"}));
        EXPECT_TRUE(f.channel->getSupportedAttributeExtensions().empty());
    }
}

TEST(SftpChannelTest, ABadFirstReplyFailsConstruction) {
    {
        Fixture f;
        auto failure = f.start(status(0, 4));
        ASSERT_TRUE(failure);
        auto e = failureOf<SshException>([&] { std::rethrow_exception(failure); });
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        auto cause = failureOf<SshException>([&] { std::rethrow_exception(e.getCause()); });
        EXPECT_STREQ(cause.what(), "Unexpected response from SFTP subsystem.");
        EXPECT_EQ(cause.getReason(), SshException::CHANNEL_FAILURE);
        EXPECT_TRUE(eventually([&] { return f.server->isReceivedClose(); }));
    }
    {
        Fixture f;  // cut short: the version is missing
        auto failure = f.start(Bytes{2, 0});
        auto e = failureOf<SshException>([&] { std::rethrow_exception(failure); });
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        EXPECT_TRUE(e.getCause());
    }
}

// ---- Reply matching.

TEST(SftpChannelTest, RepliesAnsweredOutOfOrderReachTheirOwnCallers) {
    Fixture f;
    f.startOk(version(3));
    auto attrsReply = [](std::uint32_t id, std::uint32_t size) {
        return build([&](ByteArrayWriter& w) {
            w.write(105);
            w.writeInt(id);
            w.writeInt(1);  // size
            w.writeUINT64(std::int64_t{size});
        });
    };
    auto first = std::async(std::launch::async, [&] { return f.channel->getAttributes("/one"); });
    const auto r1 = f.request();
    auto second = std::async(std::launch::async, [&] { return f.channel->getAttributes("/two"); });
    const auto r2 = f.request();
    EXPECT_EQ(Fixture::idOf(r1) + Fixture::idOf(r2), 3u);
    const auto oneId = Fixture::idOf(r1);
    f.reply(attrsReply(3 - oneId, 22));
    f.reply(attrsReply(oneId, 11));
    EXPECT_EQ(first.get().size()->longValue(), 11);
    EXPECT_EQ(second.get().size()->longValue(), 22);
}

// ---- Reply decoding.

TEST(SftpChannelTest, StatusAndUnexpectedRepliesFailAsDocumented) {
    Fixture f;
    f.startOk(version(3));
    // A failed status keeps the channel open.
    auto stat = std::async(std::launch::async, [&] { return f.channel->getAttributes("/x"); });
    f.reply(status(Fixture::idOf(f.request()), 2, std::string("gone")));
    auto s = failureOf<SftpStatusException>([&] { stat.get(); });
    EXPECT_EQ(s.getStatus(), 2);
    EXPECT_NE(std::string(s.what()).find("gone"), std::string::npos);

    stat = std::async(std::launch::async, [&] { return f.channel->getAttributes("/x"); });
    f.reply(status(Fixture::idOf(f.request()), 0));
    auto ok = failureOf<platform::IllegalStateException>([&] { stat.get(); });
    EXPECT_STREQ(ok.what(), "Received unexpected SSH_FX_OK in status response!");
    EXPECT_FALSE(f.channel->isClosed());

    // REALPATH with two names closes the channel.
    auto real = std::async(std::launch::async, [&] { return f.channel->getAbsolutePath("."); });
    const auto id = Fixture::idOf(f.request());
    f.reply(build([&](ByteArrayWriter& w) {
        w.write(104);
        w.writeInt(id);
        w.writeInt(2);
        for (const char* n : {"/a", "/b"}) {
            w.writeString(n);
            w.writeString("");
            w.writeInt(0);
        }
    }));
    auto many = failureOf<SshException>([&] { real.get(); });
    EXPECT_STREQ(many.what(), "Server responded to SSH_FXP_REALPATH with too many files!");
    EXPECT_EQ(many.getReason(), SshException::CHANNEL_FAILURE);
    EXPECT_TRUE(f.channel->isClosed());
}

TEST(SftpChannelTest, ADataReplyToStatClosesTheChannelAndAShortReplyFailsItsReader) {
    {
        Fixture f;
        f.startOk(version(3));
        auto stat = std::async(std::launch::async, [&] { return f.channel->getAttributes("/x"); });
        const auto id = Fixture::idOf(f.request());
        f.reply(build([&](ByteArrayWriter& w) {
            w.write(103);
            w.writeInt(id);
            w.writeString("d");
        }));
        auto e = failureOf<SshException>([&] { stat.get(); });
        EXPECT_STREQ(e.what(), "The server responded with an unexpected message.");
        EXPECT_TRUE(f.channel->isClosed());
    }
    {
        Fixture f;
        f.startOk(version(3));
        auto stat = std::async(std::launch::async, [&] { return f.channel->getAttributes("/x"); });
        f.request();
        f.reply(Bytes{105, 0, 0});
        auto e = failureOf<SshException>([&] { stat.get(); });
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
    }
}

// ---- Request forms.

TEST(SftpChannelTest, StatSendsTheAttributeFlagsOfItsVersion) {
    struct Case {
        std::uint32_t version;
        Bytes tail;
    };
    for (const auto& c : std::vector<Case>{{3, {}}, {4, {0, 0, 1, 0xFD}}, {5, {0, 0, 3, 0xFD}}, {6, {0, 0, 3, 0xFD}}}) {
        SCOPED_TRACE(c.version);
        Fixture f;
        f.startOk(version(c.version));
        auto stat = std::async(std::launch::async, [&] { return f.channel->getAttributes("/p"); });
        const auto req = f.request();
        const Bytes expected = build([&](ByteArrayWriter& w) {
            w.write(17);
            w.writeInt(Fixture::idOf(req));
            w.writeString("/p");
            w.write(c.tail);
        });
        EXPECT_EQ(req, expected);
        f.reply(status(Fixture::idOf(req), 2));
        EXPECT_THROW(stat.get(), SftpStatusException);
    }
}

TEST(SftpChannelTest, OpenConvertsFlagsForVersion5AndUp) {
    using C = SftpChannel;
    struct Case {
        std::uint32_t version;
        std::int32_t flags;
        Bytes after;
    };
    const std::vector<Case> cases = {
        {6, C::OPEN_READ | C::OPEN_WRITE | C::OPEN_CREATE | C::OPEN_TRUNCATE, {0, 0, 1, 0x83, 0, 0, 0, 0x01}},
        {6, C::OPEN_WRITE | C::OPEN_APPEND | C::OPEN_CREATE, {0, 0, 1, 0x06, 0, 0, 0, 0x0B}},
        {6, C::OPEN_READ, {0, 0, 0, 0x81, 0, 0, 0, 0x02}},
        {5, C::OPEN_EXCLUSIVE | C::OPEN_CREATE, {0, 0, 0, 0, 0, 0, 0, 0}},
        {3, C::OPEN_READ | C::OPEN_WRITE | C::OPEN_CREATE | C::OPEN_TRUNCATE, {0, 0, 0, 0x1B}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.flags));
        Fixture f;
        f.startOk(version(c.version));
        auto open = std::async(std::launch::async, [&] { return f.channel->openFile("/f", c.flags); });
        const auto req = f.request();
        const auto prefix = build([&](ByteArrayWriter& w) {
            w.write(3);
            w.writeInt(Fixture::idOf(req));
            w.writeString("/f");
            w.write(c.after);
        });
        ASSERT_GE(req.size(), prefix.size());
        EXPECT_EQ(Bytes(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(prefix.size())), prefix);
        f.reply(build([&](ByteArrayWriter& w) {
            w.write(102);
            w.writeInt(Fixture::idOf(req));
            w.writeString("H");
        }));
        auto handle = open.get();
        EXPECT_EQ(handle->getHandle(), (Bytes{'H'}));
        EXPECT_EQ(handle->getFile().getAbsolutePath(), "/f");
    }
}

TEST(SftpChannelTest, SymlinkAndRenameFollowTheVersion) {
    {
        Fixture f;  // the harness's peer is not the target-first server: the draft's order
        f.startOk(version(6));
        auto link = std::async(std::launch::async, [&] { f.channel->createSymbolicLink("/link", "/target"); });
        const auto req = f.request();
        EXPECT_EQ(req, build([&](ByteArrayWriter& w) {
                      w.write(21);
                      w.writeInt(Fixture::idOf(req));
                      w.writeString("/link");
                      w.writeString("/target");
                      w.write(1);
                  }));
        f.reply(status(Fixture::idOf(req), 0));
        link.get();

        auto realpath = std::async(std::launch::async, [&] { return f.channel->getAbsolutePath("x"); });
        const auto rp = f.request();
        EXPECT_EQ(rp, build([&](ByteArrayWriter& w) {
                      w.write(16);
                      w.writeInt(Fixture::idOf(rp));
                      w.writeString("x");
                      w.write(1);
                  }))
            << "version 6 carries the control byte";
        f.reply(build([&](ByteArrayWriter& w) {
            w.write(104);
            w.writeInt(Fixture::idOf(rp));
            w.writeInt(1);
            w.writeString("/home/x");
            w.write(
                common::sftp::SftpFileAttributes::SftpFileAttributesBuilder::ofType(5, "UTF-8").build().toByteArray(6));
        }));
        EXPECT_EQ(realpath.get(), "/home/x");

        auto rename = std::async(std::launch::async, [&] { f.channel->renameFile("/a", "/b", 0); });
        const auto r = f.request();
        EXPECT_EQ(r.size(), 1u + 4 + 6 + 6 + 4) << "version 6 carries the flags word";
        f.reply(status(Fixture::idOf(r), 0));
        rename.get();
    }
    {
        Fixture f;
        f.startOk(version(2));
        auto e = failureOf<SftpStatusException>([&] { f.channel->createSymbolicLink("/l", "/t"); });
        EXPECT_EQ(e.getStatus(), SftpStatusException::SSH_FX_OP_UNSUPPORTED);
        EXPECT_NE(std::string(e.what()).find("Symbolic links are not supported by the server SFTP version 2"),
                  std::string::npos);
        // A version-2 status has no message.
        auto rm = std::async(std::launch::async, [&] { f.channel->removeFile("/x"); });
        f.reply(status(Fixture::idOf(f.request()), 2, std::nullopt));
        auto s = failureOf<SftpStatusException>([&] { rm.get(); });
        EXPECT_STREQ(s.what(), SftpStatusException::getStatusText(2).c_str());
    }
}

TEST(SftpChannelTest, OpenDirectoryOfAFileFailsBeforeOpendir) {
    Fixture f;
    f.startOk(version(3));
    auto open = std::async(std::launch::async, [&] { return f.channel->openDirectory("f"); });
    auto req = f.request();
    EXPECT_EQ(req[0], 16);
    f.reply(build([&](ByteArrayWriter& w) {
        w.write(104);
        w.writeInt(Fixture::idOf(req));
        w.writeInt(1);
        w.writeString("/home/f");
        w.writeString("-rw-r--r--  1 alice staff 0 Jan 1 00:00 f");
        w.writeInt(0);
    }));
    req = f.request();
    EXPECT_EQ(req[0], 17);
    f.reply(build([&](ByteArrayWriter& w) {
        w.write(105);
        w.writeInt(Fixture::idOf(req));
        w.writeInt(4);  // permissions: a regular file
        w.writeInt(0100644);
    }));
    auto e = failureOf<SftpStatusException>([&] { open.get(); });
    EXPECT_EQ(e.getStatus(), 4);
    EXPECT_NE(std::string(e.what()).find("f is not a directory"), std::string::npos);
}

// A long name's third and fourth fields give owner and group; a short one fails nothing.
TEST(SftpChannelTest, Version3ListingTakesOwnerAndGroupFromTheLongName) {
    Fixture f;
    f.startOk(version(3));
    auto handle = std::make_shared<SftpHandle>(
        Bytes{'D'}, f.channel,
        SftpFile("/data", common::sftp::SftpFileAttributes::SftpFileAttributesBuilder::ofType(2, "UTF-8").build()));
    std::vector<SftpFile> files;
    auto list = std::async(std::launch::async, [&] { return handle->listChildren(files); });
    const auto req = f.request();
    f.reply(build([&](ByteArrayWriter& w) {
        w.write(104);
        w.writeInt(Fixture::idOf(req));
        w.writeInt(2);
        w.writeString("x");
        w.writeString("-rw-r--r--   1 alice\tstaff   5 Jan  1 00:00 x");
        w.writeInt(2);
        w.writeInt(1000);
        w.writeInt(1000);
        w.writeString("y");
        w.writeString("");
        w.writeInt(0);
    }));
    ASSERT_EQ(list.get(), 2);
    EXPECT_EQ(files[0].getAbsolutePath(), "/data/x");
    EXPECT_EQ(files[0].getAttributes().username(), "alice");
    EXPECT_EQ(files[0].getAttributes().group(), "staff");
    EXPECT_EQ(files[1].getAbsolutePath(), "/data/y");
    EXPECT_FALSE(files[1].getAttributes().username());
}

// A read never asks for more than one reply may carry.
TEST(SftpChannelTest, AReadAsksForNoMoreThanFitsTheMaximumPacket) {
    Fixture f;
    f.startOk(version(3));
    auto handle = std::make_shared<SftpHandle>(
        Bytes{'H'}, f.channel,
        SftpFile("/f", common::sftp::SftpFileAttributes::SftpFileAttributesBuilder::ofType(1, "UTF-8").build()));
    std::vector<std::uint8_t> buffer(1 << 20, 0xEE);
    auto read = std::async(std::launch::async,
                           [&] { return handle->read(5, buffer, 0, static_cast<std::int32_t>(buffer.size())); });
    const auto req = f.request();
    const auto asked = common::util::ByteArrayReader::readInt(req, req.size() - 4);
    EXPECT_LE(asked + 9, f.h.client.context.getMaximumPacketLength());
    EXPECT_GT(asked, 100000u);
    f.reply(build([&](ByteArrayWriter& w) {
        w.write(103);
        w.writeInt(Fixture::idOf(req));
        w.writeBinaryString(Bytes(3, 7));
    }));
    EXPECT_EQ(read.get(), 3);
    EXPECT_EQ(buffer[2], 7);
    EXPECT_EQ(buffer[3], 0xEE);

    EXPECT_THROW(handle->read(-1, buffer, 0, 1), platform::NumberFormatException);
    auto eof = std::async(std::launch::async, [&] { return handle->read(0, buffer, 0, 10); });
    f.reply(status(Fixture::idOf(f.request()), 1));
    EXPECT_EQ(eof.get(), -1);
}

}  // namespace
}  // namespace client::sftp::test
