// The status a failure is answered with, by version: a code the session's version does not
// define reaches the client as SSH_FX_FAILURE (version 3 knows codes 0 to 8), and what the host
// reports as missing (ENOENT) or as not a directory on the way (ENOTDIR) is SSH_FX_NO_SUCH_FILE,
// or SSH_FX_NO_SUCH_PATH from version 4, never the general failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ServerTestSupport.h"
#include "common/sftp/SftpStatusException.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;

enum class Situation {
    MKDIR_EXISTING,
    REMOVE_DIRECTORY,
    STAT_MISSING,
    STAT_UNDER_A_FILE,
    RMDIR_MISSING,
    RMDIR_FILE,
    OPEN_MISSING
};

struct CodeCase {
    const char* name;
    int version;
    Situation situation;
    std::int32_t code;
};

class StatusCodesByVersionTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(StatusCodesByVersionTest, Answers) {
    const CodeCase& c = GetParam();
    ServerHarness h(HarnessOptions{.clientVersion = static_cast<std::uint32_t>(c.version),
                                   .configure = [](auto& b) { b.withSftpVersion(6); }});
    ASSERT_EQ(h.version(), c.version);
    fs::create_directory(h.root() / "d");
    std::ofstream(h.root() / "f") << "x";
    Requests& r = h.requests();
    Bytes request;
    switch (c.situation) {
        case Situation::MKDIR_EXISTING:
            request = r.mkdir(h.nextId(), "d");
            break;
        case Situation::REMOVE_DIRECTORY:
            request = r.remove(h.nextId(), "d");
            break;
        case Situation::STAT_MISSING:
            request = r.stat(h.nextId(), "missing");
            break;
        case Situation::STAT_UNDER_A_FILE:
            request = r.stat(h.nextId(), "f/x");
            break;
        case Situation::RMDIR_MISSING:
            request = r.rmdir(h.nextId(), "missing");
            break;
        case Situation::RMDIR_FILE:
            request = r.rmdir(h.nextId(), "f");
            break;
        case Situation::OPEN_MISSING:
            request = c.version >= 5 ? r.openV5(h.nextId(), "missing/x", 0x1, 2) : r.open(h.nextId(), "missing/x", 0x1);
            break;
    }
    Status s = h.sendForStatus(request);
    EXPECT_EQ(s.code, c.code) << s.message;
}

constexpr std::int32_t FAILURE = SftpStatusException::SSH_FX_FAILURE;
constexpr std::int32_t NO_FILE = SftpStatusException::SSH_FX_NO_SUCH_FILE;
constexpr std::int32_t NO_PATH = SftpStatusException::SSH_FX_NO_SUCH_PATH;

INSTANTIATE_TEST_SUITE_P(Cases, StatusCodesByVersionTest,
                         ::testing::Values(CodeCase{"mkdirExistingV3", 3, Situation::MKDIR_EXISTING, FAILURE},
                                           CodeCase{"mkdirExistingV4", 4, Situation::MKDIR_EXISTING,
                                                    SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS},
                                           CodeCase{"mkdirExistingV6", 6, Situation::MKDIR_EXISTING,
                                                    SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS},
                                           CodeCase{"removeDirectoryV3", 3, Situation::REMOVE_DIRECTORY, FAILURE},
                                           CodeCase{"removeDirectoryV5", 5, Situation::REMOVE_DIRECTORY, FAILURE},
                                           CodeCase{"removeDirectoryV6", 6, Situation::REMOVE_DIRECTORY,
                                                    SftpStatusException::SSH_FX_FILE_IS_A_DIRECTORY},
                                           CodeCase{"statMissingV3", 3, Situation::STAT_MISSING, NO_FILE},
                                           CodeCase{"statMissingV6", 6, Situation::STAT_MISSING, NO_FILE},
                                           CodeCase{"statUnderAFileV3", 3, Situation::STAT_UNDER_A_FILE, NO_FILE},
                                           CodeCase{"statUnderAFileV4", 4, Situation::STAT_UNDER_A_FILE, NO_FILE},
                                           CodeCase{"rmdirOfAFileV4", 4, Situation::RMDIR_FILE, NO_PATH},
                                           CodeCase{"rmdirOfAFileV3", 3, Situation::RMDIR_FILE, NO_FILE},
                                           CodeCase{"rmdirMissingV3", 3, Situation::RMDIR_MISSING, NO_FILE},
                                           CodeCase{"rmdirMissingV6", 6, Situation::RMDIR_MISSING, NO_FILE},
                                           CodeCase{"openUnderMissingV3", 3, Situation::OPEN_MISSING, NO_FILE},
                                           CodeCase{"openUnderMissingV6", 6, Situation::OPEN_MISSING, NO_FILE}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace common::sftp::server::test
