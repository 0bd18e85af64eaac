#pragma once
// The local channel ids of one connection service, and who holds each. The peer names our end of
// a channel by this id (RFC 4254 section 5.1) from its answer to our OPEN, or from our answer to
// its OPEN, until its CLOSE; an id is handed out again only when it is free:
//
//   free  <=>  no channel is mapped to it, no OPEN of ours for it is unanswered, and the peer
//              holds no open end under it.
//
// That rule lives in release() and nowhere else. Thread-safe: every operation is one scope of the
// table's own lock, a leaf lock (no channel code runs under it, so it may be taken under a
// channel's lock).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace brenlow::ssh {

class ChannelNG;

class ChannelIdTable {
public:
    // Ids 0 to limit - 1.
    explicit ChannelIdTable(std::int32_t limit);
    ChannelIdTable(const ChannelIdTable&) = delete;
    ChannelIdTable& operator=(const ChannelIdTable&) = delete;

    // The lowest free id, now mapped to the channel, or -1 when none is free.
    std::int32_t allocate(std::shared_ptr<ChannelNG> channel);
    // Our OPEN for the id goes out: the id stays reserved until the peer answers it.
    void markOpenPending(std::int32_t id);
    // Our OPEN never went out: nobody will answer it. Frees the channel's id as free() does.
    void abandonOpen(const ChannelNG& channel, std::int32_t id);

    // What the table held for an id when the peer answered our OPEN for it.
    struct Answer {
        std::shared_ptr<ChannelNG> channel;  // null: our channel is gone
        bool pending = false;                // our OPEN for it was unanswered
    };
    // The peer confirmed our OPEN: when it was pending, the peer now holds an open end under the
    // id (so it stays reserved, whether or not our channel is still there). Nothing changes for
    // an id without a pending open.
    Answer confirm(std::int32_t id);
    // The peer refused our OPEN: no longer pending; free at once when our channel is gone.
    Answer refuse(std::int32_t id);
    // We confirmed the peer's OPEN: the peer holds an open end under the id.
    void peerOpened(std::int32_t id);
    // The peer holds nothing under the id any more (its CLOSE arrived, or we refused its OPEN).
    // True when its channel is gone or closed before its confirmation, so the message that said
    // so is the last word on the id and is absorbed.
    bool peerReleased(std::int32_t id);
    // Our channel closed before the peer's confirmation came, and is still finishing its close
    // under the id; the peer's messages for it are absorbed from now on.
    void markClosedUnconfirmed(std::int32_t id, const ChannelNG& channel);

    // Unmaps the channel, only when the table maps this very channel to its id. False otherwise
    // (another channel holds the id now, or nobody): freeing would hand that one's id out twice.
    bool free(const ChannelNG& channel, std::int32_t id);

    // The id is reserved but its channel is gone (or closed before its confirmation): the peer's
    // messages for it are absorbed.
    bool isOrphan(std::int32_t id) const;
    bool isFree(std::int32_t id) const;
    std::shared_ptr<ChannelNG> find(std::int32_t id) const;
    std::size_t size() const;
    // A copy of the mapped channels, for work that must run without the table's lock.
    std::vector<std::shared_ptr<ChannelNG>> channels() const;

private:
    void releaseLocked(std::int32_t id);

    const std::int32_t limit_;
    mutable std::mutex mutex_;
    std::set<std::int32_t> free_;                                  // guarded by mutex_
    std::map<std::int32_t, std::shared_ptr<ChannelNG>> channels_;  // guarded by mutex_
    std::set<std::int32_t> openPending_;                           // guarded by mutex_
    std::set<std::int32_t> peerHolds_;                             // guarded by mutex_
    std::set<std::int32_t> closedUnconfirmed_;                     // guarded by mutex_
};

}  // namespace brenlow::ssh
