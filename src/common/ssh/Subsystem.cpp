#include "common/ssh/Subsystem.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "common/logger/Log.h"
#include "common/ssh/Channel.h"
#include "common/ssh/ChannelEventListener.h"
#include "common/ssh/Connection.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/ssh/ProtocolContext.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace common::ssh {
namespace {

using common::logger::Log;
using common::util::ByteBuffer;
using common::util::Packet;

struct SubsystemQueues {
    int in;
    int out;
    int disconnect;
};

const SubsystemQueues& subsystemQueues() {
    // A queue of its own for the disconnect, so that the wait for it blocks neither the thread
    // delivering channel data nor the messages of any queue.
    static const SubsystemQueues ids{ExecutorOperationQueues::generateUniqueQueue("Subsystem.queue.in"),
                                     ExecutorOperationQueues::generateUniqueQueue("Subsystem.queue.out"),
                                     ExecutorOperationQueues::generateUniqueQueue("Subsystem.queue.disconnect")};
    return ids;
}

}  // namespace

// Tells the subsystem of the channel's end through clean-up tasks queued behind its messages.
class Subsystem::SubsystemChannelListener : public ChannelEventListener,
                                            public std::enable_shared_from_this<SubsystemChannelListener> {
public:
    SubsystemChannelListener(std::weak_ptr<Channel> session, std::shared_ptr<Subsystem> subsystem)
        : session_(std::move(session)), subsystem_(std::move(subsystem)) {}

    void onChannelClose(Channel& channel) override {
        // After end-of-data the EOF task does the clean-up.
        if (!channel.isRemoteEOF()) queueCleanup<CloseCleanupTask>(channel);
    }
    void onChannelEOF(Channel& channel) override { queueCleanup<EOFCleanupTask>(channel); }

    Subsystem& getSubsystem() const noexcept { return *subsystem_; }
    std::shared_ptr<Channel> getSession() const { return session_.lock(); }

private:
    template <typename Task>
    void queueCleanup(Channel& channel) {
        auto connection = channel.getConnection();
        if (connection) {
            try {
                connection->addTask(incomingQueue(), std::make_shared<Task>(connection, shared_from_this()));
                return;
            } catch (...) {
                // The connection's executor has stopped; the clean-up must still happen, and a
                // channel's close path does not expect its listeners to raise.
                Log::debug("Cleaning up {} subsystem at once: its queue refused the task", std::current_exception(),
                           subsystem_->getName());
            }
        }
        subsystem_->cleanup();
    }

    std::weak_ptr<Channel> session_;
    std::shared_ptr<Subsystem> subsystem_;
};

// Works through the messages waiting in the inbox, in order, until it is empty.
class Subsystem::DrainInboxTask : public ConnectionAwareTask {
public:
    DrainInboxTask(std::shared_ptr<Connection> connection, std::shared_ptr<Subsystem> subsystem)
        : ConnectionAwareTask(std::move(connection)), subsystem_(std::move(subsystem)) {}

protected:
    void doTask() override { subsystem_->drainInbox(); }

private:
    std::shared_ptr<Subsystem> subsystem_;
};

class Subsystem::SendMessageTask : public ConnectionAwareTask {
public:
    SendMessageTask(std::shared_ptr<Connection> connection, std::shared_ptr<Subsystem> subsystem, Packet packet)
        : ConnectionAwareTask(std::move(connection)),
          subsystem_(std::move(subsystem)),
          packet_(std::move(packet)),
          size_(static_cast<std::int32_t>(packet_.size())) {}

protected:
    void doTask() override {
        // Counted out whether the send succeeds or fails.
        struct Release {
            Subsystem& subsystem;
            std::int32_t size;
            ~Release() { subsystem.takeBackQueued(size); }
        } release{*subsystem_, size_};
        subsystem_->doSendMessage(packet_);
    }

private:
    std::shared_ptr<Subsystem> subsystem_;
    Packet packet_;
    std::int32_t size_;
};

class Subsystem::CloseCleanupTask : public ConnectionAwareTask {
public:
    CloseCleanupTask(std::shared_ptr<Connection> connection, std::shared_ptr<SubsystemChannelListener> listener)
        : ConnectionAwareTask(std::move(connection)), listener_(std::move(listener)) {}

protected:
    void doTask() override { listener_->getSubsystem().cleanup(); }

private:
    std::shared_ptr<SubsystemChannelListener> listener_;
};

class Subsystem::EOFCleanupTask : public ConnectionAwareTask {
public:
    EOFCleanupTask(std::shared_ptr<Connection> connection, std::shared_ptr<SubsystemChannelListener> listener)
        : ConnectionAwareTask(std::move(connection)), listener_(std::move(listener)) {}

protected:
    void doTask() override { listener_->getSubsystem().cleanup(); }

private:
    std::shared_ptr<SubsystemChannelListener> listener_;
};

int Subsystem::incomingQueue() {
    return subsystemQueues().in;
}

int Subsystem::outgoingQueue() {
    return subsystemQueues().out;
}

Subsystem::Subsystem(std::string name) : name_(std::move(name)) {
    subsystemQueues();  // the queue names are registered when the class is first used
}

Subsystem::~Subsystem() = default;

void Subsystem::init(const std::shared_ptr<Channel>& session, ProtocolContext& context) {
    if (!session) throw platform::NullPointerException("session");
    pool_ = &context.getByteBufferPool();
    session_ = session;
    context_ = &context;
    maximumPacketLength_ = context.getMaximumPacketLength();
    // Pooled buffers are made with the maximum packet length; should it have changed since the
    // pool was made, only a frame the buffer can hold whole may be accepted.
    incomingLimit_ = std::min(maximumPacketLength_, pool_->getBufferSize());
    session->addEventListener(std::make_shared<SubsystemChannelListener>(session, shared_from_this()));
}

std::shared_ptr<Connection> Subsystem::getConnection() const {
    auto session = channel();
    return session ? session->getConnection() : nullptr;
}

ProtocolContext& Subsystem::getContext() const {
    if (!context_) throw platform::IllegalStateException("Subsystem " + name_ + " has not been initialised");
    return *context_;
}

void Subsystem::processMessage(ByteBuffer& data) {
    parseMessage(data);
}

void Subsystem::refill(ByteBuffer& data) {
    if (!data.hasRemaining()) return;
    buffer_->compact();
    std::size_t count = std::min(data.remaining(), buffer_->remaining());
    buffer_->put(data.array().subspan(data.position(), count));
    data.position(data.position() + count);
    buffer_->flip();
}

std::int32_t Subsystem::readLength() {
    std::uint8_t prefix[4];
    buffer_->get(prefix);
    auto value = (static_cast<std::uint32_t>(prefix[0]) << 24) | (static_cast<std::uint32_t>(prefix[1]) << 16) |
                 (static_cast<std::uint32_t>(prefix[2]) << 8) | static_cast<std::uint32_t>(prefix[3]);
    return static_cast<std::int32_t>(value);
}

bool Subsystem::acceptableLength(std::int32_t length) const {
    if (length >= 0 && static_cast<std::uint64_t>(length) + 4 <= incomingLimit_) return true;
    Log::error("Incoming subsystem message length {} exceeds maximum supported packet length {}", length,
               incomingLimit_);
    return false;
}

void Subsystem::parseMessage(ByteBuffer& data) {
    auto session = channel();
    if (!session || session->isClosed()) throw platform::IOException("Session is closed");
    auto connection = session->getConnection();
    if (!connection) throw platform::IOException("Session is closed");

    std::uint64_t zeroLengthFrames = 0;
    bool protocolError = false;
    // With processing on the delivering thread, this call's whole messages: run once the locks
    // are let go, without passing through the inbox.
    std::vector<std::vector<std::uint8_t>> ready;
    {
        std::lock_guard lock(bufferMutex_);
        if (protocolError_) {
            data.position(data.limit());  // the connection is going down; the stream is unusable
            return;
        }
        if (!buffer_) buffer_ = pool_->get();
        Log::trace("Buffer has {} bytes remaining of {}", buffer_->remaining(), buffer_->capacity());
        Log::trace("Processing {} bytes of data", data.remaining());

        std::size_t count = std::min(data.remaining(), buffer_->remaining());
        buffer_->put(data.array().subspan(data.position(), count));
        data.position(data.position() + count);
        buffer_->flip();

        // However the loop ends, unread bytes wait for the next call and an empty buffer goes back.
        struct Settle {
            Subsystem& s;
            ~Settle() {
                if (!s.buffer_) return;
                if (s.buffer_->hasRemaining()) {
                    s.buffer_->compact();
                } else {
                    s.pool_->add(std::move(s.buffer_));
                }
            }
        } settle{*this};

        // A frame is accepted only when it fits in the buffer, so each refill either completes
        // the frame or uses up the data, and the loop consumes all of it.
        for (;;) {
            Log::trace("Buffer has remaining={} messagLength={} data={}", buffer_->remaining(), expectedLength_,
                       data.remaining());
            if (expectedLength_ < 0) {
                if (buffer_->remaining() < 4) break;
                std::int32_t length = readLength();
                Log::trace("Expecting subsystem packet length {}", length);
                if (!acceptableLength(length)) {
                    protocolError = true;
                    break;
                }
                expectedLength_ = length;
                refill(data);
                continue;
            }
            if (buffer_->remaining() < static_cast<std::size_t>(expectedLength_)) break;
            if (expectedLength_ == 0) {
                Log::warn("Received zero length message in SFTP subsystem!!");
                ++zeroLengthFrames;
            } else {
                const auto length = static_cast<std::size_t>(expectedLength_);
                bool startDrain = false;
                if (processOnDeliveringThread_) {
                    const auto body = buffer_->array().subspan(buffer_->position(), length);
                    ready.emplace_back(body.begin(), body.end());
                    buffer_->position(buffer_->position() + length);
                } else {
                    // The message's bytes only, behind a length word: a request waiting here
                    // costs what the peer sent and no more.
                    std::lock_guard inboxLock(inboxMutex_);
                    const std::uint8_t prefix[4] = {
                        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
                    // Appended straight from the buffer: no zero-filled room copied over afterwards.
                    const auto body = buffer_->array().subspan(buffer_->position(), length);
                    inbox_.insert(inbox_.end(), std::begin(prefix), std::end(prefix));
                    inbox_.insert(inbox_.end(), body.begin(), body.end());
                    buffer_->position(buffer_->position() + length);
                    startDrain = !draining_;
                    draining_ = true;
                }
                if (startDrain) {
                    try {
                        connection->addTask(incomingQueue(),
                                            std::make_shared<DrainInboxTask>(connection, shared_from_this()));
                    } catch (...) {
                        std::lock_guard inboxLock(inboxMutex_);
                        draining_ = false;
                        throw;
                    }
                }
            }
            expectedLength_ = -1;
            refill(data);
        }

        if (protocolError) {
            protocolError_ = true;
            expectedLength_ = -1;
            buffer_->position(buffer_->limit());  // nothing of it is kept
            data.position(data.limit());
        }
    }

    // The messages taken here run even when what follows fails: their window comes back only
    // once they have.
    try {
        // A zero-length frame is never handed to the subclass, so its window comes back here;
        // otherwise enough of them would close the window for good.
        if (zeroLengthFrames > 0) giveBackWindow(*session, zeroLengthFrames * 4);
        if (protocolError) requestDisconnect(connection);
    } catch (...) {
        runHere(ready);
        throw;
    }
    runHere(ready);
}

void Subsystem::runHere(std::vector<std::vector<std::uint8_t>>& messages) {
    if (messages.empty()) return;
    {
        std::lock_guard lock(inboxMutex_);
        draining_ = true;
        drainingThread_ = std::this_thread::get_id();
    }
    struct Idle {
        Subsystem& s;
        ~Idle() {
            {
                std::lock_guard lock(s.inboxMutex_);
                s.draining_ = false;
                s.drainingThread_ = {};
            }
            s.drained_.notify_all();
        }
    } idle{*this};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        auto session = channel();
        if (!session || session->isClosed() || cleanupStarted_.load()) {
            Log::debug("Dropping {} {} requests: the channel has ended", messages.size() - i, name_);
            return;
        }
        deliver(std::move(messages[i]));
    }
}

void Subsystem::deliver(std::vector<std::uint8_t> message) {
    try {
        onMessageReceived(std::move(message));
    } catch (const platform::IOException&) {
        Log::error("Failed to process SFTP message", std::current_exception());
        cleanup();
    } catch (...) {
        // One message's failure must not stop the ones behind it.
        Log::error("Failed to process a subsystem message", std::current_exception());
    }
}

void Subsystem::awaitDeliveringThreadIdle() {
    if (!processOnDeliveringThread_) return;
    std::unique_lock lock(inboxMutex_);
    // The drain notices a closed channel and drops what is left, so this wait lasts one message.
    drained_.wait(lock, [&] { return !draining_ || drainingThread_ == std::this_thread::get_id(); });
}

void Subsystem::drainInbox() {
    for (;;) {
        std::vector<std::uint8_t> message;
        auto session = channel();
        {
            std::lock_guard lock(inboxMutex_);
            // Requests of a channel that has gone are dropped: nobody is left to answer, and
            // working through them would only hold the connection's queue and its memory.
            if (!session || session->isClosed()) {
                if (inboxStart_ < inbox_.size())
                    Log::debug("Dropping {} bytes of {} requests: the channel has closed", inbox_.size() - inboxStart_,
                               name_);
                inboxStart_ = inbox_.size();
            }
            if (inboxStart_ >= inbox_.size()) {
                // A flood's worth of room is let go; an ordinary inbox keeps its room for the next.
                if (inbox_.capacity() > INBOX_COMPACTION_BYTES * 16)
                    std::vector<std::uint8_t>().swap(inbox_);
                else
                    inbox_.clear();
                inboxStart_ = 0;
                draining_ = false;
                return;
            }
            const std::size_t length = (static_cast<std::size_t>(inbox_[inboxStart_]) << 24) |
                                       (static_cast<std::size_t>(inbox_[inboxStart_ + 1]) << 16) |
                                       (static_cast<std::size_t>(inbox_[inboxStart_ + 2]) << 8) |
                                       static_cast<std::size_t>(inbox_[inboxStart_ + 3]);
            const auto first = inbox_.begin() + static_cast<std::ptrdiff_t>(inboxStart_ + 4);
            message.assign(first, first + static_cast<std::ptrdiff_t>(length));
            inboxStart_ += 4 + length;
            // Read bytes go once they are half the inbox, so moving the rest stays cheap.
            if (inboxStart_ >= INBOX_COMPACTION_BYTES && inboxStart_ * 2 >= inbox_.size()) {
                inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<std::ptrdiff_t>(inboxStart_));
                inboxStart_ = 0;
            }
        }
        deliver(std::move(message));
    }
}

void Subsystem::requestDisconnect(const std::shared_ptr<Connection>& connection) {
    // Disconnecting waits for the transport to finish; queued, that wait ties up neither the
    // thread delivering data nor the queue that may have to complete the disconnect.
    Connection* target = connection.get();
    auto task = std::make_shared<LambdaTask>(connection, [target] { target->disconnect("Protocol error"); });
    try {
        connection->addTask(subsystemQueues().disconnect, std::move(task));
    } catch (...) {
        Log::debug("Disconnecting at once: the connection's queue refused the task", std::current_exception());
        connection->disconnect("Protocol error");
    }
}

void Subsystem::giveBackWindow(Channel& session, std::uint64_t count) {
    try {
        session.consumeWindowSpace(static_cast<std::uint32_t>(count));
    } catch (const platform::IOException& e) {
        throw platform::IllegalStateException(e.what(), std::current_exception());
    }
}

void Subsystem::onFreeMessage(std::span<const std::uint8_t> message) {
    auto session = channel();
    if (!session) return;  // the channel and its window are gone
    giveBackWindow(*session, static_cast<std::uint64_t>(message.size()) + 4);
}

void Subsystem::executeOperation(int queueId, std::shared_ptr<ConnectionAwareTask> task) {
    if (!task) throw platform::NullPointerException("task");
    if (platform::SystemProperties::getBoolean("tolvane.additionalSFTPIncomingQueue")) {
        auto connection = getConnection();
        if (!connection) throw platform::IOException("Session is closed");
        connection->addTask(queueId, std::move(task));
        return;
    }
    std::exception_ptr failure;
    try {
        task->runInPlace();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Log::error("Caught error in processing SFTP message", failure);
        task->setLastError(failure);
        cleanup();
    }
    // Completed as a queued run would complete it, so nobody waiting on the task hangs.
    task->done(task->getLastError() == nullptr);
}

void Subsystem::sendMessage(Packet packet) {
    std::size_t size = packet.size();
    if (size > maximumPacketLength_) {
        throw platform::IOException("Subsystem packet length " + std::to_string(size) + " exceeds maximum " +
                                    std::to_string(maximumPacketLength_));
    }
    if (!platform::SystemProperties::getBoolean("tolvane.outgoingSubsystemQueue")) {
        doSendMessage(packet);
        return;
    }
    auto connection = getConnection();
    if (!connection) throw platform::IOException("Failed to send subsystem packet, session closed");

    auto bytes = static_cast<std::int32_t>(size);
    std::int32_t messages = queuedMessages_.fetch_add(1) + 1;
    std::int32_t queuedBytes = queuedBytes_.fetch_add(bytes) + bytes;
    if (messages > MAXIMUM_QUEUED_MESSAGES || queuedBytes > MAXIMUM_QUEUED_BYTES) {
        takeBackQueued(bytes);
        if (auto session = channel()) session->close(false);
        throw platform::IOException("Subsystem outgoing queue limit exceeded");
    }
    try {
        connection->addTask(outgoingQueue(),
                            std::make_shared<SendMessageTask>(connection, shared_from_this(), std::move(packet)));
    } catch (...) {
        takeBackQueued(bytes);
        throw;
    }
}

void Subsystem::takeBackQueued(std::int32_t size) {
    queuedMessages_.fetch_sub(1);
    queuedBytes_.fetch_sub(size);
}

void Subsystem::doSendMessage(Packet& packet) {
    auto session = channel();
    if (!session || session->isClosed()) throw platform::IOException("Failed to send subsystem packet, session closed");
    Log::trace("Sending subsystem packet of {} bytes", packet.size());
    packet.finish();
    session->sendChannelDataAndBlock(packet.data());
}

void Subsystem::cleanup() {
    // Concurrent calls clean up once, the others returning only when it is over; a call from
    // within the cleanup (a close that frees the subsystem) returns at once. The subclass and the
    // channel's close run with the lock let go.
    {
        std::lock_guard lock(cleanupMutex_);
        if (cleanupState_ == CleanupState::RUNNING && cleanupThread_ == std::this_thread::get_id()) return;
    }
    if (processOnDeliveringThread_) {
        // Handles are not closed under a request running on the delivering thread: from here on
        // its drain drops what is left, and the request it is in finishes first.
        cleanupStarted_.store(true);
        awaitDeliveringThreadIdle();
    }
    {
        std::unique_lock lock(cleanupMutex_);
        cleanupEnded_.wait(lock, [&] { return cleanupState_ != CleanupState::RUNNING; });
        if (cleanupState_ == CleanupState::DONE) return;
        cleanupState_ = CleanupState::RUNNING;
        cleanupThread_ = std::this_thread::get_id();
    }
    struct EndOfCleanup {
        Subsystem& subsystem;
        ~EndOfCleanup() {
            {
                std::lock_guard lock(subsystem.cleanupMutex_);
                subsystem.cleanupState_ = CleanupState::DONE;
                subsystem.cleanupThread_ = {};
            }
            subsystem.cleanupEnded_.notify_all();
        }
    } endOfCleanup{*this};
    std::exception_ptr failure;
    try {
        cleanupSubsystem();
    } catch (...) {
        failure = std::current_exception();  // the channel must close all the same
    }
    if (auto session = channel()) session->close(false);
    if (failure) std::rethrow_exception(failure);
}

void Subsystem::free() {
    Log::trace("Cleaning up {} subsystem references", name_);
    std::exception_ptr failure;
    try {
        onSubsystemFree();
    } catch (...) {
        failure = std::current_exception();  // the clean-up and the buffer's return still happen
    }
    try {
        cleanup();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    {
        std::lock_guard lock(bufferMutex_);
        if (buffer_) pool_->add(std::move(buffer_));
        expectedLength_ = -1;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace common::ssh
