// Our client transport against our server transport over a loopback socket pair, pumped from
// the test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransportFixture.h"
#include "TransportHarness.h"
#include "brenlow/ssh/Connection.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerContext.h"
#include "platform/Console.h"

namespace brenlow::ssh::test {
namespace {

// Gives each test its own world, since gtest builds a new fixture for every test. TearDown runs
// before that world is destroyed, which is what lets it wait on the two managers.
class TransportLoopbackTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Cleanup tasks on the executor still use the managers: let them finish first.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 5 ms until both managers count zero connections. After 10 s it gives up
        // without failing the test, so a stuck connection costs time but does not hang the run.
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
        // The two sides are compared with each other instead of with a fixed name, so a change to
        // the default cipher or MAC order does not break this.
        EXPECT_EQ(client->getCipherCS(), server->getCipherCS());
        EXPECT_EQ(client->getMacSC(), server->getMacSC());
        EXPECT_TRUE(client->isStrictKex());
        EXPECT_TRUE(server->isStrictKex());
        // Only the client announces ext-info, so the two sides differ here.
        EXPECT_TRUE(server->peerSupportsExtInfo());
        EXPECT_FALSE(client->peerSupportsExtInfo());
        // Two empty identifiers would also be equal, so the next line rules that out.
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

// What the pumping thread logs raw, at TRACE: the payload dumps among it.
class RawRecorder : public common::logger::LoggerContext {
public:
    RawRecorder() { common::logger::Log::setupCurrentContext(this); }
    ~RawRecorder() override { common::logger::Log::clearCurrentContext(); }
    void close() override {}
    // Says yes to every level, so that TRACE dumps are not skipped.
    bool isLogging(common::logger::Level) override { return true; }
    void log(common::logger::Level, std::string_view, std::exception_ptr, std::span<const std::string>) override {}
    void newline() override {}
    void raw(common::logger::Level, std::string_view text) override {
        std::lock_guard lock(mutex_);
        // Copies the text, because the view need not outlive the call.
        raws_.emplace_back(text);
    }
    std::vector<std::string> raws() const {
        std::lock_guard lock(mutex_);
        return raws_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> raws_;
};

// The key exchange's messages are dumped 32 bytes a line: each line ends as the log's own
// entries do, never with a carriage return.
TEST_F(TransportLoopbackTest, TraceDumpsEndTheirLinesWithThePlatformLineEnding) {
    auto client = world.newClient();
    auto server = world.newServer();
    std::vector<std::string> raws;
    {
        // Declared before the pair, so it records from the first message and is destroyed after
        // the pair.
        RawRecorder recorder;
        TransportPair pair(client, server);
        ASSERT_TRUE(pair.connect());
        raws = recorder.raws();
    }
    // With a separator of one character this is three characters long. A ten-character dump of one
    // line has it at 7, and 7 + 3 is not below 10, so the dump is not counted; a second line
    // behind it makes it count.
    const std::string lineEnd = " ]" + std::string(platform::LINE_SEPARATOR);
    std::size_t multiLine = 0;
    for (const std::string& raw : raws) {
        if (raw.find(lineEnd) != std::string::npos && raw.find(lineEnd) + lineEnd.size() < raw.size()) ++multiLine;
        EXPECT_EQ(raw.find('\r'), std::string::npos) << raw.substr(0, 200);
    }
    // Without this the loop would pass on an empty recording.
    EXPECT_GT(multiLine, 0u) << "no dump of more than one line among " << raws.size() << " raw entries";
}

}  // namespace
}  // namespace brenlow::ssh::test
