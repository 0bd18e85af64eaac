/*
 * Drives the SFTP client through a table of named scenarios and compares its answers with what the
 * local file system shows. A fixture connects with a key, wraps the connection in a session object
 * and hands that session to one function from the table. The session owns the directory, the
 * connection and the client, and cleans up when it goes. Scenarios use fixed file names and may
 * change directory or even close the client, so a session must serve one scenario and not be
 * reused. The checking helpers return assertion results instead of failing themselves, so the
 * failure is reported at the scenario's own line.
 */
#pragma once
// What the SFTP client's interop tests check against every real server: each scenario takes a
// connected client whose working directory is a fresh local directory that the server also
// serves (both peers run as the test's user on this machine), so a scenario can lay out fixtures
// and check results on the local file system directly, independently of the client.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpClient.h"
#include "client/sftp/SftpHandle.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/sftp/SftpStatusException.h"
#include "common/ssh/SshException.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "platform/Properties.h"
#include "support/TempDir.h"

namespace client::sftp::test::scenarios {

namespace fs = std::filesystem;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;
using common::ssh::SshException;

// ---- Connecting

inline std::unique_ptr<SshClient> connectWithKey(int port, const std::string& user, const fs::path& key) {
    // Nothing is caught here: an exception from connecting leaves through the caller's SetUp, and
    // the test fails before its scenario starts.
    return SshClient::SshClientBuilder::create()
        .withTarget("127.0.0.1", port)
        .withUsername(user)
        .withPrivateKeyFile(key)
        .withOnConfiguration([](SshClientContext& context) {
            context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
        })
        .build();
}

// One SSH connection, one SFTP client on it, and the directory the scenario works in (the
// client's working directory).
class SftpSession {
public:
    // The client is built on *ssh_, so ssh_ must be set first. If a later step throws, the
    // destructor does not run and the members built so far are simply destroyed.
    explicit SftpSession(std::unique_ptr<SshClient> ssh) : ssh_(std::move(ssh)) {
        // Canonical, because scenarios compare this path as text with paths the server has
        // resolved. A symbolic link in the temporary folder's path would make the two differ.
        base_ = fs::canonical(dir_.path());
        sftp_ = SftpClient::SftpClientBuilder::create().withClient(*ssh_).withTimeout(30000).build();
        // From here on, relative names in a scenario mean entries of base_.
        sftp_->cd(base_.string());
    }
    // An exception leaving a destructor would end the whole test program, so it is caught and
    // recorded as a failure of the current test instead.
    ~SftpSession() {
        try {
            // A scenario may have closed the client already, as refusesEverythingOnceClosed does.
            // The SFTP client is closed before the connection beneath it.
            if (sftp_ && !sftp_->isClosed()) sftp_->close();
            ssh_->disconnect();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "closing the session failed: " << e.what();
        }
    }
    // Deleting the copy operations also leaves the class without moves, so references handed out
    // by the accessors stay good for the session's whole life.
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // The references returned here and below belong to the session and must not outlive it.
    SshClient& ssh() { return *ssh_; }
    SftpClient& sftp() { return *sftp_; }
    const fs::path& base() const { return base_; }
    // Whether the server filters listings itself ("open-directory-with-filter"); the client then
    // gets only matching entries in each page.
    bool serverFilters() const { return serverFilters_; }
    // Set this before the scenario runs. It changes nothing in the client: it tells
    // listsLargeDirectories which results to expect, so it has to agree with what the server
    // really does.
    void setServerFilters(bool filters) { serverFilters_ = filters; }

private:
    // The order of the members matters, since they are destroyed in reverse: the client goes
    // first, then the connection it uses, and the directory last.
    test_support::TempDir dir_{"sftp-client"};
    fs::path base_;
    std::unique_ptr<SshClient> ssh_;
    bool serverFilters_ = false;
    std::unique_ptr<SftpClient> sftp_;
};

// ---- Checks

template <typename F>
::testing::AssertionResult failsWithStatus(F&& operation, std::int32_t status, std::string_view messageEnd = {}) {
    // Passes when the operation throws an SftpStatusException with this status and a message
    // ending in messageEnd. With messageEnd left out, any message will do, which suits texts that
    // the server words itself.
    try {
        operation();
    } catch (const SftpStatusException& e) {
        // The status is compared first, so a wrong one is reported together with the message that
        // came with it.
        if (e.getStatus() != status)
            return ::testing::AssertionFailure()
                   << "status " << e.getStatus() << " (" << e.what() << "), expected " << status;
        if (!std::string_view(e.what()).ends_with(messageEnd))
            return ::testing::AssertionFailure()
                   << "message \"" << e.what() << "\" does not end with \"" << messageEnd << "\"";
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        // Another kind of exception is a failed check, not a crash: its text is reported at the
        // line that made the check.
        return ::testing::AssertionFailure() << "failed otherwise: " << e.what();
    }
    // Reached when the operation returned normally.
    return ::testing::AssertionFailure() << "did not fail";
}

// The server's own refusal: any status but OK.
template <typename F>
::testing::AssertionResult refusedByServer(F&& operation) {
    // For cases where servers and protocol versions may choose different codes. An error that is
    // not a status, such as a lost connection, still does not count as a refusal.
    try {
        operation();
    } catch (const SftpStatusException& e) {
        // An OK status inside an exception would mean that a success was reported as a failure, so
        // it does not pass.
        if (e.getStatus() == SftpStatusException::SSH_FX_OK)
            return ::testing::AssertionFailure() << "an OK status thrown: " << e.what();
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "failed otherwise: " << e.what();
    }
    return ::testing::AssertionFailure() << "did not fail";
}

// The counterpart of failsWithStatus for errors identified by a reason. Here the whole message
// must match, not just its end.
template <typename F>
::testing::AssertionResult failsWithReason(F&& operation, int reason, std::string_view message) {
    try {
        operation();
    } catch (const SshException& e) {
        if (e.getReason() != reason)
            return ::testing::AssertionFailure()
                   << "reason " << e.getReason() << " (" << e.what() << "), expected " << reason;
        if (std::string_view(e.what()) != message)
            return ::testing::AssertionFailure() << "message \"" << e.what() << "\", expected \"" << message << "\"";
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "failed otherwise: " << e.what();
    }
    return ::testing::AssertionFailure() << "did not fail";
}

// Replaces whatever the file held. A failed ASSERT_TRUE returns from this helper alone, so the
// calling scenario records the failure and carries on.
inline void writeLocal(const fs::path& path, std::string_view content) {
    // Binary mode keeps the bytes and the length exactly as given, which the size checks depend
    // on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A file that cannot be opened reads as an empty vector, so a comparison with non-empty content
// fails without a separate check that the file exists.
inline std::vector<std::uint8_t> readLocal(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives 64 lowercase hex digits for the 32 bytes of a SHA-256 digest, and throws if OpenSSL
// reports an error.
inline std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xa7 gives 'a' from 0xa7 >> 4 = 10, then '7' from 0xa7 & 0xf =
        // 7.
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0xf];
    }
    return text;
}

// Keeps "." and ".." and shows repeated names, both of which namesWithoutDots hides. Listing
// checks use the two together.
inline std::map<std::string, int> nameCounts(const std::vector<SftpFile>& files) {
    std::map<std::string, int> counts;
    for (const auto& file : files)
        ++counts[file.getFilename()];
    return counts;
}

// Servers may or may not list "." and "..", so they are left out here. Being a set, the result
// also ignores order and repeats.
inline std::set<std::string> namesWithoutDots(const std::vector<SftpFile>& files) {
    std::set<std::string> names;
    for (const auto& file : files)
        if (file.getFilename() != "." && file.getFilename() != "..") names.insert(file.getFilename());
    return names;
}

// The pointer points into the given vector, so the listing must be a named object that outlives
// it. A name that is not there gives null, and callers assert on that before using it.
inline const SftpFile* findEntry(const std::vector<SftpFile>& files, std::string_view name) {
    for (const auto& file : files)
        if (file.getFilename() == name) return &file;
    return nullptr;
}

// The bits are a Unix mode and are written in octal by the callers, as in 0640.
inline common::sftp::PosixPermissions mode(std::int32_t bits) {
    return common::sftp::PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(bits).build();
}

// ---- Scenarios

inline void listsAndStats(SftpSession& s) {
    // Covers listings by default and by absolute path, then a relative listing, then single
    // lookups. The fixtures are made locally, so a fault in the client's own writing cannot hide
    // one in its listing.
    auto& sftp = s.sftp();
    const auto& base = s.base();
    writeLocal(base / "a", "abc");
    fs::create_directory(base / "d");
    writeLocal(base / "d" / "inner", "12345");
    // The link's stored target is the absolute path of "a", so it resolves the same way from
    // anywhere.
    fs::create_symlink(base / "a", base / "l");

    // Both calls name the same directory, one through the working directory and one through its
    // path, and must give equivalent listings.
    for (const auto& listing : {sftp.ls(), sftp.ls(base.string())}) {
        EXPECT_EQ(namesWithoutDots(listing), (std::set<std::string>{"a", "d", "l"}));
        // Catches an entry that was returned twice, which the set comparison above would miss.
        for (const auto& [name, count] : nameCounts(listing))
            EXPECT_EQ(count, 1) << name;
        const auto* a = findEntry(listing, "a");
        const auto* d = findEntry(listing, "d");
        const auto* l = findEntry(listing, "l");
        // Ends the scenario here rather than letting the lines below follow a null pointer.
        ASSERT_TRUE(a && d && l);
        EXPECT_EQ(a->getAbsolutePath(), (base / "a").string());
        EXPECT_EQ(a->getAttributes().getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR);
        // The size is optional in the attributes, so its presence is asserted before it is read.
        ASSERT_TRUE(a->getAttributes().size());
        EXPECT_EQ(a->getAttributes().size()->longValue(), 3);
        EXPECT_EQ(d->getAttributes().getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY);
        // Listings describe the entry itself: the link is a link.
        EXPECT_EQ(l->getAttributes().getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
        // Version 3 carries the names only in the long name; later versions in the attributes.
        // A version 3 long name may give the owner's number instead of its name.
        const auto owner = a->getAttributes().bestUsername();
        // For a user "alice" with number 1000, both "alice" and "1000" are accepted.
        EXPECT_TRUE(owner == platform::userName() ||
                    owner == std::to_string(platform::userIdOf(platform::userName()).value_or(0)))
            << owner;
        // Checked in both directions: a long name must be there at version 3 and must be absent
        // from version 4 on.
        EXPECT_EQ(a->getLongname().has_value(), sftp.getSubsystemChannel().getVersion() < 4);
    }

    // A relative path is taken below the working directory.
    const auto inner = sftp.ls("d");
    EXPECT_EQ(namesWithoutDots(inner), (std::set<std::string>{"inner"}));
    ASSERT_TRUE(findEntry(inner, "inner"));
    EXPECT_EQ(findEntry(inner, "inner")->getAbsolutePath(), (base / "d" / "inner").string());

    // stat follows the link, so it reports the regular file "a" and its 3 bytes, while statLink
    // below reports the link itself.
    EXPECT_EQ(sftp.stat("l").getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR);
    EXPECT_EQ(sftp.stat("l").size()->longValue(), 3);
    EXPECT_EQ(sftp.statLink("l").getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
    EXPECT_EQ(sftp.stat("d/").getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY);
    // Two things are resolved at once: "d/.." falls away, leaving "l", and the link is then
    // followed to "a".
    EXPECT_EQ(sftp.getAbsolutePath("d/../l"), (base / "a").string());
    EXPECT_TRUE(failsWithStatus([&] { sftp.stat("missing"); }, SftpStatusException::SSH_FX_NO_SUCH_FILE));
    EXPECT_TRUE(refusedByServer([&] { sftp.ls("missing"); }));
}

inline void changesDirectory(SftpSession& s) {
    auto& sftp = s.sftp();
    const auto& base = s.base();
    // One directory and one plain file, so that cd can be tried on something that exists but
    // cannot be entered.
    fs::create_directory(base / "d");
    writeLocal(base / "f", "x");

    sftp.cd("d");
    EXPECT_EQ(sftp.pwd(), (base / "d").string());
    sftp.cd("..");
    EXPECT_EQ(sftp.pwd(), base.string());

    EXPECT_TRUE(failsWithStatus([&] { sftp.cd("f"); }, SftpStatusException::SSH_FX_FAILURE, "f is not a directory"));
    // A refused cd must leave the working directory alone. Otherwise later relative names would
    // silently point somewhere else.
    EXPECT_EQ(sftp.pwd(), base.string());
    EXPECT_TRUE(refusedByServer([&] { sftp.cd("missing"); }));
    EXPECT_EQ(sftp.pwd(), base.string());

    // The empty directory is the server's default one, as the server itself names ".".
    sftp.cd("");
    const auto home = sftp.pwd();
    EXPECT_TRUE(home.starts_with("/")) << home;
    // The session had moved to base, so this shows that the empty path really left it.
    EXPECT_NE(home, base.string());
    // Asked of the channel directly, so the client's idea of its default directory is compared
    // with the server's own answer.
    EXPECT_EQ(home, sftp.getSubsystemChannel().getAbsolutePath("."));
    EXPECT_EQ(sftp.stat(home).getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY);
}

inline void makesDirectories(SftpSession& s) {
    auto& sftp = s.sftp();
    const auto& base = s.base();
    writeLocal(base / "f", "x");

    sftp.mkdir("d");
    EXPECT_TRUE(fs::is_directory(base / "d"));
    // The status is the same for a directory and for a file in the way. The message tells them
    // apart, which is why both texts are checked.
    EXPECT_TRUE(failsWithStatus([&] { sftp.mkdir("d"); }, SftpStatusException::SSH_FX_FAILURE,
                                "Directory already exists named d"));
    EXPECT_TRUE(
        failsWithStatus([&] { sftp.mkdir("f"); }, SftpStatusException::SSH_FX_FAILURE, "File already exists named f"));

    // The doubled and the trailing slash must not count as parts with empty names: the result is
    // a, then a/b, then a/b/c.
    sftp.mkdirs(base.string() + "/a/b//c/");
    EXPECT_TRUE(fs::is_directory(base / "a" / "b" / "c"));
    sftp.mkdirs("x/y/z");
    EXPECT_TRUE(fs::is_directory(base / "x" / "y" / "z"));
    sftp.mkdirs("x/y/z");  // all there: nothing to do
    // A part that is a file is passed over; the level beneath it is the server's to refuse.
    EXPECT_TRUE(refusedByServer([&] { sftp.mkdirs("f/g"); }));
    // The failed call must neither remove nor replace the file that stood in the way.
    EXPECT_TRUE(fs::is_regular_file(base / "f"));

    EXPECT_TRUE(failsWithStatus([&] { sftp.rmdir("f"); }, SftpStatusException::SSH_FX_NOT_A_DIRECTORY,
                                "File is not a directory"));
    EXPECT_TRUE(fs::exists(base / "f"));
    EXPECT_TRUE(refusedByServer([&] { sftp.rmdir("a"); }));  // not empty
    EXPECT_TRUE(fs::is_directory(base / "a" / "b" / "c"));
    // Takes away the last level and nothing above it, so a/b is still there afterwards.
    sftp.rmdir("a/b/c");
    EXPECT_FALSE(fs::exists(base / "a" / "b" / "c"));
    EXPECT_TRUE(fs::is_directory(base / "a" / "b"));
}

inline void removesFilesAndTrees(SftpSession& s) {
    auto& sftp = s.sftp();
    const auto& base = s.base();

    // In rm the second argument is force and the third is recurse, as the refusal messages further
    // down show.
    writeLocal(base / "f", "x");
    sftp.rm("f", false, false);
    EXPECT_FALSE(fs::exists(base / "f"));

    // Empty, though the server may list "." and "..".
    fs::create_directory(base / "empty");
    sftp.rm("empty", false, false);
    EXPECT_FALSE(fs::exists(base / "empty"));

    fs::create_directory(base / "full");
    writeLocal(base / "full" / "1", "1");
    writeLocal(base / "full" / "2", "2");
    // Recursion without force is not enough for a directory with contents.
    EXPECT_TRUE(failsWithStatus([&] { sftp.rm("full", false, true); }, SftpStatusException::SSH_FX_FAILURE,
                                "You cannot delete non-empty directory, use force=true to overide"));
    // The refusal has to come before anything is deleted, so both files are still there.
    EXPECT_TRUE(fs::exists(base / "full" / "1") && fs::exists(base / "full" / "2"));
    // Force alone is enough here, because the directory holds plain files and no subdirectory.
    sftp.rm("full", true, false);
    EXPECT_FALSE(fs::exists(base / "full"));

    fs::create_directories(base / "nested" / "sub");
    writeLocal(base / "nested" / "file", "x");
    // The subdirectory makes the difference from "full": even with force, it takes recurse as
    // well.
    EXPECT_TRUE(failsWithStatus([&] { sftp.rm("nested", true, false); }, SftpStatusException::SSH_FX_FAILURE,
                                "Directory has contents, cannot delete without recurse=true"));
    EXPECT_TRUE(fs::is_directory(base / "nested" / "sub"));

    // A link to a directory goes as a link, even asked to recurse: its target keeps its files.
    fs::create_directory(base / "target");
    writeLocal(base / "target" / "keep", "k");
    fs::create_directory_symlink(base / "target", base / "dirlink");
    sftp.rm("dirlink", true, true);
    // symlink_status looks at the link itself. A plain exists follows links, so it would describe
    // the target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "dirlink")));
    EXPECT_TRUE(fs::is_regular_file(base / "target" / "keep"));

    // A tree with links out of it: only the links go, never what they point to.
    fs::create_directories(base / "tree" / "sub" / "subsub");
    writeLocal(base / "tree" / "f1", "1");
    writeLocal(base / "tree" / "sub" / "f2", "2");
    writeLocal(base / "tree" / "sub" / "subsub" / "f3", "3");
    fs::create_directory(base / "outside");
    writeLocal(base / "outside" / "keep", "k");
    fs::create_directory_symlink(base / "outside", base / "tree" / "sub" / "out");
    fs::create_symlink(base / "outside" / "keep", base / "tree" / "filelink");
    // This target does not exist, so deleting the tree must not depend on being able to follow
    // each link.
    fs::create_symlink(base / "nowhere", base / "tree" / "dangling");
    sftp.rm("tree", true, true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "tree")));
    EXPECT_TRUE(fs::is_regular_file(base / "outside" / "keep"));
    // The content is compared too, so a target that was emptied but not removed would also be
    // noticed.
    EXPECT_EQ(readLocal(base / "outside" / "keep"), std::vector<std::uint8_t>{'k'});
}

inline void renamesFiles(SftpSession& s) {
    auto& sftp = s.sftp();
    const auto& base = s.base();
    writeLocal(base / "a", "A");
    writeLocal(base / "c", "C");
    writeLocal(base / "e", "E");
    fs::create_directory(base / "dir");

    // The form with two arguments is the plain rename. The optional third one asks for an existing
    // target to be replaced.
    sftp.rename("a", "b");
    EXPECT_FALSE(fs::exists(base / "a"));
    EXPECT_EQ(readLocal(base / "b"), std::vector<std::uint8_t>{'A'});

    // Onto a directory: into it, under its own name.
    sftp.rename("b", "dir", false);
    EXPECT_EQ(readLocal(base / "dir" / "b"), std::vector<std::uint8_t>{'A'});

    EXPECT_TRUE(failsWithStatus([&] { sftp.rename("c", "e"); }, SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS,
                                "e already exists on the remote filesystem"));
    // After the refusal both files still hold their own letter: nothing was moved and nothing
    // overwritten.
    EXPECT_EQ(readLocal(base / "c"), std::vector<std::uint8_t>{'C'});
    EXPECT_EQ(readLocal(base / "e"), std::vector<std::uint8_t>{'E'});

    // The extension replaces an existing file.
    sftp.rename("c", "e", true);
    EXPECT_FALSE(fs::exists(base / "c"));
    // "e" now holds C's content, so the file was replaced rather than left as it was.
    EXPECT_EQ(readLocal(base / "e"), std::vector<std::uint8_t>{'C'});
    EXPECT_TRUE(refusedByServer([&] { sftp.rename("missing", "elsewhere", true); }));
}

inline void linksAndPermissions(SftpSession& s) {
    auto& sftp = s.sftp();
    const auto& base = s.base();
    writeLocal(base / "a", "abc");
    fs::create_directory(base / "d");

    // The channel has no READLINK request form, so the stored targets are read locally.
    sftp.symlink("a", "l");
    // symlink stores an absolute target: "a" was completed with the working directory before it
    // was sent.
    EXPECT_EQ(fs::read_symlink(base / "l"), base / "a");
    sftp.relativeSymlink("../a", "d/rl");
    // relativeSymlink stores the text as given. Seen from d, where the link lies, "../a" is
    // base/a.
    EXPECT_EQ(fs::read_symlink(base / "d" / "rl"), fs::path("../a"));
    EXPECT_EQ(sftp.statLink("d/rl").getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
    // The 3 bytes of "a" are reached through the link, so the relative target really resolves on
    // the server.
    EXPECT_EQ(sftp.stat("d/rl").size()->longValue(), 3);
    EXPECT_TRUE(refusedByServer([&] { sftp.symlink("a", "l"); }));  // the link exists

    sftp.chmod(mode(0640), "a");
    EXPECT_EQ(fs::status(base / "a").permissions(), static_cast<fs::perms>(0640));
    ASSERT_TRUE(sftp.stat("a").permissions());
    // The mask drops the file type bits that a server may send along: 0100640 & 07777 is 0640.
    EXPECT_EQ(sftp.stat("a").permissions()->asLong() & 07777, 0640);
    sftp.chmod(mode(0711), "d");
    EXPECT_EQ(fs::status(base / "d").permissions(), static_cast<fs::perms>(0711));
    EXPECT_TRUE(refusedByServer([&] { sftp.chmod(mode(0600), "missing"); }));
}

inline void changesOwners(SftpSession& s) {
    // Giving files to other users takes root. Elsewhere the scenario is skipped, but under CI it
    // fails instead, so that the missing coverage does not go unnoticed.
    if (platform::userName() != "root") {
        if (platform::getEnv("CI")) FAIL() << "changing owners needs root (CI is set)";
        GTEST_SKIP() << "changing owners needs root";
    }
    auto& sftp = s.sftp();
    const auto& base = s.base();
    writeLocal(base / "f", "x");
    // Both lambdas read the status afresh on each call, so they see the file as the last chown
    // left it.
    const auto owner = [&] { return platform::fileStatus(base / "f", false)->uid; };
    const auto group = [&] { return platform::fileStatus(base / "f", false)->gid; };

    // The arguments are owner, group and path. Strings of digits are taken as numbers, which works
    // at each version tested.
    sftp.chown("1", "1", "f");
    EXPECT_EQ(owner(), 1u);
    EXPECT_EQ(group(), 1u);
    // The owner alone keeps the group the file has.
    sftp.chown("2", "f");
    EXPECT_EQ(owner(), 2u);
    EXPECT_EQ(group(), 1u);

    // Looked up rather than written down, since the numbers behind these names differ between
    // systems.
    const auto daemonUid = platform::userIdOf("daemon");
    const auto daemonGid = platform::groupIdOf("daemon");
    ASSERT_TRUE(daemonUid && daemonGid) << "the system has no daemon user or group";
    if (sftp.getSubsystemChannel().getVersion() < 4) {
        // Version 3 carries numbers only: a name is refused before anything is sent.
        EXPECT_TRUE(failsWithStatus([&] { sftp.chown("daemon", "f"); }, SftpStatusException::SSH_FX_OP_UNSUPPORTED));
        EXPECT_TRUE(
            failsWithStatus([&] { sftp.chown("0", "daemon", "f"); }, SftpStatusException::SSH_FX_OP_UNSUPPORTED));
        // Still 2 and 1 from the steps above, so the refused calls changed nothing.
        EXPECT_EQ(owner(), 2u);
        EXPECT_EQ(group(), 1u);
    } else {
        // Back to 0 and 0 first, so that the next call has to change the owner and can be seen to
        // leave the group alone.
        sftp.chown("0", "0", "f");
        sftp.chown("daemon", "f");
        EXPECT_EQ(owner(), *daemonUid);
        EXPECT_EQ(group(), 0u);
        sftp.chown("root", "daemon", "f");
        EXPECT_EQ(owner(), 0u);
        EXPECT_EQ(group(), *daemonGid);
        // From version 4 on, the group comes back as a name and not as a number.
        EXPECT_EQ(sftp.stat("f").group(), std::optional<std::string>("daemon"));
    }
}

inline void readsAndWritesAtOffsets(SftpSession& s) {
    auto& sftp = s.sftp();
    const auto& base = s.base();
    // Built from a string_view and its length, so zero bytes inside the text are kept.
    const auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };

    auto handle = sftp.openFile(
        "f", SftpChannel::OPEN_READ | SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE);
    // The arguments of write are the position in the file, the buffer, the offset into the buffer
    // and the count.
    handle->write(0, bytes("0123456789"), 0, 10);
    // Replaces positions 4 to 6 in place, which gives "0123abc789".
    handle->write(4, bytes("abc"), 0, 3);
    // Two bytes from buffer offset 2, "XY", go to positions 15 and 16. The file is then 17 bytes
    // long, with zeros at positions 10 to 14.
    handle->write(15, bytes("--XY"), 2, 2);  // from an offset into the buffer, leaving a hole
    // The filler makes it visible if a read touches bytes beyond those it reports.
    std::vector<std::uint8_t> buffer(32768, 0xee);
    ASSERT_EQ(handle->read(3, buffer, 0, 5), 5);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 5), bytes("3abc7"));
    // Asks for far more than is left. From position 12 there are 17 - 12 = 5 bytes: three zeros of
    // the hole, then X and Y.
    ASSERT_EQ(handle->read(12, buffer, 0, 32768), 5);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 5), bytes(std::string_view("\0\0\0XY", 5)));
    EXPECT_EQ(buffer[5], 0xee);  // past the count, the buffer is as it was
    // Position 17 is the end of the file, which is reported as -1 and not as a read of 0 bytes.
    EXPECT_EQ(handle->read(17, buffer, 0, 100), -1);
    handle->close();
    // The length 17 is given because the literal contains zero bytes and would otherwise be cut at
    // the first one.
    EXPECT_EQ(readLocal(base / "f"), bytes(std::string_view("0123abc789\0\0\0\0\0XY", 17)));
    EXPECT_TRUE(failsWithStatus([&] { handle->read(0, buffer, 0, 1); }, SftpStatusException::INVALID_HANDLE));

    // Creating without replacing refuses an existing file; truncating empties it.
    EXPECT_TRUE(refusedByServer(
        [&] { sftp.openFile("f", SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_EXCLUSIVE); }));
    // The refused exclusive open must leave the content alone. The next line shows that truncating
    // takes effect on opening, without a write.
    EXPECT_EQ(fs::file_size(base / "f"), 17u);
    sftp.openFile("f", SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE)->close();
    EXPECT_EQ(fs::file_size(base / "f"), 0u);
    // Appending writes at the end whatever the position.
    writeLocal(base / "g", "start");
    auto appending = sftp.openFile("g", SftpChannel::OPEN_WRITE | SftpChannel::OPEN_APPEND);
    // Position 0 is passed on purpose: the text must still land after "start" instead of over it.
    appending->write(0, bytes("+end"), 0, 4);
    appending->close();
    EXPECT_EQ(readLocal(base / "g"), bytes("start+end"));
    EXPECT_TRUE(failsWithStatus([&] { sftp.openFile("missing", SftpChannel::OPEN_READ); },
                                SftpStatusException::SSH_FX_NO_SUCH_FILE));
}

inline void copiesWholeFiles(SftpSession& s) {
    auto& sftp = s.sftp();
    const auto& base = s.base();
    constexpr std::int32_t CHUNK = 32768;
    // No data at all, a single byte, exactly two full chunks, and a large file with an uneven end:
    // 10000001 bytes are 305 chunks of 32768 and a last one of 5761.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{10000001}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::vector<std::uint8_t> data(size);
        // A xorshift generator seeded from the size: the content looks random, yet is the same on
        // each run. The state must not be zero, since the three shifts would then keep it at zero.
        std::uint64_t x = 0x9e3779b97f4a7c15ull ^ size;
        for (auto& b : data) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<std::uint8_t>(x);
        }
        const auto name = "file-" + std::to_string(size);

        auto out = sftp.openFile(name, SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE);
        for (std::size_t at = 0; at < size; at += CHUNK) {
            // The last chunk is cut to what is left. For size 0 the loop does not run, and opening
            // the file alone has to create it.
            const auto n = static_cast<std::int32_t>(std::min<std::size_t>(CHUNK, size - at));
            out->write(static_cast<std::int64_t>(at), data, at, n);
        }
        out->close();
        const auto expected = sha256Hex(data);
        // Checked on the local file before reading back, so a fault in writing is told apart from
        // one in reading.
        EXPECT_EQ(sha256Hex(readLocal(base / name)), expected);
        EXPECT_EQ(sftp.stat(name).size()->longValue(), static_cast<std::int64_t>(size));

        auto in = sftp.openFile(name, SftpChannel::OPEN_READ);
        std::vector<std::uint8_t> back;
        back.reserve(size);
        std::vector<std::uint8_t> buffer(CHUNK);
        for (;;) {
            // The next position is the number of bytes received so far, so a read that returns
            // less than a full chunk leaves no gap.
            const auto n = in->read(static_cast<std::int64_t>(back.size()), buffer, 0, CHUNK);
            if (n == -1) break;
            // A read of 0 bytes would not move the position, and the loop would never end.
            ASSERT_GT(n, 0) << "an empty read before the end at " << back.size();
            back.insert(back.end(), buffer.begin(), buffer.begin() + n);
            // Stops the loop if more data arrives than was written, instead of collecting it
            // without limit.
            ASSERT_LE(back.size(), size);
        }
        in->close();
        EXPECT_EQ(back.size(), size);
        EXPECT_EQ(sha256Hex(back), expected);
    }
}

inline void listsLargeDirectories(SftpSession& s) {
    auto& sftp = s.sftp();
    const auto& base = s.base();
    // The names run from f000.txt to f249.dat. Even numbers are txt, 125 in all, and the numbers
    // 100 to 199 make up the 100 names for the regular expression.
    constexpr int COUNT = 250;  // several READDIR pages on every server
    fs::create_directory(base / "many");
    std::set<std::string> all, txt, regex;
    for (int i = 0; i < COUNT; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.%s", i, i % 2 == 0 ? "txt" : "dat");
        writeLocal(base / "many" / name, "");
        all.insert(name);
        if (i % 2 == 0) txt.insert(name);
        if (i >= 100 && i < 200) regex.insert(name);
    }
    // A repeated name would point to a page being read twice. The sets compared below cannot show
    // that.
    const auto exactlyOnce = [](const std::vector<SftpFile>& files) {
        for (const auto& [name, count] : nameCounts(files))
            EXPECT_EQ(count, 1) << name;
    };

    const auto plain = sftp.ls("many");
    exactlyOnce(plain);
    EXPECT_EQ(namesWithoutDots(plain), all);

    // Filtered by the server where it has the vendor extension, else by the client.
    const auto everything = sftp.ls("many", "*", false, 0);
    exactlyOnce(everything);
    EXPECT_EQ(namesWithoutDots(everything), all);
    const auto globbed = sftp.ls("many", "*.txt", false, 0);
    exactlyOnce(globbed);
    // nameCounts keeps "." and "..", so equal sizes also prove that the filter dropped them.
    EXPECT_EQ(nameCounts(globbed).size(), txt.size());
    EXPECT_EQ(namesWithoutDots(globbed), txt);
    // This shows that the flag is honoured: as a glob, "f1.*" would need a dot right after "f1"
    // and match none of these names.
    const auto matched = sftp.ls("many", "f1.*", true, 0);
    exactlyOnce(matched);
    EXPECT_EQ(namesWithoutDots(matched), regex);
    // front() on an empty vector is undefined, so the scenario stops here if nothing matched.
    ASSERT_FALSE(matched.empty());
    EXPECT_EQ(matched.front().getAbsolutePath(), (base / "many" / matched.front().getFilename()).string());

    // A limit stops further pages: the first page's matches come back whole. Filtered by the
    // server, that page holds only matches, so it is where the full filtered listing begins.
    std::vector<std::string> firstPage;
    if (s.serverFilters()) {
        for (const auto& file : globbed) {
            // Of the 125 matches the first 100 fill a page, so 25 are left for the limit to cut
            // off.
            if (firstPage.size() == 100) break;  // the server's largest NAME batch
            firstPage.push_back(file.getFilename());
        }
    } else {
        // Without filtering by the server, one page is read straight from the channel and filtered
        // by hand, in the order the server sent it.
        auto handle = sftp.getSubsystemChannel().openDirectory((base / "many").string());
        std::vector<SftpFile> page;
        ASSERT_GT(handle->listChildren(page), 0);
        handle->close();
        for (const auto& file : page)
            if (txt.contains(file.getFilename())) firstPage.push_back(file.getFilename());
    }
    // These two conditions give the loop below its meaning. With fewer than 10 matches, a limit of
    // 10 would need a second page. With all 125 on one page, stopping early would look just like a
    // complete listing.
    ASSERT_GE(firstPage.size(), 10u) << "the first page is too small to show the limit";
    ASSERT_LT(firstPage.size(), txt.size()) << "the listing fits one page";
    // 10 is reached within the first page and -1 stops after it too, so both give the same names.
    // The page is not cut down to the limit.
    for (const std::int32_t limit : {10, -1}) {
        const auto limited = sftp.ls("many", "*.txt", false, limit);
        std::vector<std::string> names;
        for (const auto& file : limited)
            names.push_back(file.getFilename());
        // Vectors are compared here, so the order has to match as well as the names.
        EXPECT_EQ(names, firstPage) << "limit " << limit;
    }

    {
        // The inner block ends the life of this object before the last check of the scenario. With
        // the property set, a filtered listing works if the server does the filtering and is
        // refused otherwise.
        platform::ScopedSystemProperty noLocal("tolvane.disableLocalFiltering", "true");
        if (s.serverFilters()) {
            EXPECT_EQ(namesWithoutDots(sftp.ls("many", "*.txt", false, 0)), txt);
            EXPECT_EQ(namesWithoutDots(sftp.ls("many", "f1.*", true, 0)), regex);
        } else {
            EXPECT_TRUE(failsWithReason([&] { sftp.ls("many", "*.txt", false, 0); },
                                        SshException::FILTERING_UNSUPPORTED,
                                        "Remote server does not support server side filtering"));
        }
    }
    EXPECT_TRUE(refusedByServer([&] { sftp.ls("missing", "*", false, 0); }));
}

inline void refusesEverythingOnceClosed(SftpSession& s) {
    auto& sftp = s.sftp();
    const auto base = s.base().string();
    writeLocal(s.base() / "f", "x");
    // Opened while the client still works, for the check of an old handle near the end.
    auto open = sftp.openFile("f", SftpChannel::OPEN_READ);
    sftp.close();
    EXPECT_TRUE(sftp.isClosed());
    // The operations are stored and run later. They capture by reference, which holds because the
    // closed client object itself lives on in the session.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"cd", [&] { sftp.cd(base); }},
        {"stat", [&] { sftp.stat("f"); }},
        {"statLink", [&] { sftp.statLink("f"); }},
        {"ls", [&] { sftp.ls(); }},
        {"ls filtered", [&] { sftp.ls(".", "*", false, 0); }},
        {"mkdir", [&] { sftp.mkdir("d"); }},
        {"rm", [&] { sftp.rm("f", false, false); }},
        {"rename", [&] { sftp.rename("f", "g", true); }},
        {"chmod", [&] { sftp.chmod(mode(0600), "f"); }},
        {"openFile", [&] { sftp.openFile("f", SftpChannel::OPEN_READ); }},
    };
    // The same reason and the same text are demanded of each, so a caller can recognise a closed
    // client whatever it was doing. The name says which operation broke the rule.
    for (const auto& [name, operation] : operations)
        EXPECT_TRUE(failsWithReason(operation, SshException::CONNECTION_CLOSED, "The SFTP connection has been closed"))
            << name;
    // pwd needs no server and still answers after closing.
    EXPECT_EQ(sftp.pwd(), base);
    // The refused rm and rename must not have reached the server, so the file is still in place.
    EXPECT_TRUE(fs::exists(s.base() / "f"));
    // A handle opened before fails in the channel, not silently.
    std::vector<std::uint8_t> buffer(1);
    EXPECT_THROW(open->read(0, buffer, 0, 1), std::exception);

    // Only the SFTP channel closed: the connection takes a new client.
    auto again = SftpClient::SftpClientBuilder::create().withClient(s.ssh()).build();
    // The new client has not changed directory, so the path is given in full. The file holds "x",
    // which is 1 byte.
    EXPECT_EQ(again->stat(base + "/f").size()->longValue(), 1);
    again->close();
}

// The name becomes part of the test's name, as in V4_ListsAndStats, so it must be unique in the
// table and made of letters, digits and underscores.
struct Scenario {
    const char* name;
    void (*run)(SftpSession&);
};

// GoogleTest finds this function by the type of its argument and prints the scenario's name as the
// parameter, instead of the raw bytes of the struct.
inline void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

// The list is built on the first call, and the same one is returned from then on.
inline const std::vector<Scenario>& all() {
    // A new scenario runs once it is entered here, and then at each version a suite offers. The
    // suite for our own server leaves one entry out by its name, "LinksAndPermissions", so that
    // name has to be changed in both places.
    static const std::vector<Scenario> scenarios = {
        {"ListsAndStats", listsAndStats},
        {"ChangesDirectory", changesDirectory},
        {"MakesDirectories", makesDirectories},
        {"RemovesFilesAndTrees", removesFilesAndTrees},
        {"RenamesFiles", renamesFiles},
        {"LinksAndPermissions", linksAndPermissions},
        {"ChangesOwners", changesOwners},
        {"ReadsAndWritesAtOffsets", readsAndWritesAtOffsets},
        {"CopiesWholeFiles", copiesWholeFiles},
        {"ListsLargeDirectories", listsLargeDirectories},
        {"RefusesEverythingOnceClosed", refusesEverythingOnceClosed},
    };
    return scenarios;
}

}  // namespace client::sftp::test::scenarios
