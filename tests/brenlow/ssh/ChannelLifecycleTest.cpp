// A channel's lifecycle value: which transition may follow which, the deferred completion, and
// the packed copy readers see.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "brenlow/ssh/ChannelLifecycle.h"
#include "platform/Errors.h"

namespace brenlow::ssh::test {
namespace {

// Each step names a transition and whether it should be taken (for confirm: whether it did not throw).
struct Step {
    // Must be a key of the map in `apply`; a misspelt name makes the lookup throw
    // std::out_of_range.
    const char* op;
    // For steps that only ask, such as acceptsData, this is the expected answer and the state
    // stays as it was.
    bool taken;
};

struct LifecycleCase {
    // Also becomes the test's name once the generator below has replaced spaces and punctuation,
    // so two cases may not end up with the same name.
    const char* name;
    std::vector<Step> steps;
};

bool apply(ChannelLifecycle& l, const std::string& op) {
    // Built once and shared by every case. The lambdas capture nothing and work on the lifecycle
    // passed in, so no state leaks from one case to the next.
    static const std::map<std::string, std::function<bool(ChannelLifecycle&)>> ops = {
        {"confirm",
         [](ChannelLifecycle& s) {
             // confirmOpen answers by throwing, so a refusal is turned into false here and its
             // message checked; an exception of another type escapes and fails the test.
             try {
                 s.confirmOpen();
                 return true;
             } catch (const platform::IllegalStateException& e) {
                 EXPECT_STREQ(e.what(), "Duplicate channel open confirmation");
                 return false;
             }
         }},
        {"sendEOF", [](ChannelLifecycle& s) { return s.sendEOF(); }},
        {"receiveEOF", [](ChannelLifecycle& s) { return s.receiveEOF(); }},
        {"receiveClose", [](ChannelLifecycle& s) { return s.receiveClose(); }},
        {"beginClose", [](ChannelLifecycle& s) { return s.beginClose(); }},
        {"closingNotified", [](ChannelLifecycle& s) { return s.closingNotified(); }},
        {"closingFailed", [](ChannelLifecycle& s) { return s.closingNotificationFailed(); }},
        {"beginCompletion", [](ChannelLifecycle& s) { return s.beginCompletion(); }},
        {"completionFailed",
         [](ChannelLifecycle& s) {
             // Has no result to report, so the step counts as taken and tables must list it as
             // true.
             s.completionFailed();
             return true;
         }},
        {"takeCloseFuture", [](ChannelLifecycle& s) { return s.takeCloseFuture(); }},
        {"acceptsData", [](ChannelLifecycle& s) { return s.acceptsData(); }},
        {"acceptsAdjust", [](ChannelLifecycle& s) { return s.acceptsWindowAdjust(); }},
        {"sendingEnded", [](ChannelLifecycle& s) { return s.sendingEnded(); }},
    };
    return ops.at(op)(l);
}

class ChannelLifecycleTest : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(ChannelLifecycleTest, TakesOnlyTheTransitionsItsStateAllows) {
    // One fresh lifecycle runs through all steps of a case, so each expectation depends on the
    // steps before it.
    ChannelLifecycle l;
    int i = 0;
    for (const auto& step : GetParam().steps) {
        // The index tells apart steps that repeat an operation, as in confirm, confirm.
        SCOPED_TRACE(std::to_string(i++) + ": " + step.op);
        EXPECT_EQ(apply(l, step.op), step.taken);
        // What readers without the lock see is the same state.
        EXPECT_EQ(ChannelLifecycle::unpack(l.pack()).pack(), l.pack());
    }
}

// Closing runs in two stages. beginClose starts the notifications and closingNotified ends them; a
// beginCompletion between the two returns false but is remembered, and closingNotified or
// closingFailed then returns true to tell its caller that the completion is now due. The claim is
// exclusive until completionFailed gives it back. The peer's data and EOF are still taken after
// our own close, because they may already have been on the way, while a confirmation after
// beginClose is refused like a duplicate.
INSTANTIATE_TEST_SUITE_P(
    Orders, ChannelLifecycleTest,
    ::testing::Values(LifecycleCase{"nothing before the confirmation",
                                    {{"acceptsData", false},
                                     {"acceptsAdjust", false},
                                     {"receiveEOF", false},
                                     {"receiveClose", false},
                                     {"sendEOF", false},
                                     {"confirm", true},
                                     {"confirm", false},
                                     {"acceptsData", true},
                                     {"acceptsAdjust", true}}},
                      LifecycleCase{"the peer's EOF once, then data ends",
                                    {{"confirm", true},
                                     {"receiveEOF", true},
                                     {"receiveEOF", false},
                                     {"acceptsData", false},
                                     {"receiveClose", true},
                                     {"receiveClose", false}}},
                      LifecycleCase{"nothing follows the peer's CLOSE",
                                    {{"confirm", true},
                                     {"receiveClose", true},
                                     {"receiveEOF", false},
                                     {"acceptsData", false},
                                     {"acceptsAdjust", true}}},
                      LifecycleCase{"our EOF once, and not once we close",
                                    {{"confirm", true},
                                     {"sendingEnded", false},
                                     {"sendEOF", true},
                                     {"sendEOF", false},
                                     {"sendingEnded", true},
                                     {"beginClose", true},
                                     {"beginClose", false}}},
                      LifecycleCase{"our close crosses the peer's data and EOF",
                                    {{"confirm", true},
                                     {"beginClose", true},
                                     {"sendEOF", false},
                                     {"closingNotified", false},
                                     {"sendingEnded", true},
                                     {"acceptsData", true},
                                     {"receiveEOF", true},
                                     {"receiveClose", true}}},
                      LifecycleCase{
                          "closed before its confirmation stays closed",
                          {{"beginClose", true}, {"closingNotified", false}, {"confirm", false}, {"receiveEOF", true}}},
                      LifecycleCase{"a completion asked for during the closing notifications waits for them",
                                    {{"confirm", true},
                                     {"beginClose", true},
                                     {"beginCompletion", false},
                                     {"closingNotified", true},
                                     {"beginCompletion", true},
                                     {"beginCompletion", false},
                                     {"takeCloseFuture", true},
                                     {"takeCloseFuture", false}}},
                      LifecycleCase{"a failed closing notification still hands the completion back",
                                    {{"confirm", true},
                                     {"beginClose", true},
                                     {"beginCompletion", false},
                                     {"closingFailed", true},
                                     {"beginCompletion", true}}},
                      LifecycleCase{"a failed completion may be claimed again",
                                    {{"beginCompletion", true},
                                     {"beginCompletion", false},
                                     {"completionFailed", true},
                                     {"beginCompletion", true}}}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores here, so "the peer's EOF once,
        // then data ends" becomes the_peer_s_EOF_once__then_data_ends.
        std::string name;
        // Walks to the terminating null. The cast to unsigned char is needed because isalnum is
        // undefined for negative values.
        for (const char* c = info.param.name; *c; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

TEST(ChannelLifecycleFactsTest, PhaseAndClosedFollowTheHandshake) {
    ChannelLifecycle l;
    EXPECT_EQ(l.phase(), ChannelLifecycle::Phase::NEW);
    l.confirmOpen();
    EXPECT_TRUE(l.isOpen());
    // Records that our CLOSE is sent but leaves the phase open; the two checks below hold at the
    // same time.
    EXPECT_TRUE(l.beginClose());
    // Open until the closing notifications are over, as the listeners see it.
    EXPECT_TRUE(l.isOpen());
    EXPECT_TRUE(l.isSentClose());
    // Ends the notification stage and moves the phase on. Its result is ignored because no
    // completion was asked for meanwhile.
    l.closingNotified();
    EXPECT_TRUE(l.isClosing());
    EXPECT_TRUE(l.isClosed());
    // Closed and completed are separate facts: the channel already counts as closed while its
    // completion has yet to run.
    EXPECT_FALSE(l.isCompletedClose());
    // completionDone belongs to whoever won this claim, so the test claims first and stops if that
    // fails.
    ASSERT_TRUE(l.beginCompletion());
    l.completionDone();
    EXPECT_TRUE(l.isCompletedClose());

    // A close on a dead connection completes without the closing phase, and is closed too.
    ChannelLifecycle dead;
    // The claim succeeds straight from a new lifecycle, with neither a confirmation nor a
    // beginClose before it.
    ASSERT_TRUE(dead.beginCompletion());
    dead.completionDone();
    EXPECT_FALSE(dead.isClosing());
    EXPECT_TRUE(dead.isClosed());
    // Sending is over as well, although neither our EOF nor our CLOSE went through this object.
    EXPECT_TRUE(dead.sendingEnded());
}

TEST(ChannelLifecycleFactsTest, RecordedFactsAreSetOnceWhateverThePhase) {
    ChannelLifecycle l;
    // Unlike receiveEOF, which is refused before the confirmation, the mark methods record the
    // fact in any phase and return true only the first time.
    EXPECT_TRUE(l.markRemoteEOF());
    EXPECT_FALSE(l.markRemoteEOF());
    EXPECT_TRUE(l.markReceivedClose());
    EXPECT_FALSE(l.markReceivedClose());
    // The peer's EOF being known does not mean it was delivered; that is a flag of its own, set by
    // deliverEOF.
    EXPECT_FALSE(l.isEOFDelivered());
    l.deliverEOF();
    EXPECT_TRUE(l.isEOFDelivered());
    l.cacheMade();
    // Reads each fact from an unpacked copy by name, which would catch two flags swapped in the
    // packed value where comparing packed forms would not.
    const auto copy = ChannelLifecycle::unpack(l.pack());
    EXPECT_TRUE(copy.isRemoteEOF());
    EXPECT_TRUE(copy.isReceivedClose());
    EXPECT_TRUE(copy.isEOFDelivered());
    EXPECT_TRUE(copy.isCacheReady());
    // None of the recorded facts moves the phase, so the copy is still new.
    EXPECT_EQ(copy.phase(), ChannelLifecycle::Phase::NEW);
}

}  // namespace
}  // namespace brenlow::ssh::test
