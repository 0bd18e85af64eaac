#pragma once
// A test suite's own local sshd with one SSH client of the test runner's, registered in the
// suite's handle registry, for the tool tests that need a real server. `Suite` keeps each
// suite's statics apart.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "mcp/support/HandleRegistry.h"
#include "support/SshdPeer.h"

namespace mcp::toolset::test {

// A client logged in with the server's user key, accepting its host key.
inline std::shared_ptr<client::SshClient> connectTo(const test_support::SshdPeer& sshd) {
    return client::SshClient::SshClientBuilder::create()
        .withTarget("127.0.0.1", sshd.port())
        .withUsername(sshd.userName())
        .withPrivateKeyFile(sshd.userKeyPath())
        .withOnConfiguration([](client::SshClientContext& context) {
            context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
        })
        .build();
}

template <typename Suite>
class SshdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::SshdPeer::Options options;
        options.config = {"LogLevel VERBOSE"};
        sshd = std::make_unique<test_support::SshdPeer>(options);
        registry = std::make_unique<support::HandleRegistry>();
        client = connect();
        sshHandle = registry->registerSsh(client);
    }
    static void TearDownTestSuite() {
        registry.reset();
        client.reset();
        sshd.reset();
    }
    static std::shared_ptr<client::SshClient> connect() { return connectTo(*sshd); }

    static inline std::unique_ptr<test_support::SshdPeer> sshd;
    static inline std::unique_ptr<support::HandleRegistry> registry;
    static inline std::shared_ptr<client::SshClient> client;
    static inline std::string sshHandle;
};

}  // namespace mcp::toolset::test
