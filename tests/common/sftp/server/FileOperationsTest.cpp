// Files over SFTP: OPEN (version 3 flags and the version 5/6 access mask with a disposition),
// READ, WRITE and CLOSE, their limits (open files, packet size, upload quota) and their failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/events/EventCodes.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FileSystemOperation.h"
#include "common/sftp/server/OpenFlags.h"
#include "common/sftp/server/ServerExceptions.h"
#include "platform/Properties.h"

namespace common::sftp::server::test {
namespace {

using common::events::EventCodes;
using common::sftp::SftpStatusException;
using common::util::UnsignedInteger32;

// Checks file opens, reads, writes and closes in two layers. The first part calls the flag
// translation directly, turning a version 5/6 access mask and flags word into version 3 flags or
// an exception. The rest sends whole request packets through a ServerHarness over a temporary
// root, then compares the reply, the file on disk and often the subsystem's own counters. Handles
// from an open reply feed the later reads, writes and closes, so the steps inside a test depend on
// their order. Each test builds its own harness, so no handle or quota carries over from one test
// to the next.
constexpr std::uint32_t READ = OpenFlags::SSH_FXF_READ;
constexpr std::uint32_t WRITE = OpenFlags::SSH_FXF_WRITE;
constexpr std::uint32_t APPEND = OpenFlags::SSH_FXF_APPEND;
constexpr std::uint32_t CREAT = OpenFlags::SSH_FXF_CREAT;
constexpr std::uint32_t TRUNC = OpenFlags::SSH_FXF_TRUNC;
constexpr std::uint32_t EXCL = OpenFlags::SSH_FXF_EXCL;
constexpr std::uint32_t TEXT = OpenFlags::SSH_FXF_TEXT;

// Binary mode keeps the bytes as given, and an existing file is replaced. The stream closes on
// return, so the content is on disk before the next request is sent.
void writeFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Reads from the stream's start to the default-constructed end iterator. A file that cannot be
// opened gives an empty string, so an empty result does not prove that the file exists.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Version 5/6 opens, translated to the flags the file layer opens with.

struct V5Case {
    // Becomes the suffix of the generated test name, so it must be unique in the table and hold
    // only characters GoogleTest accepts there.
    const char* name;
    std::uint32_t access;
    std::uint32_t flags;
    // The complete expected result, compared for equality: a surplus flag fails the case just as a
    // missing one does.
    std::uint32_t v3;
};

// Carries no state; it exists so that the table below can be bound to the test as parameters.
class OpenFlagsFromV5Test : public ::testing::TestWithParam<V5Case> {};

// Calls the translation without a server, so a failure here points at the flag mapping and not at
// the request handling.
TEST_P(OpenFlagsFromV5Test, TranslatesToVersion3Flags) {
    const auto& c = GetParam();
    EXPECT_EQ(OpenFlags::fromV5(UnsignedInteger32(c.access), UnsignedInteger32(c.flags)).longValue(), c.v3);
}

// Each row pairs an access mask with a flags word. AppendAccess, for example, has append access
// alone on an existing file and gives WRITE | APPEND; the same access with CREATE_TRUNCATE gives
// WRITE | CREAT | TRUNC, because append and truncate would contradict each other.
INSTANTIATE_TEST_SUITE_P(
    Dispositions, OpenFlagsFromV5Test,
    ::testing::Values(
        V5Case{"CreateNew", OpenFlags::ACE4_WRITE_DATA, OpenFlags::SSH_FXF_CREATE_NEW, WRITE | CREAT | EXCL},
        V5Case{"CreateTruncate", OpenFlags::ACE4_WRITE_DATA, OpenFlags::SSH_FXF_CREATE_TRUNCATE, WRITE | CREAT | TRUNC},
        V5Case{"OpenExisting", OpenFlags::ACE4_READ_DATA, OpenFlags::SSH_FXF_OPEN_EXISTING, READ},
        V5Case{"OpenOrCreate", OpenFlags::ACE4_READ_DATA | OpenFlags::ACE4_WRITE_DATA,
               OpenFlags::SSH_FXF_OPEN_OR_CREATE, READ | WRITE | CREAT},
        V5Case{"TruncateExisting", OpenFlags::ACE4_WRITE_DATA, OpenFlags::SSH_FXF_TRUNCATE_EXISTING, WRITE | TRUNC},
        // Appending: by the flags word (either form) or by the access mask alone.
        V5Case{"AppendData", OpenFlags::ACE4_WRITE_DATA,
               OpenFlags::SSH_FXF_OPEN_OR_CREATE | OpenFlags::SSH_FXF_APPEND_DATA, WRITE | CREAT | APPEND},
        V5Case{"AppendDataAtomic", OpenFlags::ACE4_WRITE_DATA,
               OpenFlags::SSH_FXF_OPEN_EXISTING | OpenFlags::SSH_FXF_APPEND_DATA_ATOMIC, WRITE | APPEND},
        V5Case{"AppendAccess", OpenFlags::ACE4_APPEND_DATA, OpenFlags::SSH_FXF_OPEN_EXISTING, WRITE | APPEND},
        // The right to append beside the right to write, or on a truncated file, asks for no
        // appending: the open must not fail as append-and-truncate.
        V5Case{"WriteAndAppendAccessTruncate", OpenFlags::ACE4_WRITE_DATA | OpenFlags::ACE4_APPEND_DATA,
               OpenFlags::SSH_FXF_CREATE_TRUNCATE, WRITE | CREAT | TRUNC},
        V5Case{"AppendAccessTruncate", OpenFlags::ACE4_APPEND_DATA, OpenFlags::SSH_FXF_CREATE_TRUNCATE,
               WRITE | CREAT | TRUNC},
        V5Case{"WriteAndAppendAccess", OpenFlags::ACE4_WRITE_DATA | OpenFlags::ACE4_APPEND_DATA,
               OpenFlags::SSH_FXF_OPEN_OR_CREATE, WRITE | CREAT},
        V5Case{"TextMode", OpenFlags::ACE4_READ_DATA, OpenFlags::SSH_FXF_OPEN_EXISTING | OpenFlags::SSH_FXF_TEXT_MODE,
               READ | TEXT},
        // Attribute access bits (READ_ATTRIBUTES 0x80, SYNCHRONIZE 0x100000) open nothing more.
        V5Case{"AttributeAccessOnly", 0x00100080, OpenFlags::SSH_FXF_OPEN_EXISTING, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The disposition sits in the low three bits and the other values are separate bits. 0x402 is
// no-follow together with disposition 2 (open existing), which shows that a valid disposition does
// not rescue a refused bit.
TEST(OpenFlagsTest, LocksNoFollowDeleteOnCloseAndUnknownDispositionsAreRefused) {
    // Read, write and delete locks, no-follow, delete-on-close (draft-13 §8.1.1.3), and
    // dispositions 5..7, which no draft defines.
    for (std::uint32_t flags : {0x40u, 0x80u, 0x100u, 0x400u, 0x800u, 0x402u, 5u, 6u, 7u}) {
        // The access mask is plain read in every round, so the flags word alone must cause the
        // exception.
        EXPECT_THROW(OpenFlags::fromV5(UnsignedInteger32(OpenFlags::ACE4_READ_DATA), UnsignedInteger32(flags)),
                     UnsupportedFileOperationException)
            << std::hex << flags;
    }
}

// ---- The requests, through a subsystem over a temporary root.

Bytes bytes(std::string_view text) {
    return bytesOf(text);
}

// Both paths end at a directory: the one just created, and the root the session starts in. The
// same status and text are expected for both, and the id 7 must come back in the reply.
TEST(FileOperationsTest, OpenRefusesDirectoriesAndTheEmptyNameMeansTheHomeDirectory) {
    ServerHarness h;
    std::filesystem::create_directory(h.root() / "dir");
    for (std::string_view path : {"dir", ""}) {
        Status s = h.sendForStatus(h.requests().open(7, path, READ));
        EXPECT_EQ(s.id, 7u);
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_PERMISSION_DENIED) << path;
        EXPECT_EQ(s.message, "File cannot be opened as it is a Directory") << path;
    }
}

// One session serves all the cases, so a failed open must also leave the session able to answer
// the next one.
TEST(FileOperationsTest, OpenFailuresMapToTheirStatuses) {
    ServerHarness h;
    writeFile(h.root() / "existing", "keep me");
    struct Case {
        const char* path;
        std::uint32_t flags;
        std::int32_t code;
    };
    // The two "missing" rows differ in access but must give the same status: EXCL has a meaning
    // only beside CREAT, so WRITE | EXCL is an ordinary open of a file that is not there.
    for (const Case& c : {Case{"missing", READ, SftpStatusException::SSH_FX_NO_SUCH_FILE},
                          Case{"existing", WRITE | CREAT | EXCL, SftpStatusException::SSH_FX_FAILURE},
                          // EXCL without CREAT creates nothing.
                          Case{"missing", WRITE | EXCL, SftpStatusException::SSH_FX_NO_SUCH_FILE},
                          Case{"../outside", WRITE | CREAT, SftpStatusException::SSH_FX_PERMISSION_DENIED}}) {
        Status s = h.sendForStatus(h.requests().open(3, c.path, c.flags));
        EXPECT_EQ(s.code, c.code) << c.path << " flags " << c.flags << ": " << s.message;
    }
    // Exclusive creation never wrote over the file.
    EXPECT_EQ(readFile(h.root() / "existing"), "keep me");
    // The refused path points one level above the root, so the check looks in the parent
    // directory: an error reply alone would not show that nothing was created there.
    EXPECT_FALSE(std::filesystem::exists(h.root().parent_path() / "outside"));
}

// The file is 11 bytes long after the first write. The second replaces bytes 6 to 10 and leaves
// the length alone, which the later end-of-file offsets rely on.
TEST(FileOperationsTest, ReadsAndWritesAtOffsetsAndTheirEnds) {
    ServerHarness h;
    Bytes handle = h.openHandle("f", READ | WRITE | CREAT | TRUNC);
    EXPECT_EQ(parseStatus(h.sendOne(h.requests().write(h.nextId(), handle, 0, bytes("hello world")))).message,
              "The write completed successfully");
    EXPECT_EQ(h.sendForStatus(h.requests().write(h.nextId(), handle, 6, bytes("WORLD"))).code, 0);

    // Asks for 100 bytes at offset 6 where 5 remain: the reply carries those 5 and is no error.
    EXPECT_EQ(parseData(h.sendOne(h.requests().read(5, handle, 6, 100))).data, bytes("WORLD"));
    // A read that reaches past the end is short; one that starts at or past the end is EOF.
    Data partial = parseData(h.sendOne(h.requests().read(6, handle, 8, 100)));
    EXPECT_EQ(partial.id, 6u);
    EXPECT_EQ(partial.data, bytes("RLD"));
    // Offset 11 is exactly the file's length and the first one with nothing to read; 5000 lies far
    // beyond it. Both must give the EOF status, not an empty data reply.
    for (std::uint64_t offset : {11ull, 5000ull}) {
        Status eof = h.sendForStatus(h.requests().read(9, handle, offset, 10));
        EXPECT_EQ(eof.code, SftpStatusException::SSH_FX_EOF);
        EXPECT_EQ(eof.message, "File is EOF");
    }
    EXPECT_EQ(h.sendForStatus(h.requests().close(10, handle)).message, "The operation completed");
    EXPECT_EQ(readFile(h.root() / "f"), "hello WORLD");
}

// Two handles are open on the same file at once, so the refusals show that the access belongs to
// the handle and not to the path.
TEST(FileOperationsTest, AccessModesAreEnforcedPerHandle) {
    ServerHarness h;
    writeFile(h.root() / "f", "0123456789");
    Bytes readOnly = h.openHandle("f", READ);
    Bytes writeOnly = h.openHandle("f", WRITE);

    Status s = h.sendForStatus(h.requests().write(1, readOnly, 0, bytes("x")));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(s.message, "The file was not opened for writing");
    // The read must be refused even though the file has data at that offset and another handle
    // could read it.
    s = h.sendForStatus(h.requests().read(2, writeOnly, 0, 4));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(s.message, "The file handle was not opened for reading");
    EXPECT_EQ(readFile(h.root() / "f"), "0123456789");
}

// The offsets 0 and 1 both lie inside the existing text. Had they been honoured, "one" would be
// partly overwritten; instead the file grows from 3 to 7 to 13 bytes.
TEST(FileOperationsTest, AppendWritesAtTheEndWhateverTheOffset) {
    ServerHarness h;
    writeFile(h.root() / "log", "one");
    Bytes handle = h.openHandle("log", WRITE | APPEND);
    EXPECT_EQ(h.sendForStatus(h.requests().write(1, handle, 0, bytes("-two"))).code, 0);
    EXPECT_EQ(h.sendForStatus(h.requests().write(2, handle, 1, bytes("-three"))).code, 0);
    EXPECT_EQ(readFile(h.root() / "log"), "one-two-three");
}

// Offset 100 on an empty file would leave a gap if it were used. The result is exactly "abcd", so
// each write went on where the one before it stopped.
TEST(FileOperationsTest, TextModeGoesOnFromThePositionWhateverTheOffset) {
    ServerHarness h;
    Bytes writer = h.openHandle("t", WRITE | CREAT | TEXT);
    EXPECT_EQ(h.sendForStatus(h.requests().write(1, writer, 100, bytes("ab"))).code, 0);
    EXPECT_EQ(h.sendForStatus(h.requests().write(2, writer, 0, bytes("cd"))).code, 0);
    EXPECT_EQ(readFile(h.root() / "t"), "abcd");

    Bytes reader = h.openHandle("t", READ | TEXT);
    // Offset 3 would give "d" if it counted, and the next read at 0 would give "ab" again. The
    // reader starts at the beginning and moves on by the 2 bytes it returned.
    EXPECT_EQ(parseData(h.sendOne(h.requests().read(3, reader, 3, 2))).data, bytes("ab"));
    EXPECT_EQ(parseData(h.sendOne(h.requests().read(4, reader, 0, 2))).data, bytes("cd"));
}

// The file has 200000 bytes, more than one packet can carry, so the cut lengths come from the
// packet limit and not from the end of the file.
TEST(FileOperationsTest, ReadLengthsAreCheckedAndCutToFitThePacketLimit) {
    ServerHarness h;
    writeFile(h.root() / "big", std::string(200000, 'x'));
    Bytes handle = h.openHandle("big", READ);

    // Zero is refused outright, whereas a length above the range is cut down. The upper bound in
    // the message is 131328 less 13 bytes of framing: 4 for the packet length, 1 for the type, 4
    // for the id and 4 for the data length.
    Status zero = h.sendForStatus(h.requests().read(1, handle, 0, 0));
    EXPECT_EQ(zero.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(zero.message, "SFTP READ length 0 is outside the supported range 1..131315");

    // However much is asked for, the reply fits the default limit of 131328 bytes exactly.
    for (std::uint32_t length : {131316u, 0xFFFFFFFFu}) {
        // 131316 is one byte over what fits and 0xFFFFFFFF is the largest value the field can
        // hold. The harness hands back the reply without its 4-byte length prefix, so the prefix
        // is added again before comparing with the limit.
        Bytes reply = h.sendOne(h.requests().read(2, handle, 0, length));
        EXPECT_EQ(reply.size() + 4, 131328u) << length;
        EXPECT_EQ(parseData(reply).data.size(), 131315u);
    }
    // The largest length that fits is served whole, which fixes the boundary from the other side.
    EXPECT_EQ(parseData(h.sendOne(h.requests().read(3, handle, 0, 131315))).data.size(), 131315u);
}

TEST(FileOperationsTest, ReadsAreCutToASmallerContextPacketLimitToo) {
    HarnessOptions options;
    // Holds back the session's start so that the packet limit can be set on the context before
    // start() runs.
    options.deferInit = true;
    ServerHarness h(options);
    h.context().setMaximumPacketLength(1024);
    h.start();
    writeFile(h.root() / "f", std::string(5000, 'y'));
    Bytes handle = h.openHandle("f", READ);
    Bytes reply = h.sendOne(h.requests().read(1, handle, 0, 4096));
    // 1024 less the same 13 bytes of framing leaves 1011 bytes of data, although 4096 were asked
    // for and the file holds 5000.
    EXPECT_EQ(parseData(reply).data.size(), 1024u - 13u);
}

// The packet is built by hand because the false length has to sit inside a frame whose own length
// is correct.
TEST(FileOperationsTest, AWriteLongerThanItsRequestIsRefusedAndWritesNothing) {
    ServerHarness h;
    Bytes handle = h.openHandle("f", WRITE | CREAT);
    // The data field claims 100 bytes; 5 follow.
    common::util::ByteArrayWriter w;
    // The fields follow the WRITE layout: type, id, handle, 64-bit offset, data length, data. Only
    // the data length disagrees with what follows it.
    w.write(fxp::WRITE);
    w.writeInt(4);
    w.writeBinaryString(handle);
    w.writeUINT64(std::int64_t{0});
    w.writeInt(100);
    w.write(bytes("short"));
    Status s = h.sendForStatus(frame(w.data()));
    EXPECT_EQ(s.id, 4u);
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(s.message, "SFTP WRITE length 100 exceeds the remaining request payload of 5");
    // The open created the file, so size 0 shows that not even the 5 bytes that did arrive were
    // written.
    EXPECT_EQ(std::filesystem::file_size(h.root() / "f"), 0u);
}

// The quota is 10 bytes and each of the first two writes carries 10. Had the refused one been
// charged, the second would fail as well.
TEST(FileOperationsTest, TheUploadQuotaCountsOnlyBytesWritten) {
    HarnessOptions options;
    options.configure = [](common::policy::FileSystemPolicyBuilder& b) { b.withConnectionUploadQuota(10); };
    ServerHarness h(options);
    writeFile(h.root() / "ro", "");
    Bytes readOnly = h.openHandle("ro", READ);
    Bytes handle = h.openHandle("f", WRITE | CREAT);

    // A write that fails costs nothing...
    EXPECT_EQ(h.sendForStatus(h.requests().write(1, readOnly, 0, bytes("0123456789"))).code,
              SftpStatusException::SSH_FX_FAILURE);
    // ...so the whole quota is still there, and then it is used up.
    EXPECT_EQ(h.sendForStatus(h.requests().write(2, handle, 0, bytes("0123456789"))).code, 0);
    // One more byte would make 11 of 10. The file stays at its 10 bytes, so the write is refused
    // before it touches the file.
    Status over = h.sendForStatus(h.requests().write(3, handle, 10, bytes("!")));
    EXPECT_EQ(over.code, SftpStatusException::SSH_FX_FAILURE);  // SSH_FX_QUOTA_EXCEEDED is not a version 3 code
    EXPECT_EQ(over.message, "User upload quota exceeded");
    EXPECT_EQ(readFile(h.root() / "f"), "0123456789");
}

// Uses the default limit of 50 in the first block and -1 in the second. Each block has its own
// scope, so the first session and its listener are gone before the second session starts.
TEST(FileOperationsTest, OpenFilesAreLimitedPerSessionUnlessTheLimitIsNegative) {
    {
        ServerHarness h;
        writeFile(h.root() / "f", "x");
        // Must exist before the first open, since the count below includes the events of all 51
        // attempts.
        RecordingListener listener;
        for (int i = 0; i < 50; ++i)
            ASSERT_FALSE(h.openHandle("f", READ).empty()) << i;
        Status s = h.sendForStatus(h.requests().open(51, "f", READ));
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
        EXPECT_EQ(s.message, "Maximum concurrent transfers exceeded for the current context");
        // The refusal is reported as a failed open-init (a download here).
        auto inits = listener.withCode(EventCodes::EVENT_SFTP_FILE_DOWNLOAD_INIT);
        // 50 successful opens and the refused one make 51, and the refusal is the last recorded.
        ASSERT_EQ(inits.size(), 51u);
        EXPECT_FALSE(inits.back().success);
        // The refused attempt must not take a slot, or the count would drift away from the files
        // really open.
        EXPECT_EQ(h.subsystem().openTransfersInContext(), 50u);
    }
    {
        HarnessOptions options;
        options.configure = [](common::policy::FileSystemPolicyBuilder& b) { b.withMaxConcurrentTransfers(-1); };
        ServerHarness h(options);
        writeFile(h.root() / "f", "x");
        for (int i = 0; i < 60; ++i)
            ASSERT_FALSE(h.openHandle("f", READ).empty()) << i;
    }
}

// The same dead handle goes to three kinds of request. All answer with a failure but with
// different texts: CLOSE names the handle, while READ and WRITE each have a fixed message.
TEST(FileOperationsTest, ClosedHandlesAreInvalidForEveryLaterRequest) {
    ServerHarness h;
    Bytes handle = h.openHandle("f", READ | WRITE | CREAT);
    EXPECT_EQ(h.sendForStatus(h.requests().close(1, handle)).code, 0);

    Status again = h.sendForStatus(h.requests().close(2, handle));
    EXPECT_EQ(again.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(again.message, AbstractFileSystem::handleToString(handle) + " is an invalid handle");
    Status read = h.sendForStatus(h.requests().read(3, handle, 0, 10));
    EXPECT_EQ(read.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(read.message, "The handle is invalid 2");
    Status write = h.sendForStatus(h.requests().write(4, handle, 0, bytes("x")));
    EXPECT_EQ(write.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(write.message, "The handle is invalid 3");
    // The second close must not lower the count again; it stays at zero.
    EXPECT_EQ(h.subsystem().openTransfersInContext(), 0u);
}

// Directory handles are closed by the same request as file handles, so a second close must fail
// with the same wording.
TEST(FileOperationsTest, CloseOfADirectoryHandleFreesIt) {
    ServerHarness h;
    std::filesystem::create_directory(h.root() / "d");
    Bytes dir = parseHandle(h.sendOne(h.requests().opendir(1, "d"))).handle;
    EXPECT_EQ(h.sendForStatus(h.requests().close(2, dir)).code, 0);
    Status again = h.sendForStatus(h.requests().close(3, dir));
    EXPECT_EQ(again.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(again.message, AbstractFileSystem::handleToString(dir) + " is an invalid handle");
}

// Each message is cut at a chosen point and framed anew with a correct length, so the packet
// arrives whole and it is the request inside that ends early.
TEST(FileOperationsTest, RequestsCutShortAreAnsweredWithFailure) {
    ServerHarness h;
    Bytes handle = h.openHandle("f", READ | WRITE | CREAT);
    ASSERT_EQ(handle.size(), AbstractFileSystem::HANDLE_LENGTH);
    const Requests& r = h.requests();
    struct Case {
        const char* name;
        Bytes full;
        // Counted from the type byte, without the 4-byte length prefix: 1 byte is the type alone,
        // and 5 bytes are the type and the id.
        std::size_t keep;  // bytes of the message (type included) that are sent
        std::uint32_t id;
    };
    Bytes open = r.open(21, "f", READ);
    Bytes read = r.read(22, handle, 0, 10);
    Bytes write = r.write(23, handle, 0, bytes("data"));
    Bytes close = r.close(24, handle);
    // With fewer than 5 bytes the id is incomplete and the reply carries UNKNOWN_REQUEST_ID; from
    // 5 on it must echo the real id. For the open, 5 + 4 + 1 keeps the type and id, the path's
    // length and the one byte "f". For the write, dropping 6 bytes removes the 4 of "data" and
    // half of the length field.
    for (const Case& c : {Case{"open before its id", open, 3, FileSystemOperation::UNKNOWN_REQUEST_ID},
                          Case{"open before its flags", open, 5 + 4 + 1, 21},
                          Case{"read before its length", read, read.size() - 4 - 2, 22},
                          Case{"write before its data", write, write.size() - 4 - 6, 23},
                          Case{"close before its id", close, 1, FileSystemOperation::UNKNOWN_REQUEST_ID},
                          Case{"close inside its handle", close, 5 + 4 + 3, 24}}) {
        // Skips the old length prefix and keeps the first bytes of the message; frame() then adds
        // a prefix that matches the shorter content.
        Bytes message(c.full.begin() + 4, c.full.begin() + 4 + static_cast<std::ptrdiff_t>(c.keep));
        auto replies = h.send(frame(message));
        ASSERT_EQ(replies.size(), 1u) << c.name;
        Status s = parseStatus(replies[0]);
        EXPECT_EQ(s.id, c.id) << c.name;
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE) << c.name;
    }
    // The handle was never closed by the cut-off close, and still works.
    EXPECT_EQ(h.sendForStatus(r.write(30, handle, 0, bytes("ok"))).code, 0);
}

// The steps build on each other: "new" is created, refused a second time, appended to and read
// back, while "old" is there for the truncation.
TEST(FileOperationsTest, Version6OpensCreateTruncateAndAppend) {
    HarnessOptions options;
    options.clientVersion = 6;
    options.configure = [](common::policy::FileSystemPolicyBuilder& b) { b.withSftpVersion(6); };
    ServerHarness h(options);
    ASSERT_EQ(h.version(), 6);
    const Requests& r = h.requests();
    writeFile(h.root() / "old", "previous content");

    // Returns the raw reply, because some callers expect a handle and others a status.
    auto open = [&](std::string_view path, std::uint32_t access, std::uint32_t flags) {
        return h.sendOne(r.openV5(h.nextId(), path, access, flags));
    };
    // CREATE_NEW makes the file and refuses one that exists.
    Bytes created = parseHandle(open("new", OpenFlags::ACE4_WRITE_DATA, OpenFlags::SSH_FXF_CREATE_NEW)).handle;
    EXPECT_EQ(h.sendForStatus(r.write(1, created, 0, bytes("fresh"))).code, 0);
    EXPECT_EQ(parseStatus(open("new", OpenFlags::ACE4_WRITE_DATA, OpenFlags::SSH_FXF_CREATE_NEW), 6).code,
              SftpStatusException::SSH_FX_FAILURE);
    // OPEN_EXISTING and TRUNCATE_EXISTING need the file.
    EXPECT_EQ(parseStatus(open("none", OpenFlags::ACE4_READ_DATA, OpenFlags::SSH_FXF_OPEN_EXISTING), 6).code,
              SftpStatusException::SSH_FX_NO_SUCH_FILE);
    // Nothing is written through this handle, so the size of 0 below shows that the open itself
    // emptied the file.
    Bytes truncated = parseHandle(open("old", OpenFlags::ACE4_WRITE_DATA, OpenFlags::SSH_FXF_TRUNCATE_EXISTING)).handle;
    EXPECT_EQ(h.sendForStatus(r.close(2, truncated)).code, 0);
    EXPECT_EQ(std::filesystem::file_size(h.root() / "old"), 0u);
    // Appending by the access mask goes to the end whatever the offset.
    Bytes appender = parseHandle(open("new", OpenFlags::ACE4_APPEND_DATA,
                                      OpenFlags::SSH_FXF_OPEN_EXISTING | OpenFlags::SSH_FXF_APPEND_DATA))
                         .handle;
    // Offset 0 would overwrite "fresh"; the append handle puts the text behind it instead, giving
    // "fresh+more".
    EXPECT_EQ(h.sendForStatus(r.write(3, appender, 0, bytes("+more"))).code, 0);
    Bytes reader = parseHandle(open("new", OpenFlags::ACE4_READ_DATA, OpenFlags::SSH_FXF_OPEN_EXISTING)).handle;
    EXPECT_EQ(parseData(h.sendOne(r.read(4, reader, 0, 100))).data, bytes("fresh+more"));
    // A lock the file layer cannot take is refused, not silently dropped.
    Status locked = parseStatus(open("new", OpenFlags::ACE4_READ_DATA, OpenFlags::SSH_FXF_OPEN_EXISTING | 0x40), 6);
    // The file exists and could be opened for reading, so the lock bit 0x40 is the sole reason for
    // this refusal.
    EXPECT_EQ(locked.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED);
}

// The client cannot close a handle it did not receive, so the server has to give up the file and
// its transfer slot by itself.
TEST(FileOperationsTest, AnOpenWhoseHandleCannotBeSentLeavesNothingOpen) {
    ServerHarness h;
    writeFile(h.root() / "f", "x");
    h.channel().failSends(true);
    // The call waits 200 ms for a reply that must not come, so the empty result is the expected
    // one.
    EXPECT_TRUE(h.send(h.requests().open(1, "f", READ), 1, std::chrono::milliseconds(200)).empty());
    // Waits for the channel to close before looking at the counters, because the clean-up runs
    // with the close and checking earlier could still find the file open.
    EXPECT_TRUE(h.channel().waitForClose());
    EXPECT_EQ(h.subsystem().openTransfersInContext(), 0u);
    // The file system may already be gone after the close, in which case there are no keys to
    // check.
    if (auto fs = h.subsystem().getFileSystem()) {
        EXPECT_TRUE(fs->openFileKeys().empty());
    }
}

// The counters follow the bytes really moved: 4 read and 3 written, whatever length a request
// asked for.
TEST(FileOperationsTest, TransferRecordsCountWhatWasSent) {
    ServerHarness h;
    writeFile(h.root() / "f", "0123456789");
    RecordingListener listener;
    Bytes handle = h.openHandle("f", READ | WRITE);
    ASSERT_EQ(parseData(h.sendOne(h.requests().read(1, handle, 0, 4))).data.size(), 4u);
    ASSERT_EQ(h.sendForStatus(h.requests().write(2, handle, 10, bytes("abc"))).code, 0);
    // Records are looked up by the handle's text form, not by its raw bytes.
    auto record = h.subsystem().fileRecord(AbstractFileSystem::handleToString(handle));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->bytesRead.load(), 4);
    EXPECT_EQ(record->bytesWritten.load(), 3);
    EXPECT_TRUE(record->existed);
    EXPECT_FALSE(record->failed.load());

    // A failed read marks the record failed; reaching the end does not.
    ASSERT_EQ(h.sendForStatus(h.requests().read(3, handle, 100, 4)).code, SftpStatusException::SSH_FX_EOF);
    // The EOF read comes first, while the mark is still unset; after the refused read below, this
    // check could not tell the two apart.
    EXPECT_FALSE(record->failed.load());
    ASSERT_EQ(h.sendForStatus(h.requests().read(4, handle, 0, 0)).code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_TRUE(record->failed.load());
}

// Runs a short open, write, read, refused read and close in queued mode, expecting the same
// answers as without the queue.
TEST(FileOperationsTest, TheQueuedModeAnswersTheSameWay) {
    // Set before the harness is built so that the session starts with it, and declared first so
    // that it outlives the session.
    platform::ScopedSystemProperty queued("tolvane.additionalSFTPIncomingQueue", "true");
    ServerHarness h;
    Bytes handle = h.openHandle("q", READ | WRITE | CREAT);
    EXPECT_EQ(h.sendForStatus(h.requests().write(1, handle, 0, bytes("queued"))).code, 0);
    EXPECT_EQ(parseData(h.sendOne(h.requests().read(2, handle, 0, 100))).data, bytes("queued"));
    EXPECT_EQ(h.sendForStatus(h.requests().read(3, handle, 0, 0)).code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(h.sendForStatus(h.requests().close(4, handle)).code, 0);
    // Each operation that entered the queue must be taken off the books again, the refused read
    // included; a count left behind would add up over a long session.
    EXPECT_EQ(h.subsystem().queuedOperations().load(), 0);
    EXPECT_EQ(h.subsystem().queuedBytes().load(), 0);
}

// Throws the same refusal from three points of a file's life: before the open, after the open, and
// at the close. What must be cleaned up differs at each.
TEST(FileOperationsTest, VetoesAnswerWithTheirStatusAndLeaveNothingOpen) {
    ServerHarness h;
    writeFile(h.root() / "f", "data");
    RecordingListener listener;
    const common::sftp::SftpStatusEventException refusal(SftpStatusException::SSH_FX_PERMISSION_DENIED, "not you");
    // Installs a veto for one event code. The code and the refusal are captured by value because
    // the listener keeps the callback after this lambda has returned.
    auto vetoOn = [&](std::int32_t code) {
        listener.setVeto([code, refusal](const common::events::Event& e) {
            if (e.getCode() == code) throw refusal;
        });
    };
    auto fs = h.subsystem().getFileSystem();
    ASSERT_NE(fs, nullptr);

    // Refused before the open: nothing is created.
    vetoOn(EventCodes::EVENT_SFTP_FILE_UPLOAD_INIT);
    Status s = h.sendForStatus(h.requests().open(1, "new", WRITE | CREAT));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(s.message, refusal.what());
    EXPECT_FALSE(std::filesystem::exists(h.root() / "new"));

    // Refused once the file is open: it is closed and forgotten again.
    vetoOn(EventCodes::EVENT_SFTP_FILE_DOWNLOAD_STARTED);
    // By now the file has been opened, so the refusal has to undo it: both the open-file keys and
    // the transfer count must be back to nothing.
    s = h.sendForStatus(h.requests().open(2, "f", READ));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_TRUE(fs->openFileKeys().empty());
    EXPECT_EQ(h.subsystem().openTransfersInContext(), 0u);

    // A refused close is answered with the refusal, and the handle is gone all the same.
    listener.setVeto({});
    // The veto was cleared just above because the one on the started event would refuse this open
    // too.
    Bytes handle = h.openHandle("f", READ);
    vetoOn(EventCodes::EVENT_SFTP_FILE_DOWNLOAD_COMPLETE);
    s = h.sendForStatus(h.requests().close(3, handle));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(s.message, refusal.what());
    listener.setVeto({});
    // The answer is the one an already closed handle gets, so a client told that its close was
    // refused cannot go on using or closing the handle.
    EXPECT_EQ(h.sendForStatus(h.requests().read(4, handle, 0, 4)).message, "The handle is invalid 2");
}

}  // namespace
}  // namespace common::sftp::server::test

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;

// Version 3 open flags as the protocol defines them: CREAT makes the file whatever the access,
// EXCL makes nothing without CREAT, and a version 6 CREATE_TRUNCATE asking for every right
// truncates.
TEST(OpenFlagsRequestTest, CreationFollowsTheFlagsNotTheAccess) {
    // The flags are written as numbers here, so these checks do not depend on the constants the
    // server uses: 0x01 is read, 0x02 write, 0x08 create and 0x20 exclusive.
    ServerHarness h;
    Requests& r = h.requests();
    // Reduces an open to one number: 0 for a handle, otherwise the status code. A handle is closed
    // at once, so no case leaves a file open for the next.
    auto openStatus = [&](std::string_view path, std::uint32_t pflags) {
        Bytes reply = h.sendOne(r.open(h.nextId(), path, pflags));
        if (replyType(reply) == fxp::HANDLE) {
            h.sendOne(r.close(h.nextId(), parseHandle(reply).handle));
            return 0;
        }
        return parseStatus(reply, h.version()).code;
    };
    EXPECT_EQ(openStatus("read-created", 0x01 | 0x08), 0);
    EXPECT_TRUE(fs::is_regular_file(h.root() / "read-created"));
    EXPECT_EQ(openStatus("excl-only", 0x02 | 0x20), SftpStatusException::SSH_FX_NO_SUCH_FILE);
    EXPECT_FALSE(fs::exists(h.root() / "excl-only"));
    // Relies on the first case having created this file; create with exclusive then has to fail.
    EXPECT_EQ(openStatus("read-created", 0x02 | 0x08 | 0x20), SftpStatusException::SSH_FX_FAILURE);  // exists
}

// Asks for read, write and append access together. Append access must not turn into append mode
// here, since that would clash with the truncation.
TEST(OpenFlagsRequestTest, Version6CreateTruncateWithEveryRightTruncates) {
    ServerHarness h(HarnessOptions{.clientVersion = 6, .configure = [](auto& b) { b.withSftpVersion(6); }});
    std::ofstream(h.root() / "f") << "old content";
    Bytes reply =
        h.sendOne(h.requests().openV5(h.nextId(), "f", OpenFlags::ACE4_WRITE_DATA | OpenFlags::ACE4_APPEND_DATA | 0x1,
                                      OpenFlags::SSH_FXF_CREATE_TRUNCATE));
    ASSERT_EQ(replyType(reply), fxp::HANDLE) << parseStatus(reply, h.version()).message;
    Bytes handle = parseHandle(reply).handle;
    EXPECT_EQ(h.sendForStatus(h.requests().write(h.nextId(), handle, 0, bytesOf("new"))).code, 0);
    EXPECT_EQ(h.sendForStatus(h.requests().close(h.nextId(), handle)).code, 0);
    // "old content" is 11 bytes long. Writing "new" over it without truncating would leave 11 and
    // appending would give 14, so 3 shows that the old content was dropped first.
    EXPECT_EQ(fs::file_size(h.root() / "f"), 3u);
}

}  // namespace
}  // namespace common::sftp::server::test
