#pragma once
// The client end of "ssh-userauth" (RFC 4252). It always sends "none" first, then runs the
// queued authenticators one at a time in queue order. Every user-authentication message goes
// first to the authenticator in progress; FAILURE, SUCCESS and BANNER are then handled here. On
// SUCCESS it hands the connection to the client connection service.
//
// Threads: processMessage runs on the transport's service queue, one message at a time;
// addAuthentication (and its readiness wait of up to 30 s) on the caller's thread; start on the
// transport's message task. The notifications to the context's state listeners run on the
// connection's events queue.
//
// Locks: mutex_ guards the queue, current, the phase, the supported set, the completed list and
// the starting flag; an authenticator is started and completed with it let go (its completion may
// call back in), and the server's messages wait while one is starting. An authenticator's own
// lock is never taken while mutex_ is held (authenticator first, then this), and listeners run
// with neither.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "brenlow/ssh/Service.h"
#include "client/KeyboardInteractiveAuthenticator.h"
#include "client/NoneAuthenticator.h"

namespace client {

class PasswordAuthenticator;
class SshClientContext;
class TransportProtocolClient;

class AuthenticationProtocolClient : public brenlow::ssh::Service,
                                     public std::enable_shared_from_this<AuthenticationProtocolClient> {
public:
    enum class Phase { IDLE = 0, WAIT_METHOD_RESPONSE = 1, COMPLETE = 2 };

    static constexpr std::uint8_t SSH_MSG_USERAUTH_FAILURE = 51;
    static constexpr std::uint8_t SSH_MSG_USERAUTH_SUCCESS = 52;
    static constexpr std::uint8_t SSH_MSG_USERAUTH_BANNER = 53;
    static constexpr std::int64_t DEFAULT_READY_TIMEOUT_MILLIS = 30000;

    // Sets the connection's user name, queues the "authentication started" notification and
    // listens for the transport's disconnect. `context` must outlive the protocol client.
    AuthenticationProtocolClient(std::shared_ptr<TransportProtocolClient> transport, SshClientContext& context,
                                 std::string username);
    ~AuthenticationProtocolClient() override;
    AuthenticationProtocolClient(const AuthenticationProtocolClient&) = delete;
    AuthenticationProtocolClient& operator=(const AuthenticationProtocolClient&) = delete;

    // ---- Service.
    // "%d authentication attempts made".
    std::string getIdleLog() override;
    // The context's idle authentication time-out.
    std::int32_t getIdleTimeoutSeconds() override;
    // Disconnects the idle unauthenticated connection; true.
    bool idle() override;
    // SshException (PROTOCOL_VIOLATION) for a FAILURE or SUCCESS nothing waits for and for a
    // banner after SUCCESS; the current authenticator's own failures pass unchanged.
    bool processMessage(std::span<const std::uint8_t> payload) override;
    // Sends "none", then queues the context's preset authenticators.
    void start() override;
    void stop() override;

    // Queues the authenticator and starts it when nothing is in progress. With checkReady, first
    // waits for "none" to be answered: platform::IOException "SSH client has been disconnected!"
    // or "Timeout waiting for authentication protocol to start" then, and nothing is queued.
    // Failures of the authenticator's own start pass to the caller.
    void addAuthentication(std::shared_ptr<ClientAuthenticator> authenticator, bool checkReady);
    void checkReady();

    // The methods that succeeded, fully or partially, in order.
    std::vector<std::string> getCompletedMethods() const;
    std::uint32_t getAttempts() const noexcept { return attempts_.load(); }
    Phase getPhase() const;
    // The methods named by the last FAILURE; none before the first.
    std::optional<std::set<std::string>> getSupportedMethods() const;
    bool isSupported(const std::string& method) const;
    const std::shared_ptr<NoneAuthenticator>& getNoneAuthenticator() const noexcept { return none_; }

    // For tests: how long checkReady waits for "none".
    void setReadyTimeoutMillis(std::int64_t millis) noexcept { readyTimeoutMillis_.store(millis); }

private:
    class DisconnectListener;
    struct Guard;

    // Starts the next queued authenticator unless one is in progress; false when none is left. An
    // authenticator that completes inside its authenticate (it had nothing to send) is let go and
    // the next one started. Called without mutex_.
    bool doNextAuthentication();
    // Queues the authenticator (or its keyboard-interactive stand-in). Under mutex_.
    void queueLocked(std::shared_ptr<ClientAuthenticator> authenticator);
    // After `finished` completed without a server answer pending: move on. Called without mutex_.
    void moveOnFrom(const std::shared_ptr<ClientAuthenticator>& finished, bool partial);
    void processFailure(common::util::ByteArrayReader& reader);
    void processSuccess();
    void processBanner(common::util::ByteArrayReader& reader);
    void onDisconnect();
    void completeConnectFuture();
    void notifyNoMoreAuthenticators(bool partial);
    void queueEvent(std::function<void()> work);

    const std::shared_ptr<TransportProtocolClient> transport_;
    SshClientContext& context_;
    const std::string username_;
    const std::shared_ptr<NoneAuthenticator> none_;
    const std::int64_t started_;  // wall-clock millis
    std::atomic<std::uint32_t> attempts_{0};
    std::atomic<std::int64_t> readyTimeoutMillis_{DEFAULT_READY_TIMEOUT_MILLIS};
    std::shared_ptr<Guard> guard_;  // lets the disconnect listener outlive us safely

    mutable std::mutex mutex_;
    std::condition_variable startedWait_;  // notified as an authenticator's start ends
    bool starting_ = false;                // guarded by mutex_
    std::deque<std::shared_ptr<ClientAuthenticator>> queue_;
    std::shared_ptr<ClientAuthenticator> current_;
    std::optional<std::set<std::string>> supported_;
    Phase phase_ = Phase::IDLE;
    std::vector<std::string> completed_;
};

// A keyboard-interactive attempt that answers with a password authenticator's password, put in
// place of (or ahead of) that password authenticator when the server prefers it. Its outcome is
// the password authenticator's too, unless the password is still to be tried on its own.
class PasswordOverKeyboardInteractiveAuthenticator : public KeyboardInteractiveAuthenticator {
public:
    PasswordOverKeyboardInteractiveAuthenticator(std::shared_ptr<PasswordAuthenticator> password,
                                                 std::weak_ptr<AuthenticationProtocolClient> protocol);

    void done(bool success) override;

private:
    const std::shared_ptr<PasswordAuthenticator> password_;
    const std::weak_ptr<AuthenticationProtocolClient> protocol_;
};

}  // namespace client
