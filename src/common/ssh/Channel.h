#pragma once
// The channel as the foundation sees it: what subsystem framing and channel listeners need.
// The connection protocol's channels implement it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace common::ssh {

class Connection;
class ChannelEventListener;

class Channel {
public:
    enum class State { OPENING = 0, OPEN = 1, CLOSED = 2 };

    virtual ~Channel() = default;
    virtual State getState() const = 0;
    bool isClosed() const { return getState() == State::CLOSED; }
    // The connection the channel runs on; it outlives the channel.
    virtual std::shared_ptr<Connection> getConnection() const = 0;
    // True once the peer has sent end-of-data.
    virtual bool isRemoteEOF() const = 0;
    // Adds a listener told of the channel's open, end-of-data, closing and close.
    virtual void addEventListener(std::shared_ptr<ChannelEventListener> listener) = 0;
    // Closes the channel once; later calls do nothing.
    virtual void close(bool forceClose) = 0;
    // Deducts from the local window, adjusting it towards the peer when it runs low. Throws
    // platform::IOException when the count exceeds the space left.
    virtual void consumeWindowSpace(std::uint32_t count) = 0;
    // Sends the bytes as channel data and returns once the transport has them. Throws
    // platform::IOException when the channel closed or no window came in time.
    virtual void sendChannelDataAndBlock(std::span<const std::uint8_t> data) = 0;

    // Sends a channel request ("exit-status" and the like). Channels that carry no requests keep
    // this default, which sends nothing. Throws platform::IOException when the channel is closed.
    virtual void sendChannelRequest(const std::string& requestType, bool wantReply,
                                    const std::optional<std::vector<std::uint8_t>>& data) {}
    // True once this end has sent its close; channels that cannot tell answer false.
    virtual bool isLocalCloseSent() const { return false; }
    // The window figures for diagnostics; absent where the channel keeps none.
    virtual std::optional<std::uint32_t> localWindowSpace() const { return std::nullopt; }
    virtual std::optional<std::uint32_t> remoteWindowSpace() const { return std::nullopt; }
};

}  // namespace common::ssh
