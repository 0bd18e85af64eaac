// The decrypted onboarding state document: decoded, and a decoded state encoded and decoded again.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "mcpcov/onboarding/OnboardingStateStore.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Store = mcpcov::onboarding::OnboardingStateStore;
    try {
        auto tree = nlohmann::ordered_json::parse(std::string(reinterpret_cast<const char*>(data), size));
        Store::State state = Store::decode(tree);
        Store::decode(nlohmann::ordered_json::parse(Store::encode(state)));
    } catch (const nlohmann::json::exception&) {
        // Not JSON; the store reports it as a malformed document.
    } catch (const platform::IOException&) {
        // A document the state refuses.
    }
    return 0;
}
