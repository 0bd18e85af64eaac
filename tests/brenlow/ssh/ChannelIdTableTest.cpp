// The channel-id table on its own: an id returns to the free ids only once no channel, no
// unanswered open of ours and no open end at the peer hold it, in whatever order they let go.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ConnectionHarness.h"
#include "brenlow/ssh/ChannelIdTable.h"

namespace brenlow::ssh::test {
namespace {

using harness::HarnessChannel;

// One step on id 0, held by channel "a" (the table's first allocation); `free` is whether id 0 is
// free after the step, `orphan` whether the peer's messages for it are absorbed, `result` what a
// step with an answer answered.
struct Step {
    const char* op;
    bool free;
    bool orphan;
    bool result = false;
};

struct IdCase {
    const char* name;
    std::vector<Step> steps;
};

class ChannelIdTableOrderTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(ChannelIdTableOrderTest, AnIdIsFreeOnlyWhenNothingHoldsIt) {
    ChannelIdTable table(4);
    auto a = std::make_shared<HarnessChannel>();
    auto other = std::make_shared<HarnessChannel>();
    ASSERT_EQ(table.allocate(a), 0);
    int i = 0;
    for (const auto& step : GetParam().steps) {
        const std::string op = step.op;
        SCOPED_TRACE(std::to_string(i++) + ": " + op);
        bool result = false;
        if (op == "openPending") {
            table.markOpenPending(0);
        } else if (op == "abandonOpen") {
            table.abandonOpen(*a, 0);
        } else if (op == "confirm") {
            const auto answer = table.confirm(0);
            result = answer.pending;
            EXPECT_EQ(answer.channel != nullptr, table.find(0) != nullptr);
        } else if (op == "refuse") {
            result = table.refuse(0).pending;
        } else if (op == "peerOpened") {
            table.peerOpened(0);
        } else if (op == "peerReleased") {
            result = table.peerReleased(0);
        } else if (op == "closedUnconfirmed") {
            table.markClosedUnconfirmed(0, *a);
        } else if (op == "free") {
            result = table.free(*a, 0);
        } else if (op == "freeOther") {
            result = table.free(*other, 0);
        } else {
            FAIL() << "unknown step";
        }
        EXPECT_EQ(result, step.result);
        EXPECT_EQ(table.isFree(0), step.free);
        EXPECT_EQ(table.isOrphan(0), step.orphan);
    }
    // A free id is the next one handed out; a held one is not.
    auto next = std::make_shared<HarnessChannel>();
    EXPECT_EQ(table.allocate(next), table.isFree(0) ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ChannelIdTableOrderTest,
    ::testing::Values(
        IdCase{"ours confirmed then closed by both",
               {{"openPending", false, false},
                {"confirm", false, false, true},
                {"free", false, true, true},
                {"peerReleased", true, false, true}}},
        IdCase{"the peer's close before our free",
               {{"openPending", false, false},
                {"confirm", false, false, true},
                {"peerReleased", false, false, false},
                {"free", true, false, true}}},
        IdCase{"freed while pending, then confirmed: held until the peer's close",
               {{"openPending", false, false},
                {"free", false, true, true},
                {"confirm", false, true, true},
                {"peerReleased", true, false, true}}},
        IdCase{"freed while pending, then refused",
               {{"openPending", false, false}, {"free", false, true, true}, {"refuse", true, false, true}}},
        IdCase{"refused while the channel is still there",
               {{"openPending", false, false}, {"refuse", false, false, true}, {"free", true, false, true}}},
        IdCase{"an open that never went out", {{"openPending", false, false}, {"abandonOpen", true, false}}},
        IdCase{"closed before its confirmation",
               {{"openPending", false, false},
                {"confirm", false, false, true},
                {"closedUnconfirmed", false, true},
                {"peerReleased", false, true, true},
                {"free", true, false, true}}},
        IdCase{"the peer's open, confirmed by us",
               {{"peerOpened", false, false}, {"free", false, true, true}, {"peerReleased", true, false, true}}},
        IdCase{"the peer's open, refused by us", {{"peerReleased", false, false, false}, {"free", true, false, true}}},
        IdCase{"a confirmation without a pending open changes nothing",
               {{"confirm", false, false, false}, {"free", true, false, true}, {"confirm", true, false, false}}},
        IdCase{"only the channel holding the id frees it",
               {{"freeOther", false, false, false}, {"free", true, false, true}, {"free", true, false, false}}}),
    [](const auto& info) {
        std::string name;
        for (const char* c = info.param.name; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(ChannelIdTableTest, HandsOutTheLowestFreeIdUpToTheLimit) {
    ChannelIdTable table(3);
    std::vector<std::shared_ptr<HarnessChannel>> channels;
    for (int i = 0; i < 4; ++i)
        channels.push_back(std::make_shared<HarnessChannel>());
    EXPECT_EQ(table.allocate(channels[0]), 0);
    EXPECT_EQ(table.allocate(channels[1]), 1);
    EXPECT_EQ(table.allocate(channels[2]), 2);
    EXPECT_EQ(table.allocate(channels[3]), -1);  // the limit is reached
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.find(1), channels[1]);
    EXPECT_EQ(table.channels().size(), 3u);

    ASSERT_TRUE(table.free(*channels[1], 1));
    EXPECT_EQ(table.find(1), nullptr);
    EXPECT_EQ(table.allocate(channels[3]), 1);
    EXPECT_EQ(table.find(1), channels[3]);

    // An id outside the range never joins the free ids.
    table.peerReleased(7);
    EXPECT_FALSE(table.isFree(7));
    EXPECT_EQ(table.allocate(channels[1]), -1);
}

}  // namespace
}  // namespace brenlow::ssh::test
