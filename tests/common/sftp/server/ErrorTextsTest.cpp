// What a failing request's status text may tell the client: the path as the client named it,
// never the served root's place on the host nor where a link that leads out of it resolves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpStatusException.h"
#include "support/TempDir.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;

// One row of the table: the request to send, the status code it must be answered with and the
// words its text must hold. The strings are plain pointers, so they need to outlive the row, as
// the literals in CASES do.
struct ErrorTextCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    int version;
    // The request, built once the fixture's tree is in place.
    std::function<Bytes(ServerHarness&)> request;
    std::int32_t code;
    // A text the message must hold: the client's own name for the path.
    const char* names;
};

// Empty because the harness takes its client version from the row; each test body makes its own
// harness and tree, so a rename or link in one row can't affect another.
class ErrorTextsTest : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorTextsTest, NameOnlyWhatTheClientSent) {
    const ErrorTextCase& c = GetParam();
    // Only the client's version differs between rows, as the server side is configured with 6 for
    // all of them. The cast is there because braces refuse an implicit narrowing from int.
    ServerHarness h(HarnessOptions{.clientVersion = static_cast<std::uint32_t>(c.version),
                                   .configure = [](auto& b) { b.withSftpVersion(6); }});
    test_support::TempDir outside("sftp-outside");
    // Canonical, since a resolved link would show up in a message in this form, which might differ
    // from the spelling TempDir returns.
    const fs::path hidden = fs::canonical(outside.path());
    std::ofstream(hidden / "secret") << "secret";
    // The inner directory keeps "full" from being empty, which is what makes the rmdir row fail.
    fs::create_directories(h.root() / "full" / "inner");
    fs::create_directories(h.root() / "dir");
    std::ofstream(h.root() / "file") << "x";
    fs::create_directory_symlink(hidden, h.root() / "out");
    fs::create_symlink(hidden / "secret", h.root() / "out-file");
    // Creating a link doesn't check its target, and "missing" is never made, so this one dangles.
    fs::create_symlink(hidden / "missing", h.root() / "out-dangling");

    // The row's function runs only here, after the tree exists, and takes its request id from the
    // same harness that sends it.
    Status s = h.sendForStatus(c.request(h));
    EXPECT_EQ(s.code, c.code) << s.message;
    // A substring match, so the wording around the path may change without touching the table.
    EXPECT_NE(s.message.find(c.names), std::string::npos) << s.message;
    // The root is checked as given and resolved, because the two spellings differ when the
    // temporary directory itself lies behind a link.
    for (const fs::path& host : {h.root(), fs::canonical(h.root()), hidden}) {
        EXPECT_EQ(s.message.find(host.string()), std::string::npos) << s.message;
    }
    // On Linux an open descriptor can be named through /proc, and such a path is not one the
    // client sent.
    EXPECT_EQ(s.message.find("/proc/"), std::string::npos) << s.message;
}

constexpr std::int32_t NO_FILE = SftpStatusException::SSH_FX_NO_SUCH_FILE;
constexpr std::int32_t DENIED = SftpStatusException::SSH_FX_PERMISSION_DENIED;
constexpr std::int32_t FAILURE = SftpStatusException::SSH_FX_FAILURE;

// Version 5 changed the layout of the open request, so the builder call follows the harness's
// version; a row at version 3 takes the second one.
Bytes openRead(ServerHarness& h, std::string_view path) {
    return h.version() >= 5 ? h.requests().openV5(h.nextId(), path, 0x1, 2) : h.requests().open(h.nextId(), path, 0x1);
}

// The mode is octal 0600, read and write for the owner alone. The type stays unknown, so
// permissions are the one attribute set here.
Bytes setstatMode(ServerHarness& h, std::string_view path) {
    return h.requests().setstat(
        h.nextId(), path,
        SftpFileAttributesBuilder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, std::string("UTF-8"))
            .withPermissions(common::sftp::PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(0600).build())
            .build());
}

// Paths are relative and must match the tree the test builds. For example, "out/secret" leads to a
// file that does exist outside the root, so DENIED comes from leaving the root, and the text must
// repeat "out/secret" without the resolved target. The dangling link expects DENIED too, not
// NO_FILE, so the code doesn't reveal whether the target exists.
const std::vector<ErrorTextCase> CASES = {
    ErrorTextCase{"openMissing", 3, [](auto& h) { return openRead(h, "missing.txt"); }, NO_FILE, "missing.txt"},
    ErrorTextCase{"openInMissingDirectory", 3, [](auto& h) { return openRead(h, "nowhere/x"); }, NO_FILE, "nowhere/x"},
    ErrorTextCase{"statMissing", 3, [](auto& h) { return h.requests().stat(h.nextId(), "dir/gone"); }, NO_FILE,
                  "dir/gone"},
    ErrorTextCase{"mkdirInMissingDirectory", 3, [](auto& h) { return h.requests().mkdir(h.nextId(), "nowhere/new"); },
                  NO_FILE, "The parent folder does not exist!"},
    ErrorTextCase{"rmdirNotEmpty", 3, [](auto& h) { return h.requests().rmdir(h.nextId(), "full"); }, FAILURE, "full"},
    ErrorTextCase{"removeMissing", 3, [](auto& h) { return h.requests().remove(h.nextId(), "gone"); }, NO_FILE, "gone"},
    ErrorTextCase{"openThroughOutsideLink", 3, [](auto& h) { return openRead(h, "out/secret"); }, DENIED, "out/secret"},
    ErrorTextCase{"openOutsideFileLink", 3, [](auto& h) { return openRead(h, "out-file"); }, DENIED, "out-file"},
    ErrorTextCase{"statOutsideDanglingLink", 3, [](auto& h) { return h.requests().stat(h.nextId(), "out-dangling"); },
                  DENIED, "out-dangling"},
    ErrorTextCase{"realpathThroughOutsideLink", 3,
                  [](auto& h) { return h.requests().realpath(h.nextId(), "out/secret"); }, DENIED, "out/secret"},
    ErrorTextCase{"realpathMissing", 3, [](auto& h) { return h.requests().realpath(h.nextId(), "nonexistent/x/y"); },
                  NO_FILE, "nonexistent/x/y"},
    ErrorTextCase{"realpathAboveTheRoot", 3, [](auto& h) { return h.requests().realpath(h.nextId(), "../x"); }, DENIED,
                  "../x"},
    ErrorTextCase{"opendirThroughOutsideLink", 3, [](auto& h) { return h.requests().opendir(h.nextId(), "out"); },
                  DENIED, "out"},
    ErrorTextCase{"renameOntoDirectory", 3, [](auto& h) { return h.requests().rename(h.nextId(), "file", "dir"); },
                  FAILURE, "dir"},
    ErrorTextCase{"renameIntoOutsideLink", 3,
                  [](auto& h) { return h.requests().rename(h.nextId(), "file", "out/file"); }, DENIED, "out/file"},
    // Version 5 renames replace as rename(2) does: a file over a directory is the host's refusal.
    ErrorTextCase{"overwritingRenameOntoDirectory", 5,
                  [](auto& h) { return h.requests().rename(h.nextId(), "file", "full", 0x1); }, FAILURE, "file"},
    ErrorTextCase{"symlinkAtOutsideLink", 3,
                  [](auto& h) { return h.requests().symlink(h.nextId(), "file", "out/link"); }, DENIED, "out/link"},
    // The file layer's not-found failure of attributes carries no text at all.
    ErrorTextCase{"setstatMissing", 3, [](auto& h) { return setstatMode(h, "gone/x"); }, NO_FILE, ""},
};

// Names each test after its row, as in
// Requests/ErrorTextsTest.NameOnlyWhatTheClientSent/openMissing, where the default would be a bare
// index.
INSTANTIATE_TEST_SUITE_P(Requests, ErrorTextsTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace common::sftp::server::test
