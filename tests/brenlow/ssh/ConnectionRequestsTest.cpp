// Channel requests and global requests through the connection service, and its keep-alive ping.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionHarness.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "brenlow/ssh/GlobalRequestHandler.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace brenlow::ssh::test::harness {
namespace {

using common::util::ByteArrayWriter;
using Protocol = common::forwarding::ForwardingRequest::Protocol;

class ScriptedHandler : public GlobalRequestHandler {
public:
    std::vector<std::string> names;
    std::function<bool(GlobalRequest&, bool, ByteArrayWriter&)> answer;

    struct Seen {
        std::string name;
        bool wantReply;
        std::optional<Bytes> data;
    };
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    bool processGlobalRequest(GlobalRequest& request, ConnectionProtocol&, bool wantReply,
                              ByteArrayWriter& response) override {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({request.getName(), wantReply, request.getData()});
        }
        return answer ? answer(request, wantReply, response) : true;
    }
    std::vector<std::string> supportedRequests() override { return names; }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

std::shared_ptr<ScriptedHandler> handlerFor(std::vector<std::string> names,
                                            std::function<bool(GlobalRequest&, bool, ByteArrayWriter&)> answer = {}) {
    auto handler = std::make_shared<ScriptedHandler>();
    handler->names = std::move(names);
    handler->answer = std::move(answer);
    return handler;
}

std::shared_ptr<GlobalRequest> requestOn(HarnessSide& side, std::string name,
                                         std::optional<Bytes> data = std::nullopt) {
    return std::make_shared<GlobalRequest>(std::move(name), side.connection, std::move(data));
}

// A channel the peer opened on A (unlinked), open.
std::shared_ptr<HarnessChannel> peerChannel(ConnectionHarness& h) {
    h.a.transport->setLinked(false);
    auto made = std::make_shared<std::vector<std::shared_ptr<HarnessChannel>>>();
    h.a.protocol->setFactory(HarnessProtocol::acceptAll(made));
    h.a.protocol->processMessage(msg::channelOpen("session", 8));
    return made->at(0);
}

// ---- Channel requests.

TEST(ChannelRequestDispatchTest, WantReplyAndDataAreReadAsTheyArrive) {
    struct Case {
        const char* name;
        Bytes message;
        bool wantReply;
        std::optional<Bytes> data;
    };
    const std::vector<Case> cases = {
        {"ends after the type", msg::channelRequest(0, "exec", std::nullopt), true, std::nullopt},
        {"nothing after the flag", msg::channelRequest(0, "shell", false), false, std::nullopt},
        {"any non-zero flag",
         msg::build(98,
                    [](auto& w) {
                        w.writeInt(0);
                        w.writeString("env");
                        w.write(std::uint8_t{7});
                    }),
         true, std::nullopt},
        {"with data", msg::channelRequest(0, "exec", true, Bytes{0, 0, 0, 2, 'l', 's'}), true,
         Bytes{0, 0, 0, 2, 'l', 's'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        auto channel = peerChannel(h);
        h.a.protocol->processMessage(c.message);
        auto requests = channel->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].wantReply, c.wantReply);
        EXPECT_EQ(requests[0].data, c.data);
        EXPECT_TRUE(h.a.transport->sent(99).empty() && h.a.transport->sent(100).empty()) << "the hook alone replies";
    }
}

TEST(ChannelRequestDispatchTest, RepliesCompleteTheOutstandingRequestsInOrder) {
    ConnectionHarness h;
    auto channel = peerChannel(h);
    auto first = std::make_shared<ChannelRequestFuture>();
    auto second = std::make_shared<ChannelRequestFuture>();
    channel->sendChannelRequest("pty-req", true, std::nullopt, first);
    channel->sendChannelRequest("shell", true, std::nullopt, second);
    h.a.protocol->processMessage(msg::channelFailure(0));
    EXPECT_TRUE(first->isDone());
    EXPECT_FALSE(first->isSuccess());
    EXPECT_FALSE(second->isDone());
    h.a.protocol->processMessage(msg::channelSuccess(0));
    EXPECT_TRUE(second->isSuccess());
}

TEST(ChannelRequestDispatchTest, BadRepliesFailWithoutEndingTheConnection) {
    ConnectionHarness h;
    peerChannel(h);
    try {
        h.a.protocol->processMessage(msg::channelSuccess(0));
        FAIL() << "expected an illegal-state failure";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Unsolicited channel request response");
    }
    EXPECT_THROW(h.a.protocol->processMessage(Bytes{100, 0, 0}), platform::IllegalStateException);
    // Through the transport path, neither disconnects.
    h.a.transport->inject(msg::channelSuccess(0));
    h.a.transport->inject(Bytes{99});
    ASSERT_TRUE(h.a.transport->waitProcessed(2));
    EXPECT_TRUE(h.a.transport->disconnectCalls().empty());
}

// ---- Global requests, received.

TEST(GlobalRequestReceiveTest, BuiltInNamesAndHandlersAnswerAsTheyShould) {
    struct Case {
        const char* name;
        std::string request;
        bool wantReply;
        bool forwardResult;
        bool registerHandler;
        int answer;  // 81, 82 or 0 for none
        Bytes replyData;
        int forwardCalls;
    };
    const std::string ping(ConnectionProtocol::PING_REQUEST);
    const std::vector<Case> cases = {
        {"ping", ping, true, false, false, 81, {}, 0},
        {"ping without reply", ping, false, false, false, 0, {}, 0},
        {"unknown", "nobody@test", true, false, false, 82, {}, 0},
        {"unknown without reply", "nobody@test", false, false, false, 0, {}, 0},
        {"refused forward", "tcpip-forward", true, false, false, 82, {}, 1},
        {"granted forward", "tcpip-forward", true, true, false, 81, {0, 0, 0, 5}, 1},
        {"handler first", "tcpip-forward", true, true, true, 81, {'h'}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        h.a.transport->setLinked(false);
        h.a.protocol->forwardResult = c.forwardResult;
        h.a.protocol->forwardResponse = {0, 0, 0, 5};
        if (c.registerHandler)
            h.a.protocol->addGlobalRequestHandler(handlerFor({c.request}, [](GlobalRequest&, bool, ByteArrayWriter& r) {
                r.write(std::uint8_t{'h'});
                return true;
            }));
        h.a.protocol->processMessage(msg::globalRequest(c.request, c.wantReply, Bytes{0, 0, 0, 0}));
        h.a.protocol->processMessage(msg::globalRequest("sync@test", true));  // answered last: a fence
        ASSERT_TRUE(h.a.transport->waitForSent(82, c.answer == 82 ? 2 : 1));
        auto sent = h.a.transport->sent();
        if (c.answer == 0) {
            EXPECT_EQ(sent.size(), 1u);
        } else {
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0][0], c.answer);
            EXPECT_EQ(Bytes(sent[0].begin() + 1, sent[0].end()), c.replyData);
        }
        EXPECT_EQ(static_cast<int>(h.a.protocol->forwardCalls().size()), c.forwardCalls);
    }
}

TEST(GlobalRequestReceiveTest, ForwardingNamesReachTheirHookWithTheRequestData) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    const Bytes data{0, 0, 0, 1, 'a', 0, 0, 0, 22};
    for (auto name : {"tcpip-forward", "cancel-tcpip-forward", "streamlocal-forward@openssh.com",
                      "cancel-streamlocal-forward@openssh.com"})
        h.a.protocol->processMessage(msg::globalRequest(name, false, data));
    auto calls = h.a.protocol->forwardCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_FALSE(calls[0].cancel);
    EXPECT_EQ(calls[0].protocol, Protocol::TCP);
    EXPECT_TRUE(calls[1].cancel);
    EXPECT_EQ(calls[1].protocol, Protocol::TCP);
    EXPECT_FALSE(calls[2].cancel);
    EXPECT_EQ(calls[2].protocol, Protocol::DOMAIN_SOCKETS);
    EXPECT_TRUE(calls[3].cancel);
    EXPECT_EQ(calls[3].protocol, Protocol::DOMAIN_SOCKETS);
    for (const auto& call : calls)
        EXPECT_EQ(call.requestData, data);
}

TEST(GlobalRequestReceiveTest, AContextHandlerComesBeforeTheConnectionsAndSeesAnEmptyArray) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    auto own = handlerFor({"x@test"});
    auto shared = handlerFor({"x@test"}, [](GlobalRequest&, bool, ByteArrayWriter&) { return false; });
    h.a.protocol->addGlobalRequestHandler(own);
    h.a.context.addGlobalRequestHandler(shared);
    h.a.protocol->processMessage(msg::globalRequest("x@test", std::nullopt));
    ASSERT_TRUE(h.a.transport->waitForSent(82));
    EXPECT_TRUE(own->seen().empty());
    auto seen = shared->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].wantReply) << "a missing flag means a reply is wanted";
    ASSERT_TRUE(seen[0].data.has_value());
    EXPECT_TRUE(seen[0].data->empty());
}

TEST(GlobalRequestReceiveTest, AFailingHandlerStillAnswersWithAFailure) {
    for (bool ioFailure : {false, true}) {
        SCOPED_TRACE(ioFailure ? "I/O failure" : "other failure");
        ConnectionHarness h;
        h.a.transport->setLinked(false);
        h.a.protocol->addGlobalRequestHandler(
            handlerFor({"boom@test"}, [ioFailure](GlobalRequest&, bool, ByteArrayWriter&) -> bool {
                if (ioFailure) throw platform::IOException("handler broke");
                throw std::runtime_error("handler broke");
            }));
        h.a.transport->inject(msg::globalRequest("boom@test", true));
        ASSERT_TRUE(h.a.transport->waitProcessed(1));
        ASSERT_TRUE(h.a.transport->waitForSent(82));
        // An I/O failure still ends the connection; any other failure leaves it up.
        EXPECT_EQ(h.a.transport->disconnectCalls().size(), ioFailure ? 1u : 0u);
    }
}

// ---- Global requests, sent.

TEST(GlobalRequestSendTest, TheReplyCompletesTheRequestWithItsData) {
    ConnectionHarness h;
    auto echo = handlerFor({"echo@test"}, [](GlobalRequest& request, bool, ByteArrayWriter& response) {
        response.write(*request.getData());
        return true;
    });
    h.b.protocol->addGlobalRequestHandler(echo);
    auto request = requestOn(h.a, "echo@test", Bytes{4, 5, 6});
    h.a.protocol->sendGlobalRequestAndWait(request, 10000);
    ASSERT_TRUE(request->isDone());
    EXPECT_TRUE(request->isSuccess());
    EXPECT_EQ(request->getData(), (Bytes{4, 5, 6}));
    ASSERT_EQ(echo->seen().size(), 1u);
    EXPECT_TRUE(echo->seen()[0].wantReply);

    // A SUCCESS without data leaves an empty array, a FAILURE no success.
    auto empty = requestOn(h.a, std::string(ConnectionProtocol::PING_REQUEST), Bytes{1});
    h.a.protocol->sendGlobalRequestAndWait(empty, 10000);
    EXPECT_TRUE(empty->isSuccess());
    EXPECT_EQ(empty->getData(), Bytes{});
    auto refused = requestOn(h.a, "nobody@test");
    h.a.connection->sendGlobalRequest(refused, true, 10000);  // the Connection's entry point
    EXPECT_TRUE(refused->isDone());
    EXPECT_FALSE(refused->isSuccess());
}

TEST(GlobalRequestSendTest, WithoutReplyNothingIsAwaited) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    auto request = requestOn(h.a, "note@test", Bytes{1});
    h.a.protocol->sendGlobalRequest(request);
    ASSERT_TRUE(h.a.transport->waitForSent(80));
    EXPECT_EQ(h.a.transport->sent(80)[0], msg::globalRequest("note@test", false, Bytes{1}));
    h.a.protocol->processMessage(msg::requestSuccess());  // nothing waits: dropped
    EXPECT_FALSE(request->isDone());
}

TEST(GlobalRequestSendTest, ATimedOutRequestDoesNotTakeTheNextRequestsReply) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    auto late = requestOn(h.a, "slow@test");
    h.a.protocol->sendGlobalRequestAndWait(late, 20);
    EXPECT_FALSE(late->isDone());

    auto next = requestOn(h.a, "next@test");
    auto waiting = std::async(std::launch::async, [&] { h.a.protocol->sendGlobalRequestAndWait(next, 10000); });
    ASSERT_TRUE(h.a.transport->waitForSent(80, 2));
    h.a.protocol->processMessage(msg::requestSuccess(Bytes{1}));  // the answer to `late`
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(next->isDone());
    EXPECT_FALSE(late->isDone());
    h.a.protocol->processMessage(msg::requestSuccess(Bytes{2}));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(next->isSuccess());
    EXPECT_EQ(next->getData(), Bytes{2});
}

TEST(GlobalRequestSendTest, ASecondWaitingRequestWaitsBehindTheFirst) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    auto first = requestOn(h.a, "one@test");
    auto second = requestOn(h.a, "two@test");
    auto one = std::async(std::launch::async, [&] { h.a.protocol->sendGlobalRequestAndWait(first, 10000); });
    ASSERT_TRUE(h.a.transport->waitForSent(80));
    auto two = std::async(std::launch::async, [&] { h.a.protocol->sendGlobalRequestAndWait(second, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h.a.transport->sent(80).size(), 1u) << "the second is not sent while the first waits";
    h.a.protocol->processMessage(msg::requestFailure());
    ASSERT_EQ(one.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(first->isDone());
    ASSERT_TRUE(h.a.transport->waitForSent(80, 2));
    h.a.protocol->processMessage(msg::requestSuccess());
    ASSERT_EQ(two.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(second->isSuccess());
}

TEST(GlobalRequestSendTest, StoppingFailsTheWaitingRequestAndLaterOnesFailAtOnce) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    auto waiting = requestOn(h.a, "cancel-tcpip-forward");
    const auto started = std::chrono::steady_clock::now();
    auto wait = std::async(std::launch::async, [&] { h.a.protocol->sendGlobalRequestAndWait(waiting, 60000); });
    ASSERT_TRUE(h.a.transport->waitForSent(80));
    h.a.protocol->stop();
    ASSERT_EQ(wait.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(waiting->isDone());
    EXPECT_FALSE(waiting->isSuccess());

    auto later = requestOn(h.a, "cancel-tcpip-forward");
    h.a.protocol->sendGlobalRequestAndWait(later, 60000);
    EXPECT_TRUE(later->isDone());
    EXPECT_FALSE(later->isSuccess());
    EXPECT_EQ(h.a.transport->sent(80).size(), 1u) << "nothing is sent on a stopped connection";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// ---- Keep-alive.

TEST(KeepAliveTest, IdleLogAndIntervalFollowTheTableAndTheContext) {
    ConnectionHarness h;
    EXPECT_EQ(h.a.protocol->getIdleLog(), "0 channels currently open");
    h.a.transport->setLinked(false);
    h.a.protocol->setFactory(HarnessProtocol::acceptAll());
    for (std::uint32_t i = 0; i < 3; ++i)
        h.a.protocol->processMessage(msg::channelOpen("session", i));
    EXPECT_EQ(h.a.protocol->getIdleLog(), "3 channels currently open");
    EXPECT_EQ(h.a.protocol->getIdleTimeoutSeconds(), 30);
    h.a.context.setKeepAliveInterval(0);
    EXPECT_EQ(h.a.protocol->getIdleTimeoutSeconds(), 0);
}

TEST(KeepAliveTest, NoPingWhileTheIdleDisconnectIsOn) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    EXPECT_FALSE(h.a.protocol->idle());
    h.a.drain();
    EXPECT_TRUE(h.a.transport->sent(80).empty());
}

TEST(KeepAliveTest, AnyReplyToThePingKeepsTheConnection) {
    for (bool success : {true, false}) {
        SCOPED_TRACE(success ? "success" : "failure");
        ConnectionHarness h;
        h.a.context.setIdleConnectionTimeoutSeconds(0);
        if (!success)
            h.b.protocol->addGlobalRequestHandler(
                handlerFor({std::string(ConnectionProtocol::PING_REQUEST)},
                           [](GlobalRequest&, bool, ByteArrayWriter&) { return false; }));
        EXPECT_FALSE(h.a.protocol->idle());
        ASSERT_TRUE(h.b.transport->waitForSent(success ? 81 : 82));
        h.a.drain();
        EXPECT_EQ(h.a.transport->sent(80),
                  (std::vector<Bytes>{msg::globalRequest(ConnectionProtocol::PING_REQUEST, true)}));
        EXPECT_FALSE(h.a.transport->wasKilled());
    }
}

TEST(KeepAliveTest, AnUnansweredPingKillsTheConnectionOnceItsTimeOutHasPassed) {
    ConnectionHarness h;
    platform::ManualClock clock;
    h.a.protocol->setClock(clock);
    h.a.context.setIdleConnectionTimeoutSeconds(0);
    h.a.transport->setLinked(false);
    h.a.protocol->idle();
    ASSERT_TRUE(h.a.transport->waitForSent(80));
    // The ping reads the clock for its deadline right after posting its request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock.advance(ConnectionProtocol::DEFAULT_PING_TIMEOUT_MILLIS - 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_FALSE(h.a.transport->wasKilled());
    clock.advance(1001);
    EXPECT_TRUE(eventually([&] { return h.a.transport->wasKilled(); }));
    EXPECT_TRUE(h.a.transport->disconnectCalls().empty()) << "killed without a disconnect message";
    EXPECT_EQ(h.a.transport->killReason(), "The remote host did not answer the keep-alive ping within 60000 ms");
}

TEST(KeepAliveTest, ThePingTimeOutComesFromTheConfiguration) {
    struct PropertyGuard {
        PropertyGuard() { platform::SystemProperties::set("tolvane.PingTimeout", "500"); }
        ~PropertyGuard() { platform::SystemProperties::remove("tolvane.PingTimeout"); }
    } guard;
    ConnectionHarness h;
    platform::ManualClock clock;
    h.a.protocol->setClock(clock);
    h.a.context.setIdleConnectionTimeoutSeconds(0);
    h.a.transport->setLinked(false);
    h.a.protocol->idle();
    ASSERT_TRUE(h.a.transport->waitForSent(80));
    // A few steps in case the ping had not read the clock yet; together far short of 60000 ms.
    for (int step = 0; step < 5 && !h.a.transport->wasKilled(); ++step) {
        clock.advance(501);
        eventually([&] { return h.a.transport->wasKilled(); }, std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(h.a.transport->wasKilled());
}

}  // namespace
}  // namespace brenlow::ssh::test::harness
