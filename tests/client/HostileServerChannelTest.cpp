// Session channels against servers that hurry or misbehave, over the in-memory connection
// harness: a command answered, run and closed in one burst, standard error nobody reads, and
// extended data past the window the client granted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientHarness.h"
#include "client/ClientTestSupport.h"
#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"

namespace client::test::harness {
namespace {

using brenlow::ssh::ChannelNG;
using common::util::ByteArrayReader;
using common::util::UnsignedInteger32;

std::string text(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// On "exec", everything the command will ever do goes out back to back, as one write would carry
// it: the reply, both streams, "exit-status", EOF and CLOSE.
class InstantSession : public ServerSession {
public:
    using ServerSession::ServerSession;

    void onChannelRequest(const std::string& requestType, bool wantReply, const std::optional<Bytes>& data) override {
        if (requestType != "exec") {
            ServerSession::onChannelRequest(requestType, wantReply, data);
            return;
        }
        HarnessChannel::onChannelRequest(requestType, wantReply, data);
        sendRequestResponse(true);
        const Bytes out{'o', 'u', 't'};
        const Bytes err{'e', 'r', 'r'};
        sendData(out, 0, 3);
        sendExtendedData(err, 0, 3, SSH_EXTENDED_DATA_STDERR);
        sendChannelRequest("exit-status", false, Bytes{0, 0, 0, 3});
        sendEOF();
        close();
    }
};

class FreeRecordingSession : public SessionChannelNG {
public:
    using SessionChannelNG::SessionChannelNG;
    std::atomic<bool> freed{false};
    void onChannelFree() override {
        SessionChannelNG::onChannelFree();
        freed = true;
    }
};

void serveInstantly(ClientHarness& h) {
    h.server.protocol->setFactory([](std::string_view, std::shared_ptr<brenlow::ssh::Connection>) {
        return std::make_shared<InstantSession>(32768, 65536);
    });
}

// The command's streams are set up while the channel may already be gone; each run must still
// collect everything, with or without a writer of standard input. Several callers at once make
// it likely that a caller wakes from the reply only after the channel was freed.
TEST(HostileServerChannelTest, ACommandClosedInTheSameBurstAsItsReplyRunsToItsEnd) {
    struct Case {
        const char* name;
        bool withInput;
    };
    for (const auto& c : {Case{"no input", false}, Case{"input writer", true}}) {
        SCOPED_TRACE(c.name);
        ClientHarness h;
        serveInstantly(h);
        CommandStreams streams;
        if (c.withInput) {
            streams.writeInput = [](brenlow::ssh::ChannelOutputStream& out) {
                const Bytes chunk(1000, 'i');
                for (int i = 0; i < 10; ++i)
                    out.write(chunk);
            };
        }
        std::atomic<int> wrong{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 8; ++t) {
            callers.emplace_back([&] {
                for (int run = 0; run < 40; ++run) {
                    const auto result = runOnSession(h.openSession(), "x", streams, 5000);
                    if (result.out != "out" || result.err != "err" || result.exitCode != 3) ++wrong;
                }
            });
        }
        for (auto& caller : callers)
            caller.join();
        EXPECT_EQ(wrong.load(), 0);
    }
}

TEST(HostileServerChannelTest, StreamsOfAFreedChannelFailOrEndButAreNeverNull) {
    ClientHarness h;
    serveInstantly(h);
    auto session = h.openSession<FreeRecordingSession>(h.client.connection);
    ASSERT_TRUE(session->executeCommand("x")->waitFor(5000).isSuccess());
    ASSERT_TRUE(session->getCloseFuture()->waitFor(5000).isSuccess());
    ASSERT_TRUE(eventually([&] { return session->freed.load(); }));

    auto out = session->getOutputStream();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out, session->getOutputStream());
    try {
        out->write(Bytes{1, 2, 3});
        FAIL() << "a write to a freed channel must fail";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Channel has been closed");
    }
    out->close();
    ASSERT_TRUE(h.client.drain());
    EXPECT_TRUE(h.clientSent(96).empty()) << "no EOF for a channel that has closed";

    auto in = session->getInputStream();
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(text(readAll(*in)), "out");
    auto err = session->getStderrInputStream();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(text(readAll(*err)), "err");
    EXPECT_EQ(session->getExitCode(), 3);
}

// An exec that goes unanswered is told apart from one the server refused.
class SilentSession : public ServerSession {
public:
    using ServerSession::ServerSession;
    void onChannelRequest(const std::string& requestType, bool wantReply, const std::optional<Bytes>& data) override {
        if (requestType == "exec") return HarnessChannel::onChannelRequest(requestType, wantReply, data);
        ServerSession::onChannelRequest(requestType, wantReply, data);
    }
};

TEST(HostileServerChannelTest, AnUnansweredExecIsNotReportedAsRefused) {
    struct Case {
        const char* name;
        bool answers;
        std::string expected;
    };
    for (const auto& c :
         {Case{"never answered", false, "The server did not answer the exec request for x within 200 ms"},
          Case{"refused", true, "The server refused to run x"}}) {
        SCOPED_TRACE(c.name);
        ClientHarness h;
        const bool answers = c.answers;
        h.server.protocol->setFactory([answers](std::string_view, std::shared_ptr<brenlow::ssh::Connection>) {
            std::shared_ptr<ServerSession> channel;
            if (answers) {
                channel = std::make_shared<ServerSession>(32768, 65536);
                channel->answer = false;
            } else {
                channel = std::make_shared<SilentSession>(32768, 65536);
            }
            return channel;
        });
        try {
            runOnSession(h.openSession(), "x", {}, 200);
            FAIL() << "the command ran";
        } catch (const platform::IOException& e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
        }
    }
}

// ---- Standard error and the window.

// A server that ignores the window and keeps sending, with nothing read on the client: standard
// error is cut off where the client stopped granting, as standard output is.
TEST(HostileServerChannelTest, DataPastTheGrantedWindowDisconnectsOnEitherStream) {
    struct Case {
        const char* name;
        std::function<Bytes(std::uint32_t id, const Bytes&)> message;
        std::int64_t accepted;  // what the client granted before refusing
    };
    const std::vector<Case> cases = {
        {"standard output", [](std::uint32_t id, const Bytes& b) { return msg::data(id, b); }, SmallSession::WINDOW},
        // Standard error's share of unread bytes is given back at once, then the window holds.
        {"standard error", [](std::uint32_t id, const Bytes& b) { return msg::extendedData(id, 1, b); },
         2 * SmallSession::WINDOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallSession s;
        const Bytes chunk(SmallSession::PACKET, 0x45);
        std::int64_t sent = 0;
        for (int i = 0; i < 64 && !s.disconnected(); ++i) {
            s.h.client.protocol->processMessage(c.message(s.id(), chunk));
            if (!s.disconnected()) sent += static_cast<std::int64_t>(chunk.size());
        }
        ASSERT_TRUE(s.disconnected()) << "accepted " << sent << " bytes without reading any";
        EXPECT_EQ(sent, c.accepted);
        const auto call = s.h.client.transport->disconnectCalls().at(0);
        EXPECT_EQ(call.reason, brenlow::ssh::SshTransport::PROTOCOL_ERROR);
        EXPECT_EQ(call.description.value_or(""),
                  "Data length of 4096 bytes exceeded available window space of 0 bytes.");
    }
}

// A well-behaved server sending far more standard error than the window, then standard output:
// with standard error unread the client stops granting at a bound, and reading standard error
// lets everything through.
TEST(HostileServerChannelTest, UnreadStandardErrorIsBoundedAndReadingItReopensTheWindow) {
    SmallSession s;
    const Bytes err = pattern(20 * SmallSession::WINDOW + 77, 1);
    const Bytes out = pattern(3 * SmallSession::WINDOW, 2);
    auto sending = s.sendStderrThenStdout(err, out);
    auto stdoutStream = s.session->getInputStream();
    auto readingStdout = std::async(std::launch::async, [&] { return readAll(*stdoutStream); });

    const std::int64_t bound = 2 * SmallSession::WINDOW;
    EXPECT_TRUE(eventually([&] { return s.session->getUnreadExtendedData() == bound; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(s.h.client.drain());
    EXPECT_EQ(s.session->getUnreadExtendedData(), bound) << "unread standard error kept growing";
    EXPECT_EQ(s.session->getStderrInputStream()->available(), bound);
    EXPECT_EQ(readingStdout.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    auto readingStderr = std::async(std::launch::async, [&] { return readAll(*s.session->getStderrInputStream()); });
    if (readingStdout.wait_for(std::chrono::seconds(20)) != std::future_status::ready ||
        readingStderr.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        s.session->close(true);
        s.server->close(true);
        FAIL() << "reading standard error did not reopen the window";
    }
    EXPECT_EQ(readingStderr.get(), err);
    EXPECT_EQ(readingStdout.get(), out);
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    sending.get();
    EXPECT_EQ(s.session->getUnreadExtendedData(), 0);
    EXPECT_FALSE(s.disconnected());
}

// A channel whose application reads standard error only at the end (a subsystem, scp): a server
// that writes far more of it than the window never stalls standard output, and only the first
// bytes are kept.
TEST(HostileServerChannelTest, LimitedStandardErrorNeverStallsStandardOutput) {
    SmallSession s;
    s.session->limitStderr(100);
    const Bytes err = pattern(20 * SmallSession::WINDOW + 77, 3);
    const Bytes out = pattern(3 * SmallSession::WINDOW, 4);
    auto sending = s.sendStderrThenStdout(err, out);
    auto stdoutStream = s.session->getInputStream();
    auto readingStdout = std::async(std::launch::async, [&] { return readAll(*stdoutStream); });
    if (readingStdout.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        s.session->close(true);
        s.server->close(true);
        FAIL() << "unread standard error stalled standard output";
    }
    EXPECT_EQ(readingStdout.get(), out);
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    sending.get();
    EXPECT_EQ(readAll(*s.session->getStderrInputStream()), Bytes(err.begin(), err.begin() + 100));
    EXPECT_EQ(s.session->getDroppedStderr(), err.size() - 100);
    EXPECT_FALSE(s.disconnected());
}

}  // namespace
}  // namespace client::test::harness
