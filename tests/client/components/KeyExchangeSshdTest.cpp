// Each client key exchange against OpenSSH's sshd on 127.0.0.1, with sshd restricted to that one
// method: the transport reaching CONNECTED and sshd accepting "ssh-userauth" over the new keys
// proves K and H are what sshd computed, and the server's signature over H then verifies with
// the negotiated host-key algorithm.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/EngineTransportSupport.h"
#include "brenlow/ssh/TestTransports.h"
#include "brenlow/ssh/TransportFixture.h"
#include "client/components/Curve25519SHA256Client.h"
#include "client/components/DiffieHellmanEcdh.h"
#include "common/util/ByteArrayReader.h"
#include "support/SshdPeer.h"

namespace client::components {
namespace {

using namespace std::chrono_literals;
using brenlow::ssh::SshContext;
using brenlow::ssh::SshKeyExchange;
using brenlow::ssh::SshTransport;
using brenlow::ssh::test::TestClientTransport;
using brenlow::ssh::test::TestSshContext;
using brenlow::ssh::test::waitUntil;
using test_support::SshdPeer;

// One run against sshd: the method name, the host-key algorithm the client is held to, and a maker
// for the client factory. The name does double duty, going into sshd's KexAlgorithms line and
// serving as the value the transport must report after the handshake, so it has to match on both
// sides.
struct SshdCase {
    std::string kex;
    std::string hostKeyAlgorithm;
    std::function<std::shared_ptr<SshKeyExchangeClientFactory>()> factory;
};

// gtest finds this overload through the parameter's namespace and uses it in failure output;
// without it a struct like this is dumped as raw bytes.
void PrintTo(const SshdCase& c, std::ostream* os) {
    *os << c.kex << " / " << c.hostKeyAlgorithm;
}

std::string caseName(const ::testing::TestParamInfo<SshdCase>& info) {
    std::string name = info.param.kex + "_" + info.param.hostKeyAlgorithm;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// Read twice: by the instantiation for the parameters and by SetUpTestSuite for sshd's
// configuration. A method added here is therefore offered by sshd without a second edit, but a new
// host-key algorithm must also be added to the HostKeyAlgorithms line.
std::vector<SshdCase> sshdCases() {
    auto curve = [] { return std::make_shared<Curve25519SHA256Client::Curve25519SHA256ClientFactory>(); };
    auto curveLibSsh = [] {
        return std::make_shared<Curve25519SHA256LibSshClient::Curve25519SHA256LibSshClientFactory>();
    };
    auto p256 = [] { return std::make_shared<DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory>(); };
    auto p384 = [] { return std::make_shared<DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory>(); };
    auto p521 = [] { return std::make_shared<DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory>(); };
    return {{"curve25519-sha256", "ssh-ed25519", curve},  {"curve25519-sha256@libssh.org", "ssh-ed25519", curveLibSsh},
            {"curve25519-sha256", "rsa-sha2-256", curve}, {"ecdh-sha2-nistp256", "ssh-ed25519", p256},
            {"ecdh-sha2-nistp384", "ssh-ed25519", p384},  {"ecdh-sha2-nistp521", "ssh-ed25519", p521},
            {"ecdh-sha2-nistp256", "rsa-sha2-512", p256}};
}

class KeyExchangeSshdTest : public ::testing::TestWithParam<SshdCase> {
protected:
    // A failure here is kept as text instead of escaping, and SetUp turns it into a readable
    // failure of every case before a null sshd or engine can be used.
    static void SetUpTestSuite() {
        startError.clear();
        try {
            SshdPeer::Options options;
            std::string kexNames;
            for (const auto& c : sshdCases())
                if (kexNames.find(c.kex + ",") == std::string::npos) kexNames += c.kex + ",";
            // Drops the last comma. This needs at least one case in the list, since pop_back on an
            // empty string is undefined.
            kexNames.pop_back();
            // Every method here is offered; each test's client offers only its own.
            options.config = {"KexAlgorithms " + kexNames, "HostKeyAlgorithms ssh-ed25519,rsa-sha2-256,rsa-sha2-512"};
            // rsa-sha2-256 and rsa-sha2-512 are two signature algorithms over one ssh-rsa key, so
            // a single RSA host key serves both.
            options.rsaHostKey = true;
            sshd = std::make_unique<SshdPeer>(options);
            engine = std::make_unique<brenlow::nio::SshEngine>();
            // startup reports failure by its result, not by throwing, so it is put into the same
            // text here.
            if (!engine->startup()) startError = "the SSH engine did not start";
        } catch (const std::exception& e) {
            startError = e.what();
        }
    }
    // The engine may be null when sshd's constructor threw, hence the check. It is stopped before
    // sshd goes away and before the context's shared state is shut down.
    static void TearDownTestSuite() {
        if (engine) engine->shutdownNow(false, 0);
        engine.reset();
        sshd.reset();
        SshContext::shutdown();
    }
    // A fatal failure in SetUp makes gtest skip the test body, which dereferences sshd and engine
    // unchecked.
    void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }

    static inline std::unique_ptr<SshdPeer> sshd;
    static inline std::unique_ptr<brenlow::nio::SshEngine> engine;
    static inline std::string startError;
};

TEST_P(KeyExchangeSshdTest, ReachesConnectedAndGetsTheServiceAcceptedWithAVerifiedHostSignature) {
    const SshdCase& c = GetParam();
    // Declared before the context and the transport, which are both given it, so it is destroyed
    // after them.
    brenlow::ssh::ConnectionManager manager(brenlow::ssh::test::uniqueManagerName("kex-client"));
    // The callback adds this case's factory alone, which is what pins the negotiation to c.kex
    // while sshd offers the whole list.
    TestSshContext context(
        common::ssh::components::SecurityLevel::WEAK, false,
        [&](common::ssh::components::ComponentFactory<SshKeyExchange>& kex) { kex.add(c.factory()); });
    context.setConnectionManager(&manager);
    // Fixes the signature type too, so the verification below runs with the algorithm named by the
    // case.
    context.setSupportedPublicKeys(c.hostKeyAlgorithm);
    auto future = std::make_shared<brenlow::nio::ConnectRequestFuture>("127.0.0.1", sshd->port());
    auto transport = std::make_shared<TestClientTransport>(context, manager, future);
    // Returns true for message 6, SSH_MSG_SERVICE_ACCEPT, the answer to the service request made
    // near the end of the test.
    transport->transportMessageHandler = [](std::int32_t id, std::span<const std::uint8_t>) { return id == 6; };
    auto socket = brenlow::ssh::test::registerWithEngine(*engine, transport,
                                                         platform::SocketChannel::open(sshd->address(), 5000));

    // Also stops on DISCONNECTED, so a refused handshake fails at once and not after 20 seconds. A
    // timeout needs no check of its own: the state expectation below reports it.
    waitUntil([&] { return future->isDone() || transport->getState() == SshTransport::DISCONNECTED; }, 20s);
    EXPECT_EQ(transport->getState(), SshTransport::CONNECTED) << sshd->log();
    // The state is expected and not asserted, so a failed handshake skips these checks but still
    // reaches finishConnection.
    if (transport->getState() == SshTransport::CONNECTED) {
        EXPECT_EQ(transport->getKeyExchangeAlgorithm(), c.kex);
        auto exchange = std::dynamic_pointer_cast<SshKeyExchangeClient>(transport->getKeyExchange());
        ASSERT_NE(exchange, nullptr);
        EXPECT_EQ(exchange->getAlgorithm(), c.kex);
        // The signature came from sshd and covers sshd's own H, so it verifies only if the client
        // computed the same hash.
        EXPECT_NO_THROW(exchange->verifyHostKeySignature());

        EXPECT_TRUE(brenlow::ssh::test::serviceAccepted(*transport)) << sshd->log();
    }

    brenlow::ssh::test::finishConnection(*transport, *socket, manager);
}

INSTANTIATE_TEST_SUITE_P(Methods, KeyExchangeSshdTest, ::testing::ValuesIn(sshdCases()), caseName);

}  // namespace
}  // namespace client::components
