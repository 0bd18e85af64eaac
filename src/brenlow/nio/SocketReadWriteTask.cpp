#include "brenlow/nio/SocketReadWriteTask.h"

#include <utility>

#include "brenlow/nio/SelectorThread.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/nio/SocketHandler.h"
#include "common/logger/Log.h"
#include "platform/Selector.h"

namespace brenlow::nio {

using common::logger::Log;
using platform::SelectionKey;

SocketReadWriteTask::SocketReadWriteTask(std::shared_ptr<common::ssh::Connection> connection,
                                         std::shared_ptr<SocketHandler> handler, std::shared_ptr<SelectionKey> key)
    : ConnectionAwareTask(std::move(connection)), handler_(std::move(handler)), key_(std::move(key)) {}

std::shared_ptr<SocketReadWriteTask> SocketReadWriteTask::writeNow(std::shared_ptr<common::ssh::Connection> connection,
                                                                   std::shared_ptr<SocketHandler> handler,
                                                                   std::shared_ptr<SelectionKey> key) {
    auto task = std::make_shared<SocketReadWriteTask>(std::move(connection), std::move(handler), std::move(key));
    task->writeNow_ = true;
    return task;
}

// Read interest only while the handler reads: one whose input has ended (or is paused) would
// otherwise be woken again and again by the same readiness.
namespace {
int readInterest(SocketHandler& handler) {
    return handler.wantsRead() ? SelectionKey::OP_READ : 0;
}
}  // namespace

void SocketReadWriteTask::rearm(SocketHandler& handler, const std::shared_ptr<SelectionKey>& key) {
    std::shared_ptr<SelectionKey> current = key;
    if (!current->isValid()) {
        auto* connection = dynamic_cast<SocketConnection*>(&handler);
        current = connection ? connection->getSelectionKey() : nullptr;
        if (!current || !current->isValid()) return;
    }
    const int read = readInterest(handler);
    bool write = handler.wantsWrite();
    int ops = write ? read | SelectionKey::OP_WRITE : read;
    if (Log::isTraceEnabled()) Log::trace("{} has state ops={}", handler.getName(), ops);
    current->interestOps(ops);
    // A write flagged from another thread since wantsWrite was asked may have set its interest
    // before ours replaced it: asked again, it is not lost.
    if (!write && handler.wantsWrite()) current->interestOps(read | SelectionKey::OP_WRITE);
}

bool SocketReadWriteTask::rearmNow(SelectorThread& thread, SocketHandler& handler,
                                   const std::shared_ptr<SelectionKey>& key) {
    std::shared_ptr<SelectionKey> current = key;
    if (!current->isValid()) {
        auto* connection = dynamic_cast<SocketConnection*>(&handler);
        current = connection ? connection->getSelectionKey() : nullptr;
        if (!current || !current->isValid()) return false;
    }
    const int read = readInterest(handler);
    const bool write = handler.wantsWrite();
    if (!thread.setInterestNow(*current, write ? read | SelectionKey::OP_WRITE : read)) return false;
    if (!write && handler.wantsWrite()) return thread.setInterestNow(*current, read | SelectionKey::OP_WRITE);
    return true;
}

void SocketReadWriteTask::doTask() {
    auto handler = handler_.lock();
    if (!handler) return;  // the connection is gone, and its socket with it
    bool cancel = false;
    if (writeNow_) {
        // Written even when the selector was re-opened meanwhile (the key is stale): the output
        // is queued and nothing else may be coming to send it.
        if (Log::isTraceEnabled()) Log::trace("Starting {} WRITE", handler->getName());
        if (handler->processWriteEvent()) {
            key_->cancel();
            return;
        }
        // What did not fit in the socket waits for the selector; otherwise the key stays as the
        // selector or a task in flight left it.
        if (!handler->wantsWrite()) return;
        auto thread = handler->getSelectorThread();
        if (!thread) return;
        if (rearmNow(*thread, *handler, key_)) return;
        thread->addSelectorOperation([weak = handler_, key = key_] {
            if (auto live = weak.lock()) rearm(*live, key);
        });
        return;
    }
    // Write readiness first: output queued since the last event goes out before new input is
    // handled.
    if (key_->isValid() && key_->isWritable()) {
        if (Log::isTraceEnabled()) Log::trace("Starting {} WRITE", handler->getName());
        cancel = handler->processWriteEvent();
    }
    if (key_->isValid() && key_->isReadable()) {
        if (Log::isTraceEnabled()) Log::trace("Starting {} READ", handler->getName());
        cancel = handler->processReadEvent() || cancel;
    }
    if (cancel) {
        key_->cancel();
        return;
    }
    auto thread = handler->getSelectorThread();
    if (!thread) return;
    // Re-armed from here when it can be: a queued operation costs the selector a wake-up and a
    // pass for every socket event, which on a bulk transfer is one per buffer.
    if (rearmNow(*thread, *handler, key_)) return;
    thread->addSelectorOperation([weak = handler_, key = key_] {
        if (auto live = weak.lock()) rearm(*live, key);
    });
}

}  // namespace brenlow::nio
