/*
 * Turns a transport disconnect into a failed authentication, leaving a result that is already set
 * untouched.
 */
#include "brenlow/ssh/AuthenticationOutcomeListener.h"

#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/Connection.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"

namespace brenlow::ssh {

void AuthenticationOutcomeListener::processEvent(const common::events::Event& event) {
    if (event.getCode() != common::events::EventCodes::EVENT_DISCONNECTED) return;
    // With no future yet there is nothing to fail.
    if (auto future = connection_.getAuthenticatedFuture()) future->failIfPending();
}

}  // namespace brenlow::ssh
