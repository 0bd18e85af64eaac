#pragma once
// The server's end of a "session" channel (RFC 4254 section 6): takes the session requests in
// their order ("pty-req", "env" and the like before one "shell", "exec" or "subsystem"), asks the
// context's ShellPolicy before starting a shell, a command or a subsystem, starts subsystems
// through the context's channel factory and routes the channel's data to them, keeps the
// session's environment, and closes the session when it has been idle past the shell policy's
// session timeout. A concrete session supplies the shell (startShell) and its end of input.
//
// The local window starts at 0: the client can send no data until a shell, command or subsystem
// has started, when the window is opened to its maximum.
//
// A request out of order ends the whole connection with reason 2 (protocol error). A failed
// "shell", "exec" or "subsystem" is answered, then the channel is closed. An "exec" succeeds only
// when the channel factory runs the command, and the default factory runs none.
//
// Client-supplied text (environment values, commands, terminal modes) is never written to the
// log by the session; the command of an "exec" travels in its event, for in-process listeners.
//
// Threads: requests, data, EOF and free arrive on the connection's incoming-message processing,
// one at a time; idle() runs on the selector thread serving the socket. The subsystem and the
// environment have their own locks, never held while calling out.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/ChannelNG.h"
#include "common/ssh/IdleStateListener.h"
#include "common/util/ByteBuffer.h"

namespace brenlow::ssh {
class Connection;
}
namespace common::policy {
class ShellPolicy;
}
namespace common::ssh {
class IdleStateManager;
class Subsystem;
}  // namespace common::ssh

namespace server {

class SshServerContext;

class SessionChannelNG : public brenlow::ssh::ChannelNG, public common::ssh::IdleStateListener {
public:
    static constexpr std::string_view CHANNEL_TYPE = "session";

    // Sizes from the connection's context's ShellPolicy (the default policy when it has none);
    // platform::NullPointerException for a null connection.
    explicit SessionChannelNG(const std::shared_ptr<brenlow::ssh::Connection>& connection);
    ~SessionChannelNG() override;

    // ---- For the concrete session.
    // Starts the shell; true when it started. Called on the incoming-message processing, so it
    // must not block.
    virtual bool startShell() = 0;

    // ---- common::ssh::IdleStateListener: true to leave the registry.
    bool idle() override;

    // ---- ChannelNG hooks.
    // A cache as large as the window may ever grow, though the window starts at 0.
    std::shared_ptr<brenlow::ssh::CachingDataWindow> createCache(std::int32_t maximumWindowSpace) override;
    // Never used: the client opens sessions.
    std::optional<std::vector<std::uint8_t>> createChannel() override { return std::nullopt; }
    void onChannelClosed() override {}
    void onChannelClosing() override;
    // To the subsystem when one runs, else to the cache.
    void onChannelData(std::span<const std::uint8_t> data) override;
    void onChannelFree() override;
    void onChannelOpen() override;
    void onChannelOpenConfirmation() override {}
    void onChannelRequest(const std::string& requestType, bool wantReply,
                          const std::optional<std::vector<std::uint8_t>>& data) override;
    // Dropped; only counts as activity.
    void onExtendedData(std::span<const std::uint8_t> data, std::int32_t type) override;
    // The client's EOF closes the channel, unless what runs on it still has output to deliver:
    // a subsystem closes the channel itself once its queued requests are answered, and a
    // concrete session may say so through keepsOpenAfterRemoteEOF.
    void onRemoteEOF() override;
    std::optional<std::vector<std::uint8_t>> openChannel(
        const std::optional<std::vector<std::uint8_t>>& requestData) override {
        return std::nullopt;
    }

    // ---- Operations of the session.
    // The channel factory's verdict on the arguments; false (logged at DEBUG) when it refuses.
    bool executeCommand(const std::vector<std::string>& arguments);
    // Creates the named subsystem through the channel factory and keeps it; false (logged at
    // DEBUG) when the factory refuses.
    bool startSubsystem(const std::string& name);
    // Records activity now (and with the idle registry when the policy has a session timeout).
    void resetIdleState();

    // A copy of the variables set by "env" requests.
    std::map<std::string, std::string> getEnvironment() const;
    // The running subsystem, or null.
    std::shared_ptr<common::ssh::Subsystem> getSubsystem() const;
    bool isTerminalStarted() const noexcept { return terminalStarted_.load(); }
    bool isTimedOut() const noexcept { return timedOut_.load(); }
    // Standard error (extended data type 1) of this channel.
    brenlow::ssh::ChannelOutputStream& getErrorStream();
    const common::policy::ShellPolicy& getShellPolicy() const noexcept { return *shellPolicy_; }
    // IllegalStateException when the channel has no connection or the connection is no server's.
    SshServerContext& getServerContext() const;

protected:
    std::shared_ptr<SessionChannelNG> sharedSession();
    // True while the session will close the channel itself after its last output.
    virtual bool keepsOpenAfterRemoteEOF() const { return false; }

private:
    SessionChannelNG(const std::shared_ptr<brenlow::ssh::Connection>& connection,
                     std::shared_ptr<common::policy::ShellPolicy> policy);

    // Step 3 of a request: reads its data and acts; the request's result.
    bool processRequest(const std::string& requestType, std::span<const std::uint8_t> data);
    bool processShell();
    bool processExec(const std::string& command);
    bool processSubsystem(const std::string& name);
    void disconnectForProtocolError(const std::string& description);
    // The idle registry of the socket's selector thread, or null when the socket is gone.
    common::ssh::IdleStateManager* idleStates() const;
    std::int64_t now() const;

    const std::shared_ptr<common::policy::ShellPolicy> shellPolicy_;
    std::atomic<bool> terminalStarted_{false};
    std::atomic<bool> timedOut_{false};
    std::atomic<std::int64_t> lastActivity_;

    mutable std::mutex environmentMutex_;
    std::map<std::string, std::string> environment_;  // guarded by environmentMutex_

    mutable std::mutex subsystemMutex_;
    std::shared_ptr<common::ssh::Subsystem> subsystem_;  // guarded by subsystemMutex_
    // Reused for each piece of data handed to the subsystem; the data path runs one call at a time.
    std::unique_ptr<common::util::ByteBuffer> subsystemBuffer_;

    std::once_flag errorStreamOnce_;
    std::unique_ptr<brenlow::ssh::ChannelOutputStream> errorStream_;
};

}  // namespace server
