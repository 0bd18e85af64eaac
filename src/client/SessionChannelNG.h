#pragma once
// The client's session channel: an AbstractSessionChannel whose standard output is the base
// channel's cache and input stream, plus a second store and stream for the server's standard
// error (extended data of type 1).
//
// Standard error never waits for its reader. Extended data is charged to the local window when it
// arrives, so the window does not hold the server back while standard error sits unread; a store
// of fixed size would have to block the connection's incoming-data queue once full, stalling every
// channel of the connection and deadlocking a reader that drains standard output before standard
// error. The store therefore grows with what arrives and gives memory back as it is read.
//
// Threads: onExtendedData runs on the connection's "ConnectionProtocol.channelDataIn" queue; the
// standard-error stream is read on an application thread. The store has its own lock, taken
// inside the channel's lock at most (lock order: channel -> standard-error store).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "client/AbstractSessionChannel.h"

namespace brenlow::ssh {
class Connection;
}
namespace common::policy {
class ShellPolicy;
}

namespace client {

class SessionChannelNG : public AbstractSessionChannel {
public:
    // The sizes of the connection's context's ShellPolicy; the initial window is the maximum.
    // platform::NullPointerException for a null connection.
    explicit SessionChannelNG(std::shared_ptr<brenlow::ssh::Connection> connection);
    SessionChannelNG(std::int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                     UnsignedInteger32 maximumWindowSize, UnsignedInteger32 minimumWindowSize);
    ~SessionChannelNG() override;

    // The reader of standard error; always the same stream. Reading it does not touch the window
    // (its bytes were charged on arrival). It ends once its bytes are read and the server's EOF has
    // been delivered, or the channel has closed.
    std::shared_ptr<ChannelInputStream> getStderrInputStream();

    // Also wakes a reader of standard error, so it sees the close at once.
    void close(bool forceClose) override;
    using AbstractSessionChannel::close;
    // Type 1 goes to the standard-error store; other types are dropped. Data arriving after the
    // application closed the standard-error stream closes the channel.
    void onExtendedData(std::span<const std::uint8_t> data, std::int32_t type) override;
    void onRemoteEOF() override;
    void onChannelFree() override;

private:
    class StderrStore;
    class StderrInputStream;

    explicit SessionChannelNG(const common::policy::ShellPolicy& policy);

    void wakeStderrReader();

    const std::shared_ptr<StderrStore> stderrStore_;
    std::mutex stderrStreamMutex_;
    std::shared_ptr<StderrInputStream> stderrStream_;  // guarded by stderrStreamMutex_
};

}  // namespace client
