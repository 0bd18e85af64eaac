#include "mcp/fernwick/FernwickServiceExtension.h"

#include <mutex>

#include "platform/Errors.h"

namespace mcp::fernwick {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<FernwickServiceExtension::Factory> factories;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void FernwickServiceExtension::addFactory(Factory factory) {
    if (!factory) throw platform::NullPointerException("factory");
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories.push_back(std::move(factory));
}

std::vector<FernwickServiceExtension::Factory> FernwickServiceExtension::factories() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.factories;
}

}  // namespace mcp::fernwick
