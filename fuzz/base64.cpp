// Base64 text as key files and known_hosts lines hold it: decoded, and a decoded value encoded
// again must decode to the same bytes.
#include "common/util/Base64.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = common::util::Base64::decode(text);
    if (decoded) {
        const auto again = common::util::Base64::decode(common::util::Base64::encodeBytes(*decoded, size % 2 == 0));
        if (!again || *again != *decoded) std::abort();
    }
    return 0;
}
