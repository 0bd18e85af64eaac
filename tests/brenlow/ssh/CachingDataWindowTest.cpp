/*
 * Drives a bounded byte cache through puts that wait when it is full and gets that wait when it is
 * empty, with the writer on a second thread where one side must block. Time comes from short real
 * wait slices or from a hand-moved clock, so a limit can be tested without sitting through it.
 * Where an owner is attached, reads charge its window while puts are only checked against it, and
 * that link is tested apart from the cache's own capacity. The last part works through a subclass
 * that fills and drains the array in place under one held lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "brenlow/ssh/CachingDataWindow.h"
#include "brenlow/ssh/ChannelDataWindow.h"
#include "platform/Thread.h"

namespace brenlow::ssh {
namespace {

using common::util::ByteBuffer;
using common::util::UnsignedInteger32;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Values wrap after 255, so a long run repeats every 256 bytes; iota(5, 20) gives 20 to 24.
Bytes iota(std::size_t n, std::uint8_t first = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// Makes a single get and trims the result to the count it returned, so it may hold fewer than
// `length` bytes. On an open, empty cache it blocks.
Bytes getAll(CachingDataWindow& cache, std::int32_t length) {
    Bytes out(static_cast<std::size_t>(length));
    out.resize(static_cast<std::size_t>(cache.get(out, 0, length)));
    return out;
}

// The channel side of the cache: its local window, charged by reads.
class WindowOwner : public CachingDataWindow::Owner {
public:
    // Space and maximum start equal and the minimum is 0, so a test has exactly `space` bytes to
    // spend until it adjusts the window itself.
    explicit WindowOwner(std::int64_t space)
        : window(UnsignedInteger32(space), UnsignedInteger32(space), UnsignedInteger32(0), 32768) {}
    void consumeWindowSpace(std::int32_t count) override {
        // Counted before the refusal and before consume can throw, so `charged` is what the cache
        // asked for, not what the window granted.
        charged += count;
        if (refuse) throw platform::IOException("refused");
        window.consume(count);
    }
    UnsignedInteger32 getLocalWindowSpace() const override { return window.getWindowSpace(); }

    ChannelDataWindow window;
    std::int64_t charged = 0;
    bool refuse = false;
};

// Waits until `f` is ready or 5 s pass; a put or get that should stay blocked is checked with a
// short wait_for instead.
template <typename T>
bool finishes(std::future<T>& f) {
    // Only waits; the caller still has to call get() on the future to see the result or have the
    // task's exception rethrown.
    return f.wait_for(5s) == std::future_status::ready;
}

TEST(CachingDataWindowTest, PutAndGetKeepOrderAcrossCompaction) {
    CachingDataWindow cache(8, nullptr);
    cache.put(Bytes{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(getAll(cache, 4), (Bytes{1, 2, 3, 4}));
    // 2 unread at the back: 6 more only fit once the unread bytes move to the front.
    cache.put(Bytes{7, 8, 9, 10, 11, 12});
    // 2 unread plus 6 new fill the capacity of 8 exactly, so this put never has to wait.
    EXPECT_EQ(cache.remaining(), 8);
    // Asking for 100 returns the 8 that are there; a get waits only while there is nothing at all
    // to hand over.
    EXPECT_EQ(getAll(cache, 100), (Bytes{5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_FALSE(cache.hasRemaining());

    ByteBuffer in(10);
    in.put(iota(5, 20));
    in.flip();
    cache.put(in);
    // Putting from a buffer advances its position by what was taken, here all 5 up to the limit.
    EXPECT_EQ(in.position(), 5u);
    EXPECT_EQ(in.limit(), 5u);
    ByteBuffer out(3);
    // The buffer's free room bounds the read: 3 of the 5 bytes go out, and 23 and 24 stay for the
    // next get.
    EXPECT_EQ(cache.get(out), 3);
    EXPECT_EQ(out.position(), 3u);
    EXPECT_EQ(Bytes(out.array().begin(), out.array().end()), (Bytes{20, 21, 22}));
    Bytes dest(6, 0xee);
    // Offset 2, length 4, but only 2 bytes are unread: they land at indexes 2 and 3 and the rest
    // of the array keeps its 0xee.
    EXPECT_EQ(cache.get(dest, 2, 4), 2);
    EXPECT_EQ(dest, (Bytes{0xee, 0xee, 23, 24, 0xee, 0xee}));
    // 3 + 4 runs past the 6 bytes of `dest`. The cache is empty and open here, so the range has to
    // be checked before any wait or this call would block.
    EXPECT_THROW(cache.get(dest, 3, 4), platform::IndexOutOfBoundsException);
    EXPECT_THROW(cache.get(dest, -1, 1), platform::IndexOutOfBoundsException);
}

// The array follows what waits unread, not the window: a 16 MiB window whose reader keeps up
// holds a small array, and one whose reader lags by 1 MiB about twice that, with every byte kept.
TEST(CachingDataWindowTest, ArrayFollowsTheBacklogNotTheWindow) {
    constexpr std::int32_t window = 16 * 1024 * 1024;
    // 100 chunks come to 4,096,000 bytes, less than the window, so no put in this single-threaded
    // loop can block.
    constexpr std::size_t chunkBytes = 40 * 1024;
    struct Case {
        const char* name;
        std::size_t backlog;  // what the reader leaves unread before it catches up
        std::size_t mostAllocated;
    };
    for (const Case& c :
         {Case{"reader keeps up", 0, 128 * 1024}, Case{"reader lags 1 MiB", 1024 * 1024, 4 * 1024 * 1024}}) {
        CachingDataWindow cache(window, nullptr);
        const Bytes chunk = iota(chunkBytes);
        Bytes out(512 * 1024);
        std::size_t unread = 0;
        std::size_t received = 0;
        bool intact = true;
        std::size_t most = 0;
        for (int i = 0; i < 100; ++i) {
            cache.put(chunk);
            unread += chunk.size();
            // Sampled right after the put, when the backlog of this round is at its largest.
            most = std::max(most, cache.allocatedBytes());
            // With a 1 MiB backlog the 26th chunk brings unread to 1,064,960, over 1,048,576; one
            // read of 524,288 then leaves 540,672 and the loop stops.
            while (unread > c.backlog) {
                // Never asks for more than is unread, so the get has no reason to wait.
                const auto n = static_cast<std::size_t>(
                    cache.get(out, 0, static_cast<std::int32_t>(std::min(unread, out.size()))));
                // The stream is the same chunk over and over, so the byte at stream position p
                // must equal chunk[p % chunkBytes].
                for (std::size_t k = 0; k < n; ++k)
                    intact = intact && out[k] == chunk[(received + k) % chunkBytes];
                received += n;
                unread -= n;
            }
        }
        EXPECT_LE(most, c.mostAllocated) << c.name;
        EXPECT_TRUE(intact) << c.name;
    }
}

TEST(CachingDataWindowTest, FullCacheMakesPutWaitForReader) {
    CachingDataWindow cache(8, nullptr);
    cache.setWaitSlice(10);
    const Bytes data = iota(20);
    auto put = std::async(std::launch::async, [&] { cache.put(data); });
    EXPECT_EQ(put.wait_for(100ms), std::future_status::timeout);
    // The blocked put has already stored the first 8 of its 20 bytes; it does not wait for room
    // for all of them.
    EXPECT_EQ(cache.remaining(), 8);

    Bytes received;
    // Each read of up to 3 bytes makes room for the writer. Stopping at 20 matters, since one more
    // get would wait for data that never comes.
    while (received.size() < data.size()) {
        const auto chunk = getAll(cache, 3);
        received.insert(received.end(), chunk.begin(), chunk.end());
    }
    ASSERT_TRUE(finishes(put));
    put.get();
    EXPECT_EQ(received, data);
}

TEST(CachingDataWindowTest, ConcurrentStreamArrivesIntact) {
    CachingDataWindow cache(1000, nullptr);
    cache.setWaitSlice(5);
    // Fixed seeds give the same data and the same piece sizes on every run; only the thread timing
    // varies.
    std::mt19937 rng(7);
    Bytes data(300000);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    auto writer = std::async(std::launch::async, [&] {
        std::mt19937 sizes(11);
        for (std::size_t at = 0; at < data.size();) {
            // Pieces reach 2500 bytes against a capacity of 1000, so many puts have to go in over
            // several rounds of waiting.
            const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + sizes() % 2500);
            cache.put(std::span(data).subspan(at, n));
            at += n;
        }
    });
    Bytes received;
    std::mt19937 sizes(13);
    while (received.size() < data.size()) {
        // Reads of up to 1700 bytes can also exceed the capacity, so short counts are normal here
        // and the loop counts what arrived.
        const auto chunk = getAll(cache, static_cast<std::int32_t>(1 + sizes() % 1700));
        received.insert(received.end(), chunk.begin(), chunk.end());
    }
    ASSERT_TRUE(finishes(writer));
    writer.get();
    EXPECT_EQ(received, data);
}

TEST(CachingDataWindowTest, FullCachePutFailsOnceItsWholeLimitHasPassed) {
    platform::ManualClock clock;
    CachingDataWindow cache(8, nullptr, clock);
    cache.setWaitSlice(5);
    cache.put(iota(8));
    ByteBuffer data(11);
    data.put(iota(11, 100));
    data.flip();
    auto put = std::async(std::launch::async, [&] { cache.put(data); });
    // Gives the putter time to begin its wait while the clock still stands at 0.
    std::this_thread::sleep_for(50ms);
    // One millisecond short of the 30,000 the cache waits by default, so the put must still be
    // blocked.
    clock.advance(29999);
    EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout);
    // One more millisecond is enough unless the putter started late; keep moving the clock so a
    // slow start cannot hang the test.
    for (int i = 0; i < 500 && put.wait_for(10ms) != std::future_status::ready; ++i)
        clock.advance(i == 0 ? 1 : 1000);
    ASSERT_TRUE(finishes(put));
    try {
        put.get();
        FAIL() << "put did not time out";
    } catch (const platform::IllegalStateException& e) {
        // The 8 is the number of unread bytes, as remaining() reports it, not free room, of which
        // there is none.
        EXPECT_STREQ(e.what(), "Timeout trying to put 11 bytes into cache with 8 remaining");
    }
    EXPECT_EQ(data.position(), 0u);

    // Partial progress: what went in stays in and the caller's buffer says how far it got.
    EXPECT_EQ(getAll(cache, 3), iota(3));
    // With no time to wait, a put still stores what fits and fails only when it would have to
    // block: 3 bytes were freed, so 100, 101 and 102 go in before the throw.
    cache.setPutTimeout(0);
    EXPECT_THROW(cache.put(data), platform::IllegalStateException);
    EXPECT_EQ(data.position(), 3u);
    EXPECT_EQ(getAll(cache, 8), (Bytes{3, 4, 5, 6, 7, 100, 101, 102}));
}

TEST(CachingDataWindowTest, ShortRealSlicesAddUpToTheLimit) {
    CachingDataWindow cache(4, nullptr);
    // One slice is far shorter than the limit, so about eight waits of 20 ms must be added up to
    // reach 150 ms.
    cache.setWaitSlice(20);
    cache.setPutTimeout(150);
    cache.put(iota(4));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(cache.put(iota(1)), platform::IllegalStateException);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 10 ms for timer rounding; the upper one tells the 150 ms limit from
    // the much longer default.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 3s);
}

TEST(CachingDataWindowTest, InterruptedPutFails) {
    CachingDataWindow cache(2, nullptr);
    cache.setWaitSlice(10);
    cache.put(iota(2));
    // Carries the exception from the putter to the test thread. It is read only after join, which
    // makes the plain variable visible without a lock.
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    platform::Thread putter("cache-putter", [&] {
        try {
            cache.put(iota(1));
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    putter.start();
    // Lets the putter reach its wait on the full cache before it is interrupted.
    std::this_thread::sleep_for(30ms);
    putter.interrupt();
    putter.join();
    ASSERT_TRUE(done);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Interrupted during cache put wait");
    }
}

TEST(CachingDataWindowTest, CloseDeliversWhatIsLeftThenEndOfStream) {
    CachingDataWindow cache(8, nullptr);
    cache.put(Bytes{});  // nothing to put on an open cache either
    cache.put(Bytes{1, 2, 3});
    cache.close();
    cache.close();
    // Closed for writing but still open for reading: isOpen stays true until the 3 unread bytes
    // are gone.
    EXPECT_TRUE(cache.isOpen());
    EXPECT_THROW(cache.put(Bytes{4}), platform::EOFException);
    cache.put(Bytes{});  // empty data returns before the closed check
    EXPECT_EQ(getAll(cache, 2), (Bytes{1, 2}));
    // One byte is left, so a request for 2 comes back short instead of waiting or failing.
    EXPECT_EQ(getAll(cache, 2), (Bytes{3}));
    EXPECT_FALSE(cache.isOpen());
    EXPECT_EQ(cache.remaining(), 0);
    EXPECT_THROW(getAll(cache, 1), platform::EOFException);
    EXPECT_THROW(cache.verifyOpen(), platform::EOFException);

    // With nothing unread, close ends the cache at once; there is no draining stage.
    CachingDataWindow empty(8, nullptr);
    empty.close();
    EXPECT_EQ(empty.remaining(), 0);
    EXPECT_FALSE(empty.isOpen());
    EXPECT_THROW(getAll(empty, 1), platform::EOFException);
}

TEST(CachingDataWindowTest, CloseReleasesBlockedReaderAndWriter) {
    CachingDataWindow reading(8, nullptr);
    reading.setWaitSlice(10);
    auto get = std::async(std::launch::async, [&] { return getAll(reading, 4); });
    EXPECT_EQ(get.wait_for(50ms), std::future_status::timeout);
    reading.close();
    ASSERT_TRUE(finishes(get));
    // A get that was already waiting returns 0 bytes, whereas one started after the close throws
    // EOFException.
    EXPECT_TRUE(get.get().empty());  // closed empty while waiting

    CachingDataWindow writing(2, nullptr);
    writing.setWaitSlice(10);
    writing.put(iota(2));
    auto put = std::async(std::launch::async, [&] { writing.put(iota(3)); });
    EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout);
    writing.close();
    ASSERT_TRUE(finishes(put));
    EXPECT_THROW(put.get(), platform::EOFException);
    // The released writer added none of its 3 bytes, and the 2 stored earlier can still be read.
    EXPECT_EQ(getAll(writing, 8), iota(2));
}

TEST(CachingDataWindowTest, ReadsChargeTheOwnersWindow) {
    WindowOwner owner(10);
    CachingDataWindow cache(10, &owner);
    cache.put(iota(6));
    EXPECT_EQ(owner.window.getWindowSpace().longValue(), 10);  // arrival charges nothing
    EXPECT_EQ(getAll(cache, 4), iota(4));
    EXPECT_EQ(owner.window.getWindowSpace().longValue(), 6);
    EXPECT_EQ(owner.charged, 4);

    owner.refuse = true;
    // 2 bytes are unread; one is removed and then the owner's exception passes through get, so the
    // charge comes after the removal.
    EXPECT_THROW(getAll(cache, 1), platform::IOException);
    EXPECT_EQ(cache.remaining(), 1);  // the byte was taken before the refusal
}

TEST(CachingDataWindowTest, PeerOverrunningTheWindowIsDetected) {
    WindowOwner owner(10);
    CachingDataWindow cache(64, &owner);  // room to spare: only the window may stop the peer
    cache.put(iota(6));
    // Unread bytes count against the window because they are not charged yet: 6 + 5 = 11 exceeds
    // 10, while 6 + 4 below just fits.
    EXPECT_THROW(cache.put(iota(5)), ChannelWindowOverrunException);
    EXPECT_EQ(cache.remaining(), 6);  // nothing of the offending data was kept
    cache.put(iota(4));

    // Reading all 10 charges the owner down to 0, so only an adjust lets the peer send again.
    EXPECT_EQ(getAll(cache, 10).size(), 10u);
    EXPECT_THROW(cache.put(iota(1)), ChannelWindowOverrunException);  // window spent, none adjusted
    owner.window.adjust(UnsignedInteger32(3));
    cache.put(iota(3));
    EXPECT_THROW(cache.put(iota(1)), ChannelWindowOverrunException);

    // A held guard serves compound readers; someone else's guard does not.
    auto held = cache.lock();
    EXPECT_EQ(cache.remaining(held), 3);
    EXPECT_TRUE(cache.isOpen(held));
    Bytes out(3);
    EXPECT_EQ(cache.get(held, out, 0, 3), 3);
    CachingDataWindow other(1, nullptr);
    // The guard is tied to the cache that gave it, so passing it to another one is refused rather
    // than taken as a lock.
    EXPECT_THROW(other.remaining(held), platform::IllegalStateException);
}

// A subclass moving bytes in place, as a socket-backed cache does.
class InPlaceCache : public CachingDataWindow {
public:
    using CachingDataWindow::CachingDataWindow;
    std::size_t fill(std::span<const std::uint8_t> from) {
        // Held from freeSpace to commitPut, so no other thread can move or fill the array while
        // the span into it is in use.
        auto held = lock();
        const auto room = freeSpace(held);
        // Takes what fits and never waits; the caller learns from the return value how much was
        // stored.
        const std::size_t n = std::min(room.size(), from.size());
        std::copy_n(from.begin(), n, room.begin());
        commitPut(held, n);
        return n;
    }
    Bytes drain(std::size_t most) {
        auto held = lock();
        const auto unread = unreadBytes(held);
        // Copies the bytes out before commitGet gives up their place in the array.
        Bytes out(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(std::min(most, unread.size())));
        commitGet(held, out.size());
        return out;
    }
    void overCommit() {
        auto held = lock();
        // One byte more than the free span must be refused, or the cache would count a byte nobody
        // wrote.
        commitPut(held, freeSpace(held).size() + 1);
    }
};

TEST(CachingDataWindowTest, SubclassMovesBytesInPlace) {
    WindowOwner owner(100);
    InPlaceCache cache(8, &owner);
    EXPECT_EQ(cache.fill(iota(6)), 6u);
    EXPECT_EQ(cache.drain(4), iota(4));
    EXPECT_EQ(owner.charged, 4);
    EXPECT_EQ(cache.fill(iota(10, 50)), 6u);  // compacted: the 2 unread moved to the front
    EXPECT_EQ(cache.drain(100), (Bytes{4, 5, 50, 51, 52, 53, 54, 55}));
    // Committing a get charges the owner just as get does: 4 from the first drain and 8 from the
    // second.
    EXPECT_EQ(owner.charged, 12);
    EXPECT_THROW(cache.overCommit(), platform::IndexOutOfBoundsException);
    cache.close();
    // After close the free span is empty, so an in-place writer stores nothing and sees no
    // exception.
    EXPECT_EQ(cache.fill(iota(1)), 0u);
}

}  // namespace
}  // namespace brenlow::ssh
