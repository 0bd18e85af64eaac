// Our client transport against our server transport over a loopback socket pair, pumped from
// the test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TransportFixture.h"
#include "TransportHarness.h"
#include "brenlow/ssh/Connection.h"

namespace brenlow::ssh::test {
namespace {

class TransportLoopbackTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Cleanup tasks on the executor still use the managers: let them finish first.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((world.clientManager.getNumberOfConnections() > 0 || world.serverManager.getNumberOfConnections() > 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    TransportWorld world;
};

TEST_F(TransportLoopbackTest, KeyExchangeCompletesWithStrictKexOnBothSides) {
    auto client = world.newClient();
    auto server = world.newServer();
    {
        TransportPair pair(client, server);
        ASSERT_TRUE(pair.connect());
        EXPECT_EQ(client->getKeyExchangeAlgorithm(), "curve25519-sha256");
        EXPECT_EQ(client->getCipherCS(), server->getCipherCS());
        EXPECT_EQ(client->getMacSC(), server->getMacSC());
        EXPECT_TRUE(client->isStrictKex());
        EXPECT_TRUE(server->isStrictKex());
        EXPECT_TRUE(server->peerSupportsExtInfo());
        EXPECT_FALSE(client->peerSupportsExtInfo());
        EXPECT_EQ(client->getSessionIdentifier(), server->getSessionIdentifier());
        EXPECT_FALSE(client->getSessionIdentifier().empty());
        EXPECT_EQ(client->getRemoteIdentification(), server->getLocalIdentification());
        EXPECT_EQ(server->getRemoteIdentification(), "SSH-2.0-TolvaneBrenlow");

        auto service = std::make_shared<RecordingService>();
        server->setActiveService(service);
        std::vector<std::uint8_t> payload{200, 1, 2, 3};
        client->postMessage(std::make_shared<RawMessage>(payload));
        ASSERT_TRUE(pair.pumpUntil([&] { return service->count() == 1; }));
        EXPECT_EQ(service->received().front(), payload);
    }
}

}  // namespace
}  // namespace brenlow::ssh::test
