// "copy-data" and "copy-file" on the wire: the fields each reads, the limit on the copy-data
// length, and the status each failure is answered with.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/ExtensionTestSupport.h"
#include "support/SshdPeer.h"

namespace common::sftp::extensions::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;
using common::sftp::server::test::bytePattern;
using common::sftp::server::test::parseStatus;

// Open flags, one bit each, to be joined with |: WRITE | CREATE | TRUNCATE is 0x1A.
constexpr std::uint32_t READ = 0x01, WRITE = 0x02, CREATE = 0x08, TRUNCATE = 0x10;

void writeFile(const fs::path& path, const std::string& content) {
    test_support::writeTextFile(path, content);
}
std::string readFile(const fs::path& path) {
    return test_support::readTextFile(path);
}

// gtest builds a new fixture for each test, so each one gets its own server and its own "src", and
// files left behind by one test can't affect another.
class CopyExtensionsTest : public ::testing::Test {
protected:
    // The members are constructed before SetUp runs, so the server's root and the content are both
    // ready here.
    void SetUp() override {
        writeFile(h.root() / "src", content);
        fs::create_directories(h.root() / "dir");
    }

    // Sends one copy-data request and returns the parsed status. The fields go out in wire order:
    // read handle, read offset, length, write handle, write offset. A length of 0 asks for
    // everything up to the end of the source.
    Status copyData(const Bytes& read, std::uint64_t readOffset, std::uint64_t length, const Bytes& write,
                    std::uint64_t writeOffset) {
        // Taken before sending so that the reply can be checked to carry the same id.
        std::uint32_t id = h.nextId();
        Status status = parseStatus(sendExtended(h, id, COPY_DATA, [&](auto& w) {
            w.writeBinaryString(read);
            w.writeUINT64(common::util::UnsignedInteger64::fromUint64(readOffset));
            w.writeUINT64(common::util::UnsignedInteger64::fromUint64(length));
            w.writeBinaryString(write);
            w.writeUINT64(common::util::UnsignedInteger64::fromUint64(writeOffset));
        }));
        EXPECT_EQ(status.id, id);
        return status;
    }

    // Sends one copy-file request. With nullopt the overwrite byte is left out altogether and the
    // payload ends after the destination, which is a different request from sending a 0.
    Status copyFile(const std::string& source, const std::string& destination, std::optional<std::uint8_t> overwrite) {
        return parseStatus(sendExtended(h, h.nextId(), COPY_FILE, [&](auto& w) {
            w.writeString(source);
            w.writeString(destination);
            if (overwrite) w.write(*overwrite);
        }));
    }

    ServerHarness h{withExtensions()};
    const std::string content = bytePattern(100000);
};

// One copy-data request and the part of the source that should arrive. The two are kept apart
// because the server clips the range at the end of the file: offset 99000 with length 5000 in a
// file of 100000 bytes yields 1000.
struct RangeCase {
    const char* name;
    std::uint64_t readOffset;
    std::uint64_t length;
    std::uint64_t writeOffset;
    std::size_t from;   // of the source
    std::size_t count;  // bytes expected at writeOffset
};

// TEST_P needs a fixture that also supplies a parameter; the second base adds that to the ordinary
// fixture.
class CopyDataRangeTest : public CopyExtensionsTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(CopyDataRangeTest, CopiesTheRangeAsked) {
    const auto& c = GetParam();
    Bytes in = h.openHandle("src", READ);
    Bytes out = h.openHandle("dst", WRITE | CREATE | TRUNCATE);
    Status status = copyData(in, c.readOffset, c.length, out, c.writeOffset);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK) << status.message;
    EXPECT_EQ(status.message, "The copy-data operation completed.");
    // Bytes in front of writeOffset were never written and read back as zeros: "beyond_the_end"
    // expects three zero bytes and then 1000 from the source. In "offset_past_the_end" the
    // expected start is 0 and not 200000, since substr throws when its start lies beyond the
    // string.
    std::string expected = std::string(c.writeOffset, '\0') + content.substr(c.from, c.count);
    EXPECT_EQ(readFile(h.root() / "dst"), expected);
}

// 268435456 is the largest length accepted. The limit applies to the length in the request, so
// "at_the_limit" passes and copies just the 100000 bytes there are.
INSTANTIATE_TEST_SUITE_P(Ranges, CopyDataRangeTest,
                         ::testing::Values(RangeCase{"one_byte", 5, 1, 0, 5, 1},
                                           RangeCase{"two_chunks", 0, 65526, 0, 0, 65526},
                                           RangeCase{"beyond_the_end", 99000, 5000, 3, 99000, 1000},
                                           RangeCase{"zero_means_to_the_end", 10, 0, 0, 10, 99990},
                                           RangeCase{"at_the_limit", 0, 268435456, 0, 0, 100000},
                                           RangeCase{"offset_past_the_end", 200000, 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// What OpenSSH's `cp` does: a new file written only by copy-data. Its close must not take it for
// an empty upload, which the default policy removes.
TEST_F(CopyExtensionsTest, FileWrittenOnlyByCopyDataSurvivesItsClose) {
    // If the policy allowed empty uploads, the file would survive for that reason and the test
    // would prove nothing.
    ASSERT_FALSE(h.policy().isAllowZeroLengthFileUpload());
    Bytes in = h.openHandle("src", READ);
    Bytes out = h.openHandle("copy", WRITE | CREATE | TRUNCATE);
    ASSERT_EQ(copyData(in, 0, 0, out, 0).code, SftpStatusException::SSH_FX_OK);
    // The written file is closed first, and its content is compared after both closes, since the
    // close is the step that could remove it.
    for (const Bytes& handle : {out, in}) {
        Status closed = h.sendForStatus(h.requests().close(h.nextId(), handle));
        EXPECT_EQ(closed.code, SftpStatusException::SSH_FX_OK) << closed.message;
    }
    EXPECT_EQ(readFile(h.root() / "copy"), content);
}

// Source and target are the same open file, and length 0 means "to the end" while the writes move
// that end. A copy that kept looking for the current end would chase its own output without
// stopping. Exactly one extra copy is expected, 200000 bytes in all.
TEST_F(CopyExtensionsTest, CopyDataOntoItsOwnFileAtTheEndFinishes) {
    Bytes both = h.openHandle("src", READ | WRITE);
    Status status = copyData(both, 0, 0, both, content.size());
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK) << status.message;
    EXPECT_EQ(readFile(h.root() / "src"), content + content);
}

TEST_F(CopyExtensionsTest, CopyDataRefusalsNameTheirCause) {
    Bytes in = h.openHandle("src", READ);
    Bytes out = h.openHandle("dst", WRITE | CREATE | TRUNCATE);
    struct Case {
        const char* name;
        Bytes read;
        std::uint64_t length;
        Bytes write;
        std::uint64_t writeOffset;
        std::int32_t code;
        std::string message;
    };
    const std::string limit = "copy-data length exceeds the configured extension work limit";
    // The last case sets the top bit of the write offset, which makes it negative as a signed
    // 64-bit file position. A handle that is known but opened for the wrong direction gets the
    // same code as an unknown one, so the message is what tells them apart.
    const Case cases[] = {
        {"one past the limit", in, 268435457, out, 0, SftpStatusException::SSH_FX_FAILURE, limit},
        // The limit reads the field as sent: the largest value is not "to the end".
        {"largest length", in, 0xFFFFFFFFFFFFFFFFull, out, 0, SftpStatusException::SSH_FX_FAILURE, limit},
        {"unknown read handle", Bytes{1, 2}, 4, out, 0, SftpStatusException::SSH_FX_NO_SUCH_FILE,
         "The handle is invalid 2"},
        {"write handle read-only", in, 4, in, 0, SftpStatusException::SSH_FX_NO_SUCH_FILE,
         "The file was not opened for writing"},
        {"read handle write-only", out, 0, out, 0, SftpStatusException::SSH_FX_NO_SUCH_FILE,
         "The file handle was not opened for reading"},
        {"write offset past a file position", in, 4, out, 0x8000000000000000ull, SftpStatusException::SSH_FX_FAILURE,
         "negative position"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status status = copyData(c.read, 0, c.length, c.write, c.writeOffset);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.message, c.message);
    }
    // "dst" was truncated when it was opened, so a size of 0 shows that none of the refused
    // requests wrote to it.
    EXPECT_EQ(fs::file_size(h.root() / "dst"), 0u);

    // Cut inside the write handle: answered once, as a failure.
    Bytes cut = h.requests().extended(77, COPY_DATA, [&] {
        common::util::ByteArrayWriter w;
        w.writeBinaryString(in);
        w.writeUINT64(std::int64_t{0});
        w.writeUINT64(std::int64_t{1});
        // Announces a write handle of 36 bytes, and then the payload ends. The read handle and
        // both numbers before it are valid, so the failure can come from nothing but the cut.
        w.writeInt(36);
        return w.toByteArray();
    }());
    Status status = parseStatus(h.sendOne(cut));
    EXPECT_EQ(status.id, 77u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
    // The range at offset 0 with length 1 was already readable, yet no byte may be copied before
    // the whole request has been read.
    EXPECT_EQ(fs::file_size(h.root() / "dst"), 0u);
}

struct OverwriteCase {
    const char* name;
    // Holds nullopt when the request carries no overwrite byte.
    std::optional<std::uint8_t> flag;
    bool replaced;
};

class CopyFileOverwriteTest : public CopyExtensionsTest, public ::testing::WithParamInterface<OverwriteCase> {};

// The value 2 shows that the byte is compared with 1 and not just tested for being non-zero.
// Leaving it out counts as "do not replace".
TEST_P(CopyFileOverwriteTest, OnlyTheByteOneReplaces) {
    writeFile(h.root() / "dir" / "old", "old");
    Status status = copyFile("src", "dir/old", GetParam().flag);
    if (GetParam().replaced) {
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK) << status.message;
        EXPECT_EQ(status.message, "The copy-file operation completed.");
        EXPECT_EQ(readFile(h.root() / "dir" / "old"), content);
    } else {
        // SSH_FX_FILE_ALREADY_EXISTS is not a version 3 code: the general failure, named.
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
        // The message is the destination as the client sent it, not a path on the server.
        EXPECT_EQ(status.message, "dir/old");
        EXPECT_EQ(readFile(h.root() / "dir" / "old"), "old");
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, CopyFileOverwriteTest,
                         ::testing::Values(OverwriteCase{"no_byte", std::nullopt, false},
                                           OverwriteCase{"zero", 0, false}, OverwriteCase{"one", 1, true},
                                           OverwriteCase{"two", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyExtensionsTest, CopyFileCopiesAndAnswersEachFailure) {
    // The destination is an existing directory, so the file lands inside it under its own name, as
    // "dir/src". No overwrite byte is needed because nothing has that name yet.
    Status copied = copyFile("src", "dir", std::nullopt);
    EXPECT_EQ(copied.code, SftpStatusException::SSH_FX_OK) << copied.message;
    EXPECT_EQ(readFile(h.root() / "dir" / "src"), content);

    Status missing = copyFile("missing", "x", 1);
    EXPECT_EQ(missing.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(missing.message, "missing does not exist");
    Status directory = copyFile("dir", "x", 1);
    EXPECT_EQ(directory.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(directory.message, "dir is a directory");
    // One level above the root. The refusal comes with its own status, unlike the general failure
    // used for the two bad sources. Just the start of the message is compared, since a path
    // follows it.
    Status outside = copyFile("src", "../escaped", 1);
    EXPECT_EQ(outside.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(outside.message.rfind("You cannot access paths outside of the sandbox. The path ", 0), 0u)
        << outside.message;
    EXPECT_FALSE(fs::exists(h.root() / "x"));
    // "../escaped" would have ended up beside the root, so that is where to look.
    EXPECT_FALSE(fs::exists(h.root().parent_path() / "escaped"));

    // Cut after the source: answered once, as a failure, and nothing copied.
    Bytes cut = h.requests().extended(78, COPY_FILE, [] {
        common::util::ByteArrayWriter w;
        w.writeString("src");
        // Announces a destination of ten bytes while a single 'y' follows. A reader that took
        // whatever was left would copy to a file named "y", which the last check rules out.
        w.writeInt(10);
        w.write(static_cast<std::uint8_t>('y'));
        return w.toByteArray();
    }());
    Status status = parseStatus(h.sendOne(cut));
    EXPECT_EQ(status.id, 78u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_FALSE(fs::exists(h.root() / "y"));
}

}  // namespace
}  // namespace common::sftp::extensions::test
