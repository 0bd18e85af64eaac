// The text of a device store's files (config.json, defaults.json) as the store reads it: JSON, or
// a refusal that never quotes the text, never the JSON library's own exception.
#include <cstdint>
#include <string>

#include "mcp/fernwick/AbstractDeviceStore.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        mcp::fernwick::AbstractDeviceStore::parseStoreText(std::string(reinterpret_cast<const char*>(data), size),
                                                           "config.json");
    } catch (const platform::IOException&) {
        // blank, not JSON, or JSON the reader cannot hold
    }
    return 0;
}
