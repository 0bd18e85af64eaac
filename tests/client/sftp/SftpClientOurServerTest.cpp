// The SFTP client against our own SFTP server, run by OpenSSH's sshd as its sftp subsystem
// (tests/tools/sftp-stdio-server): every scenario of SftpClientScenarios.h at each version from
// 3 to 6, one sshd per version. The server serves its extensions, filtered listings among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "SftpClientScenarios.h"
#include "support/SshdPeer.h"

#ifndef TOLVANE_SFTP_STDIO_SERVER
#error "TOLVANE_SFTP_STDIO_SERVER must name the sftp-stdio-server program"
#endif

namespace client::sftp::test {
namespace {

using test_support::SshdPeer;

using Param = std::tuple<int, scenarios::Scenario>;

class SftpClientOurServerTest : public ::testing::TestWithParam<Param> {
protected:
    static void TearDownTestSuite() { peers_.clear(); }

    void SetUp() override {
        const int version = std::get<0>(GetParam());
        auto& peer = peers_[version];
        if (!peer) {
            // A session works in a directory under the temporary folder and changes to its
            // absolute path, so the served root is that folder, canonical as the server shows it.
            const auto root = std::filesystem::canonical(std::filesystem::temp_directory_path());
            SshdPeer::Options options;
            options.config = {"Subsystem sftp " + std::string(TOLVANE_SFTP_STDIO_SERVER) + " --root " + root.string() +
                              " --max-version " + std::to_string(version) +
                              // The scenarios copy empty files, which the policy refuses by default.
                              " --allow-empty-uploads"};
            peer = std::make_unique<SshdPeer>(options);
        }
        session_ = std::make_unique<scenarios::SftpSession>(
            scenarios::connectWithKey(peer->port(), peer->userName(), peer->userKeyPath()));
        ASSERT_EQ(session_->sftp().getSubsystemChannel().getVersion(), version);
        session_->setServerFilters(true);
    }
    void TearDown() override { session_.reset(); }

    static std::map<int, std::unique_ptr<SshdPeer>> peers_;
    std::unique_ptr<scenarios::SftpSession> session_;
};

std::map<int, std::unique_ptr<SshdPeer>> SftpClientOurServerTest::peers_;

TEST_P(SftpClientOurServerTest, Runs) {
    std::get<1>(GetParam()).run(*session_);
}

std::vector<Param> params() {
    std::vector<Param> all;
    for (int version = 3; version <= 6; ++version)
        for (const auto& scenario : scenarios::all()) {
            const std::string name = scenario.name;
            // At version 6 the client makes links with SSH_FXP_LINK, which the server does not
            // take (it answers SSH_FX_OP_UNSUPPORTED, as for every request type it lacks).
            if (version == 6 && name == "LinksAndPermissions") continue;
            all.emplace_back(version, scenario);
        }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SftpClientOurServerTest, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return "V" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace client::sftp::test
