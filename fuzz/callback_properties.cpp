// The callback configuration's properties text, and the endpoint-path rule over each value.
#include <cstdint>

#include "mcpcov/callback/CallbackProperties.h"
#include "mcpcov/callback/PellixCallbackConfiguration.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto properties = mcpcov::callback::CallbackProperties::parse({data, size});
        for (const auto& [key, value] : properties.entries()) {
            (void)mcpcov::callback::toUtf8(key);
            (void)mcpcov::callback::PellixCallbackConfiguration::parseUuid(mcpcov::callback::toUtf8(value));
            try {
                mcpcov::callback::PellixCallbackConfiguration::validateEndpointPath(value);
            } catch (const platform::IOException&) {
                // A malformed path is refused.
            }
        }
    } catch (const platform::IllegalArgumentException&) {
        // A malformed \uXXXX escape; a refused input is expected.
    }
    return 0;
}
