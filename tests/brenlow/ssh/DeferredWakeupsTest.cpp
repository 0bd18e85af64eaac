#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "brenlow/ssh/CachingDataWindow.h"
#include "brenlow/ssh/DeferredWakeups.h"

namespace brenlow::ssh {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A reader blocked on an empty cache and its result.
std::future<Bytes> blockedReader(const std::shared_ptr<CachingDataWindow>& cache) {
    return std::async(std::launch::async, [cache] {
        Bytes out(16);
        out.resize(static_cast<std::size_t>(cache->get(out, 0, 16)));
        return out;
    });
}

TEST(DeferredWakeupsTest, AQuietPutWakesItsReaderWhenTheOutermostRunEnds) {
    auto cache = std::make_shared<CachingDataWindow>(1024, nullptr);
    // No slices: a reader that wakes before the scope ends was woken by the put itself.
    cache->setWaitSlice(60'000);
    auto reader = blockedReader(cache);
    std::this_thread::sleep_for(50ms);                                                     // let it block
    DeferredWakeups::begin();                                                              // outer run
    DeferredWakeups::begin();                                                              // inner run
    const bool deferred = DeferredWakeups::defer(cache) && DeferredWakeups::defer(cache);  // once per cache
    cache->putQuietly(Bytes{1, 2, 3});
    DeferredWakeups::end();
    const auto early = reader.wait_for(200ms);
    DeferredWakeups::end();
    ASSERT_TRUE(deferred);
    EXPECT_EQ(early, std::future_status::timeout) << "woken before the outer run ended";
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), (Bytes{1, 2, 3}));
}

TEST(DeferredWakeupsTest, WithoutARunNothingIsDeferredAndARunKeepsItsCachesAlive) {
    auto cache = std::make_shared<CachingDataWindow>(1024, nullptr);
    EXPECT_FALSE(DeferredWakeups::defer(cache));
    std::weak_ptr<CachingDataWindow> weak = cache;
    DeferredWakeups::begin();
    const bool deferred = DeferredWakeups::defer(cache);
    cache.reset();  // the channel let go of it meanwhile
    const bool alive = !weak.expired();
    DeferredWakeups::end();
    EXPECT_TRUE(deferred);
    EXPECT_TRUE(alive);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace brenlow::ssh
