// "limits@openssh.com": the figures the reply announces, and that they are the server's real
// edges: a client that stays within them is never cut short or refused, one byte past the
// packet length still ends the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/ExtensionTestSupport.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "support/SshdPeer.h"

namespace common::sftp::extensions::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;
using common::sftp::server::test::bytePattern;
using common::sftp::server::test::bytesOf;
using common::sftp::server::test::frame;
using common::sftp::server::test::parseData;
using common::sftp::server::test::parseStatus;
using common::sftp::server::test::rawFrame;
using common::sftp::server::test::replyType;
namespace fxp = common::sftp::server::test::fxp;

constexpr std::uint32_t READ = 0x01;
constexpr std::uint32_t WRITE = 0x02;
constexpr std::uint32_t CREAT = 0x08;

struct Limits {
    std::uint64_t packet = 0, read = 0, write = 0, handles = 0;
    bool operator==(const Limits&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Limits& l) {
    return out << "{packet " << l.packet << ", read " << l.read << ", write " << l.write << ", handles " << l.handles
               << "}";
}

Limits askLimits(ServerHarness& server, std::uint32_t id) {
    auto reply = parseExtendedReply(server.sendOne(server.requests().extended(id, LIMITS)));
    EXPECT_EQ(reply.id, id);
    EXPECT_EQ(reply.data.size(), 32u) << "four uint64 figures and nothing else";
    common::util::ByteArrayReader r(reply.data);
    Limits limits;
    for (auto* field : {&limits.packet, &limits.read, &limits.write, &limits.handles})
        *field = r.available() >= 8 ? r.readUINT64().value() : 0;
    return limits;
}

TEST(LimitsExtensionTest, AnnouncedAsVersionOneAndAnsweredWithTheDefaultFigures) {
    ServerHarness server(withExtensions());
    const auto* announced = server.versionReply().extension("limits@openssh.com");
    ASSERT_NE(announced, nullptr);
    EXPECT_EQ(std::string(announced->begin(), announced->end()), "1");

    // 131,328-byte packets, prefix included: the length word may say 131,324; a DATA reply keeps
    // 13 bytes of it, a WRITE with its 36-byte handle 61.
    EXPECT_EQ(askLimits(server, 41), (Limits{131324, 131315, 131267, 50}));
}

TEST(LimitsExtensionTest, OpenHandlesAreTheSmallerOfTheFileAndDirectoryLimits) {
    struct Case {
        const char* what;
        std::int32_t transfers;
        std::uint64_t handles;
    };
    for (const Case& c : {Case{"few files", 3, 3}, Case{"files unlimited, directories are not", -1, 50},
                          Case{"more files than directories", 80, 50}}) {
        SCOPED_TRACE(c.what);
        HarnessOptions options;
        options.configure = [&](common::policy::FileSystemPolicyBuilder& b) {
            b.withMaxConcurrentTransfers(c.transfers);
        };
        ServerHarness server(withExtensions(options));
        fs::create_directory(server.root() / "d");
        test_support::writeTextFile(server.root() / "f", "x");
        ASSERT_EQ(askLimits(server, 1).handles, c.handles);

        // As many files as announced open, and as many directories; one more of the kind the
        // figure came from is refused.
        for (std::uint64_t i = 0; i < c.handles; ++i) {
            ASSERT_FALSE(server.openHandle("f", READ).empty()) << i;
            ASSERT_EQ(replyType(server.sendOne(server.requests().opendir(server.nextId(), "d"))), fxp::HANDLE) << i;
        }
        const bool filesLimit = c.transfers >= 0 && static_cast<std::uint64_t>(c.transfers) == c.handles;
        auto refused = filesLimit ? server.sendOne(server.requests().open(server.nextId(), "f", READ))
                                  : server.sendOne(server.requests().opendir(server.nextId(), "d"));
        EXPECT_EQ(replyType(refused), fxp::STATUS);
        EXPECT_NE(parseStatus(refused).code, SftpStatusException::SSH_FX_OK);
    }
}

struct EdgeCase {
    const char* name;
    std::uint32_t maximumPacketLength;
    std::uint32_t poolBufferSize;  // the pool made before the maximum is set; 0: made with it
    Limits expected;
};

class LimitsEdgeTest : public ::testing::TestWithParam<EdgeCase> {};

// A READ of the announced length returns that many bytes, a WRITE of the announced length with
// one of our handles is taken whole, and a frame one byte past the packet length is refused.
TEST_P(LimitsEdgeTest, FiguresAreTheServersOwnEdges) {
    const EdgeCase& c = GetParam();
    HarnessOptions options;
    options.deferInit = true;
    ServerHarness server(withExtensions(options));
    if (c.poolBufferSize) {
        server.context().setMaximumPacketLength(c.poolBufferSize);
        server.context().getByteBufferPool();
    }
    server.context().setMaximumPacketLength(c.maximumPacketLength);
    server.start();

    const Limits limits = askLimits(server, 5);
    ASSERT_EQ(limits, c.expected);

    const std::string content = bytePattern(static_cast<std::size_t>(limits.read) + 5000);
    test_support::writeTextFile(server.root() / "big", content);
    Bytes reader = server.openHandle("big", READ);
    auto readReply = server.sendOne(server.requests().read(server.nextId(), reader, 7, limits.read));
    EXPECT_LE(readReply.size(), limits.packet);
    auto data = parseData(readReply).data;
    ASSERT_EQ(data.size(), limits.read);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), content.begin() + 7));

    Bytes writer = server.openHandle("up", WRITE | CREAT);
    ASSERT_EQ(writer.size(), common::sftp::server::AbstractFileSystem::HANDLE_LENGTH);
    const std::string payload = bytePattern(static_cast<std::size_t>(limits.write));
    const Bytes request = server.requests().write(server.nextId(), writer, 0, bytesOf(payload));
    EXPECT_LE(request.size() - 4, limits.packet);
    auto status = server.sendForStatus(request);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK) << status.message;
    EXPECT_EQ(fs::file_size(server.root() / "up"), limits.write);
    EXPECT_EQ(test_support::readTextFile(server.root() / "up"), payload);
    EXPECT_TRUE(server.connection().disconnects().empty());

    // One byte past the packet length: the same WRITE with one more byte of data.
    common::util::ByteArrayWriter w;
    w.write(fxp::WRITE);
    w.writeInt(server.nextId());
    w.writeBinaryString(writer);
    w.writeUINT64(std::int64_t{0});
    w.writeBinaryString(bytesOf(payload + std::string(limits.packet - request.size() + 5, 'z')));
    const Bytes over = frame(w.data());
    ASSERT_EQ(over.size() - 4, limits.packet + 1);
    EXPECT_TRUE(server.send(over, 1, std::chrono::milliseconds(200)).empty());
    EXPECT_TRUE(server.connection().awaitDisconnect(std::chrono::seconds(10)));
    EXPECT_EQ(test_support::readTextFile(server.root() / "up"), payload);
}

INSTANTIATE_TEST_SUITE_P(Contexts, LimitsEdgeTest,
                         ::testing::Values(EdgeCase{"Default", 131328, 0, Limits{131324, 131315, 131267, 50}},
                                           EdgeCase{"SmallPackets", 4096, 0, Limits{4092, 4083, 4035, 50}},
                                           EdgeCase{"LargePackets", 300000, 0, Limits{299996, 299987, 299939, 50}},
                                           // A pool made before the maximum grew holds smaller frames than the
                                           // packet limit: the frame is what bounds requests and the announced packet.
                                           EdgeCase{"PoolSmallerThanPackets", 300000, 131328,
                                                    Limits{131324, 131315, 131267, 50}}),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace common::sftp::extensions::test
