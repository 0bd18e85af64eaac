// Pipelined reads and writes on one handle: against sshd's sftp-server for byte-exact round trips
// and the order writes reach the file in, and against a server played over the in-memory harness
// for replies out of order, short, at end of file or failing in the middle.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SftpTestServer.h"
#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpHandle.h"
#include "common/sftp/SftpStatusException.h"
#include "common/util/ByteArrayReader.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace client::sftp::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;
using common::util::ByteArrayReader;

constexpr std::uint8_t READ = 5, WRITE = 6;
constexpr std::int32_t UNIT = 32768;

Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

Bytes fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeLocal(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- Against sftp-server.

class SftpHandlePipelineSshdTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { sshd.reset(); }

    void SetUp() override {
        if (!sshd)
            sshd = std::make_unique<test_support::SshdPeer>(
                test_support::SshdPeer::Options{{"Subsystem sftp /usr/lib/openssh/sftp-server"}});
        client = SshClient::SshClientBuilder::create()
                     .withTarget("127.0.0.1", sshd->port())
                     .withUsername(sshd->userName())
                     .withPrivateKeyFile(sshd->userKeyPath())
                     .withOnConfiguration([](SshClientContext& context) {
                         context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
                     })
                     .build();
        channel = std::make_shared<SftpChannel>(client->getConnection(), 30000);
        base = fs::canonical(dir.path());
    }

    static inline std::unique_ptr<test_support::SshdPeer> sshd;
    test_support::TempDir dir{"sftp-pipeline"};
    fs::path base;
    std::unique_ptr<SshClient> client;
    std::shared_ptr<SftpChannel> channel;
};

TEST_F(SftpHandlePipelineSshdTest, RoundTripsAreByteExactAroundTheRequestSize) {
    // More requests than are in flight, exactly one, one and a byte, none.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{UNIT}, std::size_t{UNIT + 1},
                             std::size_t{5 * UNIT + 123}, std::size_t{(1 << 20) + 7}}) {
        SCOPED_TRACE(size);
        const auto path = base / ("f-" + std::to_string(size));
        const Bytes data = randomBytes(size, static_cast<unsigned>(size));
        auto handle = channel->openFile(path.string(), SftpChannel::OPEN_READ | SftpChannel::OPEN_WRITE |
                                                           SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE);
        handle->writePipelined(0, data, UNIT, 4);
        EXPECT_EQ(fileBytes(path), data);

        Bytes back;
        EXPECT_EQ(handle->readPipelined(0, static_cast<std::int32_t>(size), UNIT, 4, back),
                  size == 0 ? handle->read(0, back, 0, 0) : static_cast<std::int32_t>(size));
        EXPECT_EQ(back, data);

        // Asking past the end: the short last reply is followed up at its end, which is the end
        // of the file, so exactly the file comes back.
        back.clear();
        const std::int32_t beyond = static_cast<std::int32_t>(size) + 3 * UNIT;
        EXPECT_EQ(handle->readPipelined(0, beyond, UNIT, 4, back), size == 0 ? -1 : static_cast<std::int32_t>(size));
        EXPECT_EQ(back, data);
        // From an offset inside the file, and at its very end.
        if (size > 1) {
            back.clear();
            EXPECT_EQ(handle->readPipelined(1, beyond, UNIT, 4, back), static_cast<std::int32_t>(size - 1));
            EXPECT_EQ(back, Bytes(data.begin() + 1, data.end()));
        }
        back.clear();
        EXPECT_EQ(handle->readPipelined(static_cast<std::int64_t>(size), 10, UNIT, 4, back), -1);
        EXPECT_TRUE(back.empty());
        handle->close();
    }
    EXPECT_EQ(channel->getWaitingResponseCount(), 0u);
}

TEST_F(SftpHandlePipelineSshdTest, AppendedWritesReachTheFileInTheOrderSent) {
    // sftp-server writes an append handle's data at the end whatever the offset says, so the
    // file shows the order the requests arrived in.
    const auto path = base / "appended";
    const Bytes prefix = randomBytes(1000, 1);
    writeLocal(path, prefix);
    const Bytes data = randomBytes(20 * UNIT + 5, 2);
    auto handle = channel->openFile(path.string(), SftpChannel::OPEN_WRITE | SftpChannel::OPEN_APPEND);
    handle->writePipelined(0, data, UNIT, 8);
    handle->close();
    Bytes expected = prefix;
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(fileBytes(path), expected);
}

TEST_F(SftpHandlePipelineSshdTest, FailuresReportWhatASingleRequestReports) {
    const auto path = base / "read-only";
    writeLocal(path, randomBytes(3 * UNIT, 3));
    auto handle = channel->openFile(path.string(), SftpChannel::OPEN_READ);
    // Writing on a handle opened for reading: sftp-server refuses every request.
    const Bytes data = randomBytes(5 * UNIT, 4);
    const auto single = failureOf<SftpStatusException>([&] { handle->write(0, data, 0, UNIT); });
    const auto pipelined = failureOf<SftpStatusException>([&] { handle->writePipelined(0, data, UNIT, 4); });
    EXPECT_EQ(pipelined.getStatus(), single.getStatus());
    EXPECT_STREQ(pipelined.what(), single.what());
    EXPECT_EQ(fileBytes(path).size(), static_cast<std::size_t>(3 * UNIT));
    // The refused requests' replies are given up; the channel goes on.
    Bytes back;
    EXPECT_EQ(handle->readPipelined(0, 3 * UNIT, UNIT, 4, back), 3 * UNIT);
    EXPECT_EQ(channel->getWaitingResponseCount(), 0u);
    handle->close();
    EXPECT_THROW(handle->readPipelined(0, 1, UNIT, 4, back), SftpStatusException);
    EXPECT_THROW(handle->writePipelined(0, data, UNIT, 4), SftpStatusException);
}

// ---- Against a played server.

// One request as the played server read it.
struct Seen {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::int64_t position = 0;
    std::uint32_t length = 0;  // READ: asked for; WRITE: carried
    Bytes data;                // WRITE only
};

Seen parse(const Bytes& req) {
    ByteArrayReader r(req);
    Seen s;
    s.type = static_cast<std::uint8_t>(r.read());
    s.id = r.readInt();
    r.readBinaryString();  // the handle
    s.position = r.readUINT64().longValue();
    if (s.type == READ) {
        s.length = r.readInt();
    } else {
        s.data = r.readBinaryString();
        s.length = static_cast<std::uint32_t>(s.data.size());
    }
    return s;
}

Bytes dataReply(std::uint32_t id, const Bytes& bytes) {
    return build([&](ByteArrayWriter& w) {
        w.write(103);
        w.writeInt(id);
        w.writeBinaryString(bytes);
    });
}

// A file of FILE_BYTES the played server reads from; the test decides the first replies.
struct PlayedFile : Fixture {
    static constexpr std::size_t FILE_BYTES = 10000;
    const Bytes file = randomBytes(FILE_BYTES, 7);
    std::vector<Seen> seen;

    std::shared_ptr<SftpHandle> open() {
        startOk(version(3));
        return std::make_shared<SftpHandle>(
            Bytes{'H'}, channel,
            SftpFile("/f", common::sftp::SftpFileAttributes::SftpFileAttributesBuilder::ofType(1, "UTF-8").build()));
    }
    Seen next() {
        seen.push_back(parse(request()));
        return seen.back();
    }
    // Whole answers from the file for every request to come, until the client closes.
    Bytes full(const Seen& s) const {
        if (s.type == WRITE) return status(s.id, 0);
        if (s.position >= static_cast<std::int64_t>(FILE_BYTES)) return status(s.id, 1);
        const auto from = file.begin() + s.position;
        const auto end = file.begin() + std::min<std::int64_t>(FILE_BYTES, s.position + s.length);
        return dataReply(s.id, Bytes(from, end));
    }
    void servesTheRest() {
        for (auto req = request(); !req.empty(); req = request()) {
            seen.push_back(parse(req));
            reply(full(seen.back()));
        }
    }
    Bytes range(std::size_t from, std::size_t to) const {
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(from), file.begin() + static_cast<std::ptrdiff_t>(to));
    }
};

struct ReadCase {
    const char* name;
    // The replies to the first three READs (of 1000 bytes at 0, 1000 and 2000), sent last first.
    std::function<Bytes(PlayedFile&, const Seen&, int)> answer;
    std::int32_t result;  // bytes read, or -1
    std::size_t kept;     // of the file's first bytes, in `into` (also after a failure)
    std::string failure;  // a part of the failure's message; empty: none
    std::vector<std::pair<std::int64_t, std::uint32_t>> followUps;  // READs after the first three
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class SftpHandlePipelineReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SftpHandlePipelineReadTest, TakesRepliesInFileOrder) {
    const auto& c = GetParam();
    PlayedFile f;
    auto handle = f.open();
    Bytes into;
    auto read = std::async(std::launch::async, [&] { return handle->readPipelined(0, 3000, 1000, 3, into); });
    // All three go out before the first reply is waited for.
    std::vector<Seen> first;
    for (int i = 0; i < 3; ++i)
        first.push_back(f.next());
    for (int i = 2; i >= 0; --i)
        f.reply(c.answer(f, first[static_cast<std::size_t>(i)], i));
    auto served = std::async(std::launch::async, [&] { f.servesTheRest(); });

    std::string message;
    std::int32_t result = 0;
    try {
        result = read.get();
    } catch (const std::exception& e) {
        message = e.what();
    }
    if (c.failure.empty()) {
        EXPECT_EQ(message, "");
        EXPECT_EQ(result, c.result);
    } else {
        EXPECT_NE(message.find(c.failure), std::string::npos) << "failed with: " << message;
    }
    EXPECT_EQ(into, f.range(0, c.kept));

    // The replies nobody collected are dropped as given up, not held or counted as unexpected.
    Bytes more(100);
    EXPECT_EQ(handle->read(5000, more, 0, 100), 100);
    EXPECT_EQ(more, f.range(5000, 5100));
    EXPECT_EQ(f.channel->getWaitingResponseCount(), 0u);
    f.channel->close();
    served.get();

    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.seen[i].position, static_cast<std::int64_t>(1000 * i));
        EXPECT_EQ(f.seen[i].length, 1000u);
    }
    std::vector<std::pair<std::int64_t, std::uint32_t>> followUps;
    for (std::size_t i = 3; i + 1 < f.seen.size(); ++i)
        followUps.emplace_back(f.seen[i].position, f.seen[i].length);
    EXPECT_EQ(followUps, c.followUps);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SftpHandlePipelineReadTest,
    ::testing::Values(
        ReadCase{"OutOfOrder", [](PlayedFile& f, const Seen& s, int) { return f.full(s); }, 3000, 3000, "", {}},
        ReadCase{"ShortInTheMiddleIsFollowedUpBeforeTheRest",
                 [](PlayedFile& f, const Seen& s, int i) {
                     return i == 1 ? dataReply(s.id, f.range(1000, 1400)) : f.full(s);
                 },
                 3000,
                 3000,
                 "",
                 {{1400, 600}}},
        ReadCase{"EmptyDataInTheMiddleEndsTheRead",
                 [](PlayedFile& f, const Seen& s, int i) { return i == 1 ? dataReply(s.id, {}) : f.full(s); },
                 1000,
                 1000,
                 "",
                 {}},
        ReadCase{"EndOfFileInTheMiddleEndsTheRead",
                 [](PlayedFile& f, const Seen& s, int i) { return i == 1 ? status(s.id, 1) : f.full(s); },
                 1000,
                 1000,
                 "",
                 {}},
        ReadCase{"EndOfFileFirstIsMinusOne",
                 [](PlayedFile& f, const Seen& s, int i) { return i == 0 ? status(s.id, 1) : f.full(s); },
                 -1,
                 0,
                 "",
                 {}},
        ReadCase{"FailureInTheMiddleIsTheOneReported",
                 [](PlayedFile& f, const Seen& s, int i) {
                     return i == 1 ? status(s.id, 4, std::string("boom")) : i == 2 ? status(s.id, 3) : f.full(s);
                 },
                 0,
                 1000,
                 "boom",
                 {}},
        ReadCase{"AShortReplyIsCompletedBeforeALaterFailure",
                 [](PlayedFile& f, const Seen& s, int i) {
                     return i == 0   ? dataReply(s.id, f.range(0, 10))
                            : i == 1 ? status(s.id, 4, std::string("stale"))
                                     : f.full(s);
                 },
                 0,
                 1000,
                 "stale",
                 {{10, 990}}}));

TEST(SftpHandlePipelineWriteTest, WritesGoOutInFileOrderAndTheFirstFailureIsReported) {
    PlayedFile f;
    auto handle = f.open();
    const Bytes data = randomBytes(3500, 9);
    auto write = std::async(std::launch::async, [&] { handle->writePipelined(100, data, 1000, 2); });
    // Two in flight: the third goes out once the first is answered, the fourth after the second.
    auto w1 = f.next(), w2 = f.next();
    f.reply(status(w2.id, 0));
    f.reply(status(w1.id, 0));
    auto w3 = f.next(), w4 = f.next();
    f.reply(status(w4.id, 0));
    f.reply(status(w3.id, 3, std::string("denied")));
    auto served = std::async(std::launch::async, [&] { f.servesTheRest(); });
    const auto failure = failureOf<SftpStatusException>([&] { write.get(); });
    EXPECT_EQ(failure.getStatus(), 3);
    EXPECT_NE(std::string(failure.what()).find("denied"), std::string::npos) << failure.what();

    Bytes carried;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(f.seen[i].type, WRITE);
        EXPECT_EQ(f.seen[i].position, static_cast<std::int64_t>(100 + 1000 * i));
        carried.insert(carried.end(), f.seen[i].data.begin(), f.seen[i].data.end());
    }
    EXPECT_EQ(carried, data);
    EXPECT_EQ(f.channel->getWaitingResponseCount(), 0u);

    // Nothing is sent for no data, and a bad argument sends nothing either.
    handle->writePipelined(0, {}, 1000, 2);
    EXPECT_THROW(handle->writePipelined(-1, data, 1000, 2), platform::NumberFormatException);
    EXPECT_THROW(handle->writePipelined(0, data, 0, 2), platform::IllegalArgumentException);
    Bytes into;
    EXPECT_THROW(handle->readPipelined(0, 10, 1000, 0, into), platform::IllegalArgumentException);
    f.channel->close();
    served.get();
    EXPECT_EQ(f.seen.size(), 4u);
}

}  // namespace
}  // namespace client::sftp::test
