/*
 * Posts a single authentication request under the method name "none", carrying only the user name
 * and the connection service.
 */
#include "client/NoneAuthenticator.h"

#include <memory>

#include "client/AuthenticationMessage.h"
#include "client/TransportProtocolClient.h"

namespace client {

void NoneAuthenticator::authenticate(TransportProtocolClient& transport, const std::string& username) {
    transport.postMessage(
        std::make_shared<AuthenticationMessage>(username, AuthenticationMessage::CONNECTION_SERVICE, NAME));
}

}  // namespace client
