// SSH_MSG_KEXINIT payloads as a peer sends them, then the marker stripping the negotiation does.
#include <cstdint>

#include "brenlow/ssh/KexInitPayload.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto payload = brenlow::ssh::KexInitPayload::parse({data, size});
        brenlow::ssh::KexInitPayload::stripMarkers(payload.keyExchanges);
    } catch (const platform::IOException&) {
        // A wrong message number or a payload cut short; a refused input is expected.
    }
    return 0;
}
