// Stops the default socket engine and the executor once every test of the program has run, so
// in-process servers' and clients' threads end before the process's static objects go.
#include <gtest/gtest.h>

#include "support/SshEngineStop.h"

namespace server {
namespace {

class ServerTestEnvironment : public ::testing::Environment {
public:
    void TearDown() override { test_support::stopTheSshEngine(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ServerTestEnvironment);

}  // namespace
}  // namespace server
