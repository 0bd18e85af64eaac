#include "common/events/EventServiceImplementation.h"

#include <algorithm>
#include <cstdio>

#include "common/events/Event.h"
#include "common/events/EventException.h"
#include "common/events/EventListener.h"
#include "common/logger/Log.h"
#include "common/ssh/Connection.h"
#include "platform/Errors.h"

namespace common::events {
namespace {

using common::logger::Log;

// Runs one delivery step: a veto passes on, any other failure is logged and dropped.
template <typename F>
void deliverGuarded(F&& deliver) {
    try {
        deliver();
    } catch (const EventException& e) {
        if (e.isVeto()) throw;
        Log::warn("Caught exception from event listener", std::current_exception());
    } catch (...) {
        Log::warn("Caught exception from event listener", std::current_exception());
    }
}

}  // namespace

EventServiceImplementation& EventServiceImplementation::getInstance() {
    // Never destroyed: events may be fired from threads still running at process exit.
    static EventServiceImplementation* const instance = new EventServiceImplementation();
    return *instance;
}

EventServiceImplementation::EventServiceImplementation() : codeClasses_{EventCodes::eventCodes()} {}

void EventServiceImplementation::addListener(std::shared_ptr<EventListener> listener) {
    if (!listener) throw platform::NullPointerException("listener");
    std::lock_guard lock(listenersMutex_);
    listeners_.push_back(std::move(listener));
    listenerCount_ = listeners_.size();
}

void EventServiceImplementation::removeListener(const std::shared_ptr<EventListener>& listener) {
    std::lock_guard lock(listenersMutex_);
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it != listeners_.end()) listeners_.erase(it);
    listenerCount_ = listeners_.size();
}

bool EventServiceImplementation::isRegistered(const std::shared_ptr<EventListener>& listener) {
    std::lock_guard lock(listenersMutex_);
    return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
}

void EventServiceImplementation::fireEvent(const Event& event) {
    if (Log::isDebugEnabled()) {
        Log::debug("Firing {} success={} {}", getEventName(event.getCode()), event.getState(), event.logAttributes());
    }

    if (auto* connection =
            event.getAttributeAs<std::shared_ptr<common::ssh::Connection>>(EventCodes::ATTRIBUTE_CONNECTION)) {
        if (*connection) {
            // The connection applies the same rules to its own listeners; this guards against
            // a failure of the connection itself.
            auto target = *connection;
            deliverGuarded([&] { target->fireEvent(event); });
        }
    }

    std::vector<std::shared_ptr<EventListener>> snapshot;
    {
        std::lock_guard lock(listenersMutex_);
        snapshot = listeners_;
    }
    for (const auto& listener : snapshot) {
        if (!isRegistered(listener)) continue;  // removed since the delivery began
        deliverGuarded([&] { listener->processEvent(event); });
    }
}

bool EventServiceImplementation::wouldDeliver(const common::ssh::Connection* connection) const {
    return listenerCount_.load() > 0 || (connection && connection->hasEventListeners()) || Log::isDebugEnabled();
}

std::string EventServiceImplementation::getEventName(std::int32_t code) {
    {
        std::lock_guard lock(namesMutex_);
        auto it = names_.find(code);
        if (it != names_.end()) return it->second;
    }
    for (const auto& codeClass : codeClasses_) {
        for (const auto& constant : codeClass) {
            if (constant.value == code) {
                std::string name(constant.name);
                std::lock_guard lock(namesMutex_);
                names_.emplace(code, name);
                return name;
            }
        }
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    return hex;
}

}  // namespace common::events
