#include "brenlow/ssh/ForwardingDataWindow.h"

#include "platform/Properties.h"
#include "platform/Socket.h"

namespace brenlow::ssh {

ForwardingDataWindow::ForwardingDataWindow(std::int32_t capacity, Owner* owner, const platform::Clock& clock)
    : CachingDataWindow(capacity, owner, clock) {}

std::int32_t ForwardingDataWindow::read(platform::SocketChannel& socket) {
    auto held = lock();
    auto room = CachingDataWindow::freeSpace(held);
    if (room.empty()) return 0;
    const std::ptrdiff_t count = socket.read(room);
    if (count == platform::SocketChannel::END_OF_STREAM) return -1;
    if (count > 0) commitPut(held, static_cast<std::size_t>(count));
    return static_cast<std::int32_t>(count);
}

std::int32_t ForwardingDataWindow::write(platform::SocketChannel& socket) {
    auto held = lock();
    return write(held, socket);
}

std::int32_t ForwardingDataWindow::write(Guard& held, platform::SocketChannel& socket) {
    const bool single = platform::SystemProperties::getBoolean(DISABLE_MAXIMUM_WRITE);
    std::int64_t total = 0;
    for (;;) {
        auto pending = unreadBytes(held);
        if (pending.empty()) break;
        const std::size_t written = socket.write(pending);
        if (written == 0) break;
        commitGet(held, written);
        total += static_cast<std::int64_t>(written);
        if (single) break;
    }
    return static_cast<std::int32_t>(total);
}

std::int32_t ForwardingDataWindow::getFreeSpace() {
    auto held = lock();
    return static_cast<std::int32_t>(CachingDataWindow::freeSpace(held).size());
}

bool ForwardingDataWindow::suspendIfFull() {
    auto held = lock();
    if (CachingDataWindow::freeSpace(held).empty() && isOpen(held)) readSuspended_ = true;
    return readSuspended_;
}

bool ForwardingDataWindow::resumeIfRoom() {
    auto held = lock();
    if (!readSuspended_) return false;
    if (CachingDataWindow::freeSpace(held).empty() && isOpen(held)) return false;
    readSuspended_ = false;
    return true;
}

bool ForwardingDataWindow::isReadSuspended() const {
    auto held = lock();
    return readSuspended_;
}

}  // namespace brenlow::ssh
