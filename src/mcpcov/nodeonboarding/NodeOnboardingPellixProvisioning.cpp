// The Pellix provisioning and management requests. Placeholder definitions so the library links;
// the provisioning is built in this file's place.
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"

namespace mcpcov::nodeonboarding {

namespace {

[[noreturn]] void notBuilt(const char* operation) {
    throw platform::UnsupportedOperationException(std::string(operation) + " is not available in this build");
}

}  // namespace

Json NodeOnboardingService::managementRequest(const std::string&, const std::string&, const std::optional<Json>&) {
    notBuilt("managementRequest");
}

std::vector<Json> NodeOnboardingService::workspaces() {
    notBuilt("workspaces");
}

void NodeOnboardingService::provisionForSignedInWorkspace(const std::optional<std::string>&,
                                                          const std::optional<std::string>&) {
    notBuilt("provisionForSignedInWorkspace");
}

void NodeOnboardingService::provisionProxy(const std::string&, const std::string&, const std::string&,
                                           const std::optional<std::string>&) {
    notBuilt("provisionProxy");
}

Json NodeOnboardingService::createOrRecover(const std::string&, const std::string&, const Json&,
                                            const std::optional<std::string>&) {
    notBuilt("createOrRecover");
}

std::string NodeOnboardingService::encodePath(std::string_view) {
    notBuilt("encodePath");
}

}  // namespace mcpcov::nodeonboarding
