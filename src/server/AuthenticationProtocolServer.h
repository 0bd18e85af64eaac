#pragma once
// The server end of "ssh-userauth" (RFC 4252), one per connection. The transport makes it the
// active service when the client asks for the service and starts it once SERVICE_ACCEPT is out;
// from then on it receives every message numbered 50 and above. It checks each
// USERAUTH_REQUEST (the user name and the service stay the same for the connection), asks the
// context's mechanism factory for a mechanism per request, passes follow-up messages to the
// mechanism in progress, and takes the mechanism's verdict through the outcome operations. On
// success it writes USERAUTH_SUCCESS and hands the connection to the connection service.
//
// The user name of a request is a claim until a method has succeeded: the connection's user name
// is set only once authentication is complete, and no log line or policy before that treats the
// claim as a login. Messages a client sends before it has authenticated (its own
// USERAUTH_SUCCESS, channel opens, global requests) are never taken as the connection service's.
//
// A new request while a method is in progress aborts that method (RFC 4252 section 5); the
// aborted request is not counted. Messages the client sends after SUCCESS and before the
// connection service has taken over are kept and handed to it, in order, once it has started;
// further authentication messages then are ignored (RFC 4252 section 5.1).
//
// Threads: processMessage runs on the transport's ordered service queue; mechanisms report from
// tasks on the connection's events queue. The outcome operations, stop and the request path's own
// failure replies are serialised by mutex_ (recursive: a mechanism may report from inside a
// request it is starting). Mechanisms are never called with mutex_ held, and must not report
// while holding a lock of their own that their processMessage or getSelectedProviderName takes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/Service.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "platform/Clock.h"

namespace brenlow::ssh {
class Connection;
}

namespace server {

class AuthenticationMechanism;
class ConnectionProtocolServer;
class DefaultAuthenticationMechanismFactory;
class SshServerContext;
class TransportProtocolServer;

class AuthenticationProtocolServer : public common::ssh::ExecutorOperationSupport,
                                     public brenlow::ssh::Service,
                                     public std::enable_shared_from_this<AuthenticationProtocolServer> {
public:
    enum class Phase { IDLE, METHOD_IN_PROGRESS, AUTHENTICATED };

    static constexpr std::uint8_t SSH_MSG_USERAUTH_REQUEST = 50;
    static constexpr std::uint8_t SSH_MSG_USERAUTH_FAILURE = 51;
    static constexpr std::uint8_t SSH_MSG_USERAUTH_SUCCESS = 52;
    static constexpr std::uint8_t SSH_MSG_USERAUTH_BANNER = 53;

    static constexpr std::size_t MAX_USERNAME_LENGTH = 1024;
    static constexpr std::size_t MAX_SERVICE_LENGTH = 256;
    static constexpr std::size_t MAX_METHOD_LENGTH = 256;

    static constexpr std::string_view CONNECTION_SERVICE = "ssh-connection";
    static constexpr std::string_view OLD_METHODS_TO_CONTINUE = "tolvane.oldMethodsToContinue";
    static constexpr std::string_view FLAG_IP_ON_SUCCESS = "tolvane.flagIPonSuccess";

    // Event codes fired through the process-wide event service.
    static constexpr std::int32_t EVENT_USERAUTH_SUCCESS = static_cast<std::int32_t>(0xFF000010);
    static constexpr std::int32_t EVENT_USERAUTH_FAILURE = static_cast<std::int32_t>(0xFF000011);
    static constexpr std::int32_t EVENT_AUTHENTICATION_COMPLETE = static_cast<std::int32_t>(0xFF000012);
    static constexpr std::int32_t EVENT_USERAUTH_STARTED = static_cast<std::int32_t>(0xFF000013);
    static constexpr std::int32_t EVENT_AUTHENTICATION_STARTED = static_cast<std::int32_t>(0xFF000014);

    // The transport must outlive every call into this service (it owns it as its active service).
    explicit AuthenticationProtocolServer(const std::shared_ptr<TransportProtocolServer>& transport,
                                          const platform::Clock& clock = platform::systemClock());
    ~AuthenticationProtocolServer() override;

    // ---- Service.
    std::string getIdleLog() override;
    std::int32_t getIdleTimeoutSeconds() override;
    bool idle() override;
    bool processMessage(std::span<const std::uint8_t> payload) override;
    void start() override;
    void stop() override;

    // ---- Outcome operations.
    // A mechanism reports through the forms that name it: once a newer request has aborted its
    // own (RFC 4252 section 5), its late verdict is ignored. The forms without a mechanism act on
    // whatever request is current.
    void completedAuthentication(const AuthenticationMechanism& mechanism);
    // `partial`: the method succeeded but more are required. `uncounted`: answered as a failure
    // without raising the failed-attempt count, flagging the address or firing a failure event.
    void failedAuthentication(const AuthenticationMechanism& mechanism, bool partial = false, bool uncounted = false);
    // Ends the mechanism's request with no reply (the mechanism answers it itself). False when
    // the request is no longer current: the mechanism then sends nothing either.
    bool discardAuthentication(const AuthenticationMechanism& mechanism);
    void completedAuthentication();
    void failedAuthentication() { failedAuthentication(false, false); }
    void failedAuthentication(bool partial, bool uncounted);
    void discardAuthentication();
    // True while the failed-attempt count is at most the policy's maxAuthentications.
    bool canContinue();
    // Raises the failed-attempt count by one without ending the request (a keyboard-interactive
    // round that refused its answers and asks again).
    void increaseFailedAttempts();

    // ---- For mechanisms and tests.
    ExecutorOperationSupport& getTransportSupport();
    std::shared_ptr<TransportProtocolServer> getTransport() const { return transport_.lock(); }
    common::ssh::ProtocolContext& getContext() override;
    SshServerContext& getServerContext() const noexcept { return context_; }
    Phase getPhase() const;
    std::int32_t getFailedAttempts() const;
    std::vector<std::string> getCompletedMethods() const;
    // The current request's user name claim; empty before the first request.
    std::string getRequestedUsername() const;

    // platform::IOException "<field> exceeds maximum length <max>" when `value` has more
    // characters than `maxLength`.
    static void validateAuthenticationField(std::string_view field, std::string_view value, std::size_t maxLength);
    // The names joined with "," and no spaces.
    static std::string createList(const std::vector<std::string>& names);

private:
    class SuccessMessage;
    // The most messages kept for the connection service between SUCCESS and its start.
    static constexpr std::size_t MAX_PENDING_MESSAGES = 1024;

    void processRequest(std::span<const std::uint8_t> payload);
    // `from` null: the current request, whatever its mechanism.
    void complete(const AuthenticationMechanism* from, const std::string& keyboardInteractiveProvider);
    bool isCurrent(const AuthenticationMechanism& mechanism, std::string_view outcome) const;
    void fireFailureEvent(bool partial, bool uncounted, const std::vector<std::string>& names);
    void flagAddress(TransportProtocolServer& transport);
    // After SUCCESS is out: events, delayed compression, then the hand-over on the service queue.
    void successSent(const std::shared_ptr<SuccessMessage>& message);
    // On the service queue: starts the connection service and gives it what arrived meanwhile.
    void handOver();
    std::shared_ptr<DefaultAuthenticationMechanismFactory> factory();
    std::shared_ptr<brenlow::ssh::Connection> connection(TransportProtocolServer& transport) const;

    std::weak_ptr<TransportProtocolServer> transport_;
    SshServerContext& context_;
    const platform::Clock& clock_;

    mutable std::recursive_mutex mutex_;
    Phase phase_ = Phase::IDLE;                                  // guarded by mutex_
    std::shared_ptr<AuthenticationMechanism> currentMechanism_;  // guarded by mutex_
    std::string method_;                                         // guarded by mutex_
    std::string username_;                                       // guarded by mutex_; the claim
    std::string service_;                                        // guarded by mutex_
    std::optional<std::string> firstService_;                    // guarded by mutex_
    std::vector<std::string> completedMethods_;                  // guarded by mutex_
    std::optional<std::vector<std::string>> requiredMethods_;    // guarded by mutex_
    std::int32_t failedAttempts_ = 0;                            // guarded by mutex_
    bool firstRequestPending_ = true;                            // guarded by mutex_
    const std::int64_t createdAt_;
    std::int64_t requestStartedAt_ = 0;  // guarded by mutex_
    // Made once SUCCESS is queued; becomes the active service once SUCCESS is out.
    std::shared_ptr<ConnectionProtocolServer> connectionService_;  // guarded by mutex_
    bool handedOver_ = false;                                      // guarded by mutex_
    // Messages for the connection service that arrived before it started, in arrival order.
    std::vector<std::vector<std::uint8_t>> pendingForConnection_;  // guarded by mutex_
};

}  // namespace server
