#pragma once
// A service the Fernwick service creates once, at its construction, and hands out by type.
#include <functional>
#include <memory>
#include <vector>

namespace mcp::fernwick {

class FernwickServiceExtension {
public:
    using Factory = std::function<std::shared_ptr<FernwickServiceExtension>()>;
    virtual ~FernwickServiceExtension() = default;

    // Registered before any service is made (at start-up); services create one of each, in order.
    static void addFactory(Factory factory);
    static std::vector<Factory> factories();
};

}  // namespace mcp::fernwick
