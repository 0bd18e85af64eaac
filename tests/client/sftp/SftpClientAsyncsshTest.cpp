// The SFTP client against asyncssh's SFTP server offering versions 4, 5 and 6 (sshd speaks only
// 3): every scenario of SftpClientScenarios.h on each version, one server per version.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "SftpClientScenarios.h"
#include "support/AsyncsshPeer.h"

namespace client::sftp::test {
namespace {

using test_support::AsyncsshPeer;

using Param = std::tuple<int, scenarios::Scenario>;

class SftpClientAsyncsshTest : public ::testing::TestWithParam<Param> {
protected:
    static void TearDownTestSuite() { peers_.clear(); }

    void SetUp() override {
        REQUIRE_ASYNCSSH_PEER();
        const int version = std::get<0>(GetParam());
        auto& peer = peers_[version];
        if (!peer)
            peer = std::make_unique<AsyncsshPeer>(
                AsyncsshPeer::Options{.hostKeys = {"ssh-ed25519"}, .sftp = true, .sftpVersion = version});
        session_ = std::make_unique<scenarios::SftpSession>(
            scenarios::connectWithKey(peer->port(), peer->userName(), peer->userKeyPath()));
        ASSERT_EQ(session_->sftp().getSubsystemChannel().getVersion(), version);
    }
    void TearDown() override { session_.reset(); }

    static std::map<int, std::unique_ptr<AsyncsshPeer>> peers_;
    std::unique_ptr<scenarios::SftpSession> session_;
};

std::map<int, std::unique_ptr<AsyncsshPeer>> SftpClientAsyncsshTest::peers_;

TEST_P(SftpClientAsyncsshTest, Runs) {
    std::get<1>(GetParam()).run(*session_);
}

// Version 6 needs REALPATH's control byte and makes links with LINK: this server holds a
// client to both.
INSTANTIATE_TEST_SUITE_P(Scenarios, SftpClientAsyncsshTest,
                         ::testing::Combine(::testing::Values(4, 5, 6), ::testing::ValuesIn(scenarios::all())),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return "V" + std::to_string(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace client::sftp::test
