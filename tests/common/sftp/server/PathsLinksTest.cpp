// REALPATH, READLINK and SYMLINK as a client sees them: how request paths resolve (aliases,
// "..", "~", "\" as an ordinary character), the sandbox's refusals, link texts kept exactly as
// sent and read back as stored, and the events and failure replies of each request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/events/EventCodes.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FileSystemOperation.h"
#include "common/util/ByteArrayWriter.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;

// Only the fixed start of the message; the refused path follows it, so tests compare the beginning
// and not the whole text.
constexpr std::string_view SANDBOX_REFUSAL = "You cannot access paths outside of the sandbox. The path ";

// Binary mode keeps the file's size equal to the length of the content, which the size checks on
// links rely on. The stream closes on return, so the content is written out before a request can
// look at it.
void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

class PathsLinksTest : public ::testing::Test {
protected:
    explicit PathsLinksTest(HarnessOptions options = {}) : h(std::move(options)) {
        // The server answers with canonical paths, and the harness's root may itself be reached
        // through a link, so expectations are built from the canonical form.
        canonicalRoot = fs::canonical(h.root()).string();
        fs::create_directories(h.root() / "d");
        fs::create_directories(h.root() / "e");
        // The two files named "f" differ in content and length (9 and 4 bytes), so a test can tell
        // which one a relative link really reached.
        writeFile(h.root() / "f", "home file");
        writeFile(h.root() / "d" / "f", "in d");
    }

    // The single entry of a NAME reply; throws (failing the test) on anything else.
    NameEntry nameOf(const Bytes& request) {
        Bytes reply = h.sendOne(request);
        if (replyType(reply) != fxp::NAME) {
            Status s = parseStatus(reply, h.version());
            // The helper returns a value, so a fatal gtest assertion cannot be used in it. An
            // exception stops the test and puts the server's status into the failure text.
            throw std::runtime_error("expected NAME, got status " + std::to_string(s.code) + " " + s.message);
        }
        Name name = parseName(reply, h.version());
        if (name.entries.size() != 1) throw std::runtime_error("expected one entry");
        return name.entries.front();
    }
    std::string realpath(std::string_view path) { return nameOf(h.requests().realpath(h.nextId(), path)).name; }

    ServerHarness h;
    std::string canonicalRoot;
};

TEST_F(PathsLinksTest, RealPathResolvesAliasesAndSpellingsToOneCanonicalPath) {
    // All three spellings stand for the directory the session starts in, which here is the root.
    for (const char* alias : {"", ".", "./"})
        EXPECT_EQ(realpath(alias), canonicalRoot) << '"' << alias << '"';
    const std::string d = canonicalRoot + "/d";
    // The first four are relative to the root and the last is absolute. Trailing slashes, "." and
    // ".." must all vanish from the answer.
    for (const std::string& spelling :
         {std::string("d"), std::string("d/"), std::string("d/../d"), std::string("./d/."), canonicalRoot + "/e/../d/"})
        EXPECT_EQ(realpath(spelling), d) << spelling;

    // A link is resolved to where it leads.
    fs::create_directory_symlink("d", h.root() / "to-d");
    EXPECT_EQ(realpath("to-d"), d);
}

TEST_F(PathsLinksTest, RealPathTakesTildeAndBackslashAsOrdinaryNames) {
    // Missing, "~" is a name not yet made like any other.
    EXPECT_EQ(realpath("~"), canonicalRoot + "/~");
    // Asking for the canonical path of a name must not create it.
    EXPECT_FALSE(fs::exists(h.root() / "~"));

    // With a real directory of that name the answer stays the same: the tilde is not replaced by a
    // home directory.
    fs::create_directory(h.root() / "~");
    EXPECT_EQ(realpath("~"), canonicalRoot + "/~");
    EXPECT_EQ(realpath("~/"), canonicalRoot + "/~");
    writeFile(h.root() / "a\\b", "x");
    // The name is three characters long, with one backslash in the middle. Taken as a separator,
    // it would have led to an entry "b" in a directory "a".
    EXPECT_EQ(realpath("a\\b"), canonicalRoot + "/a\\b");
}

// A missing last element is canonicalised by its text after its parent's canonical path (what
// a client asks before an upload or put -r makes it); a missing parent, a way out of the root,
// or version 6's STAT_ALWAYS still refuse.
struct RealPathCase {
    const char* name;
    int version;
    const char* path;
    // Empty means that the byte is left out of the request, which is a different request from one
    // that sends NO_CHECK.
    std::optional<std::uint8_t> control;
    // Further path strings, written after the control byte. They need a control value in the same
    // case, or the first byte of their length would stand in the control byte's place.
    std::vector<std::string> compose;
    const char* answer;  // below the canonical root; null: refused with `code`
    // Compared only when the answer is null; the other cases put 0 here as a filler.
    std::int32_t code;
    // Judged by whether the entry has permissions.
    bool withAttributes;
};

class RealPathMissingTest : public ::testing::TestWithParam<RealPathCase> {};

TEST_P(RealPathMissingTest, Answers) {
    const RealPathCase& c = GetParam();
    // The server is allowed to go up to version 6, so the client's version decides which one the
    // session uses.
    ServerHarness h(HarnessOptions{.clientVersion = static_cast<std::uint32_t>(c.version),
                                   .configure = [](auto& b) { b.withSftpVersion(6); }});
    // The rules differ by version, so a session that settled on another one would test the wrong
    // case.
    ASSERT_EQ(h.version(), c.version);
    const std::string root = fs::canonical(h.root()).string();
    fs::create_directories(h.root() / "d");
    writeFile(h.root() / "d" / "f", "in d");
    fs::create_directory_symlink("d", h.root() / "to-d");
    // This link leads to the directory above the root, so "out/new" has an existing parent that
    // lies outside the sandbox.
    fs::create_directory_symlink(fs::canonical(h.root()).parent_path(), h.root() / "out");

    // The body is written by hand because the cases vary its tail: id and path are in every
    // request, the control byte and the composed elements only in some.
    common::util::ByteArrayWriter w(64);
    w.writeInt(static_cast<std::int64_t>(h.nextId()));
    w.writeString(c.path);
    if (c.control) w.write(*c.control);
    for (const std::string& element : c.compose)
        w.writeString(element);
    // The type byte comes first, then the fields collected above; frame() adds the length in
    // front.
    Bytes body{fxp::REALPATH};
    body.insert(body.end(), w.data().begin(), w.data().end());
    Bytes reply = h.sendOne(frame(body));
    if (!c.answer) {
        ASSERT_EQ(replyType(reply), fxp::STATUS);
        EXPECT_EQ(parseStatus(reply, h.version()).code, c.code);
        return;
    }
    // gtest evaluates the streamed text only when the check fails, so a NAME reply is not parsed
    // as a status here.
    ASSERT_EQ(replyType(reply), fxp::NAME) << parseStatus(reply, h.version()).message;
    Name name = parseName(reply, h.version());
    ASSERT_EQ(name.entries.size(), 1u);
    // The expected path is canonical even where the request went through a link: "to-d/new" is
    // answered as the root followed by "/d/new".
    EXPECT_EQ(name.entries[0].name, root + c.answer);
    EXPECT_EQ(name.entries[0].attributes.permissions().has_value(), c.withAttributes);
}

constexpr std::int32_t DENIED = SftpStatusException::SSH_FX_PERMISSION_DENIED;
constexpr std::int32_t NO_FILE = SftpStatusException::SSH_FX_NO_SUCH_FILE;
// Values of the control byte that version 6 may add after the path. The table also sends 9, which
// is none of these and is refused as a bad message.
constexpr std::uint8_t NO_CHECK = 1, STAT_IF = 2, STAT_ALWAYS = 3;

// In "v3MissingDotted" the path d/./x/../new works though x does not exist, because "x/.." cancels
// out. "v6ComposeMissingMiddle" asks for d/x/new, where x is a missing parent, and is refused.
// "v6NoCheckExisting" gets no attributes even though d/f exists, while STAT_IF on the same file
// returns them. STAT_ALWAYS differs from STAT_IF only for the missing file, which it refuses.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealPathMissingTest,
    ::testing::Values(
        RealPathCase{"v3Missing", 3, "d/new", {}, {}, "/d/new", 0, false},
        RealPathCase{"v3MissingThroughLink", 3, "to-d/new", {}, {}, "/d/new", 0, false},
        RealPathCase{"v3MissingDotted", 3, "d/./x/../new", {}, {}, "/d/new", 0, false},
        RealPathCase{"v3MissingAtTop", 3, "new", {}, {}, "/new", 0, false},
        RealPathCase{"v3Existing", 3, "d/f", {}, {}, "/d/f", 0, true},
        RealPathCase{"v3MissingParent", 3, "gone/new", {}, {}, nullptr, NO_FILE, false},
        RealPathCase{"v3MissingOutside", 3, "out/new", {}, {}, nullptr, DENIED, false},
        RealPathCase{"v3MissingAboveRoot", 3, "../new", {}, {}, nullptr, DENIED, false},
        RealPathCase{"v4Missing", 4, "d/new", {}, {}, "/d/new", 0, false},
        RealPathCase{"v6NoControl", 6, "d/new", {}, {}, "/d/new", 0, false},
        RealPathCase{"v6NoCheck", 6, "d/new", NO_CHECK, {}, "/d/new", 0, false},
        RealPathCase{"v6NoCheckExisting", 6, "d/f", NO_CHECK, {}, "/d/f", 0, false},
        RealPathCase{"v6StatIfMissing", 6, "d/new", STAT_IF, {}, "/d/new", 0, false},
        RealPathCase{"v6StatIfExisting", 6, "d/f", STAT_IF, {}, "/d/f", 0, true},
        RealPathCase{"v6StatAlwaysMissing", 6, "d/new", STAT_ALWAYS, {}, nullptr, NO_FILE, false},
        RealPathCase{"v6StatAlwaysExisting", 6, "d/f", STAT_ALWAYS, {}, "/d/f", 0, true},
        RealPathCase{"v6ComposeRelative", 6, "d", NO_CHECK, {"new"}, "/d/new", 0, false},
        RealPathCase{"v6ComposeMissingMiddle", 6, "d", NO_CHECK, {"x", "new"}, nullptr, NO_FILE, false},
        RealPathCase{"v6ComposeUp", 6, "d", STAT_IF, {"..", "d", "f"}, "/d/f", 0, true},
        RealPathCase{"v6ComposeOutside", 6, "d", NO_CHECK, {"../.."}, nullptr, DENIED, false},
        RealPathCase{
            "v6UnknownControl", 6, "d", std::uint8_t{9}, {}, nullptr, SftpStatusException::SSH_FX_BAD_MESSAGE, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathsLinksTest, RealPathAtVersion3RepeatsTheAbsolutePathAsLongName) {
    NameEntry entry = nameOf(h.requests().realpath(h.nextId(), "d"));
    EXPECT_EQ(entry.name, canonicalRoot + "/d");
    // For REALPATH the long name is the path again and not a listing line, unlike the READLINK
    // replies checked further down.
    EXPECT_EQ(entry.longname, canonicalRoot + "/d");
    EXPECT_EQ(entry.attributes.getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY);
}

TEST_F(PathsLinksTest, TheSandboxRefusesEveryWayOut) {
    fs::path outside = fs::canonical(h.root()).parent_path();
    fs::create_directory_symlink(outside, h.root() / "out");
    // The first two climb out by "..", the next two are absolute paths above the root, and the
    // last two go through the link, with and without a trailing slash.
    for (const std::string& path : {std::string(".."), std::string("d/../.."), std::string("/"), outside.string(),
                                    std::string("out"), std::string("out/")}) {
        Status s = h.sendForStatus(h.requests().realpath(h.nextId(), path));
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_PERMISSION_DENIED) << path;
        // Searching backwards from position 0 can match only at the start, so the result is 0
        // exactly when the message begins with the refusal text.
        EXPECT_EQ(s.message.rfind(SANDBOX_REFUSAL, 0), 0u) << path << ": " << s.message;
    }
}

TEST_F(PathsLinksTest, RealPathCutShortIsAnsweredWithAFailure) {
    // Cut inside the path: the id is known.
    Bytes full = h.requests().realpath(41, "d");
    // Dropping the 4 length bytes and the last byte leaves a path string that declares one
    // character and has none. The new frame around it is complete, so only the field inside is
    // short.
    Bytes cut(full.begin() + 4, full.end() - 1);
    Status s = h.sendForStatus(frame(cut));
    EXPECT_EQ(s.id, 41u);
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE);
    // Cut inside the id.
    s = h.sendForStatus(rawMessage(fxp::REALPATH, Bytes{0, 0}));
    // Only two of the id's four bytes were sent, so there is no id to repeat in the reply.
    EXPECT_EQ(s.id, FileSystemOperation::UNKNOWN_REQUEST_ID);
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(h.channel().getState(), common::ssh::Channel::State::OPEN);
    // A request that succeeds afterwards shows that the cut ones did not leave the session out of
    // step.
    EXPECT_EQ(realpath("."), canonicalRoot);
}

TEST_F(PathsLinksTest, ReadLinkAnswersTheStoredTextWithItsTargetsAttributes) {
    // "f" beside the link is d/f (4 bytes), not the home's f (9 bytes): the text is looked up
    // where the system follows it.
    fs::create_symlink("f", h.root() / "d" / "rel");
    // From d, "../f" is the home's file, so the size reported through this link must be 9.
    fs::create_symlink("../f", h.root() / "d" / "up");
    // The "/./" is there on purpose: an answer that had been canonicalised would lose it and no
    // longer equal the stored text.
    fs::create_symlink(canonicalRoot + "/d/./f", h.root() / "abs");
    struct Case {
        const char* link;
        std::string text;
        std::int64_t size;
    };
    for (const Case& c : {Case{"d/rel", "f", 4}, Case{"d/up", "../f", 9}, Case{"abs", canonicalRoot + "/d/./f", 4}}) {
        NameEntry entry = nameOf(h.requests().readlink(h.nextId(), c.link));
        EXPECT_EQ(entry.name, c.text) << c.link;
        // The next line dereferences the size, so the test must stop here if there is none.
        ASSERT_TRUE(entry.attributes.size().has_value()) << c.link;
        EXPECT_EQ(entry.attributes.size()->longValue(), c.size) << c.link;
        // Below version 4 the long name is a listing line of the entry.
        EXPECT_EQ(entry.longname.substr(0, 1), "-") << entry.longname;
        EXPECT_NE(entry.longname.find(std::to_string(c.size) + " "), std::string::npos) << entry.longname;
    }
}

TEST_F(PathsLinksTest, ReadLinkOfADanglingLinkStillAnswersItsText) {
    fs::create_symlink("nowhere", h.root() / "d" / "dangling");
    NameEntry entry = nameOf(h.requests().readlink(h.nextId(), "d/dangling"));
    EXPECT_EQ(entry.name, "nowhere");
    // With no target to look at the attributes stay empty, but the request as a whole still
    // succeeds.
    EXPECT_FALSE(entry.attributes.size().has_value());
    EXPECT_FALSE(entry.attributes.permissions().has_value());
}

TEST_F(PathsLinksTest, ReadLinkFailures) {
    // The path exists but is a regular file, so the answer is the general failure and not "no such
    // file".
    Status notALink = h.sendForStatus(h.requests().readlink(h.nextId(), "f"));
    EXPECT_EQ(notALink.code, SftpStatusException::SSH_FX_FAILURE);
    // Named as the request named it.
    EXPECT_EQ(notALink.message.rfind("f: ", 0), 0u) << notALink.message;

    Status missing = h.sendForStatus(h.requests().readlink(h.nextId(), "missing"));
    EXPECT_EQ(missing.code, SftpStatusException::SSH_FX_NO_SUCH_FILE);

    // A link that leads out of the sandbox is read as a link (DirectoriesTest); a link under a
    // directory link that leads out is beyond reach.
    fs::create_symlink(fs::canonical(h.root()).parent_path(), h.root() / "out");
    // Nothing named "x" was made there. The refusal is for permission and not for a missing file,
    // so the reply does not tell the client whether the entry exists.
    Status out = h.sendForStatus(h.requests().readlink(h.nextId(), "out/x"));
    EXPECT_EQ(out.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);

    Status cut = h.sendForStatus(rawMessage(fxp::READLINK, Bytes{0, 0, 0}));
    EXPECT_EQ(cut.id, FileSystemOperation::UNKNOWN_REQUEST_ID);
    EXPECT_EQ(cut.code, SftpStatusException::SSH_FX_FAILURE);
}

TEST_F(PathsLinksTest, SymlinkTakesTheTargetFirstAndStoresItAsSent) {
    RecordingListener events;
    struct Case {
        std::string target;
        const char* link;
        // Empty for the link that leads nowhere, whose content is then not read.
        std::string contentThroughLink;
    };
    // A relative text is stored unchanged, so it resolves from the link's own directory.
    for (const Case& c : {Case{"f", "d/rel", "in d"}, Case{"../f", "d/up", "home file"},
                          Case{canonicalRoot + "/d/../f", "abs", "home file"}, Case{"d/f", "e/dangling", ""}}) {
        Status s = h.sendForStatus(h.requests().symlink(h.nextId(), c.target, c.link));
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_OK) << c.link << ": " << s.message;
        EXPECT_EQ(s.message, "The symbolic link was created");
        // is_symlink looks at the entry itself, so it also holds for the dangling link.
        ASSERT_TRUE(fs::is_symlink(h.root() / c.link)) << c.link;
        EXPECT_EQ(fs::read_symlink(h.root() / c.link).string(), c.target);
        if (!c.contentThroughLink.empty()) {
            // Opening follows the link. For d/rel the text "f" must give "in d"; "home file" would
            // mean that it had been resolved from the root.
            std::ifstream in(h.root() / c.link);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.contentThroughLink) << c.link;
        }
    }
    // e/dangling stores "d/f", which from e/ leads nowhere: the text is what was asked for.
    EXPECT_FALSE(fs::exists(h.root() / "e" / "dangling"));

    auto created = events.withCode(common::events::EventCodes::EVENT_SFTP_SYMLINK_CREATED);
    // One event for each of the four links, the dangling one included.
    ASSERT_EQ(created.size(), 4u);
    EXPECT_TRUE(created[0].success);
    // FILE_NAME carries the target text and FILE_TARGET the path of the link, both as the client
    // sent them.
    EXPECT_EQ(created[0].text("FILE_NAME"), "f");
    EXPECT_EQ(created[0].text("FILE_TARGET"), "d/rel");
}

TEST_F(PathsLinksTest, SymlinkFailuresFireTheEventWithTheFailure) {
    RecordingListener events;
    struct Case {
        const char* name;
        std::string target;
        std::string link;
        std::int32_t code;
    };
    const std::string outside = fs::canonical(h.root()).parent_path().string();
    // Targets are judged from the link's own directory: "../.." in d/l2 goes from d to the root
    // and then to its parent, so it is outside. In the first case the link's path is already taken
    // by a regular file.
    for (const Case& c :
         {Case{"existing link path", "d/f", "f", SftpStatusException::SSH_FX_FAILURE},
          Case{"absolute target outside", outside, "l1", SftpStatusException::SSH_FX_PERMISSION_DENIED},
          Case{"relative target outside", "../..", "d/l2", SftpStatusException::SSH_FX_PERMISSION_DENIED},
          Case{"link outside", "f", outside + "/l3", SftpStatusException::SSH_FX_PERMISSION_DENIED},
          Case{"missing directory", "f", "nodir/l4", SftpStatusException::SSH_FX_NO_SUCH_FILE}}) {
        // Cleared for each case, so that the count of one below belongs to this request alone.
        events.clear();
        Status s = h.sendForStatus(h.requests().symlink(h.nextId(), c.target, c.link));
        EXPECT_EQ(s.code, c.code) << c.name << ": " << s.message;
        auto fired = events.withCode(common::events::EventCodes::EVENT_SFTP_SYMLINK_CREATED);
        ASSERT_EQ(fired.size(), 1u) << c.name;
        EXPECT_FALSE(fired[0].success) << c.name;
        EXPECT_TRUE(fired[0].has("THROWABLE")) << c.name;
        EXPECT_EQ(fired[0].text("FILE_NAME"), c.target) << c.name;
    }
    // symlink_status does not follow links, so this would notice if the refused request had
    // replaced the file by a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h.root() / "f")));
    // Asked without following, so that a link left behind would be found even if its target could
    // not be reached.
    for (const char* link : {"l1", "d/l2"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(h.root() / link))) << link;
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(outside) / "l3")));
}

TEST_F(PathsLinksTest, AVetoOfTheSymlinkEventAnswersInsteadButTheLinkStays) {
    RecordingListener events;
    events.setVeto([](const common::events::Event& e) {
        // Only this event is vetoed; events with other codes pass the listener untouched.
        if (e.getCode() == common::events::EventCodes::EVENT_SFTP_SYMLINK_CREATED)
            throw common::sftp::SftpStatusEventException(SftpStatusException::SSH_FX_PERMISSION_DENIED, "no links");
    });
    Bytes reply = h.sendOne(h.requests().symlink(h.nextId(), "f", "vetoed"));
    Status s = parseStatus(reply, h.version());
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    // Searched for and not compared whole, since the exception's text may hold more than the words
    // given to it.
    EXPECT_NE(s.message.find("no links"), std::string::npos) << s.message;
    // The event is fired after the link is made, so a veto changes the reply but does not undo the
    // work.
    EXPECT_TRUE(fs::is_symlink(h.root() / "vetoed"));
    // The veto must not be reported as a second event for the same request.
    EXPECT_EQ(events.withCode(common::events::EventCodes::EVENT_SFTP_SYMLINK_CREATED).size(), 1u);
}

// A dangling link inside the root is an entry like any other with the sandbox on: it can be
// looked at itself and is listed.
TEST_F(PathsLinksTest, ADanglingLinkInsideTheSandboxIsListedAndLooksLikeALink) {
    fs::create_symlink("nowhere", h.root() / "e" / "dangling");
    Bytes reply = h.sendOne(h.requests().lstat(h.nextId(), "e/dangling"));
    ASSERT_EQ(replyType(reply), fxp::ATTRS) << parseStatus(reply, h.version()).message;
    // LSTAT describes the link itself; following it would find nothing to describe.
    EXPECT_EQ(parseAttrs(reply, h.version()).attributes->getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);

    Bytes opened = h.sendOne(h.requests().opendir(h.nextId(), "e"));
    ASSERT_EQ(replyType(opened), fxp::HANDLE);
    Bytes handle = parseHandle(opened).handle;
    std::vector<std::string> names;
    // A listing may come in several pages and ends with a reply that is not a NAME. The bound
    // keeps the test from looping forever if that end never comes.
    for (int i = 0; i < 5; ++i) {
        Bytes page = h.sendOne(h.requests().readdir(h.nextId(), handle));
        if (replyType(page) != fxp::NAME) break;
        for (const auto& entry : parseName(page, h.version()).entries)
            names.push_back(entry.name);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "dangling"), names.end());
    // The reply is not checked; the request is there to give the handle back.
    h.sendOne(h.requests().close(h.nextId(), handle));
}

TEST_F(PathsLinksTest, HardLinksAreMadeThroughTheFileSystemWithinTheSandbox) {
    auto fileSystem = h.subsystem().getFileSystem();
    ASSERT_TRUE(fileSystem);
    // The file system is called directly here, with the existing file first and the new name
    // second, both relative to the root.
    fileSystem->createLink("d/f", "hard");
    // equivalent() is true only if both names lead to the same file, so a copy with equal content
    // would not pass.
    EXPECT_TRUE(fs::equivalent(h.root() / "hard", h.root() / "d" / "f"));
    EXPECT_THROW(fileSystem->createLink(fs::canonical(h.root()).parent_path().string(), "hard2"),
                 common::permissions::PermissionDeniedException);
    EXPECT_TRUE(fileSystem->fileExists("hard", true));
    EXPECT_FALSE(fileSystem->fileExists("hard2", false));
    EXPECT_EQ(fileSystem->getDefaultPath(), canonicalRoot);
}

// Version 3 clients send OpenSSH's order (target first); later versions the drafts' (link first).
TEST(PathsLinksVersionTest, SymlinkArgumentOrderFollowsTheVersion) {
    // The two versions stand on either side of the change, which comes at version 4.
    for (std::uint32_t version : {3u, 4u}) {
        ServerHarness h(HarnessOptions{.clientVersion = version});
        // The temporary stream closes at the end of the statement, so the file is there before the
        // request is sent.
        std::ofstream(h.root() / "f") << "x";
        common::util::ByteArrayWriter w;
        // The request is put together byte by byte and not with the harness's symlink helper, so
        // that the order of the two strings is fixed by this test itself.
        w.write(static_cast<std::uint8_t>(20));
        w.writeInt(7);
        w.writeString(version >= 4 ? "newlink" : "f");
        w.writeString(version >= 4 ? "f" : "newlink");
        Status s = h.sendForStatus(frame(w.toByteArray()));
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_OK) << version << ": " << s.message;
        ASSERT_TRUE(fs::is_symlink(h.root() / "newlink")) << version;
        // Reading the link back shows which string was taken as the target. With the arguments
        // swapped, the link path would have been "f", which already exists.
        EXPECT_EQ(fs::read_symlink(h.root() / "newlink").string(), "f") << version;
    }
}

class PathsLinksUnsandboxedTest : public PathsLinksTest {
protected:
    // The option has to go in through the base constructor, because the harness is built there and
    // starts its session with it.
    PathsLinksUnsandboxedTest() : PathsLinksTest(HarnessOptions{.sandbox = false}) {}
};

TEST_F(PathsLinksUnsandboxedTest, WithoutTheSandboxPathsOutsideResolveAndLinksAreRead) {
    const std::string parent = fs::canonical(h.root()).parent_path().string();
    // The same request is refused with a permission error while the sandbox is on.
    EXPECT_EQ(realpath(".."), parent);
    fs::create_symlink("nowhere", h.root() / "dangling");
    NameEntry entry = nameOf(h.requests().readlink(h.nextId(), "dangling"));
    EXPECT_EQ(entry.name, "nowhere");
}

}  // namespace
}  // namespace common::sftp::server::test
