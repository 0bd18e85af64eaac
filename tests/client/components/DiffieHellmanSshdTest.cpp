// The finite-field Diffie-Hellman client exchanges against OpenSSH's sshd on 127.0.0.1, the
// client offering only the method under test: reaching CONNECTED and getting "ssh-userauth"
// accepted over the new keys proves K and H match sshd's. Group exchange runs over a moduli file
// the test writes with the RFC 3526 primes, so sshd's choice is known.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/EngineTransportSupport.h"
#include "brenlow/ssh/TestTransports.h"
#include "brenlow/ssh/TransportFixture.h"
#include "client/components/DiffieHellmanGroup14Sha1JCE.h"
#include "client/components/DiffieHellmanGroup14Sha256JCE.h"
#include "client/components/DiffieHellmanGroup16Sha512JCE.h"
#include "client/components/DiffieHellmanGroup18Sha512JCE.h"
#include "client/components/DiffieHellmanGroup1Sha1JCE.h"
#include "client/components/DiffieHellmanGroupExchangeSha1JCE.h"
#include "client/components/DiffieHellmanGroupExchangeSha256JCE.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/util/ByteArrayReader.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace client::components {
namespace {

using namespace std::chrono_literals;
using brenlow::ssh::SshContext;
using brenlow::ssh::SshKeyExchange;
using brenlow::ssh::SshTransport;
using brenlow::ssh::test::TestClientTransport;
using brenlow::ssh::test::TestSshContext;
using brenlow::ssh::test::waitUntil;
using common::ssh::components::DiffieHellmanGroups;
using test_support::SshdPeer;

// One method under test. The name alone does not identify a case: two entries share
// diffie-hellman-group-exchange-sha256 and differ in groupBits and configure.
struct DhSshdCase {
    std::string kex;
    std::function<std::shared_ptr<SshKeyExchangeClientFactory>()> factory;
    // The prime sshd is expected to use, for group exchange; 0 for the fixed groups.
    int groupBits = 0;
    // The default does nothing, so the test can call configure without asking whether it was set;
    // calling an empty std::function would throw.
    std::function<void(SshContext&)> configure = [](SshContext&) {};
};

// GoogleTest finds this function through the argument's namespace and prints the method name in
// place of the raw bytes of the struct.
void PrintTo(const DhSshdCase& c, std::ostream* os) {
    *os << c.kex;
}

// Factory appears only in the body, so it must be named in the call. Each call of the returned
// function makes a new factory, and no two connections share one.
template <typename Factory>
std::function<std::shared_ptr<SshKeyExchangeClientFactory>()> factoryOf() {
    return [] { return std::make_shared<Factory>(); };
}

std::vector<DhSshdCase> dhSshdCases() {
    using Gex1 = DiffieHellmanGroupExchangeSha1JCE::DiffieHellmanGroupExchangeSha1JCEFactory;
    using Gex256 = DiffieHellmanGroupExchangeSha256JCE::DiffieHellmanGroupExchangeSha256JCEFactory;
    // Entries with only a name and a factory leave groupBits at 0 and configure at the function
    // that does nothing.
    return {
        {"diffie-hellman-group1-sha1", factoryOf<DiffieHellmanGroup1Sha1JCE::DiffieHellmanGroup1Sha1JCEFactory>()},
        {"diffie-hellman-group14-sha1", factoryOf<DiffieHellmanGroup14Sha1JCE::DiffieHellmanGroup14Sha1JCEFactory>()},
        {"diffie-hellman-group14-sha256",
         factoryOf<DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCEFactory>()},
        {"diffie-hellman-group16-sha512",
         factoryOf<DiffieHellmanGroup16Sha512JCE::DiffieHellmanGroup16Sha512JCEFactory>()},
        {"diffie-hellman-group18-sha512",
         factoryOf<DiffieHellmanGroup18Sha512JCE::DiffieHellmanGroup18Sha512JCEFactory>()},
        {"diffie-hellman-group-exchange-sha1", factoryOf<Gex1>(), 2048},
        {"diffie-hellman-group-exchange-sha256", factoryOf<Gex256>(), 2048},
        // A preferred size of 3072 makes sshd pick the other prime of the file.
        {"diffie-hellman-group-exchange-sha256", factoryOf<Gex256>(), 3072,
         [](SshContext& c) { c.setPreferredDHGroupExchangeKeySize(3072); }},
    };
}

// Characters other than letters and digits become underscores, as GoogleTest requires. The size
// keeps names unique: the two SHA-256 group exchange cases end in _2048 and _3072, while the fixed
// groups end in _0.
std::string dhCaseName(const ::testing::TestParamInfo<DhSshdCase>& info) {
    std::string name = info.param.kex + "_" + std::to_string(info.param.groupBits);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// sshd's moduli format: time, type 2 (safe prime), tests, trials, size in bits minus one,
// generator, prime in hexadecimal.
void writeModuli(const std::filesystem::path& path) {
    // The stream is closed when the function returns, so the file is complete before sshd is
    // started.
    std::ofstream out(path);
    // One line for each prime. The size column holds 2047 for group14 and 3071 for group15.
    for (const auto* prime : {&DiffieHellmanGroups::group14(), &DiffieHellmanGroups::group15()})
        out << "20240101000000 2 6 100 " << (prime->bitLength() - 1) << " 2 " << prime->toHex() << "\n";
}

class DiffieHellmanSshdTest : public ::testing::TestWithParam<DhSshdCase> {
protected:
    // One sshd and one engine serve all cases. An exception thrown here is kept as text in
    // startError, and SetUp then reports it for every case.
    static void SetUpTestSuite() {
        startError.clear();
        try {
            moduliDir = std::make_unique<test_support::TempDir>("dh-moduli");
            writeModuli(moduliDir->path() / "moduli");
            std::string names;
            // Looking for the name together with its comma avoids a false match on a longer name
            // that begins the same way. The method listed twice is added once.
            for (const auto& c : dhSshdCases())
                if (names.find(c.kex + ",") == std::string::npos) names += c.kex + ",";
            // Removes the comma after the last name. The list of cases is never empty, so there is
            // one to remove.
            names.pop_back();
            SshdPeer::Options options;
            // Naming the methods makes sshd offer the SHA-1 ones too, which its own defaults may
            // leave out. The host key algorithm matches the one the client is set to accept.
            options.config = {"KexAlgorithms " + names, "ModuliFile " + (moduliDir->path() / "moduli").string(),
                              "HostKeyAlgorithms ssh-ed25519"};
            sshd = std::make_unique<SshdPeer>(options);
            engine = std::make_unique<brenlow::nio::SshEngine>();
            if (!engine->startup()) startError = "the SSH engine did not start";
        } catch (const std::exception& e) {
            startError = e.what();
        }
    }
    // The engine stops first, while sshd is still there, and the moduli directory goes after the
    // sshd that reads from it. The engine may be null if the setup failed early.
    static void TearDownTestSuite() {
        if (engine) engine->shutdownNow(false, 0);
        engine.reset();
        sshd.reset();
        moduliDir.reset();
        SshContext::shutdown();
    }
    // A fatal failure here keeps the test body from running, and the body dereferences sshd and
    // engine without a check.
    void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }

    static inline std::unique_ptr<test_support::TempDir> moduliDir;
    static inline std::unique_ptr<SshdPeer> sshd;
    static inline std::unique_ptr<brenlow::nio::SshEngine> engine;
    static inline std::string startError;
};

TEST_P(DiffieHellmanSshdTest, ReachesConnectedAndGetsTheServiceAccepted) {
    const DhSshdCase& c = GetParam();
    brenlow::ssh::ConnectionManager manager(brenlow::ssh::test::uniqueManagerName("dh-client"));
    // The callback adds a single factory, so the client has no other method to fall back on. WEAK
    // is the level that the group1 and SHA-1 exchanges report.
    TestSshContext context(
        common::ssh::components::SecurityLevel::WEAK, false,
        [&](common::ssh::components::ComponentFactory<SshKeyExchange>& kex) { kex.add(c.factory()); });
    context.setConnectionManager(&manager);
    context.setSupportedPublicKeys("ssh-ed25519");
    // This has to run before the connection starts, because group exchange takes its sizes from
    // the context when it builds the request.
    c.configure(context);
    auto future = std::make_shared<brenlow::nio::ConnectRequestFuture>("127.0.0.1", sshd->port());
    auto transport = std::make_shared<TestClientTransport>(context, manager, future);
    // 6 is SSH_MSG_SERVICE_ACCEPT, the answer to the service request made further down. Other
    // messages are reported as not handled.
    transport->transportMessageHandler = [](std::int32_t id, std::span<const std::uint8_t>) { return id == 6; };
    auto socket = brenlow::ssh::test::registerWithEngine(*engine, transport,
                                                         platform::SocketChannel::open(sshd->address(), 5000));

    // The second condition ends the wait early when the connection is lost without the future
    // being completed.
    waitUntil([&] { return future->isDone() || transport->getState() == SshTransport::DISCONNECTED; }, 60s);
    EXPECT_EQ(transport->getState(), SshTransport::CONNECTED) << sshd->log();
    // An if and not a fatal check, so that a connection that failed still reaches finishConnection
    // at the end.
    if (transport->getState() == SshTransport::CONNECTED) {
        EXPECT_EQ(transport->getKeyExchangeAlgorithm(), c.kex);
        auto exchange = std::dynamic_pointer_cast<SshKeyExchangeClient>(transport->getKeyExchange());
        ASSERT_NE(exchange, nullptr);
        EXPECT_NO_THROW(exchange->verifyHostKeySignature());
        if (c.groupBits != 0) {
            auto* gex = dynamic_cast<DiffieHellmanGroupExchange*>(exchange.get());
            ASSERT_NE(gex, nullptr);
            // The file offers only 2048 and 3072 bits, so 3072 here shows that the preferred size
            // reached sshd and steered its choice.
            EXPECT_EQ(gex->getP().bitLength(), c.groupBits);
        }

        EXPECT_TRUE(brenlow::ssh::test::serviceAccepted(*transport)) << sshd->log();
    }

    brenlow::ssh::test::finishConnection(*transport, *socket, manager);
}

// The cases come from the same function that fills sshd's KexAlgorithms, so a method added there
// is both offered by the server and tested.
INSTANTIATE_TEST_SUITE_P(Methods, DiffieHellmanSshdTest, ::testing::ValuesIn(dhSshdCases()), dhCaseName);

}  // namespace
}  // namespace client::components
