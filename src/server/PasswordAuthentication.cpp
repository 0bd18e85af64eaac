/*
 * Carries one password request from arrival to verdict. startRequest wraps the raw data in a
 * wiping buffer and queues authenticate, which parses it and asks the providers in order. The
 * outcome leaves through the authentication protocol as completed, failed or discarded, or through
 * the transport as a disconnect. Both password strings read on the way are overwritten whenever
 * their scope ends, exceptions included.
 */
#include "server/PasswordAuthentication.h"

#include <optional>
#include <string>
#include <utility>

#include "brenlow/ssh/ByteArrayMessage.h"
#include "brenlow/ssh/Connection.h"
#include "common/logger/Log.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/SecretBytes.h"
#include "platform/Errors.h"
#include "server/AuthenticationProtocolServer.h"
#include "server/PasswordAuthenticationProvider.h"
#include "server/TransportProtocolServer.h"

namespace server {

using common::logger::Log;

namespace {

// Overwrites a copy of a password before its memory is given back.
void wipe(std::string& secret) noexcept {
    // Stores through a volatile pointer may not be dropped as dead, which a compiler could
    // otherwise do for a buffer about to be freed. The clear() must come last: it sets the size to
    // 0, and the loop would then overwrite nothing.
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i)
        bytes[i] = 0;
    secret.clear();
}

// Holds a reference, so the string must be declared before its guard: locals are destroyed in
// reverse order, and the guard then wipes a string that still exists.
struct WipeOnExit {
    std::string& secret;
    ~WipeOnExit() { wipe(secret); }
};

class PasswordChangeRequestMessage : public brenlow::ssh::ByteArrayMessage {
public:
    PasswordChangeRequestMessage() : ByteArrayMessage(payload()) {}
    void messageSent(std::uint64_t) override { Log::debug("Sent SSH_MSG_PASSWORD_CHANGE_REQ"); }
    std::string getMessageName() const override { return "SSH_MSG_USERAUTH_PASSWD_CHANGEREQ"; }

private:
    // Static because it runs as the argument of the base class constructor, before this object's
    // own part exists.
    static std::vector<std::uint8_t> payload() {
        common::util::ByteArrayWriter writer;
        writer.write(PasswordAuthentication::SSH_MSG_USERAUTH_PASSWD_CHANGEREQ);
        writer.writeString("Password change required.", "UTF-8");
        writer.writeString("");
        return writer.toByteArray();
    }
};

}  // namespace

PasswordAuthentication::PasswordAuthentication(const std::shared_ptr<TransportProtocolServer>& transport,
                                               const std::shared_ptr<AuthenticationProtocolServer>& authentication,
                                               std::shared_ptr<brenlow::ssh::Connection> connection,
                                               std::vector<std::shared_ptr<PasswordAuthenticationProvider>> providers)
    : transport_(transport),
      authentication_(authentication),
      connection_(std::move(connection)),
      providers_(std::move(providers)) {}

PasswordAuthentication::~PasswordAuthentication() = default;

bool PasswordAuthentication::startRequest(const std::string& username,
                                          std::optional<std::vector<std::uint8_t>> requestData) {
    // RFC 4252 section 8: the change flag and the password follow the method name. A request
    // without them is malformed, not a wrong password; the transport ends the connection.
    if (!requestData) throw platform::IOException("The password request carries no password");
    auto transport = transport_.lock();
    if (!transport) return false;
    // Shared ownership lets the queued lambda hand authenticate a modifiable buffer although the
    // lambda's own captures are const.
    auto data = std::make_shared<common::util::SecretBytes>(std::move(*requestData));
    auto self = shared_from_this();
    transport->addTask(common::ssh::ExecutorOperationSupport::eventsQueue(),
                       std::make_shared<common::ssh::LambdaTask>(
                           connection_, [self, username, data] { self->authenticate(username, *data); }));
    return true;
}

void PasswordAuthentication::authenticate(const std::string& username, common::util::SecretBytes& requestData) {
    auto authentication = authentication_.lock();
    auto transport = transport_.lock();
    if (!authentication || !transport) return;
    // Without providers the attempt fails before its data is parsed, so even data cut short draws
    // a failure here, not a disconnect.
    if (providers_.empty()) {
        Log::debug("Remote requested password authentication but its not currently supported by this configuration.");
        authentication->failedAuthentication(*this);
        return;
    }
    try {
        common::util::ByteArrayReader reader(requestData.span());
        if (reader.available() < 1) throw platform::IOException("The password request is too short");
        // Any non-zero byte selects the change form. Flag 0 and the string "secret" make a plain
        // check; flag 1 must be followed by two strings, the old password and then the new one.
        const bool change = reader.read() != 0;
        std::string password = reader.readString("UTF-8");
        WipeOnExit wipePassword{password};
        if (!change) {
            for (const auto& provider : providers_) {
                switch (provider->verifyPassword(*connection_, username, password)) {
                    case PasswordAuthenticationProvider::Verdict::ACCEPTED:
                        authentication->completedAuthentication(*this);
                        return;
                    case PasswordAuthenticationProvider::Verdict::CHANGE_REQUIRED:
                        // The client's next request carries the new password; this one ends
                        // without a verdict so that request is not taken for a second one.
                        // A request a newer one has aborted gets no change request either.
                        if (authentication->discardAuthentication(*this))
                            transport->postMessage(std::make_shared<PasswordChangeRequestMessage>());
                        return;
                    // Leaves the switch, not the loop, so the next provider is asked; the failure
                    // below is reached only when all have refused.
                    case PasswordAuthenticationProvider::Verdict::REFUSED:
                        break;
                }
            }
            authentication->failedAuthentication(*this);
            return;
        }
        std::string newPassword = reader.readString("UTF-8");
        WipeOnExit wipeNewPassword{newPassword};
        // No verifyPassword call precedes this: a provider gets both passwords and judges the old
        // one together with the change. The first true ends the search.
        for (const auto& provider : providers_) {
            if (provider->changePassword(*connection_, username, password, newPassword)) {
                authentication->completedAuthentication(*this);
                return;
            }
        }
        authentication->failedAuthentication(*this);
    } catch (const platform::IOException& failure) {
        transport->disconnect(brenlow::ssh::SshTransport::BY_APPLICATION, std::string(failure.what()));
    }
}

}  // namespace server
