#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/ssh/IdleStateListener.h"
#include "common/ssh/IdleStateManager.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace common::ssh {
namespace {

class RecordingListener : public IdleStateListener {
public:
    explicit RecordingListener(std::function<bool()> onIdle = [] { return false; }) : onIdle_(std::move(onIdle)) {}
    bool idle() override {
        ++calls;
        return onIdle_();
    }
    int calls = 0;

private:
    std::function<bool()> onIdle_;
};

// Service period 2 s and 3 idle periods: a listener is idle after 6 s without activity.
class IdleStateManagerTest : public ::testing::Test {
protected:
    platform::ManualClock clock_;
    IdleStateManager manager_{2, 3, clock_};
};

TEST_F(IdleStateManagerTest, ListenerIsCalledOnlyOnceTheWholeIdleTimeHasPassed) {
    auto listener = std::make_shared<RecordingListener>();
    manager_.registerListener(listener);
    clock_.advance(5999);  // 5.999 s truncates to 5 whole seconds
    manager_.service();
    EXPECT_EQ(listener->calls, 0);
    clock_.advance(1);
    manager_.service();
    EXPECT_EQ(listener->calls, 1);
}

TEST_F(IdleStateManagerTest, ActivityRestartsTheIdleTime) {
    auto listener = std::make_shared<RecordingListener>();
    manager_.registerListener(listener);
    clock_.advance(4000);
    manager_.reset(*listener);
    clock_.advance(5000);
    manager_.service();
    EXPECT_EQ(listener->calls, 0);
    // Registering again counts as activity too.
    manager_.registerListener(listener);
    clock_.advance(5999);
    manager_.service();
    EXPECT_EQ(listener->calls, 0);
    clock_.advance(1);
    manager_.service();
    EXPECT_EQ(listener->calls, 1);
}

TEST_F(IdleStateManagerTest, ResetOfAnUnregisteredListenerDoesNotRegisterIt) {
    auto listener = std::make_shared<RecordingListener>();
    manager_.reset(*listener);
    clock_.advance(60'000);
    manager_.service();
    EXPECT_EQ(listener->calls, 0);
}

TEST_F(IdleStateManagerTest, TrueLeavesTheRegistryAndFalseIsCalledAgainInRegistrationOrder) {
    std::vector<int> order;
    auto leaving = std::make_shared<RecordingListener>([&] { return order.push_back(1), true; });
    auto staying = std::make_shared<RecordingListener>([&] { return order.push_back(2), false; });
    auto third = std::make_shared<RecordingListener>([&] { return order.push_back(3), false; });
    manager_.registerListener(leaving);
    manager_.registerListener(staying);
    manager_.registerListener(third);
    clock_.advance(6000);
    manager_.service();
    clock_.advance(1);
    manager_.service();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 2, 3}));
}

TEST_F(IdleStateManagerTest, RemoveFromInsideIdleDoesNothingButRemoveOutsideAPassWorks) {
    std::shared_ptr<RecordingListener> listener;
    listener = std::make_shared<RecordingListener>([&] {
        manager_.remove(*listener);
        return false;
    });
    manager_.registerListener(listener);
    clock_.advance(6000);
    manager_.service();
    manager_.service();
    EXPECT_EQ(listener->calls, 2);

    manager_.remove(*listener);
    manager_.service();
    EXPECT_EQ(listener->calls, 2);
}

TEST_F(IdleStateManagerTest, IsReadyOnANewManagerAndAgainOnceThePeriodHasPassedSinceService) {
    EXPECT_TRUE(manager_.isReady());
    manager_.service();
    EXPECT_FALSE(manager_.isReady());
    clock_.advance(1999);
    EXPECT_FALSE(manager_.isReady());
    clock_.advance(1);
    EXPECT_TRUE(manager_.isReady());
}

// The registry does not keep listeners alive; one that dies while registered must never be
// called. This is the case of a channel that closes (and so tries to leave) from inside its
// connection's idle(), then is destroyed before the next pass.
TEST_F(IdleStateManagerTest, ListenerDestroyedWhileRegisteredIsDroppedNotCalled) {
    auto channel = std::make_shared<RecordingListener>();
    auto connection = std::make_shared<RecordingListener>([&] {
        if (channel) {
            manager_.remove(*channel);  // ignored: a pass is running
            channel.reset();
        }
        return false;
    });
    manager_.registerListener(connection);
    manager_.registerListener(channel);
    clock_.advance(6000);
    manager_.service();
    manager_.service();
    EXPECT_EQ(connection->calls, 2);
}

TEST_F(IdleStateManagerTest, FailingListenerEndsThePassAndLeavesTheManagerUsable) {
    auto failing = std::make_shared<RecordingListener>([]() -> bool { throw std::runtime_error("boom"); });
    manager_.registerListener(failing);
    clock_.advance(6000);
    EXPECT_THROW(manager_.service(), std::runtime_error);
    // The pass is over: remove works again.
    manager_.remove(*failing);
    EXPECT_NO_THROW(manager_.service());
    EXPECT_EQ(failing->calls, 1);
}

// idle() runs with the manager's lock let go: a listener that hands work to another thread and
// waits for it is not stuck behind the pass. A removal from that thread lands as the pass ends.
TEST_F(IdleStateManagerTest, ListenersMayUseTheManagerFromAnotherThreadInsideIdle) {
    auto other = std::make_shared<RecordingListener>();
    bool otherThreadGotThrough = false;
    std::future<void> call;  // outlives the pass, so a call stuck behind it cannot hang the test
    auto waiting = std::make_shared<RecordingListener>([&] {
        if (call.valid()) return false;
        call = std::async(std::launch::async, [&] {
            manager_.reset(*other);
            manager_.remove(*other);
        });
        otherThreadGotThrough = call.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        return false;
    });
    manager_.registerListener(waiting);
    manager_.registerListener(other);
    clock_.advance(6000);
    manager_.service();
    call.wait();
    EXPECT_TRUE(otherThreadGotThrough);
    EXPECT_EQ(other->calls, 1) << "the removal waits for the end of the pass";
    clock_.advance(6000);
    manager_.service();
    EXPECT_EQ(waiting->calls, 2);
    EXPECT_EQ(other->calls, 1) << "removed once the pass ended";
}

TEST_F(IdleStateManagerTest, NullListenerIsRefused) {
    EXPECT_THROW(manager_.registerListener(nullptr), platform::NullPointerException);
}

// Task threads register, reset and remove while the selector thread services.
TEST(IdleStateManagerConcurrencyTest, ChangesFromOtherThreadsDuringPassesAreSafe) {
    platform::ManualClock clock;
    IdleStateManager manager(1, 1, clock);
    std::atomic<bool> stop{false};
    std::atomic<int> idleCalls{0};
    std::thread selector([&] {
        while (!stop) {
            clock.advance(1000);
            manager.service();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto listener =
                    std::make_shared<RecordingListener>([&idleCalls, i] { return ++idleCalls, i % 2 == 0; });
                manager.registerListener(listener);
                manager.reset(*listener);
                if (i % 3 == 0) manager.remove(*listener);
            }
        });
    }
    for (auto& w : workers)
        w.join();
    stop = true;
    selector.join();
    SUCCEED() << idleCalls.load() << " idle calls";
}

}  // namespace
}  // namespace common::ssh
