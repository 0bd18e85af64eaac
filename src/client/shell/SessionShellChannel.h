#pragma once
// The shell's byte path over a client session channel: standard output in, channel data out.
// A read with a deadline waits on the channel's cache until the deadline, measured on the shell's
// clock (in short real-time slices when that clock is an injected one, which notifies nobody);
// a read without one blocks until data arrives or the channel ends (its EOF or close).
#include <cstdint>
#include <memory>

#include "client/shell/ShellChannel.h"

namespace client {
class SessionChannelNG;
}

namespace client::shell {

class SessionShellChannel : public ShellChannel {
public:
    static constexpr std::int64_t WAIT_SLICE_MILLIS = 50;

    // platform::IllegalStateException "InputStream could not be determined." for a null session.
    explicit SessionShellChannel(std::shared_ptr<SessionChannelNG> session);

    std::int32_t read(std::span<std::uint8_t> dest, const ReadDeadline& deadline) override;
    void write(std::span<const std::uint8_t> data) override;
    std::string getRemoteIdentification() override;
    // Whether the server granted the session a pseudo-terminal.
    bool hasTerminal() override;

private:
    bool ended() const;

    std::shared_ptr<SessionChannelNG> session_;
};

}  // namespace client::shell
