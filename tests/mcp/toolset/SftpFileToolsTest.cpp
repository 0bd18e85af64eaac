// The SFTP file-handle tools against OpenSSH's sftp-server (protocol version 3) and asyncssh's
// server at version 6, one server of each kind for the suite. Both serve this machine's file
// system, so what the tools wrote is checked on the local disk.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/sftp/SftpClient.h"
#include "common/util/Base64.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/Refusal.h"
#include "platform/Errors.h"
#include "support/AsyncsshPeer.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcp::toolset {
namespace {

namespace fs = std::filesystem;
using client::SshClient;
using client::sftp::SftpClient;

std::string text(const CallToolResult& result) {
    return result.content.at(0)["text"].get<std::string>();
}

// Keeps the keys in the order the result holds them, and the tests compare whole vectors, so a
// reordered answer fails as well as one with a key too many. The result must have structured
// content, since the optional is not checked.
std::vector<std::string> keysOf(const CallToolResult& result) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.structuredContent->items())
        keys.push_back(key);
    return keys;
}

// Large contents are compared by digest, so that a mismatch prints two strings of 64 characters
// and not megabytes of binary data.
std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest answers 1 for success. Any other result throws, because digests of uninitialised
    // bytes would make the comparison meaningless.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw platform::IOException("EVP_Digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    // The high half of each byte comes first: 0xAF becomes "af". SHA-256 gives 32 bytes, hence 64
    // digits.
    for (unsigned int i = 0; i < size; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0xF];
    }
    return hex;
}

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes in every run and a failure can be repeated.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // Keeps only the low eight bits of each 32-bit number, so all byte values can occur, zeros and
    // invalid UTF-8 included.
    for (auto& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

std::string base64(const std::string& bytes) {
    return common::util::Base64::encodeBytes(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), true);
}

// Invalid input gives a marker text and not an exception, so the comparison in the test fails and
// shows what went wrong.
std::string decodeBase64(const std::string& text) {
    auto bytes = common::util::Base64::decode(text);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<invalid>");
}

// Takes port, user and key separately because the two peers are of different classes, and both
// branches of SetUp connect through it.
std::unique_ptr<SshClient> connectWithKey(int port, const std::string& user, const fs::path& key) {
    return SshClient::SshClientBuilder::create()
        .withTarget("127.0.0.1", port)
        .withUsername(user)
        .withPrivateKeyFile(key)
        .withOnConfiguration([](client::SshClientContext& context) {
            context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
        })
        .build();
}

// "sshd" speaks SFTP version 3, "asyncssh6" version 6 (open flags turned into access masks).
class SftpFileToolsTest : public ::testing::TestWithParam<std::string> {
protected:
    // There is no matching set-up for the suite: SetUp starts each server when the first test
    // needs it, and both are stopped here. Resetting a pointer that was never filled does nothing.
    static void TearDownTestSuite() {
        sshd.reset();
        asyncssh.reset();
    }

    // Chooses the server by the test parameter, then builds the chain the tools need: SSH client,
    // SFTP client, and a handle for each in the registry.
    void SetUp() override {
        std::shared_ptr<SshClient> client;
        if (GetParam() == "sshd") {
            // Started by the first test that asks for it and kept in a static member, so later
            // tests pay only for a new connection.
            if (!sshd)
                sshd = std::make_unique<test_support::SshdPeer>(test_support::SshdPeer::Options{
                    {"LogLevel VERBOSE", "Subsystem sftp /usr/lib/openssh/sftp-server"}});
            client = connectWithKey(sshd->port(), sshd->userName(), sshd->userKeyPath());
        } else {
            REQUIRE_ASYNCSSH_PEER();
            if (!asyncssh)
                asyncssh = std::make_unique<test_support::AsyncsshPeer>(
                    test_support::AsyncsshPeer::Options{.hostKeys = {"ssh-ed25519"}, .sftp = true, .sftpVersion = 6});
            client = connectWithKey(asyncssh->port(), asyncssh->userName(), asyncssh->userKeyPath());
        }
        // The test keeps its own reference beside the registry's, so that it can drop the
        // connection under a client that stays registered.
        ssh = client;
        sshId = registry.registerSsh(client);
        sftp = SftpClient::SftpClientBuilder::create().withClient(*client).withTimeout(30000).build();
        // Confirms the negotiated version, since a server that settled on another one would let
        // the tests pass without covering what the parameter stands for. A fatal failure in SetUp
        // keeps the test body from running.
        ASSERT_EQ(sftp->getSubsystemChannel().getVersion(), GetParam() == "sshd" ? 3 : 6);
        // The SFTP handle is registered together with the SSH handle it depends on.
        sftpId = registry.registerSftp(sftp, sshId);
        base = fs::canonical(dir.path());
    }

    CallToolResult call(const std::string& tool, const Json& arguments) {
        return McpToolset::handlers().at(tool)(arguments, registry);
    }
    // Opens `name` below the test's directory; fails the test when the tool refuses.
    std::string open(const std::string& name, Json flags = Json::object()) {
        // The flags are a copy, so adding the handle and the path does not touch the caller's
        // object. Without flags the call relies on the tool's defaults, which open for reading.
        flags["sftpHandle"] = sftpId;
        flags["path"] = (base / name).string();
        CallToolResult opened = call("sftp_file_open", flags);
        // An ASSERT is possible only in a function returning void, so a refusal is recorded here
        // and an empty handle returned, and the calls that follow with it fail too.
        EXPECT_FALSE(opened.isError) << text(opened);
        return opened.isError ? std::string() : (*opened.structuredContent)["sftpFileHandle"].get<std::string>();
    }
    std::string openForWriting(const std::string& name) {
        // Read is asked for as well, so that one handle can write the data and read it back.
        // Truncate empties a file of that name if there is one.
        return open(name, {{"read", true}, {"write", true}, {"create", true}, {"truncate", true}});
    }
    // Counts only open files, not the SSH and SFTP clients that SetUp has registered.
    std::size_t fileCount() { return registry.snapshot()["sftpfile"].size(); }

    static inline std::unique_ptr<test_support::SshdPeer> sshd;
    static inline std::unique_ptr<test_support::AsyncsshPeer> asyncssh;
    // New for each test, as are the clients below. Only the two servers above outlive a test.
    support::HandleRegistry registry;
    test_support::TempDir dir{"sftp-file-tools"};
    fs::path base;
    std::shared_ptr<SshClient> ssh;
    // Kept so that tests can change the working directory, close the session under an open file,
    // and look at the channel's outstanding replies.
    std::shared_ptr<SftpClient> sftp;
    std::string sshId;
    std::string sftpId;
};

// Checks the flag values, the answered path, and that a refused open leaves no file handle behind.
TEST_P(SftpFileToolsTest, OpenSendsTheChosenFlagsAndRegistersTheFile) {
    test_support::writeTextFile(base / "plain.txt", "plain");
    CallToolResult opened = call("sftp_file_open", {{"sftpHandle", sftpId}, {"path", (base / "plain.txt").string()}});
    ASSERT_FALSE(opened.isError) << text(opened);
    // The order of the keys is part of the check.
    EXPECT_EQ(keysOf(opened), (std::vector<std::string>{"sftpHandle", "path", "sftpFileHandle", "flags"}));
    const Json& map = *opened.structuredContent;
    EXPECT_EQ(map["sftpHandle"], sftpId);
    // No flag was given, so read is on by default and alone: the SFTP version 3 bit for reading is
    // 1. This number is the same on the version 6 server.
    EXPECT_EQ(map["flags"], 1);
    EXPECT_EQ(map["sftpFileHandle"].get<std::string>().rfind("sftpfile-", 0), 0u);
    // The handle in the answer must be usable, so it is looked up in the registry and not just
    // compared by its prefix.
    EXPECT_TRUE(registry.sftpFile(map["sftpFileHandle"].get<std::string>()));

    // A path relative to the client's working directory is answered as sent.
    sftp->cd(base.string());
    // The flag "TRUE" is passed as a string, which the argument reader has to accept like the
    // boolean.
    CallToolResult relative =
        call("sftp_file_open",
             {{"sftpHandle", sftpId}, {"path", "made.txt"}, {"write", true}, {"create", "TRUE"}, {"truncate", true}});
    ASSERT_FALSE(relative.isError) << text(relative);
    EXPECT_EQ((*relative.structuredContent)["path"], "made.txt");
    // 27 is read 1, write 2, create 8 and truncate 16 together. Read is in it although the call
    // did not mention it.
    EXPECT_EQ((*relative.structuredContent)["flags"], 27);
    EXPECT_TRUE(fs::exists(base / "made.txt"));

    // Append without write: the flags go out as chosen and the server decides.
    CallToolResult appending =
        call("sftp_file_open", {{"sftpHandle", sftpId}, {"path", "plain.txt"}, {"read", false}, {"append", true}});
    // The servers may differ here, so a refusal is accepted. If the file opens, the flags must be
    // append alone, 4, with no write bit added by the tool.
    if (!appending.isError) {
        EXPECT_EQ((*appending.structuredContent)["flags"], 4);
    }

    const std::size_t before = fileCount();
    // Turning read off without choosing anything else leaves no flag at all, which is refused with
    // a message of the tool's own, not one from the server.
    CallToolResult none = call("sftp_file_open", {{"sftpHandle", sftpId}, {"path", "plain.txt"}, {"read", false}});
    EXPECT_TRUE(none.isError);
    EXPECT_EQ(text(none), "sftp_file_open requires at least one of read/write/create/truncate/append");
    CallToolResult missing = call("sftp_file_open", {{"sftpHandle", sftpId}, {"path", (base / "absent").string()}});
    EXPECT_TRUE(missing.isError);
    EXPECT_EQ(text(missing).rfind("sftp_file_open failed: ", 0), 0u) << text(missing);
    // Neither the call without flags nor the open of a missing file may register a handle.
    EXPECT_EQ(fileCount(), before);
}

// Builds one file from three writes and then reads it by parts. The writes depend on each other,
// since the expected content is the sum of all three.
TEST_P(SftpFileToolsTest, WritesAndReadsTextAndBase64AtOffsets) {
    const std::string id = openForWriting("offsets.bin");
    CallToolResult written =
        call("sftp_file_write", {{"sftpFileHandle", id}, {"data", "héllo world"}, {"base64", false}});
    ASSERT_FALSE(written.isError) << text(written);
    EXPECT_EQ(keysOf(written), (std::vector<std::string>{"bytesWritten", "offset", "sftpFileHandle"}));
    // The text has 11 characters, but "é" takes two bytes in UTF-8, so 12 bytes are written. The
    // count is in bytes, and so are the offsets.
    EXPECT_EQ((*written.structuredContent)["bytesWritten"], 12);
    EXPECT_EQ((*written.structuredContent)["offset"], 0);
    EXPECT_EQ((*written.structuredContent)["sftpFileHandle"], id);

    // Base64 is the default for writing; past the end the server leaves a hole of zeros.
    const std::string binary("\x00\xff\x80\x01", 4);
    // The offset is sent as the string "20", which is accepted as a number. The file ends at 12,
    // so bytes 12 to 19 become the hole.
    written = call("sftp_file_write", {{"sftpFileHandle", id}, {"offset", "20"}, {"data", base64(binary)}});
    ASSERT_FALSE(written.isError) << text(written);
    EXPECT_EQ((*written.structuredContent)["bytesWritten"], 4);
    EXPECT_EQ((*written.structuredContent)["offset"], 20);
    // Unpadded Base64 ("QUI" is "AB") overwrites in place.
    ASSERT_FALSE(call("sftp_file_write", {{"sftpFileHandle", id}, {"offset", 7}, {"data", "QUI"}}).isError);
    // Byte 7 is the "w" because "é" occupies bytes 1 and 2, so "AB" replaces "wo". Then come the 8
    // zeros of the hole and the 4 binary bytes, 24 bytes in all.
    const std::string expected = std::string("héllo ABrld") + std::string(8, '\0') + binary;
    EXPECT_EQ(test_support::readTextFile(base / "offsets.bin"), expected);

    CallToolResult read = call("sftp_file_read", {{"sftpFileHandle", id}, {"offset", 1}, {"length", 6}});
    ASSERT_FALSE(read.isError) << text(read);
    EXPECT_EQ(keysOf(read), (std::vector<std::string>{"sftpFileHandle", "offset", "bytesRead", "data", "encoding"}));
    EXPECT_EQ((*read.structuredContent)["bytesRead"], 6);
    // Bytes 1 to 6 are the two of "é", then "llo" and the space: five characters, but bytesRead
    // counts 6.
    EXPECT_EQ((*read.structuredContent)["data"], "éllo ");
    EXPECT_EQ((*read.structuredContent)["encoding"], "utf-8");

    // No length is given, so the default asks for more than is left. The 4 bytes up to the end
    // come back as a short read and not as an error.
    read = call("sftp_file_read", {{"sftpFileHandle", id}, {"offset", 20}, {"base64", true}});
    EXPECT_EQ((*read.structuredContent)["bytesRead"], 4);
    EXPECT_EQ((*read.structuredContent)["data"], base64(binary));
    EXPECT_EQ((*read.structuredContent)["encoding"], "base64");

    // The default length of 8192 takes the whole short file; at or past the end comes -1, and
    // the empty text, also when Base64 was asked for.
    read = call("sftp_file_read", {{"sftpFileHandle", id}, {"base64", true}});
    EXPECT_EQ((*read.structuredContent)["bytesRead"], static_cast<int>(expected.size()));
    EXPECT_EQ(decodeBase64((*read.structuredContent)["data"]), expected);
    // The first offset, 24, is exactly the end of the file. The second, 2 to the power 40, does
    // not fit in 32 bits, so it also shows that offsets are carried as 64-bit numbers.
    for (std::int64_t offset : {static_cast<std::int64_t>(expected.size()), std::int64_t{1} << 40}) {
        read = call("sftp_file_read", {{"sftpFileHandle", id}, {"offset", offset}, {"base64", true}});
        ASSERT_FALSE(read.isError) << text(read);
        EXPECT_EQ((*read.structuredContent)["bytesRead"], -1);
        EXPECT_EQ((*read.structuredContent)["data"], "");
        EXPECT_EQ((*read.structuredContent)["encoding"], "utf-8");
    }
}

TEST_P(SftpFileToolsTest, TextReadsShowACutCharacterAsReplacement) {
    // The literal is split because a hexadecimal escape takes all the hex digits that follow:
    // written in one piece, the "b" would become part of the escape for 0xAC.
    test_support::writeTextFile(base / "cut.txt",
                                "a\xE2\x82\xAC"
                                "b");  // "a€b"
    const std::string id = open("cut.txt");
    auto readText = [&](int offset, int length) {
        CallToolResult read = call("sftp_file_read", {{"sftpFileHandle", id}, {"offset", offset}, {"length", length}});
        return (*read.structuredContent)["data"].get<std::string>();
    };
    // Bytes 0 and 1 are "a" and the first byte of the three-byte "€". The unfinished sequence
    // gives one replacement character, U+FFFD.
    EXPECT_EQ(readText(0, 2), "a\xEF\xBF\xBD");
    // Bytes 2 to 4 are the last two bytes of "€" and the "b". Without its first byte neither
    // continuation byte belongs to anything, so each gives a replacement character of its own.
    EXPECT_EQ(readText(2, 3),
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");
    // The same bytes read in one piece give the character back, so the replacement comes from
    // where the read was cut and not from the file.
    EXPECT_EQ(readText(0, 5),
              "a\xE2\x82\xAC"
              "b");
}

// Data is treated differently from handles and paths, for which a blank value is refused: here
// white space is content, and an empty string is a write of nothing.
TEST_P(SftpFileToolsTest, WhiteSpaceAndEmptyDataInTextMode) {
    const std::string id = openForWriting("spaces.txt");
    CallToolResult written = call("sftp_file_write", {{"sftpFileHandle", id}, {"data", " \n\t "}, {"base64", false}});
    ASSERT_FALSE(written.isError) << text(written);
    EXPECT_EQ((*written.structuredContent)["bytesWritten"], 4);
    // Both modes take the empty string and report 0 bytes. The offset of 1 lies inside the file,
    // so the check after the loop would show if the write had cut it off there.
    for (bool encoded : {false, true}) {
        written = call("sftp_file_write", {{"sftpFileHandle", id}, {"offset", 1}, {"data", ""}, {"base64", encoded}});
        ASSERT_FALSE(written.isError) << text(written);
        EXPECT_EQ((*written.structuredContent)["bytesWritten"], 0);
    }
    EXPECT_EQ(test_support::readTextFile(base / "spaces.txt"), " \n\t ");

    // Plain text left to the Base64 default is refused, and nothing is written.
    written = call("sftp_file_write", {{"sftpFileHandle", id}, {"data", "not base64"}});
    EXPECT_TRUE(written.isError);
    EXPECT_EQ(text(written).rfind("sftp_file_write failed: ", 0), 0u) << text(written);
    // The call gave no offset and would have written at 0, so an unchanged beginning shows that
    // the data was decoded before anything was sent.
    EXPECT_EQ(test_support::readTextFile(base / "spaces.txt"), " \n\t ");
}

// The most one sftp_file_read answers: its result, Base64 twice over (text and structured
// content), stays well inside the 10 MiB an MCP client's reader takes by default.
constexpr std::int64_t MAX_READ_LENGTH = 2 * 1024 * 1024;

// Each size is written in one call, checked on disk, and read back in several, so a fault in
// splitting or joining the requests shows in a digest.
TEST_P(SftpFileToolsTest, LargeDataTravelsInBoundedRequests) {
    // Around the request size, and far above what one SFTP message may carry.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32767}, std::size_t{32768}, std::size_t{32769},
                             std::size_t{300000}, std::size_t{10 * 1000 * 1000}}) {
        SCOPED_TRACE(size);
        // Every size has its own file, and the one of a single byte is opened again after the loop
        // for the length checks.
        const std::string name = "large-" + std::to_string(size);
        const std::string bytes = randomBytes(size, static_cast<unsigned>(size));
        const std::string id = openForWriting(name);
        CallToolResult written = call("sftp_file_write", {{"sftpFileHandle", id}, {"data", base64(bytes)}});
        ASSERT_FALSE(written.isError) << text(written);
        EXPECT_EQ((*written.structuredContent)["bytesWritten"], size);
        // The file is read directly from disk while it is still open, so a write that reports
        // success must have reached the server's file by then.
        EXPECT_EQ(sha256(test_support::readTextFile(base / name)), sha256(bytes));

        // Read back in calls of the most one call answers, and once more at the end.
        std::string back;
        // The loop has no condition of its own. It ends at the -1 that a read at the end answers,
        // which for the empty file is the first call.
        for (std::int64_t offset = 0;;) {
            CallToolResult read =
                call("sftp_file_read",
                     {{"sftpFileHandle", id}, {"offset", offset}, {"length", MAX_READ_LENGTH}, {"base64", true}});
            ASSERT_FALSE(read.isError) << text(read);
            std::int64_t count = (*read.structuredContent)["bytesRead"];
            if (count < 1) break;
            EXPECT_LE(count, MAX_READ_LENGTH);
            back += decodeBase64((*read.structuredContent)["data"]);
            // Advances by the bytes received, not by the length asked for, so a short read leaves
            // no gap. With full reads, 10000000 bytes take four calls of 2097152, one of 1611392,
            // and a last one that answers -1.
            offset += count;
        }
        EXPECT_EQ(sha256(back), sha256(bytes));
        // The connection is still fine after the large requests.
        EXPECT_FALSE(call("sftp_file_read", {{"sftpFileHandle", id}, {"length", 1}}).isError);
    }

    const std::string id = open("large-1");
    // One byte over the limit, 2097153, though the file holds just 1 byte: the requested length is
    // what counts. This comes back as an error result, whereas a length outside the argument's
    // range is thrown by the argument reader.
    CallToolResult capped = call("sftp_file_read", {{"sftpFileHandle", id}, {"length", MAX_READ_LENGTH + 1}});
    EXPECT_TRUE(capped.isError);
    // The message must name the limit, 2097152, so that the caller knows what length to ask for
    // instead.
    EXPECT_NE(text(capped).find(std::to_string(MAX_READ_LENGTH)), std::string::npos) << text(capped);
    // The limit itself is still allowed, which fixes the boundary exactly.
    EXPECT_FALSE(call("sftp_file_read", {{"sftpFileHandle", id}, {"length", MAX_READ_LENGTH}}).isError);
}

// A call of many requests, several in flight, fails as a call of one does, and the replies it
// gave up do not disturb the calls after it.
TEST_P(SftpFileToolsTest, ALargeCallFailsAsASmallOneDoes) {
    const std::string bytes = randomBytes(300000, 5);
    test_support::writeTextFile(base / "read-only.bin", bytes);
    // Opened with the default flags, for reading only, so every write through this handle is
    // refused however many requests it takes.
    const std::string id = open("read-only.bin");
    CallToolResult small = call("sftp_file_write", {{"sftpFileHandle", id}, {"data", base64("x")}});
    CallToolResult large = call("sftp_file_write", {{"sftpFileHandle", id}, {"data", base64(randomBytes(500000, 6))}});
    ASSERT_TRUE(small.isError);
    ASSERT_TRUE(large.isError);
    // The one-byte write and the write of 500000 bytes must give the same text, with no trace of
    // how many requests were under way when the first one failed.
    EXPECT_EQ(text(large), text(small));
    EXPECT_EQ(sha256(test_support::readTextFile(base / "read-only.bin")), sha256(bytes));

    // Reads over the same session straight after the failed writes. A late reply taken for an
    // answer to one of these requests would spoil the count or the digest.
    CallToolResult read =
        call("sftp_file_read", {{"sftpFileHandle", id}, {"length", MAX_READ_LENGTH}, {"base64", true}});
    ASSERT_FALSE(read.isError) << text(read);
    EXPECT_EQ((*read.structuredContent)["bytesRead"], bytes.size());
    EXPECT_EQ(sha256(decodeBase64((*read.structuredContent)["data"])), sha256(bytes));
    // Replies to the abandoned requests must have been collected or dropped by now. Entries left
    // waiting would pile up over the life of the session.
    EXPECT_EQ(sftp->getSubsystemChannel().getWaitingResponseCount(), 0u);
}

// What an agent can get wrong: each case is answered with an error result or the argument
// reader's failure, never a crash or a hang.
TEST_P(SftpFileToolsTest, BadInputIsAnsweredNeverFatal) {
    test_support::writeTextFile(base / "some.txt", "some text");
    const std::string fileId = open("some.txt");
    const std::string path = (base / "some.txt").string();

    struct Case {
        std::string tool;
        Json arguments;
        std::string expected;  // the error text, or its beginning when it ends in "..."
        bool thrown;           // let through to the framework rather than answered
    };
    // The handles of other kinds, an SSH handle for an SFTP one and an SFTP handle for a file,
    // exist in the registry but must be answered as unknown. Numbers are checked for form and
    // range while the arguments are read, so "1.5", "lots" and -1 are thrown and not sent to the
    // server.
    const std::vector<Case> cases = {
        {"sftp_file_open", {{"path", path}}, "Missing required argument: sftpHandle", true},
        {"sftp_file_open", {{"sftpHandle", " "}, {"path", path}}, "Blank argument: sftpHandle", true},
        {"sftp_file_open", {{"sftpHandle", sftpId}}, "Missing required argument: path", true},
        {"sftp_file_open", {{"sftpHandle", sftpId}, {"path", nullptr}}, "Missing required argument: path", true},
        {"sftp_file_open", {{"sftpHandle", sftpId}, {"path", "\t"}}, "Blank argument: path", true},
        {"sftp_file_open", {{"sftpHandle", "sftp-0"}, {"path", path}}, "Unknown sftpHandle: sftp-0", false},
        {"sftp_file_open", {{"sftpHandle", sshId}, {"path", path}}, "Unknown sftpHandle: " + sshId, false},
        {"sftp_file_open", {{"sftpHandle", 42}, {"path", path}}, "Argument must be a string: sftpHandle", true},
        {"sftp_file_read", Json::object(), "Missing required argument: sftpFileHandle", true},
        {"sftp_file_read", {{"sftpFileHandle", ""}}, "Blank argument: sftpFileHandle", true},
        {"sftp_file_read",
         {{"sftpFileHandle", fileId}, {"length", "lots"}},
         "length must be an integer between 0 and 2147483647",
         true},
        {"sftp_file_read",
         {{"sftpFileHandle", fileId}, {"offset", "1.5"}},
         "offset must be an integer between 0 and 9223372036854775807",
         true},
        {"sftp_file_read",
         {{"sftpFileHandle", fileId}, {"length", -1}},
         "length must be an integer between 0 and 2147483647",
         true},
        {"sftp_file_read",
         {{"sftpFileHandle", fileId}, {"offset", -1}},
         "offset must be an integer between 0 and 9223372036854775807",
         true},
        {"sftp_file_read", {{"sftpFileHandle", sftpId}}, "Unknown sftpFileHandle: " + sftpId, false},
        {"sftp_file_read", {{"sftpFileHandle", "sftpfile-x"}}, "Unknown sftpFileHandle: sftpfile-x", false},
        {"sftp_file_write", {{"sftpFileHandle", fileId}}, "Missing required argument: data", true},
        {"sftp_file_write", {{"data", "QQ=="}}, "Missing required argument: sftpFileHandle", true},
        {"sftp_file_write",
         {{"sftpFileHandle", fileId}, {"offset", "x"}, {"data", "QQ=="}},
         "offset must be an integer between 0 and 9223372036854775807",
         true},
        {"sftp_file_write", {{"sftpFileHandle", sshId}, {"data", "QQ=="}}, "Unknown sftpFileHandle: " + sshId, false},
        {"sftp_file_write",
         {{"sftpFileHandle", fileId}, {"offset", -5}, {"data", "QQ=="}},
         "offset must be an integer between 0 and 9223372036854775807",
         true},
        {"sftp_file_write", {{"sftpFileHandle", fileId}, {"data", "QQ="}}, "sftp_file_write failed: ...", false},
        {"sftp_file_write", {{"sftpFileHandle", fileId}, {"data", "Q"}}, "sftp_file_write failed: ...", false},
        {"sftp_file_write", {{"sftpFileHandle", fileId}, {"data", "QQ==\n"}}, "sftp_file_write failed: ...", false},
    };
    for (const Case& c : cases) {
        // Names the tool and its arguments in a failure message, as many cases expect the same
        // text.
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        auto [thrown, message] = test::refusalOf([&] { return call(c.tool, c.arguments); });
        EXPECT_EQ(thrown, c.thrown) << message;
        // The three dots are cut off before the comparison: "sftp_file_write failed: ..." is
        // compared as "sftp_file_write failed: ", and whatever follows in the message is left
        // open.
        if (c.expected.ends_with("..."))
            EXPECT_EQ(message.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << message;
        else
            EXPECT_EQ(message, c.expected);
    }
    // None of it broke the file.
    CallToolResult read = call("sftp_file_read", {{"sftpFileHandle", fileId}});
    EXPECT_EQ((*read.structuredContent)["data"], "some text");
}

// Ends the SFTP session first and later the SSH connection, and expects ordinary error results
// from every tool in both states.
TEST_P(SftpFileToolsTest, FilesOfAClosedClientFailWithoutHarm) {
    test_support::writeTextFile(base / "kept.txt", "kept");
    const std::string fileId = open("kept.txt");
    // The SFTP session ends under the open file, which stays registered.
    sftp->close();
    // Makes sure that the errors below come from the dead session. If the file had left the
    // registry, the tools would answer that the handle is unknown.
    ASSERT_TRUE(registry.sftpFile(fileId));
    CallToolResult read = call("sftp_file_read", {{"sftpFileHandle", fileId}});
    EXPECT_TRUE(read.isError);
    EXPECT_EQ(text(read).rfind("sftp_file_read failed: ", 0), 0u) << text(read);
    CallToolResult write = call("sftp_file_write", {{"sftpFileHandle", fileId}, {"data", "QQ=="}});
    EXPECT_TRUE(write.isError);
    EXPECT_EQ(text(write).rfind("sftp_file_write failed: ", 0), 0u) << text(write);
    // The closed client's handle is still known, so the open gets as far as the session and fails
    // there, with the tool's own prefix.
    CallToolResult reopen = call("sftp_file_open", {{"sftpHandle", sftpId}, {"path", (base / "kept.txt").string()}});
    EXPECT_TRUE(reopen.isError);
    EXPECT_EQ(text(reopen).rfind("sftp_file_open failed: ", 0), 0u) << text(reopen);

    // An SFTP client whose connection dropped is still registered; opening through it fails.
    auto other = SftpClient::SftpClientBuilder::create().withClient(*ssh).withTimeout(30000).build();
    // The first client is already closed, so a second one is needed to see the effect of a lost
    // connection alone. It has to be built before the disconnect below.
    const std::string otherId = registry.registerSftp(std::move(other), sshId);
    ssh->disconnect();
    // This local variable hides the fixture's open() from here to the end of the test, so further
    // opens have to go through call().
    CallToolResult open = call("sftp_file_open", {{"sftpHandle", otherId}, {"path", (base / "kept.txt").string()}});
    EXPECT_TRUE(open.isError);
    EXPECT_EQ(text(open).rfind("sftp_file_open failed: ", 0), 0u) << text(open);
    // None of the failed writes and opens may have touched the file on disk.
    EXPECT_EQ(test_support::readTextFile(base / "kept.txt"), "kept");
}

// Runs every test once for each server. The parameter itself serves as the test name's suffix, so
// values added here may contain only letters, digits and underscores. SetUp treats anything but
// "sshd" as the version 6 server.
INSTANTIATE_TEST_SUITE_P(Servers, SftpFileToolsTest, ::testing::Values("sshd", "asyncssh6"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace mcp::toolset
