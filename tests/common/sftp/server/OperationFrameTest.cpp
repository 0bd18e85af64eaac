// What every request operation shares: queue-space accounting, exactly one reply whatever
// doOperation does, the failure-to-status mapping, and the operations that belong to no file
// Part: start-up, unsupported messages, SSH_FXP_EXTENDED and the exit status on close.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/events/EventCodes.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/PatternSyntaxException.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/FileSystemOperation.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/sftp/server/SftpServerExtension.h"
#include "platform/FileSystem.h"

namespace common::sftp::server::test {
namespace {

using common::events::EventCodes;
using common::sftp::SftpStatusException;

// ---- The failure mapping.

struct FailureCase {
    // The generator at the end of the table turns this into the test's name suffix, so it has to
    // be unique in the table and made of letters, digits or underscores only.
    const char* name;
    // May be null: the "None" case checks that a status still comes back when there is no
    // exception to look at.
    std::exception_ptr failure;
    std::int32_t code;
    // The first two cases take this text from what() of an equal exception, so they hold whatever
    // wording that class builds from its code and text.
    std::string message;
};

class StatusForTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StatusForTest, MapsTheFailureToItsStatusAndText) {
    StatusReply status = statusFor(GetParam().failure);
    EXPECT_EQ(status.code, GetParam().code);
    EXPECT_EQ(status.message, GetParam().message);
}

// The exception is stored under its static type E, so pass the concrete type and not a reference
// to a base, or the mapping would see only the base. E need not be an exception class: failure(42)
// stores an int, which has no what() and so maps to an empty text.
template <typename E>
std::exception_ptr failure(E e) {
    return std::make_exception_ptr(std::move(e));
}

// Expected codes are plain numbers, so a changed mapping shows even if a named constant changes
// with it. Two cases look alike but differ: a status exception carrying SSH_FX_FILE_ALREADY_EXISTS
// keeps its own code 11, while a FileExistsException becomes the general failure 4.
INSTANTIATE_TEST_SUITE_P(
    Kinds, StatusForTest,
    ::testing::Values(
        FailureCase{"Veto", failure(common::sftp::SftpStatusEventException(15, "no more")), 15,
                    common::sftp::SftpStatusEventException(15, "no more").what()},
        FailureCase{"Status", failure(SftpStatusException(SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS, "x")), 11,
                    SftpStatusException(SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS, "x").what()},
        FailureCase{"Sandbox", failure(common::permissions::PermissionDeniedException("outside")), 3, "outside"},
        FailureCase{"AccessDenied", failure(platform::AccessDeniedException("/r/f")), 3, "/r/f"},
        FailureCase{"NoSuchFile", failure(platform::NoSuchFileException("/r/missing")), 2, "/r/missing"},
        FailureCase{"FileNotFound", failure(platform::FileNotFoundException("gone")), 2, "gone"},
        FailureCase{"EndOfFile", failure(platform::EOFException("end")), 1, "end"},
        FailureCase{"IsADirectory", failure(FileIsDirectoryException("d is a directory")), 24, "d is a directory"},
        FailureCase{"Unsupported", failure(UnsupportedFileOperationException("no links")), 8, "no links"},
        FailureCase{"InvalidHandle", failure(InvalidHandleException("Invalid handle")), 4, "Invalid handle"},
        FailureCase{"Exists", failure(FileExistsException()), 4, ""},
        FailureCase{"OtherIO", failure(platform::IOException("disk on fire")), 4, "disk on fire"},
        FailureCase{"BadPattern", failure(common::sftp::PatternSyntaxException("[")), 4, "["},
        FailureCase{"Anything", failure(std::runtime_error("odd")), 4, "odd"},
        FailureCase{"Foreign", failure(42), 4, ""}, FailureCase{"None", nullptr, 4, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The frame, with an operation whose body the test gives.

class ProbeOperation : public FileSystemOperation {
public:
    using Body = std::function<void(ProbeOperation&)>;
    // Without a body the operation does nothing when run, which is enough for the tests that only
    // reserve and release queue space.
    ProbeOperation(std::shared_ptr<SftpSubsystem> subsystem, std::optional<Bytes> message, Body body = {})
        : FileSystemOperation(std::move(subsystem), std::move(message)), body_(std::move(body)) {}
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::UNSUPPORTED; }

    using FileSystemOperation::readRequestId;
    using FileSystemOperation::replyStatus;
    using FileSystemOperation::request;

protected:
    // The body receives the probe itself, so it can read the id or reply through the members
    // re-exported above. Whatever it throws leaves doOperation unhandled, which is what the tests
    // of run() depend on.
    void doOperation() override {
        if (body_) body_(*this);
    }

private:
    Body body_;
};

// A message of `size` bytes: a type byte, then an id, then filler.
Bytes messageOf(std::size_t size, std::uint32_t id = 1) {
    // The size must be at least 1, because the type byte is written without a check.
    Bytes m(size, 0);
    m[0] = 250;
    // The id goes in with its highest byte first, by shifts of 24, 16, 8 and 0: id 77 in a message
    // of 9 becomes 0, 0, 0, 77 at positions 1 to 4, followed by four filler bytes. The size check
    // lets a message of 1 byte carry no id at all.
    for (int i = 0; i < 4 && 1 + i < static_cast<int>(size); ++i)
        m[1 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    return m;
}

// The two limits are reached separately. First 256 messages of 10 bytes use up the operation count
// with only 2560 bytes held; then two messages use up the bytes with only 2 operations held. A
// refusal must leave both counters as they were.
TEST(OperationFrameTest, QueueSpaceAdmits256OperationsAnd16MiBAndUndoesARefusal) {
    ServerHarness h;
    SftpSubsystem& s = h.subsystem();
    std::vector<std::shared_ptr<ProbeOperation>> held;
    for (int i = 0; i < 256; ++i) {
        held.push_back(std::make_shared<ProbeOperation>(h.sharedSubsystem(), messageOf(10)));
        // The return value is the number of bytes reserved. This is an ASSERT because the refusal
        // below means nothing unless all 256 places are taken.
        ASSERT_EQ(held.back()->reserveQueueSpace(), 10) << i;
    }
    // Read after the accepted messages, so that the difference measured below comes from the
    // refused one alone.
    std::uint64_t windowBefore = h.channel().windowConsumed();
    auto refused = std::make_shared<ProbeOperation>(h.sharedSubsystem(), messageOf(10));
    EXPECT_EQ(refused->reserveQueueSpace(), -1);
    EXPECT_EQ(s.queuedOperations().load(), 256);
    EXPECT_EQ(s.queuedBytes().load(), 2560);
    // The refused message's window went back, and nothing will give it back twice.
    EXPECT_EQ(h.channel().windowConsumed(), windowBefore + 14);
    // A refused operation holds nothing, so releasing it must change nothing; otherwise the count
    // would drop to 255 while 256 are still held.
    refused->releaseQueueSpace();
    EXPECT_EQ(s.queuedOperations().load(), 256);

    for (auto& op : held) {
        // The second release has to be without effect. If it subtracted again, neither counter
        // would end at 0.
        op->releaseQueueSpace();
        op->releaseQueueSpace();
    }
    EXPECT_EQ(s.queuedOperations().load(), 0);
    EXPECT_EQ(s.queuedBytes().load(), 0);

    // Bytes: exactly 16 MiB held is accepted, one more is not.
    auto big = std::make_shared<ProbeOperation>(h.sharedSubsystem(), messageOf(16777216 - 6));
    auto six = std::make_shared<ProbeOperation>(h.sharedSubsystem(), messageOf(6));
    auto one = std::make_shared<ProbeOperation>(h.sharedSubsystem(), messageOf(1));
    // 16777210 and 6 add up to 16777216, which is 16 * 1024 * 1024, so the second reservation
    // lands exactly on the limit and the extra byte after it is the first to exceed it.
    EXPECT_EQ(big->reserveQueueSpace(), 16777216 - 6);
    EXPECT_EQ(six->reserveQueueSpace(), 6);
    EXPECT_EQ(s.queuedBytes().load(), 16777216);
    EXPECT_EQ(one->reserveQueueSpace(), -1);
    // The refusal for bytes must also take back its place in the operation count: 2 remain, not 3.
    EXPECT_EQ(s.queuedOperations().load(), 2);
    EXPECT_EQ(s.queuedBytes().load(), 16777216);
    big->releaseQueueSpace();
    six->releaseQueueSpace();
    EXPECT_EQ(s.queuedBytes().load(), 0);
}

TEST(OperationFrameTest, EveryRequestGetsExactlyOneReply) {
    ServerHarness h;
    struct Case {
        const char* name;
        Bytes message;
        ProbeOperation::Body body;
        std::size_t replies;
        std::uint32_t id;
        std::string text;
    };
    const std::vector<Case> cases{
        {"throws after reading its id", messageOf(9, 77),
         [](ProbeOperation& op) {
             // Once the id is read, the failure reply can carry it. The next case throws earlier,
             // so its reply has UNKNOWN_REQUEST_ID although 78 stands in the message.
             op.readRequestId();
             throw std::logic_error("broken handler");
         },
         1, 77, "broken handler"},
        {"throws before reading its id", messageOf(9, 78), [](ProbeOperation&) { throw std::bad_alloc(); }, 1,
         FileSystemOperation::UNKNOWN_REQUEST_ID, "std::bad_alloc"},
        {"throws after it replied", messageOf(9, 79),
         [](ProbeOperation& op) {
             op.readRequestId();
             // This reply is the one the client gets. The later exception adds no second reply and
             // is seen only through getLastError().
             op.replyStatus(SftpStatusException::SSH_FX_OK, "done");
             throw std::runtime_error("late");
         },
         1, 79, "done"},
        // The text of an unexpected failure is made printable before it goes out.
        {"throws with control bytes", messageOf(9, 80),
         [](ProbeOperation& op) {
             op.readRequestId();
             // The thrown text holds one newline character; the expected text holds a backslash
             // and an "n" in its place.
             throw std::runtime_error("bad\nname");
         },
         1, 80, "bad\\nname"},
    };
    for (const Case& c : cases) {
        // The cases share one channel, so replies and window are compared with their values before
        // each case and not with zero.
        std::size_t before = h.channel().replyCount();
        std::uint64_t window = h.channel().windowConsumed();
        auto op = std::make_shared<ProbeOperation>(h.sharedSubsystem(), c.message, c.body);
        // Space is taken first so that the zero count after run() proves it was given back;
        // nothing here calls releaseQueueSpace().
        ASSERT_GE(op->reserveQueueSpace(), 0);
        op->run();
        auto replies = h.channel().replies();
        // An ASSERT, since replies.back() below must not be reached with an empty list.
        ASSERT_EQ(replies.size() - before, c.replies) << c.name;
        Status s = parseStatus(replies.back());
        EXPECT_EQ(s.id, c.id) << c.name;
        EXPECT_EQ(s.message, c.text) << c.name;
        // The "done" case is left out because its body chose SSH_FX_OK itself.
        if (c.text != "done") EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE) << c.name;
        // The failure is kept on the task, its queue space and its window are given back.
        EXPECT_NE(op->getLastError(), nullptr) << c.name;
        EXPECT_EQ(h.subsystem().queuedOperations().load(), 0) << c.name;
        EXPECT_EQ(h.channel().windowConsumed(), window + c.message.size() + 4) << c.name;
    }
}

// The type byte is shown as a signed 8-bit number: 250 - 256 gives -6 and 128 - 256 gives -128,
// while 21 is below 128 and stays as it is.
TEST(OperationFrameTest, UnsupportedTypesAreAnsweredWithTheirSignedTypeNumber) {
    ServerHarness h;
    for (auto [type, text] : {std::pair<std::uint8_t, const char*>{21, "Unexpected message id 21"},
                              {250, "Unexpected message id -6"},
                              {128, "Unexpected message id -128"}}) {
        Status s = h.sendForStatus(h.requests().withId(type, 33));
        EXPECT_EQ(s.id, 33u);
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED);
        EXPECT_EQ(s.message, text);
    }
    // Cut before its id, it is answered as a cut request: a failure with the id that stands for
    // none, and no disconnect; the session goes on.
    Status noId = h.sendForStatus(rawMessage(21, bytesOf("\x01\x02")));
    EXPECT_EQ(noId.id, FileSystemOperation::UNKNOWN_REQUEST_ID);
    EXPECT_EQ(noId.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_TRUE(h.connection().disconnects().empty());
    EXPECT_EQ(h.sendForStatus(h.requests().withId(21, 34)).id, 34u);
}

// Extensions the policy can hand out, one per behaviour.
class TestExtension : public SftpServerExtension {
public:
    explicit TestExtension(std::string name) : name_(std::move(name)) {}
    std::string getName() const override { return name_; }
    // The reader is handed over standing just after the extension's name, so the first string read
    // here is the request's own data. For a name other than the two handled ones the method
    // returns without a reply.
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        SftpSubsystem& subsystem) override {
        if (name_ == "echo@test") {
            subsystem.sendStatusMessage(requestId, 0, request.readString());
        } else if (name_ == "broken@test") {
            // Thrown before any reply, so answering is left to the operation that called the
            // extension.
            throw platform::IOException("extension I/O failed");
        }
    }

private:
    std::string name_;
};

class TestExtensionFactory : public common::sftp::SftpExtensionFactory {
public:
    // Null is how the factory says that it does not know a name; the request is then answered as
    // unsupported.
    std::shared_ptr<common::sftp::SftpExtension> getExtension(std::string_view name) override {
        if (name == "echo@test" || name == "broken@test") return std::make_shared<TestExtension>(std::string(name));
        return nullptr;
    }
};

TEST(OperationFrameTest, ExtendedRequestsGoToTheirExtensionOrAreUnsupported) {
    HarnessOptions options;
    options.configure = [](common::policy::FileSystemPolicyBuilder& b) {
        b.withSFTPExtensionFactory(std::make_shared<TestExtensionFactory>());
    };
    ServerHarness h(options);
    Status unknown = h.sendForStatus(h.requests().extended(1, "statvfs@openssh.com"));
    EXPECT_EQ(unknown.code, SftpStatusException::SSH_FX_OP_UNSUPPORTED);
    EXPECT_EQ(unknown.message, "Extensions not currently supported");

    // An extension that answers itself is not answered for again.
    common::util::ByteArrayWriter w;
    w.writeString("hello");
    Status echo = h.sendForStatus(h.requests().extended(2, "echo@test", w.data()));
    EXPECT_EQ(echo.id, 2u);
    EXPECT_EQ(echo.message, "hello");

    // An extension's failure, or a request cut inside its name, is answered with a failure.
    Status broken = h.sendForStatus(h.requests().extended(3, "broken@test"));
    EXPECT_EQ(broken.id, 3u);
    EXPECT_EQ(broken.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(broken.message, "extension I/O failed");
    Bytes cut = h.requests().extended(4, "echo@test");
    // The first 4 bytes are the old length field, and the last 3 belong to the name: it still
    // declares 9 characters but only "echo@t" is left. frame() puts a new length in front, so the
    // message arrives whole and only the string inside it is short.
    Bytes message(cut.begin() + 4, cut.end() - 3);
    Status truncated = h.sendForStatus(frame(message));
    EXPECT_EQ(truncated.id, 4u);
    EXPECT_EQ(truncated.code, SftpStatusException::SSH_FX_FAILURE);
}

TEST(OperationFrameTest, StartUpMakesTheFileSystemAndReportsTheSession) {
    // The listener has to exist before the harness, because the event is fired while the harness
    // starts its session.
    RecordingListener listener;
    ServerHarness h;
    ASSERT_NE(h.subsystem().getFileSystem(), nullptr);
    auto started = listener.withCode(EventCodes::EVENT_SFTP_SESSION_STARTED);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].success);
    EXPECT_TRUE(started[0].has(EventCodes::ATTRIBUTE_CONNECTION));
    EXPECT_TRUE(started[0].has(EventCodes::ATTRIBUTE_FILE_FACTORY));
}

TEST(OperationFrameTest, AStartUpThatCannotMakeAFileSystemClosesTheChannel) {
    ServerHarness h;
    std::size_t replies = h.channel().replyCount();
    // The context loses its file factory after the subsystem was bound to it.
    h.context().setPolicy(common::policy::FileSystemPolicy::create().build());
    // The harness has already started up with a file factory, so a second start-up is run by hand
    // to meet the changed policy.
    auto init = std::make_shared<InitOperation>(h.sharedSubsystem());
    init->run();
    EXPECT_TRUE(h.channel().isClosed());
    // Unlike a failed request, a failed start-up sends no status; the closed channel is the only
    // sign.
    EXPECT_EQ(h.channel().replyCount(), replies);
}

TEST(OperationFrameTest, ClosingTheChannelSendsExitStatusZeroOnce) {
    RecordingChannel channel(nullptr);
    auto hook = std::make_shared<ExitStatusOnClose>();
    channel.addEventListener(hook);
    // The hook is told by hand before the close, is registered for the close itself and is told by
    // hand once more after it. However many of these reach it, one request may come out.
    hook->onChannelClosing(channel);
    channel.close(false);
    hook->onChannelClosing(channel);
    auto requests = channel.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, "exit-status");
    EXPECT_FALSE(requests[0].wantReply);
    // The status is a 32-bit number, so zero takes four bytes.
    EXPECT_EQ(requests[0].data, Bytes({0, 0, 0, 0}));

    // Once this end has sent its close, there is nothing more to say.
    RecordingChannel closed(nullptr);
    // Here the close comes before the hook's first call, whereas above the first call found the
    // channel still open.
    closed.close(false);
    ExitStatusOnClose late;
    late.onChannelClosing(closed);
    EXPECT_TRUE(closed.requests().empty());
}

}  // namespace
}  // namespace common::sftp::server::test
