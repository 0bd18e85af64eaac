// Handles are drawn from OpenSSL's generator, whose first use sets up process-wide and
// per-thread state. The program starts it on the main thread before any test runs and stops the
// process-wide executor once every test has run, so its threads end (and free their state)
// before OpenSSL's exit clean-up; otherwise that state is reported as leaked.
#include <gtest/gtest.h>

#include "common/ssh/ProtocolContext.h"
#include "common/util/Uuid.h"
#include "platform/Executor.h"

namespace common::sftp::server::test {
namespace {

class ServerTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override { (void)common::util::Uuid::randomV4(); }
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
