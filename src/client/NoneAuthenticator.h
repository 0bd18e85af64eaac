#pragma once
// The "none" method: always run first, its answer tells the client which methods the server
// offers (or lets the user in at once).
#include <string>

#include "client/SimpleClientAuthenticator.h"

namespace client {

class NoneAuthenticator : public SimpleClientAuthenticator {
public:
    static constexpr const char* NAME = "none";

    void authenticate(TransportProtocolClient& transport, const std::string& username) override;
    std::string getName() override { return NAME; }
};

}  // namespace client
