// The SFTP client against sshd's sftp-server (version 3): every scenario of
// SftpClientScenarios.h on one server started for the suite.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SftpClientScenarios.h"
#include "support/SshdPeer.h"

namespace client::sftp::test {
namespace {

using test_support::SshdPeer;

// Starts one sshd for the whole suite and runs each scenario as its own parameterized test. The
// scenarios share that server, but SetUp logs in anew with the peer's key for each one, so no
// connection passes from one to the next. TearDown drops the session while the server is still up.
class SftpClientSshdTest : public ::testing::TestWithParam<scenarios::Scenario> {
protected:
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        options.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"};
        sshd_ = std::make_unique<SshdPeer>(options);
    }
    static void TearDownTestSuite() { sshd_.reset(); }

    void SetUp() override {
        session_ = std::make_unique<scenarios::SftpSession>(
            scenarios::connectWithKey(sshd_->port(), sshd_->userName(), sshd_->userKeyPath()));
        // A fatal failure in SetUp keeps the test body from running, so no scenario runs over
        // another protocol version.
        ASSERT_EQ(session_->sftp().getSubsystemChannel().getVersion(), 3);
    }
    void TearDown() override { session_.reset(); }

    static std::unique_ptr<SshdPeer> sshd_;
    std::unique_ptr<scenarios::SftpSession> session_;
};

std::unique_ptr<SshdPeer> SftpClientSshdTest::sshd_;

TEST_P(SftpClientSshdTest, Runs) {
    GetParam().run(*session_);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SftpClientSshdTest, ::testing::ValuesIn(scenarios::all()),
                         [](const ::testing::TestParamInfo<scenarios::Scenario>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace client::sftp::test
