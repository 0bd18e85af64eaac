// The subsystem's start-up, the INIT/VERSION exchange, the dispatch of request types, the limits
// on queued work, and the end of the session.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/events/EventCodes.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/ServerIdentity.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Version.h"
#include "platform/Properties.h"

namespace common::sftp::server::test {
namespace {

using common::events::EventCodes;
using common::sftp::SftpStatusException;

// Without a client version the harness sends no INIT, so the test can send its own or none.
// Without a ceiling the policy keeps its default of 4.
HarnessOptions withCeiling(std::optional<std::uint32_t> clientVersion, std::optional<std::int32_t> ceiling) {
    HarnessOptions options;
    options.clientVersion = clientVersion;
    if (ceiling)
        options.configure = [c = *ceiling](common::policy::FileSystemPolicyBuilder& b) { b.withSftpVersion(c); };
    return options;
}

// A message of the type, with the request id and nothing else.
Bytes withId(std::uint8_t type, std::uint32_t id) {
    // The message is five bytes long without its length field: the type and a four-byte id. The
    // queue tests below count on that size.
    common::util::ByteArrayWriter w;
    w.writeInt(id);
    return rawMessage(type, w.data());
}

// ---- Start-up.

TEST(SftpSubsystemStartupTest, ContextWithoutConfiguredPolicyRefusesTheSubsystem) {
    // Declared before the connection, which keeps a pointer to it, so that it is destroyed last.
    common::ssh::ProtocolContext context;  // its default policy has no file factory
    auto connection = std::make_shared<test_support::FakeConnection>(&context);
    auto channel = std::make_shared<RecordingChannel>(connection);
    auto subsystem = std::make_shared<SftpSubsystem>();
    // A plain try block instead of EXPECT_THROW, because both the message and the cause of the
    // exception are checked.
    try {
        subsystem->init(channel, context);
        FAIL() << "init accepted a context without a file factory";
    } catch (const common::permissions::PermissionDeniedException& e) {
        EXPECT_STREQ(e.what(), "Invalid file system configuration");
        EXPECT_NE(e.getCause(), nullptr) << "the factory's failure is kept as the cause";
    }
    // A failed init leaves no half-built file system behind.
    EXPECT_EQ(subsystem->getFileSystem(), nullptr);
}

TEST(SftpSubsystemStartupTest, PolicyWithoutFileFactoryRefusesTheSubsystem) {
    HarnessOptions options;
    options.withoutFileFactory = true;
    // Keeps the harness from calling init while it is being built, so that the exception is thrown
    // inside the EXPECT_THROW below and not from the constructor.
    options.deferInit = true;
    ServerHarness harness(options);
    EXPECT_THROW(harness.subsystem().init(harness.sharedChannel(), harness.context()),
                 common::permissions::PermissionDeniedException);
    EXPECT_EQ(harness.subsystem().getFileSystem(), nullptr);
}

TEST(SftpSubsystemStartupTest, InitCreatesTheFileSystemBeforeAnyInitMessage) {
    // Created before the harness because the session's start event is fired during init; a later
    // listener would miss it.
    RecordingListener events;
    ServerHarness harness(withCeiling(std::nullopt, std::nullopt));
    harness.drain();
    EXPECT_NE(harness.subsystem().getFileSystem(), nullptr);
    // Version 0 stands for a session that has not negotiated yet.
    EXPECT_EQ(harness.subsystem().getVersion(), 0);
    ASSERT_EQ(events.withCode(EventCodes::EVENT_SFTP_SESSION_STARTED).size(), 1u);
    EXPECT_TRUE(events.withCode(EventCodes::EVENT_SFTP_SESSION_STARTED)[0].has("CONNECTION"));

    // A request before INIT is refused with a failure under its id (the version not being
    // agreed, the status has no message), and the session goes on to negotiate.
    for (const Bytes& request :
         {withId(250, 12), harness.requests().realpath(13, "."), harness.requests().stat(14, "missing")}) {
        auto reply = harness.sendOne(request);
        // A message starts with four bytes of length and one of type, so the id takes bytes 5 to 8
        // and byte 8 is its lowest. The ids 12 to 14 fit in that one byte.
        const std::uint8_t id = request[8];
        // Nine bytes in all: type, id and the failure code 4, with neither message nor language
        // tag. The version 3 layout would go on with two length fields.
        EXPECT_EQ(reply, (Bytes{fxp::STATUS, 0, 0, 0, id, 0, 0, 0, 4}));
    }
    // The refused requests have not disturbed the session: INIT is still accepted, and the same
    // kind of request that failed before it now succeeds.
    EXPECT_EQ(parseVersion(harness.sendOne(harness.requests().init(3))).version, 3u);
    EXPECT_EQ(replyType(harness.sendOne(harness.requests().realpath(15, "."))), fxp::NAME);
}

// ---- Version negotiation.

struct VersionCase {
    const char* name;
    std::uint32_t client;
    // The highest version the policy allows.
    std::optional<std::int32_t> ceiling;  // none: the policy's default (4)
    std::uint32_t negotiated;
    // The newline pair has a longer name with a domain suffix at version 3 and the short name from
    // version 4 on.
    const char* newlineName;
};

class VersionNegotiationTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionNegotiationTest, VersionReplyCarriesTheSmallerVersionAndTheServersPairs) {
    const auto& c = GetParam();
    ServerHarness harness(withCeiling(c.client, c.ceiling));
    const auto& version = harness.versionReply();
    // The result is the client's version raised to at least 3 and then cut to the ceiling: a
    // client of 6 under the default gives 4, a client of 0 gives 3.
    EXPECT_EQ(version.version, c.negotiated);
    EXPECT_EQ(harness.subsystem().getVersion(), static_cast<std::int32_t>(c.negotiated));

    // Exactly the two pairs, newline first; no "supported"/"supported2" at any version.
    ASSERT_EQ(version.extensions.size(), 2u);
    EXPECT_EQ(version.extensions[0].first, c.newlineName);
    EXPECT_EQ(version.extensions[0].second, bytesOf("\n"));
    EXPECT_EQ(version.extensions[1].first, "vendor-id");

    // The pair's value is a structure of its own: three strings (vendor, product and version)
    // followed by a 64-bit build number, which is 0.
    common::util::ByteArrayReader vendor(version.extensions[1].second);
    EXPECT_EQ(vendor.readString(), ServerIdentity::vendorName());
    EXPECT_EQ(vendor.readString(), "Tolvane Brenlow");
    EXPECT_EQ(vendor.readString(), common::util::Version::getVersion());
    EXPECT_EQ(vendor.readUINT64().longValue(), 0);
    // Nothing may follow the build number, so a field added by mistake would fail here.
    EXPECT_EQ(vendor.available(), 0u);
}

// The two huge values would be negative if read as signed numbers and would then be raised to 3.
// Read as unsigned they lie above the ceiling and give 4 and 6.
INSTANTIATE_TEST_SUITE_P(Versions, VersionNegotiationTest,
                         ::testing::Values(VersionCase{"client3DefaultPolicy", 3, std::nullopt, 3,
                                                       "newline@vandyke.com"},
                                           VersionCase{"client6DefaultPolicy", 6, std::nullopt, 4, "newline"},
                                           VersionCase{"client5Ceiling6", 5, 6, 5, "newline"},
                                           VersionCase{"client6Ceiling6", 6, 6, 6, "newline"},
                                           VersionCase{"client4Ceiling3", 4, 3, 3, "newline@vandyke.com"},
                                           // Below 3 the answer is 3; past ours it is ours, the word being unsigned.
                                           VersionCase{"client0", 0, std::nullopt, 3, "newline@vandyke.com"},
                                           VersionCase{"client1", 1, 6, 3, "newline@vandyke.com"},
                                           VersionCase{"client2", 2, std::nullopt, 3, "newline@vandyke.com"},
                                           VersionCase{"clientHuge", 0xFFFFFFFF, std::nullopt, 4, "newline"},
                                           VersionCase{"clientHugeCeiling6", 0x80000000, 6, 6, "newline"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second INIT is judged on its own and not limited by the first answer: min(3, 6) gives 3,
// then min(5, 6) gives 5. The name of the newline pair changes along with the version.
TEST(SftpSubsystemStartupTest, LaterInitNegotiatesAgain) {
    ServerHarness harness(withCeiling(3, 6));
    ASSERT_EQ(harness.version(), 3);
    auto second = parseVersion(harness.sendOne(harness.requests().init(5)));
    EXPECT_EQ(second.version, 5u);
    EXPECT_EQ(second.extensions[0].first, "newline");
    EXPECT_EQ(harness.subsystem().getVersion(), 5);
}

TEST(SftpSubsystemStartupTest, InitTooShortForAVersionIsAnsweredAsVersionThree) {
    // The second ceiling lies below 3, which shows that 3 is the lowest version answered even when
    // the policy asks for less.
    for (std::int32_t ceiling : {4, 2}) {
        ServerHarness harness(withCeiling(std::nullopt, ceiling));
        std::uint64_t windowBefore = harness.channel().windowConsumed();
        // Two bytes of body cannot hold the four-byte version number.
        Bytes shortInit = rawMessage(fxp::INIT, Bytes{0, 0});
        auto replies = harness.send(shortInit);
        ASSERT_EQ(replies.size(), 1u) << "ceiling " << ceiling;
        EXPECT_EQ(parseVersion(replies[0]).version, 3u);
        // The size includes the length field, so the whole seven bytes are given back: four of
        // length, one of type and two of body. Window that is not returned would in time stop the
        // client from sending.
        EXPECT_EQ(harness.channel().windowConsumed() - windowBefore, shortInit.size()) << "settled with the window";
        EXPECT_FALSE(harness.channel().isClosed());
    }
}

// Checks the same for a well-formed INIT. The count is taken just before sending, so that whatever
// start-up consumed does not matter.
TEST(SftpSubsystemStartupTest, InitGivesItsWindowBack) {
    ServerHarness harness(withCeiling(std::nullopt, std::nullopt));
    std::uint64_t before = harness.channel().windowConsumed();
    Bytes init = harness.requests().init(3);
    harness.send(init);
    EXPECT_EQ(harness.channel().windowConsumed() - before, init.size());
}

// ---- Dispatch.

TEST(SftpSubsystemStartupTest, TypesOutsideTheTableAreUnsupportedAndTheSessionGoesOn) {
    ServerHarness harness;
    std::uint32_t id = 100;
    // The list has types next to the ones in use as well as distant ones: 2, 101 and 102 are
    // messages a server sends, and 199 and 201 lie on either side of the extended request, 200.
    for (std::uint8_t type : {0, 2, 21, 101, 102, 199, 201, 250, 255}) {
        // The id grows with each type, so an answer left over from an earlier request cannot pass
        // for the current one.
        auto status = harness.sendForStatus(withId(type, ++id));
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED) << "type " << int(type);
        EXPECT_EQ(status.id, id) << "type " << int(type);
    }
    // Type 250 is shown as the signed byte the client would see in a dump.
    EXPECT_NE(harness.sendForStatus(withId(250, 1)).message.find("-6"), std::string::npos);
    EXPECT_FALSE(harness.channel().isClosed());
}

// An unknown extension gets the same status code as an unknown type but a fixed text, which does
// not repeat the name the client sent.
TEST(SftpSubsystemStartupTest, ExtendedRequestWithoutAnExtensionIsAnsweredWithItsText) {
    ServerHarness harness;
    common::util::ByteArrayWriter w;
    w.writeInt(31);
    w.writeString("no-such-extension@example.com");
    auto status = harness.sendForStatus(rawMessage(fxp::EXTENDED, w.data()));
    EXPECT_EQ(status.id, 31u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED);
    EXPECT_EQ(status.message, "Extensions not currently supported");
}

// ---- Queue limits (queued mode).

class QueuedMode {
public:
    // The tests below create this object before the harness, so the property is in place while the
    // harness is built and is removed after the harness has been destroyed.
    QueuedMode() { platform::SystemProperties::set("tolvane.additionalSFTPIncomingQueue", "TRUE"); }
    ~QueuedMode() { platform::SystemProperties::remove("tolvane.additionalSFTPIncomingQueue"); }
};

// Holds the operation queue until released, so that requests pile up behind it.
class BlockedOperationQueue {
public:
    explicit BlockedOperationQueue(ServerHarness& harness) : harness_(harness) {
        // The promise and the gate are shared with the task, so they stay valid even if the task
        // runs on after this object is destroyed.
        auto started = std::make_shared<std::promise<void>>();
        auto startedFuture = started->get_future();
        auto gate = gate_;
        harness.connection().addTask(
            SftpSubsystem::sftpQueue(),
            std::make_shared<common::ssh::LambdaTask>(harness.sharedChannel()->getConnection(), [started, gate] {
                started->set_value();
                gate->wait();
            }));
        // Returns once the task is running. From then on it holds up the queue, and each request
        // fed afterwards has to wait behind it.
        startedFuture.wait();
    }
    // Opens the gate even when a failed assertion leaves the test early; otherwise the blocked
    // task would keep its thread waiting.
    ~BlockedOperationQueue() { release(); }
    void release() {
        // A promise can be set once and throws on a second attempt, and release may be called both
        // by a test and by the destructor.
        if (!released_) {
            released_ = true;
            opener_.set_value();
        }
    }
    // Waits until every message fed so far has been dispatched.
    void waitForIncoming() {
        // Adds a marker behind the messages already on the incoming queue. The tasks of that queue
        // run in order, so when the marker runs, the earlier messages have been passed on or
        // refused. Their operations may still be waiting.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        harness_.connection().addTask(common::ssh::Subsystem::incomingQueue(),
                                      std::make_shared<common::ssh::LambdaTask>(
                                          harness_.sharedChannel()->getConnection(), [done] { done->set_value(); }));
        // A failed ASSERT leaves this method but not the test that called it, so the test goes on
        // to its next check.
        ASSERT_EQ(future.wait_for(REPLY_TIMEOUT), std::future_status::ready);
    }

private:
    // The harness must outlive this object, which the tests ensure by creating the blocker in an
    // inner scope.
    ServerHarness& harness_;
    std::promise<void> opener_;
    // Declared after opener_ because its initialiser takes the future from opener_, and members
    // are built in the order of declaration.
    std::shared_ptr<std::shared_future<void>> gate_ = std::make_shared<std::shared_future<void>>(opener_.get_future());
    bool released_ = false;
};

TEST(SftpSubsystemQueueTest, RequestBeyondTheOperationLimitClosesTheChannelWithoutAReply) {
    QueuedMode queued;
    ServerHarness harness;
    auto& subsystem = harness.subsystem();
    // Building the harness may already have produced replies, such as the one to INIT, so the
    // later check compares with this count.
    std::size_t repliesBefore = harness.channel().replyCount();
    {
        // The inner scope ends by destroying the blocker, which opens the gate and lets the queue
        // empty before the last checks.
        BlockedOperationQueue blocked(harness);
        Bytes request = withId(250, 1);
        // Exactly the limit: 256 waiting operations are accepted and the next one is refused.
        for (int i = 0; i < 256; ++i)
            harness.feed(request);
        blocked.waitForIncoming();
        EXPECT_EQ(subsystem.queuedOperations().load(), 256);
        // The byte count takes the five bytes of type and id and leaves out the length field, so
        // 256 requests make 1280.
        EXPECT_EQ(subsystem.queuedBytes().load(), 256 * 5);
        EXPECT_FALSE(harness.channel().isClosed());

        harness.feed(withId(250, 2));
        blocked.waitForIncoming();
        EXPECT_TRUE(harness.channel().isClosed());
        // The limit leads to an orderly close rather than a forced one.
        EXPECT_FALSE(harness.channel().wasForced());
        EXPECT_EQ(subsystem.queuedOperations().load(), 256) << "the refused request takes back what it added";
        // The refused request was counted before it was checked. If it did not take its share
        // back, the counters could not return to zero after the queue empties.
        EXPECT_EQ(subsystem.queuedBytes().load(), 256 * 5);
    }
    harness.drain();
    EXPECT_EQ(harness.channel().replyCount(), repliesBefore) << "nothing can be answered on the closed channel";
    // The waiting requests are taken off the counters although none of them is answered, so a
    // closed session leaves no work counted.
    EXPECT_EQ(subsystem.queuedOperations().load(), 0);
    EXPECT_EQ(subsystem.queuedBytes().load(), 0);
}

TEST(SftpSubsystemQueueTest, RequestBeyondTheByteLimitClosesTheChannel) {
    QueuedMode queued;
    ServerHarness harness;
    auto& subsystem = harness.subsystem();
    // The size of one message without its length field. It stays below the packet maximum of
    // 131328, so that the queue's limit is reached and not the packet's.
    constexpr std::size_t LENGTH = 131000;
    // One byte shorter than LENGTH because rawMessage adds the type byte.
    Bytes body(LENGTH - 1, 0);
    Bytes request = rawMessage(250, body);
    {
        BlockedOperationQueue blocked(harness);
        // 16 MiB is 16,777,216 bytes, so 9,216 are left after these requests and another 131,000
        // cannot fit. The count of 128 is half the operation limit, which leaves the byte limit as
        // the one that is met.
        for (int i = 0; i < 128; ++i)  // 16,768,000 bytes: under 16 MiB
            harness.feed(request);
        blocked.waitForIncoming();
        EXPECT_FALSE(harness.channel().isClosed());
        EXPECT_EQ(subsystem.queuedBytes().load(), static_cast<std::int32_t>(128 * LENGTH));

        std::uint64_t windowBefore = harness.channel().windowConsumed();
        harness.feed(request);
        blocked.waitForIncoming();
        EXPECT_TRUE(harness.channel().isClosed());
        EXPECT_EQ(subsystem.queuedOperations().load(), 128);
        EXPECT_EQ(subsystem.queuedBytes().load(), static_cast<std::int32_t>(128 * LENGTH));
        // The window counts what arrived on the channel, including the four bytes of the length
        // field. It is given back for a refused request too, although that request never reaches
        // the operation queue.
        EXPECT_EQ(harness.channel().windowConsumed() - windowBefore, LENGTH + 4) << "the dropped request's window";
    }
    harness.drain();
    EXPECT_EQ(subsystem.queuedOperations().load(), 0);
    EXPECT_EQ(subsystem.queuedBytes().load(), 0);
}

TEST(SftpSubsystemQueueTest, QueuedRequestsAreAnsweredInOrder) {
    QueuedMode queued;
    ServerHarness harness;
    std::size_t before = harness.channel().replyCount();
    // Each request has its own id, so the order of the replies can be read from their ids. Nothing
    // blocks the queue here, and requests may be handled while others are still being fed.
    for (std::uint32_t id = 1; id <= 20; ++id)
        harness.feed(withId(250, id));
    harness.drain();
    auto replies = harness.channel().replies();
    // An ASSERT, because the loop below indexes the replies and would read past the end if some
    // were missing.
    ASSERT_EQ(replies.size(), before + 20);
    for (std::uint32_t id = 1; id <= 20; ++id)
        EXPECT_EQ(parseStatus(replies[before + id - 1]).id, id);
    EXPECT_EQ(harness.subsystem().queuedOperations().load(), 0);
}

// ---- End of the session.

std::shared_ptr<TransferEvent> record(ServerHarness& harness, std::string key, bool directory) {
    auto r = std::make_shared<TransferEvent>();
    // Has to come before the next line, which moves the key away.
    r->handle = bytesOf(key);
    r->key = std::move(key);
    r->path = directory ? "/dir" : "/file";
    r->fileSystem = harness.subsystem().getFileSystem();
    r->flags = common::util::UnsignedInteger32(directory ? 0 : 1);
    r->directory = directory;
    r->started = 1234;
    return r;
}

TEST(SftpSubsystemStartupTest, CleanUpClosesEveryRecordAsFailedAndReportsTheSessionEnd) {
    RecordingListener events;
    ServerHarness harness;
    auto file = record(harness, "file-handle", false);
    auto directory = record(harness, "dir-handle", true);
    harness.subsystem().addTransferEvent(file);
    harness.subsystem().addDirectoryRecord(directory);
    // Drops the start-up events, so that the positions checked below count from the start of the
    // clean-up.
    events.clear();

    harness.channel().close(false);
    harness.drain();

    auto codes = events.codes();
    // An ASSERT, because the positions 0 to 3 are read directly afterwards.
    ASSERT_EQ(codes.size(), 4u);
    EXPECT_EQ(codes[0], EventCodes::EVENT_SFTP_SESSION_STOPPING);
    EXPECT_EQ(codes[3], EventCodes::EVENT_SFTP_SESSION_STOPPED);

    // The first event names the handles still open, so it has to be fired before the records are
    // closed and removed. It reports success itself, while the closes that follow it are failures.
    auto stopping = events.events()[0];
    EXPECT_TRUE(stopping.success);
    ASSERT_NE(stopping.get<std::vector<Bytes>>("OPEN_FILE_HANDLES"), nullptr);
    EXPECT_EQ(*stopping.get<std::vector<Bytes>>("OPEN_FILE_HANDLES"), std::vector<Bytes>{bytesOf("file-handle")});
    EXPECT_EQ(*stopping.get<std::vector<Bytes>>("OPEN_DIR_HANDLES"), std::vector<Bytes>{bytesOf("dir-handle")});
    EXPECT_TRUE(stopping.has("CONNECTION"));

    // The file's download close and the directory's close, both failed with the session's end.
    for (std::size_t i : {1u, 2u}) {
        auto close = events.events()[i];
        EXPECT_FALSE(close.success);
        const auto* failure = close.get<std::exception_ptr>("THROWABLE");
        ASSERT_NE(failure, nullptr);
        try {
            // Rethrowing is how the type and message of a stored exception_ptr can be examined.
            std::rethrow_exception(*failure);
        } catch (const common::ssh::SshException& e) {
            EXPECT_STREQ(e.what(), "The connection has closed");
            EXPECT_EQ(e.getReason(), common::ssh::SshException::CONNECTION_LOST);
        } catch (...) {
            ADD_FAILURE() << "the close carries another failure";
        }
    }
    // The file is closed before the directory. Listeners see both closes between the stopping and
    // the stopped event.
    EXPECT_EQ(codes[1], EventCodes::EVENT_SFTP_FILE_DOWNLOAD_COMPLETE);
    EXPECT_EQ(codes[2], EventCodes::EVENT_SFTP_DIR);
    EXPECT_TRUE(file->failed);
    EXPECT_TRUE(directory->failed);
    // The clean-up empties the subsystem's own records as well as the count of transfers kept in
    // the context.
    EXPECT_EQ(harness.subsystem().fileRecord("file-handle"), nullptr);
    EXPECT_EQ(harness.subsystem().directoryRecordCount(), 0u);
    EXPECT_EQ(harness.subsystem().openTransfersInContext(), 0u);

    auto stopped = events.events()[3];
    ASSERT_NE(stopped.get<std::int64_t>("OP_STARTED"), nullptr) << "milliseconds as a number";
    ASSERT_NE(stopped.get<std::int64_t>("OP_FINISHED"), nullptr);
    EXPECT_LE(*stopped.get<std::int64_t>("OP_STARTED"), *stopped.get<std::int64_t>("OP_FINISHED"));

    // Once only.
    harness.subsystem().cleanupSubsystem();
    harness.subsystem().cleanup();
    EXPECT_EQ(events.codes().size(), 4u);
}

TEST(SftpSubsystemStartupTest, RecordFiledAfterTheCleanUpIsClosedAtOnce) {
    RecordingListener events;
    ServerHarness harness;
    // The session has ended and its clean-up is over before any record is added, so the clean-up
    // cannot find the two records below.
    harness.channel().close(false);
    harness.drain();
    events.clear();

    // An open that was still running on the operation queue when the session ended.
    auto late = record(harness, "late-handle", false);
    // Once the clean-up is over, adding a record closes it as failed within the call itself.
    // Otherwise it would stay open for good, as no second clean-up runs.
    harness.subsystem().addTransferEvent(late);
    auto lateDirectory = record(harness, "late-dir", true);
    harness.subsystem().addDirectoryRecord(lateDirectory);

    auto fired = events.events();
    // Both events are there without another drain, in the order in which the records were added.
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].code, EventCodes::EVENT_SFTP_FILE_DOWNLOAD_COMPLETE);
    EXPECT_EQ(fired[1].code, EventCodes::EVENT_SFTP_DIR);
    EXPECT_FALSE(fired[0].success);
    EXPECT_FALSE(fired[1].success);
    EXPECT_TRUE(late->failed);
    // The late records are not kept in the subsystem, nor do they count as open transfers in the
    // context.
    EXPECT_EQ(harness.subsystem().fileRecord("late-handle"), nullptr);
    EXPECT_EQ(harness.subsystem().directoryRecordCount(), 0u);
    EXPECT_EQ(harness.subsystem().openTransfersInContext(), 0u);
}

TEST(SftpSubsystemStartupTest, ClosingChannelSendsExitStatusZeroOnce) {
    ServerHarness harness;
    harness.channel().close(false);
    // A forced close after an ordinary one must not send the exit status again.
    harness.channel().close(true);
    harness.drain();
    auto requests = harness.channel().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, "exit-status");
    EXPECT_FALSE(requests[0].wantReply);
    // The exit status is a 32-bit number, here 0 for success. The protocol has no reply to this
    // request, which is why wantReply is false.
    EXPECT_EQ(requests[0].data, (Bytes{0, 0, 0, 0}));
}

TEST(SftpSubsystemStartupTest, PeerEndOfDataEndsTheSession) {
    RecordingListener events;
    ServerHarness harness;
    // The client just stops sending and does not close the channel. The subsystem has to take this
    // as the end of the session and close the channel itself.
    harness.channel().peerEOF();
    harness.drain();
    // Waits for the stopped event, so the check of the channel below runs after the clean-up has
    // been reported.
    EXPECT_TRUE(events.waitForCode(EventCodes::EVENT_SFTP_SESSION_STOPPED));
    EXPECT_TRUE(harness.channel().isClosed());
}

}  // namespace
}  // namespace common::sftp::server::test
