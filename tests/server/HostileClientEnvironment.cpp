// Stops the executor once every test of the program has run, so its threads end (and free their
// per-thread crypto state) before the process does: the idle tests serve connections in this
// process.
#include <gtest/gtest.h>

#include "brenlow/ssh/SshContext.h"
#include "platform/Thread.h"

namespace server {
namespace {

class HostileClientEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        // Clean-ups of connections that just closed still run on the executor.
        platform::Thread::sleepFor(100);
        brenlow::ssh::SshContext::shutdown();
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new HostileClientEnvironment);

}  // namespace
}  // namespace server
