// Version 5 and 6 RENAME flags (OVERWRITE and NATIVE replace the target, otherwise a rename never
// replaces), and version 6 SSH_FXP_LINK, which makes symbolic and hard links.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ServerTestSupport.h"
#include "common/sftp/SftpStatusException.h"
#include "common/util/ByteArrayWriter.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;

// Yields an empty string for a file that is not there, which matches neither "old" nor "new".
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RenameCase {
    // Becomes the last part of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    int version;
    std::uint32_t flags;
    bool replaces;
};

// Holds no harness, because the harness needs the client version of the current case and is built
// in the test body.
class RenameFlagsTest : public ::testing::TestWithParam<RenameCase> {};

TEST_P(RenameFlagsTest, OnlyOverwriteOrNativeReplaces) {
    const RenameCase& c = GetParam();
    // The server allows up to version 6, so the client's version decides which one is spoken.
    ServerHarness h(HarnessOptions{.clientVersion = static_cast<std::uint32_t>(c.version),
                                   .configure = [](auto& b) { b.withSftpVersion(6); }});
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // request goes out.
    std::ofstream(h.root() / "a") << "new";
    std::ofstream(h.root() / "b") << "old";
    Status s = h.sendForStatus(h.requests().rename(h.nextId(), "a", "b", c.flags));
    if (c.replaces) {
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_OK) << s.message;
        EXPECT_EQ(readFile(h.root() / "b"), "new");
        EXPECT_FALSE(fs::exists(h.root() / "a"));
    } else {
        // Only success is ruled out. The exact refusal code is left open, as it may differ between
        // versions.
        EXPECT_NE(s.code, SftpStatusException::SSH_FX_OK);
        EXPECT_EQ(readFile(h.root() / "b"), "old");
        EXPECT_EQ(readFile(h.root() / "a"), "new");
    }
    // Onto a missing name every form renames.
    EXPECT_EQ(h.sendForStatus(h.requests().rename(h.nextId(), c.replaces ? "b" : "a", "c", c.flags)).code,
              SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(readFile(h.root() / "c"), "new");
}

// 0x2 alone does not replace, while 0x3 does because it includes the 0x1 bit.
INSTANTIATE_TEST_SUITE_P(Flags, RenameFlagsTest,
                         ::testing::Values(RenameCase{"v3", 3, 0, false}, RenameCase{"v5None", 5, 0, false},
                                           RenameCase{"v5Overwrite", 5, 0x1, true},
                                           RenameCase{"v6Atomic", 6, 0x2, false},
                                           RenameCase{"v6OverwriteAtomic", 6, 0x3, true},
                                           RenameCase{"v6Native", 6, 0x4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The name of the new link goes first and the existing path second. Swapped, the request would ask
// for a link at the place of the existing file.
Bytes linkRequest(std::uint32_t id, std::string_view link, std::string_view existing, bool symbolic) {
    common::util::ByteArrayWriter w(64);
    w.write(fxp::LINK);
    // Widening the unsigned id first keeps values above 0x7fffffff from turning negative.
    w.writeInt(static_cast<std::int64_t>(id));
    w.writeString(link);
    w.writeString(existing);
    w.writeBoolean(symbolic);
    return frame(w.data());
}

TEST(LinkRequestTest, Version6MakesSymbolicAndHardLinksWithinTheRoot) {
    ServerHarness h(HarnessOptions{.clientVersion = 6, .configure = [](auto& b) { b.withSftpVersion(6); }});
    std::ofstream(h.root() / "f") << "content";
    EXPECT_EQ(h.sendForStatus(linkRequest(h.nextId(), "sym", "f", true)).code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(fs::read_symlink(h.root() / "sym"), "f");
    EXPECT_EQ(h.sendForStatus(linkRequest(h.nextId(), "hard", "f", false)).code, SftpStatusException::SSH_FX_OK);
    EXPECT_TRUE(fs::equivalent(h.root() / "hard", h.root() / "f"));
    // equivalent follows links, so a symbolic link would have passed the check above as well.
    EXPECT_FALSE(fs::is_symlink(h.root() / "hard"));

    // Nothing leads out of the root.
    const std::string outside = fs::canonical(h.root()).parent_path().string();
    // The target is a directory that exists, so the refusal cannot be put down to a missing file.
    EXPECT_EQ(h.sendForStatus(linkRequest(h.nextId(), "out", outside, true)).code,
              SftpStatusException::SSH_FX_PERMISSION_DENIED);
    // Here the new name itself lies outside, while the existing file is inside.
    EXPECT_EQ(h.sendForStatus(linkRequest(h.nextId(), "../out", "f", false)).code,
              SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.root() / "out")));
}

TEST(LinkRequestTest, BelowVersion6TheRequestIsUnsupported) {
    // The server would allow version 6, so it is the client's version 5 that rules the request
    // out.
    ServerHarness h(HarnessOptions{.clientVersion = 5, .configure = [](auto& b) { b.withSftpVersion(6); }});
    std::ofstream(h.root() / "f") << "content";
    Status s = h.sendForStatus(linkRequest(7, "sym", "f", true));
    // The fixed id 7 shows that an unsupported request is still answered under its own id.
    EXPECT_EQ(s.id, 7u);
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED);
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.root() / "sym")));
}

}  // namespace
}  // namespace common::sftp::server::test
