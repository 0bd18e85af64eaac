#pragma once
// What a socket connection calls on the protocol it carries (the SSH transport), and what it
// relies on. Implemented by the transport; the socket connection owns no protocol state.
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace common::ssh {
class Connection;
class ConnectionAwareTask;
}  // namespace common::ssh

namespace common::util {
class ByteBuffer;
}

namespace brenlow::nio {

class SocketConnection;
class SocketWriteCallback;

class ProtocolEngine {
public:
    virtual ~ProtocolEngine() = default;

    // Once, on the selector thread, when the socket has been registered. The engine keeps the
    // socket connection; it may refuse the socket by calling closeConnection(false) on it.
    virtual void onSocketConnect(const std::shared_ptr<SocketConnection>& connection) = 0;
    // On the protocol executor. The readable part (position to limit) is the input kept from
    // earlier calls followed by the new input; the engine consumes what it can and leaves the
    // position on the first byte it did not consume. The result is not used.
    virtual bool onSocketRead(common::util::ByteBuffer& buffer) = 0;
    // On the protocol executor, only while connected. The buffer is empty; the engine writes the
    // bytes to send from the position on (at most up to the limit) and leaves the position after
    // them. Writing nothing is allowed. The callback returned, if any, runs once those bytes are
    // all on the socket.
    virtual std::shared_ptr<SocketWriteCallback> onSocketWrite(common::util::ByteBuffer& buffer) = 0;
    // After the socket was closed; runs the engine's close processing. May come more than once,
    // and from any thread (the engine's own close, or a selector thread closing its channels).
    virtual void onSocketClose() = 0;
    // The socket failed (a read or write error); comes just before the close it causes, so the
    // engine can keep the cause. Must not throw.
    virtual void onSocketFailure(std::exception_ptr) noexcept {}
    // Bracket one read event's run of onSocketRead calls, under the socket connection's lock, so
    // the engine can batch what a run makes (wake-ups of readers) until its end.
    virtual void onSocketReadsBegin() {}
    virtual void onSocketReadsEnd() noexcept {}
    // True when the engine has output waiting to be handed over. Called on the selector thread
    // without the socket connection's lock; must not block or take a lock a read may hold.
    virtual bool wantsToWrite() = 0;
    virtual std::string getName() = 0;
    // Connected while the transport is negotiating, exchanging keys or connected.
    virtual bool isConnected() = 0;
    // The application's connection; set once the engine admitted the socket, null before.
    virtual std::shared_ptr<common::ssh::Connection> getConnection() = 0;
    // Queues the task on the engine's ordered queue `queueId`: tasks of one queue run one at a
    // time, in order, on the protocol executor, each with its connection current.
    virtual void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) = 0;
    // Runs `work` on the calling thread as the current task of queue `queueId` when that queue is
    // idle; false, with nothing run, when it is busy or the engine has no such queue.
    virtual bool runNowIfIdle(int queueId, const std::function<void()>& work) {
        (void)queueId;
        (void)work;
        return false;
    }
};

}  // namespace brenlow::nio
