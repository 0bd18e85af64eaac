// Requests a careless or hostile client may send: every request cut at every byte, handles the
// server never gave out, lengths that claim far more than the request holds, and thousands of
// handles never closed. Each request gets exactly one reply, the session goes on, and nothing
// grows without bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/FileSystemOperation.h"
#include "common/util/ByteArrayWriter.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;
using common::util::ByteArrayWriter;

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// The id of any reply (every reply but VERSION carries it first).
std::uint32_t replyId(const Bytes& reply) {
    return reply.size() >= 5 ? common::util::ByteArrayReader::readInt(reply, 1) : 0;
}

SftpFileAttributes modeAttributes(int version) {
    return SftpFileAttributesBuilder()
        .asVersion(version)
        .withPermissions(common::sftp::PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(0644).build())
        .build();
}

class HostileRequestsTest : public ::testing::TestWithParam<int> {
protected:
    HostileRequestsTest()
        : h(HarnessOptions{.clientVersion = static_cast<std::uint32_t>(GetParam()),
                           .configure = [](auto& b) { b.withSftpVersion(6); }}) {
        fs::create_directories(h.root() / "d");
        fs::create_directories(h.root() / "empty");
        writeFile(h.root() / "f", std::string(100, 'x'));
        writeFile(h.root() / "victim", "victim");
        writeFile(h.root() / "ren-a", "a");
        fs::create_symlink("f", h.root() / "link");
    }

    // The session still answers.
    void expectAlive() {
        Bytes reply = h.sendOne(h.requests().realpath(h.nextId(), "."));
        EXPECT_EQ(replyType(reply), fxp::NAME);
        EXPECT_EQ(h.channel().getState(), common::ssh::Channel::State::OPEN);
    }

    Bytes handleOf(const Bytes& request) {
        Bytes reply = h.sendOne(request);
        if (replyType(reply) != fxp::HANDLE) {
            ADD_FAILURE() << "no handle: " << parseStatus(reply, h.version()).message;
            return {};
        }
        return parseHandle(reply).handle;
    }
    Bytes openForReading(std::string_view path) {
        Requests& r = h.requests();
        return handleOf(h.version() >= 5 ? r.openV5(h.nextId(), path, 0x1, 2) : r.open(h.nextId(), path, 0x01));
    }
    Bytes openForWriting(std::string_view path) {
        Requests& r = h.requests();
        return handleOf(h.version() >= 5 ? r.openV5(h.nextId(), path, 0x2, 3) : r.open(h.nextId(), path, 0x02 | 0x08));
    }

    ServerHarness h;
};

TEST_P(HostileRequestsTest, EveryCutOfEveryRequestGetsExactlyOneReply) {
    ASSERT_EQ(h.version(), GetParam());
    Requests& r = h.requests();
    const Bytes file = openForReading("f");
    const Bytes written = openForWriting("w");
    const Bytes dir = handleOf(r.opendir(h.nextId(), "d"));
    const SftpFileAttributes attrs = modeAttributes(h.version());
    constexpr std::uint32_t ID = 0x01020304;

    struct Kind {
        const char* name;
        Bytes request;
    };
    std::vector<Kind> kinds = {
        {"OPEN", h.version() >= 5 ? r.openV5(ID, "new", 0x2, 3, attrs) : r.open(ID, "new", 0x02 | 0x08, attrs)},
        {"CLOSE", r.close(ID, file)},
        {"READ", r.read(ID, file, 0, 10)},
        {"WRITE", r.write(ID, written, 0, bytesOf("abc"))},
        {"LSTAT", r.lstat(ID, "link")},
        {"FSTAT", r.fstat(ID, file)},
        {"SETSTAT", r.setstat(ID, "f", attrs)},
        {"FSETSTAT", r.fsetstat(ID, written, attrs)},
        {"OPENDIR", r.opendir(ID, "d")},
        {"READDIR", r.readdir(ID, dir)},
        {"REMOVE", r.remove(ID, "victim")},
        {"MKDIR", r.mkdir(ID, "newdir", attrs)},
        {"RMDIR", r.rmdir(ID, "empty")},
        {"REALPATH", r.realpath(ID, "d")},
        {"STAT", r.stat(ID, "f")},
        {"RENAME", r.rename(ID, "ren-a", "ren-b")},
        {"READLINK", r.readlink(ID, "link")},
        {"SYMLINK", r.symlink(ID, "f", "newlink")},
        {"EXTENDED", r.extended(ID, "nothing@example.com", bytesOf("data"))},
        {"UNKNOWN", r.withId(99, ID, bytesOf("data"))},
    };
    for (const Kind& kind : kinds) {
        const Bytes body(kind.request.begin() + 4, kind.request.end());
        // From the type byte alone to one byte short of the whole request.
        for (std::size_t length = 1; length < body.size(); ++length) {
            auto replies = h.send(frame(std::span(body).first(length)));
            ASSERT_EQ(replies.size(), 1u) << kind.name << " cut at " << length;
            const Bytes& reply = replies.front();
            if (length < 5) {
                ASSERT_EQ(replyType(reply), fxp::STATUS) << kind.name << " cut at " << length;
                EXPECT_EQ(replyId(reply), FileSystemOperation::UNKNOWN_REQUEST_ID) << kind.name << " cut at " << length;
                // A type the server does not know is unsupported however little of it came.
                EXPECT_EQ(parseStatus(reply, h.version()).code, kind.request[4] == 99
                                                                    ? SftpStatusException::SSH_FX_OP_UNSUPPORTED
                                                                    : SftpStatusException::SSH_FX_FAILURE)
                    << kind.name << " cut at " << length;
            } else {
                EXPECT_EQ(replyId(reply), ID) << kind.name << " cut at " << length;
            }
            // A cut that still makes a whole request (trailing fields are optional) may succeed.
            if (replyType(reply) == fxp::HANDLE) h.sendOne(r.close(h.nextId(), parseHandle(reply).handle));
        }
        expectAlive();
    }
    EXPECT_EQ(h.channel().pendingBytes(), 0u);
}

TEST_P(HostileRequestsTest, HandlesNeverGivenOutAreRefused) {
    Requests& r = h.requests();
    const Bytes file = openForReading("f");
    Bytes unknown = bytesOf("00000000-0000-4000-8000-000000000000");
    Bytes shorter(file.begin(), file.end() - 1);
    Bytes longer = file;
    longer.push_back('x');
    const SftpFileAttributes attrs = modeAttributes(h.version());
    for (const Bytes* handle : {&unknown, &shorter, &longer}) {
        std::vector<std::pair<const char*, Bytes>> requests = {
            {"READ", r.read(h.nextId(), *handle, 0, 10)}, {"WRITE", r.write(h.nextId(), *handle, 0, bytesOf("abc"))},
            {"FSTAT", r.fstat(h.nextId(), *handle)},      {"FSETSTAT", r.fsetstat(h.nextId(), *handle, attrs)},
            {"READDIR", r.readdir(h.nextId(), *handle)},  {"CLOSE", r.close(h.nextId(), *handle)},
        };
        for (const auto& [name, request] : requests) {
            Status s = h.sendForStatus(request);
            EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE) << name << " with " << handle->size() << " bytes";
            EXPECT_FALSE(s.message.empty()) << name;
        }
    }
    // The real handle still works.
    EXPECT_EQ(replyType(h.sendOne(r.read(h.nextId(), file, 0, 10))), fxp::DATA);
}

TEST_P(HostileRequestsTest, LengthsThatClaimMoreThanTheRequestHolds) {
    Requests& r = h.requests();
    const Bytes file = openForReading("f");

    // A read of 4 GiB answers what there is, within one packet; then the end of the file.
    Data data = parseData(h.sendOne(r.read(h.nextId(), file, 0, 0xFFFFFFFF)));
    EXPECT_EQ(data.data.size(), 100u);
    EXPECT_EQ(h.sendForStatus(r.read(h.nextId(), file, 100, 0xFFFFFFFF)).code, SftpStatusException::SSH_FX_EOF);
    writeFile(h.root() / "big", std::string(300000, 'b'));
    const Bytes big = openForReading("big");
    Data bigData = parseData(h.sendOne(r.read(h.nextId(), big, 0, 0xFFFFFFFF)));
    EXPECT_GT(bigData.data.size(), 0u);
    EXPECT_LE(bigData.data.size() + 13, static_cast<std::size_t>(h.subsystem().maximumSftpPacketSize()));

    auto withId = [&](std::uint8_t type, const std::function<void(ByteArrayWriter&)>& fill) {
        ByteArrayWriter w;
        w.write(type);
        w.writeInt(h.nextId());
        fill(w);
        return frame(w.data());
    };
    // Write data claiming 2 GiB with 10 bytes behind it: refused, the file untouched.
    const Bytes written = openForWriting("w");
    Status write = h.sendForStatus(withId(fxp::WRITE, [&](ByteArrayWriter& w) {
        w.writeBinaryString(written);
        w.writeUINT64(0);
        w.writeInt(0x7FFFFFFF);
        w.write(bytesOf("0123456789"));
    }));
    EXPECT_EQ(write.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(fs::file_size(h.root() / "w"), 0u);

    // Path strings claiming nearly 4 GiB.
    for (std::uint8_t type : {fxp::OPEN, fxp::STAT, fxp::LSTAT, fxp::OPENDIR, fxp::REMOVE, fxp::MKDIR, fxp::RMDIR,
                              fxp::REALPATH, fxp::RENAME, fxp::READLINK, fxp::SYMLINK, fxp::SETSTAT}) {
        Status s = h.sendForStatus(withId(type, [](ByteArrayWriter& w) {
            w.writeInt(0xFFFFFFF0);
            w.write(bytesOf("f"));
        }));
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE) << int(type);
    }

    // Attribute records whose counts and strings claim far more than follows.
    std::vector<std::pair<const char*, std::function<void(ByteArrayWriter&)>>> records = {
        {"extended count", [&](ByteArrayWriter& w) {
             w.writeInt(SftpFileAttributes::SSH_FILEXFER_ATTR_EXTENDED);
             if (h.version() >= 4) w.write(static_cast<std::uint8_t>(SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR));
             w.writeInt(0x7FFFFFFF);
         }}};
    if (h.version() >= 4) {
        records.push_back({"owner of 2 GiB", [](ByteArrayWriter& w) {
                               w.writeInt(SftpFileAttributes::SSH_FILEXFER_ATTR_OWNERGROUP);
                               w.write(static_cast<std::uint8_t>(SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR));
                               w.writeInt(0x80000000);
                               w.write(bytesOf("root"));
                           }});
        records.push_back({"acl of 4 GiB", [](ByteArrayWriter& w) {
                               w.writeInt(SftpFileAttributes::SSH_FILEXFER_ATTR_ACL);
                               w.write(static_cast<std::uint8_t>(SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR));
                               w.writeInt(0xFFFFFFF0);
                               w.writeInt(0xFFFFFFF0);
                           }});
    }
    for (const auto& [name, record] : records) {
        Bytes reply = h.sendOne(withId(fxp::SETSTAT, [&](ByteArrayWriter& w) {
            w.writeString("f");
            record(w);
        }));
        // The record's reader skips what cannot be there; either way one status answers.
        EXPECT_EQ(replyType(reply), fxp::STATUS) << name;
    }
    expectAlive();
}

// Resident memory in bytes, from /proc/self/statm (pages of 4 KiB).
std::int64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0;
    std::int64_t resident = 0;
    statm >> size >> resident;
    return resident * 4096;
}

TEST_P(HostileRequestsTest, ThousandsOfHandlesNeverClosedStayBounded) {
    constexpr int OPENS = 10000;
    const std::int64_t residentBefore = residentBytes();
    constexpr std::size_t BATCH = 100;
    Requests& r = h.requests();
    auto countReplies = [&](const std::function<Bytes()>& make) {
        std::map<std::pair<int, std::int32_t>, int> kinds;  // (type, status code or -1) → count
        for (int sent = 0; sent < OPENS; sent += static_cast<int>(BATCH)) {
            Bytes batch;
            for (std::size_t i = 0; i < BATCH; ++i) {
                Bytes one = make();
                batch.insert(batch.end(), one.begin(), one.end());
            }
            for (const Bytes& reply : h.send(batch, BATCH)) {
                int type = replyType(reply);
                kinds[{type, type == fxp::STATUS ? parseStatus(reply, h.version()).code : -1}]++;
            }
        }
        return kinds;
    };
    auto files = countReplies(
        [&] { return h.version() >= 5 ? r.openV5(h.nextId(), "f", 0x1, 2) : r.open(h.nextId(), "f", 0x01); });
    EXPECT_EQ((files[{fxp::HANDLE, -1}]), 50);
    EXPECT_EQ((files[{fxp::STATUS, SftpStatusException::SSH_FX_PERMISSION_DENIED}]), OPENS - 50);

    auto directories = countReplies([&] { return r.opendir(h.nextId(), "d"); });
    EXPECT_EQ((directories[{fxp::HANDLE, -1}]), 50);
    // SSH_FX_QUOTA_EXCEEDED from version 5; before, the general failure.
    const std::int32_t refusal =
        h.version() >= 5 ? SftpStatusException::SSH_FX_QUOTA_EXCEEDED : SftpStatusException::SSH_FX_FAILURE;
    EXPECT_EQ((directories[{fxp::STATUS, refusal}]), OPENS - 50);
    EXPECT_EQ(h.subsystem().directoryRecordCount(), 50u);
    expectAlive();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory in quarantine, so the figure means something only without them.
    EXPECT_LT(residentBytes() - residentBefore, 64 * 1024 * 1024);
#else
    (void)residentBefore;
#endif
}

INSTANTIATE_TEST_SUITE_P(Versions, HostileRequestsTest, ::testing::Values(3, 4, 6), [](const auto& info) {
    // Appended: "V" + a temporary trips g++ 12's -Wrestrict false positive at -O2.
    std::string name = "V";
    name += std::to_string(info.param);
    return name;
});

// Without a limit on open files the host's own limit answers; nothing breaks.
TEST(HostileRequestsUnlimitedTest, WithoutATransferLimitTheHostsLimitAnswers) {
    ServerHarness h(HarnessOptions{.configure = [](auto& b) { b.withMaxConcurrentTransfers(-1); }});
    writeFile(h.root() / "f", "f");
    Requests& r = h.requests();
    int handles = 0;
    int failures = 0;
    for (int sent = 0; sent < 10000; sent += 100) {
        Bytes batch;
        for (int i = 0; i < 100; ++i) {
            Bytes one = r.open(h.nextId(), "f", 0x01);
            batch.insert(batch.end(), one.begin(), one.end());
        }
        for (const Bytes& reply : h.send(batch, 100)) {
            if (replyType(reply) == fxp::HANDLE)
                ++handles;
            else if (parseStatus(reply).code == SftpStatusException::SSH_FX_FAILURE)
                ++failures;
        }
    }
    EXPECT_EQ(handles + failures, 10000);
    EXPECT_GT(handles, 50);
    EXPECT_EQ(h.channel().getState(), common::ssh::Channel::State::OPEN);
}

// A frame longer than the largest packet is not a request: the stream cannot be trusted after
// it, so no status answers it and the connection is asked to go.
TEST(HostileRequestsFramingTest, AFrameLongerThanThePacketLimitIsNotAnswered) {
    ServerHarness h;
    auto replies = h.send(rawFrame(0x7FFFFFF0, bytesOf("\x10\x00\x00\x00\x01")), 1, std::chrono::milliseconds(300));
    EXPECT_TRUE(replies.empty());
    // The disconnect is queued, so it may come after the (missing) reply.
    EXPECT_TRUE(h.connection().awaitDisconnect(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace common::sftp::server::test
