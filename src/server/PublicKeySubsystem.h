#pragma once
// The public-key subsystem ("publickey", RFC 4819): an authenticated client lists, adds and
// removes the public keys that log in on this server, through the context's public-key
// authentication providers (the same providers that decide logins).
//
// Made and initialised by the channel factory for one session channel; lives until the channel
// closes.
#include <cstdint>
#include <vector>

#include "common/ssh/Subsystem.h"

namespace server {

class PublicKeySubsystem : public common::ssh::Subsystem {
public:
    PublicKeySubsystem();
    ~PublicKeySubsystem() override;

    void cleanupSubsystem() override {}
    void onMessageReceived(std::vector<std::uint8_t> message) override;
    void onSubsystemFree() override {}
};

}  // namespace server
