// Fernwick server reply bodies as the HTTP client reads them: any body is JSON or a refusal that
// names the operation, never the JSON library's own exception.
#include <cstdint>
#include <string>

#include "fernwick/lib/FernwickHttpClient.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        fernwick::lib::FernwickHttpClient::parseReplyBody(std::string(reinterpret_cast<const char*>(data), size),
                                                          "token");
    } catch (const platform::IOException&) {
        // not JSON, or JSON the reader cannot hold
    }
    return 0;
}
