// The hashing extensions over the wire: check-file-name, check-file-handle, md5-hash and
// md5-hash-handle, their values checked against OpenSSL's digests of the same bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/ExtensionTestSupport.h"
#include "common/sftp/server/AbstractFileSystem.h"

namespace common::sftp::extensions::test {
namespace {

using common::sftp::SftpStatusException;
using common::sftp::server::test::parseStatus;
using common::sftp::server::test::replyType;
namespace fxp = common::sftp::server::test::fxp;

// Large enough for one full block of 65536 bytes and a shorter one of 34464.
constexpr std::size_t FILE_SIZE = 100000;
constexpr std::uint32_t SSH_FXF_READ = 0x01;
constexpr std::uint32_t SSH_FXF_WRITE = 0x02;
constexpr std::uint32_t SSH_FXF_TEXT = 0x40;
constexpr std::string_view RANGE_TOO_LARGE = "Hash range exceeds the configured extension work limit";

// Bytes that differ from block to block, so a hash of the wrong range cannot match by chance.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    // The shifts and XORs below would turn 0 into 0 for ever, so the start value must not be zero.
    // Being fixed, it gives the same bytes on each call, and a shorter pattern is the beginning of
    // a longer one.
    std::uint32_t x = 0x2545F491;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// The independent value: OpenSSL's digest of the slice [offset, offset + length).
Bytes expected(std::string_view algorithm, const Bytes& data, std::size_t offset, std::size_t length) {
    // Names match exactly and in lower case. An unknown one throws, so a typing error in a test
    // can't be taken for a wrong hash from the server.
    const EVP_MD* md = algorithm == "md5"      ? EVP_md5()
                       : algorithm == "sha1"   ? EVP_sha1()
                       : algorithm == "sha256" ? EVP_sha256()
                       : algorithm == "sha384" ? EVP_sha384()
                       : algorithm == "sha512" ? EVP_sha512()
                                               : nullptr;
    if (md == nullptr) throw std::invalid_argument("no such test digest");
    // Room for the largest digest, cut down afterwards to the real size, such as 16 bytes for md5
    // or 20 for sha1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    // The slice isn't checked here: the caller must keep offset + length within the data.
    if (EVP_Digest(data.data() + offset, length, out.data(), &size, md, nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    out.resize(size);
    return out;
}

struct CheckFileReply {
    std::uint32_t id = 0;
    std::string algorithm;
    Bytes hashes;  // back to back
};
// Splits a check-file reply into the algorithm's name and the hashes. An SSH_FXP_STATUS reply
// fails the type check in parseExtendedReply.
CheckFileReply parseCheckFile(const Bytes& message) {
    auto reply = parseExtendedReply(message);
    common::util::ByteArrayReader r(reply.data);
    CheckFileReply out;
    out.id = reply.id;
    out.algorithm = r.readString();
    // The hashes have no length field of their own, so they are whatever follows the name. For
    // "md5" the name takes 4 + 3 bytes and the hashes start at position 7.
    out.hashes.assign(reply.data.begin() + static_cast<std::ptrdiff_t>(r.getPosition()), reply.data.end());
    return out;
}

struct Md5Reply {
    std::string name;
    Bytes hash;
    bool trailing = false;  // bytes left after the hash
};
// Unlike the hashes of check-file, the hash here is a string with its own length. Something could
// therefore follow it, which trailing records.
Md5Reply parseMd5(const Bytes& message) {
    auto reply = parseExtendedReply(message);
    common::util::ByteArrayReader r(reply.data);
    Md5Reply out;
    out.name = r.readString();
    out.hash = r.readBinaryString();
    out.trailing = r.available() > 0;
    return out;
}

// Joins the parts in order with nothing between them, the layout of the hashes in a block-mode
// reply.
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Gives each test a server of its own with "data.bin" in its root, and the helpers that build the
// requests. The same bytes stay in data_, so expected values are computed from memory and not from
// the file the server reads.
class HashingExtensionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = pattern(FILE_SIZE);
        writeFile("data.bin", data_);
    }

    void writeFile(const std::string& name, const Bytes& bytes) {
        std::ofstream out(server_.root() / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Catches a file that couldn't be opened as well as a failed write, so a test doesn't go
        // on with a file that isn't there.
        if (!out) throw std::runtime_error("could not write " + name);
    }
    // A file of that length that holds no data blocks: it is never read through.
    void sparseFile(const std::string& name, std::uintmax_t size) {
        // resize_file needs an existing file, so an empty one is created first. The bytes added by
        // the resize read as zeros.
        std::ofstream(server_.root() / name).close();
        std::filesystem::resize_file(server_.root() / name, size);
    }

    // The first field is a path (check-file-name) or a handle (check-file-handle).
    Bytes checkFile(std::string_view name, const Bytes& target, std::string_view algorithms, std::uint64_t offset,
                    std::uint64_t length, std::uint32_t blockSize) {
        return sendExtended(server_, server_.nextId(), name, [&](auto& w) {
            // Written as raw bytes, so a handle that isn't text passes through unchanged.
            w.writeBinaryString(target);
            w.writeString(algorithms);
            w.writeUINT64(common::util::UnsignedInteger64::fromUint64(offset));
            w.writeUINT64(common::util::UnsignedInteger64::fromUint64(length));
            // Unsigned here, although a test passes 0x80000000 to send what a signed reader sees
            // as a negative number.
            w.writeInt(blockSize);
        });
    }
    Bytes checkFileName(std::string_view path, std::string_view algorithms, std::uint64_t offset, std::uint64_t length,
                        std::uint32_t blockSize) {
        return checkFile(CHECK_FILE_NAME, server::test::bytesOf(path), algorithms, offset, length, blockSize);
    }
    // The quick-check field is part of the request even when it is empty: the default sends it
    // with length 0. Leaving it out makes the request too short, which another test does by hand.
    Bytes md5(std::string_view name, const Bytes& target, std::uint64_t offset, std::uint64_t length,
              const Bytes& quickCheck = {}) {
        return sendExtended(server_, server_.nextId(), name, [&](auto& w) {
            w.writeBinaryString(target);
            w.writeUINT64(common::util::UnsignedInteger64::fromUint64(offset));
            w.writeUINT64(common::util::UnsignedInteger64::fromUint64(length));
            w.writeBinaryString(quickCheck);
        });
    }

    // Counts the open files of the whole server, those the client holds included. A test that
    // opened a handle itself therefore expects 1 and not 0.
    std::size_t openFiles() { return server_.subsystem().getFileSystem()->openFileKeys().size(); }

    // Status 4 with the text, and no file left open by the request.
    void expectFailure(const Bytes& reply, std::optional<std::string_view> message) {
        auto status = parseStatus(reply);
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
        // nullopt leaves the text unchecked, while "" demands a message that is empty. The two
        // must not be swapped.
        if (message) {
            EXPECT_EQ(status.message, *message);
        }
        // Holds just for tests that have no client handle open at this point.
        EXPECT_EQ(openFiles(), 0u);
    }

    ServerHarness server_{withExtensions()};
    Bytes data_;
};

// ---- Choosing the algorithm; single mode over the whole file.

struct ChoiceCase {
    const char* name;
    // The names as the client sends them, separated by commas and in order of preference.
    const char* list;
    const char* chosen;
};
class AlgorithmChoiceTest : public HashingExtensionsTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(AlgorithmChoiceTest, FirstKnownNameInTheClientsOrderHashesTheWholeFile) {
    const auto& c = GetParam();
    // Offset 0, length 0 and block size 0 ask for one hash from the start to the end of the file.
    auto reply = parseCheckFile(checkFileName("data.bin", c.list, 0, 0, 0));
    EXPECT_EQ(reply.algorithm, c.chosen);
    EXPECT_EQ(reply.hashes, expected(c.chosen, data_, 0, FILE_SIZE));
    EXPECT_EQ(openFiles(), 0u);
}

// Entries are compared as they stand. In "SHA1,md5" the upper-case name is unknown and md5 is
// taken; in " sha1,sha256" the leading space spoils the first entry and sha256 is taken. Empty
// entries are skipped and do not end the search.
INSTANTIATE_TEST_SUITE_P(Lists, AlgorithmChoiceTest,
                         ::testing::Values(ChoiceCase{"sha1_before_md5", "sha1,md5", "sha1"},
                                           ChoiceCase{"upper_case_skipped", "SHA1,md5", "md5"},
                                           ChoiceCase{"sha256", "sha256", "sha256"},
                                           ChoiceCase{"sha384", "unknown,sha384", "sha384"},
                                           ChoiceCase{"sha512_after_empty_entries", ",,sha512,md5", "sha512"},
                                           ChoiceCase{"entries_not_trimmed", " sha1,sha256", "sha256"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HashingExtensionsTest, NoKnownAlgorithmIsRefusedByTheDigestRegistry) {
    // "SHA1, md5" fails on both entries, one for its upper case and the other for the space in
    // front. The empty list is refused too and doesn't fall back to a default algorithm.
    for (const char* list : {"whirlpool", "", "SHA1, md5"}) {
        auto status = parseStatus(checkFileName("data.bin", list, 0, 0, 0));
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE) << list;
        // Compares just the end of the message, so what stands before it stays open.
        EXPECT_TRUE(status.message.ends_with(" is not supported")) << list << ": " << status.message;
        EXPECT_EQ(openFiles(), 0u) << list;
    }
}

// ---- Ranges in single mode, over a handle the client opened.

struct RangeCase {
    // Used as the test's name by the generator below, so it must be unique within the suite and
    // made of letters, digits and underscores.
    const char* name;
    std::uint64_t offset;
    std::uint64_t length;
    std::uint32_t blockSize;
    // What the server should really hash, after a length of 0 has been taken as "to the end" and a
    // range too long has been cut: offset 99000 with length 5000 becomes 1000 bytes from 99000.
    std::size_t hashedFrom;
    std::size_t hashedLength;
};
class SingleRangeTest : public HashingExtensionsTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SingleRangeTest, HashesTheRangeAsFarAsTheFileReaches) {
    const auto& c = GetParam();
    auto handle = server_.openHandle("data.bin", SSH_FXF_READ);
    auto reply = parseCheckFile(checkFile(CHECK_FILE_HANDLE, handle, "md5", c.offset, c.length, c.blockSize));
    EXPECT_EQ(reply.algorithm, "md5");
    EXPECT_EQ(reply.hashes, expected("md5", data_, c.hashedFrom, c.hashedLength));
    // The client's handle stays open for the client.
    EXPECT_EQ(openFiles(), 1u);
}

// The last two rows set the border of block mode: block size 1, and 0x80000000, which is negative
// as a signed 32-bit number, both give one hash over the whole range.
INSTANTIATE_TEST_SUITE_P(Ranges, SingleRangeTest,
                         ::testing::Values(RangeCase{"inside_one_buffer", 100, 50, 0, 100, 50},
                                           RangeCase{"across_read_buffers", 10, 70000, 0, 10, 70000},
                                           RangeCase{"to_the_end_from_an_offset", 99990, 0, 0, 99990, 10},
                                           RangeCase{"length_past_the_end", 99000, 5000, 0, 99000, 1000},
                                           RangeCase{"block_size_one_is_single_mode", 0, 0, 1, 0, FILE_SIZE},
                                           RangeCase{"negative_block_size_is_single_mode", 0, 0, 0x80000000u, 0,
                                                     FILE_SIZE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HashingExtensionsTest, SingleModeAtOrPastTheEndIsAFailureWithoutText) {
    // The offset equal to the file size is the first with no byte left to hash, and the next one
    // lies past the end. Both must fail alike, whether or not the request gives a length.
    for (std::uint64_t offset : {std::uint64_t{FILE_SIZE}, std::uint64_t{FILE_SIZE + 1}}) {
        for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{10}})
            expectFailure(checkFileName("data.bin", "sha1", offset, length, 0), "");
    }
}

// ---- Block mode.

TEST_F(HashingExtensionsTest, BlocksCoverTheRangeWithAShorterLastBlock) {
    struct Case {
        std::uint64_t offset, length;
        std::uint32_t blockSize;
        // The slices the server should hash, in reply order. They are listed by hand, so the test
        // doesn't repeat the server's own arithmetic.
        std::vector<std::pair<std::size_t, std::size_t>> blocks;  // from, length
    } cases[] = {
        {0, 0, 65536, {{0, 65536}, {65536, 34464}}},
        // An explicit length bounds the blocks.
        {1000, 70000, 65536, {{1000, 65536}, {66536, 4464}}},
        {0, 10, 4, {{0, 4}, {4, 4}, {8, 2}}},
        // A length past the end stops at the end of the file.
        {99995, 100, 2, {{99995, 2}, {99997, 2}, {99999, 1}}},
    };
    // In the second case the range ends at 1000 + 70000 = 71000. The first block reaches 66536,
    // which leaves 4464 bytes for the last. In the fourth, five bytes remain from 99995 and split
    // into 2, 2 and 1.
    for (const auto& c : cases) {
        std::vector<Bytes> values;
        for (const auto& [from, length] : c.blocks)
            values.push_back(expected("sha1", data_, from, length));
        auto reply = parseCheckFile(checkFileName("data.bin", "sha1", c.offset, c.length, c.blockSize));
        EXPECT_EQ(reply.algorithm, "sha1");
        // The joined hashes are compared as one value, so a block too many, a block too few or a
        // wrong order fails here as well.
        EXPECT_EQ(reply.hashes, concat(values)) << "offset " << c.offset << " length " << c.length;
    }
    EXPECT_EQ(openFiles(), 0u);
}

// Differs from single mode, where the same offset at the end of the file is a failure. Here the
// range simply has no blocks, and the reply still names the algorithm chosen.
TEST_F(HashingExtensionsTest, BlocksStartingPastTheEndGiveAReplyWithoutHashes) {
    for (std::uint64_t offset : {std::uint64_t{FILE_SIZE}, std::uint64_t{200000}}) {
        auto reply = parseCheckFile(checkFileName("data.bin", "md5,sha1", offset, 0, 65536));
        EXPECT_EQ(reply.algorithm, "md5");
        EXPECT_TRUE(reply.hashes.empty());
    }
    EXPECT_EQ(openFiles(), 0u);
}

TEST_F(HashingExtensionsTest, ReplyThatWouldNotFitThePacketIsRefusedBeforeHashing) {
    // Length field, type, id, the string "md5": 16 bytes; the rest holds 16-byte values.
    const auto maximum = static_cast<std::size_t>(server_.subsystem().maximumSftpPacketSize());
    // The number of md5 values that fit, rounded down. With a maximum of 1040 bytes it would be
    // (1040 - 16) / 16 = 64. Block size 2 turns a file of twice that many bytes into exactly that
    // many hashes, and a single byte more starts another block.
    const std::size_t fitting = (maximum - 16) / 16;
    writeFile("fits.bin", pattern(fitting * 2));
    writeFile("over.bin", pattern(fitting * 2 + 1));

    auto fits = checkFileName("fits.bin", "md5", 0, 0, 2);
    // The harness returns the reply from its type byte on, so the four bytes of the length field
    // are added back before comparing.
    EXPECT_LE(fits.size() + 4, maximum);
    EXPECT_EQ(parseCheckFile(fits).hashes.size(), fitting * 16);
    // The extra block needs 16 more bytes, which always exceeds the maximum because the division
    // rounded down.
    expectFailure(checkFileName("over.bin", "md5", 0, 0, 2), "check-file reply exceeds the maximum packet size");
}

// ---- The work limit.

TEST_F(HashingExtensionsTest, RangesBeyondTheWorkLimitAreRefused) {
    // Must stay larger than EXTENSION_WORK_LIMIT, or the requests for the whole file below would
    // be accepted.
    sparseFile("huge.bin", 300000000);
    struct Case {
        const char* path;
        std::uint64_t offset, length;
        std::uint32_t blockSize;
    } refused[] = {
        {"data.bin", 0, EXTENSION_WORK_LIMIT + 1, 0},
        {"data.bin", 0, EXTENSION_WORK_LIMIT + 1, 65536},
        {"huge.bin", 0, 0, 0},
        {"huge.bin", 0, 0, 65536},
        {"huge.bin", 0, 300000000, 65536},
        {"data.bin", std::uint64_t{1} << 63, 10, 0},
        {"data.bin", 0, std::uint64_t{1} << 63, 0},
    };
    // An explicit length is judged as sent: one more than the limit is refused even for
    // "data.bin", which holds far less. A length of 0 is judged by what the file holds, which is
    // why "huge.bin" is refused without one. An offset or length of 2^63, negative as a signed
    // number, gets the same answer.
    for (const auto& c : refused)
        expectFailure(checkFileName(c.path, "md5", c.offset, c.length, c.blockSize), RANGE_TOO_LARGE);

    // The limit is on the range, not the file: the field at the limit is taken, and so is a
    // short range at the end of the large file.
    auto atLimit = parseCheckFile(checkFileName("data.bin", "md5", 0, EXTENSION_WORK_LIMIT, 0));
    EXPECT_EQ(atLimit.hashes, expected("md5", data_, 0, FILE_SIZE));
    // Ten bytes are left from this offset, so block size 4 gives hashes of 4, 4 and 2 bytes, all
    // zeros since the file was never filled.
    auto tail = parseCheckFile(checkFileName("huge.bin", "md5", 300000000 - 10, 0, 4));
    const Bytes zeros(4, 0);
    EXPECT_EQ(tail.hashes,
              concat({expected("md5", zeros, 0, 4), expected("md5", zeros, 0, 4), expected("md5", zeros, 0, 2)}));
}

// ---- Failures of the file and of the request.

TEST_F(HashingExtensionsTest, FilesThatCannotBeReadAreAnsweredWithoutLeavingAHandle) {
    std::filesystem::create_directory(server_.root() / "dir");
    // A file that doesn't exist, a directory, and a path that leads out of the root. The wording
    // may differ between them, so just the presence of a text is checked.
    for (const char* path : {"missing.bin", "dir", "../outside.bin"}) {
        auto status = parseStatus(checkFileName(path, "md5", 0, 0, 0));
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE) << path;
        EXPECT_FALSE(status.message.empty()) << path;
        EXPECT_EQ(openFiles(), 0u) << path;
    }
}

TEST_F(HashingExtensionsTest, HandlesThatCannotBeHashedAreAnsweredWithStatus4) {
    auto writeOnly = server_.openHandle("data.bin", SSH_FXF_WRITE);
    // The first handle was never given out by the server. The second is valid but was opened
    // without the right to read.
    for (const auto& handle : {Bytes{'n', 'o', 'n', 'e'}, writeOnly}) {
        // Length 0 makes the range depend on the end of the file and 10 doesn't, so the refusal is
        // checked for both kinds of request.
        for (std::uint64_t length : {std::uint64_t{0}, std::uint64_t{10}}) {
            auto status = parseStatus(checkFile(CHECK_FILE_HANDLE, handle, "md5", 0, length, 0));
            EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
            EXPECT_FALSE(status.message.empty());
        }
    }
    // The client's handle is left as it was.
    EXPECT_EQ(openFiles(), 1u);
}

TEST_F(HashingExtensionsTest, TextModeHandlesAreRefusedSinceTheirReadsIgnoreOffsets) {
    auto text = server_.openHandle("data.bin", SSH_FXF_READ | SSH_FXF_TEXT);
    // Moves the file's position, which a text-mode read would go on from.
    (void)server_.sendOne(server_.requests().read(server_.nextId(), text, 0, 1000));
    const std::string_view refusal = "A file opened in text mode cannot be hashed by range";
    // Single mode, block mode and md5-hash-handle are tried in turn, since a text-mode handle must
    // be refused on each of these ways to a hash.
    EXPECT_EQ(parseStatus(checkFile(CHECK_FILE_HANDLE, text, "md5", 0, 0, 0)).message, refusal);
    EXPECT_EQ(parseStatus(checkFile(CHECK_FILE_HANDLE, text, "md5", 0, 0, 65536)).message, refusal);
    EXPECT_EQ(parseStatus(md5(MD5_HASH_HANDLE, text, 0, 0)).message, refusal);
}

TEST_F(HashingExtensionsTest, RequestCutShortIsAnsweredOnceAndClosesWhatItOpened) {
    // The path is read and opened, then the fields run out.
    auto reply = sendExtended(server_, 41, CHECK_FILE_NAME, [](auto& w) {
        w.writeString("data.bin");
        w.writeString("md5");
        // Four bytes where the eight of the offset are due, so the request ends in the middle of
        // that field.
        w.writeInt(0);
    });
    auto status = parseStatus(reply);
    EXPECT_EQ(status.id, 41u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
    // The file named in the request must have been closed again although the request failed after
    // its path had been read.
    EXPECT_EQ(openFiles(), 0u);

    // md5-hash without its quick-check field.
    reply = sendExtended(server_, 42, MD5_HASH, [](auto& w) {
        // Path, offset and length are complete. Just the last field is absent, so the count below
        // shows whether a file opened for the path is closed again.
        w.writeString("data.bin");
        w.writeUINT64(0);
        w.writeUINT64(0);
    });
    status = parseStatus(reply);
    EXPECT_EQ(status.id, 42u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(openFiles(), 0u);
}

// ---- md5-hash and md5-hash-handle.

TEST_F(HashingExtensionsTest, Md5RepliesCarryTheValueWhateverTheQuickCheck) {
    // As long as an md5 value but not the right one. Every request below sends it, and a server
    // that acted on the comparison would answer differently.
    const Bytes wrongQuickCheck(16, 0xAB);
    // Stays open through all the cases, which accounts for the one file counted at the end.
    auto handle = server_.openHandle("data.bin", SSH_FXF_READ);
    struct Case {
        std::string_view name;
        Bytes target;
        std::uint64_t offset, length;
        std::size_t from, count;
    } cases[] = {
        {MD5_HASH, server::test::bytesOf("data.bin"), 0, 0, 0, FILE_SIZE},
        {MD5_HASH, server::test::bytesOf("data.bin"), 40000, 30000, 40000, 30000},
        {MD5_HASH, server::test::bytesOf("data.bin"), 99000, 5000, 99000, 1000},
        {MD5_HASH_HANDLE, handle, 0, 0, 0, FILE_SIZE},
        {MD5_HASH_HANDLE, handle, 65535, 2, 65535, 2},
    };
    // The third case is cut at the end of the file, leaving 1000 bytes from 99000. The last takes
    // the two bytes on either side of 65536.
    for (const auto& c : cases) {
        auto reply = parseMd5(md5(c.name, c.target, c.offset, c.length, wrongQuickCheck));
        // Both extensions answer under "md5-hash".
        EXPECT_EQ(reply.name, "md5-hash");
        EXPECT_EQ(reply.hash, expected("md5", data_, c.from, c.count)) << c.name << " at " << c.offset;
        // The hash must be the last thing in the reply.
        EXPECT_FALSE(reply.trailing);
    }
    // Only the client's handle is open.
    EXPECT_EQ(openFiles(), 1u);
}

// md5-hash follows the rules of single mode: an offset at the end of the file fails with an empty
// text, and the work limit applies both to a length as sent and to a length taken from the file.
TEST_F(HashingExtensionsTest, Md5FailuresAreStatus4WithTheFailuresText) {
    sparseFile("huge.bin", 300000000);
    expectFailure(md5(MD5_HASH, server::test::bytesOf("missing.bin"), 0, 0), std::nullopt);
    expectFailure(md5(MD5_HASH, server::test::bytesOf("data.bin"), FILE_SIZE, 0), "");
    expectFailure(md5(MD5_HASH, server::test::bytesOf("huge.bin"), 0, 0), RANGE_TOO_LARGE);
    expectFailure(md5(MD5_HASH, server::test::bytesOf("data.bin"), 0, EXTENSION_WORK_LIMIT + 1), RANGE_TOO_LARGE);
    expectFailure(md5(MD5_HASH_HANDLE, Bytes{'x'}, 0, 0), std::nullopt);

    // Asked again because expectFailure with nullopt doesn't look at the text, and here it must
    // not be empty.
    auto status = parseStatus(md5(MD5_HASH, server::test::bytesOf("missing.bin"), 0, 0));
    EXPECT_FALSE(status.message.empty());
}

}  // namespace
}  // namespace common::sftp::extensions::test
