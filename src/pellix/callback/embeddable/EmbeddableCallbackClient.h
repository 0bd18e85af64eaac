#pragma once
// The callback client the node runs: one CallbackClient dialling the proxy's callback endpoint,
// proving itself with the node's persistent host identity, and a server side that grants the
// proxy exactly two things: "direct-tcpip" channels to the trusted local MCP endpoints, and
// sessions that run only the public-key subsystem, through which it manages its authorised
// cloud keys. Shells, commands, other subsystems and channel types, and every remote forward are
// refused. The proxy authenticates with the mutual-key method against the active cloud key, or
// with "publickey" and any authorised cloud key; either completes authentication alone. The user
// name it gives chooses no key. Once a link is up, pending cloud-key and host-key rotations are
// completed.
//
// Threads: the node runtime calls the constructor, start, close and isConnected; start takes
// the client's own mutex for its whole run, so two starts of one client cannot interleave. The
// listener runs on the callback client's worker; the factory, channels and policy run on the
// library's protocol executor and read only their own immutable copies of the targets.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "callback/client/CallbackClient.h"
#include "common/logger/LoggerContext.h"
#include "pellix/callback/ExactTargetForwardingPolicy.h"
#include "pellix/callback/PersistentCloudAuthenticationStore.h"
#include "pellix/callback/PersistentHostIdentity.h"
#include "pellix/callback/RestrictedChannelFactory.h"
#include "pellix/callback/Rfc4819OnlySession.h"
#include "pellix/callback/TrustedLocalForwardingChannel.h"
#include "pellix/callback/TrustedMcpTarget.h"
#include "pellix/callback/TrustedTargetSet.h"

namespace pellix::callback::embeddable {

using pellix::callback::PersistentHostIdentity;
using pellix::callback::TrustedMcpTarget;
using pellix::callback::TrustedTargetSet;

class EmbeddableCallbackClient {
public:
    using ExactTargetForwardingPolicy = pellix::callback::ExactTargetForwardingPolicy;
    using PersistentCloudAuthenticationStore = pellix::callback::PersistentCloudAuthenticationStore;
    using RestrictedChannelFactory = pellix::callback::RestrictedChannelFactory;
    using Rfc4819OnlySession = pellix::callback::Rfc4819OnlySession;
    using TrustedLocalForwardingChannel = pellix::callback::TrustedLocalForwardingChannel;

    static constexpr std::string_view CLIENT_NAME = "CallbackClient";
    static constexpr std::int64_t CONNECT_TIMEOUT_MILLIS = 10000;
    static constexpr std::int64_t CLOSE_WAIT_MILLIS = 10000;
    static constexpr std::int64_t CLOSE_POLL_MILLIS = 10;

    // Copies the targets (equal ones count once), creates the callback client with a
    // RestrictedChannelFactory over them and registers the listener. platform::NullPointerException
    // "identity" for a null identity. `timing` shortens the client's waits for tests.
    EmbeddableCallbackClient(std::shared_ptr<PersistentHostIdentity> identity,
                             const std::vector<TrustedMcpTarget>& trustedMcpTargets,
                             ::callback::client::CallbackClient::Timing timing = {});
    ~EmbeddableCallbackClient();
    EmbeddableCallbackClient(const EmbeddableCallbackClient&) = delete;
    EmbeddableCallbackClient& operator=(const EmbeddableCallbackClient&) = delete;

    // Starts the link, once. platform::IllegalStateException "Callback client is already
    // started" (also after close); platform::IllegalArgumentException "<name> must not be blank"
    // for authorizedCloudPublicKey, registrationId or serverHost (checked in that order),
    // "Invalid UUID string: <id>" for a registration id that is no UUID, "serverPort must be
    // between 1 and 65535"; the identity's failures pass unchanged. After a failure no session
    // exists and start may be called again.
    void start(const std::string& registrationId, const std::string& serverHost, std::int32_t serverPort,
               const std::string& authorizedCloudPublicKey, const std::string& memo);
    // Stops the link (waiting up to 10 s for the disconnect, then up to 10 s for the connected
    // set to empty) and closes the callback client. Safe to call more than once.
    void close();
    bool isConnected() const;
    // Where the link tells of its state (lost, still down, up); see CallbackClient::setStatusLog.
    void setStatusLog(std::shared_ptr<common::logger::LoggerContext> log) { client_->setStatusLog(std::move(log)); }
    // Before start: the "direct-tcpip" channels the proxy opens to `target` connect to
    // `connectTo` instead (the target stays what the proxy must name).
    void redirectTarget(const TrustedMcpTarget& target, const platform::InetSocketAddress& connectTo);

    // The policy for the targets: none grants nothing; otherwise an ExactTargetForwardingPolicy.
    static std::shared_ptr<common::forwarding::ForwardingPolicy> forwardingPolicy(
        const std::unordered_set<TrustedMcpTarget>& targets);
    // The canonical lower-case text of a UUID given in the lenient text form (five groups of up
    // to 8, 4, 4, 4 and 12 hexadecimal digits); platform::IllegalArgumentException otherwise.
    static std::string canonicalUuid(const std::string& text);

    const TrustedTargetSet& trustedTargets() const noexcept { return targets_; }
    ::callback::client::CallbackClient& callbackClient() noexcept { return *client_; }

private:
    class Listener;

    const std::shared_ptr<PersistentHostIdentity> identity_;
    const TrustedTargetSet targets_;
    std::unique_ptr<::callback::client::CallbackClient> client_;

    mutable std::mutex mutex_;  // serialises start and close; guards the fields below
    std::shared_ptr<::callback::client::CallbackSession> session_;
    bool closed_ = false;
};

}  // namespace pellix::callback::embeddable
