#include "brenlow/ssh/PacketPool.h"

#include <utility>

#include "platform/Errors.h"

namespace brenlow::ssh {

std::shared_ptr<common::util::Packet> PacketPool::getPacket() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return std::make_shared<common::util::Packet>(PACKET_SIZE);
    auto packet = std::move(idle_.front());
    idle_.pop_front();
    return packet;
}

void PacketPool::putPacket(std::shared_ptr<common::util::Packet> packet) {
    if (!packet) throw platform::NullPointerException("Cannot return a null packet to the pool");
    std::lock_guard lock(mutex_);
    packet->reset();
    idle_.push_back(std::move(packet));
}

}  // namespace brenlow::ssh
