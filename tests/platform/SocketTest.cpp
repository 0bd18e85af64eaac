/*
 * Exercises stream sockets and listeners, TCP and unix-domain, against the running kernel rather
 * than a mock. A test gets two connected ends from openLoopbackPair, or binds a listener to port 0
 * or a temporary path, reads back where it ended up and connects there. Bytes then go in through
 * writeFully on one end and come out through readExactly on the other. Failures are checked by
 * exception type and, where the wording matters, by full message. Waits are kept short, and
 * elapsed times are compared with bounds that leave room for scheduling.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "support/SocketReads.h"
#include "support/TempDir.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using F = InetAddress::Family;

using test_support::bytesOf;
using test_support::readExactly;

// A port on which nothing listens: bound once, then released.
int closedPort(F family = F::IPv4) {
    // Port 0 makes the kernel pick a free port, so the number has to be read back before the
    // close. After that nothing reserves it, so callers should use it right away.
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(family), 0}, 1);
    const int port = listener->getLocalPort();
    listener->close();
    return port;
}

// The parameter is the address family, so one test body covers IPv4 and IPv6 and must not
// hard-code an address of either.
class LoopbackEchoTest : public ::testing::TestWithParam<F> {};

TEST_P(LoopbackEchoTest, ConnectAcceptAndEchoWithAddresses) {
    const InetAddress loopback = InetAddress::loopback(GetParam());
    auto listener = ServerSocketChannel::open(InetSocketAddress{loopback, 0});
    ASSERT_TRUE(listener->isBound());
    // The bind asked for port 0; this is the address with the port the kernel actually assigned,
    // which the client needs.
    const InetSocketAddress listening = listener->getLocalAddress();
    EXPECT_EQ(listening.address, loopback);
    EXPECT_GT(listening.port, 0);

    // The kernel completes the handshake and queues the connection on the listener, so this
    // returns before accept is called and one thread can play both sides.
    auto client = SocketChannel::open(listening, 2000);
    auto server = listener->accept();
    ASSERT_TRUE(server);
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(server->isConnected());
    EXPECT_TRUE(client->isBlocking());
    EXPECT_EQ(client->getRemoteAddress().address, loopback);
    EXPECT_EQ(client->getRemoteAddress().port, listening.port);
    // The client's own port is picked by the kernel and can't be predicted, so the two ends are
    // checked against each other: what one calls remote, the other calls local.
    EXPECT_EQ(server->getRemoteAddress().port, client->getLocalAddress().port);
    EXPECT_EQ(server->getLocalAddress().port, listening.port);

    // TCP keeps no message boundaries, so the reader must state how many bytes it expects: 4 for
    // "ping", 5 for "pong!".
    client->writeFully(bytesOf("ping"));
    EXPECT_EQ(readExactly(*server, 4), "ping");
    server->writeFully(bytesOf("pong!"));
    EXPECT_EQ(readExactly(*client, 5), "pong!");
}

// The lambda turns the parameter into the test name suffix, giving names that end in /IPv4 and
// /IPv6 instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Families, LoopbackEchoTest, ::testing::Values(F::IPv4, F::IPv6),
                         [](const auto& info) { return info.param == F::IPv4 ? "IPv4" : "IPv6"; });

TEST(SocketTest, AddressesAreKeptAfterThePeerLeavesButNotAfterClose) {
    auto [client, server] = SocketChannel::openLoopbackPair();
    // Taken while both ends are open, as the reference for the check after the peer has gone.
    const auto remote = client->getRemoteAddress();
    server->close();
    EXPECT_EQ(client->getRemoteAddress().port, remote.port);
    client->close();
    // After its own close the channel must report that it is closed rather than hand out the
    // address it had before.
    EXPECT_THROW(client->getRemoteAddress(), ClosedChannelException);
    EXPECT_THROW(client->getLocalAddress(), ClosedChannelException);
}

TEST(SocketTest, EndOfStreamAndHalfClose) {
    auto [client, server] = SocketChannel::openLoopbackPair();
    std::vector<std::uint8_t> buffer(16);
    client->writeFully(bytesOf("last"));
    // Ends only the sending direction. The four bytes already written still arrive first, and the
    // server sees end of stream after them.
    client->shutdownOutput();
    client->shutdownOutput();  // idempotent
    EXPECT_TRUE(client->isOutputShutdown());
    EXPECT_EQ(readExactly(*server, 4), "last");
    // End of stream is a distinct return value, not an exception and not 0, which a non-blocking
    // read uses for "nothing yet".
    EXPECT_EQ(server->read(buffer), SocketChannel::END_OF_STREAM);
    // The other direction still works after a half close.
    server->writeFully(bytesOf("reply"));
    EXPECT_EQ(readExactly(*client, 5), "reply");
    server->close();
    EXPECT_EQ(client->read(buffer), SocketChannel::END_OF_STREAM);
}

TEST(SocketTest, WriteToAClosedPeerFailsWithoutSigpipe) {
    auto [client, server] = SocketChannel::openLoopbackPair();
    server->close();
    const std::vector<std::uint8_t> chunk(65536, 0x5a);
    // The first writes may still be taken; a reset peer then makes the write fail. SIGPIPE would
    // end this test process instead.
    std::string message;
    // Stops at the first failure, since the caught text makes message non-empty. If all 100 writes
    // succeed, message stays empty and the final check fails.
    for (int i = 0; i < 100 && message.empty(); ++i) {
        try {
            client->write(chunk);
        } catch (const IOException& e) {
            message = e.what();
        }
        // Gives the peer's reset time to arrive before the next write.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Which of the two errors shows up depends on timing: a reset that is still unreported gives
    // "Connection reset by peer", while a write on a connection already known to be dead gives
    // "Broken pipe".
    EXPECT_TRUE(message == "write: Broken pipe" || message == "write: Connection reset by peer") << message;
}

TEST(SocketTest, ConnectToAClosedPortIsRefused) {
    const int port = closedPort();
    const InetSocketAddress target{InetAddress::loopback(), port};
    try {
        SocketChannel::open(target, 2000);
        // FAIL records the failure and returns from the test; it does not throw, so the catch
        // below is not entered by it.
        FAIL() << "connected to a closed port";
    } catch (const ConnectException& e) {
        // The target was built from an address, so the message has no host name. A connect by name
        // puts the name and a slash before the address.
        EXPECT_EQ(std::string(e.what()), "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    }

    // Without a time-out, in blocking mode.
    auto blocking = SocketChannel::open();
    // This socket was opened unconnected, so the same object can be inspected afterwards: the
    // failed connect must leave it closed.
    EXPECT_THROW(blocking->connect(target), ConnectException);
    EXPECT_FALSE(blocking->isOpen());

    // Non-blocking: refused at once, or reported by finishConnect; either way the socket closes.
    auto socket = SocketChannel::open();
    socket->configureBlocking(false);
    try {
        // False means the connect is still under way; true would mean it finished, which must not
        // happen here.
        if (!socket->connect(target)) {
            EXPECT_TRUE(socket->isConnectionPending());
            // A refused connect also makes the socket writable, so true here only says the outcome
            // is known. finishConnect is what reports the refusal.
            ASSERT_TRUE(socket->awaitWritable(2000));
            socket->finishConnect();
            FAIL() << "finishConnect succeeded";
        }
        FAIL() << "connect succeeded";
    } catch (const ConnectException& e) {
        // The exception may come from connect or from finishConnect, so only the part naming the
        // cause is compared.
        EXPECT_NE(std::string(e.what()).find(": Connection refused"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(socket->isOpen());
}

TEST(SocketTest, NonBlockingConnectCompletesWithFinishConnect) {
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    auto socket = SocketChannel::open();
    socket->configureBlocking(false);
    // No connect has been started yet, so there is nothing to finish. That is a misuse of the
    // channel, not an I/O failure.
    EXPECT_THROW(socket->finishConnect(), IllegalStateException);
    // A loopback connect may complete at once and return true, in which case there is nothing to
    // wait for.
    if (!socket->connect(listener->getLocalAddress())) {
        ASSERT_TRUE(socket->awaitWritable(2000));
        EXPECT_TRUE(socket->finishConnect());
    }
    EXPECT_TRUE(socket->isConnected());
    // Calling finishConnect again on a connected channel is harmless and still answers true.
    EXPECT_TRUE(socket->finishConnect());
    EXPECT_EQ(socket->getRemoteAddress().port, listener->getLocalPort());
    EXPECT_THROW(socket->connect(listener->getLocalAddress()), IllegalStateException);
}

// A listener whose accept queue is full drops new SYNs, so a connect to it hangs like one to a
// silent host, without leaving the loopback interface.
TEST(SocketTest, ConnectTimesOutAgainstAFullAcceptQueue) {
    // Even with a backlog of 0 Linux lets a connection or so into the queue, so the loop below
    // fills it by trying instead of assuming a size.
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0}, 0);
    const InetSocketAddress target = listener->getLocalAddress();
    std::vector<std::shared_ptr<SocketChannel>> queued;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        auto socket = SocketChannel::open();
        socket->configureBlocking(false);
        if (!socket->connect(target)) {
            // A loopback handshake normally takes far less than 200 ms. A socket still not
            // writable by then is taken as proof that the queue is full.
            full = !socket->awaitWritable(200);
            if (!full) socket->finishConnect();
        }
        // Keeps a reference to each socket, including the one still pending, so that none is
        // destroyed while the queue has to stay full.
        queued.push_back(socket);
    }
    ASSERT_TRUE(full) << "the accept queue never filled";

    const auto start = Clock::now();
    try {
        SocketChannel::open(target, 300);
        FAIL() << "connected to a full listener";
    } catch (const SocketTimeoutException& e) {
        EXPECT_EQ(std::string(e.what()), "connect " + target.address.getHostAddress() + ":" +
                                             std::to_string(target.port) + ": Connect timed out");
    }
    const auto elapsed = Clock::now() - start;
    // The lower bound allows 10 ms of slack on the 300 ms limit. The upper bound shows that the
    // limit given here ended the wait, since the kernel's own connect retries go on for much
    // longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(290));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));

    // Also on an existing socket in non-blocking mode: the time-out applies and the socket closes.
    auto socket = SocketChannel::open();
    socket->configureBlocking(false);
    // With a time-out, connect waits for the outcome even in non-blocking mode, instead of
    // returning false and leaving finishConnect to the caller.
    EXPECT_THROW(socket->connect(target, 100), SocketTimeoutException);
    EXPECT_FALSE(socket->isOpen());
}

TEST(SocketTest, OpenByNameTriesEachAddressInOrder) {
    // The listener is on 127.0.0.1 only, so ::1 refuses first.
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    const int port = listener->getLocalPort();
    // Fixes the answers for two invented names, so the order of addresses is known and no real
    // name lookup decides the result.
    ScopedResolver scoped(std::make_shared<StaticResolver>(
        std::map<std::string, std::vector<std::string>>{{"two.test", {"::1", "127.0.0.1"}}, {"v6.test", {"::1"}}}));

    auto socket = SocketChannel::open("two.test", port, 2000);
    EXPECT_EQ(socket->getRemoteAddress().address, InetAddress::loopback());
    EXPECT_TRUE(socket->isBlocking());

    try {
        SocketChannel::open("v6.test", port, 2000);
        FAIL() << "connected to ::1";
    } catch (const ConnectException& e) {
        // ::1 is the only address of this name, so its refusal is the final result. The message
        // carries both the name asked for and the address tried, with the IPv6 address in
        // brackets.
        EXPECT_EQ(std::string(e.what()), "connect v6.test/[::1]:" + std::to_string(port) + ": Connection refused");
    }
    EXPECT_THROW(SocketChannel::open("nowhere.test", port, 2000), UnknownHostException);
    // 70000 is above 65535, the highest port, so it is rejected as a bad argument although the
    // name itself resolves.
    EXPECT_THROW(SocketChannel::open("two.test", 70000, 2000), IllegalArgumentException);
}

TEST(SocketTest, LocalhostReachesAnIPv6OnlyListener) {
    // "localhost" answers 127.0.0.1 first; the listener is on ::1 alone.
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(F::IPv6), 0});
    auto socket = SocketChannel::open("localhost", listener->getLocalPort(), 2000);
    EXPECT_EQ(socket->getRemoteAddress().address, InetAddress::loopback(F::IPv6));
}

TEST(SocketTest, BlockingReadTimesOut) {
    auto [client, server] = SocketChannel::openLoopbackPair();
    client->setReadTimeout(100);
    EXPECT_EQ(client->getReadTimeout(), 100);
    std::vector<std::uint8_t> buffer(8);
    const auto start = Clock::now();
    try {
        client->read(buffer);
        FAIL() << "read returned";
    } catch (const SocketTimeoutException& e) {
        EXPECT_STREQ(e.what(), "Read timed out");
    }
    // Allows 10 ms of slack below the 100 ms time-out for clock rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
    // A time-out of 0 asks whether data is there now, without waiting.
    EXPECT_FALSE(client->awaitReadable(0));
    server->writeFully(bytesOf("x"));
    EXPECT_TRUE(client->awaitReadable(2000));
    // A read time-out is not fatal: the channel stays open, and a later read delivers the byte.
    EXPECT_EQ(client->read(buffer), 1);
}

TEST(SocketTest, CloseFromAnotherThreadWakesABlockedReadAndAccept) {
    // Not a structured binding: the lambda below captures it, which clang 14 cannot do.
    const auto pair = SocketChannel::openLoopbackPair();
    const auto& client = pair.first;
    const auto& server = pair.second;
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    std::thread closer([&] {
        // The pause makes it likely that the main thread is already blocked in read when the close
        // comes. If it is not, read meets a closed channel and throws the same exception.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client->close();
        listener->close();
    });
    std::vector<std::uint8_t> buffer(8);
    EXPECT_THROW(client->read(buffer), ClosedChannelException);
    // The read can throw while close is still running on the other thread, so the state is
    // inspected only after the join.
    closer.join();
    EXPECT_FALSE(client->isOpen());
    EXPECT_EQ(client->nativeHandle(), -1);
    // The peer sees the connection end.
    EXPECT_EQ(server->read(buffer), SocketChannel::END_OF_STREAM);

    auto listener2 = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    std::thread closer3([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listener2->close();
    });
    EXPECT_THROW(listener2->accept(), ClosedChannelException);
    closer3.join();
}

TEST(SocketTest, ClosedSocketRefusesEveryCallAndCloseIsIdempotent) {
    auto [client, server] = SocketChannel::openLoopbackPair();
    client->close();
    client->close();
    std::vector<std::uint8_t> buffer(8);
    EXPECT_THROW(client->read(buffer), ClosedChannelException);
    EXPECT_THROW(client->write(buffer), ClosedChannelException);
    EXPECT_THROW(client->configureBlocking(false), ClosedChannelException);
    EXPECT_THROW(client->setTcpNoDelay(true), ClosedChannelException);
    EXPECT_THROW(client->shutdownOutput(), ClosedChannelException);
    // ClosedChannelException is an I/O failure, which is what callers catch.
    EXPECT_THROW(client->awaitReadable(0), IOException);
}

TEST(SocketTest, NonBlockingReadWriteAndAccept) {
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    listener->configureBlocking(false);
    // In non-blocking mode an empty accept queue gives null, not an exception.
    EXPECT_EQ(listener->accept(), nullptr);
    auto client = SocketChannel::open(listener->getLocalAddress(), 2000);
    std::shared_ptr<SocketChannel> server;
    // The client's connect can return slightly before the listener has the connection ready, so
    // accept is retried for about a second (200 tries, 5 ms apart).
    for (int i = 0; i < 200 && !server; ++i) {
        server = listener->accept();
        if (!server) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->isBlocking());  // accepted sockets start blocking
    server->configureBlocking(false);
    std::vector<std::uint8_t> buffer(8);
    EXPECT_EQ(server->read(buffer), 0);  // nothing waiting
    // An empty buffer gives 0, which must not be confused with end of stream.
    EXPECT_EQ(server->read(std::span<std::uint8_t>()), 0);
    EXPECT_EQ(client->write(bytesOf("abc")), 3u);
    ASSERT_TRUE(server->awaitReadable(2000));
    EXPECT_EQ(server->read(buffer), 3);
}

TEST(SocketTest, SocketOptionsRoundTrip) {
    auto [client, server] = SocketChannel::openLoopbackPair();
    // Turning each option on and then off shows that the getter follows the setter both ways,
    // whatever the default was.
    for (bool on : {true, false}) {
        client->setTcpNoDelay(on);
        EXPECT_EQ(client->getTcpNoDelay(), on);
        client->setKeepAlive(on);
        EXPECT_EQ(client->getKeepAlive(), on);
        client->setReuseAddress(on);
        EXPECT_EQ(client->getReuseAddress(), on);
    }
    client->setReceiveBufferSize(32768);
    client->setSendBufferSize(32768);
    // Checked as a minimum because the kernel may grant more than was asked: a request for 32768
    // can read back as 65536.
    EXPECT_GE(client->getReceiveBufferSize(), 32768);  // Linux reports double the request
    EXPECT_GE(client->getSendBufferSize(), 32768);
    EXPECT_THROW(client->setSendBufferSize(0), IllegalArgumentException);

    auto listener = ServerSocketChannel::open();
    EXPECT_TRUE(listener->getReuseAddress());  // listeners reuse addresses by default
    listener->setReceiveBufferSize(65536);
    EXPECT_GE(listener->getReceiveBufferSize(), 65536);
    // This listener was opened without an address. Options work at this stage, but asking for its
    // address or accepting needs a bind first.
    EXPECT_THROW(listener->getLocalAddress(), IllegalStateException);
    EXPECT_THROW(listener->accept(), IllegalStateException);
}

TEST(SocketTest, OobInlineLingerAndTrafficClassRoundTrip) {
    auto [client, server] = SocketChannel::openLoopbackPair();
    EXPECT_FALSE(client->getOobInline());
    client->setOobInline(true);
    EXPECT_TRUE(client->getOobInline());
    EXPECT_EQ(client->getSoLinger(), -1);  // off by default
    client->setSoLinger(true, 7);
    EXPECT_EQ(client->getSoLinger(), 7);
    // Zero seconds is a setting of its own, distinct from lingering being off: it reads back as 0,
    // while off reads back as -1.
    client->setSoLinger(true, 0);
    EXPECT_EQ(client->getSoLinger(), 0);
    client->setSoLinger(false, 0);
    EXPECT_EQ(client->getSoLinger(), -1);
    EXPECT_THROW(client->setSoLinger(true, -1), IllegalArgumentException);
    client->setTrafficClass(16);
    EXPECT_EQ(client->getTrafficClass(), 16);
    // The traffic class is a single byte, so 256 and -1 fall just outside the valid range of 0 to
    // 255.
    EXPECT_THROW(client->setTrafficClass(256), IllegalArgumentException);
    EXPECT_THROW(client->setTrafficClass(-1), IllegalArgumentException);

    // IPv6 sets its traffic class through a different socket option than IPv4, so it gets its own
    // round trip, here on a socket that was never connected.
    auto v6 = SocketChannel::open(F::IPv6);
    v6->setTrafficClass(32);
    EXPECT_EQ(v6->getTrafficClass(), 32);
    client->close();
    EXPECT_THROW(client->setOobInline(true), ClosedChannelException);
    EXPECT_THROW(client->getSoLinger(), ClosedChannelException);
}

TEST(SocketTest, AcceptTimesOutAndAcceptedSocketsDoNotInheritTheWait) {
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    EXPECT_EQ(listener->getAcceptTimeout(), 0);
    listener->setAcceptTimeout(100);
    EXPECT_EQ(listener->getAcceptTimeout(), 100);
    EXPECT_THROW(listener->setAcceptTimeout(-1), IllegalArgumentException);
    auto start = Clock::now();
    try {
        listener->accept();
        FAIL() << "accept returned";
    } catch (const SocketTimeoutException& e) {
        EXPECT_STREQ(e.what(), "Accept timed out");
    }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));

    // A per-call time-out leaves the listener's own alone.
    start = Clock::now();
    EXPECT_THROW(listener->accept(50), SocketTimeoutException);
    // Must stay below the listener's own 100 ms, otherwise the check could not tell which of the
    // two limits ended the wait.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(95));
    EXPECT_EQ(listener->getAcceptTimeout(), 100);
    EXPECT_THROW(listener->accept(-1), IllegalArgumentException);

    auto client = SocketChannel::open(listener->getLocalAddress(), 2000);
    auto server = listener->accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->getReadTimeout(), 0);
    // The accepted socket waits for its data however long the listener's accept would wait.
    std::thread writer([&] {
        // Deliberately longer than the listener's 100 ms: if the accepted socket had inherited
        // that wait, the read would time out before the data came.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        client->writeFully(bytesOf("late"));
    });
    EXPECT_EQ(readExactly(*server, 4), "late");
    writer.join();

    // A listener closed while an accept waits on its time-out wakes that accept.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        listener->close();
    });
    // The close comes after about 100 ms, far ahead of the 5000 ms limit, so the exception has to
    // be the closed-channel one and not a time-out.
    EXPECT_THROW(listener->accept(5000), ClosedChannelException);
    closer.join();
}

TEST(SocketTest, BindFailsWhenThePortIsTaken) {
    auto first = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    const auto address = first->getLocalAddress();
    auto second = ServerSocketChannel::open();
    try {
        // Listeners have address reuse on by default, but on Linux that does not let two sockets
        // share a port while one of them is listening.
        second->bind(address);
        FAIL() << "bound twice";
    } catch (const IOException& e) {
        EXPECT_EQ(std::string(e.what()), "bind " + address.toString() + ": Address already in use");
    }
    // A second bind on the same listener is a misuse and throws a different type than a port
    // conflict does.
    EXPECT_THROW(first->bind(address), IllegalStateException);
    // An IPv6 address cannot go to an IPv4 socket.
    EXPECT_THROW(ServerSocketChannel::open()->bind(InetSocketAddress{InetAddress::loopback(F::IPv6), 0}),
                 IllegalArgumentException);
}

TEST(SocketTest, UnixDomainEcho) {
    test_support::TempDir dir("socket-test");
    const auto path = dir / "listen.sock";
    auto listener = ServerSocketChannel::openUnix(path);
    EXPECT_TRUE(listener->isUnixDomain());
    // As with TCP, the connect succeeds once the connection is queued, before accept runs.
    auto client = SocketChannel::openUnix(path);
    auto server = listener->accept();
    ASSERT_TRUE(server);
    EXPECT_TRUE(server->isUnixDomain());
    client->writeFully(bytesOf("over unix"));
    EXPECT_EQ(readExactly(*server, 9), "over unix");
    // A unix-domain socket has no IP address or port to return, so the call is refused even though
    // the channel is connected.
    EXPECT_THROW(client->getRemoteAddress(), IllegalStateException);
    server->close();
    std::vector<std::uint8_t> buffer(8);
    EXPECT_EQ(client->read(buffer), SocketChannel::END_OF_STREAM);
    EXPECT_THROW(SocketChannel::openUnix(dir / "missing.sock"), ConnectException);
    // A socket path has to fit a small fixed field in the system's address structure, about a
    // hundred bytes. 200 characters can't, so it is reported as a bad argument instead of a failed
    // connect.
    EXPECT_THROW(SocketChannel::openUnix(std::string(200, 'x')), IllegalArgumentException);
}

TEST(SocketTest, UnixDomainSocketsMadeUnconnectedBindAndConnectLater) {
    test_support::TempDir dir("socket-test");
    const auto path = dir / "later.sock";

    auto listener = ServerSocketChannel::openUnix();
    EXPECT_TRUE(listener->isUnixDomain());
    EXPECT_FALSE(listener->isBound());
    EXPECT_THROW(listener->accept(), IllegalStateException);
    // The kind of socket is fixed when it is opened: a unix-domain listener takes no IP address,
    // and the next check shows that a TCP listener takes no path.
    EXPECT_THROW(listener->bind(InetSocketAddress{InetAddress::loopback(), 0}), IllegalStateException);
    EXPECT_THROW(ServerSocketChannel::open()->bindUnix(path), IllegalStateException);
    listener->bindUnix(path);
    EXPECT_TRUE(listener->isBound());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_THROW(listener->bindUnix(dir / "again.sock"), IllegalStateException);
    // The path is taken while its file exists, whether anyone still listens or not.
    EXPECT_THROW(ServerSocketChannel::openUnix()->bindUnix(path), IOException);

    auto client = SocketChannel::openUnix();
    EXPECT_TRUE(client->isUnixDomain());
    EXPECT_FALSE(client->isConnected());
    // The wrong kind of address is rejected as a misuse, not as a refused connect, and the socket
    // stays usable for connectUnix below.
    EXPECT_THROW(client->connect(InetSocketAddress{InetAddress::loopback(), 1}), IllegalStateException);
    EXPECT_THROW(SocketChannel::open()->connectUnix(path), IllegalStateException);
    client->configureBlocking(false);
    // A unix-domain connect is never left under way: there is no finishConnect to wait for.
    EXPECT_TRUE(client->connectUnix(path));
    EXPECT_TRUE(client->isConnected());
    EXPECT_FALSE(client->isConnectionPending());
    EXPECT_THROW(client->connectUnix(path), IllegalStateException);
    // Back to blocking, so that the exchange below waits for its data.
    client->configureBlocking(true);

    auto server = listener->accept();
    ASSERT_TRUE(server);
    client->writeFully(bytesOf("ping"));
    EXPECT_EQ(readExactly(*server, 4), "ping");
    server->writeFully(bytesOf("pong"));
    EXPECT_EQ(readExactly(*client, 4), "pong");
}

TEST(SocketTest, FailedUnixDomainConnectNamesThePathAndClosesTheSocket) {
    test_support::TempDir dir("socket-test");
    const auto missing = dir / "missing.sock";
    auto socket = SocketChannel::openUnix();
    socket->configureBlocking(false);
    try {
        socket->connectUnix(missing);
        FAIL() << "connected to nothing";
    } catch (const ConnectException& e) {
        // The message names the path where a TCP connect would give address and port.
        EXPECT_EQ(std::string(e.what()), "connect " + missing.string() + ": No such file or directory");
    }
    // The failed connect closes the socket, so a retry needs a new one.
    EXPECT_FALSE(socket->isOpen());
    EXPECT_THROW(SocketChannel::openUnix()->connectUnix(std::string(200, 'x')), IllegalArgumentException);
}

TEST(SocketTest, NonBlockingUnixConnectToAFullQueueFailsInsteadOfPending) {
    test_support::TempDir dir("socket-test");
    const auto path = dir / "full.sock";
    auto listener = ServerSocketChannel::openUnix();
    // A short queue, and accept is never called, so a few connects are enough to fill it.
    listener->bindUnix(path, 1);
    std::vector<std::shared_ptr<SocketChannel>> queued;
    bool refused = false;
    // The limit of 64 only stops the loop if no connect ever fails; normally the first refusal
    // ends it.
    for (int i = 0; i < 64 && !refused; ++i) {
        auto socket = SocketChannel::openUnix();
        socket->configureBlocking(false);
        try {
            // connectUnix must either return true or throw. Linux fails a non-blocking unix
            // connect to a full queue at once and leaves nothing in progress, so a return of false
            // would promise a completion that never comes.
            ASSERT_TRUE(socket->connectUnix(path)) << "a connect left pending would never complete";
            // Holding the connected sockets keeps them alive while the queue fills.
            queued.push_back(socket);
        } catch (const IOException&) {
            refused = true;
            EXPECT_FALSE(socket->isOpen());
        }
    }
    EXPECT_TRUE(refused) << "nothing is accepted, so the queue must fill";
}

}  // namespace
}  // namespace platform
