#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/util/ExpiringConcurrentHashMap.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace common::util {
namespace {

constexpr std::int64_t PERIOD = 1000;

class ExpiringConcurrentHashMapTest : public ::testing::Test {
protected:
    platform::ManualClock clock_{5'000'000};
    ExpiringConcurrentHashMap<std::string, int> map_{PERIOD, clock_};
};

TEST_F(ExpiringConcurrentHashMapTest, StoresAndReplaces) {
    EXPECT_EQ(map_.expiryConfiguration().expiryPeriodMillis, PERIOD);
    EXPECT_EQ(map_.put("a", 1), std::nullopt);
    EXPECT_EQ(map_.put("a", 2), 1);
    EXPECT_EQ(map_.get("a"), 2);
    EXPECT_EQ(map_.get("b"), std::nullopt);
    EXPECT_EQ(map_.putIfAbsent("a", 3), 2);
    EXPECT_EQ(map_.putIfAbsent("b", 4), std::nullopt);
    EXPECT_EQ(map_.get("b"), 4);
    map_.putAll(std::map<std::string, int>{{"c", 5}, {"a", 6}});
    EXPECT_EQ(map_.get("a"), 6);
    EXPECT_EQ(map_.size(), 3u);
    EXPECT_TRUE(map_.containsKey("c"));
    EXPECT_EQ(map_.remove("c"), 5);
    EXPECT_EQ(map_.remove("c"), std::nullopt);
    EXPECT_EQ(map_.snapshot().size(), 2u);
    map_.clear();
    EXPECT_TRUE(map_.isEmpty());
}

TEST_F(ExpiringConcurrentHashMapTest, EntriesLapseOnEveryPurgingOperation) {
    // Each purging operation on its own removes an entry once its period has passed.
    using Operation = void (*)(ExpiringConcurrentHashMap<std::string, int>&);
    const std::pair<const char*, Operation> operations[] = {
        {"get", [](auto& m) { m.get("other"); }},
        {"put", [](auto& m) { m.put("other", 0); }},
        {"putIfAbsent", [](auto& m) { m.putIfAbsent("other", 0); }},
        {"putAll",
         [](auto& m) {
             m.putAll(std::vector<std::pair<std::string, int>>{{"other", 0}});
         }},
    };
    for (const auto& [name, operation] : operations) {
        map_.clear();
        map_.put("key", 1);
        clock_.advance(PERIOD);
        operation(map_);
        EXPECT_TRUE(map_.containsKey("key")) << name << ": still inside the period";
        clock_.advance(1);
        operation(map_);
        EXPECT_FALSE(map_.containsKey("key")) << name;
        // The stored time goes with the entry: "other" was first stored before the wait.
        clock_.advance(PERIOD + 1);
    }
}

TEST_F(ExpiringConcurrentHashMapTest, StoringAgainKeepsTheFirstTime) {
    map_.put("key", 1);
    clock_.advance(600);
    map_.put("key", 2);
    EXPECT_EQ(map_.putIfAbsent("key", 3), 2);
    map_.putAll(std::map<std::string, int>{{"key", 4}});
    clock_.advance(401);
    EXPECT_EQ(map_.get("key"), std::nullopt);
    // After expiry the key starts a new life.
    EXPECT_EQ(map_.putIfAbsent("key", 5), std::nullopt);
    clock_.advance(PERIOD);
    EXPECT_EQ(map_.get("key"), 5);
}

TEST_F(ExpiringConcurrentHashMapTest, RemovingForgetsTheFirstTime) {
    map_.put("key", 1);
    clock_.advance(900);
    map_.remove("key");
    map_.put("key", 2);
    clock_.advance(900);
    EXPECT_EQ(map_.get("key"), 2);
}

TEST_F(ExpiringConcurrentHashMapTest, PutIfAbsentStoresOnceUnderContention) {
    constexpr int THREADS = 8;
    constexpr int KEYS = 200;
    std::atomic<int> stored{0};
    std::vector<std::unique_ptr<platform::Thread>> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.push_back(std::make_unique<platform::Thread>("putIfAbsent-" + std::to_string(t), [&, t] {
            for (int k = 0; k < KEYS; ++k)
                if (!map_.putIfAbsent(std::string("k").append(std::to_string(k)), t)) ++stored;
        }));
    }
    for (auto& thread : threads)
        thread->start();
    for (auto& thread : threads)
        thread->join();
    EXPECT_EQ(stored.load(), KEYS);
    EXPECT_EQ(map_.size(), static_cast<std::size_t>(KEYS));
}

}  // namespace
}  // namespace common::util
