#include "mcp/fernwick/DeviceCredentials.h"

namespace mcp::fernwick {

std::string DeviceCredentials::toString() const {
    return "DeviceCredentials{serverUrl='" + serverUrl.value_or("null") + "', keyId='" + keyId.value_or("null") + "'}";
}

}  // namespace mcp::fernwick
