#pragma once
// The session of a server that offers no interactive shell: a "shell" request succeeds, and about
// a second later the client receives a fixed text, "exit-status" 1 and EOF, and the channel closes. Commands and
// subsystems go through the session base (the channel factory decides).
//
// Threads: the text is sent from a task on the context's executor, never on the connection's
// message processing, because its send blocks until the client's window lets it go. The task
// holds the session weakly: a session closed meanwhile gets nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/SessionChannelNG.h"

namespace server {

class UnsupportedSession : public SessionChannelNG {
public:
    static constexpr std::string_view DEFAULT_MESSAGE =
        "This server does not support an interactive session.\r\nGoodbye.\r\n";
    static constexpr std::int64_t REFUSAL_DELAY_MILLIS = 1000;
    static constexpr std::uint8_t REFUSAL_EXIT_STATUS = 1;

    // The message is sent as UTF-8.
    UnsupportedSession(const std::shared_ptr<brenlow::ssh::Connection>& connection, std::string message);

    // Queues the refusal task and returns true at once.
    bool startShell() override;
    void onLocalEOF() override {}

    const std::string& getMessage() const noexcept { return message_; }

protected:
    // While the refusal text is still to be sent: its task closes the channel.
    bool keepsOpenAfterRemoteEOF() const override { return refusalPending_.load(); }

private:
    const std::string message_;
    std::atomic<bool> refusalPending_{false};
};

}  // namespace server
