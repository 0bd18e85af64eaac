// The client's connection service over the in-memory harness: its start, and what it does with
// the requests and channel opens a server sends it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ClientHarness.h"
#include "brenlow/ssh/AuthenticatedFuture.h"
#include "client/ClientStateListener.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace client::test::harness {
namespace {

using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;

// The count is atomic because the callback arrives from the events queue while the test thread
// polls it.
class CountingListener : public ClientStateListener {
public:
    void authenticated(const std::shared_ptr<brenlow::ssh::Connection>& connection) override {
        // A call without a connection is not counted, so a count of 1 also shows that a connection
        // was handed over.
        if (connection) ++calls;
    }
    std::atomic<int> calls{0};
};

TEST(ConnectionProtocolClientTest, StartRegistersTheServiceAndCompletesTheAuthenticatedFuture) {
    // Passing false leaves the service unstarted, so the two checks before start() see the state
    // that start() has to change.
    ClientHarness h(false);
    auto listener = std::make_shared<CountingListener>();
    // Added before start(), since the test expects the notification that start() triggers.
    h.client.context.addStateListener(listener);
    EXPECT_FALSE(h.client.connection->getAuthenticatedFuture()->isDone());
    EXPECT_EQ(h.client.connection->getConnectionProtocol(), nullptr);

    h.client.protocol->start();
    EXPECT_TRUE(h.client.connection->getAuthenticatedFuture()->isSuccess());
    EXPECT_EQ(h.client.connection->getConnectionProtocol(), h.client.protocol);
    // Addresses are compared, so an equal copy of the context would not pass.
    EXPECT_EQ(&h.client.protocol->getContext(), &h.client.context);
    // Told on the events queue, not during the start.
    EXPECT_TRUE(eventually([&] { return listener->calls.load() == 1; }));
}

TEST(ConnectionProtocolClientTest, StartOnATransportTheManagerDoesNotKnowFails) {
    ClientHarness h(false);
    // The harness destructor unregisters this same transport again, so a second unregister has to
    // be harmless.
    h.client.context.getConnectionManager().unregisterTransport(*h.client.transport);
    EXPECT_THROW(h.client.protocol->start(), platform::IllegalArgumentException);
    // This holds for a future that is still pending as well as for one that failed; the test does
    // not tell the two apart.
    EXPECT_FALSE(h.client.connection->getAuthenticatedFuture()->isSuccess());
}

// Host-key announcements and forwarding requests from the server are all refused; only the
// want-reply flag decides whether the refusal goes out.
TEST(ConnectionProtocolClientTest, ServerGlobalRequestsAreRefused) {
    // The key is itself a nested blob, an algorithm name and 32 filler bytes, which hostKeys then
    // wraps as a single string.
    ByteArrayWriter key;
    key.writeString("ssh-ed25519");
    key.writeBinaryString(Bytes(32, 0x42));
    ByteArrayWriter hostKeys;
    hostKeys.writeBinaryString(key.data());
    ByteArrayWriter forward;
    forward.writeString("127.0.0.1");
    forward.writeInt(8080);
    ByteArrayWriter socketPath;
    socketPath.writeString("/tmp/forward.sock");

    struct Case {
        std::string name;
        Bytes data;
        // Whether handling the request is expected to log the message about updated host keys.
        bool hostKeys;
    };
    const std::vector<Case> cases = {
        {"hostkeys-00@openssh.com", hostKeys.toByteArray(), true},
        {"hostkeys", hostKeys.toByteArray(), true},
        {"tcpip-forward", forward.toByteArray(), false},
        {"cancel-tcpip-forward", forward.toByteArray(), false},
        {"streamlocal-forward@openssh.com", socketPath.toByteArray(), false},
        {"cancel-streamlocal-forward@openssh.com", socketPath.toByteArray(), false},
    };
    for (const auto& c : cases) {
        for (bool wantReply : {false, true}) {
            SCOPED_TRACE(c.name + (wantReply ? " with want-reply" : " without want-reply"));
            // A new harness for each of the 12 combinations, so the counts of sent messages below
            // belong to one request.
            ClientHarness h;
            h.client.transport->setLinked(false);
            {
                // The log records the calling thread, which works here because processMessage is
                // called directly on it. The block ends before the drain, putting the previous
                // context back.
                RecordedLog log;
                h.client.protocol->processMessage(msg::globalRequest(c.name, wantReply, c.data));
                EXPECT_EQ(log.contains(common::logger::Level::DEBUG,
                                       "Remote server sent updated host keys but HostKeyUpdater is not configured"),
                          c.hostKeys);
            }
            // Queued work has to finish first, otherwise finding no reply in the cases without
            // want-reply would prove nothing.
            ASSERT_TRUE(h.client.drain());
            // 82 is SSH's REQUEST_FAILURE and 81 its REQUEST_SUCCESS.
            EXPECT_EQ(h.clientSent(82).size(), wantReply ? 1u : 0u);
            EXPECT_TRUE(h.clientSent(81).empty());
            EXPECT_EQ(h.client.transport->sent().size(), h.clientSent(82).size()) << "nothing else goes out";
            EXPECT_TRUE(h.client.transport->disconnectCalls().empty());
            EXPECT_TRUE(h.client.protocol->isConnected());
        }
    }
}

// Only the two forwarded types make a channel, and those refuse an open that names no forward
// of this client; either way the server gets an open failure, no channel stays behind and the
// connection goes on.
TEST(ConnectionProtocolClientTest, ChannelsTheServerOpensAreRefused) {
    ClientHarness h;
    h.client.transport->setLinked(false);
    ByteArrayWriter tcp;
    tcp.writeString("127.0.0.1");
    tcp.writeInt(8080);
    tcp.writeString("127.0.0.1");
    tcp.writeInt(40000);
    ByteArrayWriter socket;
    socket.writeString("/tmp/remote.sock");
    socket.writeString("");
    struct Case {
        std::string type;
        Bytes data;
        // SSH open failure codes: 3 is an unknown channel type, 1 is administratively prohibited.
        std::uint32_t reason;
    };
    const std::vector<Case> cases = {
        {"session", {}, 3},
        {"direct-tcpip", tcp.toByteArray(), 3},
        {"direct-streamlocal@openssh.com", socket.toByteArray(), 3},
        {"x11", {}, 3},
        {"auth-agent@openssh.com", {}, 3},
        {"forwarded-tcpip", tcp.toByteArray(), 1},
        {"forwarded-streamlocal@openssh.com", socket.toByteArray(), 1},
    };
    // The server's channel numbers run from 40 to 46, one per case, so each failure can be matched
    // to the open it answers: "x11" at index 3 must come back with 43.
    for (std::size_t i = 0; i < cases.size(); ++i)
        h.client.protocol->processMessage(
            msg::channelOpen(cases[i].type, static_cast<std::uint32_t>(40 + i), 65536, 32768, cases[i].data));
    // 92 is CHANNEL_OPEN_FAILURE. This is an assertion because the loop below indexes one failure
    // per case and would run past the end if some were absent.
    ASSERT_TRUE(h.client.transport->waitForSent(92, cases.size()));
    auto failures = h.clientSent(92);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].type);
        ByteArrayReader r(failures[i]);
        // Skips the message number, leaving the recipient channel, the reason code and the
        // description to be read in that order.
        r.read();
        EXPECT_EQ(r.readInt(), 40 + i);
        EXPECT_EQ(r.readInt(), cases[i].reason);
        if (cases[i].reason == 1) {
            EXPECT_EQ(r.readString(), "Remote forwarding not available");
        }
    }
    // The refusal goes out before the refused channel is dropped from the table.
    for (int i = 0; i < 200 && h.client.protocol->getChannelCount() > 0; ++i)
        platform::Thread::sleepFor(10);
    // The wait above gives up after about two seconds (200 sleeps of 10 ms) without failing, so a
    // channel left behind is reported here.
    EXPECT_EQ(h.client.protocol->getChannelCount(), 0u);
    // 91 is CHANNEL_OPEN_CONFIRMATION; none may go out, even for the two types that do make a
    // channel.
    EXPECT_TRUE(h.clientSent(91).empty());
    EXPECT_TRUE(h.clientSent(97).empty()) << "no CLOSE for a channel the server never had";
    EXPECT_TRUE(h.client.transport->disconnectCalls().empty());
    EXPECT_TRUE(h.client.protocol->isConnected());
}

}  // namespace
}  // namespace client::test::harness
