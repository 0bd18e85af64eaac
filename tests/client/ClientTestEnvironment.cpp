// Stops the default socket engine and the executor once every test of the program has run, so
// their threads end (and free their per-thread crypto state) before the process does.
#include <gtest/gtest.h>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/SshContext.h"
#include "client/SshClientContext.h"
#include "platform/Thread.h"

namespace client {
namespace {

class ClientTestEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        // Connections still closing hold tasks on the executor; let them finish first, or the
        // shutdown drops what they would have released.
        SshClientContext::awaitClosingConnections(5000);
        platform::Thread::sleepFor(100);
        auto& engine = brenlow::nio::SshEngine::getDefaultInstance();
        engine.shutdownNow(false, 0);
        brenlow::ssh::SshContext::shutdown();
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ClientTestEnvironment);

}  // namespace
}  // namespace client
