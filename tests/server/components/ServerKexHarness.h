#pragma once
// What the tests of the server's exchanges share: a transport that records what an exchange
// posts, host keys, the negotiation inputs, and one exchange of our client against the server.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/SshKeyExchange.h"
#include "brenlow/ssh/SshMessage.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/util/ByteArrayWriter.h"
#include "server/components/SshKeyExchangeServer.h"
#include "support/FakeSshTransport.h"
#include "support/TestSshContext.h"

namespace server::components::test {

using Bytes = std::vector<std::uint8_t>;

class RecordingTransport : public brenlow::ssh::test::FakeSshTransport {
public:
    using FakeSshTransport::FakeSshTransport;
    void postMessage(std::shared_ptr<brenlow::ssh::SshMessage> message, bool keyExchange) override {
        common::util::ByteArrayWriter out;
        message->writeMessageIntoBuffer(out);
        posted.push_back(out.toByteArray());
        flags.push_back(keyExchange);
    }
    void sendNewKeys() override { ++newKeys; }

    std::vector<Bytes> posted;
    std::vector<bool> flags;
    int newKeys = 0;
};

inline const common::ssh::components::SshKeyPair& ed25519HostKey() {
    static const auto pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519");
    return pair;
}
inline const common::ssh::components::SshKeyPair& rsaHostKey() {
    static const auto pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048);
    return pair;
}

inline Bytes secretOf(const brenlow::ssh::SshKeyExchange& exchange) {
    const auto secret = exchange.getSecret();
    return {secret.span().begin(), secret.span().end()};
}

inline const std::string V_C = "SSH-2.0-client";
inline const std::string V_S = "SSH-2.0-server";
inline const Bytes I_C{20, 1, 1};
inline const Bytes I_S{20, 2, 2};

// Our client's exchange `Client` and a server exchange from `factory`, both initialised; the
// client's first message (if it sends one from init) is clientTransport.posted[0].
template <typename Client>
struct Exchange {
    brenlow::ssh::test::TestSshContext context;
    RecordingTransport clientTransport{context};
    RecordingTransport serverTransport{context};
    Client client;
    std::unique_ptr<brenlow::ssh::SshKeyExchange> server;

    explicit Exchange(const SshKeyExchangeServerFactory& factory,
                      const common::ssh::components::SshKeyPair& hostKey = ed25519HostKey(),
                      bool firstPacketFollows = false, bool guessRight = true)
        : server(factory.create()) {
        client.init(clientTransport, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false);
        server->init(serverTransport, V_C, V_S, I_C, I_S, hostKey.getPrivateKey(), hostKey.getPublicKey(),
                     firstPacketFollows, guessRight);
    }
    SshKeyExchangeServer& base() { return dynamic_cast<SshKeyExchangeServer&>(*server); }
    const Bytes& clientInit() const { return clientTransport.posted.at(0); }
};

// Runs `step`, expecting an SshException with `message` and `reason`.
template <typename Step>
void expectRefused(Step&& step, const std::string& message, int reason) {
    try {
        step();
        ADD_FAILURE() << "accepted";
    } catch (const common::ssh::SshException& e) {
        EXPECT_EQ(std::string(e.what()), message);
        EXPECT_EQ(e.getReason(), reason);
    }
}

}  // namespace server::components::test
