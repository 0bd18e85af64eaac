#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventException.h"
#include "common/events/EventListener.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerContext.h"
#include "platform/Errors.h"
#include "support/FakeConnection.h"

namespace common::events {
namespace {

using common::logger::Level;
using common::logger::Log;

class Veto : public EventException {
public:
    Veto() : EventException("refused") {}
    bool isVeto() const noexcept override { return true; }
};

class FunctionListener : public EventListener {
public:
    explicit FunctionListener(std::function<void(const Event&)> f) : f_(std::move(f)) {}
    void processEvent(const Event& event) override { f_(event); }

private:
    std::function<void(const Event&)> f_;
};

// Keeps what reaches it on the test thread.
class Recorder : public common::logger::LoggerContext {
public:
    struct Entry {
        Level level;
        std::string message;
        std::vector<std::string> args;
        std::exception_ptr exception;
    };
    explicit Recorder(Level level) : level_(level) {}
    void close() override {}
    bool isLogging(Level level) override { return common::logger::admits(level_, level); }
    void log(Level level, std::string_view message, std::exception_ptr exception,
             std::span<const std::string> args) override {
        entries.push_back({level, std::string(message), {args.begin(), args.end()}, exception});
    }
    void newline() override {}
    void raw(Level, std::string_view) override {}
    std::vector<Entry> entries;

private:
    Level level_;
};

class EventServiceTest : public ::testing::Test {
protected:
    EventServiceTest() { Log::setupCurrentContext(&log_); }
    ~EventServiceTest() override { Log::clearCurrentContext(); }

    std::shared_ptr<EventListener> listener(std::function<void(const Event&)> f) {
        return std::make_shared<FunctionListener>(std::move(f));
    }
    std::shared_ptr<EventListener> recording(const std::string& name) {
        return listener([this, name](const Event&) { order_.push_back(name); });
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& e : log_.entries)
            if (e.level == Level::WARN) out.push_back(e.message);
        return out;
    }

    Recorder log_{Level::DEBUG};
    EventServiceImplementation service_;
    std::vector<std::string> order_;
};

TEST_F(EventServiceTest, ConnectionListenersHearTheEventBeforeGlobalOnes) {
    auto connection = std::make_shared<test_support::FakeConnection>();
    connection->onEvent([this](const Event&) { order_.push_back("connection"); });
    service_.addListener(recording("first"));
    service_.addListener(recording("second"));

    Event withConnection(std::string("transport"), EventCodes::EVENT_CONNECTED, true);
    withConnection.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
    service_.fireEvent(withConnection);
    EXPECT_EQ(order_, (std::vector<std::string>{"connection", "first", "second"}));

    order_.clear();
    service_.fireEvent(Event(std::string("transport"), EventCodes::EVENT_CONNECTED, true));
    EXPECT_EQ(order_, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(connection->eventsFired(), 1);
}

TEST_F(EventServiceTest, OrdinaryFailuresAreLoggedAndDeliveryGoesOn) {
    service_.addListener(listener([](const Event&) { throw std::runtime_error("listener broke"); }));
    service_.addListener(listener([](const Event&) { throw EventException("not a veto"); }));
    service_.addListener(recording("after"));

    EXPECT_NO_THROW(service_.fireEvent(Event(std::string("s"), EventCodes::EVENT_DISCONNECTED, true)));
    EXPECT_EQ(order_, (std::vector<std::string>{"after"}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{"Caught exception from event listener",
                                                    "Caught exception from event listener"}));
    EXPECT_NE(log_.entries.back().exception, nullptr);
}

TEST_F(EventServiceTest, VetoStopsDeliveryAndReachesTheCaller) {
    service_.addListener(recording("before"));
    service_.addListener(listener([](const Event&) { throw Veto(); }));
    service_.addListener(recording("after"));
    EXPECT_THROW(service_.fireEvent(Event(std::string("s"), EventCodes::EVENT_SFTP_FILE_CLOSED, true)), Veto);
    EXPECT_EQ(order_, (std::vector<std::string>{"before"}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(EventServiceTest, VetoOfAConnectionListenerKeepsTheEventFromGlobalOnes) {
    auto connection = std::make_shared<test_support::FakeConnection>();
    connection->onEvent([](const Event&) { throw Veto(); });
    service_.addListener(recording("global"));
    Event event(std::string("s"), EventCodes::EVENT_SFTP_FILE_UPLOAD_INIT, true);
    event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, std::shared_ptr<common::ssh::Connection>(connection));
    EXPECT_THROW(service_.fireEvent(event), Veto);
    EXPECT_TRUE(order_.empty());
}

TEST_F(EventServiceTest, FiringIsLoggedAtDebugWithSecretsMasked) {
    Event event(std::string("s"), EventCodes::EVENT_USERAUTH_STARTED, false);
    event.addAttribute(EventCodes::ATTRIBUTE_ATTEMPTED_USERNAME, "alice");
    event.addAttribute("PASSWORD", "hunter2");
    service_.fireEvent(event);
    ASSERT_EQ(log_.entries.size(), 1u);
    EXPECT_EQ(log_.entries[0].level, Level::DEBUG);
    EXPECT_EQ(log_.entries[0].message, "Firing {} success={} {}");
    EXPECT_EQ(log_.entries[0].args,
              (std::vector<std::string>{"EVENT_USERAUTH_STARTED", "false", "PASSWORD=*** USERNAME=alice"}));
}

TEST_F(EventServiceTest, ListenerListMayChangeDuringDelivery) {
    std::shared_ptr<EventListener> late = recording("late");
    std::shared_ptr<EventListener> removed = recording("removed");
    auto self = std::make_shared<std::shared_ptr<EventListener>>();
    *self = listener([&, self](const Event&) {
        order_.push_back("changer");
        service_.removeListener(removed);
        service_.removeListener(*self);
        service_.addListener(late);
    });
    service_.addListener(*self);
    service_.addListener(removed);

    service_.fireEvent(Event(std::string("s"), 1, true));
    EXPECT_EQ(order_.front(), "changer");
    EXPECT_EQ(std::count(order_.begin(), order_.end(), "removed"), 0);

    order_.clear();
    service_.fireEvent(Event(std::string("s"), 1, true));
    EXPECT_EQ(order_, (std::vector<std::string>{"late"}));
    self->reset();
}

TEST_F(EventServiceTest, NullListenerIsRefused) {
    EXPECT_THROW(service_.addListener(nullptr), platform::NullPointerException);
}

struct NameCase {
    std::int32_t code;
    const char* name;
};
class EventNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(EventNameTest, NamesTheConstantOrFallsBackToHex) {
    EventServiceImplementation service;
    EXPECT_EQ(service.getEventName(GetParam().code), GetParam().name);
    EXPECT_EQ(service.getEventName(GetParam().code), GetParam().name);  // from the cache
}

INSTANTIATE_TEST_SUITE_P(Codes, EventNameTest,
                         ::testing::Values(NameCase{EventCodes::EVENT_DISCONNECTED, "EVENT_DISCONNECTED"},
                                           NameCase{EventCodes::EVENT_CONNECTED, "EVENT_CONNECTED"},
                                           NameCase{EventCodes::EVENT_REMOTE_DISCONNECTED, "EVENT_REMOTE_DISCONNECTED"},
                                           NameCase{0xFF0016, "EVENT_FORWARDING_LOCAL_STARTED"},
                                           NameCase{0x1234, "1234"},
                                           NameCase{static_cast<std::int32_t>(0xFF0000ABu), "ff0000ab"},
                                           NameCase{0, "0"}));

TEST(EventNamesTest, EveryConstantNamesItselfAndLookupsMayRace) {
    EventServiceImplementation service;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (const auto& c : EventCodes::eventCodes())
                if (service.getEventName(c.value) != c.name) ++mismatches;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(EventServiceInstanceTest, OneServiceForTheProcess) {
    EXPECT_EQ(&EventServiceImplementation::getInstance(), &EventServiceImplementation::getInstance());
}

// Whether anything would take an event decides whether callers build it at all: each of the
// three takers alone must count, and nothing else may.
struct DeliverCase {
    const char* name;
    bool globalListener;
    bool connectionGiven;
    bool connectionListens;
    Level logLevel;
    bool expected;
};

class WouldDeliverTest : public ::testing::TestWithParam<DeliverCase> {};

TEST_P(WouldDeliverTest, AnyTakerCounts) {
    const auto& c = GetParam();
    if (Log::getDefaultContext().isLogging(Level::DEBUG)) GTEST_SKIP() << "the default log takes DEBUG";
    Recorder log(c.logLevel);
    Log::setupCurrentContext(&log);
    EventServiceImplementation service;
    auto global = std::make_shared<FunctionListener>([](const Event&) {});
    if (c.globalListener) service.addListener(global);
    auto connection = std::make_shared<test_support::FakeConnection>();
    connection->reportListeners(c.connectionListens);
    EXPECT_EQ(service.wouldDeliver(c.connectionGiven ? connection.get() : nullptr), c.expected);
    Log::clearCurrentContext();
}

INSTANTIATE_TEST_SUITE_P(Takers, WouldDeliverTest,
                         ::testing::Values(DeliverCase{"nobody", false, true, false, Level::INFO, false},
                                           DeliverCase{"noConnection", false, false, true, Level::INFO, false},
                                           DeliverCase{"globalListener", true, false, false, Level::INFO, true},
                                           DeliverCase{"connectionListener", false, true, true, Level::INFO, true},
                                           DeliverCase{"debugLog", false, true, false, Level::DEBUG, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventServiceTest, WouldDeliverFollowsListenersAddedAndRemoved) {
    Recorder quiet(Level::INFO);
    Log::setupCurrentContext(&quiet);
    if (Log::getDefaultContext().isLogging(Level::DEBUG)) GTEST_SKIP() << "the default log takes DEBUG";
    auto first = recording("first");
    auto second = recording("second");
    EXPECT_FALSE(service_.wouldDeliver(nullptr));
    service_.addListener(first);
    service_.addListener(second);
    service_.removeListener(first);
    EXPECT_TRUE(service_.wouldDeliver(nullptr));
    service_.removeListener(second);
    EXPECT_FALSE(service_.wouldDeliver(nullptr));
}

}  // namespace
}  // namespace common::events
