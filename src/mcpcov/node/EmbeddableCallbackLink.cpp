#include <exception>
#include <memory>

#include "common/logger/ConsoleLoggingContext.h"
#include "common/logger/Log.h"
#include "mcpcov/node/McpNodeRuntime.h"
#include "pellix/callback/embeddable/EmbeddableCallbackClient.h"

namespace mcpcov::node {
namespace {

// The operator's view of the link, on standard error like the node's own start-up lines, whatever
// level the library log is quiet at. Never destroyed: a link's worker may log while the process
// exits.
std::shared_ptr<common::logger::LoggerContext> operatorLog() {
    static const std::shared_ptr<common::logger::LoggerContext>* const log =
        std::make_unique<std::shared_ptr<common::logger::LoggerContext>>(
            std::make_shared<common::logger::ConsoleLoggingContext>(common::logger::Level::INFO))
            .release();
    return *log;
}

class EmbeddableCallbackLink final : public CallbackLink {
public:
    EmbeddableCallbackLink(std::shared_ptr<pellix::callback::PersistentHostIdentity> identity,
                           const std::vector<pellix::callback::TrustedMcpTarget>& targets,
                           const std::optional<pellix::callback::TargetRedirect>& redirect)
        : client_(std::move(identity), targets) {
        client_.setStatusLog(operatorLog());
        if (redirect) client_.redirectTarget(redirect->target, redirect->connectTo);
    }

    void start(const std::string& registrationId, const std::string& serverHost, std::int32_t serverPort,
               const std::string& authorizedCloudPublicKey, const std::string& memo) override {
        client_.start(registrationId, serverHost, serverPort, authorizedCloudPublicKey, memo);
    }
    void close() noexcept override {
        try {
            client_.close();
        } catch (const std::exception& e) {
            // The link is being dropped either way; a failed disconnect leaves nothing to undo.
            common::logger::Log::debug("Closing the Pellix callback link failed: {}", e.what());
        }
    }
    bool isConnected() const override { return client_.isConnected(); }

private:
    pellix::callback::embeddable::EmbeddableCallbackClient client_;
};

}  // namespace

std::shared_ptr<CallbackLink> embeddableCallbackLink(std::shared_ptr<pellix::callback::PersistentHostIdentity> identity,
                                                     const std::vector<pellix::callback::TrustedMcpTarget>& targets,
                                                     const std::optional<pellix::callback::TargetRedirect>& redirect) {
    return std::make_shared<EmbeddableCallbackLink>(std::move(identity), targets, redirect);
}

}  // namespace mcpcov::node
