/*
 * Runs the wait for a device code's approval and keeps the signing keys of the flows still
 * waiting. The loop touches nothing but the clock, the sleeper and the callbacks it is handed, and
 * ends with either a token or a status and text. The key table stands apart from it: a caller
 * takes the key with keyFor before it polls and drops it with end once the flow is decided. Both
 * form the same map key from server and code and take the same mutex.
 */
#include "mcp/fernwick/DeviceCodePolling.h"

#include <algorithm>

namespace mcp::fernwick {

namespace {
constexpr std::int64_t SLOW_DOWN_STEP_SECONDS = 5;
constexpr std::int64_t FLOW_KEY_LIFETIME_MILLIS = 30 * 60 * 1000;
constexpr std::size_t MAXIMUM_FLOW_KEYS = 64;
}  // namespace

DeviceCodePollOutcome pollDeviceCodeUntilDecided(const platform::Clock& clock,
                                                 const std::function<void(std::chrono::milliseconds)>& sleeper,
                                                 const DeviceCodePollRequest& request) {
    DeviceCodePollOutcome outcome;
    std::int64_t intervalSeconds = request.intervalSeconds;
    for (;;) {
        // With a 5 s interval and a 12 s wait the polls fall at about 5, 10 and 12 s: the last
        // pause is cut to 2 s, one more poll follows, and this check then ends the loop.
        const std::int64_t remaining = request.deadlineMillis - clock.currentTimeMillis();
        if (remaining <= 0) {
            outcome.status = "authorization_pending";
            outcome.message = request.texts.timeout;
            return outcome;
        }
        sleeper(std::chrono::milliseconds(std::min(intervalSeconds * 1000, remaining)));
        nlohmann::ordered_json reply = request.pollOnce();
        if (reply.is_object() && reply.contains("access_token")) {
            outcome.token = std::move(reply);
            return outcome;
        }
        const std::string error = request.errorOf(reply);
        if (error == "authorization_pending") continue;
        if (error == "slow_down") {
            // The longer interval lasts for the rest of this call, so two such replies turn 5 s
            // into 15 s.
            intervalSeconds += SLOW_DOWN_STEP_SECONDS;
            continue;
        }
        if (error == "access_denied") {
            outcome.status = "access_denied";
            outcome.message = request.texts.denied;
        } else if (error == "expired_token") {
            outcome.status = "expired_token";
            outcome.message = request.texts.expired;
        } else {
            // Any other code ends the wait, as does a reply without one, whose error text is
            // empty.
            outcome.status = "error";
            outcome.message = std::string(request.texts.errorPrefix) + error;
        }
        return outcome;
    }
}

::fernwick::lib::DpopSigner DeviceFlowKeys::keyFor(const std::string& server, const std::string& deviceCode,
                                                   std::int64_t nowMillis) {
    return keyFor(server, deviceCode, nowMillis, [] { return ::fernwick::lib::DpopSigner::generate(); });
}

::fernwick::lib::DpopSigner DeviceFlowKeys::keyFor(const std::string& server, const std::string& deviceCode,
                                                   std::int64_t nowMillis, const KeySource& firstKey) {
    const std::string key = server + " " + deviceCode;
    std::lock_guard lock(mutex_);
    // Expired keys go before the lookup, so a flow that comes back too late gets a new key.
    std::erase_if(keys_, [nowMillis](const auto& entry) { return entry.second.expiresAtMillis <= nowMillis; });
    auto found = keys_.find(key);
    if (found == keys_.end()) {
        ::fernwick::lib::DpopSigner signer = firstKey();
        // The new key exists by now, so a firstKey that throws costs no other flow its key.
        if (keys_.size() >= MAXIMUM_FLOW_KEYS) {
            auto oldest = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
                return a.second.expiresAtMillis < b.second.expiresAtMillis;
            });
            keys_.erase(oldest);
        }
        found = keys_.emplace(key, FlowKey{std::move(signer), 0}).first;
    }
    // Each call renews the lifetime: a key asked for at minute 0 and again at minute 20 lasts
    // until minute 50.
    found->second.expiresAtMillis = nowMillis + FLOW_KEY_LIFETIME_MILLIS;
    return found->second.signer;
}

void DeviceFlowKeys::end(const std::string& server, const std::string& deviceCode) {
    std::lock_guard lock(mutex_);
    keys_.erase(server + " " + deviceCode);
}

}  // namespace mcp::fernwick
