// Gives the program a home of its own, so our client's first-use host-key store never reads or
// records keys of earlier runs (a reused loopback port with a new host key would be refused), and
// stops the default socket engine and the executor once every test of the program has run, so
// in-process servers' and clients' threads end before the process's static objects go (and before
// OpenSSL's clean-up at exit).
#include <gtest/gtest.h>

#include <memory>

#include "brenlow/ssh/ConnectionManager.h"
#include "server/SshServerContext.h"
#include "support/ScopedEnvironment.h"
#include "support/SshEngineStop.h"
#include "support/TempDir.h"

namespace server {
namespace {

class ServerTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<test_support::TempDir>("server-tests-home");
        homeVariable_ = std::make_unique<test_support::ScopedEnvironment>("HOME", home_->path().string());
    }
    void TearDown() override {
        // The in-process servers' side of a connection closes after the client's: its last tasks
        // must end before the executor they run on is stopped.
        SshServerContext::serverConnectionManager().awaitNoConnections(5000);
        test_support::stopTheSshEngine();
        homeVariable_.reset();
        home_.reset();
    }

private:
    std::unique_ptr<test_support::TempDir> home_;
    std::unique_ptr<test_support::ScopedEnvironment> homeVariable_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ServerTestEnvironment);

}  // namespace
}  // namespace server
