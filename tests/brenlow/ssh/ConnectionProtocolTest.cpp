// The connection service: dispatch, the channel table, opening and closing in both directions,
// and the protocol errors that end the connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionHarness.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"

namespace brenlow::ssh::test::harness {
namespace {

using common::util::ByteArrayReader;

// Holds the parts of a message 92 that the tests compare. The trailing string is checked while
// parsing and not kept.
struct OpenFailure {
    std::uint32_t recipient;
    std::uint32_t reason;
    std::string description;
};

OpenFailure parseOpenFailure(const Bytes& m) {
    // Each read moves the reader on, so the calls must follow the wire order: number, recipient
    // id, reason, description and a last string that is expected to be empty.
    ByteArrayReader r(m);
    EXPECT_EQ(r.read(), 92);
    OpenFailure f;
    f.recipient = r.readInt();
    f.reason = r.readInt();
    f.description = r.readString();
    EXPECT_EQ(r.readString(), "");
    return f;
}

std::uint32_t recipientOf(const Bytes& m) {
    // Offset 1 skips the message number. This works for messages whose first field is the
    // recipient id, such as 91 and 97 in these tests.
    return ByteArrayReader::readInt(m, 1);
}

// Runs processMessage as the transport's service task does and answers the disconnect text it
// would send ("" when the message did not end the connection).
std::string disconnectTextOf(HarnessProtocol& protocol, const Bytes& message) {
    // Only an SshException becomes text; another exception escapes and fails the test. A message
    // for an unknown channel id disconnects through the transport without throwing, so tests of
    // that case must look at disconnectCalls() as well.
    try {
        protocol.processMessage(message);
    } catch (const common::ssh::SshException& e) {
        return e.what();
    }
    return "";
}

class ConnectionProtocolTest : public ::testing::Test {
protected:
    // A channel of A's, opened to B and confirmed; B's end in `theirs`.
    std::shared_ptr<HarnessChannel> openToB(ConnectionHarness& h, std::shared_ptr<ChannelNG>* theirs = nullptr) {
        // The factory stays installed on B after this helper returns, so the vector it fills is
        // shared and not a plain local.
        auto made = std::make_shared<std::vector<std::shared_ptr<HarnessChannel>>>();
        h.b.protocol->setFactory(HarnessProtocol::acceptAll(made));
        auto ours = std::make_shared<HarnessChannel>();
        h.a.connection->openChannel(ours);
        EXPECT_TRUE(ours->getOpenFuture()->waitFor(10000).isSuccess());
        if (theirs) {
            // The id that B reported as ours->getRemoteId() is B's own local id, and so the key
            // into B's table.
            EXPECT_TRUE(eventually([&] { return h.b.protocol->findChannel(ours->getRemoteId()) != nullptr; }));
            *theirs = h.b.protocol->findChannel(ours->getRemoteId());
        }
        return ours;
    }

    // A channel the (fake) peer opened on A, whose sender id is `sender`; A is unlinked.
    std::shared_ptr<HarnessChannel> peerOpens(ConnectionHarness& h, std::uint32_t sender) {
        // With the link cut, the test plays the peer: it hands messages to A directly and reads
        // A's answers from what the transport recorded.
        h.a.transport->setLinked(false);
        auto made = std::make_shared<std::vector<std::shared_ptr<HarnessChannel>>>();
        h.a.protocol->setFactory(HarnessProtocol::acceptAll(made));
        // The message is handled on the calling thread, so the factory has already run when the
        // vector is checked on the next line.
        EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::channelOpen("session", sender)), "");
        EXPECT_EQ(made->size(), 1u);
        // The expectation above does not stop the test, so an empty vector yields null here
        // instead of an invalid front(). Callers that go on to use the channel should check for
        // null.
        return made->empty() ? nullptr : made->front();
    }
};

TEST_F(ConnectionProtocolTest, AnswersFalseOnlyForNumbersOutsideTheConnectionProtocol) {
    ConnectionHarness h;
    // 50 and 79 lie below the connection protocol's numbers, 83 and 89 in the gap between global
    // and channel messages, and 101 and 120 above them.
    for (int number : {50, 79, 83, 89, 101, 120}) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(h.a.protocol->processMessage(Bytes{static_cast<std::uint8_t>(number), 0, 0, 0, 0}));
    }
    // An empty message has no number to look at and is answered with false, not with an exception.
    EXPECT_FALSE(h.a.protocol->processMessage(Bytes{}));
    // Through the transport path an unknown number is answered as unimplemented.
    h.a.transport->inject(Bytes{83});
    // Injected messages are handled on another thread, so the test waits for one to be processed
    // before reading the results.
    ASSERT_TRUE(h.a.transport->waitProcessed(1));
    EXPECT_EQ(h.a.transport->unimplemented(), std::vector<int>{83});
    EXPECT_TRUE(h.a.transport->disconnectCalls().empty());
}

TEST_F(ConnectionProtocolTest, OpensInBothDirectionsAndPassesTheTypeSpecificData) {
    ConnectionHarness h;
    auto made = std::make_shared<std::vector<std::shared_ptr<HarnessChannel>>>();
    h.b.protocol->setFactory(HarnessProtocol::acceptAll(made));
    auto ours = std::make_shared<HarnessChannel>("direct-tcpip");
    ours->openData = Bytes{1, 2, 3};
    h.a.connection->openChannel(ours);
    ASSERT_TRUE(ours->getOpenFuture()->waitFor(10000).isSuccess());
    // No wait is needed: B's factory runs before B sends the confirmation that completed our
    // future.
    ASSERT_EQ(made->size(), 1u);
    auto theirs = made->front();
    EXPECT_EQ(theirs->getChannelType(), "direct-tcpip");
    EXPECT_EQ(theirs->receivedOpenData(), (Bytes{1, 2, 3}));
    EXPECT_EQ(ours->getLocalId(), 0);
    // The ids cross over: each side's remote id is the other side's local id. The two local ids
    // need not be equal.
    EXPECT_EQ(ours->getRemoteId(), theirs->getLocalId());
    EXPECT_EQ(theirs->getRemoteId(), ours->getLocalId());
    ASSERT_NE(ours->getRemoteWindow(), nullptr);
    // The window of 65536 and the packet size of 32768 were learned from B's confirmation, not
    // from A's own settings.
    EXPECT_EQ(ours->getRemoteWindow()->getWindowSpace().longValue(), 65536);
    EXPECT_EQ(ours->getRemotePacket(), 32768);
    // The peer-opened side runs its onChannelOpen hook after the confirmation; ours does not.
    ASSERT_TRUE(eventually([&] { return theirs->count("onChannelOpen") == 1; }));
    EXPECT_EQ(ours->count("onChannelOpen"), 0);
    // The open future completes before the hook runs, on the thread that confirmed.
    EXPECT_TRUE(eventually([&] { return ours->count("onChannelOpenConfirmation") == 1; }));

    // The wire form of the open and of the confirmation.
    auto open = h.a.transport->sent(90);
    ASSERT_EQ(open.size(), 1u);
    ByteArrayReader r(open[0]);
    // After the number come the channel type, sender id 0, window 65536 and packet size 32768. The
    // 3 bytes then left over are exactly openData.
    r.skip(1);
    EXPECT_EQ(r.readString(), "direct-tcpip");
    EXPECT_EQ(r.readInt(), 0u);
    EXPECT_EQ(r.readInt(), 65536u);
    EXPECT_EQ(r.readInt(), 32768u);
    EXPECT_EQ(r.available(), 3u);
    auto confirm = h.b.transport->sent(91);
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(confirm[0].size(), 17u);  // number and four uint32, no type-specific data
    EXPECT_EQ(recipientOf(confirm[0]), 0u);
}

TEST_F(ConnectionProtocolTest, PeerOpensAreRefusedWithTheRightReason) {
    // Each row pairs a factory and a peer open with the reason and description that the resulting
    // message 92 must carry.
    struct Case {
        const char* name;
        HarnessProtocol::Factory factory;
        Bytes open;
        std::uint32_t reason;
        std::string description;
    };
    // Turns a callable that throws into a channel factory. The return of nullptr is there for the
    // return type and is not reached, since each callable passed in throws.
    auto throwing = [](auto make) {
        return [make](std::string_view, std::shared_ptr<Connection>) -> std::shared_ptr<ChannelNG> {
            make();
            return nullptr;
        };
    };
    // 4095 is one below the limit, and 2^32-1 is refused the same way, being -1 as a signed 32-bit
    // value. For an unknown type or a missing permission, the description is built from the
    // channel type and the exception's "x" is dropped. A ChannelOpenException passes on its own
    // reason and text, and a missing text is sent as "<null>".
    const std::vector<Case> cases = {
        {"packet 4095", HarnessProtocol::acceptAll(), msg::channelOpen("session", 7, 65536, 4095), 1,
         "Maximum remote packet size must be >= 4096 bytes"},
        {"packet 2^32-1", HarnessProtocol::acceptAll(), msg::channelOpen("session", 7, 65536, 0xFFFFFFFFu), 1,
         "Maximum remote packet size must be >= 4096 bytes"},
        {"unknown type", throwing([] { throw UnsupportedChannelException("x"); }), msg::channelOpen("x11", 7), 3,
         "Unknown channel type x11"},
        {"not permitted", throwing([] { throw common::permissions::PermissionDeniedException("x"); }),
         msg::channelOpen("direct-tcpip", 7), 1, "No permission for direct-tcpip"},
        {"factory refusal", throwing([] { throw ChannelOpenException(std::string("too busy"), 4); }),
         msg::channelOpen("session", 7), 4, "too busy"},
        {"refusal without message", throwing([] { throw ChannelOpenException(std::nullopt, 2); }),
         msg::channelOpen("session", 7), 2, "<null>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each row keeps the first recorded message 92 and the channel count
        // free of leftovers from the row before.
        ConnectionHarness h;
        h.a.transport->setLinked(false);
        h.a.protocol->setFactory(c.factory);
        // Refusing a channel must not end the connection, so no exception is expected in any row.
        EXPECT_EQ(disconnectTextOf(*h.a.protocol, c.open), "");
        // Sending happens apart from processing, so the answer has to be waited for.
        ASSERT_TRUE(h.a.transport->waitForSent(92));
        auto failure = parseOpenFailure(h.a.transport->sent(92)[0]);
        EXPECT_EQ(failure.recipient, 7u);
        EXPECT_EQ(failure.reason, c.reason);
        EXPECT_EQ(failure.description, c.description);
        EXPECT_EQ(h.a.protocol->getChannelCount(), 0u);
    }
}

TEST_F(ConnectionProtocolTest, PacketSizeOf4096IsAccepted) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    h.a.protocol->setFactory(HarnessProtocol::acceptAll());
    // The smallest allowed size. Together with the 4095 row above, it pins the limit from both
    // sides.
    h.a.protocol->processMessage(msg::channelOpen("session", 3, 65536, 4096));
    ASSERT_TRUE(h.a.transport->waitForSent(91));
    EXPECT_TRUE(h.a.transport->sent(92).empty());
}

TEST_F(ConnectionProtocolTest, ChannelLimitRefusesThePeersOpenAndFailsOursWithoutSending) {
    ConnectionHarness h;  // default limit 100
    h.a.transport->setLinked(false);
    h.a.protocol->setFactory(HarnessProtocol::acceptAll());
    // Senders 1000 to 1099 take local ids 0 to 99 and fill the table, so the open from sender 5000
    // is the 101st and is refused.
    for (std::uint32_t i = 0; i < 100; ++i)
        h.a.protocol->processMessage(msg::channelOpen("session", 1000 + i));
    h.a.protocol->processMessage(msg::channelOpen("session", 5000));
    ASSERT_TRUE(h.a.transport->waitForSent(91, 100));
    ASSERT_TRUE(h.a.transport->waitForSent(92));
    auto failure = parseOpenFailure(h.a.transport->sent(92)[0]);
    EXPECT_EQ(failure.recipient, 5000u);
    EXPECT_EQ(failure.reason, 4u);
    EXPECT_EQ(failure.description, "Maximum number of open channels exceeded");
    // The last of the 100 ids is still in use, so the refusal did not push out an existing
    // channel.
    EXPECT_NE(h.a.protocol->findChannel(99), nullptr);

    auto ours = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(ours);
    // Nothing was sent that a peer could answer, so the future has to be failed already when
    // openChannel returns.
    EXPECT_TRUE(ours->getOpenFuture()->isDone());
    EXPECT_FALSE(ours->getOpenFuture()->isSuccess());
    // Absence cannot be waited for, so a short pause gives a wrongly queued open the time to show
    // up before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(h.a.transport->sent(90).empty());
}

TEST_F(ConnectionProtocolTest, AFreedIdIsTheNextOneHandedOut) {
    // With a limit of 3, ids 0, 1 and 2 fill A's table and the fourth open fails.
    ConnectionHarness h(3, 100);
    h.b.protocol->setFactory(HarnessProtocol::acceptAll());
    std::vector<std::shared_ptr<HarnessChannel>> ours;
    for (int i = 0; i < 3; ++i) {
        ours.push_back(std::make_shared<HarnessChannel>());
        h.a.connection->openChannel(ours.back());
        ASSERT_TRUE(ours.back()->getOpenFuture()->waitFor(10000).isSuccess());
        EXPECT_EQ(ours.back()->getLocalId(), i);
    }
    auto fourth = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(fourth);
    EXPECT_FALSE(fourth->getOpenFuture()->isSuccess());

    ours[1]->close();  // orderly: completes when B's CLOSE answers
    ASSERT_TRUE(ours[1]->getCloseFuture()->waitFor(10000).isSuccess());
    // The table is polled separately, since the close future completing does not by itself show
    // that the entry is gone. Opening too early could still meet a full table.
    ASSERT_TRUE(eventually([&] { return h.a.protocol->getChannelCount() == 2; }));
    auto again = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(again);
    ASSERT_TRUE(again->getOpenFuture()->waitFor(10000).isSuccess());
    // Ids 0 and 2 are still held, so 1 is the only one that can be given out.
    EXPECT_EQ(again->getLocalId(), 1);
}

TEST_F(ConnectionProtocolTest, AChannelRefusingThePeersOpenGetsOnlyAnOpenFailure) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    auto refusing = std::make_shared<HarnessChannel>();
    // Unlike a factory that throws, this refusal comes from a channel that already exists, so its
    // table entry must be taken back as well.
    refusing->openAnswer = HarnessChannel::OpenAnswer::REFUSE;
    h.a.protocol->setFactory([&](std::string_view, std::shared_ptr<Connection>) { return refusing; });
    h.a.protocol->processMessage(msg::channelOpen("session", 9));
    ASSERT_TRUE(h.a.transport->waitForSent(92));
    auto failure = parseOpenFailure(h.a.transport->sent(92)[0]);
    EXPECT_EQ(failure.recipient, 9u);
    EXPECT_EQ(failure.reason, 2u);
    EXPECT_EQ(failure.description, "refused by test");
    // Removal can come after the message 92 was recorded, so the count is polled and not read
    // once.
    ASSERT_TRUE(eventually([&] { return h.a.protocol->getChannelCount() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(h.a.transport->sent(97).empty()) << "no CLOSE for a channel the peer is still opening";
    EXPECT_TRUE(h.a.transport->sent(91).empty());
    // Its id is free again.
    auto next = peerOpens(h, 10);
    // The helper also replaced the factory, so this open is accepted by a new channel and not by
    // the refusing one.
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->getLocalId(), 0);
}

TEST_F(ConnectionProtocolTest, ADeferringChannelAnswersItself) {
    // Both late answers start from the same state, each with its own harness: the peer's open has
    // been taken in and neither 91 nor 92 has been sent.
    for (bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "confirm later" : "refuse later");
        ConnectionHarness h;
        h.a.transport->setLinked(false);
        auto deferring = std::make_shared<HarnessChannel>();
        deferring->openAnswer = HarnessChannel::OpenAnswer::DEFER;
        h.a.protocol->setFactory([&](std::string_view, std::shared_ptr<Connection>) { return deferring; });
        h.a.protocol->processMessage(msg::channelOpen("session", 4));
        // The pause gives an automatic answer time to appear, so that the empty lists below mean
        // something.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(h.a.transport->sent(91).empty());
        EXPECT_TRUE(h.a.transport->sent(92).empty());
        EXPECT_EQ(deferring->count("onChannelOpen"), 0);
        if (confirm) {
            // The channel carries the peer's sender id 4, which becomes the recipient of the
            // confirmation. The nullopt stands for no type-specific data.
            h.a.protocol->sendChannelOpenConfirmation(deferring, std::nullopt);
            ASSERT_TRUE(h.a.transport->waitForSent(91));
            EXPECT_EQ(recipientOf(h.a.transport->sent(91)[0]), 4u);
            EXPECT_TRUE(deferring->isOpen());
        } else {
            h.a.protocol->sendChannelOpenFailure(deferring, 2, "connect failed");
            ASSERT_TRUE(h.a.transport->waitForSent(92));
            auto failure = parseOpenFailure(h.a.transport->sent(92)[0]);
            EXPECT_EQ(failure.recipient, 4u);
            EXPECT_EQ(failure.description, "connect failed");
            // Checked without polling: a late refusal has to release the table entry before
            // sendChannelOpenFailure returns, so that the next open gets id 0.
            EXPECT_EQ(h.a.protocol->getChannelCount(), 0u);
            auto next = peerOpens(h, 5);
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(next->getLocalId(), 0);
        }
    }
}

TEST_F(ConnectionProtocolTest, AMessageForAnUnknownChannelDisconnects) {
    // One of each channel message from 91 to 100, all naming id 7 while the new harness has no
    // channel open.
    const std::vector<Bytes> messages = {
        msg::confirmation(7, 1),
        msg::openFailure(7),
        msg::windowAdjust(7, 10),
        msg::data(7, {1}),
        msg::extendedData(7, 1, {1}),
        msg::eof(7),
        msg::close(7),
        msg::channelRequest(7, "exec", true),
        msg::channelSuccess(7),
        msg::channelFailure(7),
    };
    for (const auto& m : messages) {
        SCOPED_TRACE(static_cast<int>(m[0]));
        ConnectionHarness h;
        h.a.transport->setLinked(false);
        // Sent through the transport because this error is seen as a disconnect call there and not
        // as an exception.
        h.a.transport->inject(m);
        ASSERT_TRUE(h.a.transport->waitProcessed(1));
        auto calls = h.a.transport->disconnectCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].reason, 2);
        EXPECT_EQ(calls[0].description, "Message received for unknown channel id 7");
    }
}

TEST_F(ConnectionProtocolTest, ProtocolViolationsEndTheConnectionWithTheirMessage) {
    // One character over the limit of 256; the accepted length has its own test below.
    std::string longName(257, 'n');
    // The messages are played in order and the text left by the last one is compared. An empty
    // disconnect means that some text is required but its wording is left open.
    struct Case {
        const char* name;
        bool confirmed;  // A's channel 0 is open (true) or a peer open awaiting our answer (false)
        std::vector<Bytes> messages;
        std::string disconnect;
        // Also right: once the first CLOSE's task has freed the channel, its id is unknown.
        std::string orElse = {};
    };
    // The second close has two right answers, depending on whether the task started by the first
    // one has already removed the channel. The truncated open announces a 7-byte type name but
    // carries only one byte of it.
    const std::vector<Case> cases = {
        {"second close",
         true,
         {msg::close(0), msg::close(0)},
         "Unexpected duplicate channel close",
         "Message received for unknown channel id 0"},
        {"second eof", true, {msg::eof(0), msg::eof(0)}, "Unexpected channel EOF"},
        {"second confirmation", true, {msg::confirmation(0, 8)}, "Duplicate channel open confirmation"},
        {"failure after open", true, {msg::openFailure(0)}, "Channel open failure after channel was opened"},
        {"eof before confirmation", false, {msg::eof(0)}, "Unexpected channel EOF"},
        {"request before confirmation",
         false,
         {msg::channelRequest(0, "exec", true)},
         "Channel request before channel open"},
        {"adjust before confirmation",
         false,
         {msg::windowAdjust(0, 5)},
         "Channel window adjustment before channel open"},
        {"long channel type", true, {msg::channelOpen(longName, 1)}, "channel type exceeds maximum length 256"},
        {"long request type",
         true,
         {msg::channelRequest(0, longName, true)},
         "channel request type exceeds maximum length 256"},
        {"long global name",
         true,
         {msg::globalRequest(longName, true)},
         "global request name exceeds maximum length 256"},
        {"truncated open", true, {Bytes{90, 0, 0, 0, 7, 's'}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        h.a.transport->setLinked(false);
        if (c.confirmed) {
            peerOpens(h, 8);
        } else {
            // A deferring channel has a table entry but no confirmation yet, which is the state
            // that the "before confirmation" rows need.
            auto deferring = std::make_shared<HarnessChannel>();
            deferring->openAnswer = HarnessChannel::OpenAnswer::DEFER;
            h.a.protocol->setFactory([&](std::string_view, std::shared_ptr<Connection>) { return deferring; });
            h.a.protocol->processMessage(msg::channelOpen("session", 8));
        }
        std::string text;
        // Each pass overwrites text, so only the outcome of the last message is kept. In the rows
        // with two messages, the first is the legal one.
        for (const auto& m : c.messages)
            text = disconnectTextOf(*h.a.protocol, m);
        // A message for an unknown id disconnects without throwing.
        if (const auto calls = h.a.transport->disconnectCalls(); text.empty() && !calls.empty())
            text = calls.back().description.value_or("");
        if (c.disconnect.empty()) {
            // The wording comes from the reader that ran out of bytes, so only its presence is
            // checked.
            EXPECT_FALSE(text.empty()) << "a truncated message ends the connection too";
        } else if (c.orElse.empty() || text != c.orElse) {
            EXPECT_EQ(text, c.disconnect);
        }
    }
}

TEST_F(ConnectionProtocolTest, NoEofOrSecondCloseMayFollowThePeersClose) {
    // A channel that holds its own close back (bytes still to hand on) stays in the table, open,
    // after the peer's CLOSE, so what follows reaches it.
    class HoldingChannel : public HarnessChannel {
    public:
        // Keeps an orderly close from going ahead, so only a forced close can finish this channel.
        bool canClose() override { return false; }
    };
    struct Case {
        const char* name;
        Bytes after;
        std::string disconnect;
    };
    for (const Case& c : {Case{"eof", msg::eof(0), "Unexpected channel EOF"},
                          Case{"close", msg::close(0), "Unexpected duplicate channel close"}}) {
        SCOPED_TRACE(c.name);
        ConnectionHarness h;
        h.a.transport->setLinked(false);
        auto channel = std::make_shared<HoldingChannel>();
        h.a.protocol->setFactory([&](std::string_view, std::shared_ptr<Connection>) { return channel; });
        ASSERT_EQ(disconnectTextOf(*h.a.protocol, msg::channelOpen("session", 8)), "");
        ASSERT_EQ(disconnectTextOf(*h.a.protocol, msg::close(0)), "");
        // Both parts matter: the peer's CLOSE has been taken in, yet closing has not begun.
        // Sending the next message before that would test a different state.
        ASSERT_TRUE(eventually([&] { return channel->isReceivedClose() && channel->count("onChannelClosing") == 0; }));
        EXPECT_TRUE(channel->isOpen());
        EXPECT_EQ(disconnectTextOf(*h.a.protocol, c.after), c.disconnect);
        // Forcing gets past canClose(), so the held channel is finished before the harness goes
        // away.
        channel->close(true);
        ASSERT_TRUE(channel->getCloseFuture()->waitFor(10000).isDone());
    }
}

TEST_F(ConnectionProtocolTest, NamesOf256CharactersAreAccepted) {
    ConnectionHarness h;
    // Exactly the limit. The 257-character names in the violation table are the first ones
    // refused.
    std::string name(256, 'n');
    auto channel = peerOpens(h, 8);
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::channelRequest(0, name, true)), "");
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::globalRequest(name, false)), "");
    // Characters count, not bytes: 256 two-byte characters pass.
    std::string wide;
    // Each pass adds one character of two bytes, so the name is 512 bytes long but still 256
    // characters. A limit counted in bytes would refuse it.
    for (int i = 0; i < 256; ++i)
        wide += "\xC3\xA9";
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::globalRequest(wide, false)), "");
    // Only the channel request reaches the channel; the two global requests belong to the
    // connection and leave no record here.
    ASSERT_EQ(channel->requests().size(), 1u);
}

TEST_F(ConnectionProtocolTest, EofAndCloseReachTheChannelInArrivalOrderAfterItsData) {
    ConnectionHarness h;
    auto channel = peerOpens(h, 8);
    h.a.transport->inject(msg::data(0, {1, 2, 3}));
    h.a.transport->inject(msg::eof(0));
    h.a.transport->inject(msg::close(0));
    // Processed means that the protocol has taken the messages in. The channel's hooks may still
    // be pending, so the close future is waited for before the events are read.
    ASSERT_TRUE(h.a.transport->waitProcessed(3));
    ASSERT_TRUE(channel->getCloseFuture()->waitFor(10000).isSuccess());
    auto events = channel->events();
    // Gives an event's position in the list, or the list's size when it is missing. A missing
    // onRemoteEOF would therefore fail the comparison below.
    auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    EXPECT_LT(at("onRemoteEOF"), at("onChannelClosing"));
    // Our CLOSE answered the peer's, and the channel is gone from the table.
    ASSERT_TRUE(h.a.transport->waitForSent(97));
    // Our CLOSE is addressed with the peer's id 8, not with our local id 0.
    EXPECT_EQ(recipientOf(h.a.transport->sent(97)[0]), 8u);
    EXPECT_TRUE(eventually([&] { return h.a.protocol->getChannelCount() == 0; }));
    EXPECT_TRUE(h.a.transport->disconnectCalls().empty());
}

TEST_F(ConnectionProtocolTest, ThePeersCloseAnsweringOursAndAnEofCrossingItAreAccepted) {
    ConnectionHarness h;
    auto channel = peerOpens(h, 8);
    channel->close();
    ASSERT_TRUE(h.a.transport->waitForSent(97));
    // Sending our CLOSE is only half of an orderly close; the future stays open until the peer's
    // CLOSE comes in.
    EXPECT_FALSE(channel->getCloseFuture()->isDone());
    // The peer may have sent its EOF before it saw our CLOSE, so an EOF arriving now is legal and
    // must not end the connection.
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::eof(0)), "");
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::close(0)), "");
    EXPECT_TRUE(channel->getCloseFuture()->waitFor(10000).isSuccess());
}

TEST_F(ConnectionProtocolTest, ConfirmationExtrasAreIgnored) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    auto ours = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(ours);
    // The confirmation gives sender id 12, window 1000 and packet size 4096, followed by two extra
    // bytes that must be neither stored nor treated as an error.
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::confirmation(0, 12, 1000, 4096, Bytes{9, 9})), "");
    EXPECT_TRUE(ours->getOpenFuture()->isSuccess());
    EXPECT_EQ(ours->getRemoteId(), 12);
    EXPECT_EQ(ours->getRemotePacket(), 4096);
}

TEST_F(ConnectionProtocolTest, ThePeersOpenFailureFailsOurOpenAndFreesTheId) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    auto ours = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(ours);
    // Id 0 is our own local id, since the recipient field names the receiver's channel.
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::openFailure(0)), "");
    EXPECT_TRUE(ours->getOpenFuture()->isDone());
    EXPECT_FALSE(ours->getOpenFuture()->isSuccess());
    EXPECT_EQ(ours->count("onChannelOpenFailure"), 1);
    auto next = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(next);
    // The peer opened nothing and will send no CLOSE, so the id can be reused at once.
    EXPECT_EQ(next->getLocalId(), 0);
}

TEST_F(ConnectionProtocolTest, ASmallPacketSizeInTheConfirmationFailsOurOpenAndClosesThePeersEnd) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    auto ours = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(ours);
    // 1024 is below the minimum of 4096, so our open fails. The peer, however, regards its channel
    // 21 as open and has to be sent a CLOSE for it. The connection itself goes on.
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::confirmation(0, 21, 65536, 1024)), "");
    EXPECT_FALSE(ours->getOpenFuture()->isSuccess());
    ASSERT_TRUE(h.a.transport->waitForSent(97));
    auto closes = h.a.transport->sent(97);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(recipientOf(closes[0]), 21u);
    // Id 0 is kept until the peer's CLOSE answers, then handed out again.
    auto second = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(second);
    // If id 0 were handed out now, the peer's CLOSE for the failed channel would hit the new one.
    EXPECT_EQ(second->getLocalId(), 1);
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::close(0)), "");
    auto third = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(third);
    EXPECT_EQ(third->getLocalId(), 0);
}

// Our channel closes while the peer has not answered its open yet.
TEST_F(ConnectionProtocolTest, ClosingBeforeTheConfirmationNeverNamesAnotherChannel) {
    for (bool force : {false, true}) {
        SCOPED_TRACE(force ? "forced" : "orderly");
        ConnectionHarness h;
        h.a.transport->setLinked(false);
        auto early = std::make_shared<HarnessChannel>();
        h.a.connection->openChannel(early);
        // There is no peer id to address yet, so the close completes locally, in the orderly form
        // as well as in the forced one.
        early->close(force);
        ASSERT_TRUE(early->getCloseFuture()->waitFor(10000).isDone());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(h.a.transport->sent(97).empty()) << "no CLOSE before the peer's id is known";

        // The id stays reserved: a new channel does not inherit the pending answer.
        auto other = std::make_shared<HarnessChannel>();
        h.a.connection->openChannel(other);
        // Had id 0 been given out again, the confirmation sent below would have opened this
        // channel with the peer's id 40, which belongs to the earlier open.
        EXPECT_EQ(other->getLocalId(), 1);

        // The late confirmation closes the peer's end; the peer's answer frees the id.
        EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::confirmation(0, 40)), "");
        ASSERT_TRUE(h.a.transport->waitForSent(97));
        EXPECT_EQ(recipientOf(h.a.transport->sent(97)[0]), 40u);
        // The confirmation was for id 0, so the channel with id 1 must still be waiting for its
        // own answer.
        EXPECT_FALSE(other->getOpenFuture()->isDone());
        // The peer may send data until it sees our CLOSE, so data for id 0 is dropped without an
        // unknown-channel disconnect.
        EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::data(0, {1})), "") << "late data for the dropped channel";
        EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::close(0)), "");
        EXPECT_TRUE(h.a.transport->disconnectCalls().empty());
        auto reuse = std::make_shared<HarnessChannel>();
        h.a.connection->openChannel(reuse);
        // The peer's CLOSE was the last message that could name id 0, so the id is free from here
        // on.
        EXPECT_EQ(reuse->getLocalId(), 0);
        EXPECT_FALSE(other->getOpenFuture()->isDone());
    }
}

// As above, but the confirmation arrives while the closed channel's completion is still queued.
TEST_F(ConnectionProtocolTest, AConfirmationRacingTheCloseCompletionIsAbsorbed) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    std::promise<void> release;
    auto released = release.get_future().share();
    // The task keeps its own copy of the shared future and blocks the callbacks queue until the
    // promise is set. Work queued behind it, such as the close completion, has to wait.
    auto blocker = std::make_shared<common::ssh::LambdaTask>(h.a.connection, [released] { released.wait(); });
    // The blocker must be queued before the channel closes, or the completion could run ahead of
    // it and the race would not be set up.
    h.a.protocol->addTask(common::ssh::ExecutorOperationSupport::callbacksQueue(), blocker);

    auto early = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(early);
    early->close(false);
    ASSERT_NE(h.a.protocol->findChannel(0), nullptr) << "completion is held back";
    // Here the confirmation finds the closed channel still in the table, while in the test above
    // the channel was already gone. Both paths must end in a CLOSE to 40.
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::confirmation(0, 40)), "");
    ASSERT_TRUE(h.a.transport->waitForSent(97));
    EXPECT_EQ(recipientOf(h.a.transport->sent(97)[0]), 40u);
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::data(0, {1})), "");
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::eof(0)), "");

    // Lets the queue go on. The close future and the removal from the table are checked only after
    // this, since both depend on the held task.
    release.set_value();
    ASSERT_TRUE(early->getCloseFuture()->waitFor(10000).isDone());
    ASSERT_TRUE(eventually([&] { return h.a.protocol->getChannelCount() == 0; }));
    auto other = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(other);
    EXPECT_EQ(other->getLocalId(), 1) << "id 0 waits for the peer's CLOSE";
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::close(0)), "");
    auto reuse = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(reuse);
    EXPECT_EQ(reuse->getLocalId(), 0);
    EXPECT_TRUE(h.a.transport->disconnectCalls().empty());
}

TEST_F(ConnectionProtocolTest, ALateOpenFailureAfterAnEarlyCloseFreesTheId) {
    ConnectionHarness h;
    h.a.transport->setLinked(false);
    auto early = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(early);
    early->close(true);
    // The table is empty, but id 0 is still reserved for the peer's answer, so the count alone
    // does not show which ids are free.
    ASSERT_TRUE(eventually([&] { return h.a.protocol->getChannelCount() == 0; }));
    // A failure means that the peer has no channel to close. Unlike a late confirmation, it frees
    // the id directly, with no exchange of CLOSE messages.
    EXPECT_EQ(disconnectTextOf(*h.a.protocol, msg::openFailure(0)), "");
    auto next = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(next);
    EXPECT_EQ(next->getLocalId(), 0);
}

// A forced close completes at once; the peer's CLOSE in answer arrives after our channel is gone.
TEST_F(ConnectionProtocolTest, ThePeersAnswerToAForcedCloseIsAbsorbedAndThenFreesTheId) {
    ConnectionHarness h;
    std::shared_ptr<ChannelNG> theirs;
    auto ours = openToB(h, &theirs);
    ours->close(true);
    ASSERT_TRUE(ours->getCloseFuture()->waitFor(10000).isSuccess());
    // B's channel closes because of the CLOSE that our forced close sent, and B then sends the
    // answer this test is about.
    ASSERT_TRUE(theirs->getCloseFuture()->waitFor(10000).isSuccess());
    ASSERT_TRUE(h.b.transport->waitForSent(97));
    // B's CLOSE has to have reached A before the result is judged; otherwise the check for no
    // disconnect would pass too early.
    ASSERT_TRUE(eventually([&] { return h.a.transport->processedCount() >= 2; }));  // confirmation and CLOSE
    h.a.drain();
    EXPECT_TRUE(h.a.transport->disconnectCalls().empty());
    auto next = std::make_shared<HarnessChannel>();
    h.a.connection->openChannel(next);
    // Getting id 0 shows that the absorbed CLOSE released the reservation, and the successful open
    // below shows that the link still works.
    EXPECT_EQ(next->getLocalId(), 0);
    EXPECT_TRUE(next->getOpenFuture()->waitFor(10000).isSuccess());
}

TEST_F(ConnectionProtocolTest, FreeingOnlyFreesTheChannelHoldingTheId) {
    ConnectionHarness h;
    auto holder = peerOpens(h, 8);
    ASSERT_EQ(holder->getLocalId(), 0);
    // A stranger that claims id 0 (it was never in the table under it).
    auto stranger = std::make_shared<HarnessChannel>();
    // Gives the stranger local id 0 directly, without allocateChannel, so the table's entry for 0
    // still points to holder.
    stranger->create(0);
    // Freeing has to compare the channel itself and not just its id. Going by the id alone would
    // remove holder, and id 0 would be handed out twice.
    h.a.protocol->freeChannel(*stranger);
    EXPECT_EQ(h.a.protocol->findChannel(0), holder);
    auto next = peerOpens(h, 9);
    EXPECT_EQ(next->getLocalId(), 1);
}

TEST_F(ConnectionProtocolTest, StopForceClosesEveryChannelWithoutDeadlockingAgainstAChannelLock) {
    ConnectionHarness h;
    std::vector<std::shared_ptr<HarnessChannel>> ours;
    h.b.protocol->setFactory(HarnessProtocol::acceptAll());
    for (int i = 0; i < 3; ++i)
        ours.push_back(openToB(h));

    // A thread holds a channel's lock and then needs the table's, as opening does.
    std::promise<void> locked;
    // This thread takes the channel's lock first and the table's second. If stop() kept the table
    // locked while force-closing ours[1], each thread would wait for the lock that the other one
    // holds.
    std::thread holder([&] {
        std::lock_guard channelLock(ours[1]->channelMutex());
        locked.set_value();
        // The pause gives stop() time to reach the locked channel before the table is needed here.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto probe = std::make_shared<HarnessChannel>();
        const auto id = h.a.protocol->allocateChannel(probe);
        probe->create(id);
        // The probe gives its id back, so the table can get down to zero at the end.
        h.a.protocol->freeChannel(*probe);
    });
    // stop() may start only once the channel lock is surely held, or the two lock orders would not
    // meet.
    locked.get_future().wait();
    // Running stop() on its own thread lets the test put a limit of 10 s on it and report a
    // deadlock by name.
    auto stopped = std::async(std::launch::async, [&] { h.a.protocol->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "stop deadlocked";
    holder.join();
    EXPECT_EQ(h.a.protocol->stopped.load(), 1);
    for (auto& channel : ours) {
        EXPECT_TRUE(channel->getCloseFuture()->waitFor(10000).isSuccess());
        // Closing runs the final hook exactly once for each channel, including the one whose lock
        // was held.
        EXPECT_EQ(channel->count("onChannelClosed"), 1);
    }
    EXPECT_TRUE(eventually([&] { return h.a.protocol->getChannelCount() == 0; }));
    // One CLOSE is expected for each of the three channels, so the peer is told even though the
    // closes are forced.
    EXPECT_TRUE(h.a.transport->waitForSent(97, 3));
}

TEST_F(ConnectionProtocolTest, StartAndStopRunTheSubclassHooks) {
    ConnectionHarness h;
    // The harness has already started the protocol, so the count is 1 without a call in this test.
    EXPECT_EQ(h.a.protocol->started.load(), 1);
    h.a.protocol->stop();
    EXPECT_EQ(h.a.protocol->stopped.load(), 1);
}

TEST_F(ConnectionProtocolTest, ConnectionRefusesChannelsAndRequestsWithoutAProtocol) {
    ConnectionHarness h;
    // This transport is registered, but no protocol is ever attached through registerConnection,
    // so its connection exists without being usable for channels.
    auto lone = std::make_shared<LinkedTransport>(h.a.context);
    auto connection = h.a.manager.registerTransport(lone, h.a.context);
    auto channel = std::make_shared<HarnessChannel>();
    try {
        connection->openChannel(channel);
        FAIL() << "expected Not connected.";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Not connected.");
    }
    auto request = std::make_shared<GlobalRequest>("x", connection, std::nullopt);
    // The same precondition holds for global requests: with no protocol to send through, the call
    // throws.
    EXPECT_THROW(connection->sendGlobalRequest(request, false), platform::IllegalStateException);
    // Takes the extra connection out of the harness's manager again, so it is not left registered
    // when the harness is torn down.
    h.a.manager.unregisterTransport(*lone);
}

}  // namespace
}  // namespace brenlow::ssh::test::harness
