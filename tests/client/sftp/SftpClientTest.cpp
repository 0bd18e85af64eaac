// The SFTP client over a server the test plays byte for byte: path resolution, long names, the
// filtered listing's two roads, and the owner changes of each version.
#include <gtest/gtest.h>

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
#include "common/util/UnsignedInteger64.h"
#include "platform/Errors.h"
#include "platform/LocalTime.h"
#include "platform/Properties.h"

namespace client::sftp::test {
namespace {

using common::sftp::FileTime;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using AttrsBuilder = SftpFileAttributes::SftpFileAttributesBuilder;

// Drives the client against a server scripted packet by packet. Where a call sends requests, the
// test runs it in std::async, because the call blocks until the test thread has answered. The test
// thread then calls expect once per request, in the order the client has to send them, and
// collects the result or the exception from the future. The reply builders encode attributes for
// the version in v_, which must match the one the constructor negotiated. Tests that need no
// request call the client directly.
struct ClientFixture : Fixture {
    explicit ClientFixture(std::uint32_t v = 3, std::optional<std::string> remotePath = std::nullopt,
                           std::vector<std::string> roots = {}) {
        EXPECT_EQ(startWith(version(v),
                            [&] {
                                auto builder = SftpClient::SftpClientBuilder::create();
                                builder.withConnection(h.client.connection).withTimeout(5000).withCustomRoots(roots);
                                if (remotePath) builder.withRemotePath(*remotePath);
                                client = builder.build();
                            }),
                  nullptr);
        v_ = v;
    }

    Bytes attrsReply(std::uint32_t id, const AttrsBuilder& attrs) const {
        return build([&](ByteArrayWriter& w) {
            w.write(105);
            w.writeInt(id);
            w.write(attrs.build().toByteArray(static_cast<int>(v_)));
        });
    }
    Bytes handleReply(std::uint32_t id, const std::string& handle) const {
        return build([&](ByteArrayWriter& w) {
            w.write(102);
            w.writeInt(id);
            w.writeString(handle);
        });
    }
    Bytes nameReply(std::uint32_t id, const std::vector<std::string>& names) const {
        return build([&](ByteArrayWriter& w) {
            w.write(104);
            w.writeInt(id);
            w.writeInt(names.size());
            for (const auto& name : names) {
                w.writeString(name);
                // A version 3 name entry carries a long name between the file name and the
                // attributes; version 4 dropped that field. Writing it for version 4, or leaving
                // it out for version 3, would make the client read the attributes from the wrong
                // offset.
                if (v_ < 4) w.writeString("");
                w.write(AttrsBuilder::ofType(1, "UTF-8").build().toByteArray(static_cast<int>(v_)));
            }
        });
    }
    // Answers the next request, which must be of `type`, with what `answer` makes of its id.
    Bytes expect(std::uint8_t type, const std::function<Bytes(std::uint32_t)>& answer) {
        const auto req = request();
        EXPECT_FALSE(req.empty());
        // An empty request has no type byte or id to read, so the step ends before req[0] and idOf
        // are reached.
        if (req.empty()) return req;
        // A wrong type is recorded but still answered, so the client's blocked call gets its reply
        // and the test can go on to report more.
        EXPECT_EQ(req[0], type);
        reply(answer(idOf(req)));
        return req;
    }
    static std::string pathOf(const Bytes& req) {
        // Skips the type byte and the four bytes of the id. The first string after them is the
        // path in stat, lstat and remove requests, but the extension's name in an extended
        // request, so this does not suit type 200.
        return common::util::ByteArrayReader(std::span<const std::uint8_t>(req).subspan(5)).readString();
    }

    // Members of the derived struct are destroyed before the base, so the client goes before h,
    // whose connection it was built on.
    std::unique_ptr<SftpClient> client;
    std::uint32_t v_ = 3;
};

AttrsBuilder directory() {
    return AttrsBuilder::ofType(2, "UTF-8");
}

// SETSTAT of "/f" with the request's id and the attributes `attrs` writes.
Bytes setstatOf(const Bytes& request, const std::function<void(ByteArrayWriter&)>& attrs) {
    // The client picks the request id, so it is copied from the request itself; every other byte
    // is then compared with an independently built packet.
    return build([&](ByteArrayWriter& w) {
        w.write(9);
        w.writeInt(Fixture::idOf(request));
        w.writeString("/f");
        attrs(w);
    });
}

// Sets a system property for one scope and removes it even if the test leaves early. An earlier
// value is not restored: after the guard the property is gone.
struct PropertyGuard {
    PropertyGuard(std::string name, std::string value) : name_(std::move(name)) {
        platform::SystemProperties::set(name_, value);
    }
    ~PropertyGuard() { platform::SystemProperties::remove(name_); }
    std::string name_;
};

TEST(SftpClientTest, ResolvesPathsAgainstTheWorkingDirectory) {
    struct Case {
        std::optional<std::string> cwd;
        std::vector<std::string> roots;
        std::string path, resolved;
    };
    // Only relative paths are joined: "x/" under "/home/a" becomes "/home/a/x", losing its
    // trailing slash, while "/" alone keeps it. Dot components stay as they are, so "../b/./c" is
    // joined but not shortened. Absolute paths, drive and backslash forms, and paths that start
    // with a custom root are not joined.
    const std::vector<Case> cases = {
        {"/home/a", {}, "x", "/home/a/x"},
        {"/home/a", {}, "/etc/", "/etc"},
        {"/home/a", {}, "/", "/"},
        {"/home/a", {}, "/home/ab/x", "/home/ab/x"},
        {"/home/a", {}, "C:/data", "C:/data"},
        {"/home/a", {}, "ab\\x", "ab\\x"},
        {"/home/a", {}, "x/", "/home/a/x"},
        {"/home/a", {}, "../b/./c", "/home/a/../b/./c"},
        {"/", {}, "x", "/x"},
        {std::nullopt, {}, "docs", "docs"},
        // Joined by components: a name that merely starts with the directory's text is still
        // below it.
        {"data", {}, "database", "data/database"},
        {"data", {}, "data/x", "data/data/x"},
        {"/home/a", {"~", "vol:"}, "~/x", "~/x"},
        {"/home/a", {"~", "vol:"}, "vol:x", "vol:x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The working directory and the roots are given to the builder, so each case needs a
        // client of its own.
        ClientFixture f(3, c.cwd, c.roots);
        EXPECT_EQ(f.client->resolveRemotePath(c.path), c.resolved);
    }
    ClientFixture f(3, "/home/a");
    // Set when the client already exists, so the property has to be looked up as a path is
    // resolved, not just at build time. With it "/etc/" keeps the slash that the table above
    // expects to be dropped.
    PropertyGuard keep("tolvane.disableSlashRemoval", "true");
    EXPECT_EQ(f.client->resolveRemotePath("/etc/"), "/etc/");
}

TEST(SftpClientTest, ClosedClientRefusesEveryPathOperation) {
    ClientFixture f(3, "/home/a");
    f.client->close();
    EXPECT_TRUE(f.client->isClosed());
    // These calls run on the test thread and nobody plays an answer, so each must fail before it
    // waits for the server. The bare ls() shows that the check does not depend on a path being
    // passed.
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { f.client->resolveRemotePath("x"); }, [&] { f.client->stat("x"); },
                                            [&] { f.client->ls(); }, [&] { f.client->rm("x", true, true); }}) {
        try {
            call();
            ADD_FAILURE() << "no failure";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "The SFTP connection has been closed");
            EXPECT_EQ(e.getReason(), SshException::CONNECTION_CLOSED);
        }
    }
}

TEST(SftpClientTest, BuilderRefusesAMissingConnection) {
    try {
        SftpClient::SftpClientBuilder::create().build();
        FAIL() << "built without a connection";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Either an existing connection or an existing client must be provided.");
    }
    // An explicit null is refused by withConnection itself, whereas a connection that was never
    // given is noticed only in build().
    EXPECT_THROW(SftpClient::SftpClientBuilder::create().withConnection(nullptr), platform::IllegalStateException);
}

TEST(SftpClientTest, LongNamesHaveTheLsColumns) {
    const std::int64_t now = 1'700'000'000'000;
    const auto hourAgo = FileTime::ofEpochSecond(now / 1000 - 3600);
    const auto attrs =
        AttrsBuilder::ofType(1, "UTF-8")
            .asVersion(6)
            .withPermissions(
                common::sftp::PosixPermissions::PosixPermissionsBuilder().fromFileModeString("rw-r--r--").build())
            .withSize(common::util::UnsignedInteger64(1234))
            .withLinkCount(1)
            .withUsername("root")
            .withGroup("staff")
            .withLastModifiedTime(hourAgo)
            .build();
    const auto date = SftpClient::getModTimeString(attrs.modifiedTime(), now);
    ASSERT_EQ(date.size(), 12u);  // "MMM dd HH:mm"
    // The expected line takes its date from getModTimeString called without a time, so this
    // comparison pins the other columns. The date's own format is checked below against the fixed
    // now.
    const auto line = SftpClient::formatLongname(attrs, "notes.txt");
    // The date column uses the real clock; an hour ago is recent either way.
    EXPECT_EQ(line, "-rw-r--r-- 1 root      staff           1234 " +
                        SftpClient::getModTimeString(attrs.modifiedTime()) + " notes.txt");

    // Expected dates go through local time, so the test holds in whatever time zone it runs.
    // Months count from 1, hence the index month - 1.
    const auto parts = platform::localTimeParts(now - 3600 * 1000);
    char expected[16];
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(expected, sizeof expected, "%s %02d %02d:%02d", months[parts.month - 1], parts.day, parts.hour,
                  parts.minute);
    EXPECT_EQ(date, expected);

    const std::int64_t day = 24LL * 3600 * 1000;
    const auto old = platform::localTimeParts(now - 200 * day);
    // An old date shows the year in place of the time. Two spaces before it keep the column at 12
    // characters (3 + 1 + 2 + 2 + 4), and they are what the 180-day check below looks for to tell
    // the two forms apart.
    std::snprintf(expected, sizeof expected, "%s %02d  %d", months[old.month - 1], old.day, old.year);
    EXPECT_EQ(SftpClient::getModTimeString(FileTime::ofEpochSecond((now - 200 * day) / 1000), now), expected);
    // Exactly 180 days is still recent, and so is the future.
    EXPECT_EQ(SftpClient::getModTimeString(FileTime::ofEpochSecond((now - 180 * day) / 1000), now).find("  "),
              std::string::npos);
    EXPECT_EQ(SftpClient::getModTimeString(FileTime::ofEpochSecond(now / 1000, 1'000'000), now).size(), 12u);
    EXPECT_EQ(SftpClient::getModTimeString(std::nullopt, now), "");
    // Absent fields are zeros, long values are never cut.
    EXPECT_EQ(SftpClient::formatLongname(AttrsBuilder::ofType(1, "UTF-8").build(), "f").substr(10, 3), " 0 ");
}

TEST(SftpClientTest, FilteredListingUsesTheServersExtensionAndStopsAtTheLimit) {
    ClientFixture f(4, "/d");
    auto listed = std::async(std::launch::async, [&] { return f.client->ls("sub", "*.txt", false, 2); });
    f.expect(17, [&](std::uint32_t id) { return f.attrsReply(id, directory()); });
    const auto ext = f.expect(200, [&](std::uint32_t id) { return f.handleReply(id, "H"); });
    EXPECT_EQ(ext, build([&](ByteArrayWriter& w) {
                  w.write(200);
                  w.writeInt(Fixture::idOf(ext));
                  w.writeString("open-directory-with-filter@tolvane.com");
                  w.writeString("/d/sub");
                  w.writeString("*.txt");
                  // The flag matches the false passed to ls: the filter is a glob, not a regular
                  // expression.
                  w.write(0);
              }));
    // The page that reaches the limit is taken whole, and nothing more is asked for.
    f.expect(12, [&](std::uint32_t id) { return f.nameReply(id, {"a.txt", "b.txt", "c.txt"}); });
    // The close has to follow the first page directly: three names already pass the limit of 2, so
    // another read request (type 12) would fail the type check here.
    f.expect(4, [&](std::uint32_t id) { return status(id, 0); });
    const auto files = listed.get();
    ASSERT_EQ(files.size(), 3u);
    // The server sends bare names; the client puts the resolved directory in front, so "/d", "sub"
    // and "c.txt" give "/d/sub/c.txt".
    EXPECT_EQ(files[2].getAbsolutePath(), "/d/sub/c.txt");
}

TEST(SftpClientTest, FilteredListingFallsBackToLocalFiltering) {
    ClientFixture f(4, "/d");
    auto listed = std::async(std::launch::async, [&] { return f.client->ls("/d", "[ac].*", true, 0); });
    f.expect(17, [&](std::uint32_t id) { return f.attrsReply(id, directory()); });
    // Status 8, operation unsupported, is what turns the client to an ordinary listing: it
    // resolves the path, stats it again, opens the directory and filters the pages itself.
    f.expect(200, [&](std::uint32_t id) { return status(id, 8); });
    // The resolved path comes back as a list of one name. nameReply marks each entry as a regular
    // file, so the directory type comes from the stat reply that follows.
    f.expect(16, [&](std::uint32_t id) { return f.nameReply(id, {"/d"}); });
    f.expect(17, [&](std::uint32_t id) { return f.attrsReply(id, directory()); });
    f.expect(11, [&](std::uint32_t id) { return f.handleReply(id, "D"); });
    f.expect(12, [&](std::uint32_t id) { return f.nameReply(id, {"a.txt", "b.log", "c.txt"}); });
    f.expect(12, [&](std::uint32_t id) { return f.nameReply(id, {"d.txt", "a2"}); });
    // With a limit of 0 the client reads on until status 1, end of file, however many names have
    // matched.
    f.expect(12, [&](std::uint32_t id) { return status(id, 1); });
    f.expect(4, [&](std::uint32_t id) { return status(id, 0); });
    std::vector<std::string> names;
    for (const auto& file : listed.get())
        names.push_back(file.getFilename());
    // The name "a2" shows that the filter ran as a regular expression: as a glob, "[ac].*" would
    // demand a dot after the first letter. The names "b.log" and "d.txt" were sent by the server
    // and dropped by the client.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt", "a2"}));

    PropertyGuard off("tolvane.disableLocalFiltering", "true");
    // With local filtering disabled, the same status 8 ends the call. No path or open request is
    // played after it, and the exception reaches the test through refused.get().
    auto refused = std::async(std::launch::async, [&] { return f.client->ls("/d", "*", false, 0); });
    f.expect(17, [&](std::uint32_t id) { return f.attrsReply(id, directory()); });
    f.expect(200, [&](std::uint32_t id) { return status(id, 8); });
    try {
        refused.get();
        FAIL() << "listed without filtering";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Remote server does not support server side filtering");
        EXPECT_EQ(e.getReason(), 57351);
    }
}

TEST(SftpClientTest, Version3ChownSendsOnlyIdsItWasGivenOrRead) {
    ClientFixture f(3);
    auto changed = std::async(std::launch::async, [&] { f.client->chown("1001", "/f"); });
    // Version 3 has a single flag, 0x2, for uid and gid together, so an owner cannot be sent
    // alone. The client reads the current attributes first and sends gid 7 back beside the new uid
    // 1001; the old uid 5 is replaced.
    f.expect(17, [&](std::uint32_t id) {
        return f.attrsReply(id, AttrsBuilder::ofType(1, "UTF-8").asVersion(3).withUid(5).withGid(7));
    });
    const auto setstat = f.expect(9, [&](std::uint32_t id) { return status(id, 0); });
    changed.get();
    EXPECT_EQ(setstat, setstatOf(setstat, [](ByteArrayWriter& w) {
                  w.writeInt(0x2);
                  w.writeInt(1001);
                  w.writeInt(7);
              }));

    // A name cannot travel in version 3, and a group the server never reported is not made up.
    struct Case {
        std::string owner;
        std::optional<std::string> group;
        AttrsBuilder current;
        std::int32_t status;
    };
    // The first two cases fail with 8 because "alice" and "staff" are not numbers; the third fails
    // with 4 because the stat reply carries no gid to send along. The task holds c by reference,
    // and refused.get() ends it before the loop moves on.
    for (const auto& c : std::vector<Case>{
             {"alice", std::nullopt, AttrsBuilder::ofType(1, "UTF-8").asVersion(3).withUid(5).withGid(7), 8},
             {"1001", std::string("staff"), AttrsBuilder::ofType(1, "UTF-8").asVersion(3).withUid(5).withGid(7), 8},
             {"1001", std::nullopt, AttrsBuilder::ofType(1, "UTF-8").asVersion(3), 4}}) {
        SCOPED_TRACE(c.owner);
        auto refused = std::async(std::launch::async, [&] {
            if (c.group)
                f.client->chown(c.owner, *c.group, "/f");
            else
                f.client->chown(c.owner, "/f");
        });
        // Even a change that will be refused reads the attributes first, so each case answers
        // exactly one request.
        f.expect(17, [&](std::uint32_t id) { return f.attrsReply(id, c.current); });
        try {
            refused.get();
            ADD_FAILURE() << "sent";
        } catch (const SftpStatusException& e) {
            EXPECT_EQ(e.getStatus(), c.status);
        }
    }
    EXPECT_EQ(f.client->getSubsystemChannel().getWaitingResponseCount(), 0u);
}

TEST(SftpClientTest, Version4ChownSendsOwnerWithTheCurrentGroup) {
    ClientFixture f(4);
    auto changed = std::async(std::launch::async, [&] { f.client->chown("alice", "/f"); });
    f.expect(17, [&](std::uint32_t id) {
        return f.attrsReply(id, AttrsBuilder::ofType(1, "UTF-8").asVersion(4).withUsername("bob").withGroup("staff"));
    });
    const auto setstat = f.expect(9, [&](std::uint32_t id) { return status(id, 0); });
    changed.get();
    EXPECT_EQ(setstat, setstatOf(setstat, [](ByteArrayWriter& w) {
                  // Version 4 sends owner and group as names, again under one flag, 0x80, so the
                  // group "staff" just read goes back with the new owner. The byte after the flags
                  // is the file type, which version 4 attributes always carry.
                  w.writeInt(0x80);
                  w.write(1);
                  w.writeString("alice");
                  w.writeString("staff");
              }));
}

TEST(SftpClientTest, RmOfALinkRemovesTheLinkItself) {
    ClientFixture f(4, "/d");
    auto removed = std::async(std::launch::async, [&] { f.client->rm("link", true, true); });
    // The client must ask with lstat (7), which describes the link; stat (17) would follow it and
    // describe the target, and a link to a directory would then look like a directory to be
    // emptied.
    const auto lstat =
        f.expect(7, [&](std::uint32_t id) { return f.attrsReply(id, AttrsBuilder::ofType(3, "UTF-8")); });
    EXPECT_EQ(ClientFixture::pathOf(lstat), "/d/link");
    // A plain remove has to come next, with no directory opened or listed, so whatever the link
    // points to stays untouched.
    const auto remove = f.expect(13, [&](std::uint32_t id) { return status(id, 0); });
    EXPECT_EQ(ClientFixture::pathOf(remove), "/d/link");
    removed.get();
}

}  // namespace
}  // namespace client::sftp::test
