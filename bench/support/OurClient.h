#pragma once
// Our client as the benchmarks run it: connected to a test sshd on 127.0.0.1 with its key, any
// host key accepted, and one cipher both ways.
#include <memory>
#include <string>

#include "client/HostKeyVerification.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/ssh/components/SshPublicKey.h"
#include "support/SshdPeer.h"

namespace bench_support {

class AcceptAllHostKeys : public client::HostKeyVerification {
public:
    bool acceptHostKey(const std::string&, const common::ssh::components::SshPublicKey&) override { return true; }
};

inline std::unique_ptr<client::SshClient> connectWithCipher(const test_support::SshdPeer& server,
                                                            const std::string& cipher) {
    return client::SshClient::SshClientBuilder::create()
        .withTarget("127.0.0.1", server.port())
        .withUsername(server.userName())
        .withPrivateKeyFile(server.userKeyPath())
        .withOnConfiguration([&cipher](client::SshClientContext& context) {
            context.setHostKeyVerification(std::make_shared<AcceptAllHostKeys>());
            context.setPreferredCipherCS(context.supportedCiphersCS().order({cipher}));
            context.setPreferredCipherSC(context.supportedCiphersSC().order({cipher}));
        })
        .build();
}

}  // namespace bench_support
