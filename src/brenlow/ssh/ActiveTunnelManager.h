#pragma once
// The channels opened through one listening acceptor, so that stopping the forward can close
// them. Told of each tunnel's open and close as a channel event listener.
//
// Threads: opens and closes are reported from connection and selector threads while
// killAllTunnels may run on another; the list's lock and the killing flag keep it consistent.
// Once killing, the list is left alone by the notices of the closes it causes.
#include <memory>
#include <mutex>
#include <vector>

#include "common/ssh/ChannelEventListener.h"

namespace brenlow::ssh {

class ChannelNG;

class ActiveTunnelManager : public common::ssh::ChannelEventListener {
public:
    void onChannelClose(common::ssh::Channel& channel) override;
    void onChannelClosing(common::ssh::Channel&) override {}
    void onChannelEOF(common::ssh::Channel&) override {}
    void onChannelOpen(common::ssh::Channel& channel) override;

    // Closes every tunnel in order and stays in the killing state for good.
    void killAllTunnels();

    std::size_t size() const;
    bool isKilling() const;

private:
    mutable std::mutex mutex_;
    // Weak, so a tunnel that ends by itself is not kept alive by the listener it carries.
    std::vector<std::weak_ptr<ChannelNG>> tunnels_;  // guarded by mutex_
    bool killing_ = false;                           // guarded by mutex_
};

}  // namespace brenlow::ssh
