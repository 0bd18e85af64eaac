// The SFTP client against servers that misbehave on purpose, one row per server: each must end
// in a bounded time with a clear outcome, and a name must reach the server byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SftpTestServer.h"
#include "client/sftp/SftpClient.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpStatusException.h"
#include "common/ssh/SshException.h"

namespace client::sftp::test {
namespace {

using common::sftp::SftpFileAttributes;
using AttrsBuilder = SftpFileAttributes::SftpFileAttributesBuilder;

// Request types as they stand in the first byte of a request body. HostileServer compares them
// with req[0], and the test rows use them to count requests or pick out paths.
constexpr std::uint8_t OPEN = 3, CLOSE = 4, READ = 5, LSTAT = 7, OPENDIR = 11, READDIR = 12, REMOVE = 13, RMDIR = 15,
                       REALPATH = 16, STAT = 17;
constexpr int FILE_TYPE = SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR;
constexpr int DIR_TYPE = SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY;

// Copies the characters as raw bytes, without decoding, so a name written with escapes reaches the
// wire unchanged.
Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Version 3 carries the type only in the permission word, so every record has one.
Bytes attrsOf(int type, std::uint32_t version) {
    return AttrsBuilder::ofType(type, "UTF-8")
        .withPermissions(
            common::sftp::PosixPermissions::PosixPermissionsBuilder().fromFileModeString("rwxr-xr-x").build())
        .build()
        .toByteArray(static_cast<int>(version));
}

// The name is bytes rather than a string so that a row can send names that are not valid UTF-8.
// The default type lets {text("f")} stand for a regular file.
struct Entry {
    Bytes name;
    int type = FILE_TYPE;
};

// The server end: answers what the row tells it to and records every request it read.
struct HostileServer : Fixture {
    // The protocol version the replies are encoded for. It has to match the version the client was
    // told, because the layout of NAME and ATTRS replies depends on it.
    std::uint32_t v = 3;
    // Filled by the thread that runs `play` and read by `check` only after that thread has ended,
    // so it needs no lock. INIT is not in it, since the test reads that with request() directly.
    std::vector<Bytes> seen;

    // The next request, recorded; empty once the client closed the channel.
    Bytes next() {
        auto req = request();
        if (!req.empty()) seen.push_back(req);
        return req;
    }
    // Answers the next request, which must be of `type`; its bytes.
    Bytes expect(std::uint8_t type, const std::function<Bytes(std::uint32_t)>& answer) {
        // A request of the wrong type is reported but still answered, so the client does not sit
        // out its timeout on top of the mismatch. An empty request returns early, before req[0]
        // would read past the end.
        auto req = next();
        EXPECT_FALSE(req.empty()) << "expected request type " << int(type);
        if (req.empty()) return req;
        EXPECT_EQ(req[0], type);
        reply(answer(idOf(req)));
        return req;
    }

    // An ATTRS reply (105): type byte, request id, then the attributes in the layout of version v.
    Bytes attrs(std::uint32_t id, int type) const {
        return build([&](ByteArrayWriter& w) {
            w.write(105);
            w.writeInt(id);
            w.write(attrsOf(type, v));
        });
    }
    Bytes handle(std::uint32_t id, std::string_view h) const {
        return build([&](ByteArrayWriter& w) {
            w.write(102);
            w.writeInt(id);
            w.writeString(h);
        });
    }
    // A NAME reply claiming `count` entries (the real count unless given).
    Bytes names(std::uint32_t id, const std::vector<Entry>& entries, std::optional<std::uint32_t> count = {}) const {
        // Only the number in the header changes with `count`; the entries written are the real
        // ones. With one entry and a count of 1000 the packet claims 1000 records and holds the
        // bytes of one.
        return build([&](ByteArrayWriter& w) {
            w.write(104);
            w.writeInt(id);
            w.writeInt(count.value_or(static_cast<std::uint32_t>(entries.size())));
            for (const auto& e : entries) {
                w.writeBinaryString(e.name);
                // Below version 4 each entry has a second string, the long name, between the file
                // name and the attributes. Without it the client would read the attributes as that
                // string.
                if (v < 4) w.writeString("");
                w.write(attrsOf(e.type, v));
            }
        });
    }
    // REALPATH, STAT and OPENDIR of a directory opened by path, as ls and rm's first level send.
    void opensDirectory(const std::string& path) {
        // REALPATH gives the path back unchanged, so the paths the client builds for the entries
        // start with the one the row asked for.
        expect(REALPATH, [&](std::uint32_t id) { return names(id, {{text(path), DIR_TYPE}}); });
        expect(STAT, [&](std::uint32_t id) { return attrs(id, DIR_TYPE); });
        expect(OPENDIR, [&](std::uint32_t id) { return handle(id, "D"); });
    }
    // The rest of a listing: these pages, then the end, then the close.
    void lists(const std::vector<std::vector<Entry>>& pages) {
        for (const auto& page : pages)
            expect(READDIR, [&](std::uint32_t id) { return names(id, page); });
        // Status 1 is end of file, which ends a listing normally; status 0 then confirms the
        // close.
        expect(READDIR, [&](std::uint32_t id) { return status(id, 1); });
        expect(CLOSE, [&](std::uint32_t id) { return status(id, 0); });
    }
    // Answers every request of the client the same way until it closes the channel: directories
    // hold `each` once per listing (every page, when `endless`), removals succeed.
    void servesForever(const std::function<std::vector<Entry>()>& each, bool endless = false) {
        // Whether the listing opened last has given its page. OPENDIR resets it, so a directory
        // answers its first READDIR with entries and the next with end of file. All handles are
        // "D" and share this one flag.
        bool listed = false;
        // The loop ends when next() comes back empty, which happens once the client has closed the
        // channel. The test must therefore close the client before it waits for this thread.
        for (auto req = next(); !req.empty(); req = next()) {
            const auto id = idOf(req);
            switch (req[0]) {
                case LSTAT:
                case STAT:
                    reply(attrs(id, DIR_TYPE));
                    break;
                case REALPATH:
                    // The answer is "/d" whatever path was asked for, so rows that use this loop
                    // work on /d.
                    reply(names(id, {{text("/d"), DIR_TYPE}}));
                    break;
                case OPENDIR:
                    listed = false;
                    reply(handle(id, "D"));
                    break;
                case READDIR:
                    // With `endless` the end of file is never sent, so the client has to stop for
                    // a reason of its own, such as an empty page or a limit.
                    reply(listed && !endless ? status(id, 1) : names(id, each()));
                    listed = true;
                    break;
                default:
                    // Everything else, such as CLOSE, REMOVE and RMDIR, is answered with success.
                    reply(status(id, 0));
            }
        }
    }
    static Bytes pathOf(const Bytes& req) {
        // Skips the type byte and the four bytes of the request id; the first string of the body
        // follows. It is read as bytes, so the comparison sees what was sent and not a decoded
        // form. For READDIR or CLOSE that string would be the handle, not a path.
        return common::util::ByteArrayReader(std::span<const std::uint8_t>(req).subspan(5)).readBinaryString();
    }
    // The requests of that type, as their path bytes.
    std::vector<Bytes> pathsOf(std::uint8_t type) const {
        // Paths keep the order in which the requests arrived, so comparing the vectors also checks
        // the order of removals.
        std::vector<Bytes> paths;
        for (const auto& req : seen)
            if (req[0] == type) paths.push_back(pathOf(req));
        return paths;
    }
    std::size_t countOf(std::uint8_t type) const {
        std::size_t n = 0;
        for (const auto& req : seen)
            n += req[0] == type;
        return n;
    }
};

// One misbehaving server: how it answers INIT, what the client does, what the server plays and
// what must come of it. `configure`, `play` and `check` may be null; `act` may be null only where
// building the client fails.
struct HostileCase {
    const char* name;
    // Must agree with the number inside versionReply when the handshake is meant to succeed, since
    // the server encodes its replies by this field and the client decodes them by the other.
    std::uint32_t version = 3;
    // The VERSION the server answers INIT with; none: it never answers.
    std::optional<Bytes> versionReply;
    std::function<void(SftpClient::SftpClientBuilder&)> configure;
    std::function<void(SftpClient&)> act;
    std::function<void(HostileServer&)> play;
    // A part of the failure's message; empty: the action must succeed.
    std::string failure;
    // Runs after both sides have finished. The client pointer is null if the client could not be
    // built.
    std::function<void(HostileServer&, SftpClient*)> check = {};
};

// GoogleTest finds this by argument lookup and prints the row's name in failure output instead of
// the raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class SftpHostileServerTest : public ::testing::TestWithParam<HostileCase> {};

// Building the client blocks until VERSION arrives, so it runs on another thread while this one
// answers INIT. After that the roles swap: the server's script moves to its own thread and the
// client acts here.
TEST_P(SftpHostileServerTest, EndsBoundedAndClear) {
    const auto& c = GetParam();
    HostileServer s;
    s.v = c.versionReply ? c.version : 3;
    std::unique_ptr<SftpClient> client;
    // Declared after `s` and `client`, which the task uses by reference. If the assertion below
    // returns early, the destructor of this future waits for the task before either of them is
    // destroyed.
    auto made = std::async(std::launch::async, [&] {
        auto builder = SftpClient::SftpClientBuilder::create();
        // The timeout is set before the row's `configure` runs, so a row can replace the 5000 ms
        // with a shorter one.
        builder.withConnection(s.h.client.connection).withTimeout(5000);
        if (c.configure) c.configure(builder);
        client = builder.build();
    });
    ASSERT_TRUE(eventually([&] { return s.h.serverChannel(0) != nullptr; }));
    s.server = s.h.serverChannel(0);
    s.in = s.server->getInputStream();
    // INIT is read even when no VERSION will follow, so in that case the client has sent its part
    // and is waiting on the server alone.
    s.init = s.request();
    if (c.versionReply) s.reply(*c.versionReply);

    std::string message;
    const auto started = std::chrono::steady_clock::now();
    // Turns a failure into its message, with an empty message meaning success. An exception whose
    // own text is empty gets a substitute, as it would otherwise pass for success.
    auto outcome = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            message = e.what();
            if (message.empty()) message = "(a failure without a message)";
        }
    };
    // get() waits for the build and rethrows its failure here. Only after it may this thread read
    // `client`, which the other thread assigned.
    outcome([&] { made.get(); });
    if (client && message.empty()) {
        // The server plays on its own thread; the client's close ends its loop.
        auto played = std::async(std::launch::async, [&] {
            if (c.play) c.play(s);
        });
        // The order matters: scripts that loop, or end in next(), return only when the channel
        // closes. Waiting for `played` before close() would hang. Once get() has returned, `seen`
        // no longer changes and `check` can read it.
        outcome([&] { c.act(*client); });
        client->close();
        played.get();
    }
    // Covers the handshake from the reply to INIT, the action, the close and the end of the
    // server's script.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    if (c.failure.empty())
        EXPECT_EQ(message, "");
    else
        EXPECT_NE(message.find(c.failure), std::string::npos) << "failed with: " << message;
    if (c.check) c.check(s, client.get());
}

const std::vector<Bytes> none;

// The row's name becomes part of the test's name, so it must be unique within the suite and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Servers, SftpHostileServerTest,
    ::testing::Values(
        // ---- rm with recursion
        HostileCase{"SlashEntryIsSkippedNotEntered", 3, version(3), nullptr,
                    [](SftpClient& c) { c.rm("/d", true, true); },
                    [](HostileServer& s) {
                        // A recursive rm looks at the path with LSTAT first; the directory
                        // requests follow only because the answer says it is a directory.
                        s.expect(LSTAT, [&](std::uint32_t id) { return s.attrs(id, DIR_TYPE); });
                        s.opensDirectory("/d");
                        // "." and "/" are sent as directories, so entering either would show up as
                        // a second OPENDIR. Only "f" may lead to a REMOVE.
                        s.lists({{{text("."), DIR_TYPE}, {text("/"), DIR_TYPE}, {text("f")}}});
                        s.expect(REMOVE, [&](std::uint32_t id) { return status(id, 0); });
                        s.expect(RMDIR, [&](std::uint32_t id) { return status(id, 0); });
                    },
                    "",
                    [](HostileServer& s, SftpClient*) {
                        EXPECT_EQ(s.countOf(OPENDIR), 1u);
                        EXPECT_EQ(s.pathsOf(REMOVE), (std::vector<Bytes>{text("/d/f")}));
                    }},
        HostileCase{"DotDotAndSlashNamesNeverBecomePaths", 3, version(3), nullptr,
                    [](SftpClient& c) { c.rm("/d", true, true); },
                    [](HostileServer& s) {
                        s.expect(LSTAT, [&](std::uint32_t id) { return s.attrs(id, DIR_TYPE); });
                        s.opensDirectory("/d");
                        // ".." comes both as a directory and as a file, next to names with a slash
                        // inside and an empty one. None may be joined to "/d/"; "ok" shows that
                        // the good entry in the same page is still removed.
                        s.lists({{{text(".."), DIR_TYPE},
                                  {text("../../etc/victim")},
                                  {text("..")},
                                  {text("a/b")},
                                  {text("")},
                                  {text("ok")}}});
                        s.expect(REMOVE, [&](std::uint32_t id) { return status(id, 0); });
                        s.expect(RMDIR, [&](std::uint32_t id) { return status(id, 0); });
                    },
                    "",
                    [](HostileServer& s, SftpClient*) {
                        EXPECT_EQ(s.pathsOf(REMOVE), (std::vector<Bytes>{text("/d/ok")}));
                        EXPECT_EQ(s.pathsOf(RMDIR), (std::vector<Bytes>{text("/d")}));
                    }},
        HostileCase{"EndlessNestingStopsAtTheDepthLimit", 3, version(3),
                    [](SftpClient::SftpClientBuilder& b) { b.withRemoveDepthLimit(8); },
                    [](SftpClient& c) { c.rm("/d", true, true); },
                    [](HostileServer& s) { s.servesForever([] {
                                               // Each directory holds one subdirectory "x", so the
                                               // tree has no bottom and only the limit of 8 ends
                                               // the descent.
                                               return std::vector<Entry>{{text("x"), DIR_TYPE}};
                                           }); },
                    "The tree is deeper than 8 levels; stopped at /d/x/x/x/x/x/x/x/x/x",
                    [](HostileServer& s, SftpClient*) {
                        // /d and the eight levels of "x" below it are opened, which makes 9. The
                        // ninth "x" is refused before its OPENDIR, and as no directory was
                        // finished by then, no RMDIR was sent.
                        EXPECT_EQ(s.countOf(OPENDIR), 9u);
                        EXPECT_EQ(s.countOf(RMDIR), 0u);
                    }},
        // ---- listings
        HostileCase{"EmptyPageEndsTheListing", 3, version(3), nullptr,
                    [](SftpClient& c) { EXPECT_TRUE(c.ls("/d").empty()); },
                    [](HostileServer& s) { s.servesForever([] { return std::vector<Entry>{}; }, true); }, "",
                    [](HostileServer& s, SftpClient*) { EXPECT_EQ(s.countOf(READDIR), 1u); }},
        HostileCase{"TopBitCountIsRefused", 3, version(3), nullptr, [](SftpClient& c) { c.ls("/d"); },
                    [](HostileServer& s) {
                        s.opensDirectory("/d");
                        // 0x80000001 is 2147483649 unsigned but negative as a signed 32-bit
                        // number, where a check of the form "count > limit" would let it through.
                        s.expect(READDIR, [&](std::uint32_t id) { return s.names(id, {{text("a")}}, 0x80000001u); });
                        // The handle must be closed even though the listing failed, so the script
                        // still expects a CLOSE.
                        s.expect(CLOSE, [&](std::uint32_t id) { return status(id, 0); });
                    },
                    "nonsensical number of entries (2147483649) in SSH_FXP_NAME for /d"},
        HostileCase{"CountAboveTheBytesIsRefused", 4, version(4), nullptr, [](SftpClient& c) { c.ls("/d"); },
                    [](HostileServer& s) {
                        s.opensDirectory("/d");
                        // 1000 is an ordinary number for a count, but the bytes of a single entry
                        // cannot hold that many records.
                        s.expect(READDIR, [&](std::uint32_t id) { return s.names(id, {{text("a")}}, 1000); });
                        s.expect(CLOSE, [&](std::uint32_t id) { return status(id, 0); });
                    },
                    "nonsensical number of entries (1000)"},
        HostileCase{"EndlessListingStopsAtTheEntryLimit", 3, version(3),
                    [](SftpClient::SftpClientBuilder& b) { b.withListingLimits(50, 1 << 20); },
                    [](SftpClient& c) { c.ls("/d"); },
                    [](HostileServer& s) {
                        // Every READDIR gets ten more entries and never an end of file. The names
                        // are all equal, so the limit has to count entries, not distinct names.
                        for (auto req = s.next(); !req.empty(); req = s.next()) {
                            const auto id = HostileServer::idOf(req);
                            if (req[0] == REALPATH)
                                s.reply(s.names(id, {{text("/d"), DIR_TYPE}}));
                            else if (req[0] == STAT)
                                s.reply(s.attrs(id, DIR_TYPE));
                            else if (req[0] == OPENDIR)
                                s.reply(s.handle(id, "D"));
                            else if (req[0] == READDIR)
                                s.reply(s.names(id, std::vector<Entry>(10, {text("same")})));
                            else
                                s.reply(status(id, 0));
                        }
                    },
                    "The listing of /d passed the limit of 50 entries",
                    [](HostileServer& s, SftpClient*) {
                        // Five pages of ten reach 50, which is still allowed; the sixth makes 60
                        // and passes the limit. The handle is then closed once.
                        EXPECT_EQ(s.countOf(READDIR), 6u);
                        EXPECT_EQ(s.countOf(CLOSE), 1u);
                    }},
        HostileCase{
            "EndlessListingStopsAtTheByteLimit", 4, version(4),
            [](SftpClient::SftpClientBuilder& b) { b.withListingLimits(1'000'000, 4096); },
            [](SftpClient& c) { c.ls("/d"); },
            [](HostileServer& s) { s.servesForever([] { return std::vector<Entry>(4, {Bytes(600, 'n')}); }, true); },
            "The listing of /d passed the limit of 4096 bytes"},
        // ---- replies
        HostileCase{
            "AFewUnknownIdsAreDropped", 3, version(3), nullptr,
            [](SftpClient& c) { EXPECT_EQ(c.stat("/f").getType(), DIR_TYPE); },
            [](HostileServer& s) {
                const auto req = s.next();
                // Ten replies to ids the client never used come before the real one. That is below
                // the number that closes the channel, so stat must keep waiting and get its own
                // answer.
                for (std::uint32_t id = 1000; id < 1010; ++id)
                    s.reply(status(id, 0));
                s.reply(s.attrs(HostileServer::idOf(req), DIR_TYPE));
                s.next();
            },
            "",
            [](HostileServer&, SftpClient* c) { EXPECT_EQ(c->getSubsystemChannel().getWaitingResponseCount(), 0u); }},
        HostileCase{"AFloodOfUnknownIdsEndsTheChannel", 3, version(3), nullptr, [](SftpClient& c) { c.stat("/f"); },
                    [](HostileServer& s) {
                        s.next();
                        // Exactly as many stray replies as the limit allows for, and no answer to
                        // the stat. The stat must fail with the message about the flood, not with
                        // a timeout.
                        for (std::uint32_t id = 1000; id < 1000 + SftpChannel::MAX_UNEXPECTED_REPLIES; ++id)
                            s.reply(status(id, 0));
                        s.next();
                    },
                    "The server sent 100 replies to requests this client never sent; the channel is closed",
                    [](HostileServer& s, SftpClient* c) {
                        EXPECT_TRUE(c->isClosed());
                        EXPECT_TRUE(eventually([&] { return s.server->isReceivedClose(); }));
                    }},
        HostileCase{
            "UnansweredRequestTimesOutAndItsLateReplyIsDropped", 3, version(3),
            [](SftpClient::SftpClientBuilder& b) { b.withTimeout(300); },
            [](SftpClient& c) {
                // The expected timeout is caught and checked here, so the row's own `failure` is
                // empty and anything that escapes this function fails the test.
                const auto started = std::chrono::steady_clock::now();
                try {
                    c.stat("/f");
                    ADD_FAILURE() << "answered";
                } catch (const common::ssh::SshException& e) {
                    EXPECT_STREQ(e.what(), "No reply to SSH_FXP_STAT (request id 1) within 300 ms");
                    EXPECT_EQ(e.getReason(), common::ssh::SshException::CONNECTION_LOST);
                }
                // Much tighter than the 20 seconds for every row: with a timeout of 300 ms the
                // wait must not fall back to the 5000 ms set first.
                EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
                // The channel goes on; the late reply to request 1 is no one's.
                EXPECT_EQ(c.stat("/g").getType(), FILE_TYPE);
            },
            [](HostileServer& s) {
                // The client sends the second request only after the first has timed out, so
                // reading both before answering makes the first reply late.
                const auto first = s.next();
                const auto second = s.next();
                // The two replies differ in type on purpose. If the late one were taken for the
                // answer to /g, the client would see a directory where the file is expected.
                s.reply(s.attrs(HostileServer::idOf(first), DIR_TYPE));
                s.reply(s.attrs(HostileServer::idOf(second), FILE_TYPE));
                s.next();
            },
            "",
            [](HostileServer&, SftpClient* c) { EXPECT_EQ(c->getSubsystemChannel().getWaitingResponseCount(), 0u); }},
        HostileCase{"NoVersionTimesOut", 3, std::nullopt, [](SftpClient::SftpClientBuilder& b) { b.withTimeout(300); },
                    nullptr, nullptr, "The server sent no SSH_FXP_VERSION within 300 ms"},
        HostileCase{"NegativeVersionIsRefused", 3, version(0xFFFFFFFBu), nullptr, nullptr, nullptr,
                    "The server sent SSH_FXP_VERSION with an invalid version 4294967291"},
        HostileCase{"AllOnesVersionIsRefused", 3, version(0xFFFFFFFFu), nullptr, nullptr, nullptr,
                    "The server sent SSH_FXP_VERSION with an invalid version 4294967295"},
        HostileCase{"DataLongerThanTheReadIsRefused", 3, version(3), nullptr,
                    [](SftpClient& c) {
                        auto handle = c.openFile("/f", SftpChannel::OPEN_READ);
                        // The buffer has room for 4000 bytes, so the 2000 that arrive would fit.
                        // The refusal has to rest on the 1000 bytes asked for, not on the space
                        // available.
                        std::vector<std::uint8_t> buffer(4000);
                        handle->read(0, buffer, 0, 1000);
                    },
                    [](HostileServer& s) {
                        s.expect(OPEN, [&](std::uint32_t id) { return s.handle(id, "F"); });
                        s.expect(READ, [&](std::uint32_t id) {
                            return build([&](ByteArrayWriter& w) {
                                w.write(103);
                                w.writeInt(id);
                                w.writeBinaryString(Bytes(2000, 'x'));
                            });
                        });
                        s.next();
                    },
                    "The server sent 2000 bytes in reply to SSH_FXP_READ of 1000 bytes for /f"},
        HostileCase{"CutShortStatusNamesTheRequest", 3, version(3), nullptr,
                    [](SftpClient& c) { c.rm("/f", false, false); },
                    [](HostileServer& s) {
                        s.expect(LSTAT, [&](std::uint32_t id) { return s.attrs(id, FILE_TYPE); });
                        s.expect(REMOVE, [&](std::uint32_t id) {
                            return build([&](ByteArrayWriter& w) {
                                w.write(101);
                                w.writeInt(id);
                                // One byte where the status code takes four. The packet's length
                                // is framed correctly, so the fault appears only when the reply is
                                // parsed, and the message can name the request it belongs to.
                                w.write(0);
                            });
                        });
                        s.next();
                    },
                    "Malformed SSH_FXP_STATUS reply to SSH_FXP_REMOVE for /f: the reply ended early"},
        HostileCase{"OverlongStringInAttrsNamesTheRequest", 4, version(4), nullptr, [](SftpClient& c) { c.stat("/f"); },
                    [](HostileServer& s) {
                        s.expect(STAT, [&](std::uint32_t id) {
                            return build([&](ByteArrayWriter& w) {
                                w.write(105);
                                w.writeInt(id);
                                w.writeInt(0x80);  // owner and group
                                w.write(1);
                                // The owner string claims 1000 bytes and the packet ends right
                                // after the length.
                                w.writeInt(1000);
                            });
                        });
                        s.next();
                    },
                    "Malformed SSH_FXP_ATTRS reply to SSH_FXP_STAT for /f: Unexpected length of 1000 bytes"},
        // ---- names at version 4 and up
        HostileCase{"NonUtf8NamesGoBackByteForByte", 4, version(4), nullptr,
                    [](SftpClient& c) {
                        c.rm("/d", true, true);
                        // The listing shows them with a replacement character, and a request about an
                        // entry still sends the server's bytes.
                        const auto listed = c.ls("/e");
                        // The assertion leaves only this lambda when it fails, which keeps
                        // listed[0] from being read on an empty listing.
                        ASSERT_EQ(listed.size(), 1u);
                        EXPECT_EQ(listed[0].getFilename(), "bad\xEF\xBF\xBD");
                        auto& channel = c.getSubsystemChannel();
                        // These three calls take the listed entry, not a path, so the name they
                        // send has to come from the bytes kept with the entry. The shown file name
                        // has already lost the 0xFF.
                        channel.openFile(listed[0], SftpChannel::OPEN_READ);
                        channel.setAttributes(listed[0], AttrsBuilder::ofType(FILE_TYPE, "UTF-8").build());
                        channel.getLinkAttributes(listed[0]);
                    },
                    [](HostileServer& s) {
                        // 0xFF never occurs in UTF-8. In `sub`, 0xC3 opens a two-byte sequence
                        // that 0x28 cannot complete. Neither name survives decoding and encoding
                        // again.
                        const Bytes bad = {'b', 'a', 'd', 0xFF};
                        const Bytes sub = {0xC3, 0x28};
                        s.expect(LSTAT, [&](std::uint32_t id) { return s.attrs(id, DIR_TYPE); });
                        s.opensDirectory("/d");
                        // A decoded name would be "bad\uFFFD": another file of that name is right beside it.
                        s.lists({{{bad}, {text("bad\xEF\xBF\xBD")}, {sub, DIR_TYPE}}});
                        s.expect(REMOVE, [&](std::uint32_t id) { return status(id, 0); });
                        s.expect(REMOVE, [&](std::uint32_t id) { return status(id, 0); });
                        // A subdirectory found in a listing is opened at once, without the
                        // REALPATH and STAT that the first level sends.
                        s.expect(OPENDIR, [&](std::uint32_t id) { return s.handle(id, "S"); });
                        s.lists({{{bad}}});
                        // Removal runs from the bottom up: the file inside `sub`, then `sub`, then
                        // /d, because a directory has to be empty before RMDIR.
                        s.expect(REMOVE, [&](std::uint32_t id) { return status(id, 0); });
                        s.expect(RMDIR, [&](std::uint32_t id) { return status(id, 0); });
                        s.expect(RMDIR, [&](std::uint32_t id) { return status(id, 0); });
                        s.opensDirectory("/e");
                        s.lists({{{bad}}});
                        s.expect(OPEN, [&](std::uint32_t id) { return s.handle(id, "F"); });
                        // 9 is the request that setAttributes sends; the LSTAT after it comes from
                        // getLinkAttributes.
                        s.expect(9, [&](std::uint32_t id) { return status(id, 0); });
                        s.expect(LSTAT, [&](std::uint32_t id) { return s.attrs(id, FILE_TYPE); });
                        s.next();
                    },
                    "",
                    [](HostileServer& s, SftpClient*) {
                        const Bytes d = text("/d/");
                        auto join = [](Bytes a, const Bytes& b) {
                            a.insert(a.end(), b.begin(), b.end());
                            return a;
                        };
                        const Bytes bad = {'b', 'a', 'd', 0xFF};
                        const Bytes sub = join(d, {0xC3, 0x28});
                        // Both files next to each other must be named, each by its own bytes. Had
                        // the client sent the decoded name, the second path would appear twice and
                        // the first never.
                        EXPECT_EQ(s.pathsOf(REMOVE), (std::vector<Bytes>{join(d, bad), join(d, text("bad\xEF\xBF\xBD")),
                                                                         join(join(sub, text("/")), bad)}));
                        EXPECT_EQ(s.pathsOf(RMDIR), (std::vector<Bytes>{sub, text("/d")}));
                        const auto opened = s.pathsOf(OPENDIR);
                        // The three are /d, `sub` and /e in that order, so opened[1] is the
                        // subdirectory.
                        ASSERT_EQ(opened.size(), 3u);
                        EXPECT_EQ(opened[1], sub);
                        const Bytes e = join(text("/e/"), bad);
                        EXPECT_EQ(s.pathsOf(OPEN), std::vector<Bytes>{e});
                        EXPECT_EQ(s.pathsOf(9), std::vector<Bytes>{e});
                        // The first LSTAT was rm's look at /d, so the one for the entry is the
                        // last.
                        EXPECT_EQ(s.pathsOf(LSTAT).back(), e);
                    }}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace client::sftp::test
