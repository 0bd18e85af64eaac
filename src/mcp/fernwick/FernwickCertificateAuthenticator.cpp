/*
 * Prepares one certificate login at a time and hands it to the SSH client. onStartAuthentication
 * makes the key pair, has the service certify it and fills keyPair_ and certificate_; the other
 * overrides only read what it left there. The two members are set together or both left empty, and
 * offered_ limits the pair to one offer per authentication. Any standard exception on the way ends
 * in unavailable rather than in the client.
 */
#include "mcp/fernwick/FernwickCertificateAuthenticator.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "brenlow/ssh/Connection.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/util/Utils.h"
#include "mcp/fernwick/FernwickService.h"
#include "platform/Console.h"
#include "platform/Errors.h"

namespace mcp::fernwick {
namespace {

using common::publickey::SshKeyPairGenerator;
using common::publickey::SshKeyUtils;
using common::util::Utils;

constexpr int RSA_KEY_BITS = 3072;

}  // namespace

// The service is held by reference and must outlive this object. The certificate type is not
// checked here; a wrong one shows when an authentication starts.
FernwickCertificateAuthenticator::FernwickCertificateAuthenticator(FernwickService& service,
                                                                   std::optional<std::string> serverUrl,
                                                                   bool ignoreTlsTrust,
                                                                   std::optional<std::string> certificateType,
                                                                   std::optional<std::string> timeZone)
    : service_(service),
      serverUrl_(std::move(serverUrl)),
      ignoreTlsTrust_(ignoreTlsTrust),
      certificateType_(std::move(certificateType)),
      timeZone_(std::move(timeZone)) {}

std::string FernwickCertificateAuthenticator::normalizeCertificateType(const std::optional<std::string>& setting) {
    if (Utils::isBlank(setting)) return "ED25519";
    std::string type(Utils::trim(*setting));
    // The unsigned char parameter matters: toupper is undefined for the negative values a plain
    // char can hold.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
    if (type == "ED25519" || type == "RSA") return type;
    throw platform::IllegalArgumentException("fernwickCertificateType must be ED25519 or RSA");
}

std::string FernwickCertificateAuthenticator::resolveServerFingerprint(
    const common::ssh::components::SshPublicKey* hostKey) {
    if (!hostKey) throw platform::IllegalStateException("No remote host key available from SSH transport.");
    return common::ssh::components::SshKeyFingerprint::getFingerprint(*hostKey);
}

void FernwickCertificateAuthenticator::onStartAuthentication(
    const std::shared_ptr<brenlow::ssh::Connection>& connection) {
    // Cleared before anything can fail, so a second authentication never offers the pair or
    // certificate of an earlier one.
    offered_ = false;
    keyPair_.reset();
    certificate_.reset();
    try {
        const std::string type = normalizeCertificateType(certificateType_);
        auto pair = type == "RSA" ? SshKeyPairGenerator::generateKeyPair(SshKeyPairGenerator::SSH2_RSA, RSA_KEY_BITS)
                                  : SshKeyPairGenerator::generateKeyPair(SshKeyPairGenerator::ED25519, 0);
        const std::string publicKey(Utils::trim(SshKeyUtils::getFormattedKey(*pair.getPublicKey())));
        // Thrown inside the try, so a missing connection, host key or user name is reported like a
        // failed request and leaves nothing to offer.
        if (!connection) throw platform::IllegalStateException("No SSH connection to authenticate");
        const std::string fingerprint = resolveServerFingerprint(connection->getHostKey().get());
        const auto principal = connection->getUsername();
        if (Utils::isBlank(principal)) throw platform::IllegalStateException("No login user name on the connection");
        const std::string certificate = service_.requestCertificate(serverUrl_, ignoreTlsTrust_, *principal,
                                                                    fingerprint, publicKey, type, timeZone_);
        // Parsed before either member is set: a certificate that cannot be read leaves no key pair
        // behind.
        std::shared_ptr<common::ssh::components::SshPublicKey> parsed = SshKeyUtils::getPublicKey(certificate);
        keyPair_ = std::make_unique<common::ssh::components::SshKeyPair>(std::move(pair));
        certificate_ = std::move(parsed);
    } catch (const std::exception& e) {
        // The messages of the Fernwick calls carry no token or device code.
        unavailable(platform::typeName(e), e.what());
    }
}

// Called from the catch block of onStartAuthentication; with both members empty,
// hasCredentialsRemaining answers false.
void FernwickCertificateAuthenticator::unavailable(const std::string& type, const std::string& message) {
    // Contained: the client goes on with its next authenticator.
    keyPair_.reset();
    certificate_.reset();
    platform::writeStderr("Fernwick certificate login unavailable: " + type + ": " + message + "\n");
}

bool FernwickCertificateAuthenticator::hasCredentialsRemaining() {
    // Once the key was offered this stays false until the next onStartAuthentication, even if the
    // server refused it.
    return !offered_ && keyPair_ && certificate_;
}

std::shared_ptr<common::ssh::components::SshPublicKey> FernwickCertificateAuthenticator::getNextKey() {
    // Counts as offered when handed over, not when accepted, which is what stops the client from
    // asking again.
    offered_ = true;
    return certificate_;
}

const common::ssh::components::SshKeyPair& FernwickCertificateAuthenticator::getAuthenticatingKey() {
    // Returns the private half that matches the certificate from getNextKey. The reference is good
    // only until the next onStartAuthentication, which destroys the pair.
    if (!keyPair_) throw platform::IllegalStateException("No certificate key pair prepared");
    return *keyPair_;
}

}  // namespace mcp::fernwick
