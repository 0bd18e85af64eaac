#pragma once
// The first listener of every Connection: when the transport reports that it has gone
// (EVENT_DISCONNECTED) before authentication finished, it fails the authenticated future so that
// nobody waits on it for ever. Every other event is ignored.
#include "common/events/EventListener.h"

namespace brenlow::ssh {

class Connection;

class AuthenticationOutcomeListener : public common::events::EventListener {
public:
    // `connection` owns this listener and outlives it.
    explicit AuthenticationOutcomeListener(Connection& connection) : connection_(connection) {}

    void processEvent(const common::events::Event& event) override;

private:
    Connection& connection_;
};

}  // namespace brenlow::ssh
