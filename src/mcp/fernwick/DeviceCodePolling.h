#pragma once
// The polling half of the device authorisation grant (RFC 8628, section 3.4 and 3.5), shared by
// every service that registers this program as a device: it asks the token endpoint every
// interval until the code is authorised, the server refuses it, or the wait is spent. What the
// token reply becomes (credentials, keys, defaults) stays with the service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fernwick/lib/DpopSigner.h"
#include "platform/Clock.h"

namespace mcp::fernwick {

// The texts a polling outcome carries; the services name their own tool in some of them.
struct DeviceCodePollTexts {
    const char* timeout;
    const char* denied;
    const char* expired;
    const char* errorPrefix;
};

struct DeviceCodePollOutcome {
    // The token endpoint's reply once the code was authorised; empty otherwise.
    std::optional<nlohmann::ordered_json> token;
    // Without a token: "authorization_pending" when the wait was spent, else the server's refusal
    // ("access_denied", "expired_token" or "error"), with its text.
    std::string status;
    std::string message;
};

struct DeviceCodePollRequest {
    std::int64_t deadlineMillis = 0;
    std::int64_t intervalSeconds = 1;
    // One poll: the token endpoint's reply, whatever its status.
    std::function<nlohmann::ordered_json()> pollOnce;
    // The reply's "error" code as text, empty without one.
    std::function<std::string(const nlohmann::ordered_json& reply)> errorOf;
    DeviceCodePollTexts texts;
};

// The first poll comes one interval after the call, not at once; "slow_down" adds 5 seconds to
// the interval; no pause outlasts the deadline (a server's interval may be longer than the wait).
DeviceCodePollOutcome pollDeviceCodeUntilDecided(const platform::Clock& clock,
                                                 const std::function<void(std::chrono::milliseconds)>& sleeper,
                                                 const DeviceCodePollRequest& request);

// The DPoP key of each device flow in progress: one per server and device code from its first
// poll until the flow ends, so a poll that follows a timed-out one presents the key the server
// bound the code to. Keys of flows nobody finishes expire after 30 minutes, and at most 64 are
// held (the oldest goes first). Safe from any thread; its lock is held only while a key is found
// or made.
class DeviceFlowKeys {
public:
    using KeySource = std::function<::fernwick::lib::DpopSigner()>;

    // A flow's first key is new.
    ::fernwick::lib::DpopSigner keyFor(const std::string& server, const std::string& deviceCode,
                                       std::int64_t nowMillis);
    // A flow's first key comes from `firstKey`, called under the lock (so two polls of one code
    // never make two keys); when it throws, nothing is held.
    ::fernwick::lib::DpopSigner keyFor(const std::string& server, const std::string& deviceCode, std::int64_t nowMillis,
                                       const KeySource& firstKey);
    void end(const std::string& server, const std::string& deviceCode);

private:
    struct FlowKey {
        ::fernwick::lib::DpopSigner signer;
        std::int64_t expiresAtMillis;
    };
    std::mutex mutex_;
    std::map<std::string, FlowKey> keys_;
};

}  // namespace mcp::fernwick
