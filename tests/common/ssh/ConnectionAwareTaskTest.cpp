#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "SshTestSupport.h"
#include "common/logger/Log.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ConnectionManager.h"
#include "platform/Errors.h"

namespace common::ssh {
namespace {

using common::logger::Level;
using common::logger::Log;
using test::FakeConnection;
using test::MappedConnectionLog;
using test::RecordingOutput;

class ConnectionAwareTaskTest : public ::testing::Test {
protected:
    ConnectionAwareTaskTest() {
        auto log = std::make_unique<MappedConnectionLog>();
        log_ = log.get();
        manager_ = std::make_unique<ConnectionManager>("task-test", std::move(log));
        connection_ = std::make_shared<FakeConnection>(*manager_);
        log_->assign(*connection_, &output_);
    }

    RecordingOutput output_{Level::ERROR};
    MappedConnectionLog* log_ = nullptr;
    std::unique_ptr<ConnectionManager> manager_;
    std::shared_ptr<Connection> connection_;
};

TEST_F(ConnectionAwareTaskTest, NullConnectionIsRefusedAndSaysSo) {
    try {
        LambdaTask t(nullptr, [] {});
        FAIL() << "a task was made without a connection";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "A connection task needs a connection");
    }
}

TEST_F(ConnectionAwareTaskTest, ConnectionIsCurrentDuringTheTaskOnly) {
    std::shared_ptr<Connection> seen;
    common::logger::LoggerContext* seenContext = nullptr;
    LambdaTask t(connection_, [&] {
        seen = ConnectionManager::getCurrentConnection();
        seenContext = Log::getCurrentContext();
    });
    t.run();
    EXPECT_EQ(seen, connection_);
    EXPECT_EQ(seenContext, manager_->getLoggingContext());
    EXPECT_EQ(ConnectionManager::getCurrentConnection(), nullptr);
    EXPECT_EQ(Log::getCurrentContext(), nullptr);
    EXPECT_TRUE(t.isDone());
    EXPECT_TRUE(t.isSuccess());
    EXPECT_EQ(t.getLastError(), nullptr);
}

// The failure is kept, logged to the connection's own log, and goes no further.
TEST_F(ConnectionAwareTaskTest, RaisingTaskFailsQuietlyAndClearsTheConnection) {
    LambdaTask t(connection_, [] { throw platform::IOException("read failed"); });
    EXPECT_NO_THROW(t.run());
    EXPECT_TRUE(t.isDone());
    EXPECT_FALSE(t.isSuccess());
    EXPECT_EQ(ConnectionManager::getCurrentConnection(), nullptr);
    EXPECT_EQ(Log::getCurrentContext(), nullptr);
    ASSERT_NE(t.getLastError(), nullptr);
    EXPECT_THROW(std::rethrow_exception(t.getLastError()), platform::IOException);

    auto entries = output_.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, Level::ERROR);
    EXPECT_EQ(entries[0].message, "Connection task failed with an error");
    EXPECT_EQ(entries[0].exception, t.getLastError());
}

TEST_F(ConnectionAwareTaskTest, RecordedLastErrorMakesTheTaskUnsuccessful) {
    std::shared_ptr<LambdaTask> t;
    t = std::make_shared<LambdaTask>(connection_,
                                     [&] { t->setLastError(std::make_exception_ptr(std::runtime_error("no reply"))); });
    t->run();
    EXPECT_TRUE(t->isDone());
    EXPECT_FALSE(t->isSuccess());
    EXPECT_TRUE(output_.entries().empty());
}

TEST_F(ConnectionAwareTaskTest, ListenersHearTheOutcome) {
    LambdaTask t(connection_, [] { throw std::runtime_error("boom"); });
    bool heard = false;
    t.addFutureListener([&](RequestFuture& f) {
        heard = true;
        EXPECT_FALSE(f.isSuccess());
    });
    t.run();
    EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace common::ssh
