// Session channels of our server as a client sees them on the wire: a scripted client (real key
// exchange, then hand-built messages) logs in to an in-process server and sends session requests
// in and out of order, and the replies, window adjustments, data, closes and disconnects are
// checked; our own client runs the SFTP subsystem over a session. Sessions are the server's
// UnsupportedSession unless a test gives the context another factory or policy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenlow/ssh/ChannelFactory.h"
#include "client/SessionChannelNG.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/events/EventServiceImplementation.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/policy/FileSystemPolicyBuilder.h"
#include "common/policy/ShellPermission.h"
#include "common/policy/ShellPolicy.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Thread.h"
#include "server/DefaultServerChannelFactory.h"
#include "server/HostileClientPeer.h"
#include "server/InProcessServer.h"
#include "server/PasswordAuthenticationProvider.h"
#include "server/SessionChannelNG.h"
#include "support/SftpRootFileFactory.h"
#include "support/TempDir.h"

namespace server {
namespace {

using namespace server::test;
using common::events::EventCodes;

// Message numbers of the SSH connection protocol. They are compared with the ids the scripted
// client receives and also used as first bytes of hand-built messages. `EOF_` carries its
// underscore because `EOF` is a macro of <cstdio>.
constexpr std::uint8_t WINDOW_ADJUST = 93;
constexpr std::uint8_t DATA = 94;
constexpr std::uint8_t EOF_ = 96;
constexpr std::uint8_t CLOSE = 97;
constexpr std::uint8_t REQUEST = 98;
constexpr std::uint8_t SUCCESS = 99;
constexpr std::uint8_t FAILURE = 100;

// Keeps every session channel the factory creates, to look inside afterwards.
class SessionRecorder : public brenlow::ssh::ChannelFactoryListener {
public:
    // Takes a shared reference through shared_from_this, so a recorded session stays readable
    // after the server has closed and dropped it. Tests rely on that when they ask for the
    // environment, the timeout flag or the subsystem once the client has gone.
    void onChannelCreated(brenlow::ssh::ChannelNG& channel) override {
        auto session = std::dynamic_pointer_cast<SessionChannelNG>(channel.shared_from_this());
        // The cast gives null for a channel of another kind, which is then left out.
        if (!session) return;
        std::lock_guard lock(mutex_);
        sessions_.push_back(session);
    }
    // The session recorded latest, or null when none was. In a test that calls run() twice this is
    // the session of the latest run, so look at it before starting the next one.
    std::shared_ptr<SessionChannelNG> last() {
        std::lock_guard lock(mutex_);
        return sessions_.empty() ? nullptr : sessions_.back();
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<SessionChannelNG>> sessions_;
};

// The session events fired while it is registered.
class SessionEvents : public common::events::EventListener {
public:
    // Turns an event into one line of text, so a test can compare type, outcome, command and
    // presence of a connection in one go. A refused exec of `ls` whose event has a connection
    // becomes "exec false ls +connection"; a shell event without a command attribute skips that
    // part.
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != EventCodes::EVENT_SHELL_SESSION_STARTED &&
            event.getCode() != EventCodes::EVENT_SHELL_COMMAND)
            return;
        // Events are fired by the server's side while the test reads the list from its own thread,
        // hence the lock here and in events().
        std::lock_guard lock(mutex_);
        std::string text = event.getCode() == EventCodes::EVENT_SHELL_SESSION_STARTED ? "shell" : "exec";
        text += event.getState() ? " true" : " false";
        if (const auto* command = event.getAttributeAs<std::string>(EventCodes::ATTRIBUTE_COMMAND))
            text += " " + *command;
        if (event.getAttributeAs<std::shared_ptr<common::ssh::Connection>>(EventCodes::ATTRIBUTE_CONNECTION))
            text += " +connection";
        events_.push_back(text);
    }
    // Returns a copy, so the caller can compare it without holding the lock while further events
    // come in.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

// ---- Messages of the scripted client. The server's first channel has id 0.

Bytes channelRequest(std::string_view type, bool wantReply, const Bytes& data = {}) {
    // Writes the message number, the recipient channel, the request type, the want-reply flag and
    // then the type-specific bytes. `data` is appended raw, without a length in front, so the
    // helpers below must deliver it fully encoded. A plain "shell" request is 1 + 4 + 4 + 5 + 1 =
    // 15 bytes.
    common::util::ByteArrayWriter w;
    w.write(98);
    w.writeInt(0);
    w.writeString(type);
    w.writeBoolean(wantReply);
    w.write(data);
    return w.toByteArray();
}

// The message number followed by channel 0 as a four-byte integer.
Bytes channelEof() {
    return Bytes{96, 0, 0, 0, 0};
}

// One length-prefixed string, the whole payload of exec, subsystem and signal requests: "true"
// becomes 0 0 0 4 and the four letters.
Bytes stringData(std::string_view text) {
    common::util::ByteArrayWriter w;
    w.writeString(text);
    return w.toByteArray();
}

// The terminal name, 80 columns by 24 rows, 640 by 480 pixels, then the encoded modes as a string.
// With "xterm" that is 4 + 5 + 16 + 4 + 6 = 35 bytes, and the modes are the last six; the set-up
// test damages the payload by counting back from its end.
Bytes ptyData(std::string_view terminal = "xterm") {
    common::util::ByteArrayWriter w;
    w.writeString(terminal);
    for (std::uint32_t v : {80u, 24u, 640u, 480u})
        w.writeInt(v);
    const Bytes modes{53, 0, 0, 0, 1, 0};  // ECHO 1, TTY_OP_END
    w.writeBinaryString(modes);
    return w.toByteArray();
}

Bytes envData(std::string_view name, std::string_view value) {
    common::util::ByteArrayWriter w;
    w.writeString(name);
    w.writeString(value);
    return w.toByteArray();
}

// 100 columns by 40 rows, with the pixel sizes left at zero.
Bytes windowChangeData() {
    common::util::ByteArrayWriter w;
    for (std::uint32_t v : {100u, 40u, 0u, 0u})
        w.writeInt(v);
    return w.toByteArray();
}

// A channel open with a free choice of type: the client's channel number 0, an initial window of 2
// MiB and a maximum packet of 32768 bytes.
Bytes channelOpen(std::string_view type) {
    common::util::ByteArrayWriter w;
    w.write(MSG_CHANNEL_OPEN);
    w.writeString(type);
    w.writeInt(0);
    w.writeInt(2097152);
    w.writeInt(32768);
    return w.toByteArray();
}

// `rest` is the message after its id, so the channel number has to be read past before the byte
// count.
std::uint32_t adjustBytes(const ServerMessage& message) {
    common::util::ByteArrayReader r(message.rest);
    r.readInt();
    return r.readInt();
}

class SessionChannelTest : public ::testing::Test {
protected:
    // The members below have their initial values before this body runs, so both listeners exist
    // here. The recorder is attached to the context's present channel factory; a test that
    // installs another factory must add it again if it wants sessions recorded.
    SessionChannelTest() {
        server_.factory().addPasswordAuthenticationProvider(std::make_shared<OnePassword>());
        server_.context().getChannelFactory()->addListener(recorder_);
        common::events::EventServiceImplementation::getInstance().addListener(events_);
    }
    // The event service is shared by the whole process, so a listener left behind would go on
    // collecting the events of later tests.
    ~SessionChannelTest() override {
        common::events::EventServiceImplementation::getInstance().removeListener(events_);
    }

    // Logs in, opens a session and checks its confirmation, then runs the steps.
    ScriptOutcome run(const std::vector<std::string>& steps, double linger = 0.5) {
        // The six steps of password login and session open that the session tests have in common.
        // A run makes its own connection, which is why a test may call this twice and find channel
        // id 0 valid both times; `events_`, however, keeps collecting across runs.
        std::vector<std::string> all{
            sendStep(serviceRequest("ssh-userauth")),
            awaitStep(MSG_SERVICE_ACCEPT),
            sendStep(userauthRequest("alice", "ssh-connection", "password", passwordData("secret"))),
            awaitStep(MSG_USERAUTH_SUCCESS),
            sendStep(channelOpenSession()),
            awaitStep(MSG_CHANNEL_OPEN_CONFIRMATION)};
        all.insert(all.end(), steps.begin(), steps.end());
        auto outcome = runScriptedClient(server_.port(), all, ScriptOptions{.lingerSeconds = linger});
        // These are EXPECT checks because an ASSERT can't be used in a function that returns a
        // value. On failure the outcome still goes back to the caller, with the log already
        // printed.
        EXPECT_TRUE(outcome.kexDone) << outcome.log;
        EXPECT_EQ(outcome.count(MSG_CHANNEL_OPEN_CONFIRMATION), 1u) << outcome.log;
        return outcome;
    }

    // The channel messages of the session, in order, as ids.
    static std::vector<int> channelIds(const ScriptOutcome& outcome) {
        // Keeps ids 93 to 100, so login messages, the open confirmation (91) and a disconnect (1)
        // drop out. Extended data (95) lies inside the range and would therefore show up as an
        // unexpected entry in the comparisons.
        std::vector<int> ids;
        for (const auto& message : outcome.messages)
            if (message.id >= WINDOW_ADJUST && message.id <= FAILURE) ids.push_back(message.id);
        return ids;
    }

    InProcessServer server_;
    std::shared_ptr<SessionRecorder> recorder_ = std::make_shared<SessionRecorder>();
    std::shared_ptr<SessionEvents> events_ = std::make_shared<SessionEvents>();
};

// ---- Order of requests.

struct OrderCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char* name;
    // Appended to the login and session open of run(), so a case starts with the session already
    // confirmed.
    std::vector<std::string> steps;
    std::string description;  // of the disconnect with reason 2
};

class SessionRequestOrderTest : public SessionChannelTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SessionRequestOrderTest, EndsTheConnectionWithAProtocolError) {
    // The cases end with a send and no await, so the longer linger is what gives the disconnect
    // time to arrive.
    const auto outcome = run(GetParam().steps, 3);
    // Must be fatal: the next check dereferences the optional.
    ASSERT_TRUE(outcome.reason.has_value()) << outcome.log;
    EXPECT_EQ(*outcome.reason, 2u) << outcome.log;
    EXPECT_EQ(outcome.description, GetParam().description) << outcome.log;
}

// Shell, exec and subsystem share one slot per session. A refused request uses it up as well, as
// the cases with a FAILURE in the middle show.
const std::string kDuplicate = "Duplicate or unexpected session terminal request";
// The answer to a pty-req or env that comes after the shell has started, even when the request
// asked for no reply.
const std::string kAfterStart = "Session setup request received after terminal start";

// The cases wait for the first request's outcome before sending the offending one. EnvAfterShell
// asks for no reply to its shell, so no SUCCESS would come; it waits for the window adjustment
// that a starting shell sends instead.
INSTANTIATE_TEST_SUITE_P(
    Requests, SessionRequestOrderTest,
    ::testing::Values(OrderCase{"ExecAfterShell",
                                {sendStep(channelRequest("shell", true)), awaitStep(SUCCESS),
                                 sendStep(channelRequest("exec", true, stringData("true")))},
                                kDuplicate},
                      OrderCase{"ShellAfterRefusedExec",
                                {sendStep(channelRequest("exec", true, stringData("true"))), awaitStep(FAILURE),
                                 sendStep(channelRequest("shell", true))},
                                kDuplicate},
                      OrderCase{"SecondSubsystem",
                                {sendStep(channelRequest("subsystem", true, stringData("nothing"))), awaitStep(FAILURE),
                                 sendStep(channelRequest("subsystem", true, stringData("nothing")))},
                                kDuplicate},
                      OrderCase{"PtyAfterShell",
                                {sendStep(channelRequest("shell", true)), awaitStep(SUCCESS),
                                 sendStep(channelRequest("pty-req", true, ptyData()))},
                                kAfterStart},
                      OrderCase{"EnvAfterShell",
                                {sendStep(channelRequest("shell", false)), awaitStep(WINDOW_ADJUST),
                                 sendStep(channelRequest("env", false, envData("LANG", "C")))},
                                kAfterStart}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionChannelTest, WindowChangeAfterTheShellIsRefusedButTheConnectionStays) {
    // Unlike pty-req and env, a window change is legal after the start. It asks for a reply here,
    // so the refusal can be seen as a FAILURE instead of a disconnect.
    const auto outcome = run({sendStep(channelRequest("shell", true)), awaitStep(SUCCESS),
                              sendStep(channelRequest("window-change", true, windowChangeData())), awaitStep(FAILURE)});
    EXPECT_TRUE(outcome.timeouts.empty()) << outcome.log;
    EXPECT_FALSE(outcome.reason.has_value()) << outcome.log;
}

// ---- Set-up requests.

TEST_F(SessionChannelTest, SetUpRequestsAreAnsweredAndAMalformedOneLeavesTheSessionUsable) {
    // Cutting five bytes from the end leaves a modes string that announces six bytes and has one.
    Bytes truncated = ptyData();
    truncated.resize(truncated.size() - 5);
    // Six bytes from the end is the first byte of the modes, offset 29 of 35, where the ECHO
    // opcode 53 stood. The lengths stay right, so this payload differs from a good one in its
    // opcode alone.
    Bytes badModes = ptyData();
    badModes[badModes.size() - 6] = 0xC8;  // an opcode no mode has
    // Waiting for a reply after each request ties the answers to the requests. The 13 zero bytes
    // of x11-req are a well-formed payload: one flag, two empty strings of four bytes and a
    // four-byte screen number.
    const auto outcome = run({sendStep(channelRequest("pty-req", true, ptyData())),
                              awaitStep(SUCCESS),
                              sendStep(channelRequest("pty-req", true, truncated)),
                              awaitStep(FAILURE),
                              sendStep(channelRequest("pty-req", true, badModes)),
                              awaitStep(FAILURE),
                              sendStep(channelRequest("env", true, envData("TOKEN", "first"))),
                              awaitStep(FAILURE),
                              sendStep(channelRequest("env", true, envData("TOKEN", "second"))),
                              awaitStep(FAILURE),
                              sendStep(channelRequest("x11-req", true, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})),
                              awaitStep(FAILURE),
                              sendStep(channelRequest("auth-agent-req@openssh.com", true)),
                              awaitStep(FAILURE),
                              sendStep(channelRequest("signal", true, stringData("INT"))),
                              awaitStep(FAILURE),
                              sendStep(channelRequest("no-such-request", true)),
                              awaitStep(FAILURE),
                              sendStep(channelRequest("Shell", true)),
                              awaitStep(FAILURE),
                              sendStep(channelRequest("shell", true)),
                              awaitStep(SUCCESS)});
    // An empty timeout list means that the awaited replies all came. The exact list below ends at
    // SUCCESS because the run lingers for just half a second; the refusal text that follows a
    // shell has not come by then, and a longer linger would let it into the list.
    EXPECT_TRUE(outcome.timeouts.empty()) << outcome.log;
    EXPECT_FALSE(outcome.reason.has_value()) << outcome.log;
    // "Shell" is no terminal request, so the real one still starts the session.
    EXPECT_EQ(channelIds(outcome), (std::vector<int>{SUCCESS, FAILURE, FAILURE, FAILURE, FAILURE, FAILURE, FAILURE,
                                                     FAILURE, FAILURE, FAILURE, WINDOW_ADJUST, SUCCESS}))
        << outcome.log;
    // Both env requests were answered with FAILURE, yet the variable is recorded and the second
    // value replaces the first. The refusal on the wire therefore says nothing about what the
    // session stores.
    auto session = recorder_->last();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->getEnvironment(), (std::map<std::string, std::string>{{"TOKEN", "second"}}));
}

// ---- Shell, exec and subsystem on UnsupportedSession.

TEST_F(SessionChannelTest, ShellGetsItsWindowThenSuccessThenTheRefusalTextThenTheClose) {
    // Taken before the login, so the time checked at the end covers the key exchange and login as
    // well as the session.
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run({sendStep(channelRequest("shell", true)), awaitStep(SUCCESS), awaitStep(CLOSE)});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(outcome.timeouts.empty()) << outcome.log;
    // The status before EOF and CLOSE, as a shell's end would send them.
    ASSERT_EQ(channelIds(outcome), (std::vector<int>{WINDOW_ADJUST, SUCCESS, DATA, REQUEST, EOF_, CLOSE}))
        << outcome.log;
    // The window opened for a shell; compare the 16000000 bytes that an SFTP request gets below.
    // The fatal check above guards the pointers that first() returns here and further on.
    EXPECT_EQ(adjustBytes(*outcome.first(WINDOW_ADJUST)), 1024000u);
    // Channel data is the channel number and then one string, so the number is read past first.
    common::util::ByteArrayReader data(outcome.first(DATA)->rest);
    data.readInt();
    const auto text = data.readString();
    EXPECT_EQ(text, "This server does not support an interactive session.\r\nGoodbye.\r\n");
    // 52 + 2 characters for the first line with its line end and 8 + 2 for the second, which
    // confirms that both ends are CR LF and nothing trails.
    EXPECT_EQ(text.size(), 64u);
    // A channel request sent by the server has the same layout as the client's: channel, type,
    // want-reply flag, then the status as a four-byte integer.
    common::util::ByteArrayReader status(outcome.first(REQUEST)->rest);
    status.readInt();
    EXPECT_EQ(status.readString(), "exit-status");
    EXPECT_EQ(status.read(), 0);  // no reply wanted
    EXPECT_EQ(status.readInt(), 1u);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
    EXPECT_EQ(events_->events(), (std::vector<std::string>{"shell true +connection"}));
}

TEST_F(SessionChannelTest, TheClientsEofClosesTheSessionButNotBeforeTheRefusalTextItIsOwed) {
    // As `ssh host </dev/null` does: EOF straight after the shell request.
    const auto owed =
        run({sendStep(channelRequest("shell", true)), sendStep(channelEof()), awaitStep(SUCCESS), awaitStep(CLOSE)});
    // The EOF went out without waiting for the shell's SUCCESS, and still the list must equal that
    // of an undisturbed shell: neither the text nor the exit status may be lost to the early EOF.
    EXPECT_TRUE(owed.timeouts.empty()) << owed.log;
    EXPECT_EQ(channelIds(owed), (std::vector<int>{WINDOW_ADJUST, SUCCESS, DATA, REQUEST, EOF_, CLOSE})) << owed.log;

    // With a terminal requested but no shell started, nothing is owed. The server answers the EOF
    // with a bare CLOSE, with no exit status and no EOF of its own.
    const auto idle = run({sendStep(channelRequest("pty-req", true, ptyData())), awaitStep(SUCCESS),
                           sendStep(channelEof()), awaitStep(CLOSE)});
    EXPECT_TRUE(idle.timeouts.empty()) << idle.log;
    EXPECT_EQ(channelIds(idle), (std::vector<int>{SUCCESS, CLOSE})) << idle.log;
}

TEST_F(SessionChannelTest, ExecIsRefusedWithItsEventAndClosesTheChannelWithoutOpeningTheWindow) {
    const auto outcome = run(
        {sendStep(channelRequest("exec", true, stringData("ls \"my dir\""))), awaitStep(FAILURE), awaitStep(CLOSE)});
    EXPECT_TRUE(outcome.timeouts.empty()) << outcome.log;
    // An exec refusal sends no window adjustment, unlike a shell or a refused SFTP request.
    EXPECT_EQ(channelIds(outcome), (std::vector<int>{FAILURE, CLOSE})) << outcome.log;
    // The command reaches the event with its quotes intact, not split into arguments.
    EXPECT_EQ(events_->events(), (std::vector<std::string>{"exec false ls \"my dir\" +connection"}));
}

TEST_F(SessionChannelTest, RefusedSftpStillGetsTheSftpWindowBeforeItsFailureAndClose) {
    // No file factory in the file-system policy: the SFTP subsystem refuses to start.
    const auto outcome =
        run({sendStep(channelRequest("subsystem", true, stringData("sftp"))), awaitStep(FAILURE), awaitStep(CLOSE)});
    EXPECT_TRUE(outcome.timeouts.empty()) << outcome.log;
    // The adjustment comes ahead of the FAILURE, so the window is opened before the outcome of the
    // start is known to the client.
    ASSERT_EQ(channelIds(outcome), (std::vector<int>{WINDOW_ADJUST, FAILURE, CLOSE})) << outcome.log;
    EXPECT_EQ(adjustBytes(*outcome.first(WINDOW_ADJUST)), 16000000u);
}

TEST_F(SessionChannelTest, DataAfterARefusedSftpRequestIsDroppedRatherThanCachedForNobody) {
    // The refused request still opened the SFTP window, far past a session cache this small.
    auto policy = std::make_shared<common::policy::ShellPolicy>();
    // Four messages of 6000 bytes make 24000. The 16000000-byte window permits them, but a cache
    // of 8192 would overflow at the second message, at 12000 bytes. The policy has to be in place
    // before run() opens the session.
    policy->setSessionMaxWindowSize(common::util::UnsignedInteger32(8192));
    policy->setSessionMinWindowSize(common::util::UnsignedInteger32(4096));
    policy->setSessionMaxPacketSize(8192);
    server_.context().setPolicy(policy);
    std::vector<std::string> steps{sendStep(channelRequest("subsystem", true, stringData("sftp"))), awaitStep(FAILURE)};
    common::util::ByteArrayWriter data;
    data.write(DATA);
    data.writeInt(0);
    data.writeBinaryString(Bytes(6000, 'x'));
    for (int i = 0; i < 4; ++i)
        steps.push_back(sendStep(data.toByteArray()));
    // The client closes its side too, so that the session can complete its close.
    steps.push_back(sendStep(Bytes{CLOSE, 0, 0, 0, 0}));
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = run(steps, 1);
    // A disconnect here would mean that the surplus data had been treated as an error.
    EXPECT_FALSE(outcome.reason.has_value()) << outcome.log;
    auto session = recorder_->last();
    ASSERT_TRUE(session);
    const auto deadline = start + std::chrono::seconds(5);
    // The close is completed by the server in its own time, so it is polled for. The deadline
    // counts from before the run, which leaves the loop whatever the run has not used of the five
    // seconds.
    while (!session->isCompletedClose() && std::chrono::steady_clock::now() < deadline)
        platform::Thread::sleepFor(20);
    EXPECT_TRUE(session->isCompletedClose());
}

// Counts the subsystems it is asked for.
class CountingFactory : public DefaultServerChannelFactory {
public:
    std::shared_ptr<common::ssh::Subsystem> createSubsystem(std::string_view name,
                                                            const std::shared_ptr<SessionChannelNG>& session) override {
        // Counted before the default factory decides, so a request for an unknown subsystem counts
        // too.
        ++asked;
        return DefaultServerChannelFactory::createSubsystem(name, session);
    }
    // Atomic because the server's threads increment it while the test thread reads it.
    std::atomic<int> asked{0};
};

TEST_F(SessionChannelTest, WithoutTheSubsystemPermissionTheFactoryIsNeverAsked) {
    auto factory = std::make_shared<CountingFactory>();
    server_.context().setChannelFactory(factory);
    auto policy = std::make_shared<common::policy::ShellPolicy>();
    policy->revoke(common::policy::ShellPermission::SUBSYSTEM);
    server_.context().setPolicy(policy);
    const auto outcome =
        run({sendStep(channelRequest("subsystem", true, stringData("other"))), awaitStep(FAILURE), awaitStep(CLOSE)});
    EXPECT_TRUE(outcome.timeouts.empty()) << outcome.log;
    // The FAILURE alone would not prove the permission check, as an unknown subsystem is also
    // answered with one. The zero count shows that the policy is consulted before the factory.
    EXPECT_EQ(factory->asked.load(), 0);
}

TEST_F(SessionChannelTest, AnIdleSessionIsClosedOnceItsTimeoutHasPassedAndRequestsKeepItOpen) {
    auto policy = std::make_shared<common::policy::ShellPolicy>();
    policy->setSessionTimeout(std::chrono::seconds(1));
    server_.context().setPolicy(policy);
    const auto start = std::chrono::steady_clock::now();
    const auto idle = run({awaitStep(CLOSE)}, 0.2);
    EXPECT_TRUE(idle.timeouts.empty()) << idle.log;
    // The measured time includes the login and the 0.2 s linger. The session must therefore not be
    // closed too early, while the awaited CLOSE shows that it is closed at all.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    auto session = recorder_->last();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->isTimedOut());

    // A request every 0.8 s for 3.2 s keeps the session; it closes only after they stop.
    std::vector<std::string> steps;
    for (int i = 0; i < 4; ++i) {
        // 800 ms is below the one-second timeout, but the four pauses together exceed it three
        // times over. The session survives only if a request restarts the clock, and one answered
        // with FAILURE does so as well.
        steps.push_back(sleepStep(800));
        steps.push_back(sendStep(channelRequest("window-change", true, windowChangeData())));
        steps.push_back(awaitStep(FAILURE));
    }
    steps.push_back(awaitStep(CLOSE));
    const auto busy = run(steps, 0.2);
    EXPECT_TRUE(busy.timeouts.empty()) << busy.log;
    EXPECT_EQ(channelIds(busy), (std::vector<int>{FAILURE, FAILURE, FAILURE, FAILURE, CLOSE})) << busy.log;
}

TEST_F(SessionChannelTest, OnlyTheExactChannelTypeOpensASession) {
    // Scripted without run(), because that helper expects an open confirmation and this open must
    // fail. The type differs from the valid one in its capital letter alone.
    const auto outcome = runScriptedClient(
        server_.port(),
        {sendStep(serviceRequest("ssh-userauth")), awaitStep(MSG_SERVICE_ACCEPT),
         sendStep(userauthRequest("alice", "ssh-connection", "password", passwordData("secret"))),
         awaitStep(MSG_USERAUTH_SUCCESS), sendStep(channelOpen("Session")), awaitStep(MSG_CHANNEL_OPEN_FAILURE)},
        ScriptOptions{.lingerSeconds = 0.3});
    const auto* failure = outcome.first(MSG_CHANNEL_OPEN_FAILURE);
    ASSERT_TRUE(failure) << outcome.log;
    common::util::ByteArrayReader r(failure->rest);
    // Past the channel number come the reason code, where 3 is the protocol's unknown channel
    // type, and the description.
    r.readInt();
    EXPECT_EQ(r.readInt(), 3u);
    EXPECT_EQ(r.readString(), "Unknown channel type Session");
}

// ---- SFTP through our client.

TEST_F(SessionChannelTest, OurClientRunsTheSftpSubsystemOverASession) {
    // Through a factory that overrides only createSubsystem and defers to the default one.
    auto factory = std::make_shared<CountingFactory>();
    // The new factory replaces the one that the fixture's constructor attached the recorder to, so
    // without this line last() would return null below.
    factory->addListener(recorder_);
    server_.context().setChannelFactory(factory);
    test_support::TempDir root("session-sftp");
    server_.context().setPolicy(
        common::policy::FileSystemPolicy::create().withFileFactory(test_support::rootFileFactory(root.path())).build());
    auto ssh = server_.client("alice").withPassword("secret").build();
    auto session = ssh->openSessionChannel(10000);
    ASSERT_TRUE(session);
    auto started = session->startSubsystem("sftp");
    started->waitFor(10000);
    ASSERT_TRUE(started->isSuccess());

    // SSH_FXP_INIT version 3; the answer is SSH_FXP_VERSION 3.
    const std::vector<std::uint8_t> init{0, 0, 0, 5, 1, 0, 0, 0, 3};
    // The frame is a four-byte length of 5, the type byte 1 and the version as a four-byte
    // integer.
    session->getOutputStream()->write(init);
    // A read may deliver fewer bytes than asked for, so this loops until the buffer is full. The
    // assertion stops it at the end of the stream, but leaves the lambda alone, not the test,
    // which is why the calls are wrapped in ASSERT_NO_FATAL_FAILURE.
    const auto readFully = [&](std::vector<std::uint8_t>& into) {
        std::size_t got = 0;
        while (got < into.size()) {
            const auto n = session->getInputStream()->read(std::span(into).subspan(got));
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
    };
    std::vector<std::uint8_t> length(4);
    ASSERT_NO_FATAL_FAILURE(readFully(length));
    // The buffer is sized by the length just received. The check after it guarantees the type byte
    // and the four version bytes that are read from offset 1.
    std::vector<std::uint8_t> reply(common::util::ByteArrayReader::readInt(length, 0));
    ASSERT_GE(reply.size(), 5u);
    ASSERT_NO_FATAL_FAILURE(readFully(reply));
    EXPECT_EQ(reply[0], 2);  // SSH_FXP_VERSION
    EXPECT_EQ(common::util::ByteArrayReader::readInt(reply, 1), 3u);

    // The recorder's reference keeps the server's session object alive past the disconnect, so the
    // loop at the end can still ask it for its subsystem.
    auto sessionOnServer = recorder_->last();
    ASSERT_TRUE(sessionOnServer);
    EXPECT_TRUE(std::dynamic_pointer_cast<common::sftp::server::SftpSubsystem>(sessionOnServer->getSubsystem()));
    EXPECT_EQ(factory->asked.load(), 1);

    // Requests still queued when the channel goes: the subsystem is freed behind them, so none
    // runs on a freed subsystem (the sanitizers would see it).
    std::vector<std::uint8_t> burst;
    for (std::uint32_t id = 1; id <= 64; ++id) {
        common::util::ByteArrayWriter w;
        w.writeInt(10);  // length: type, id, the empty path
        w.write(16);     // SSH_FXP_REALPATH
        w.writeInt(id);
        w.writeString("");
        const auto frame = w.toByteArray();
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    session->getOutputStream()->write(burst);
    session->close();
    ssh->disconnect();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The release happens on the server's side some time after the disconnect, so it is polled for
    // up to ten seconds.
    while (sessionOnServer->getSubsystem() && std::chrono::steady_clock::now() < deadline)
        platform::Thread::sleepFor(20);
    EXPECT_FALSE(sessionOnServer->getSubsystem());
}

}  // namespace
}  // namespace server
