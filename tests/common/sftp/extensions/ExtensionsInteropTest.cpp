// The extensions as tools outside our code see them (tests/scripts/sftp_extensions_check.py):
// OpenSSH's sftp uses hardlink, posix-rename, statvfs and copy-data against the server, and the
// check-file and md5 digests equal what coreutils computes over the same byte ranges.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/Environment.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

#ifndef TOLVANE_SFTP_STDIO_SERVER
#error "TOLVANE_SFTP_STDIO_SERVER must name the sftp-stdio-server program"
#endif

namespace common::sftp::extensions::test {
namespace {

namespace fs = std::filesystem;

TEST(ExtensionsInteropTest, OpenSshClientAndCoreutilsAgreeWithTheServer) {
    for (const char* program : {"/usr/bin/sftp", "/usr/bin/python3", "/usr/bin/sha384sum", "/usr/bin/cmp"}) {
        if (fs::exists(program)) continue;
        auto ci = platform::getEnv("CI");
        if (ci && !ci->empty()) FAIL() << program << " is not installed (CI is set)";
        GTEST_SKIP() << program << " is not installed";
    }
    test_support::TempDir dir("sftp-extensions-check");
    const auto out = dir.path() / "output.txt";
    const int status = test_support::runShell(
        "/usr/bin/python3 " +
        test_support::shellQuote(std::string(TOLVANE_TEST_SCRIPTS) + "/sftp_extensions_check.py") + " --server " +
        test_support::shellQuote(TOLVANE_SFTP_STDIO_SERVER) + " </dev/null >" + test_support::shellQuote(out.string()) +
        " 2>&1");
    EXPECT_EQ(status, 0) << test_support::readTextFile(out);
}

}  // namespace
}  // namespace common::sftp::extensions::test
