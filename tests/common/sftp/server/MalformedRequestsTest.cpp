// Requests whose fields do not hold what they claim: attribute records cut inside a field their
// flags name, counts and lengths past the end, time stamps out of range. Each is answered
// SSH_FX_BAD_MESSAGE and nothing of it is applied; and a request the server cannot run at all is
// still answered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/sftp/SftpStatusException.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Properties.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;
using common::util::ByteArrayWriter;

// A record as raw words: flags first, then whatever the case gives.
struct MalformedCase {
    const char* name;
    int version;
    Bytes record;
};

Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr std::uint32_t SIZE = 0x1, PERMISSIONS = 0x4, ACCESSTIME = 0x8, ACL = 0x40, SUBSECOND = 0x100,
                        EXTENDED = 0x80000000;
const Bytes REGULAR{1};  // the type byte from version 4

class MalformedAttributesTest : public ::testing::TestWithParam<MalformedCase> {
protected:
    MalformedAttributesTest()
        : h(HarnessOptions{.clientVersion = static_cast<std::uint32_t>(GetParam().version),
                           .configure = [](auto& b) { b.withSftpVersion(6); }}) {
        std::ofstream(h.root() / "f", std::ios::binary) << "0123456789";
        fs::permissions(h.root() / "f", fs::perms(0640));
    }

    // The request with its path or handle, then the case's record.
    Bytes request(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> lead, bool binaryLead) {
        ByteArrayWriter w(64);
        w.write(type);
        w.writeInt(static_cast<std::int64_t>(id));
        if (binaryLead)
            w.writeBinaryString(lead);
        else
            w.writeString(std::string(lead.begin(), lead.end()));
        w.write(GetParam().record);
        return frame(w.data());
    }
    void expectUnchanged() {
        EXPECT_EQ(fs::file_size(h.root() / "f"), 10u);
        EXPECT_EQ(fs::status(h.root() / "f").permissions() & fs::perms::mask, fs::perms(0640));
    }

    ServerHarness h;
};

TEST_P(MalformedAttributesTest, SetstatFsetstatMkdirAndOpenAnswerBadMessageAndApplyNothing) {
    ASSERT_EQ(h.version(), GetParam().version);
    const std::string f = "f";
    const Bytes path(f.begin(), f.end());

    Status s = h.sendForStatus(request(fxp::SETSTAT, 7, path, false));
    EXPECT_EQ(s.id, 7u);
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_BAD_MESSAGE) << s.message;
    expectUnchanged();

    const Bytes handle = h.openHandle("f", 0x01 | 0x02);
    s = h.sendForStatus(request(fxp::FSETSTAT, 8, handle, true));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_BAD_MESSAGE) << s.message;
    h.sendForStatus(h.requests().close(h.nextId(), handle));
    expectUnchanged();

    const std::string d = "newdir";
    s = h.sendForStatus(request(fxp::MKDIR, 9, Bytes(d.begin(), d.end()), false));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_BAD_MESSAGE) << s.message;
    EXPECT_FALSE(fs::exists(h.root() / "newdir"));

    // OPEN: the flags (and from version 5 the desired access) come before the record.
    ByteArrayWriter w(64);
    w.write(fxp::OPEN);
    w.writeInt(10);
    w.writeString("created");
    if (h.version() >= 5) w.writeInt(0x2);
    w.writeInt(h.version() >= 5 ? 3 : 0x02 | 0x08);
    w.write(GetParam().record);
    s = h.sendForStatus(frame(w.data()));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_BAD_MESSAGE) << s.message;
    EXPECT_FALSE(fs::exists(h.root() / "created"));

    // The session goes on.
    EXPECT_EQ(replyType(h.sendOne(h.requests().realpath(h.nextId(), "."))), fxp::NAME);
}

INSTANTIATE_TEST_SUITE_P(
    Records, MalformedAttributesTest,
    ::testing::Values(MalformedCase{"v3SizeWithoutBytes", 3, be32(SIZE)},
                      MalformedCase{"v3SizeCutShort", 3, cat({be32(SIZE), be32(0)})},
                      MalformedCase{"v3PermissionsCutShort", 3, cat({be32(PERMISSIONS), Bytes{0, 0}})},
                      MalformedCase{"v3TimesCutShort", 3, cat({be32(ACCESSTIME), be32(1)})},
                      MalformedCase{"v3FlagsCutShort", 3, Bytes{0, 0}},
                      MalformedCase{"v3ExtendedCountHuge", 3, cat({be32(EXTENDED), be32(0x80000000)})},
                      MalformedCase{"v3ExtendedCountPastEnd", 3,
                                    cat({be32(EXTENDED), be32(2), be32(1), Bytes{'a'}, be32(0)})},
                      MalformedCase{"v4TypeMissing", 4, be32(SIZE)},
                      MalformedCase{"v4TimeOutOfRange", 4,
                                    cat({be32(ACCESSTIME | SUBSECOND), REGULAR, be32(0x7FFFFFFF), be32(0xFFFFFFFF),
                                         be32(0xFFFFFFFF)})},
                      MalformedCase{"v6SizeCutShort", 6, cat({be32(SIZE | PERMISSIONS), REGULAR, be32(0)})},
                      MalformedCase{"v6AclPastTheEnd", 6, cat({be32(ACL), REGULAR, be32(1000), be32(0)})},
                      MalformedCase{"v6AclNegativeLength", 6, cat({be32(ACL), REGULAR, be32(0xFFFFFFFF)})},
                      MalformedCase{"v6ExtendedCountHuge", 6, cat({be32(EXTENDED), REGULAR, be32(0x80000000)})}),
    [](const auto& info) { return std::string(info.param.name); });

// A request the server cannot hand to an operation (the queue it would run on refuses it) is
// answered with a failure under its id instead of being left unanswered.
TEST(UnrunnableRequestTest, ARequestThatCannotBeQueuedIsStillAnswered) {
    ServerHarness h;
    platform::ScopedSystemProperty queued("tolvane.additionalSFTPIncomingQueue", "true");
    h.connection().rejectTasks(SftpSubsystem::sftpQueue(), 1);
    auto replies = h.send(h.requests().stat(21, "f"));
    ASSERT_EQ(replies.size(), 1u);
    Status s = parseStatus(replies[0], h.version());
    EXPECT_EQ(s.id, 21u);
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE);
}

}  // namespace
}  // namespace common::sftp::server::test
