#pragma once
// The client's session channel: an AbstractSessionChannel whose standard output is the base
// channel's cache and input stream, plus a second store and stream for the server's standard
// error (extended data of type 1).
//
// Standard error never blocks the connection's incoming-data queue: its store takes whatever
// arrives, so a reader that drains standard output before standard error cannot stall the other
// channels of the connection. Its memory is bounded through the channel's one window instead (RFC
// 4254 section 5.2): up to the maximum window space of unread standard error is given back to the
// server on arrival, so standard output goes on flowing; beyond that, standard error holds the
// window until the application reads it, and a server that sends past the window is disconnected
// as for standard output. Unread standard error therefore never exceeds twice the maximum window.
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

    // The reader of standard error; always the same stream, also once the channel was freed.
    // Reading it gives back the window that unread standard error past its share held. It ends once
    // its bytes are read and the server's EOF has been delivered, or the channel has closed.
    std::shared_ptr<ChannelInputStream> getStderrInputStream();

    // For an application that reads standard error only at the end, or never (a subsystem, scp):
    // at most `bytes` of it are kept unread and the rest is dropped, and all of it is charged to
    // the window on arrival, so a talkative server can neither stall the channel nor grow memory.
    // Call before the command or subsystem starts.
    void limitStderr(std::size_t bytes);
    // Standard-error bytes dropped under limitStderr.
    std::uint64_t getDroppedStderr() const;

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
