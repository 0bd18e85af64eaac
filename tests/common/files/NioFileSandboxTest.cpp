#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FilesTestSupport.h"
#include "common/files/NioFile.h"
#include "common/files/NioFileFactory.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/SftpFileAttributes.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace common::files {
namespace {

namespace fs = std::filesystem;
using common::permissions::PermissionDeniedException;
using files_test::factoryAt;
using files_test::readText;
using files_test::writeText;

class NioFileSandboxTest : public files_test::SandboxedTreeTest {
protected:
    NioFileSandboxTest() : SandboxedTreeTest("files-sandbox") {}
    void SetUp() override {
        SandboxedTreeTest::SetUp();
        writeText(outside / "secret", "outside");
    }

    std::string deniedMessage(const std::string& text) {
        try {
            factory.getFile(text)->exists();
        } catch (const PermissionDeniedException& e) {
            return e.what();
        }
        return "";
    }
};

struct PathCase {
    const char* name;
    std::string text;  // "{root}" and "{tmp}" are replaced
    bool accepted;
};

class SandboxPathTest : public NioFileSandboxTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SandboxPathTest, AcceptsOnlyPathsThatStayInsideTheRoot) {
    std::string text = GetParam().text;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{root}", root.string()},
                              std::pair<std::string, std::string>{"{tmp}", root.parent_path().string()}}) {
        if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
    }
    if (GetParam().accepted) {
        EXPECT_NO_THROW(factory.getFile(text)->exists()) << text;
    } else {
        EXPECT_THROW(factory.getFile(text), PermissionDeniedException) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SandboxPathTest,
    ::testing::Values(PathCase{"dotDotInside", "a/../a/f", true}, PathCase{"home", "", true},
                      PathCase{"absoluteInside", "{root}/a/f", true}, PathCase{"missingUnderExisting", "a/new", true},
                      PathCase{"missingDeep", "a/x/y/z", true}, PathCase{"dotDotOut", "../outside/secret", false},
                      PathCase{"dotDotToParent", "..", false}, PathCase{"absoluteOutside", "/etc/passwd", false},
                      PathCase{"siblingWithRootPrefix", "{root}x/f", false},
                      PathCase{"absoluteViaDotDot", "{root}/../outside", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NioFileSandboxTest, RefusalMessagesNameThePathAsGivenButNeitherTheRootNorWhereItLeads) {
    EXPECT_EQ(deniedMessage("../x"), "You cannot access paths outside of the sandbox. The path ../x leads outside it.");
    EXPECT_EQ(deniedMessage(root.string() + "/../x"),
              "You cannot access paths outside of the sandbox. The path " + root.string() + "/../x leads outside it.");
    // Followed, a link to outside is refused without naming its target, also below it and when
    // it dangles.
    fs::create_symlink(outside / "secret", root / "out");
    fs::create_symlink(outside, root / "outdir");
    fs::create_symlink(outside / "missing" / "deeper", root / "dangling");
    EXPECT_EQ(deniedMessage("out"), "You cannot access paths outside of the sandbox. The path out leads outside it.");
    for (const char* text : {"outdir/secret", "a/../outdir/new", "dangling"}) {
        SCOPED_TRACE(text);
        std::string message;
        try {
            factory.getFile(text)->exists();
        } catch (const PermissionDeniedException& e) {
            message = e.what();
        }
        EXPECT_EQ(message.rfind("You cannot access paths outside of the sandbox. The path ", 0), 0u) << message;
        EXPECT_EQ(message.find(outside.string()), std::string::npos) << message;
        EXPECT_EQ(message.find(root.string()), std::string::npos) << message;
    }
}

// A link that leads outside is a name inside the root: it can be listed, looked at, read as a
// link, renamed and removed; only following it is refused, whatever call follows.
TEST_F(NioFileSandboxTest, LinksLeadingOutsideAreEntriesThatAreNeverFollowed) {
    fs::create_symlink(outside / "secret", root / "out");
    fs::create_symlink(outside / "missing", root / "dangling");
    fs::create_symlink(outside, root / "outdir");
    for (const char* name : {"out", "dangling", "outdir"}) {
        SCOPED_TRACE(name);
        auto link = factory.getFile(name);
        EXPECT_TRUE(link->existsNoFollowLinks());
        EXPECT_EQ(link->getAttributesNoFollowLinks().getType(),
                  common::sftp::SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
        EXPECT_EQ(link->readSymbolicLink(), fs::read_symlink(root / name).string());
        EXPECT_EQ(link->getAbsolutePath(), (root / name).string());
        EXPECT_THROW(link->exists(), PermissionDeniedException);
        EXPECT_THROW(link->isFile(), PermissionDeniedException);
        EXPECT_THROW(link->getAttributes(), PermissionDeniedException);
        EXPECT_THROW(link->getInputStream(), PermissionDeniedException);
        EXPECT_THROW(link->getOutputStream(false), PermissionDeniedException);
        EXPECT_THROW(link->open(common::util::UnsignedInteger32(0x02 | 0x10), std::nullopt, {}),
                     PermissionDeniedException);
        EXPECT_THROW(link->getCanonicalPath(), PermissionDeniedException);
        EXPECT_THROW(link->getChildren(10), PermissionDeniedException);
        EXPECT_THROW(
            link->setAttributes(
                common::sftp::SftpFileAttributesBuilder().withSize(common::util::UnsignedInteger64(0)).build()),
            platform::AccessDeniedException);
    }
    // Through a link to an outside directory nothing is reached.
    for (const char* name : {"outdir/secret", "outdir/new"})
        EXPECT_THROW(factory.getFile(name), PermissionDeniedException) << name;

    // Renamed (within the root, not onto a way out) and removed as links.
    factory.getFile("out")->moveTo(*factory.getFile("a/moved"));
    EXPECT_EQ(fs::read_symlink(root / "a" / "moved"), outside / "secret");
    EXPECT_THROW(factory.getFile("a/moved")->moveTo(*factory.getFile("outdir/stolen")), PermissionDeniedException);
    factory.getFile("a/moved")->moveToReplacing(*factory.getFile("dangling"));
    EXPECT_TRUE(factory.getFile("dangling")->deleteFile(false));
    EXPECT_TRUE(factory.getFile("outdir")->deleteFile(false));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "dangling")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "outdir")));
    EXPECT_EQ(readText(outside / "secret"), "outside");
    EXPECT_TRUE(fs::exists(outside));

    auto in = factory.getFile("a/f");
    fs::create_symlink(root / "a" / "f", root / "in");
    EXPECT_TRUE(factory.getFile("in")->isFile());
    EXPECT_EQ(in->getAttributes().getType(), common::sftp::SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR);
}

TEST_F(NioFileSandboxTest, DanglingLinkChainsAreFollowedToThirtyTwoSteps) {
    // Each link names the next; the last names a missing file inside the root.
    auto chain = [&](const std::string& prefix, int links) {
        for (int i = 0; i < links; ++i)
            fs::create_symlink(prefix + std::to_string(i + 1), root / (prefix + std::to_string(i)));
        return prefix + "0";
    };
    std::string ok = chain("ok", 32);
    EXPECT_FALSE(factory.getFile(ok)->exists());
    std::string tooLong = chain("long", 33);
    std::string message = deniedMessage(tooLong);
    EXPECT_NE(message.find("could not be validated: "), std::string::npos) << message;
    EXPECT_NE(message.find(": Too many levels of symbolic links"), std::string::npos) << message;
}

TEST_F(NioFileSandboxTest, EveryCallChecksAgainSoALinkSwappedInLaterIsCaught) {
    auto file = factory.getFile("a/f");
    fs::remove_all(root / "a");
    fs::create_symlink(outside, root / "a");
    writeText(outside / "f", "outside-f");
    EXPECT_THROW(file->exists(), PermissionDeniedException);
    EXPECT_THROW(file->getInputStream(), PermissionDeniedException);
    EXPECT_THROW(file->deleteFile(false), PermissionDeniedException);
    EXPECT_THROW(file->getVolume(), platform::AccessDeniedException);
    auto attrs = common::sftp::SftpFileAttributesBuilder().withSize(common::util::UnsignedInteger64(0)).build();
    EXPECT_THROW(file->setAttributes(attrs), platform::AccessDeniedException);
    EXPECT_EQ(readText(outside / "f"), "outside-f");
}

// The window between the check and the call: the platform is handed the resolved path and the
// root, and a directory or final link swapped in after resolution must not carry the call out.
TEST_F(NioFileSandboxTest, ConfinedCallsRefuseLinksSwappedInAfterTheCheck) {
    fs::path resolved = root / "a" / "f";
    fs::remove_all(root / "a");
    fs::create_symlink(outside, root / "a");
    writeText(outside / "f", "outside-f");
    platform::OpenOptions writing;
    writing.write = true;
    writing.create = true;
    writing.truncate = true;
    EXPECT_THROW(platform::FileChannel::open(resolved, writing, &root), platform::AccessDeniedException);
    EXPECT_THROW(platform::changeMode(resolved, 0777, &root), platform::AccessDeniedException);
    EXPECT_THROW(platform::removeEntry(resolved, &root), platform::AccessDeniedException);
    EXPECT_THROW(platform::listDirectory(root / "a", &root), platform::IOException);

    // The final element replaced by a link: it is not followed.
    fs::remove(root / "a");
    fs::create_directories(root / "a");
    fs::create_symlink(outside / "f", root / "a" / "f");
    EXPECT_THROW(platform::FileChannel::open(resolved, writing, &root), platform::AccessDeniedException);
    EXPECT_THROW(platform::setSize(resolved, 0, &root), platform::AccessDeniedException);
    EXPECT_EQ(readText(outside / "f"), "outside-f");
    EXPECT_NE(platform::fileStatus(outside / "f", false)->mode, 0777u);
}

TEST_F(NioFileSandboxTest, ReplacingMoveStaysInsideTheRoot) {
    fs::create_symlink(outside, root / "escape");
    EXPECT_THROW(factory.getFile("a/f")->moveToReplacing(*factory.getFile("escape/secret")), PermissionDeniedException);
    EXPECT_THROW(factory.getFile("escape/secret")->moveToReplacing(*factory.getFile("a/g")), PermissionDeniedException);
    EXPECT_EQ(readText(outside / "secret"), "outside");
    EXPECT_EQ(readText(root / "a" / "f"), "inside");

    // A directory on the way swapped for a link after the check: the confined rename refuses it.
    fs::path resolved = root / "a" / "f";
    fs::create_directories(root / "b");
    fs::rename(root / "a", root / "b" / "a");
    fs::create_symlink(outside, root / "a");
    writeText(outside / "f", "outside-f");
    EXPECT_THROW(platform::moveReplacing(root / "b" / "a" / "f", resolved, &root), platform::AccessDeniedException);
    EXPECT_THROW(platform::moveReplacing(resolved, root / "b" / "a" / "g", &root), platform::AccessDeniedException);
    EXPECT_EQ(readText(outside / "f"), "outside-f");
    EXPECT_EQ(readText(root / "b" / "a" / "f"), "inside");
}

TEST_F(NioFileSandboxTest, AListingHoldsAnEntryLeadingOutsideAsALink) {
    fs::create_symlink(outside, root / "a" / "escape");
    auto children = factory.getFile("a")->getChildren(100);
    ASSERT_EQ(children.size(), 2u);
    for (const auto& child : children) {
        if (child->getName() == "escape") {
            EXPECT_EQ(child->getAttributesNoFollowLinks().getType(),
                      common::sftp::SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
        }
    }
}

TEST_F(NioFileSandboxTest, RootCannotBeDeletedWithTheSandboxOn) {
    fs::path emptyHome = tmp.path() / "empty";
    fs::create_directories(emptyHome);
    try {
        factoryAt(emptyHome, true).getDefaultPath()->deleteFile(false);
        FAIL() << "deleted the sandbox root";
    } catch (const PermissionDeniedException& e) {
        EXPECT_STREQ(e.what(), "You cannot delete the sandbox root directory.");
    }
    EXPECT_TRUE(fs::exists(emptyHome));
    EXPECT_TRUE(factoryAt(emptyHome, false).getDefaultPath()->deleteFile(false));
    EXPECT_FALSE(fs::exists(emptyHome));
}

TEST_F(NioFileSandboxTest, RootTestAndCanonicalHome) {
    EXPECT_TRUE(factory.getDefaultPath()->isRoot());
    EXPECT_TRUE(factory.getFile("a/..")->isRoot());
    EXPECT_FALSE(factory.getFile("a")->isRoot());
    EXPECT_EQ(files_test::nio(*factory.getFile("a")).getCanonicalHome(), root.string());
}

TEST_F(NioFileSandboxTest, LinkTargetsAreCheckedToo) {
    auto link = factory.getFile("a/l");
    EXPECT_THROW(link->symlinkFrom(outside.string()), PermissionDeniedException);
    EXPECT_THROW(link->symlinkFrom("../../outside/secret"), PermissionDeniedException);
    EXPECT_THROW(link->linkFrom("../outside/secret"), PermissionDeniedException);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a" / "l")));
}

TEST_F(NioFileSandboxTest, ExactTextLinksKeepAnAbsoluteTargetAsSentOnceChecked) {
    // The text is stored unchanged, not the normalised path it leads to.
    std::string spelled = root.string() + "/a/./f";
    factory.getFile("a/abs")->symlinkFromText(spelled);
    EXPECT_EQ(fs::read_symlink(root / "a" / "abs").string(), spelled);
    factory.getFile("a/rel")->symlinkFromText("./f");
    EXPECT_EQ(fs::read_symlink(root / "a" / "rel").string(), "./f");
    EXPECT_EQ(readText(root / "a" / "rel"), "inside");

    auto link = factory.getFile("a/l");
    EXPECT_THROW(link->symlinkFromText(root.string() + "/../outside/secret"), PermissionDeniedException);
    EXPECT_THROW(link->symlinkFromText("../../outside/secret"), PermissionDeniedException);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a" / "l")));
    EXPECT_THROW(factory.getFile("a/abs")->symlinkFromText("f"), platform::FileAlreadyExistsException);
}

}  // namespace
}  // namespace common::files
