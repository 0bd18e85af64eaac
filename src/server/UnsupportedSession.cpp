#include "server/UnsupportedSession.h"

#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "brenlow/ssh/Connection.h"
#include "common/logger/Log.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace server {

using common::logger::Log;

UnsupportedSession::UnsupportedSession(const std::shared_ptr<brenlow::ssh::Connection>& connection, std::string message)
    : SessionChannelNG(connection), message_(std::move(message)) {}

bool UnsupportedSession::startShell() {
    auto connection = getSshConnection();
    if (!connection) return false;
    std::weak_ptr<UnsupportedSession> weak = std::static_pointer_cast<UnsupportedSession>(sharedSession());
    refusalPending_.store(true);
    auto task = std::make_shared<common::ssh::LambdaTask>(connection, [weak] {
        try {
            platform::Thread::sleepFor(REFUSAL_DELAY_MILLIS);
        } catch (const platform::InterruptedException&) {
            // An interrupted wait only shortens the delay; the client still gets its answer.
            Log::debug("Refusal delay interrupted");
        }
        auto session = weak.lock();
        if (!session || session->isChannelClosed()) return;
        struct Sent {
            UnsupportedSession& session;
            ~Sent() { session.refusalPending_.store(false); }
        } sent{*session};
        try {
            const auto& text = session->message_;
            session->sendChannelDataAndBlock(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            // A status as a command that failed, then the end of output, then the close, in the
            // order a shell's end takes: clients that see no status report a broken connection.
            session->sendChannelRequest("exit-status", false, std::vector<std::uint8_t>{0, 0, 0, REFUSAL_EXIT_STATUS});
            session->sendEOF();
        } catch (const platform::IOException&) {
            Log::error("Channel I/O error", std::current_exception());
        }
        session->close();
    });
    try {
        connection->executeTask(std::move(task));
    } catch (...) {
        refusalPending_.store(false);  // nothing will close the channel for us now
        throw;
    }
    return true;
}

}  // namespace server
