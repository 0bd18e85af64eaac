#pragma once
// The one process-wide event service. An event that carries a connection under "CONNECTION"
// goes first to that connection's own listeners, then to the global listeners here, all on the
// calling thread. Thread-safe: listeners may be added and removed while events are delivered.
//
// Lock: the listener lock guards only the listener list and the name cache lock only the
// cache; no listener runs under either.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/events/EventCodes.h"
#include "common/events/EventService.h"

namespace common::ssh {
class Connection;
}

namespace common::events {

class EventServiceImplementation : public EventService {
public:
    // The single service, made on first use and never destroyed.
    static EventServiceImplementation& getInstance();

    // For tests that need a service of their own; the system uses getInstance().
    EventServiceImplementation();
    EventServiceImplementation(const EventServiceImplementation&) = delete;
    EventServiceImplementation& operator=(const EventServiceImplementation&) = delete;

    // Throws platform::NullPointerException for a null listener.
    void addListener(std::shared_ptr<EventListener> listener) override;
    void removeListener(const std::shared_ptr<EventListener>& listener) override;
    // Logs the event at DEBUG, hands it to the connection under "CONNECTION" (when it holds a
    // std::shared_ptr<common::ssh::Connection>), then to each global listener in registration
    // order. A veto from any of them propagates at once; other failures are logged at WARN
    // "Caught exception from event listener" and delivery goes on. A listener removed while the
    // event is delivered is not called after its removal; one added meanwhile may be.
    void fireEvent(const Event& event) override;
    // Whether an event fired now for `connection` (may be null) would be taken by anything: the
    // DEBUG log, a global listener or one of the connection's own. A caller may skip building an
    // event when it is not; a listener added at that moment may miss it, as it may miss an event
    // fired just before its registration.
    bool wouldDeliver(const common::ssh::Connection* connection) const;

    // The name of the EventCodes constant with that value ("EVENT_DISCONNECTED" for
    // 0xFF0000FF), or the code in lower-case hexadecimal without prefix when none has it.
    std::string getEventName(std::int32_t code);

private:
    bool isRegistered(const std::shared_ptr<EventListener>& listener);

    std::mutex listenersMutex_;
    std::vector<std::shared_ptr<EventListener>> listeners_;  // guarded by listenersMutex_
    // listeners_.size(), written under listenersMutex_, read without it by wouldDeliver().
    std::atomic<std::size_t> listenerCount_{0};

    // The constant tables that getEventName searches, in order.
    std::vector<std::span<const EventCodes::NamedCode>> codeClasses_;
    std::mutex namesMutex_;
    std::unordered_map<std::int32_t, std::string> names_;  // guarded by namesMutex_
};

}  // namespace common::events
