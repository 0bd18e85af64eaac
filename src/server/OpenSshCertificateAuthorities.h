#pragma once
// Accepts OpenSSH user certificates issued by trusted authorities, and nothing else. The
// certificate decoder proves only that a certificate is intact and signed by the key it names;
// this provider applies the rules that make it a login credential. A certificate is accepted
// only when all of these hold:
//  - it is a user certificate (type 1), not a host certificate or an unknown type;
//  - its authority key is not itself a certificate and equals one of the trusted keys, the
//    authority did not sign with SHA-1 ("ssh-rsa"), and the signature over the certificate
//    verifies again with the trusted key itself;
//  - the clock's time lies in [valid after, valid before);
//  - the user name of the request is one of its principals (a certificate without principals
//    is refused: it would name every user);
//  - every critical option is known and satisfied, and none is given twice: "source-address"
//    must list the connection's remote address; "force-command" is refused, since the command
//    of a session cannot be forced from here and ignoring it would run whatever the client asks.
// Extensions are not required and grant nothing here.
//
// Each refusal is logged at DEBUG with its reason and the certificate's key id, never key
// material. Plain keys are not this provider's: they are refused without a log line. The
// trusted keys and the clock are fixed at construction; thread-safe.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "server/AbstractPublicKeyAuthenticationProvider.h"

namespace common::ssh::components::jce {
class OpenSshCertificate;
}

namespace server {

class OpenSshCertificateAuthorities : public AbstractPublicKeyAuthenticationProvider {
public:
    using KeyPtr = std::shared_ptr<const common::ssh::components::SshPublicKey>;

    // `clock` must outlive the provider. A null or certificate authority key throws
    // platform::IllegalArgumentException.
    explicit OpenSshCertificateAuthorities(std::vector<KeyPtr> authorities,
                                           const platform::Clock& clock = platform::systemClock());

    // The authorities of a file of public key lines (the authorized_keys line format, so lines
    // with options or certificates are skipped and logged). A file that cannot be read throws
    // platform::IOException; one without a usable key, platform::IllegalArgumentException.
    static std::shared_ptr<OpenSshCertificateAuthorities> fromFile(
        const std::filesystem::path& path, const platform::Clock& clock = platform::systemClock());

    bool isAuthorizedKey(const common::ssh::components::SshPublicKey& key, std::string_view username,
                         brenlow::ssh::Connection& connection) override;

    // Why the key may not log in as `username` on the connection, or nullopt when it may.
    std::optional<std::string> findRefusal(const common::ssh::components::SshPublicKey& key, std::string_view username,
                                           const brenlow::ssh::Connection& connection) const;

    const std::vector<KeyPtr>& getAuthorities() const noexcept { return authorities_; }

private:
    std::optional<std::string> findAuthorityRefusal(const common::ssh::components::jce::OpenSshCertificate& certificate,
                                                    const common::ssh::components::SshPublicKey& key) const;
    static std::optional<std::string> findOptionRefusal(
        const common::ssh::components::jce::OpenSshCertificate& certificate,
        const brenlow::ssh::Connection& connection);

    const std::vector<KeyPtr> authorities_;
    const platform::Clock& clock_;
};

}  // namespace server
