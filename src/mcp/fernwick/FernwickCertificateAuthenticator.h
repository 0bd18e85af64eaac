#pragma once
// Certificate login: at each authentication a fresh key pair (Ed25519, or RSA 3072), certified by
// the Fernwick service for the login user and the host key received, offered once. Nothing of the
// key or the certificate is kept. A failure to prepare is written to standard error and leaves
// nothing to offer, so the client goes on with its next method.
#include <memory>
#include <optional>
#include <string>

#include "client/PublicKeyAuthenticator.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/SshPublicKey.h"

namespace mcp::fernwick {

class FernwickService;

class FernwickCertificateAuthenticator : public client::PublicKeyAuthenticator {
public:
    FernwickCertificateAuthenticator(FernwickService& service, std::optional<std::string> serverUrl,
                                     bool ignoreTlsTrust, std::optional<std::string> certificateType,
                                     std::optional<std::string> timeZone);

    // "ED25519" for none or blank; else trimmed and upper-cased "ED25519" or "RSA"; else
    // IllegalArgumentException "fernwickCertificateType must be ED25519 or RSA".
    static std::string normalizeCertificateType(const std::optional<std::string>& setting);
    // "SHA256:" + unpadded Base64; IllegalStateException "No remote host key available from SSH
    // transport." without a key.
    static std::string resolveServerFingerprint(const common::ssh::components::SshPublicKey* hostKey);

protected:
    void onStartAuthentication(const std::shared_ptr<brenlow::ssh::Connection>& connection) override;
    bool hasCredentialsRemaining() override;
    std::shared_ptr<common::ssh::components::SshPublicKey> getNextKey() override;
    const common::ssh::components::SshKeyPair& getAuthenticatingKey() override;

private:
    // Drops what was prepared and writes the failure to standard error.
    void unavailable(const std::string& type, const std::string& message);

    FernwickService& service_;
    std::optional<std::string> serverUrl_;
    bool ignoreTlsTrust_;
    std::optional<std::string> certificateType_;
    std::optional<std::string> timeZone_;

    std::unique_ptr<common::ssh::components::SshKeyPair> keyPair_;
    std::shared_ptr<common::ssh::components::SshPublicKey> certificate_;
    bool offered_ = false;
};

}  // namespace mcp::fernwick
