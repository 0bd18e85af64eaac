#include "mcp/fernwick/DeviceCodePolling.h"

#include <algorithm>

namespace mcp::fernwick {

namespace {
constexpr std::int64_t SLOW_DOWN_STEP_SECONDS = 5;
}

DeviceCodePollOutcome pollDeviceCodeUntilDecided(const platform::Clock& clock,
                                                 const std::function<void(std::chrono::milliseconds)>& sleeper,
                                                 const DeviceCodePollRequest& request) {
    DeviceCodePollOutcome outcome;
    std::int64_t intervalSeconds = request.intervalSeconds;
    for (;;) {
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
            outcome.status = "error";
            outcome.message = std::string(request.texts.errorPrefix) + error;
        }
        return outcome;
    }
}

}  // namespace mcp::fernwick
