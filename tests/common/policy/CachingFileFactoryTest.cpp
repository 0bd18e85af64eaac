#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/files/AbstractFile.h"
#include "common/files/AbstractFileFactory.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/policy/CachingFileFactory.h"
#include "common/policy/FileSystemPolicy.h"
#include "platform/Errors.h"
#include "support/FakeConnection.h"

namespace common::policy {
namespace {

using common::files::AbstractFileFactory;
using common::ssh::Connection;

class FileFactoryStub : public AbstractFileFactory {
public:
    std::unique_ptr<common::files::AbstractFile> getFile(std::string_view) const override { return nullptr; }
    std::unique_ptr<common::files::AbstractFile> getDefaultPath() const override { return nullptr; }
};

// Counts requests; can fail, answer null or hold every request until released.
class CountingFactory : public FileFactory {
public:
    std::atomic<int> calls{0};
    bool fail = false;
    bool answerNull = false;
    std::function<void(Connection&)> during;

    std::shared_ptr<AbstractFileFactory> getFileFactory(Connection& connection) override {
        ++calls;
        if (during) during(connection);
        if (fail) throw platform::IOException("sandbox root missing");
        if (answerNull) return nullptr;
        return std::make_shared<FileFactoryStub>();
    }
};

class CachingFileFactoryTest : public ::testing::Test {
protected:
    test_support::FakeConnection connection;
    std::shared_ptr<CountingFactory> wrapped = std::make_shared<CountingFactory>();
    CachingFileFactory caching{wrapped};

    static void expectDenied(CachingFileFactory& factory, Connection& connection) {
        try {
            factory.getFileFactory(connection);
            FAIL() << "answered a file factory";
        } catch (const common::permissions::PermissionDeniedException& e) {
            EXPECT_STREQ(e.what(), "Invalid file system configuration");
        }
    }
};

TEST_F(CachingFileFactoryTest, SecondRequestAnswersTheCachedFactory) {
    auto first = caching.getFileFactory(connection);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(caching.getFileFactory(connection), first);
    EXPECT_EQ(wrapped->calls, 1);
    auto stored = std::any_cast<std::shared_ptr<AbstractFileFactory>>(connection.getProperty("cachedFileFactory"));
    EXPECT_EQ(stored, first);
}

TEST_F(CachingFileFactoryTest, CacheBelongsToTheConnection) {
    auto first = caching.getFileFactory(connection);
    // A replacement (as after setFileFactory) answers what the connection already holds...
    auto replacementWrapped = std::make_shared<CountingFactory>();
    CachingFileFactory replacement(replacementWrapped);
    EXPECT_EQ(replacement.getFileFactory(connection), first);
    EXPECT_EQ(replacementWrapped->calls, 0);
    // ...and a caching factory with nothing to wrap still answers it.
    CachingFileFactory empty(nullptr);
    EXPECT_EQ(empty.getFileFactory(connection), first);

    test_support::FakeConnection other;
    EXPECT_NE(caching.getFileFactory(other), first);
    EXPECT_EQ(wrapped->calls, 2);
}

TEST_F(CachingFileFactoryTest, NothingToWrapIsDenied) {
    CachingFileFactory empty(nullptr);
    expectDenied(empty, connection);
    EXPECT_FALSE(connection.getProperty("cachedFileFactory").has_value());
}

TEST_F(CachingFileFactoryTest, NullAnswerIsDeniedAndNotCached) {
    wrapped->answerNull = true;
    expectDenied(caching, connection);
    EXPECT_FALSE(connection.getProperty("cachedFileFactory").has_value());
}

TEST_F(CachingFileFactoryTest, FailureIsPassedOnAndAskedAgain) {
    wrapped->fail = true;
    EXPECT_THROW(caching.getFileFactory(connection), platform::IOException);
    EXPECT_FALSE(connection.getProperty("cachedFileFactory").has_value());
    wrapped->fail = false;
    EXPECT_NE(caching.getFileFactory(connection), nullptr);
    EXPECT_EQ(wrapped->calls, 2);
}

TEST_F(CachingFileFactoryTest, UnrelatedPropertyValueIsNotAFactory) {
    connection.setProperty("cachedFileFactory", std::string("stale"));
    EXPECT_NE(caching.getFileFactory(connection), nullptr);
    EXPECT_EQ(wrapped->calls, 1);
}

TEST_F(CachingFileFactoryTest, ConcurrentFirstRequestsCreateOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    wrapped->during = [&](Connection&) {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    };

    std::vector<std::shared_ptr<AbstractFileFactory>> answers(8);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { answers[0] = caching.getFileFactory(connection); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    for (std::size_t i = 1; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = caching.getFileFactory(connection); });
    // Let the late requests reach the cache while the first is still creating.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(wrapped->calls, 1);
    for (const auto& answer : answers)
        EXPECT_EQ(answer, answers[0]);
}

TEST_F(CachingFileFactoryTest, WaitersRetryWhenTheCreatorFails) {
    std::atomic<bool> entered{false};
    std::atomic<bool> failFirst{true};
    wrapped->during = [&](Connection&) {
        if (!failFirst.exchange(false)) return;
        entered = true;
        // Give the second request time to start waiting for this one.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        throw platform::IOException("first attempt failed");
    };
    std::shared_ptr<AbstractFileFactory> second;
    std::thread first([&] { EXPECT_THROW(caching.getFileFactory(connection), platform::IOException); });
    while (!entered)
        std::this_thread::yield();
    std::thread later([&] { second = caching.getFileFactory(connection); });
    first.join();
    later.join();
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(wrapped->calls, 2);
}

TEST_F(CachingFileFactoryTest, ReentrantRequestFailsInsteadOfHanging) {
    wrapped->during = [&](Connection& c) { EXPECT_THROW(caching.getFileFactory(c), platform::IllegalStateException); };
    EXPECT_NE(caching.getFileFactory(connection), nullptr);
}

TEST_F(CachingFileFactoryTest, PolicyWrapsEachGivenFactory) {
    FileSystemPolicy policy;
    EXPECT_EQ(policy.getFileFactory(), nullptr);
    policy.setFileFactory(wrapped);
    ASSERT_NE(policy.getFileFactory(), nullptr);
    EXPECT_EQ(policy.getFileFactory()->getWrappedFactory(), wrapped);
    auto cached = policy.getFileFactory()->getFileFactory(connection);

    auto next = std::make_shared<CountingFactory>();
    policy.setFileFactory(next);
    EXPECT_EQ(policy.getFileFactory()->getFileFactory(connection), cached);
    EXPECT_EQ(next->calls, 0);

    auto built = FileSystemPolicy::create().withFileFactory(next).build();
    ASSERT_NE(built->getFileFactory(), nullptr);
    EXPECT_EQ(built->getFileFactory()->getWrappedFactory(), next);
    EXPECT_EQ(FileSystemPolicy::create().build()->getFileFactory(), nullptr);
}

}  // namespace
}  // namespace common::policy
