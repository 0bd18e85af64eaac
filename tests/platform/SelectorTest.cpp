#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/Selector.h"
#include "platform/Socket.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::shared_ptr<SelectionKey>;
constexpr int R = SelectionKey::OP_READ;
constexpr int W = SelectionKey::OP_WRITE;

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A connected pair of non-blocking loopback sockets.
struct Pair {
    std::shared_ptr<SocketChannel> a;
    std::shared_ptr<SocketChannel> b;
    Pair() {
        std::tie(a, b) = SocketChannel::openLoopbackPair();
        a->configureBlocking(false);
        b->configureBlocking(false);
    }
};

// The keys of the ready set, taken out of it.
std::vector<Key> takeAll(Selector& selector) {
    std::vector<Key> out;
    while (auto key = selector.selectedKeys().take())
        out.push_back(key);
    return out;
}

// What a handler attached to a key in these tests looks like.
struct Tag {
    std::string name;
};

std::string tagOf(const Key& key) {
    const auto tag = key->attachmentAs<Tag>();
    return tag ? tag->name : "";
}

TEST(SelectorTest, EchoThroughTheSelector) {
    auto selector = Selector::open();
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    listener->configureBlocking(false);
    selector->registerChannel(listener, SelectionKey::OP_ACCEPT, std::make_shared<Tag>(Tag{"listener"}));

    auto client = SocketChannel::open();
    client->configureBlocking(false);
    const bool connectedAtOnce = client->connect(listener->getLocalAddress());
    auto clientKey = selector->registerChannel(client, connectedAtOnce ? W : SelectionKey::OP_CONNECT,
                                               std::make_shared<Tag>(Tag{"client"}));

    // 1 MB each way: more than the socket buffers hold, so both sides see partial writes.
    std::vector<std::uint8_t> message(1 << 20);
    std::iota(message.begin(), message.end(), std::uint8_t{0});
    std::size_t sent = 0;
    std::vector<std::uint8_t> echoed;
    std::vector<std::uint8_t> pendingEcho;
    std::shared_ptr<SocketChannel> server;
    std::vector<std::uint8_t> buffer(65536);

    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (echoed.size() < message.size()) {
        ASSERT_LT(Clock::now(), deadline) << "echo stalled at " << echoed.size();
        selector->select(1000);
        for (const Key& key : takeAll(*selector)) {
            const std::string tag = tagOf(key);
            if (key->isAcceptable()) {
                ASSERT_EQ(tag, "listener");
                server = listener->accept();
                ASSERT_TRUE(server);
                server->configureBlocking(false);
                selector->registerChannel(server, R, std::make_shared<Tag>(Tag{"server"}));
            }
            if (key->isConnectable()) {
                ASSERT_TRUE(key->channelAs<SocketChannel>()->finishConnect());
                key->interestOps(W);
            }
            if (tag == "client" && key->isWritable()) {
                sent += client->write(std::span(message).subspan(sent));
                key->interestOps(sent < message.size() ? R | W : R);
            }
            if (tag == "client" && key->isReadable()) {
                const auto n = client->read(buffer);
                ASSERT_NE(n, SocketChannel::END_OF_STREAM);
                echoed.insert(echoed.end(), buffer.begin(), buffer.begin() + n);
            }
            if (tag == "server" && key->isReadable() && pendingEcho.empty()) {
                const auto n = server->read(buffer);
                ASSERT_NE(n, SocketChannel::END_OF_STREAM);
                pendingEcho.assign(buffer.begin(), buffer.begin() + n);
            }
            if (tag == "server" && !pendingEcho.empty()) {
                const std::size_t n = server->write(pendingEcho);
                pendingEcho.erase(pendingEcho.begin(), pendingEcho.begin() + static_cast<std::ptrdiff_t>(n));
                key->interestOps(pendingEcho.empty() ? R : W);
            }
        }
    }
    EXPECT_EQ(echoed, message);

    // The client leaves: the server's key turns readable and the read answers end of stream.
    client->close();
    std::ptrdiff_t last = 0;
    for (int i = 0; i < 20 && last != SocketChannel::END_OF_STREAM; ++i) {
        selector->select(1000);
        for (const Key& key : takeAll(*selector))
            if (tagOf(key) == "server" && key->isReadable()) last = server->read(buffer);
    }
    EXPECT_EQ(last, SocketChannel::END_OF_STREAM);
}

TEST(SelectorTest, WouldBlockWriteWaitsForWriteReadiness) {
    Pair pair;
    pair.a->setSendBufferSize(4096);
    pair.b->setReceiveBufferSize(4096);
    auto selector = Selector::open();
    auto key = selector->registerChannel(pair.a, W);

    // Fill the socket until it takes nothing more.
    const std::vector<std::uint8_t> chunk(8192, 0x42);
    std::size_t written = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::size_t n = pair.a->write(chunk);
        if (n == 0) break;
        written += n;
    }
    ASSERT_GT(written, 0u);
    EXPECT_EQ(pair.a->write(chunk), 0u);
    EXPECT_EQ(selector->select(100), 0);  // not writable while the peer reads nothing
    EXPECT_TRUE(selector->selectedKeys().empty());

    // The peer drains everything; then the writer is told it can go on.
    std::vector<std::uint8_t> buffer(65536);
    std::size_t drained = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (drained < written && Clock::now() < deadline) {
        pair.b->awaitReadable(1000);
        drained += static_cast<std::size_t>(std::max<std::ptrdiff_t>(pair.b->read(buffer), 0));
    }
    EXPECT_EQ(drained, written);
    EXPECT_EQ(selector->select(2000), 1);
    ASSERT_EQ(selector->selectedKeys().size(), 1u);
    EXPECT_EQ(selector->selectedKeys().take(), key);
    EXPECT_EQ(key->readyOps(), W);
    EXPECT_GT(pair.a->write(chunk), 0u);
}

TEST(SelectorTest, WakeupFromAnotherThreadEndsASelectAtOnce) {
    auto selector = Selector::open();
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        selector->wakeup();
    });
    const auto start = Clock::now();
    EXPECT_EQ(selector->select(0), 0);  // no limit: only the wake-up ends it
    waker.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // A wake-up before the select ends the next select at once, and only that one.
    selector->wakeup();
    selector->wakeup();
    auto t = Clock::now();
    EXPECT_EQ(selector->select(5000), 0);
    EXPECT_LT(Clock::now() - t, std::chrono::milliseconds(1000));
    t = Clock::now();
    EXPECT_EQ(selector->select(150), 0);
    EXPECT_GE(Clock::now() - t, std::chrono::milliseconds(140));

    // selectNow clears a pending wake-up.
    selector->wakeup();
    EXPECT_EQ(selector->selectNow(), 0);
    t = Clock::now();
    selector->select(150);
    EXPECT_GE(Clock::now() - t, std::chrono::milliseconds(140));
}

TEST(SelectorTest, RegistrationFromAnotherThreadReachesASelectInProgress) {
    auto selector = Selector::open();
    Pair pair;
    pair.b->writeFully(bytesOf("x"));
    std::thread registrar([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        selector->registerChannel(pair.a, R, std::make_shared<Tag>(Tag{"late"}));
    });
    const auto start = Clock::now();
    const int n = selector->select(5000);
    registrar.join();
    EXPECT_EQ(n, 1);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
    ASSERT_EQ(selector->selectedKeys().size(), 1u);
    EXPECT_EQ(tagOf(*selector->selectedKeys().begin()), "late");
}

TEST(SelectorTest, CancelIsDeferredAndACancelledKeyNeverReports) {
    auto selector = Selector::open();
    Pair pair;
    auto tag = std::make_shared<Tag>(Tag{"a"});
    std::weak_ptr<Tag> watch = tag;
    auto key = selector->registerChannel(pair.a, R, std::move(tag));
    pair.b->writeFully(bytesOf("data"));  // the socket is readable throughout

    key->cancel();
    key->cancel();
    EXPECT_FALSE(key->isValid());
    EXPECT_TRUE(pair.a->isOpen());
    EXPECT_FALSE(pair.a->isRegistered());
    EXPECT_EQ(pair.a->keyFor(*selector), nullptr);
    EXPECT_EQ(selector->keyCount(), 1u);  // still there until the next select
    EXPECT_EQ(selector->keys().front(), key);
    EXPECT_FALSE(watch.expired());

    EXPECT_EQ(selector->select(100), 0);
    EXPECT_TRUE(selector->selectedKeys().empty());
    EXPECT_EQ(selector->keyCount(), 0u);
    EXPECT_TRUE(watch.expired()) << "a forgotten key still holds its attachment";
    EXPECT_EQ(key->interestOps(), R);
    key->interestOps(R | W);  // no effect on a cancelled key
    EXPECT_EQ(selector->selectNow(), 0);

    // The channel can be registered again at once, under a new key.
    auto again = selector->registerChannel(pair.a, R);
    EXPECT_NE(again, key);
    EXPECT_EQ(selector->select(1000), 1);
    EXPECT_EQ(selector->selectedKeys().take(), again);
}

TEST(SelectorTest, CancelledKeyLeavesTheReadySetAtTheNextSelect) {
    auto selector = Selector::open();
    Pair first;
    Pair second;
    auto keyA = selector->registerChannel(first.a, R);
    auto keyB = selector->registerChannel(second.a, R);
    first.b->writeFully(bytesOf("1"));
    second.b->writeFully(bytesOf("2"));
    for (int i = 0; i < 10 && selector->selectedKeys().size() < 2; ++i)
        selector->select(500);
    ASSERT_EQ(selector->selectedKeys().size(), 2u);
    keyA->cancel();
    EXPECT_TRUE(selector->selectedKeys().contains(*keyA));
    selector->selectNow();
    EXPECT_FALSE(selector->selectedKeys().contains(*keyA));
    ASSERT_EQ(selector->selectedKeys().size(), 1u);
    EXPECT_EQ(*selector->selectedKeys().begin(), keyB);
}

TEST(SelectorTest, KeysNotTakenStayAndGainReadyOperations) {
    auto selector = Selector::open();
    Pair pair;
    auto key = selector->registerChannel(pair.a, W);
    EXPECT_EQ(selector->select(1000), 1);
    EXPECT_EQ(key->readyOps(), W);
    // Left in the ready set: the same readiness again counts nothing...
    EXPECT_EQ(selector->selectNow(), 0);
    // ...new readiness is added to it.
    key->interestOps(R | W);
    pair.b->writeFully(bytesOf("x"));
    int n = 0;
    for (int i = 0; i < 10 && n == 0; ++i)
        n = selector->select(200);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(key->readyOps(), R | W);
    EXPECT_EQ(selector->selectedKeys().size(), 1u);
    // Once taken, a later select starts the ready set afresh.
    selector->selectedKeys().take();
    key->interestOps(R);
    EXPECT_EQ(selector->select(1000), 1);
    EXPECT_EQ(key->readyOps(), R);
}

// With the key's interest cleared, a select waits out its time-out though the peer has hung up;
// with the interest set again, the readiness is reported.
void expectSilentUntilInterestedAgain(Selector& selector, const Key& key) {
    const auto start = Clock::now();
    EXPECT_EQ(selector.select(100), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));
    key->interestOps(R);
    EXPECT_EQ(selector.select(1000), 1);
    EXPECT_TRUE(key->isReadable());
}

TEST(SelectorTest, EmptyInterestReportsNothingNotEvenAHangUp) {
    auto selector = Selector::open();
    Pair pair;
    auto key = selector->registerChannel(pair.a, R);
    pair.b->close();  // end of stream and hang-up on a
    key->interestOps(0);
    expectSilentUntilInterestedAgain(*selector, key);
    std::vector<std::uint8_t> buffer(8);
    EXPECT_EQ(pair.a->read(buffer), SocketChannel::END_OF_STREAM);
}

// The two ways a consumer treats a reported key: one that leaves the interest as it is (a
// listening socket's) hears of the same readiness at every select; one that clears it on the
// report (a socket handed to its task) hears nothing, not even a hang-up, until it sets it again.
TEST(SelectorTest, AReportedKeyReportsAgainUntilItsInterestIsCleared) {
    auto selector = Selector::open();
    Pair pair;
    auto key = selector->registerChannel(pair.a, R);
    pair.b->writeFully(bytesOf("x"));
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_EQ(selector->select(1000), 1) << "pass " << pass;
        ASSERT_EQ(takeAll(*selector).size(), 1u);
    }

    key->interestOps(0);
    pair.b->close();
    expectSilentUntilInterestedAgain(*selector, key);
    std::vector<std::uint8_t> buffer(8);
    EXPECT_EQ(pair.a->read(buffer), 1);
    EXPECT_EQ(pair.a->read(buffer), SocketChannel::END_OF_STREAM);
}

// A key cancelled by one thread while another closes its channel: the close must not release
// the descriptor while the cancelling thread's epoll_ctl on it may still run. ThreadSanitizer
// reports the descriptor's close racing that call when it can.
TEST(SelectorTest, ACloseRacingACancelReleasesTheDescriptorAfterIt) {
    auto selector = Selector::open();
    for (int round = 0; round < 200; ++round) {
        Pair pair;
        auto key = selector->registerChannel(pair.a, R);
        std::thread canceller([&] { key->cancel(); });
        pair.a->close();
        canceller.join();
        EXPECT_FALSE(key->isValid());
    }
    EXPECT_EQ(selector->selectNow(), 0);
    EXPECT_EQ(selector->keyCount(), 0u);
}

// epoll keeps a descriptor until it is removed or its last duplicate closes, and Linux hands the
// lowest free number to the next socket at once; a stale key must never see the new socket.
TEST(SelectorTest, AReusedDescriptorNeverReachesAStaleKey) {
    auto selector = Selector::open();
    for (bool cancelFirst : {true, false}) {
        SCOPED_TRACE(cancelFirst ? "cancelled, then closed" : "closed without cancel");
        Pair old;
        const int fd = old.a->nativeHandle();
        auto staleKey = selector->registerChannel(old.a, R, std::make_shared<Tag>(Tag{"stale"}));
        if (cancelFirst) staleKey->cancel();
        old.a->close();  // before any select has dropped the key
        EXPECT_FALSE(staleKey->isValid());

        // Descriptors come lowest first: fill any lower holes until the old number comes back.
        std::vector<std::shared_ptr<SocketChannel>> fillers;
        auto fresh = SocketChannel::open();
        while (fresh->nativeHandle() != fd && fillers.size() < 64) {
            fillers.push_back(fresh);
            fresh = SocketChannel::open();
        }
        ASSERT_EQ(fresh->nativeHandle(), fd) << "the descriptor number was not reused";
        auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
        fresh->connect(listener->getLocalAddress(), 2000);
        auto accepted = listener->accept();
        fresh->configureBlocking(false);
        auto freshKey = selector->registerChannel(fresh, R, std::make_shared<Tag>(Tag{"fresh"}));
        accepted->writeFully(bytesOf("new"));

        EXPECT_EQ(selector->select(1000), 1);
        const auto ready = takeAll(*selector);
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0], freshKey);
        EXPECT_EQ(tagOf(ready[0]), "fresh");
        EXPECT_EQ(staleKey->readyOps(), 0);
        EXPECT_EQ(selector->keyCount(), 1u);
        freshKey->cancel();
        fresh->close();
        selector->selectNow();
    }
}

TEST(SelectorTest, ReopeningMovesKeysToANewSelector) {
    auto oldSelector = Selector::open();
    Pair p1;
    Pair p2;
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    listener->configureBlocking(false);
    oldSelector->registerChannel(p1.a, R, std::make_shared<Tag>(Tag{"one"}));
    oldSelector->registerChannel(p2.a, R | W, std::make_shared<Tag>(Tag{"two"}));
    oldSelector->registerChannel(listener, SelectionKey::OP_ACCEPT, std::make_shared<Tag>(Tag{"listener"}));
    auto goneSocket = SocketChannel::openLoopbackPair().first;
    goneSocket->configureBlocking(false);
    auto gone = oldSelector->registerChannel(goneSocket, 0);
    gone->channel()->close();  // invalid: not carried over

    auto newSelector = Selector::open();
    std::map<std::string, int> carried;
    for (const Key& key : oldSelector->keys()) {
        if (key->isValid()) {
            auto moved = newSelector->registerChannel(key->channel(), key->interestOps(), key->attachment());
            carried[tagOf(moved)] = moved->interestOps();
        }
        key->cancel();
    }
    oldSelector->select(50);
    EXPECT_EQ(oldSelector->keyCount(), 0u);
    oldSelector->close();
    EXPECT_EQ(carried, (std::map<std::string, int>{{"one", R}, {"two", R | W}, {"listener", SelectionKey::OP_ACCEPT}}));

    // The channels stay open and are served by the new selector.
    EXPECT_TRUE(p1.a->isOpen());
    p1.b->writeFully(bytesOf("x"));
    auto client = SocketChannel::open(listener->getLocalAddress(), 2000);
    std::map<std::string, int> ready;
    for (int i = 0; i < 10 && ready.size() < 3; ++i) {
        newSelector->select(500);
        for (const Key& key : takeAll(*newSelector))
            ready[tagOf(key)] = key->readyOps();
    }
    EXPECT_EQ(ready, (std::map<std::string, int>{{"one", R}, {"two", W}, {"listener", SelectionKey::OP_ACCEPT}}));
}

TEST(SelectorTest, OneChannelOnTwoSelectors) {
    auto first = Selector::open();
    auto second = Selector::open();
    Pair pair;
    auto k1 = first->registerChannel(pair.a, R);
    auto k2 = second->registerChannel(pair.a, R);
    EXPECT_NE(k1, k2);
    EXPECT_EQ(pair.a->keyFor(*first), k1);
    EXPECT_EQ(pair.a->keyFor(*second), k2);
    pair.b->writeFully(bytesOf("x"));
    EXPECT_EQ(first->select(1000), 1);
    EXPECT_EQ(second->select(1000), 1);
    // Closing the channel cancels both keys.
    pair.a->close();
    EXPECT_FALSE(k1->isValid());
    EXPECT_FALSE(k2->isValid());
    first->selectNow();
    second->selectNow();
    EXPECT_EQ(first->keyCount() + second->keyCount(), 0u);
}

TEST(SelectorTest, RegisteringAgainUpdatesTheKey) {
    auto selector = Selector::open();
    Pair pair;
    auto key = selector->registerChannel(pair.a, R, std::make_shared<Tag>(Tag{"first"}));
    auto same = selector->registerChannel(pair.a, W, std::make_shared<Tag>(Tag{"second"}));
    EXPECT_EQ(same, key);
    EXPECT_EQ(key->interestOps(), W);
    EXPECT_EQ(tagOf(key), "second");
    EXPECT_EQ(selector->keyCount(), 1u);
    const std::any previous = key->attach(std::string("plain"));
    EXPECT_EQ(std::any_cast<std::shared_ptr<Tag>>(previous)->name, "second");
    EXPECT_EQ(key->attachmentAs<Tag>(), nullptr);  // stored as another type
    EXPECT_EQ(std::any_cast<std::string>(key->attachment()), "plain");
}

TEST(SelectorTest, MisuseIsRefused) {
    auto selector = Selector::open();
    auto blocking = SocketChannel::openLoopbackPair();
    EXPECT_THROW(selector->registerChannel(blocking.first, R), IllegalStateException);

    Pair pair;
    EXPECT_THROW(selector->registerChannel(pair.a, SelectionKey::OP_ACCEPT), IllegalArgumentException);
    auto key = selector->registerChannel(pair.a, R);
    EXPECT_THROW(key->interestOps(SelectionKey::OP_ACCEPT), IllegalArgumentException);
    EXPECT_THROW(pair.a->configureBlocking(true), IllegalStateException);
    EXPECT_THROW(selector->select(-1), IllegalArgumentException);
    EXPECT_THROW(selector->registerChannel(nullptr, R), NullPointerException);

    pair.b->close();
    EXPECT_THROW(selector->registerChannel(pair.b, R), ClosedChannelException);
    // Once the key is gone the channel may block again.
    key->cancel();
    pair.a->configureBlocking(true);
    EXPECT_TRUE(pair.a->isBlocking());
}

TEST(SelectorTest, CloseInvalidatesKeysAndEndsASelectInProgress) {
    auto selector = Selector::open();
    Pair pair;
    auto key = selector->registerChannel(pair.a, R);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        selector->close();
    });
    const auto start = Clock::now();
    selector->select(0);
    closer.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(selector->isOpen());
    EXPECT_FALSE(key->isValid());
    EXPECT_TRUE(pair.a->isOpen());  // closing a selector leaves its channels open
    EXPECT_THROW(selector->select(10), IOException);
    EXPECT_THROW(selector->registerChannel(pair.b, R), IOException);
    key->interestOps(W);  // harmless on an invalid key
    key->cancel();
    selector->wakeup();
    selector->close();
    // The channel can go to another selector.
    auto next = Selector::open();
    EXPECT_TRUE(next->registerChannel(pair.a, R)->isValid());
}

// Other threads register, re-arm, cancel and close while one thread selects: nothing deadlocks,
// every reported key still has its attachment, and every key is gone once its channel is.
TEST(SelectorTest, ConcurrentChangesWhileSelecting) {
    auto selector = Selector::open();
    std::atomic<bool> stop{false};
    std::atomic<int> reported{0};
    std::atomic<int> withoutAttachment{0};
    std::thread selecting([&] {
        while (!stop.load()) {
            selector->select(20);
            for (const Key& key : takeAll(*selector)) {
                ++reported;
                if (tagOf(key) != "w") ++withoutAttachment;
            }
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < 60; ++i) {
                Pair pair;
                pair.b->writeFully(bytesOf("x"));
                auto key = selector->registerChannel(pair.a, R | W, std::make_shared<Tag>(Tag{"w"}));
                key->interestOps(R);
                selector->wakeup();
                key->interestOps(W);
                if (i % 2 == 0) key->cancel();
                pair.a->close();
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    stop.store(true);
    selecting.join();
    EXPECT_EQ(withoutAttachment.load(), 0) << "of " << reported.load();
    selector->selectNow();
    EXPECT_EQ(selector->keyCount(), 0u);
}

TEST(SelectorTest, ConnectReadinessOnlyWhileConnecting) {
    auto selector = Selector::open();
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    auto client = SocketChannel::open();
    client->configureBlocking(false);
    const bool atOnce = client->connect(listener->getLocalAddress());
    auto key = selector->registerChannel(client, SelectionKey::OP_CONNECT | R);
    if (!atOnce) {
        ASSERT_EQ(selector->select(2000), 1);
        EXPECT_EQ(selector->selectedKeys().take()->readyOps(), SelectionKey::OP_CONNECT);
        EXPECT_TRUE(client->finishConnect());
    }
    // Connected: OP_CONNECT is not reported again.
    EXPECT_EQ(selector->select(100), 0);

    // A refused connect is reported as connectable, and finishConnect tells why.
    listener->close();
    auto refused = SocketChannel::open();
    refused->configureBlocking(false);
    try {
        if (!refused->connect(client->getRemoteAddress())) {
            auto refusedKey = selector->registerChannel(refused, SelectionKey::OP_CONNECT);
            ASSERT_GE(selector->select(2000), 1);
            EXPECT_TRUE(refusedKey->isConnectable());
            refused->finishConnect();
        }
        FAIL() << "connect to a closed listener succeeded";
    } catch (const ConnectException& e) {
        EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(refused->isOpen());
}

}  // namespace
}  // namespace platform
