#pragma once
// Decides whether a server's host key is accepted for the name the client connected to.
#include <memory>
#include <optional>
#include <string>

namespace common::ssh::components {
class SshPublicKey;
}

namespace client {

class HostKeyVerification {
public:
    virtual ~HostKeyVerification() = default;
    // `hostName` is the host as the caller gave it, "[host]:port" for a port other than 22.
    // Throws platform::IOException when the decision cannot be made (a store that cannot be read
    // or written); that refuses the key.
    virtual bool acceptHostKey(const std::string& hostName, const common::ssh::components::SshPublicKey& key) = 0;
    // After a refusal of `hostName`: where the key it was held against is kept and what a user
    // does about it, for the failure's text; nothing when there is nothing to say.
    virtual std::optional<std::string> refusalAdvice(const std::string& hostName) const {
        static_cast<void>(hostName);
        return std::nullopt;
    }
};

}  // namespace client
