// The channel base over two joined connection services: open in both directions, EOF and the
// close handshake, forced close, the data path with its windows, the streams, and requests.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/ConnectionHarness.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace brenlow::ssh::test {
namespace {

using namespace harness;
using common::ssh::Channel;
using common::util::UnsignedInteger32;

// Records listener callbacks into a shared log, so their order against the hooks shows.
class RecordingListener : public common::ssh::ChannelEventListener {
public:
    // The log and its mutex are held by shared pointer together with the channel, so neither the
    // listener nor the channel has to outlive the other. The "L." prefix keeps a listener entry
    // apart from the hook entry of the same name, such as onChannelClosing.
    explicit RecordingListener(std::shared_ptr<std::vector<std::string>> log, std::shared_ptr<std::mutex> m)
        : log_(std::move(log)), mutex_(std::move(m)) {}
    void onChannelClose(Channel&) override { add("L.onChannelClose"); }
    void onChannelClosing(Channel&) override { add("L.onChannelClosing"); }
    void onChannelEOF(Channel&) override { add("L.onChannelEOF"); }
    void onChannelOpen(Channel&) override { add("L.onChannelOpen"); }

private:
    // Takes the same mutex as TracingChannel::add, so the order of entries is the order in which
    // the callbacks got here, whichever threads ran them.
    void add(std::string e) {
        std::lock_guard lock(*mutex_);
        log_->push_back(std::move(e));
    }
    std::shared_ptr<std::vector<std::string>> log_;
    std::shared_ptr<std::mutex> mutex_;
};

// A channel that writes its hooks into the same log as its listener, can refuse an orderly close
// and keeps what a forced close reported.
class TracingChannel : public HarnessChannel {
public:
    // Many expected figures below come from these defaults: a packet of 32768, a window of 65536
    // and a floor of 16384. Changing one breaks the arithmetic in the window tests, such as 65536
    // - 60000 = 5536.
    explicit TracingChannel(std::string type = "session", std::int32_t packet = 32768, std::uint32_t window = 65536,
                            std::uint32_t minimum = 16384)
        : HarnessChannel(std::move(type), packet, window, minimum) {}

    // Holds only what the hooks overridden here and the attached listeners add. Other hooks, such
    // as onChannelOpenFailure, leave no entry and are looked up through count() instead.
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> logMutex = std::make_shared<std::mutex>();
    // Clearing this makes canClose refuse. It is atomic because a test flips it while another
    // thread may be asking.
    std::atomic<bool> allowClose{true};
    std::atomic<int> errors{0};
    std::string lastError;

    // Returns a copy taken under the lock, so a test can search it while callbacks go on
    // appending.
    std::vector<std::string> trace() {
        std::lock_guard lock(*logMutex);
        return *log;
    }
    // Each call makes a new listener on the same log. Attaching two gives two "L." entries per
    // event, which the gate test counts on.
    std::shared_ptr<RecordingListener> listener() { return std::make_shared<RecordingListener>(log, logMutex); }

    bool canClose() override { return allowClose.load(); }
    // Rethrowing is how the text is got out of an exception_ptr. The lock ends with the catch
    // block because add() takes the same non-recursive mutex and would deadlock inside it. The
    // counter goes up after the text is stored, so a test that has seen errors reach 1 can read
    // lastError.
    void onChannelError(std::exception_ptr cause) override {
        try {
            std::rethrow_exception(cause);
        } catch (const std::exception& e) {
            std::lock_guard lock(*logMutex);
            lastError = e.what();
        }
        ++errors;
        add("onChannelError");
    }
    // Here and in the overrides below the base hook runs first, so whatever HarnessChannel does
    // for the event is already done when the entry shows up in the trace.
    void onChannelClosed() override {
        HarnessChannel::onChannelClosed();
        add("onChannelClosed");
    }
    void onChannelClosing() override {
        HarnessChannel::onChannelClosing();
        add("onChannelClosing");
    }
    void onChannelFree() override {
        HarnessChannel::onChannelFree();
        add("onChannelFree");
    }
    void onChannelOpen() override {
        HarnessChannel::onChannelOpen();
        add("onChannelOpen");
    }
    void onChannelOpenConfirmation() override {
        HarnessChannel::onChannelOpenConfirmation();
        add("onChannelOpenConfirmation");
    }
    void onRemoteEOF() override {
        HarnessChannel::onRemoteEOF();
        add("onRemoteEOF");
    }

private:
    void add(std::string e) {
        std::lock_guard lock(*logMutex);
        log->push_back(std::move(e));
    }
};

using Made = std::vector<std::shared_ptr<HarnessChannel>>;

// Side a opens a channel to side b; b answers with channels made by `peerFactory`.
struct OpenPair {
    // Declared first and so destroyed last: the channel pointers below are released while the two
    // connections still exist.
    ConnectionHarness h;
    std::shared_ptr<TracingChannel> ours = std::make_shared<TracingChannel>();
    // Shared with the factory, which keeps its own copy of the pointer. Side b adds a channel here
    // for each open it accepts, so a test can find the peer's channel without asking b's protocol
    // for it.
    std::shared_ptr<std::vector<std::shared_ptr<TracingChannel>>> made =
        std::make_shared<std::vector<std::shared_ptr<TracingChannel>>>();
    std::shared_ptr<TracingChannel> theirs;

    // The order here is window, packet, minimum, while TracingChannel takes packet before window.
    // OpenPair(8192, 4096, 4096) thus gives b a window of 8192 with packets of 4096. The figures
    // shape b's channel only, which limits what a may send; to change a's side, pass a channel as
    // `mine`.
    explicit OpenPair(std::uint32_t peerWindow = 65536, std::int32_t peerPacket = 32768,
                      std::uint32_t peerMinimum = 16384, std::shared_ptr<TracingChannel> mine = nullptr) {
        if (mine) ours = std::move(mine);
        auto list = made;
        h.b.protocol->setFactory(
            [list, peerWindow, peerPacket, peerMinimum](std::string_view type, std::shared_ptr<Connection>) {
                auto channel = std::make_shared<TracingChannel>(std::string(type), peerPacket, peerWindow, peerMinimum);
                list->push_back(channel);
                return channel;
            });
    }

    // The executor's tasks refer to the sides' contexts: let every channel finish before the
    // harness goes.
    ~OpenPair() {
        // Covers a's channel and those b made, including ones a test left half closed or unlinked.
        // A forced close needs no answer from the peer, so it works in those states too.
        std::vector<std::shared_ptr<TracingChannel>> all = {ours};
        all.insert(all.end(), made->begin(), made->end());
        for (auto& channel : all) {
            if (!channel->isCompletedClose()) channel->close(true);
        }
        // Waits for onChannelFree, the last hook of a close. A channel that was neither confirmed
        // nor had its open future completed is passed over, since waiting for its hook could use
        // up the whole time limit.
        eventually([&] {
            for (auto& channel : all) {
                if (channel->getOpenFuture()->isDone() || channel->wasConfirmed()) {
                    if (channel->count("onChannelFree") == 0) return false;
                }
            }
            return true;
        });
        // onChannelFree is counted while the task that calls it is still running, so the pause
        // lets that task return before the harness is torn down.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Returns false on a time-out instead of asserting, so callers wrap it in ASSERT_TRUE and stop
    // there. `theirs` stays null until this has got as far as finding b's open channel; tests that
    // skip open() must not use it.
    bool open() {
        // The listener has to be attached before the open starts, or L.onChannelOpen could run
        // without it and the trace would never reach the two entries waited for below.
        ours->addEventListener(ours->listener());
        h.a.connection->openChannel(ours);
        if (!ours->getOpenFuture()->waitFor(std::chrono::milliseconds(10000)).isSuccess()) return false;
        if (!eventually([&] { return !made->empty() && (*made)[0]->isOpen(); })) return false;
        theirs = (*made)[0];
        // The open future completes ahead of the hooks and listeners that follow it.
        return eventually([&] { return ours->trace().size() >= 2 && theirs->count("onChannelOpen") == 1; });
    }
};

// A linear congruential generator: the same seed gives the same bytes on each run, and different
// seeds tell two streams apart. The top byte is used because the low bits of such a generator
// repeat after short periods.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = seed;
    for (auto& b : out) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

// Blocks until the stream reports its end with a negative count, so the sending side must send EOF
// or close, or this never returns.
std::vector<std::uint8_t> readAll(ChannelNG::ChannelInputStream& in) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(8192);
    for (;;) {
        const auto n = in.read(buf, 0, static_cast<std::int32_t>(buf.size()));
        if (n < 0) return out;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
}

// Gives the first disconnect only, as "reason:description", for example "2:Invalid channel data
// length ...". An empty string means the side has not disconnected, and a missing description
// leaves nothing after the colon.
std::string disconnectText(LinkedTransport& t) {
    auto calls = t.disconnectCalls();
    if (calls.empty()) return "";
    return std::to_string(calls[0].reason) + ":" + calls[0].description.value_or("");
}

// ---- Open

TEST(ChannelOpenTest, BothDirectionsRunHooksAndListenersInOrder) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    auto theirListener = p.theirs->listener();
    // Our own open: confirmation hook, then listeners; never onChannelOpen.
    EXPECT_EQ(p.ours->trace(), (std::vector<std::string>{"onChannelOpenConfirmation", "L.onChannelOpen"}));
    EXPECT_EQ(p.ours->count("onChannelOpen"), 0);
    // The peer's side: confirmation, then onChannelOpen (its listener was added by nobody yet).
    EXPECT_EQ(p.theirs->trace(), (std::vector<std::string>{"onChannelOpenConfirmation", "onChannelOpen"}));
    EXPECT_TRUE(p.theirs->getOpenFuture()->isSuccess());
    // Windows come from the other side's sizes.
    ASSERT_NE(p.ours->getRemoteWindow(), nullptr);
    EXPECT_EQ(p.ours->getRemoteWindow()->getWindowSpace().longValue(), 65536);
    EXPECT_EQ(p.ours->getRemotePacket(), 32768);
    // Ids are chosen by each side for itself, so each end's remote id must be the other end's
    // local id.
    EXPECT_EQ(p.theirs->getRemoteId(), p.ours->getLocalId());
    EXPECT_EQ(p.ours->getRemoteId(), p.theirs->getLocalId());
    // The peer's confirmation has already been taken, so confirming a second time is an illegal
    // state.
    EXPECT_THROW(p.ours->confirmOpen(), platform::IllegalStateException);
}

TEST(ChannelOpenTest, RefusedOpenCompletesEveryFutureAndTellsNoListener) {
    ConnectionHarness h;
    // The return type is spelled out because the body only throws: it would otherwise be deduced
    // as void and not fit the factory. Throwing ChannelOpenException is how a factory refuses an
    // open.
    h.b.protocol->setFactory([](std::string_view, std::shared_ptr<Connection>) -> std::shared_ptr<ChannelNG> {
        throw ChannelOpenException(std::string("not here"), 1);
    });
    auto channel = std::make_shared<TracingChannel>();
    channel->addEventListener(channel->listener());
    h.a.connection->openChannel(channel);
    auto& openFuture = channel->getOpenFuture()->waitFor(std::chrono::milliseconds(10000));
    ASSERT_TRUE(openFuture.isDone());
    EXPECT_FALSE(openFuture.isSuccess());
    // The hook follows the future; nobody waits forever on a channel that never opened.
    EXPECT_TRUE(eventually([&] { return channel->count("onChannelOpenFailure") == 1; }));
    // The close future must finish too, or code that waits for a close would hang on a channel
    // that was refused.
    EXPECT_TRUE(channel->getCloseFuture()->waitFor(std::chrono::milliseconds(10000)).isDone());
    // An empty trace shows that neither the attached listener nor the confirmation, open and close
    // hooks ran. The failure hook is visible through count() only.
    EXPECT_TRUE(channel->trace().empty());
    // Side b made no channel, so it has nothing to send a CLOSE for.
    EXPECT_TRUE(h.b.transport->sent(97).empty());
}

TEST(ChannelOpenTest, CloseBeforeConfirmationCompletesWithoutNamingAnyChannel) {
    OpenPair p;
    // An unlinked transport still records what its side sends but does not deliver it, so sent()
    // and waitForSent() go on working. Several tests below use this to hold a close halfway.
    p.h.b.transport->setLinked(false);  // b confirms, but a never hears it
    p.h.a.connection->openChannel(p.ours);
    // Waits until b's confirmation has been sent and lost; only then is it certain that a closes
    // while its open is still pending.
    ASSERT_TRUE(p.h.b.transport->waitForSent(91));
    p.ours->close();
    ASSERT_TRUE(p.ours->getCloseFuture()->waitFor(std::chrono::milliseconds(10000)).isDone());
    EXPECT_TRUE(p.ours->getOpenFuture()->isDone());
    EXPECT_FALSE(p.ours->getOpenFuture()->isSuccess());
    // A CLOSE carries the recipient's channel id, which a learns from the confirmation. Without
    // that id there is nothing valid to send.
    EXPECT_TRUE(p.h.a.transport->sent(97).empty());
    EXPECT_EQ(p.ours->count("onChannelClosed"), 1);
}

// ---- EOF and close

TEST(ChannelCloseTest, OrderlyCloseFromEitherSideExchangesOneCloseEachAndCompletesOnce) {
    for (bool weCloseFirst : {true, false}) {
        SCOPED_TRACE(weCloseFirst ? "we close first" : "peer closes first");
        OpenPair p;
        ASSERT_TRUE(p.open());
        // Both passes expect the same trace on our side, so whether a close starts locally or
        // arrives from the peer must not change the order of hooks and listeners.
        auto closer = weCloseFirst ? p.ours : p.theirs;
        closer->close();
        closer->close();  // a second orderly close does nothing
        ASSERT_TRUE(p.ours->getCloseFuture()->waitFor(std::chrono::milliseconds(10000)).isSuccess());
        ASSERT_TRUE(p.theirs->getCloseFuture()->waitFor(std::chrono::milliseconds(10000)).isSuccess());
        ASSERT_TRUE(
            eventually([&] { return p.ours->count("onChannelFree") == 1 && p.theirs->count("onChannelFree") == 1; }));
        // The checks below are for exact counts, so a stray second CLOSE or a repeated hook gets
        // time to show up first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(p.h.a.transport->sent(97).size(), 1u);
        EXPECT_EQ(p.h.b.transport->sent(97).size(), 1u);
        // At each closing stage the listener runs before the hook of that stage, and onChannelFree
        // comes after both stages.
        EXPECT_EQ(p.ours->trace(), (std::vector<std::string>{"onChannelOpenConfirmation", "L.onChannelOpen",
                                                             "L.onChannelClosing", "onChannelClosing",
                                                             "L.onChannelClose", "onChannelClosed", "onChannelFree"}));
        EXPECT_EQ(p.theirs->count("onChannelClosed"), 1);
        EXPECT_TRUE(p.h.a.transport->disconnectCalls().empty());
        // Our side's protocol must have let go of the channel once it is freed.
        EXPECT_EQ(p.h.a.protocol->getChannelCount(), 0u);
    }
}

TEST(ChannelCloseTest, OurCloseWaitsForThePeersClose) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    p.h.b.transport->setLinked(false);
    p.ours->close();
    ASSERT_TRUE(p.h.b.transport->waitForSent(97));  // b answered, but a has not heard it
    // Nothing is expected to happen here, so the test can only allow some time for a wrong early
    // completion to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(p.ours->isClosing());
    EXPECT_FALSE(p.ours->getCloseFuture()->isDone());
    // Stands in for b's lost CLOSE. The id in a message is the receiver's own, hence ours and not
    // that of `theirs`.
    p.h.a.transport->inject(msg::close(static_cast<std::uint32_t>(p.ours->getLocalId())));
    EXPECT_TRUE(p.ours->getCloseFuture()->waitFor(std::chrono::milliseconds(10000)).isSuccess());
}

TEST(ChannelCloseTest, PeerEofThenCloseReachesListenerAndHooksInOrder) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    p.theirs->sendEOF();
    p.theirs->sendEOF();  // once only
    // Waits for the EOF to be delivered, not just flagged, so that the close sent next cannot
    // overtake the callbacks whose order is checked.
    ASSERT_TRUE(eventually([&] { return p.ours->isRemoteEOFDelivered(); }));
    p.theirs->close();
    ASSERT_TRUE(p.ours->getCloseFuture()->waitFor(std::chrono::milliseconds(10000)).isSuccess());
    EXPECT_EQ(p.h.b.transport->sent(96).size(), 1u);
    EXPECT_EQ(p.theirs->count("onLocalEOF"), 1);
    auto trace = p.ours->trace();
    // Gives the position of an entry's first occurrence, or trace.size() if it is absent, so an
    // entry missing on the left of a comparison fails it.
    auto at = [&](const std::string& e) { return std::find(trace.begin(), trace.end(), e) - trace.begin(); };
    EXPECT_LT(at("L.onChannelEOF"), at("onRemoteEOF"));
    EXPECT_LT(at("onRemoteEOF"), at("L.onChannelClosing"));
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "onChannelClosed"), 1);
}

TEST(ChannelCloseTest, SendEofDoesNothingOnANewOrClosingChannel) {
    // This channel has never been opened and has no peer, so sendEOF must return without marking a
    // local EOF.
    auto fresh = std::make_shared<TracingChannel>();
    fresh->sendEOF();
    EXPECT_FALSE(fresh->isLocalEOF());

    OpenPair p;
    ASSERT_TRUE(p.open());
    // With b's answer lost, our channel stays in the closing state while sendEOF is tried. An EOF
    // sent then would follow our CLOSE.
    p.h.b.transport->setLinked(false);
    p.ours->close();
    p.ours->sendEOF();
    EXPECT_FALSE(p.ours->isLocalEOF());
    EXPECT_TRUE(p.h.a.transport->sent(96).empty());
}

TEST(ChannelCloseTest, ForcedCloseReportsItsCauseAndCompletesWithoutThePeer) {
    struct Case {
        const char* name;
        bool recordCause;
        const char* expected;
    };
    for (const Case& c : {Case{"default cause", false, "Channel has been forced to close"},
                          Case{"recorded cause", true, "socket went away"}}) {
        SCOPED_TRACE(c.name);
        OpenPair p;
        ASSERT_TRUE(p.open());
        // b's CLOSE cannot arrive, so a completed close future proves that the forced close did
        // not wait for it.
        p.h.b.transport->setLinked(false);
        // A cause set before the forced close takes the place of the default text in what
        // onChannelError receives.
        if (c.recordCause) p.ours->setFailureCause(std::make_exception_ptr(platform::IOException("socket went away")));
        p.ours->close(true);
        ASSERT_TRUE(p.ours->getCloseFuture()->waitFor(std::chrono::milliseconds(10000)).isSuccess());
        EXPECT_EQ(p.ours->errors.load(), 1);
        EXPECT_EQ(p.ours->lastError, c.expected);
        EXPECT_TRUE(p.h.a.transport->waitForSent(97));  // still connected: the peer is told
    }
}

TEST(ChannelCloseTest, CloseOnADeadConnectionCompletesEvenWhenCanCloseRefuses) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    // A refusal from canClose holds back an orderly close only while the connection is up; the
    // second close below is the same call on a dead connection.
    p.ours->allowClose = false;
    p.ours->close();  // connected: canClose holds it
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(p.ours->isClosing());
    EXPECT_FALSE(p.ours->getCloseFuture()->isDone());

    // With the transport gone no CLOSE can be exchanged, so holding on would leave the close
    // future pending for good. The close completes locally, sends no message and, not being
    // forced, reports no error.
    p.h.a.transport->setState(SshTransport::DISCONNECTED);
    p.ours->close();
    EXPECT_TRUE(p.ours->getCloseFuture()->waitFor(std::chrono::milliseconds(10000)).isSuccess());
    EXPECT_TRUE(p.h.a.transport->sent(97).empty());
    EXPECT_EQ(p.ours->errors.load(), 0);
}

TEST(ChannelCloseTest, ListenersRunWithTheLockReleasedAndACompletionMeanwhileWaitsForThem) {
    // Its onChannelClosing holds the close at a gate and checks that another thread can take the
    // channel's lock meanwhile.
    class GateListener : public common::ssh::ChannelEventListener {
    public:
        explicit GateListener(std::shared_ptr<RecordingListener> log) : log_(std::move(log)) {}
        void onChannelClosing(Channel& channel) override {
            auto& ng = static_cast<ChannelNG&>(channel);
            // The lock is tried from another thread, since a try from this one could succeed on a
            // recursive mutex while the lock was still held. The future is kept in a member
            // because a future from std::async blocks in its destructor: a local one would hang
            // here if the lock were never released.
            locker_ = std::async(std::launch::async, [&ng] { std::lock_guard lock(ng.channelMutex()); });
            lockFree = locker_.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
            // lockFree is set before this signal, so the test may read it as soon as `entered` is
            // ready.
            entered.set_value();
            gate.get_future().wait();
            log_->onChannelClosing(channel);
        }
        void onChannelClose(Channel& channel) override { log_->onChannelClose(channel); }

        // Promises can be fulfilled only once, and get_future called only once on each, so one
        // GateListener serves a single close.
        std::promise<void> entered;
        std::promise<void> gate;
        std::atomic<bool> lockFree{false};

    private:
        std::shared_ptr<RecordingListener> log_;
        std::future<void> locker_;
    };

    OpenPair p;
    ASSERT_TRUE(p.open());
    // Wraps a second recording listener beside the one added by open(), so each closing stage is
    // logged twice.
    auto listener = std::make_shared<GateListener>(p.ours->listener());
    p.ours->addEventListener(listener);
    auto entered = listener->entered.get_future();
    // close() runs its listeners on the calling thread, which will stop at the gate, so the test
    // thread must not make this call itself.
    std::thread closer([&] { p.ours->close(); });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(listener->lockFree.load());

    // A forced close from elsewhere asks for the completion while the closing listener still runs.
    std::thread forcer([&] { p.ours->close(true); });
    // Gives the forced close time to reach the point of completing. The future must still be
    // pending and onChannelClosed not yet run, because the closing listener has not returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(p.ours->getCloseFuture()->isDone());
    EXPECT_EQ(p.ours->count("onChannelClosed"), 0);
    // Opens the gate; both closing threads can then finish, and joining them before the final
    // checks keeps the trace from changing because of them.
    listener->gate.set_value();
    closer.join();
    forcer.join();
    ASSERT_TRUE(p.ours->getCloseFuture()->waitFor(std::chrono::milliseconds(10000)).isSuccess());
    ASSERT_TRUE(eventually([&] { return p.ours->count("onChannelFree") == 1; }));
    auto trace = p.ours->trace();
    auto at = [&](const std::string& e) { return std::find(trace.begin(), trace.end(), e) - trace.begin(); };
    // The completion asked for by the forced close must come after the whole closing stage, not in
    // the middle of it.
    EXPECT_LT(at("onChannelClosing"), at("L.onChannelClose"));
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "L.onChannelClosing"), 2);  // both listeners
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "L.onChannelClose"), 2);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "onChannelClosed"), 1);
}

TEST(ChannelCloseTest, CloseFailsOutstandingRequests) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    auto first = std::make_shared<ChannelRequestFuture>();
    auto second = std::make_shared<ChannelRequestFuture>();
    p.ours->sendChannelRequest("exec", true, std::nullopt, first);
    p.ours->sendChannelRequest("shell", true, std::nullopt, second);
    // Both requests must have reached b before it answers. SSH replies carry no request id and are
    // matched by order, so the single reply below belongs to the older request, "exec".
    ASSERT_TRUE(eventually([&] { return p.theirs->requests().size() == 2; }));
    p.theirs->sendRequestResponse(true);  // answers "exec" only
    ASSERT_TRUE(first->waitFor(std::chrono::milliseconds(10000)).isSuccess());
    EXPECT_FALSE(second->isDone());
    // No answer to "shell" will come any more. The close must finish its future as failed, or a
    // caller waiting on it would be stuck.
    p.ours->close(true);
    auto& done = second->waitFor(std::chrono::milliseconds(10000));
    EXPECT_TRUE(done.isDone());
    EXPECT_FALSE(done.isSuccess());
    EXPECT_TRUE(p.theirs->requests()[0].wantReply);
}

// A listener that sends a request as the channel starts closing, as a subsystem's exit status is.
class RequestOnClosing : public common::ssh::ChannelEventListener {
public:
    void onChannelClosing(Channel& channel) override {
        // Sent without asking for a reply, since the channel is about to close and nobody would be
        // left to wait for one.
        channel.sendChannelRequest("exit-status", false, std::vector<std::uint8_t>{0, 0, 0, 0});
    }
};

// Our CLOSE is the last message of the channel: what the closing notifications send precedes it,
// and afterwards a request throws (or fails its future) and a reply is dropped, none of them sent.
TEST(ChannelCloseTest, NothingFollowsOurCloseButWhatTheClosingNotificationsSend) {
    for (bool weCloseFirst : {true, false}) {
        SCOPED_TRACE(weCloseFirst ? "we close first" : "peer closes first");
        OpenPair p;
        ASSERT_TRUE(p.open());
        p.ours->addEventListener(std::make_shared<RequestOnClosing>());
        if (weCloseFirst) {
            // The peer's close is held, so ours stays half closed while we try.
            p.h.b.transport->setLinked(false);
            p.ours->close();
        } else {
            p.theirs->close();
        }
        // In both passes this waits for our own CLOSE, which is the first one sent in one case and
        // the answer to the peer's in the other. The attempts below are only meaningful after it.
        ASSERT_TRUE(eventually([&] { return p.h.a.transport->sent(97).size() == 1; }));
        EXPECT_THROW(p.ours->sendChannelRequest("exit-status", false, std::vector<std::uint8_t>{0, 0, 0, 1}),
                     platform::IOException);
        auto future = std::make_shared<ChannelRequestFuture>();
        p.ours->sendChannelRequest("exec", true, std::nullopt, future);
        // The future is already done when the call returns, without waiting for the peer. Given a
        // future, the request reports its failure there instead of throwing.
        EXPECT_TRUE(future->isDone());
        EXPECT_FALSE(future->isSuccess());
        p.ours->sendRequestResponse(true);

        // Keeping numbers from 96 up leaves EOF, CLOSE, requests and replies to them, in the order
        // sent. Exactly 98 then 97 means that the listener's request went out ahead of our CLOSE
        // and that none of the later attempts was sent.
        std::vector<int> numbers;
        for (const auto& message : p.h.a.transport->sent())
            if (!message.empty() && message[0] >= 96) numbers.push_back(message[0]);
        EXPECT_EQ(numbers, (std::vector<int>{98, 97}));
        if (weCloseFirst) {
            // The peer's answering CLOSE must have been dropped before the link comes back; one
            // sent after it would arrive beside the injected one, for a channel already gone.
            ASSERT_TRUE(eventually([&] { return p.h.b.transport->sent(97).size() == 1; }));
            p.h.b.transport->setLinked(true);
            p.h.a.transport->inject(msg::close(static_cast<std::uint32_t>(p.ours->getLocalId())));
        }
        ASSERT_TRUE(p.ours->getCloseFuture()->waitFor(std::chrono::milliseconds(10000)).isSuccess());
        // Completing the close must not change the answer: a request still throws, and the count
        // of sent requests stays at one.
        EXPECT_THROW(p.ours->sendChannelRequest("exit-status", false, std::nullopt), platform::IOException);
        EXPECT_EQ(p.h.a.transport->sent(98).size(), 1u);
        EXPECT_TRUE(p.h.a.transport->disconnectCalls().empty());
        EXPECT_TRUE(p.h.b.transport->disconnectCalls().empty());
    }
}

// ---- Data path

TEST(ChannelDataTest, SendCutsAtThePeersPacketSizeAndReturnsOnceTheLastIsQueued) {
    // The window of 1 MiB is far larger than the data, so only the packet size decides where the
    // send is cut.
    OpenPair p(1 << 20, 32768, 1 << 16);
    ASSERT_TRUE(p.open());
    // Two and a half packets: 81920 bytes, sent as 32768 + 32768 + 16384.
    const auto data = pattern(32768 * 5 / 2);
    std::atomic<bool> called{false};
    p.ours->sendChannelDataAndBlock(data, 0, static_cast<std::int32_t>(data.size()), [&] { called = true; });
    ASSERT_TRUE(p.h.a.transport->waitForSent(94, 3));
    auto sent = p.h.a.transport->sent(94);
    ASSERT_EQ(sent.size(), 3u);
    // byte 94, uint32 recipient, uint32 length, bytes
    EXPECT_EQ(sent[0].size(), 9u + 32768);
    EXPECT_EQ(sent[1].size(), 9u + 32768);
    EXPECT_EQ(sent[2].size(), 9u + 16384);
    EXPECT_TRUE(eventually([&] { return called.load(); }));
    auto in = p.theirs->getInputStream();
    std::vector<std::uint8_t> got(data.size());
    std::size_t have = 0;
    // One read may return only part of what is wanted, so the loop goes on from where the last one
    // ended until the buffer is full.
    while (have < got.size())
        have += in->read(got, static_cast<std::int32_t>(have), static_cast<std::int32_t>(got.size() - have));
    EXPECT_EQ(got, data);
}

// A sender does not wait for each packet to reach the socket, only for its channel's unwritten
// bytes to fall back within the backlog: with the socket stalled, a send within the backlog
// returns at once and one past it waits until the writes resume.
TEST(ChannelDataTest, SenderWaitsForTheBacklogNotForEachWrite) {
    // The 8 MiB window is there to keep window space from being the limit, so that a wait can only
    // come from the backlog.
    OpenPair p(8 << 20, 32768, 1 << 16);
    ASSERT_TRUE(p.open());
    // From here messages are queued but not written, which stands for a stalled socket.
    p.h.a.transport->holdWrites(true);
    const auto small = pattern(32768 * 2);
    p.ours->sendData(small, 0, static_cast<std::int32_t>(small.size()));  // returns with nothing written
    // Twice the allowed backlog, so this send cannot finish while writes are held, whatever the
    // constant is set to.
    const auto large = pattern(static_cast<std::size_t>(ChannelNG::OUTGOING_BACKLOG_BYTES) * 2);
    auto sender =
        std::async(std::launch::async, [&] { p.ours->sendData(large, 0, static_cast<std::int32_t>(large.size())); });
    EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    p.h.a.transport->holdWrites(false);
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // get() also rethrows anything the sender threw, so an error in that thread fails the test.
    sender.get();
    auto in = p.theirs->getInputStream();
    std::vector<std::uint8_t> got(small.size() + large.size());
    std::size_t have = 0;
    while (have < got.size())
        have += in->read(got, static_cast<std::int32_t>(have), static_cast<std::int32_t>(got.size() - have));
    EXPECT_TRUE(std::equal(small.begin(), small.end(), got.begin()));
    EXPECT_TRUE(std::equal(large.begin(), large.end(), got.begin() + static_cast<std::ptrdiff_t>(small.size())));
}

TEST(ChannelDataTest, EmptySendQueuesNothingButRunsItsCallback) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    std::atomic<bool> called{false};
    // A caller may rely on the callback to go on, so it must run even when there are no bytes and
    // no data message is sent.
    p.ours->sendChannelDataAndBlock({}, 0, 0, [&] { called = true; });
    EXPECT_TRUE(eventually([&] { return called.load(); }));
    EXPECT_TRUE(p.h.a.transport->sent(94).empty());
    p.ours->sendEOF();
    try {
        // Being empty does not exempt a send from the EOF check: it throws just as one with data
        // would.
        p.ours->sendChannelDataAndBlock({}, 0, 0, nullptr);
        FAIL() << "send after EOF";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Channel has been closed");
    }
}

TEST(ChannelDataTest, BlockedSenderResumesWhenTheReaderOpensTheWindow) {
    // b advertises 8 KiB; reading drives its adjustments, which let a's send go on.
    OpenPair p(8192, 4096, 4096);
    ASSERT_TRUE(p.open());
    // Eight times the window. The first 8192 bytes leave as two packets of 4096, then the window
    // is at 0 and the sender blocks until the reader makes room.
    const auto data = pattern(64 * 1024, 7);
    auto sender =
        std::async(std::launch::async, [&] { p.ours->sendData(data, 0, static_cast<std::int32_t>(data.size())); });
    ASSERT_TRUE(eventually([&] { return p.ours->getRemoteWindow()->getWindowSpace().longValue() == 0; }));
    EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    auto in = p.theirs->getInputStream();
    std::vector<std::uint8_t> got(data.size());
    std::size_t have = 0;
    while (have < got.size())
        have += in->read(got, static_cast<std::int32_t>(have), static_cast<std::int32_t>(got.size() - have));
    sender.get();
    EXPECT_EQ(got, data);
    // The rest could only get through because b sent window adjustments while its stream was being
    // read.
    EXPECT_FALSE(p.h.b.transport->sent(93).empty());
}

TEST(ChannelDataTest, WindowWaitTimesOutOnTheInjectedClock) {
    OpenPair p(8192, 4096, 4096);
    ASSERT_TRUE(p.open());
    platform::ManualClock clock;
    // The wait for window space is timed by this clock, so the test can run out the limit without
    // spending the time.
    p.ours->setClock(clock);
    // Twice the window of 8192, and nobody reads at b, so the sender is left waiting with 8192
    // bytes to go.
    const auto data = pattern(16384);
    auto sender =
        std::async(std::launch::async, [&] { p.ours->sendData(data, 0, static_cast<std::int32_t>(data.size())); });
    ASSERT_TRUE(eventually([&] { return p.ours->getRemoteWindow()->getWindowSpace().longValue() == 0; }));
    // The limit is the idle time-out plus 120 seconds, passed here by 1 ms. An idle time-out of 60
    // seconds would make the step 180001 ms.
    clock.advance(p.h.a.context.getIdleConnectionTimeoutSeconds() * 1000LL + 120001);
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    try {
        sender.get();
        FAIL() << "no time-out";
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()), "Timeout whilst waiting for window space on channel session id=" +
                                             std::to_string(p.ours->getLocalId()));
    }
}

// A send whose last message the transport dropped (the connection went) waits for it to be
// written; the channel's close ends that wait rather than the two-minute limit.
TEST(ChannelDataTest, CloseEndsTheWaitForDataMessagesThatAreNeverWritten) {
    OpenPair p(8 << 20, 32768, 1 << 16);
    ASSERT_TRUE(p.open());
    // Set before the send, so its messages are never written and the backlog never drains.
    p.h.a.transport->setState(SshTransport::DISCONNECTED);
    // More than the backlog: the sender waits for writes that never come.
    const auto data = pattern(static_cast<std::size_t>(ChannelNG::OUTGOING_BACKLOG_BYTES) * 2);
    auto sender =
        std::async(std::launch::async, [&] { p.ours->sendData(data, 0, static_cast<std::int32_t>(data.size())); });
    EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    const auto closedAt = std::chrono::steady_clock::now();
    p.ours->close();
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(5));
    // The bytes were not delivered, so the released sender must throw and not return as if the
    // send had worked.
    EXPECT_THROW(sender.get(), platform::IOException);
}

// A reader blocked on a channel's stream ends when the channel goes without closing: its
// destructor wakes the cache the stream still holds.
TEST(ChannelStreamTest, BlockedReadEndsWhenTheChannelIsDropped) {
    auto channel = std::make_shared<TracingChannel>();
    // The stream keeps the cache alive but not the channel. Were it to own the channel, the reset
    // below would not destroy it.
    auto in = channel->getInputStream();
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buf(10);
        return in->read(buf);
    });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Drops the only owner, since this channel was never handed to a connection; its destructor
    // runs here while the reader is blocked.
    channel.reset();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
}

TEST(ChannelDataTest, ExtendedDataChargesOnArrivalOrdinaryDataWhenRead) {
    // Window 1 MiB and floor 64 KiB: the 1500 bytes used here stay far above the floor, so no
    // adjustment gets into the sums.
    OpenPair p(1 << 20, 32768, 1 << 16);
    ASSERT_TRUE(p.open());
    const auto before = p.theirs->getLocalWindow().getWindowSpace().longValue();
    p.ours->sendData(pattern(1000), 0, 1000);
    ASSERT_TRUE(eventually([&] { return p.theirs->getCache()->remaining() == 1000; }));
    // The 1000 bytes have arrived but are unread, and so have not been taken from the window yet.
    EXPECT_EQ(p.theirs->getLocalWindow().getWindowSpace().longValue(), before);
    std::vector<std::uint8_t> buf(600);
    EXPECT_EQ(p.theirs->getInputStream()->read(buf), 600);
    // Only the 600 bytes read are charged; the other 400 stay in the cache uncharged.
    EXPECT_EQ(p.theirs->getLocalWindow().getWindowSpace().longValue(), before - 600);

    // Nobody reads these 500 bytes, yet they are charged at once: 600 + 500 gives the drop of
    // 1100.
    p.ours->sendExtendedData(pattern(500), 0, 500, 1);
    ASSERT_TRUE(p.h.a.transport->waitForSent(95));
    ASSERT_TRUE(eventually([&] { return p.theirs->getLocalWindow().getWindowSpace().longValue() == before - 1100; }));
    // Bytes 1 to 4 hold the recipient and 5 to 8 the data type code, high byte first, so index 8
    // is its lowest byte.
    EXPECT_EQ(p.h.a.transport->sent(95)[0][8], 1);  // data type code 1
}

TEST(ChannelDataTest, ReadingBelowTheFloorSendsOneAdjustmentBackToTheMaximum) {
    OpenPair p;  // b: window 65536, floor 16384
    ASSERT_TRUE(p.open());
    p.ours->sendData(pattern(60000), 0, 60000);
    auto in = p.theirs->getInputStream();
    // Waits for the whole amount so that a single read can take 50000 bytes. Several smaller reads
    // could cross the floor at another point and give another adjustment.
    ASSERT_TRUE(eventually([&] { return in->available() == 60000; }));
    std::vector<std::uint8_t> buf(50000);
    // Reading 50000 takes the window from 65536 to 15536, which is under the floor of 16384, so
    // one adjustment of 50000 restores it to 65536.
    EXPECT_EQ(in->read(buf), 50000);
    ASSERT_TRUE(p.h.b.transport->waitForSent(93));
    auto adjusts = p.h.b.transport->sent(93);
    ASSERT_EQ(adjusts.size(), 1u);
    common::util::ByteArrayReader r(adjusts[0]);
    r.read();
    EXPECT_EQ(r.readInt(), static_cast<std::uint32_t>(p.ours->getLocalId()));
    EXPECT_EQ(r.readInt(), 50000u);
    EXPECT_EQ(p.theirs->getLocalWindow().getWindowSpace().longValue(), 65536);
    // At the sender 60000 bytes were used and 50000 returned, leaving 55536. The 10000 still
    // unread in b's cache make up the difference.
    ASSERT_TRUE(
        eventually([&] { return p.ours->getRemoteWindow()->getWindowSpace().longValue() == 65536 - 60000 + 50000; }));
}

TEST(ChannelDataTest, AdjustmentPastTheLimitLeavesTheWindowAndTheConnection) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    const auto id = static_cast<std::uint32_t>(p.ours->getLocalId());
    // The expected result is that nothing changes, so the test needs the count of processed
    // messages to know when both adjustments have been handled.
    const auto before = p.h.a.transport->processedCount();
    // 65536 plus this amount goes past the largest window SSH allows, 2^32 - 1. The adjustment is
    // dropped whole, neither wrapped nor cut to fit, and the connection stays up.
    p.h.a.transport->inject(msg::windowAdjust(id, 0xFFFFFFFFu));
    p.h.a.transport->inject(msg::windowAdjust(id, 0));
    ASSERT_TRUE(p.h.a.transport->waitProcessed(before + 2));
    EXPECT_EQ(p.ours->getRemoteWindow()->getWindowSpace().longValue(), 65536);
    EXPECT_TRUE(p.h.a.transport->disconnectCalls().empty());
}

TEST(ChannelDataTest, MalformedOrExcessDataEndsTheConnection) {
    struct Case {
        const char* name;
        std::function<Bytes(std::uint32_t id)> message;
        std::string expected;
    };
    // The first three messages are wrong in themselves, by their length. The two "window" ones are
    // well formed and fail only because of what is already waiting in the cache.
    const std::vector<Case> cases = {
        {"empty", [](std::uint32_t id) { return msg::data(id, {}); },
         "2:Invalid channel data length 0 (available=0, maximum=32768)"},
        {"over packet", [](std::uint32_t id) { return msg::data(id, Bytes(32769)); },
         "2:Invalid channel data length 32769 (available=32769, maximum=32768)"},
        {"length past end",
         [](std::uint32_t id) {
             // Built by hand so that the length field can disagree with the content: it announces
             // 10 bytes and 4 follow.
             return msg::build(94, [&](auto& w) {
                 w.writeInt(id);
                 w.writeInt(10);
                 w.write(Bytes(4));
             });
         },
         "2:Invalid channel data length 10 (available=4, maximum=32768)"},
        {"over window", [](std::uint32_t id) { return msg::data(id, Bytes(30000)); },
         "2:Data length of 30000 bytes exceeded available window space of 5536 bytes."},
        {"extended over window", [](std::uint32_t id) { return msg::extendedData(id, 1, Bytes(30000)); },
         "2:Data length of 30000 bytes exceeded available window space of 5536 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenPair p;
        ASSERT_TRUE(p.open());
        const auto id = static_cast<std::uint32_t>(p.ours->getLocalId());
        // The case's name selects this setup, so a new or renamed case that needs a filled window
        // must have "window" in its name.
        if (std::string(c.name).find("window") != std::string::npos) {
            // 60000 of the 65536 we advertised are in the cache, unread.
            p.h.a.transport->inject(msg::data(id, Bytes(30000)));
            // Two messages of 30000 because one of 60000 would exceed the packet limit of 32768.
            // They leave 65536 - 60000 = 5536, the figure in the expected text.
            p.h.a.transport->inject(msg::data(id, Bytes(30000)));
        }
        p.h.a.transport->inject(c.message(id));
        ASSERT_TRUE(eventually([&] { return !p.h.a.transport->disconnectCalls().empty(); }));
        EXPECT_EQ(disconnectText(*p.h.a.transport), c.expected);
    }
}

TEST(ChannelDataTest, DataAfterThePeersEofEndsTheConnectionButCrossingOurCloseIsAccepted) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    const auto id = static_cast<std::uint32_t>(p.ours->getLocalId());
    // Keeps b's answering CLOSE away from a, which would otherwise finish the channel before the
    // messages below are injected.
    p.h.b.transport->setLinked(false);
    p.ours->close();
    // Our CLOSE is queued, the peer's not yet received: data and an adjustment still count.
    p.h.a.transport->inject(msg::data(id, pattern(10)));
    // The peer may have sent this before it saw our CLOSE, so it must still count: 65536 + 100.
    p.h.a.transport->inject(msg::windowAdjust(id, 100));
    ASSERT_TRUE(eventually([&] { return p.ours->getCache() && p.ours->getCache()->remaining() == 10; }));
    EXPECT_TRUE(eventually([&] { return p.ours->getRemoteWindow()->getWindowSpace().longValue() == 65536 + 100; }));
    // From here on the peer has promised no more data, so the next data message is an error that
    // ends the connection, although the same message was accepted before the EOF.
    p.h.a.transport->inject(msg::eof(id));
    p.h.a.transport->inject(msg::data(id, pattern(10)));
    ASSERT_TRUE(eventually([&] { return !p.h.a.transport->disconnectCalls().empty(); }));
    EXPECT_EQ(disconnectText(*p.h.a.transport),
              "2:Channel data received before channel open for id " + std::to_string(id));
}

TEST(ChannelDataTest, UnreadStderrNeverHoldsBackStdout) {
    // Four windows of standard error nobody reads, interleaved with standard output.
    OpenPair p(65536, 32768, 16384);
    ASSERT_TRUE(p.open());
    // Eight pieces of 32768 bytes, each sent after 32768 bytes of standard error, so 262144 bytes
    // of that go by unread. Extended data is charged on arrival; unless that space were given back
    // without a reader, the window would run out and the writer would stop.
    const auto out = pattern(256 * 1024, 3);
    const auto err = pattern(32768, 4);
    auto writer = std::async(std::launch::async, [&] {
        for (std::size_t off = 0; off < out.size(); off += 32768) {
            p.ours->sendExtendedData(err, 0, static_cast<std::int32_t>(err.size()), 1);
            p.ours->sendData(out, static_cast<std::int32_t>(off), 32768);
        }
        // Without the EOF the reader below would wait for more and never return.
        p.ours->sendEOF();
    });
    auto reader = std::async(std::launch::async, [&] { return readAll(*p.theirs->getInputStream()); });
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reader.get(), out);
    writer.get();
    EXPECT_TRUE(p.h.b.transport->disconnectCalls().empty());
}

// ---- Streams

TEST(ChannelStreamTest, ReadDeliversCachedBytesBeforeEndOfStream) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    auto out = p.ours->getOutputStream();
    // Repeated calls give the same stream, as they do for the input stream further down, so its
    // closed state is shared by all who ask for it.
    ASSERT_EQ(out, p.ours->getOutputStream());
    const std::vector<std::uint8_t> bytes = {0xFF, 1, 2, 3};
    out->write(bytes);
    // Closing the stream sends the channel's EOF; the second close must not send another.
    out->close();
    out->close();
    ASSERT_TRUE(p.h.a.transport->waitForSent(96));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p.h.a.transport->sent(96).size(), 1u);
    auto in = p.theirs->getInputStream();
    EXPECT_EQ(in, p.theirs->getInputStream());
    EXPECT_EQ(in->read(), 255);  // 0xFF is a byte, not the end
    // Makes sure the end is already known when the next read runs, which must still hand out the 3
    // cached bytes before reporting -1.
    ASSERT_TRUE(eventually([&] { return p.theirs->isRemoteEOFDelivered(); }));
    std::vector<std::uint8_t> rest(10);
    EXPECT_EQ(in->read(rest), 3);
    EXPECT_EQ(in->read(rest), -1);
    try {
        out->write(bytes);
        FAIL() << "write after close";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Channel has been closed");
    }
}

TEST(ChannelStreamTest, PeersEofNeverCutsOffDataStillBeingDelivered) {
    // The EOF is flagged when it arrives, while the data ahead of it may still wait in the
    // connection's incoming-data queue; a reader must not take the flag for the end.
    class GatedChannel : public TracingChannel {
    public:
        std::atomic<bool> gateOpen{false};
        // Sends the data through the queue instead of handling it where messages are received. The
        // wait below then holds up only the delivery, and the EOF behind the data can still be
        // flagged.
        bool deliversInPlace() const override { return false; }
        void onChannelData(std::span<const std::uint8_t> data) override {
            // Holds the bytes back, neither cached nor lost, until the test opens the gate.
            while (!gateOpen.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            TracingChannel::onChannelData(data);
        }
    };
    auto gated = std::make_shared<GatedChannel>();
    OpenPair p(65536, 32768, 16384, gated);
    ASSERT_TRUE(p.open());
    const auto id = static_cast<std::uint32_t>(gated->getLocalId());
    const auto bytes = pattern(100, 5);
    p.h.a.transport->inject(msg::data(id, bytes));
    p.h.a.transport->inject(msg::eof(id));
    ASSERT_TRUE(eventually([&] { return gated->isRemoteEOF(); }));
    auto reader = std::async(std::launch::async, [&] { return readAll(*gated->getInputStream()); });
    // The EOF is flagged and the cache is empty, yet the read must go on waiting because 100 bytes
    // are still on their way.
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gated->gateOpen = true;
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), bytes);
}

TEST(ChannelStreamTest, ClosedInputStreamDrainsThenEnds) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    p.ours->sendData(pattern(5), 0, 5);
    auto in = p.theirs->getInputStream();
    ASSERT_TRUE(eventually([&] { return in->available() == 5; }));
    // Closing ends available() at once but does not discard what has arrived: the 5 bytes can
    // still be read, and only then does the stream end.
    in->close();
    try {
        in->available();
        FAIL() << "available after close";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Stream closed.");
    }
    std::vector<std::uint8_t> buf(10);
    EXPECT_EQ(in->read(buf), 5);
    EXPECT_EQ(in->read(buf), -1);
}

TEST(ChannelStreamTest, BlockedReadEndsWhenTheChannelCloses) {
    OpenPair p;
    ASSERT_TRUE(p.open());
    auto in = p.theirs->getInputStream();
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buf(10);
        return in->read(buf);
    });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    // Closes without sending an EOF first, so it is the close itself that must wake the reader.
    p.ours->close();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
}

TEST(ChannelStreamTest, OutputStreamTypeChoosesTheMessage) {
    struct Case {
        std::int32_t type;
        std::uint8_t number;
    };
    OpenPair p;
    ASSERT_TRUE(p.open());
    // Types -1 and 0 both mean ordinary data; 1 is sent as extended data.
    for (const Case& c : {Case{-1, 94}, Case{0, 94}, Case{1, 95}}) {
        SCOPED_TRACE(c.type);
        ChannelOutputStream stream(p.ours, c.type);
        // Counted anew in each pass, because the first two cases add to the same message number.
        const auto before = p.h.a.transport->sent(c.number).size();
        // A single byte must go out as a message of its own, without a flush or a close to push
        // it.
        stream.write(0x41);
        EXPECT_TRUE(eventually([&] { return p.h.a.transport->sent(c.number).size() == before + 1; }));
    }
}

TEST(ChannelStreamTest, AutoConsumeChannelHasNoInputStream) {
    class NoCache : public TracingChannel {
    public:
        // Having no cache is what makes a channel consume its input by itself; there is then
        // nothing for a stream to read from.
        std::shared_ptr<CachingDataWindow> createCache(std::int32_t) override { return nullptr; }
    };
    auto channel = std::make_shared<NoCache>();
    try {
        channel->getInputStream();
        FAIL() << "stream without cache";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(),
                     "Channel is configured to auto consume input, therefore, ChannelInputStream is not available");
    }
}

// ---- Volume

std::string sha256(const std::vector<std::uint8_t>& data) {
    // Returns the raw digest and not hex text, built with its length because it may contain zero
    // bytes. Comparing digests keeps a mismatch from printing whole 64 MiB buffers.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

TEST(ChannelVolumeTest, SixtyFourMebibytesEachWayArriveIntact) {
    constexpr std::size_t total = 64u << 20;
    // Both directions get a window of 1024000, so 67108864 bytes need it refilled more than 64
    // times each way. The sizes of our own channel limit what b may send.
    OpenPair p(1024000, 32768, 131072, std::make_shared<TracingChannel>("session", 32768, 1024000, 131072));
    ASSERT_TRUE(p.open());
    const auto aData = pattern(total, 11);
    const auto bData = pattern(total, 12);
    auto send = [](std::shared_ptr<TracingChannel> ch, const std::vector<std::uint8_t>& data) {
        auto out = ch->getOutputStream();
        // Writes of 100000 do not line up with the packets: each is cut into three of 32768 and a
        // rest of 1696. After 671 full writes the last one carries 8864 bytes.
        for (std::size_t off = 0; off < data.size(); off += 100000) {
            const auto n = static_cast<std::int32_t>(std::min<std::size_t>(100000, data.size() - off));
            out->write(data, static_cast<std::int32_t>(off), n);
        }
        // Sends the EOF that lets readAll end on the other side.
        out->close();
    };
    // std::async copies its arguments, so std::cref is used to spare a copy of 64 MiB; both
    // buffers outlive the senders.
    auto aSend = std::async(std::launch::async, send, p.ours, std::cref(aData));
    auto bSend = std::async(std::launch::async, send, p.theirs, std::cref(bData));
    // The readers must run alongside the senders: with nobody reading, each sender would stop once
    // the window was used up.
    auto aRead = std::async(std::launch::async, [&] { return readAll(*p.ours->getInputStream()); });
    auto bRead = std::async(std::launch::async, [&] { return readAll(*p.theirs->getInputStream()); });
    ASSERT_EQ(bRead.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    ASSERT_EQ(aRead.wait_for(std::chrono::seconds(240)), std::future_status::ready);
    aSend.get();
    bSend.get();
    const auto atB = bRead.get();
    const auto atA = aRead.get();
    EXPECT_EQ(atB.size(), total);
    EXPECT_EQ(atA.size(), total);
    EXPECT_EQ(sha256(atB), sha256(aData));
    EXPECT_EQ(sha256(atA), sha256(bData));
    EXPECT_TRUE(p.h.a.transport->disconnectCalls().empty());
    EXPECT_TRUE(p.h.b.transport->disconnectCalls().empty());
}

}  // namespace
}  // namespace brenlow::ssh::test
