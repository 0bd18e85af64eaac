// Stops the process-wide executor once every test of the program has run, so its threads end
// (and free their per-thread crypto state, drawn for handles) before the process does.
#include <gtest/gtest.h>

#include "common/ssh/ProtocolContext.h"
#include "platform/Executor.h"

namespace common::sftp::server::test {
namespace {

class ServerTestEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        common::ssh::ProtocolContext context;
        auto executor = context.getExecutorService();
        common::ssh::ProtocolContext::shutdownExecutorService();
        if (executor && !executor->awaitTermination(5000)) ADD_FAILURE() << "the executor's threads did not end";
    }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ServerTestEnvironment);

}  // namespace
}  // namespace common::sftp::server::test
