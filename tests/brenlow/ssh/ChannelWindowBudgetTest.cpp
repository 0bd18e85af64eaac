// The connection's window budget: what one connection's channels may hold of received and unread
// data. The budget's own arithmetic, the window held below its maximum, and channels of one
// connection that a peer fills without our side reading: what they were granted in total, the
// channels that still move data meanwhile, and a held-back channel growing once others are freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenlow/ssh/ChannelDataWindow.h"
#include "brenlow/ssh/ChannelWindowBudget.h"
#include "brenlow/ssh/ConnectionHarness.h"

namespace brenlow::ssh::test {
namespace {

using namespace harness;
using common::util::UnsignedInteger32;

constexpr std::int64_t MINIMUM = ChannelWindowBudget::MINIMUM_CHANNEL_WINDOW;

TEST(ChannelWindowBudgetTest, GrantsWhatIsLeftButNeverLessThanTheMinimum) {
    struct Step {
        const char* name;
        std::int64_t held;
        std::int64_t target;
        std::int64_t holds;
        std::int64_t reserved;
    };
    ChannelWindowBudget budget(300000);
    const std::vector<Step> steps = {
        {"within the limit", 0, 200000, 200000, 200000},
        {"what is left", 0, 200000, 100000, 300000},
        {"spent: the minimum beyond the limit", 0, 200000, MINIMUM, 300000 + MINIMUM},
        {"a target below the minimum", 0, 1000, 1000, 301000 + MINIMUM},
        {"a target already held", 5000, 5000, 5000, 301000 + MINIMUM},
        {"the minimum and nothing left", MINIMUM, 200000, MINIMUM, 301000 + MINIMUM},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(budget.reserve(step.held, step.target), step.holds);
        EXPECT_EQ(budget.getReserved(), step.reserved);
    }
    budget.release(200000);
    EXPECT_EQ(budget.getReserved(), 101000 + MINIMUM);
    // The freed bytes go to the next channel that asks, up to the limit.
    EXPECT_EQ(budget.reserve(MINIMUM, 500000), MINIMUM + 300000 - (101000 + MINIMUM));
    EXPECT_EQ(budget.getReserved(), 300000);

    ChannelWindowBudget unbounded(0);
    EXPECT_EQ(unbounded.reserve(0, std::int64_t{1} << 31), std::int64_t{1} << 31);
    EXPECT_EQ(unbounded.getReserved(), std::int64_t{1} << 31);
}

TEST(ChannelWindowBudgetTest, AWindowGrantedLessThanItsMaximumTopsUpToTheGrantOnceHalfIsSpent) {
    ChannelDataWindow window(UnsignedInteger32(0), UnsignedInteger32(1024000), UnsignedInteger32(131072), 32768);
    EXPECT_EQ(window.getWindowCeiling().longValue(), 1024000);
    window.setGrantedWindowSpace(UnsignedInteger32(65536));
    EXPECT_EQ(window.getWindowCeiling().longValue(), 65536);
    EXPECT_EQ(window.getAdjustCount().longValue(), 65536);
    window.adjust(window.getAdjustCount());
    window.consume(32767);
    EXPECT_FALSE(window.isAdjustRequired());
    window.consume(1);
    EXPECT_TRUE(window.isAdjustRequired());
    EXPECT_EQ(window.getAdjustCount().longValue(), 32768);
    // Granted its maximum, the window keeps its own floor again.
    window.setGrantedWindowSpace(UnsignedInteger32(1024000));
    EXPECT_EQ(window.getAdjustFloor().longValue(), 131072);
    EXPECT_EQ(window.getAdjustCount().longValue(), 1024000 - 32768);
}

constexpr std::uint32_t WINDOW = 262144;
constexpr std::uint32_t FLOOR = 65536;
constexpr std::int64_t LIMIT = 4 * WINDOW;
constexpr int CHANNELS = 10;

// Side a opens CHANNELS channels to side b, whose connection may grant LIMIT bytes of window.
struct BudgetedPairs {
    ConnectionHarness h{SshContext::DEFAULT_CHANNEL_LIMIT, SshContext::DEFAULT_CHANNEL_LIMIT, LIMIT};
    std::vector<std::shared_ptr<HarnessChannel>> ours;
    std::vector<std::shared_ptr<HarnessChannel>> theirs;
    std::mutex mutex;
    std::vector<std::shared_ptr<HarnessChannel>> made;

    bool open(int count, std::uint32_t window = WINDOW) {
        h.b.protocol->setFactory([this, window](std::string_view type, std::shared_ptr<Connection>) {
            auto channel = std::make_shared<HarnessChannel>(std::string(type), 32768, window, FLOOR);
            std::lock_guard lock(mutex);
            made.push_back(channel);
            return channel;
        });
        // One at a time, so the channels are granted in order.
        for (int i = 0; i < count; ++i) {
            auto channel = std::make_shared<HarnessChannel>("session", 32768, WINDOW, FLOOR);
            h.a.connection->openChannel(channel);
            if (!channel->getOpenFuture()->waitFor(10000).isSuccess()) return false;
            ours.push_back(channel);
        }
        std::lock_guard lock(mutex);
        for (auto& channel : ours) {
            auto peer = std::find_if(made.begin(), made.end(),
                                     [&](auto& c) { return c->getRemoteId() == channel->getLocalId(); });
            if (peer == made.end()) return false;
            theirs.push_back(*peer);
        }
        return true;
    }
    std::int64_t remoteWindow(int i) const { return ours[i]->getRemoteWindow()->getWindowSpace().longValue(); }

    ~BudgetedPairs() {
        std::vector<std::shared_ptr<HarnessChannel>> all = ours;
        all.insert(all.end(), made.begin(), made.end());
        for (auto& channel : all)
            if (!channel->isCompletedClose()) channel->close(true);
        eventually(
            [&] { return std::all_of(all.begin(), all.end(), [](auto& c) { return c->count("onChannelFree") > 0; }); });
    }
};

std::vector<std::uint8_t> bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

// Reads exactly `total` bytes from the channel's stream; answers how many came before its end.
std::size_t readAll(HarnessChannel& channel, std::size_t total) {
    auto in = channel.getInputStream();
    std::vector<std::uint8_t> buffer(32768);
    std::size_t got = 0;
    while (got < total) {
        const auto n = in->read(buffer, 0, static_cast<std::int32_t>(std::min(buffer.size(), total - got)));
        if (n < 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

TEST(ChannelWindowBudgetTest, FilledWindowsOfOneConnectionStayWithinItsLimitAndTheOthersStillMoveData) {
    BudgetedPairs p;
    ASSERT_TRUE(p.open(CHANNELS));
    // The first four have their whole window; the budget is spent then, so the rest get the minimum.
    std::int64_t granted = 0;
    for (int i = 0; i < CHANNELS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p.remoteWindow(i), i < 4 ? WINDOW : MINIMUM);
        granted += p.remoteWindow(i);
    }
    const std::int64_t bound = LIMIT + CHANNELS * MINIMUM;
    EXPECT_EQ(granted, LIMIT + (CHANNELS - 4) * MINIMUM);
    EXPECT_LE(p.h.b.protocol->getWindowBudget()->getReserved(), bound);

    // The peer fills every window it was given and b reads nothing.
    for (int i = 0; i < CHANNELS; ++i) {
        const auto n = static_cast<std::int32_t>(p.remoteWindow(i));
        p.ours[i]->sendData(bytes(static_cast<std::size_t>(n)), 0, n);
    }
    auto cached = [&] {
        std::int64_t total = 0;
        for (auto& channel : p.theirs)
            total += channel->getCache()->remaining();
        return total;
    };
    ASSERT_TRUE(eventually([&] { return cached() == granted; })) << cached();
    for (int i = 0; i < CHANNELS; ++i)
        EXPECT_EQ(p.remoteWindow(i), 0) << i;

    // Channel 0's reader never comes; a channel held at the minimum still moves 4 MiB meanwhile.
    const auto data = bytes(4u << 20);
    auto reader = std::async(std::launch::async, [&] { return readAll(*p.theirs[9], data.size() + MINIMUM); });
    p.ours[9]->sendData(data, 0, static_cast<std::int32_t>(data.size()));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reader.get(), data.size() + MINIMUM);
    EXPECT_EQ(p.theirs[0]->getCache()->remaining(), static_cast<std::int32_t>(WINDOW));
    EXPECT_LE(p.h.b.protocol->getWindowBudget()->getReserved(), bound);
}

TEST(ChannelWindowBudgetTest, AChannelHeldBelowItsWindowGrowsOnceOthersAreFreed) {
    BudgetedPairs p;
    ASSERT_TRUE(p.open(5));
    ASSERT_EQ(p.remoteWindow(4), MINIMUM);
    auto budget = p.h.b.protocol->getWindowBudget();
    const auto before = budget->getReserved();

    p.ours[0]->close();
    ASSERT_TRUE(eventually([&] { return p.theirs[0]->count("onChannelFree") > 0; }));
    EXPECT_EQ(budget->getReserved(), before - WINDOW);

    // Its next adjustment takes what was freed: the peer sees the whole window.
    const auto data = bytes(3u << 20);
    auto reader = std::async(std::launch::async, [&] { return readAll(*p.theirs[4], data.size()); });
    p.ours[4]->sendData(data, 0, static_cast<std::int32_t>(data.size()));
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(reader.get(), data.size());
    EXPECT_EQ(p.theirs[4]->getReservedWindowSpace(), WINDOW);
    EXPECT_EQ(p.theirs[4]->getLocalWindow().getWindowCeiling().longValue(), WINDOW);
    // What the peer may send now is more than the minimum it was held to.
    EXPECT_TRUE(
        eventually([&] { return p.remoteWindow(4) == p.theirs[4]->getLocalWindow().getWindowSpace().longValue(); }));
    EXPECT_GT(p.remoteWindow(4), MINIMUM);
    EXPECT_EQ(budget->getReserved(), LIMIT);
}

TEST(ChannelWindowBudgetTest, ALoneChannelGetsItsWholeWindowUnderTheDefaultLimit) {
    ConnectionHarness h;
    constexpr std::uint32_t SFTP_WINDOW = 16u << 20;
    std::shared_ptr<HarnessChannel> theirs;
    std::mutex mutex;
    h.b.protocol->setFactory([&](std::string_view type, std::shared_ptr<Connection>) {
        auto channel = std::make_shared<HarnessChannel>(std::string(type), 32768, SFTP_WINDOW, 131072);
        std::lock_guard lock(mutex);
        theirs = channel;
        return channel;
    });
    auto ours = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(ours);
    ASSERT_TRUE(ours->getOpenFuture()->waitFor(10000).isSuccess());
    EXPECT_EQ(ours->getRemoteWindow()->getWindowSpace().longValue(), SFTP_WINDOW);
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(theirs);
        EXPECT_EQ(theirs->getLocalWindow().getWindowCeiling().longValue(), SFTP_WINDOW);
        EXPECT_EQ(h.b.protocol->getWindowBudget()->getReserved(), SFTP_WINDOW);
    }
    ours->close(true);
    std::lock_guard lock(mutex);
    theirs->close(true);
    EXPECT_TRUE(eventually([&] { return theirs->count("onChannelFree") > 0 && ours->count("onChannelFree") > 0; }));
    EXPECT_EQ(h.b.protocol->getWindowBudget()->getReserved(), 0);
}

}  // namespace
}  // namespace brenlow::ssh::test
