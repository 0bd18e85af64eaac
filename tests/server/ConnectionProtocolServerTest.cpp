// Our client logs in to a server in this process and sends the connection service's global
// requests by hand: remote forwards and their cancels under the forwarding policies, a bind
// that fails, and the host-key announcement with its proofs, checked over the session
// identifier the client holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "brenlow/ssh/GlobalRequestHandler.h"
#include "brenlow/ssh/SshTransport.h"
#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequestBuilder.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "server/ConnectionProtocolServer.h"
#include "server/ForwardingTestSupport.h"
#include "server/InProcessServer.h"
#include "server/PasswordAuthenticationProvider.h"
#include "server/StreamLocalForwardingPolicy.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace server {
namespace {

using namespace server::test;
using Bytes = std::vector<std::uint8_t>;
using common::ssh::components::SshKeyPair;

// Keeps the data of every host-key announcement the client receives.
class RecordingAnnouncements : public brenlow::ssh::GlobalRequestHandler {
public:
    // Appends name and data under one lock, so the same index in both lists belongs to the same
    // announcement. A request without data is kept as an empty entry, so the lists stay equally
    // long.
    bool processGlobalRequest(brenlow::ssh::GlobalRequest& request, brenlow::ssh::ConnectionProtocol&, bool,
                              common::util::ByteArrayWriter&) override {
        std::lock_guard lock(mutex_);
        names_.push_back(request.getName());
        data_.push_back(request.getData().value_or(Bytes()));
        return false;
    }
    // Registers for both spellings, so an announcement under the short name would be recorded too
    // and fail the tests that expect one entry with the long name.
    std::vector<std::string> supportedRequests() override { return {"hostkeys", "hostkeys-00@openssh.com"}; }

    // Returns a copy made under the lock, so a test can go through it while the handler may still
    // be appending.
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }
    std::vector<Bytes> data() {
        std::lock_guard lock(mutex_);
        return data_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<Bytes> data_;
};

// Outcome of one global request. The data is filled in on success alone and may be empty even
// then, so success has to be checked first.
struct Reply {
    bool success = false;
    Bytes data;
};

Bytes tcpData(const std::string& address, std::uint32_t port) {
    common::util::ByteArrayWriter w;
    w.writeString(address);
    w.writeInt(port);
    return w.toByteArray();
}

// A single length-prefixed string. An empty path still yields its four zero length bytes, so the
// server gets a readable request that names nothing.
Bytes pathData(const std::string& path) {
    common::util::ByteArrayWriter w;
    w.writeString(path);
    return w.toByteArray();
}

// Writes the blobs one after another with no count in front; the end of the data ends the list. An
// empty list gives empty data.
Bytes blobsData(const std::vector<Bytes>& blobs) {
    common::util::ByteArrayWriter w;
    for (const auto& blob : blobs)
        w.writeBinaryString(blob);
    return w.toByteArray();
}

// Inverse of blobsData, also used for the signatures in a proof reply. Reads until nothing is
// left, so empty data gives an empty list.
std::vector<Bytes> readBlobs(const Bytes& data) {
    common::util::ByteArrayReader reader{std::span<const std::uint8_t>(data)};
    std::vector<Bytes> blobs;
    while (reader.available() > 0)
        blobs.push_back(reader.readBinaryString());
    return blobs;
}

// Reads the first four bytes, high byte first: 0, 0, 31, 144 is 31 * 256 + 144 = 8080. The data
// must hold at least four bytes.
std::uint32_t portOf(const Bytes& data) {
    return common::util::ByteArrayReader::readInt(data, 0);
}

// A port nothing listens on now.
int freePort() {
    // Binding port 0 makes the system pick a free port. The listener is closed before returning so
    // that the server can bind the number itself.
    auto probe = platform::ServerSocketChannel::open(
        platform::InetSocketAddress{*platform::InetAddress::parseLiteral("127.0.0.1"), 0});
    const int port = probe->getLocalPort();
    probe->close();
    return port;
}

// Runs a server of its own for each test. Tests that need forwarding call allowForwarding, then
// login, then send requests one at a time through request().
class ConnectionProtocolServerTest : public ::testing::Test {
protected:
    ConnectionProtocolServerTest() {
        // Done in the constructor because a derived fixture already logs in from SetUp, which runs
        // before the test body.
        server_.factory().addPasswordAuthenticationProvider(std::make_shared<OnePassword>());
    }

    // Lets every user forward loopback TCP and unix sockets; with `directory`, unix-socket binds
    // are confined to it.
    void allowForwarding(const std::optional<std::filesystem::path>& directory) {
        auto policy = std::make_shared<common::forwarding::ForwardingPolicy>();
        policy->allowTCPForwarding();
        policy->allowUnixDomainSocketForwarding();
        server_.context().setPolicy(policy);
        // Allowing unix sockets in the general policy is not enough to bind one: without this
        // second policy such requests are expected to be refused.
        if (directory) server_.context().setPolicy(std::make_shared<StreamLocalForwardingPolicy>(*directory));
    }

    // Logs in and waits until the connection service has started (and so has made its
    // announcement, if any).
    void login() {
        auto builder = client::SshClient::SshClientBuilder::create();
        builder.withTarget("127.0.0.1", server_.port()).withUsername("alice").withPassword("secret");
        // The callback captures its own shared pointer to the recorder instead of the fixture.
        auto announcements = announcements_;
        builder.withOnConfiguration([announcements](client::SshClientContext& context) {
            context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
            // Registered while the client is being configured, before it connects, because the
            // server announces its keys as soon as the connection service starts.
            context.addGlobalRequestHandler(announcements);
            auto policy = std::make_shared<common::forwarding::ForwardingPolicy>();
            policy->allowTCPForwarding();
            context.setPolicy(policy);
        });
        // Counts the start events instead of looking for one, because a test may log in twice as
        // the same user and the earlier event is still in the list.
        const auto started = [this] {
            const auto heard = server_.listener().await(0, 0);
            return std::count(heard.begin(), heard.end(), "started user=alice");
        };
        // Must be read before the client is built; otherwise the new start could already be in the
        // count and the wait below would look for one more.
        const auto before = started();
        client_ = builder.build();
        // Waits at most 400 * 25 ms = 10 s, since the server reports the start from its own side
        // after the client has returned.
        for (int i = 0; i < 400 && started() == before; ++i)
            platform::Thread::sleepFor(25);
        ASSERT_EQ(started(), before + 1);
        // Whatever the server sent before its reply to this has been handled by now.
        ASSERT_TRUE(request("ping@tolvane.com", {}).success);
    }

    // Sends one global request over the current client and blocks until it is answered or the wait
    // runs out. Works on client_, so after a second login it speaks for the newer connection.
    Reply request(const std::string& name, const Bytes& data) {
        auto connection = client_->getConnection();
        auto request = std::make_shared<brenlow::ssh::GlobalRequest>(name, connection, data);
        connection->getConnectionProtocol()->sendGlobalRequestAndWait(request, 20000);
        // An unanswered request would also show success as false, so this check keeps a timeout
        // from passing as the refusal a test expects.
        EXPECT_TRUE(request->isDone()) << name << " was not answered";
        Reply reply{request->isSuccess(), {}};
        // After a success getData holds the body of the reply, no longer the data that was sent: a
        // forward on a fixed port ends up with empty data here.
        if (reply.success) reply.data = request->getData().value_or(Bytes());
        return reply;
    }

    Bytes sessionIdentifier() { return client_->getConnection()->getTransport().getSessionIdentifier(); }
    // Asks the server's forwarding manager, not the client's, so it shows what the server really
    // keeps open, whatever it answered.
    std::size_t listeningCount() { return server_.context().getForwardingManager().listeningCount(); }

    // Declared before client_, so the client is destroyed first, while the server is still there.
    InProcessServer server_;
    std::shared_ptr<RecordingAnnouncements> announcements_ = std::make_shared<RecordingAnnouncements>();
    std::unique_ptr<client::SshClient> client_;
};

// ---- Remote forwarding.

TEST_F(ConnectionProtocolServerTest, TcpForwardsAnswerTheirPortsAndCancelByRequestedOrAllocatedPort) {
    allowForwarding(std::nullopt);
    login();

    // Port 0 leaves the choice to the server, so the reply has to carry the chosen port as four
    // bytes.
    const auto allocated = request("tcpip-forward", tcpData("127.0.0.1", 0));
    ASSERT_TRUE(allocated.success);
    ASSERT_EQ(allocated.data.size(), 4u);
    const auto allocatedPort = portOf(allocated.data);
    EXPECT_NE(allocatedPort, 0u);
    EXPECT_TRUE(listening(static_cast<int>(allocatedPort)));

    // A port found free may be taken by another test before the server binds it: a refusal while
    // something else listens there is tried again on another port.
    int fixedPort = freePort();
    auto fixed = request("tcpip-forward", tcpData("127.0.0.1", fixedPort));
    // Makes up to four further attempts, but only while something accepts connections on the
    // refused port. A refusal with nobody listening there ends the loop and fails the test.
    for (int attempt = 1; attempt < 5 && !fixed.success && test_support::acceptsConnections(fixedPort); ++attempt) {
        fixedPort = freePort();
        fixed = request("tcpip-forward", tcpData("127.0.0.1", fixedPort));
    }
    ASSERT_TRUE(fixed.success);
    // A forward on a fixed port is answered without data, because the client already knows the
    // port.
    EXPECT_TRUE(fixed.data.empty());
    EXPECT_TRUE(listening(fixedPort));
    EXPECT_EQ(listeningCount(), 2u);

    // Matched by the address as written and by the port.
    EXPECT_FALSE(request("cancel-tcpip-forward", tcpData("localhost", fixedPort)).success);
    // Takes the neighbouring port, for example 40001 for 40000. 65535 has no valid successor, so 1
    // is used and the mismatch is still with a real port.
    EXPECT_FALSE(request("cancel-tcpip-forward", tcpData("127.0.0.1", fixedPort == 65535 ? 1 : fixedPort + 1)).success);
    EXPECT_FALSE(request("cancel-streamlocal-forward@openssh.com", pathData("/tmp/none.sock")).success);

    const auto cancelFixed = request("cancel-tcpip-forward", tcpData("127.0.0.1", fixedPort));
    ASSERT_TRUE(cancelFixed.success);
    // Unlike the forward request, the cancel reports its port for a fixed port as well.
    ASSERT_EQ(cancelFixed.data.size(), 4u);
    EXPECT_EQ(portOf(cancelFixed.data), static_cast<std::uint32_t>(fixedPort));
    EXPECT_FALSE(listening(fixedPort));

    // What clients send to cancel a port-0 forward: the port they were told.
    const auto cancelAllocated = request("cancel-tcpip-forward", tcpData("127.0.0.1", allocatedPort));
    ASSERT_TRUE(cancelAllocated.success);
    EXPECT_EQ(portOf(cancelAllocated.data), allocatedPort);
    EXPECT_FALSE(listening(static_cast<int>(allocatedPort)));
    // The first cancel removed the forward, so the same request now matches nothing.
    EXPECT_FALSE(request("cancel-tcpip-forward", tcpData("127.0.0.1", allocatedPort)).success);

    // Port 0 itself still names a port-0 forward.
    const auto again = request("tcpip-forward", tcpData("127.0.0.1", 0));
    ASSERT_TRUE(again.success);
    const auto cancelByZero = request("cancel-tcpip-forward", tcpData("127.0.0.1", 0));
    ASSERT_TRUE(cancelByZero.success);
    // The cancel named port 0, yet its reply must give the port that was really bound.
    EXPECT_EQ(portOf(cancelByZero.data), portOf(again.data));
    EXPECT_EQ(listeningCount(), 0u);
}

TEST_F(ConnectionProtocolServerTest, BindsThatFailAnswerFailureAndKeepTheConnection) {
    allowForwarding(std::nullopt);
    login();
    // Stays open until the end of the test, so its port is taken throughout the loop below.
    auto occupied = platform::ServerSocketChannel::open(
        platform::InetSocketAddress{*platform::InetAddress::parseLiteral("127.0.0.1"), 0});
    const auto first = request("tcpip-forward", tcpData("127.0.0.1", 0));
    ASSERT_TRUE(first.success);

    struct FailingBind {
        const char* why;
        Bytes data;
    };
    // The first two fail because the port is in use, once by a foreign listener and once by this
    // connection's own forward. 70000 fits the 32-bit field but exceeds 65535.
    const std::vector<FailingBind> binds{
        {"port held by another listener", tcpData("127.0.0.1", occupied->getLocalPort())},
        {"the same forward again", tcpData("127.0.0.1", portOf(first.data))},
        {"not a port", tcpData("127.0.0.1", 70000)},
    };
    for (const auto& bind : binds) {
        EXPECT_FALSE(request("tcpip-forward", bind.data).success) << bind.why;
        // Stops at the first lost connection, since every later request would then fail for that
        // reason and prove nothing about its own bind.
        ASSERT_TRUE(client_->isConnected()) << bind.why;
    }
    // Just the first forward is left: the refused binds must not leave entries behind.
    EXPECT_EQ(listeningCount(), 1u);
    EXPECT_TRUE(request("tcpip-forward", tcpData("127.0.0.1", 0)).success);
    occupied->close();
}

// Unlike a refusal, a request that cannot be read is a protocol error.
TEST_F(ConnectionProtocolServerTest, ATruncatedForwardRequestEndsTheConnection) {
    allowForwarding(std::nullopt);
    login();
    // The length announces nine bytes but three follow. The pending request must still be
    // completed as failed when the connection ends, because request() also expects it to be done.
    EXPECT_FALSE(request("tcpip-forward", Bytes{0, 0, 0, 9, '1', '2', '7'}).success);
    // The client notices the end of the connection some time after the request returns, so this
    // polls for up to 200 * 25 ms = 5 s.
    for (int i = 0; i < 200 && client_->isConnected(); ++i)
        platform::Thread::sleepFor(25);
    EXPECT_FALSE(client_->isConnected());
    EXPECT_EQ(listeningCount(), 0u);
}

// Never calls allowForwarding, so the server context keeps the policies it starts with.
TEST_F(ConnectionProtocolServerTest, TheDefaultPolicyBindsNothing) {
    test_support::TempDir dir("tolvane-fwd");
    login();
    EXPECT_FALSE(request("tcpip-forward", tcpData("127.0.0.1", 0)).success);
    EXPECT_FALSE(request("tcpip-forward", tcpData("localhost", freePort())).success);
    EXPECT_FALSE(request("streamlocal-forward@openssh.com", pathData((dir / "s.sock").string())).success);
    EXPECT_EQ(listeningCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "s.sock"));
}

TEST_F(ConnectionProtocolServerTest, UnixSocketForwardsAreConfinedToTheDirectory) {
    test_support::TempDir dir("tolvane-fwd");
    test_support::TempDir other("tolvane-fwd");
    allowForwarding(dir.path());
    login();

    const std::string inside = (dir / "s.sock").string();
    const auto bound = request("streamlocal-forward@openssh.com", pathData(inside));
    ASSERT_TRUE(bound.success);
    // A path has no port to report, so both the forward and its cancel succeed without data.
    EXPECT_TRUE(bound.data.empty());
    EXPECT_TRUE(std::filesystem::exists(inside));
    const auto cancelled = request("cancel-streamlocal-forward@openssh.com", pathData(inside));
    ASSERT_TRUE(cancelled.success);
    EXPECT_TRUE(cancelled.data.empty());
    EXPECT_FALSE(request("cancel-streamlocal-forward@openssh.com", pathData(inside)).success);
    // The socket file went with the forward, so the path can be bound again.
    EXPECT_FALSE(std::filesystem::exists(inside));
    EXPECT_TRUE(request("streamlocal-forward@openssh.com", pathData(inside)).success);
    EXPECT_TRUE(request("cancel-streamlocal-forward@openssh.com", pathData(inside)).success);

    const std::string base = dir.path().string();
    // Each path must be refused for its own reason. The long name has 120 characters before the
    // directory is even added, while Linux leaves 108 bytes for a socket path.
    const std::vector<std::string> refused{
        (other / "s.sock").string(),         // another directory
        base + "/../escape.sock",            // climbs out
        base + "/sub/../s2.sock",            // any "..", even one that stays inside
        base,                                // the directory itself
        base + "-sibling/s.sock",            // a name that merely starts the same
        "s.sock",                            // relative
        base + "/" + std::string(120, 'x'),  // longer than a socket address holds
        "",
    };
    for (const auto& path : refused)
        EXPECT_FALSE(request("streamlocal-forward@openssh.com", pathData(path)).success) << path;
    EXPECT_EQ(listeningCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(other / "s.sock"));
    // Where base + "/../escape.sock" would have landed had it been bound.
    EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escape.sock"));
    EXPECT_TRUE(client_->isConnected());
}

// A forward ends with its connection, and so does its socket file; another connection's live
// socket is never taken over.
TEST_F(ConnectionProtocolServerTest, AUnixSocketPathIsFreeAgainOnceItsConnectionEnds) {
    test_support::TempDir dir("tolvane-fwd");
    allowForwarding(dir.path());
    const std::string path = (dir / "s.sock").string();
    login();
    ASSERT_TRUE(request("streamlocal-forward@openssh.com", pathData(path)).success);
    // Moves the first client out of the fixture to keep its connection open; the next login
    // assigns client_ and would otherwise destroy it.
    auto first = std::move(client_);

    login();
    // The second connection may use this directory too, so the refusal comes from the first one's
    // live socket.
    EXPECT_FALSE(request("streamlocal-forward@openssh.com", pathData(path)).success);
    EXPECT_TRUE(std::filesystem::exists(path));
    first->close();
    // The server removes the socket file after it has seen the connection end, which happens apart
    // from close() returning.
    for (int i = 0; i < 200 && std::filesystem::exists(path); ++i)
        platform::Thread::sleepFor(25);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(request("streamlocal-forward@openssh.com", pathData(path)).success);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(ConnectionProtocolServerTest, WithoutADirectoryNoUnixSocketIsBound) {
    test_support::TempDir dir("tolvane-fwd");
    allowForwarding(std::nullopt);
    login();
    EXPECT_FALSE(request("streamlocal-forward@openssh.com", pathData((dir / "s.sock").string())).success);
    EXPECT_FALSE(std::filesystem::exists(dir / "s.sock"));
}

// Our own client's remote forward: connections to the server's listener come back over
// "forwarded-tcpip" channels naming the allocated port, and reach the client's destination.
TEST_F(ConnectionProtocolServerTest, ConnectionsToARemoteForwardReachTheClientsDestination) {
    allowForwarding(std::nullopt);
    login();
    EchoServer echo;
    // Binds port 0 on the server side. For each connection accepted there, the client connects to
    // the echo server.
    auto handle = client_->bindRemote(common::forwarding::ForwardingRequestBuilder()
                                          .withBind("127.0.0.1", 0)
                                          .withDestination("127.0.0.1", echo.port())
                                          .build());
    // A missing port becomes 0, so the assertion below stops the test before a connection is
    // tried.
    const int port = handle->boundPort().value_or(0);
    ASSERT_NE(port, 0);
    EXPECT_EQ(roundTrip(port, "through the forward"), "through the forward");
    // A second connection through the same listener: the forward must outlive the first one it
    // carried.
    EXPECT_EQ(roundTrip(port, "and once more"), "and once more");

    // The listener belongs to the connection and goes with it.
    client_->close();
    for (int i = 0; i < 200 && listeningCount() != 0; ++i)
        platform::Thread::sleepFor(25);
    EXPECT_EQ(listeningCount(), 0u);
    EXPECT_FALSE(listening(port));
}

// ---- Host keys.

const SshKeyPair& futureEd25519() {
    // Generated on first use and kept for the whole run, so tests share one key and the returned
    // reference stays valid.
    static const auto pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519");
    return pair;
}
const SshKeyPair& futureEcdsa() {
    // 256 bits selects the curve behind the "ecdsa-sha2-nistp256" name that the proof test
    // expects.
    static const auto pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ecdsa", 256);
    return pair;
}
const SshKeyPair& futureRsa() {
    static const auto pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048);
    return pair;
}

// The encoded public half: the same bytes appear in an announcement, in a proof request and in the
// signed payload.
Bytes blobOf(const SshKeyPair& pair) {
    return pair.getPublicKey()->getEncoded();
}

// Without future keys the keys held are still announced (a client learns the types it did not
// negotiate) and can be proved; a key never announced cannot.
TEST_F(ConnectionProtocolServerTest, WithoutFutureHostKeysTheHeldKeysAreAnnouncedAndProvable) {
    login();
    // One announcement is expected, under the long name, although the recorder listens for both.
    ASSERT_EQ(announcements_->names(), std::vector<std::string>{"hostkeys-00@openssh.com"});
    const auto blobs = readBlobs(announcements_->data().at(0));
    const auto inUse = client_->getConnection()->getTransport().getHostKey()->getEncoded();
    ASSERT_FALSE(blobs.empty());
    // The key that the client negotiated comes first in the list.
    EXPECT_EQ(blobs[0], inUse);
    const auto proved = request("hostkeys-prove-00@openssh.com", blobsData({inUse}));
    EXPECT_TRUE(proved.success);
    EXPECT_EQ(readBlobs(proved.data).size(), 1u);
    EXPECT_FALSE(request("hostkeys-prove-00@openssh.com", blobsData({blobOf(futureEd25519())})).success);
    EXPECT_TRUE(client_->isConnected());
}

// Gives the server three future host keys and logs in before each test.
class HostKeyRotationTest : public ConnectionProtocolServerTest {
protected:
    void SetUp() override {
        // The keys have to be added before the login, because the announcement goes out once when
        // the connection service starts. Their order here is the order the announcement test
        // expects.
        for (const auto* pair : {&futureEd25519(), &futureEcdsa(), &futureRsa()})
            server_.context().addFutureHostKey(*pair);
        login();
    }

    // The signature blobs of a successful proof.
    std::vector<Bytes> prove(const std::string& name, const std::vector<Bytes>& keys) {
        const auto reply = request(name, blobsData(keys));
        // A refusal leaves the data empty and so returns an empty list; callers check the number
        // of signatures before indexing.
        EXPECT_TRUE(reply.success) << name;
        return readBlobs(reply.data);
    }
};

TEST_F(HostKeyRotationTest, TheAnnouncementListsTheKeyInUseAndEveryFutureKeyOnce) {
    ASSERT_EQ(announcements_->names(), std::vector<std::string>{"hostkeys-00@openssh.com"});
    const auto blobs = readBlobs(announcements_->data().at(0));
    const auto inUse = client_->getConnection()->getTransport().getHostKey()->getEncoded();
    // The RSA key is held under three names and still listed once.
    const std::vector<Bytes> expected{inUse, blobOf(futureEd25519()), blobOf(futureEcdsa()), blobOf(futureRsa())};
    // Comparing whole lists also fixes the order and the number: the key in use, then the future
    // keys as SetUp added them, four blobs in all.
    EXPECT_EQ(blobs, expected);
}

TEST_F(HostKeyRotationTest, ProofsComeInRequestOrderAndVerifyOverTheSessionIdentifier) {
    // The reverse of the order in which the keys were added and announced, so signatures returned
    // in announcement order would not match.
    const std::vector<const SshKeyPair*> order{&futureRsa(), &futureEcdsa(), &futureEd25519()};
    std::vector<Bytes> keys;
    for (const auto* pair : order)
        keys.push_back(blobOf(*pair));
    const auto signatures = prove("hostkeys-prove-00@openssh.com", keys);
    ASSERT_EQ(signatures.size(), order.size());
    const std::vector<std::string> algorithms{"rsa-sha2-512", "ecdsa-sha2-nistp256", "ssh-ed25519"};
    for (std::size_t i = 0; i < order.size(); ++i) {
        // A signature blob starts with the name of its algorithm. For RSA this is the SHA-2 name,
        // not the "ssh-rsa" of the key itself.
        common::util::ByteArrayReader reader{std::span<const std::uint8_t>(signatures[i])};
        EXPECT_EQ(reader.readString(), algorithms[i]);
        // Verified as the client would: the RSA key as the SHA-2 algorithm it signed with.
        const auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(
            i == 0 ? std::string_view("rsa-sha2-512") : std::string_view(order[i]->getPublicKey()->getAlgorithm()),
            keys[i]);
        // The signed bytes are built from the request name, the session identifier and the key
        // blob, so a proof counts for one name, one session and one key.
        const auto payload = ConnectionProtocolServer::createHostKeysProofPayload("hostkeys-prove-00@openssh.com",
                                                                                  sessionIdentifier(), keys[i]);
        EXPECT_TRUE(key->verifySignature(signatures[i], payload)) << algorithms[i];
        // Bound to this session: over another identifier the signature fails.
        auto otherSession = sessionIdentifier();
        // Flips the lowest bit of the first byte, for example 0x40 to 0x41. Even this smallest
        // change must break the signature.
        otherSession[0] ^= 1;
        EXPECT_FALSE(key->verifySignature(signatures[i], ConnectionProtocolServer::createHostKeysProofPayload(
                                                             "hostkeys-prove-00@openssh.com", otherSession, keys[i])))
            << algorithms[i];
    }
}

TEST_F(HostKeyRotationTest, TheShortRequestNameSignsItsOwnName) {
    const auto key = blobOf(futureEd25519());
    const auto signatures = prove("hostkeys-prove", {key});
    ASSERT_EQ(signatures.size(), 1u);
    const auto& publicKey = *futureEd25519().getPublicKey();
    EXPECT_TRUE(publicKey.verifySignature(signatures[0], ConnectionProtocolServer::createHostKeysProofPayload(
                                                             "hostkeys-prove-0", sessionIdentifier(), key)));
}

TEST_F(HostKeyRotationTest, ProofRequestsForKeysNotAnnouncedOrUnreadableFail) {
    // A fresh key that the server has never held.
    const auto stranger = common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519");
    // One unknown key fails the whole request; there is no partial reply with a signature for the
    // known key.
    EXPECT_FALSE(
        request("hostkeys-prove-00@openssh.com", blobsData({blobOf(futureEd25519()), blobOf(stranger)})).success);
    // Nine bytes are announced and two follow. Unlike a truncated forward request, this is just
    // refused, and the connection is still up at the end.
    EXPECT_FALSE(request("hostkeys-prove-00@openssh.com", Bytes{0, 0, 0, 9, 1, 2}).success);
    // The list itself can be read here, but its one blob names the key type "xyz", which no key
    // has.
    EXPECT_FALSE(request("hostkeys-prove-00@openssh.com", blobsData({Bytes{0, 0, 0, 3, 'x', 'y', 'z'}})).success);
    // Asking for no keys is valid: the reply is a success without signatures.
    const auto none = request("hostkeys-prove-00@openssh.com", {});
    EXPECT_TRUE(none.success);
    EXPECT_TRUE(none.data.empty());
    EXPECT_TRUE(client_->isConnected());
}

}  // namespace
}  // namespace server
