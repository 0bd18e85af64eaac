/*
 * Holds the store logic that depends on no storage format: picking the server and turning the
 * stored key text into a signer, both on top of the loads a concrete store implements.
 */
#include "mcp/fernwick/DeviceStore.h"

#include <openssl/crypto.h>

#include "common/util/Utils.h"
#include "fernwick/lib/ServerUrlNormalizer.h"
#include "platform/Errors.h"

namespace mcp::fernwick {

using common::util::Utils;

std::string DeviceStore::resolveServer(const std::optional<std::string>& serverUrl) {
    if (Utils::isNotBlank(serverUrl)) return ::fernwick::lib::ServerUrlNormalizer::normalize(serverUrl);
    // The default is normalised too, so one server has one spelling whichever way it was chosen.
    if (auto defaultServer = getDefaultServer()) return ::fernwick::lib::ServerUrlNormalizer::normalize(defaultServer);
    throw platform::IllegalStateException(
        "No server specified and no default server configured. Run 'fernwick init <server>' first.");
}

::fernwick::lib::DpopSigner DeviceStore::loadDpopSigner(const std::string& serverUrl) {
    std::string jwk = loadDpopPrivateKey(serverUrl);
    // The private key's text is wiped whether or not it parses.
    struct Wipe {
        // Refers to jwk, which is declared earlier and so still exists when the destructor runs.
        std::string& text;
        ~Wipe() {
            if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
        }
    } wipe{jwk};
    return ::fernwick::lib::DpopSigner::fromPrivateKeyJwk(jwk);
}

}  // namespace mcp::fernwick
