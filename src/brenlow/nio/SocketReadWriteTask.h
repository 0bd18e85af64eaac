#pragma once
// The task that serves one readiness of a socket on the protocol executor, in its connection's
// ordered queue "SocketConnection.in": the write readiness first, then the read readiness, then
// either cancels the key or re-arms its interest (itself, or through the selector thread). The transfer
// selector thread queues one per ready key, after switching the key's interest off.
#include <memory>

#include "common/ssh/ConnectionAwareTask.h"

namespace platform {
class SelectionKey;
}

namespace brenlow::nio {

class SelectorThread;
class SocketHandler;

class SocketReadWriteTask : public common::ssh::ConnectionAwareTask {
public:
    // Throws platform::IllegalArgumentException for a null connection.
    SocketReadWriteTask(std::shared_ptr<common::ssh::Connection> connection, std::shared_ptr<SocketHandler> handler,
                        std::shared_ptr<platform::SelectionKey> key);
    // A write queued straight from a flagged write, without waiting for the selector to report
    // the socket writable: a socket with room takes the bytes at once, and one without keeps
    // them, so the handler still wants to write and the key is armed for it as after any write.
    // It serves no read readiness and leaves the key alone otherwise.
    static std::shared_ptr<SocketReadWriteTask> writeNow(std::shared_ptr<common::ssh::Connection> connection,
                                                         std::shared_ptr<SocketHandler> handler,
                                                         std::shared_ptr<platform::SelectionKey> key);

    // On the selector thread: read interest, plus write interest when the handler wants it, on
    // the task's key; when the selector was re-opened meanwhile (the task's key is cancelled), on
    // the socket connection's new key, which would otherwise keep the interest 0 it was copied with.
    static void rearm(SocketHandler& handler, const std::shared_ptr<platform::SelectionKey>& key);
    // The same from the task's own thread (SelectorThread::setInterestNow); false when it has to
    // be left to the selector thread after all.
    static bool rearmNow(SelectorThread& thread, SocketHandler& handler,
                         const std::shared_ptr<platform::SelectionKey>& key);

protected:
    void doTask() override;

private:
    // Weak: a task left queued when its executor stops would otherwise keep the connection,
    // and through it the protocol engine that holds the queue, alive for good. A live socket's
    // key holds its handler.
    std::weak_ptr<SocketHandler> handler_;
    std::shared_ptr<platform::SelectionKey> key_;
    bool writeNow_ = false;
};

}  // namespace brenlow::nio
