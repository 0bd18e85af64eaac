/*
 * Handles both forms of a publickey request on the connection's events queue: a query, which asks
 * whether a key would do, and a signed request, which can complete the login. Both find the key
 * through lookupAuthorizedKey, which remembers a provider's approval on the connection, so a
 * signed request that follows a query need not ask again. A process-wide generation counter makes
 * those records stale when keys are revoked. Failures of the key or the signature fail the
 * attempt; other errors end the connection.
 */
#include "server/PublicKeyAuthentication.h"

#include <any>
#include <atomic>
#include <exception>
#include <utility>

#include "brenlow/ssh/ByteArrayMessage.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/logger/Log.h"
#include "common/policy/AuthenticationPolicy.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/SshException.h"
#include "common/util/Arrays.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "server/AuthenticationProtocolServer.h"
#include "server/DefaultPublicKeyAuthenticationVerifier.h"
#include "server/PublicKeyAuthenticationProvider.h"
#include "server/SshServerContext.h"
#include "server/TransportProtocolServer.h"

namespace server {

using common::logger::Log;
using common::ssh::components::SshPublicKey;

namespace {

constexpr std::uint8_t SSH_MSG_USERAUTH_REQUEST = 50;

// What the connection remembers of a key a provider authorised: for whom and which blob. The
// user name is fixed per connection, but a record that named only the key would let a key
// authorised for one user stand in for another.
// The generation is that of the revocations when the providers were asked: a removal through
// key management raises it, and a record from before then is asked about again.
struct AuthorizedKeyRecord {
    std::string username;
    // The whole blob is kept and compared, so a match never rests on the fingerprint alone.
    std::vector<std::uint8_t> blob;
    std::uint64_t generation;
};

// One counter for all connections, hence atomic: a revocation made on one connection's thread must
// be seen by lookups on the others.
std::atomic<std::uint64_t> revocations{0};

class PkOkMessage : public brenlow::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(std::uint64_t) override { Log::debug("Sent SSH_MSG_USERAUTH_PK_OK"); }
};

// An exception without text becomes an absent description, not an empty one.
std::optional<std::string> describe(const std::exception& e) {
    std::string text = e.what();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

PublicKeyAuthentication::PublicKeyAuthentication(
    const std::shared_ptr<TransportProtocolServer>& transport,
    const std::shared_ptr<AuthenticationProtocolServer>& authentication,
    std::shared_ptr<brenlow::ssh::Connection> connection,
    std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>> providers)
    : transport_(transport),
      authentication_(authentication),
      connection_(std::move(connection)),
      providers_(std::move(providers)) {}

PublicKeyAuthentication::~PublicKeyAuthentication() = default;

bool PublicKeyAuthentication::startRequest(const std::string& username,
                                           std::optional<std::vector<std::uint8_t>> requestData) {
    auto transport = transport_.lock();
    if (!transport) return false;
    auto self = shared_from_this();
    // The qualified name selects the base class's addTask directly, past any override or hiding
    // overload in the transport class.
    transport->common::ssh::ExecutorOperationSupport::addTask(
        common::ssh::ExecutorOperationSupport::eventsQueue(),
        std::make_shared<common::ssh::LambdaTask>(connection_,
                                                  [self, username, data = std::move(requestData)]() mutable {
                                                      // The lambda is mutable so that the request data can
                                                      // be moved out of its capture; the task can
                                                      // therefore run only once.
                                                      self->authenticate(username, std::move(data));
                                                  }));
    return true;
}

void PublicKeyAuthentication::authenticate(const std::string& username,
                                           std::optional<std::vector<std::uint8_t>> requestData) {
    auto transport = transport_.lock();
    auto authentication = authentication_.lock();
    if (!transport || !authentication) return;
    try {
        // Absent request data reads as empty, so it fails like a request cut short.
        const std::vector<std::uint8_t> data = requestData.value_or(std::vector<std::uint8_t>());
        common::util::ByteArrayReader reader(data);
        // A negative value means the data has ended. Otherwise 0 marks a query and any other byte
        // a signed request, in which a signature must follow the blob.
        const int flag = reader.read();
        if (flag < 0) throw platform::EOFException("The publickey request has no signature flag");
        const bool signedForm = flag != 0;
        const std::string algorithm = reader.readString();

        // Checked before the blob is read, so a key of an algorithm the configuration does not
        // support never reaches the decoder.
        if (!transport->getServerContext().supportedPublicKeys().contains(algorithm)) {
            Log::debug("Unsupported public key algorithm");
            authentication->failedAuthentication(*this);
            return;
        }

        const std::vector<std::uint8_t> blob = reader.readBinaryString();
        std::vector<std::uint8_t> signature;
        if (signedForm) signature = reader.readBinaryString();

        if (!signedForm) {
            // The count lives on the connection because it must add up over requests. With a
            // maximum of 10, queries 1 to 10 are looked up and the 11th makes 11 > 10 and
            // disconnects. The new count is stored before the check and before any provider is
            // asked, so refused queries count as well.
            int queries = 0;
            if (auto count = connection_->getProperty(MAX_VERIFY_PROPERTY); count.has_value())
                queries = std::any_cast<int>(count);
            ++queries;
            connection_->setProperty(MAX_VERIFY_PROPERTY, queries);
            const int maximum = transport->getServerContext()
                                    .getPolicy<common::policy::AuthenticationPolicy>()
                                    ->getMaximumPublicKeyVerificationAttempts();
            if (queries > maximum) {
                transport->disconnect(brenlow::ssh::SshTransport::NO_MORE_AUTH_METHODS_AVAILABLE,
                                      std::string("Too many publickey verification attempts were made."));
                return;
            }
            if (!lookupAuthorizedKey(algorithm, blob, username)) {
                authentication->failedAuthentication(*this, false, true);
                return;
            }
            // A newer request has taken over: this query's answer is nobody's any more.
            if (!authentication->discardAuthentication(*this)) return;
            // The reply repeats the algorithm and blob as received, so the client can tell which
            // key is meant. It grants nothing: no signature has been checked, and the client must
            // still send a signed request.
            common::util::ByteArrayWriter reply;
            reply.write(SSH_MSG_USERAUTH_PK_OK);
            reply.writeString(algorithm);
            reply.writeBinaryString(blob);
            transport->postMessage(std::make_shared<PkOkMessage>(reply.toByteArray()));
            return;
        }

        // The lookup is repeated here, not assumed from an earlier query: a client may sign at
        // once, without asking first, or sign with a different key.
        auto key = lookupAuthorizedKey(algorithm, blob, username);
        if (!key) {
            authentication->failedAuthentication(*this);
            return;
        }

        // RFC 4252 section 7. The service is always the connection service: the protocol serves
        // no other, and a signature over another name is not one for this login.
        common::util::ByteArrayWriter signedData;
        // These bytes must match what the client signed, field for field and in this order; one
        // changed or missing field makes every signature fail. The session identifier ties the
        // signature to this connection, so one captured elsewhere does not verify here. The
        // algorithm and blob go in exactly as received, not re-encoded from the decoded key.
        signedData.writeBinaryString(transport->getSessionIdentifier());
        signedData.write(SSH_MSG_USERAUTH_REQUEST);
        signedData.writeString(username);
        signedData.writeString(AuthenticationProtocolServer::CONNECTION_SERVICE);
        signedData.writeString(getMethod());
        signedData.writeBoolean(true);
        signedData.writeString(algorithm);
        signedData.writeBinaryString(blob);

        auto verifier = transport->getServerContext().getPolicy<PublicKeyAuthenticationVerifier>(
            std::make_shared<DefaultPublicKeyAuthenticationVerifier>());
        // Starts false so that a verifier that throws SshException ends as a failed attempt. The
        // inner catch is needed for that: the outer handler for the same type would disconnect.
        bool good = false;
        try {
            good = verifier->verifySignature(*key, signature, signedData.data());
        } catch (const common::ssh::SshException&) {
            // A malformed signature is a bad signature: the attempt fails, the connection stays.
            Log::debug("Public key signature could not be verified", std::current_exception());
        }
        if (good)
            authentication->completedAuthentication(*this);
        else
            authentication->failedAuthentication(*this);
    } catch (const common::ssh::SshException&) {
        // This handler must precede the one for std::exception, which would otherwise take
        // whatever derives from it. It sends no description, whereas the general handler passes on
        // the exception's text.
        Log::error("Received SSH exception", std::current_exception());
        transport->disconnect(brenlow::ssh::SshTransport::PROTOCOL_ERROR, std::nullopt);
    } catch (const std::exception& e) {
        // Any failure here ends the connection: the request would otherwise stay in progress
        // until the idle time-out.
        if (Log::isDebugEnabled()) Log::error("Failed to authenticate public key", std::current_exception());
        transport->disconnect(brenlow::ssh::SshTransport::PROTOCOL_ERROR, describe(e));
    }
}

// Deletes no record. Raising the counter from 3 to 4 means that records stamped 3 no longer match,
// for all users and connections, and the providers are asked again at the next lookup.
void PublicKeyAuthentication::revokeCachedAuthorisations() noexcept {
    revocations.fetch_add(1);
}

// Returns the decoded key if it is authorised for the user, otherwise null. Null covers an
// unreadable key, a refusal by all providers and a failed provider alike.
std::shared_ptr<SshPublicKey> PublicKeyAuthentication::lookupAuthorizedKey(const std::string& algorithm,
                                                                           std::span<const std::uint8_t> blob,
                                                                           const std::string& username) {
    try {
        std::shared_ptr<SshPublicKey> key =
            common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(algorithm, blob);
        const std::string fingerprint = key->getFingerprint();

        if (auto cached = connection_->getProperty(fingerprint); cached.has_value()) {
            // The pointer form of any_cast gives null for a property of another type instead of
            // throwing, so a foreign value under this name just counts as no record.
            const auto* record = std::any_cast<std::shared_ptr<const AuthorizedKeyRecord>>(&cached);
            if (record != nullptr && *record && (*record)->username == username &&
                (*record)->generation == revocations.load() && common::util::Arrays::areEqual((*record)->blob, blob))
                return key;
        }

        // Read before the providers are asked, so that a removal while they answer makes the
        // record stale rather than outliving the removal.
        const std::uint64_t generation = revocations.load();
        // The first provider to accept decides. Only approvals are recorded; a refused key goes to
        // the providers again each time. A new record replaces the one stored under the same
        // fingerprint, for instance one made stale by a revocation.
        for (const auto& provider : providers_) {
            if (!provider->checkKey(*key, username, *connection_)) continue;
            connection_->setProperty(fingerprint,
                                     std::make_shared<const AuthorizedKeyRecord>(AuthorizedKeyRecord{
                                         username, std::vector<std::uint8_t>(blob.begin(), blob.end()), generation}));
            return key;
        }
        return nullptr;
    } catch (const common::ssh::SshException&) {
        // Without this handler the exception would reach authenticate and end the connection; as
        // it is, the client can go on to offer another key.
        Log::debug("Client provided unreadable key for authentication");
        return nullptr;
    } catch (const platform::IOException& e) {
        if (Log::isDebugEnabled()) Log::error("Failed to lookup authorized key", std::current_exception());
        // The disconnect happens here, yet the caller sees only null and goes on to report a
        // failed attempt, as for a refused key.
        if (auto transport = transport_.lock())
            transport->disconnect(brenlow::ssh::SshTransport::BY_APPLICATION, describe(e));
        return nullptr;
    }
}

}  // namespace server
