#include "brenlow/ssh/ChannelIdTable.h"

namespace brenlow::ssh {

ChannelIdTable::ChannelIdTable(std::int32_t limit) : limit_(limit) {
    for (std::int32_t id = 0; id < limit; ++id)
        free_.insert(free_.end(), id);
}

std::int32_t ChannelIdTable::allocate(std::shared_ptr<ChannelNG> channel) {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return -1;
    const std::int32_t id = *free_.begin();
    free_.erase(free_.begin());
    channels_[id] = std::move(channel);
    return id;
}

void ChannelIdTable::markOpenPending(std::int32_t id) {
    std::lock_guard lock(mutex_);
    openPending_.insert(id);
}

void ChannelIdTable::abandonOpen(const ChannelNG& channel, std::int32_t id) {
    std::lock_guard lock(mutex_);
    openPending_.erase(id);
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.get() != &channel) return;
    channels_.erase(it);
    closedUnconfirmed_.erase(id);
    releaseLocked(id);
}

ChannelIdTable::Answer ChannelIdTable::confirm(std::int32_t id) {
    std::lock_guard lock(mutex_);
    Answer answer;
    answer.pending = openPending_.erase(id) != 0;
    if (auto it = channels_.find(id); it != channels_.end()) answer.channel = it->second;
    if (answer.pending) peerHolds_.insert(id);
    return answer;
}

ChannelIdTable::Answer ChannelIdTable::refuse(std::int32_t id) {
    std::lock_guard lock(mutex_);
    Answer answer;
    answer.pending = openPending_.erase(id) != 0;
    if (auto it = channels_.find(id); it != channels_.end()) answer.channel = it->second;
    if (answer.pending && !answer.channel) releaseLocked(id);
    return answer;
}

void ChannelIdTable::peerOpened(std::int32_t id) {
    std::lock_guard lock(mutex_);
    peerHolds_.insert(id);
}

bool ChannelIdTable::peerReleased(std::int32_t id) {
    std::lock_guard lock(mutex_);
    if (peerHolds_.erase(id) == 0) return false;
    const bool gone = channels_.count(id) == 0 || closedUnconfirmed_.count(id) != 0;
    releaseLocked(id);
    return gone;
}

void ChannelIdTable::markClosedUnconfirmed(std::int32_t id, const ChannelNG& channel) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it != channels_.end() && it->second.get() == &channel) closedUnconfirmed_.insert(id);
}

bool ChannelIdTable::free(const ChannelNG& channel, std::int32_t id) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.get() != &channel) return false;
    channels_.erase(it);
    closedUnconfirmed_.erase(id);
    releaseLocked(id);
    return true;
}

void ChannelIdTable::releaseLocked(std::int32_t id) {
    if (channels_.count(id) != 0 || openPending_.count(id) != 0 || peerHolds_.count(id) != 0) return;
    if (id >= 0 && id < limit_) free_.insert(id);
}

bool ChannelIdTable::isOrphan(std::int32_t id) const {
    std::lock_guard lock(mutex_);
    if (closedUnconfirmed_.count(id) != 0) return true;
    return channels_.count(id) == 0 && (openPending_.count(id) != 0 || peerHolds_.count(id) != 0);
}

bool ChannelIdTable::isFree(std::int32_t id) const {
    std::lock_guard lock(mutex_);
    return free_.count(id) != 0;
}

std::shared_ptr<ChannelNG> ChannelIdTable::find(std::int32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second;
}

std::size_t ChannelIdTable::size() const {
    std::lock_guard lock(mutex_);
    return channels_.size();
}

std::vector<std::shared_ptr<ChannelNG>> ChannelIdTable::channels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ChannelNG>> copy;
    copy.reserve(channels_.size());
    for (const auto& [id, channel] : channels_)
        copy.push_back(channel);
    return copy;
}

}  // namespace brenlow::ssh
