// The client's session channel against a test server over the in-memory connection harness:
// the requests it sends, the server's requests it takes, and standard error beside standard
// output.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientHarness.h"
#include "common/policy/ShellPolicy.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace client::test::harness {
namespace {

using brenlow::ssh::ChannelNG;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::UnsignedInteger32;

Bytes text(std::string_view s) {
    return {s.begin(), s.end()};
}

Bytes exitSignal(std::string_view name, std::uint8_t core, std::string_view message) {
    ByteArrayWriter w;
    w.writeString(name);
    w.write(core);
    w.writeString(message);
    w.writeString("en");
    return w.toByteArray();
}

// ---- Construction.

TEST(SessionChannelTest, SizesComeFromTheShellPolicyOfTheConnectionsContext) {
    ClientHarness h;
    auto defaults = std::make_shared<SessionChannelNG>(h.client.connection);
    EXPECT_EQ(defaults->getChannelType(), "session");
    EXPECT_EQ(defaults->getLocalPacket(), 65536);
    EXPECT_EQ(defaults->getLocalWindow().getWindowSpace().longValue(), 1024000);
    EXPECT_EQ(defaults->getLocalWindow().getMaximumWindowSpace().longValue(), 1024000);
    EXPECT_EQ(defaults->getLocalWindow().getMinimumWindowSpace().longValue(), 131072);
    EXPECT_EQ(defaults->getExitCode(), INT32_MIN);
    EXPECT_FALSE(defaults->getExitSignal());

    auto policy = std::make_shared<common::policy::ShellPolicy>();
    policy->setSessionMaxPacketSize(8192);
    policy->setSessionMaxWindowSize(UnsignedInteger32(40000));
    policy->setSessionMinWindowSize(UnsignedInteger32(1000));
    h.client.context.setPolicy(policy);
    auto custom = h.openSession();
    EXPECT_EQ(custom->getLocalPacket(), 8192);
    EXPECT_EQ(custom->getLocalWindow().getWindowSpace().longValue(), 40000);
    EXPECT_EQ(custom->getLocalWindow().getMinimumWindowSpace().longValue(), 1000);

    EXPECT_THROW(SessionChannelNG(nullptr), platform::NullPointerException);
}

// ---- Requests the client sends.

TEST(SessionChannelTest, RequestsCarryTheirDataAndCompleteWithTheServersAnswer) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<brenlow::ssh::ChannelRequestFuture>(SessionChannelNG&)> send;
        std::string type;
        std::optional<Bytes> data;
    };
    const std::vector<Case> cases = {
        {"pty-req", [](auto& s) { return s.allocatePseudoTerminal("xterm", 120, 40); }, "pty-req",
         Bytes{0, 0, 0, 5, 'x', 't', 'e', 'r', 'm', 0, 0, 0, 0x78, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"exec", [](auto& s) { return s.executeCommand("ls -l"); }, "exec", Bytes{0, 0, 0, 5, 'l', 's', ' ', '-', 'l'}},
        {"exec in a named encoding", [](auto& s) { return s.executeCommand("caf\xc3\xa9", "ISO-8859-1"); }, "exec",
         Bytes{0, 0, 0, 4, 'c', 'a', 'f', 0xe9}},
        {"empty command", [](auto& s) { return s.executeCommand(""); }, "exec", Bytes{0, 0, 0, 0}},
        {"shell", [](auto& s) { return s.startShell(); }, "shell", std::nullopt},
        {"subsystem", [](auto& s) { return s.startSubsystem("sftp"); }, "subsystem",
         Bytes{0, 0, 0, 4, 's', 'f', 't', 'p'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientHarness h;
        auto session = h.openSession();
        auto server = h.serverChannel(0);

        auto accepted = c.send(*session);
        ASSERT_TRUE(accepted->waitFor(5000).isDone());
        EXPECT_TRUE(accepted->isSuccess());
        auto requests = server->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].type, c.type);
        EXPECT_TRUE(requests[0].wantReply);
        EXPECT_EQ(requests[0].data, c.data);

        server->answer = false;
        auto refused = c.send(*session);
        ASSERT_TRUE(refused->waitFor(5000).isDone());
        EXPECT_FALSE(refused->isSuccess());
    }
}

// An expect shell asks whether typed CR reaches a terminal: only a granted pty-req says so.
TEST(SessionChannelTest, HasAPseudoTerminalOnlyOnceTheServerGrantedOne) {
    ClientHarness h;
    auto session = h.openSession();
    auto server = h.serverChannel(0);
    EXPECT_FALSE(session->hasPseudoTerminal());
    server->answer = false;
    ASSERT_TRUE(session->allocatePseudoTerminal("xterm", 80, 24)->waitFor(5000).isDone());
    EXPECT_FALSE(session->hasPseudoTerminal());
    server->answer = true;
    ASSERT_TRUE(session->allocatePseudoTerminal("xterm", 80, 24)->waitFor(5000).isSuccess());
    EXPECT_TRUE(session->hasPseudoTerminal());
}

TEST(SessionChannelTest, AnUnknownEncodingFailsBeforeAnythingIsSentAndTheChannelStaysUsable) {
    ClientHarness h;
    auto session = h.openSession();
    const auto requestsBefore = h.clientSent(98).size();
    try {
        session->executeCommand("ls", "NO-SUCH-CHARSET-17");
        FAIL() << "expected an illegal-state failure";
    } catch (const platform::IllegalStateException& e) {
        ASSERT_TRUE(e.getCause());
        try {
            std::rethrow_exception(e.getCause());
        } catch (const platform::UnsupportedEncodingException& cause) {
            EXPECT_EQ(e.getMessage(), cause.getMessage());
        }
    }
    ASSERT_TRUE(h.client.drain());
    EXPECT_EQ(h.clientSent(98).size(), requestsBefore);

    EXPECT_TRUE(session->executeCommand("ls")->waitFor(5000).isSuccess());
    ASSERT_EQ(h.serverChannel(0)->requests().size(), 1u);
}

// ---- Requests the server sends.

TEST(SessionChannelTest, ExitStatusAndExitSignalSetTheExitStateWithoutAReply) {
    SmallSession s;
    const auto id = s.id();
    s.fromServer(msg::channelRequest(id, "exit-status", false, Bytes{0, 0, 0, 0x7f}));
    EXPECT_EQ(s.session->getExitCode(), 127);
    s.fromServer(msg::channelRequest(id, "exit-status", false, Bytes{0xff, 0xff, 0xff, 0xfe}));
    EXPECT_EQ(s.session->getExitCode(), -2) << "a later status overwrites, read as signed";

    s.fromServer(msg::channelRequest(id, "exit-signal", false, exitSignal("TERM", 1, "killed")));
    EXPECT_EQ(s.session->getExitSignal(), "Signal=TERM CoreDump=true Message=killed");
    s.fromServer(msg::channelRequest(id, "exit-signal", false, exitSignal("KILL", 0, "")));
    EXPECT_EQ(s.session->getExitSignal(), "Signal=KILL CoreDump=false Message=");
    s.fromServer(msg::channelRequest(id, "exit-signal", true, exitSignal("HUP", 7, "x")));
    EXPECT_EQ(s.session->getExitSignal(), "Signal=HUP CoreDump=true Message=x") << "any non-zero byte is true";

    s.fromServer(msg::channelRequest(id, "xon-xoff", false, Bytes{1}));
    s.fromServer(msg::channelRequest(id, "xon-xoff", true));
    s.fromServer(msg::channelRequest(id, "exit-status", true, Bytes{0, 0, 0, 1}));
    EXPECT_EQ(s.session->getExitCode(), 1);

    ASSERT_TRUE(s.h.client.drain());
    EXPECT_TRUE(s.h.clientSent(99).empty());
    EXPECT_TRUE(s.h.clientSent(100).empty()) << "exit-status, exit-signal and xon-xoff are never answered";
}

TEST(SessionChannelTest, UnknownRequestsAreRefusedOnlyWhenAReplyWasAskedFor) {
    SmallSession s;
    s.fromServer(msg::channelRequest(s.id(), "keepalive@example.org", false));
    ASSERT_TRUE(s.h.client.drain());
    EXPECT_TRUE(s.h.clientSent(100).empty());

    s.fromServer(msg::channelRequest(s.id(), "keepalive@example.org", true, Bytes{1, 2, 3}));
    ASSERT_TRUE(s.h.client.transport->waitForSent(100));
    const Bytes failure = s.h.clientSent(100).at(0);
    ByteArrayReader reply(failure);
    reply.read();
    EXPECT_EQ(reply.readInt(), static_cast<std::uint32_t>(s.server->getLocalId()));
    EXPECT_TRUE(s.h.clientSent(99).empty());
}

TEST(SessionChannelTest, MalformedExitRequestsLeaveTheExitStateAsItWas) {
    SmallSession s;
    const auto id = s.id();
    s.fromServer(msg::channelRequest(id, "exit-status", false, Bytes{0, 0, 0, 9}));
    s.fromServer(msg::channelRequest(id, "exit-signal", false, exitSignal("TERM", 1, "first")));

    struct Case {
        const char* name;
        Bytes message;
    };
    Bytes truncatedSignal = exitSignal("INT", 1, "gone");
    truncatedSignal.resize(4 + 3 + 1 + 2);  // the message string cut short
    const std::vector<Case> throwing = {
        {"exit-status of two bytes", msg::channelRequest(id, "exit-status", false, Bytes{0, 1})},
        {"exit-signal without its core byte",
         msg::channelRequest(id, "exit-signal", false, Bytes{0, 0, 0, 3, 'I', 'N', 'T'})},
        {"exit-signal with a short message", msg::channelRequest(id, "exit-signal", false, truncatedSignal)},
    };
    for (const auto& c : throwing) {
        SCOPED_TRACE(c.name);
        try {
            s.fromServer(c.message);
            FAIL() << "expected an illegal-state failure";
        } catch (const platform::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "Unexpected I/O error reading channel request");
            EXPECT_TRUE(e.getCause());
        }
    }
    // Without any data there is nothing to read, so nothing changes either.
    s.fromServer(msg::channelRequest(id, "exit-status", false));
    s.fromServer(msg::channelRequest(id, "exit-signal", false));
    s.fromServer(msg::channelRequest(id, "xon-xoff", false));

    EXPECT_EQ(s.session->getExitCode(), 9);
    EXPECT_EQ(s.session->getExitSignal(), "Signal=TERM CoreDump=true Message=first");
    EXPECT_TRUE(s.session->isOpen());
}

TEST(SessionChannelTest, TheExitStateOutlivesTheClose) {
    struct Case {
        const char* name;
        std::optional<Bytes> status;
        std::int32_t expected;
    };
    for (const auto& c :
         std::vector<Case>{{"no exit-status", std::nullopt, INT32_MIN}, {"exit-status 3", Bytes{0, 0, 0, 3}, 3}}) {
        SCOPED_TRACE(c.name);
        SmallSession s;
        if (c.status) s.server->sendChannelRequest("exit-status", false, c.status);
        s.server->sendEOF();
        s.server->close();
        ASSERT_TRUE(s.session->getCloseFuture()->waitFor(5000).isSuccess());
        EXPECT_EQ(s.session->getExitCode(), c.expected);
        EXPECT_EQ(readAll(*s.session->getStderrInputStream()), Bytes{});
    }
}

// ---- Standard error.

// The reader drains standard output to its end before it looks at standard error, while the
// server sends a whole window of standard error first, then several windows of standard output:
// standard error up to its share must neither stall the connection's incoming data nor be lost.
TEST(SessionChannelTest, StandardErrorUpToItsShareNeverBlocksAReaderOfStandardOutput) {
    SmallSession s;
    const Bytes err = pattern(SmallSession::WINDOW, 7);
    const Bytes out = pattern(5 * SmallSession::WINDOW + 123, 99);
    auto sending = s.sendStderrThenStdout(err, out);

    auto stdoutStream = s.session->getInputStream();
    auto readingStdout = std::async(std::launch::async, [&] { return readAll(*stdoutStream); });
    if (readingStdout.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Release the blocked reader and sender so the failure ends the test instead of hanging it.
        s.session->close(true);
        s.server->close(true);
        FAIL() << "standard output never ended: standard error held up the channel";
    }
    EXPECT_EQ(readingStdout.get(), out);
    ASSERT_EQ(sending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    sending.get();

    // Every byte so far was charged once: standard error within its share on arrival, standard
    // output as it was read. What the client gave back in adjustments makes up the difference.
    ASSERT_TRUE(s.h.client.drain());
    auto adjusted = [&] {
        std::int64_t sum = 0;
        for (const auto& m : s.h.clientSent(93)) {
            ByteArrayReader r(m);
            r.read();
            r.readInt();
            sum += r.readInt();
        }
        return sum;
    };
    const auto adjustmentsBefore = s.h.clientSent(93).size();
    const std::int64_t charged = static_cast<std::int64_t>(err.size() + out.size());
    EXPECT_EQ(s.session->getLocalWindow().getWindowSpace().longValue(), SmallSession::WINDOW - charged + adjusted());

    auto stderrStream = s.session->getStderrInputStream();
    EXPECT_EQ(stderrStream->available(), static_cast<std::int32_t>(err.size()));
    EXPECT_EQ(readAll(*stderrStream), err);
    ASSERT_TRUE(s.h.client.drain());
    EXPECT_EQ(s.h.clientSent(93).size(), adjustmentsBefore) << "reading standard error charges nothing again";
    EXPECT_EQ(s.session->getLocalWindow().getWindowSpace().longValue(), SmallSession::WINDOW - charged + adjusted());
}

TEST(SessionChannelTest, OnlyExtendedDataOfTypeOneReachesTheStandardErrorStream) {
    SmallSession s;
    s.server->sendExtendedData(text("junk"), 0, 4, 2);
    s.server->sendExtendedData(text("err"), 0, 3, 1);
    s.server->sendExtendedData(text("more"), 0, 4, 7);
    s.server->sendData(text("out"), 0, 3);
    s.server->sendEOF();
    EXPECT_EQ(readAll(*s.session->getStderrInputStream()), text("err"));
    EXPECT_EQ(readAll(*s.session->getInputStream()), text("out"));
}

TEST(SessionChannelTest, AReaderWaitingOnStandardErrorWakesForDataAndForTheEnd) {
    SmallSession s;
    auto stderrStream = s.session->getStderrInputStream();
    auto reading = std::async(std::launch::async, [&] { return readAll(*stderrStream); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.server->sendExtendedData(text("late"), 0, 4, 1);
    s.server->sendEOF();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(reading.get(), text("late"));
}

TEST(SessionChannelTest, StandardErrorAfterTheApplicationClosedItsStreamClosesTheChannel) {
    SmallSession s;
    s.server->sendExtendedData(text("kept"), 0, 4, 1);
    ASSERT_TRUE(eventually([&] { return s.session->getStderrInputStream()->available() == 4; }));
    auto stream = s.session->getStderrInputStream();
    stream->close();
    EXPECT_THROW(stream->available(), platform::IOException);
    EXPECT_EQ(readAll(*stream), text("kept")) << "bytes already there stay readable";

    s.server->sendExtendedData(text("refused"), 0, 7, 1);
    ASSERT_TRUE(s.h.client.transport->waitForSent(97));
    EXPECT_TRUE(s.session->getCloseFuture()->waitFor(5000).isSuccess());
}

}  // namespace
}  // namespace client::test::harness
