#pragma once
// A pool of reusable message buffers, so a busy channel reuses its Packets instead of allocating
// one per message. Safe from any thread: every step holds the pool's lock.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "common/util/Packet.h"

namespace brenlow::ssh {

class PacketPool {
public:
    // The room a new packet starts with.
    static constexpr std::size_t PACKET_SIZE = 35000;

    // The idle packet put back longest ago, or a new one of PACKET_SIZE when none is idle. The
    // caller holds it alone until it puts it back.
    std::shared_ptr<common::util::Packet> getPacket();
    // Resets `packet` and keeps it for a later getPacket. The caller must not use it afterwards
    // nor put it back twice. Null throws NullPointerException.
    void putPacket(std::shared_ptr<common::util::Packet> packet);

private:
    std::mutex mutex_;
    std::deque<std::shared_ptr<common::util::Packet>> idle_;
};

}  // namespace brenlow::ssh
