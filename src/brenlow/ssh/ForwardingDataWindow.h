#pragma once
// One direction's cache of a forwarding channel: the bytes between the socket and the channel.
// Besides the cache operations of CachingDataWindow it moves bytes straight between its buffer
// and a non-blocking socket, under its own lock, without a copy in between.
//
// A forwarding channel has two: the socket cache (data from the peer on its way to the socket,
// bound to the channel so that writing it out charges the channel's local window) and the
// channel cache (bytes read from the socket on their way to the peer, unbound).
//
// The channel cache also carries the read-suspension flag of the socket: set when a read found
// no room, cleared by whoever makes room. Both happen under the cache's lock, so a read that
// finds the cache full and a data task that empties it cannot both miss each other.
//
// Thread safety: every operation takes the cache's own mutex. Lock order: cache -> owner's local
// window (writing charges the owner under the cache's lock).
#include <cstdint>

#include "brenlow/ssh/CachingDataWindow.h"

namespace platform {
class SocketChannel;
}

namespace brenlow::ssh {

class ForwardingDataWindow : public CachingDataWindow {
public:
    // Property that limits a write event to a single socket write.
    static constexpr const char* DISABLE_MAXIMUM_WRITE = "tolvane.disableMaximumWrite";

    // owner null: unbound, taking bytes out charges no window.
    ForwardingDataWindow(std::int32_t capacity, Owner* owner, const platform::Clock& clock = platform::systemClock());

    // One read of the socket into the free space: the count, 0 when the socket had nothing or
    // there was no room, -1 at end of stream. I/O failures of the socket pass to the caller,
    // with the cache left as it was.
    std::int32_t read(platform::SocketChannel& socket);
    // Writes the unread bytes until the socket takes nothing (or one write only, when the
    // property above is "true"); the total. Each written amount is charged to the owner, which
    // may send a window adjustment. I/O failures pass to the caller; what was written before
    // stays taken.
    std::int32_t write(platform::SocketChannel& socket);
    std::int32_t write(Guard& held, platform::SocketChannel& socket);

    // Free space left for reads (0 once closed).
    std::int32_t getFreeSpace();
    // Marks reading suspended when there is no room; answers whether it is suspended now.
    bool suspendIfFull();
    // Clears the suspension when there is room again; answers true when this call cleared it.
    bool resumeIfRoom();
    bool isReadSuspended() const;

private:
    bool readSuspended_ = false;  // guarded by the cache's mutex
};

}  // namespace brenlow::ssh
