#include "brenlow/nio/TransferSelectorThread.h"

#include "brenlow/nio/SocketHandler.h"
#include "brenlow/nio/SocketReadWriteTask.h"
#include "brenlow/nio/SshEngine.h"
#include "common/logger/Log.h"
#include "platform/Selector.h"

namespace brenlow::nio {

using common::logger::Log;

std::string TransferSelectorThread::getName() {
    return engine_.getContext().getThreadNamePrefix() + "-TRANSFER";
}

void TransferSelectorThread::processSelectionKey(const std::shared_ptr<platform::SelectionKey>& key,
                                                 SelectorThread& thread) {
    auto handler = std::dynamic_pointer_cast<SocketHandler>(key->attachmentAs<SelectorHandler>());
    if (!handler || !key->isValid()) return;
    // Nothing more is reported for the socket until its task re-arms the key (or a write is
    // flagged), so a busy socket is not queued again and again.
    key->interestOps(0);
    // The connection is let go by another thread (a close) before its socket is: readiness seen
    // in between, often the close itself, has no connection left to serve it, and whoever closes
    // the socket cancels the key.
    auto connection = handler->getConnection();
    if (!connection) {
        Log::trace("Not processing {}: its connection has already gone", handler->getName());
        return;
    }
    Log::trace("Processing {}{}{}", handler->getName(), key->isReadable() ? " READ" : "",
               key->isWritable() ? " WRITE" : "");
    handler->addTask(std::make_shared<SocketReadWriteTask>(std::move(connection), handler, key));
}

}  // namespace brenlow::nio
