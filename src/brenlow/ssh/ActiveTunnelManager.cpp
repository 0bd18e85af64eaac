#include "brenlow/ssh/ActiveTunnelManager.h"

#include <algorithm>
#include <exception>

#include "brenlow/ssh/ChannelNG.h"
#include "common/logger/Log.h"

namespace brenlow::ssh {

using common::logger::Log;

namespace {

ChannelNG* asChannel(common::ssh::Channel& channel) {
    return dynamic_cast<ChannelNG*>(&channel);
}

}  // namespace

void ActiveTunnelManager::onChannelOpen(common::ssh::Channel& channel) {
    auto* tunnel = asChannel(channel);
    if (tunnel == nullptr) return;
    std::lock_guard lock(mutex_);
    if (killing_) return;
    tunnels_.push_back(tunnel->weak_from_this());
}

void ActiveTunnelManager::onChannelClose(common::ssh::Channel& channel) {
    auto* tunnel = asChannel(channel);
    std::lock_guard lock(mutex_);
    if (killing_) return;
    // Tunnels that have already gone are dropped on the way.
    std::erase_if(tunnels_, [tunnel](const std::weak_ptr<ChannelNG>& entry) {
        auto held = entry.lock();
        return !held || held.get() == tunnel;
    });
}

void ActiveTunnelManager::killAllTunnels() {
    std::vector<std::weak_ptr<ChannelNG>> doomed;
    {
        std::lock_guard lock(mutex_);
        killing_ = true;
        doomed.swap(tunnels_);
    }
    // Closed outside the lock: a close reports back through onChannelClose, possibly on this
    // very thread, and the killing flag already makes that report leave the list alone.
    for (const auto& entry : doomed) {
        auto tunnel = entry.lock();
        if (!tunnel) continue;
        try {
            tunnel->close();
        } catch (const std::exception&) {
            // One tunnel that fails to close must not keep the others open.
            Log::debug("Failed to close forwarding tunnel", std::current_exception());
        }
    }
}

std::size_t ActiveTunnelManager::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(tunnels_.begin(), tunnels_.end(), [](const auto& entry) { return !entry.expired(); }));
}

bool ActiveTunnelManager::isKilling() const {
    std::lock_guard lock(mutex_);
    return killing_;
}

}  // namespace brenlow::ssh
