#include "pellix/callback/MutualCallbackAuthentication.h"

#include <any>

#include "brenlow/ssh/ByteArrayMessage.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "common/logger/Log.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "server/AuthenticationProtocolServer.h"
#include "server/TransportProtocolServer.h"

namespace pellix::callback {
namespace {

using common::logger::Log;

constexpr const char* OUR_CHALLENGE = "ourChallenge";
constexpr const char* USERNAME = "username";

class SignedChallengeMessage : public brenlow::ssh::ByteArrayMessage {
public:
    explicit SignedChallengeMessage(std::vector<std::uint8_t> payload) : ByteArrayMessage(std::move(payload)) {}
    void messageSent(std::uint64_t) override { Log::debug("Sent SSH_MSG_USERAUTH_SIGNED_CHALLENGE"); }
    std::string getMessageName() const override { return "SSH_MSG_USERAUTH_SIGNED_CHALLENGE"; }
};

}  // namespace

const std::string& MutualCallbackAuthentication::METHOD_NAME() {
    static const std::string name = "mutual-key-auth@" + std::string(brenlow::ssh::ConnectionProtocol::VENDOR_DOMAIN);
    return name;
}

std::vector<std::uint8_t> MutualCallbackAuthentication::signedData(std::span<const std::uint8_t> challenge,
                                                                   const std::string& username,
                                                                   std::span<const std::uint8_t> sessionId) {
    common::util::ByteArrayWriter writer;
    writer.writeBinaryString(challenge);
    writer.writeString(username, "UTF-8");
    writer.writeBinaryString(sessionId);
    return writer.toByteArray();
}

MutualCallbackAuthentication::MutualCallbackAuthentication(
    const std::shared_ptr<server::TransportProtocolServer>& transport,
    const std::shared_ptr<server::AuthenticationProtocolServer>& authentication,
    std::shared_ptr<brenlow::ssh::Connection> connection,
    std::shared_ptr<MutualCallbackAuthenticationProvider> provider)
    : transport_(transport),
      authentication_(authentication),
      connection_(std::move(connection)),
      provider_(std::move(provider)) {}

bool MutualCallbackAuthentication::startRequest(const std::string& username,
                                                std::optional<std::vector<std::uint8_t>> requestData) {
    auto transport = transport_.lock();
    if (!transport) return false;
    auto self = shared_from_this();
    // A request that ends after the method name carries no challenge; the task's read fails and
    // the attempt gets no answer.
    auto data = std::make_shared<std::vector<std::uint8_t>>(requestData.value_or(std::vector<std::uint8_t>{}));
    transport->addTask(common::ssh::ExecutorOperationSupport::eventsQueue(),
                       std::make_shared<common::ssh::LambdaTask>(
                           connection_, [self, username, data] { self->processRemoteChallenge(username, *data); }));
    return true;
}

bool MutualCallbackAuthentication::processMessage(std::span<const std::uint8_t> message) {
    if (message.empty() || message[0] != SSH_MSG_USERAUTH_SIGNED_CHALLENGE) return false;
    // One answer per attempt: a second one is a message the method does not take, which ends
    // the connection instead of giving the client another try at the same challenge.
    if (answered_.exchange(true)) return false;
    auto transport = transport_.lock();
    if (!transport) return false;
    auto self = shared_from_this();
    auto copy = std::make_shared<std::vector<std::uint8_t>>(message.begin(), message.end());
    transport->addTask(
        common::ssh::ExecutorOperationSupport::eventsQueue(),
        std::make_shared<common::ssh::LambdaTask>(connection_, [self, copy] { self->processLocalChallenge(*copy); }));
    return true;
}

void MutualCallbackAuthentication::processRemoteChallenge(const std::string& username,
                                                          const std::vector<std::uint8_t>& requestData) {
    auto transport = transport_.lock();
    auto authentication = authentication_.lock();
    if (!transport || !authentication) return;
    common::util::ByteArrayReader reader(requestData);
    const std::vector<std::uint8_t> clientChallenge = reader.readBinaryString();
    const std::vector<std::uint8_t> data = signedData(clientChallenge, username, transport->getSessionIdentifier());

    auto pair = provider_->getLocalPrivateKey(*connection_, username);
    if (!pair || !pair->getPrivateKey() || !pair->getPublicKey()) {
        authentication->failedAuthentication(*this);
        return;
    }
    const std::vector<std::uint8_t> signature = pair->getPrivateKey()->sign(data);
    // Never hand out a signature our own public key does not confirm.
    if (!pair->getPublicKey()->verifySignature(signature, data)) throw platform::IllegalStateException();

    std::vector<std::uint8_t> nodeChallenge(CHALLENGE_LENGTH);
    common::ssh::components::jce::JCEProvider::getSecureRandom().nextBytes(nodeChallenge);
    connection_->setProperty(OUR_CHALLENGE, nodeChallenge);
    connection_->setProperty(USERNAME, username);

    common::util::ByteArrayWriter writer;
    writer.write(SSH_MSG_USERAUTH_SIGNED_CHALLENGE);
    writer.writeBinaryString(signature);
    writer.writeBinaryString(nodeChallenge);
    transport->postMessage(std::make_shared<SignedChallengeMessage>(writer.toByteArray()));
}

void MutualCallbackAuthentication::processLocalChallenge(const std::vector<std::uint8_t>& message) {
    auto transport = transport_.lock();
    auto authentication = authentication_.lock();
    if (!transport || !authentication) return;
    common::util::ByteArrayReader reader(message);
    reader.skip(1);
    const std::vector<std::uint8_t> clientSignature = reader.readBinaryString();
    std::any username = connection_->getProperty(USERNAME);
    std::any challenge = connection_->getProperty(OUR_CHALLENGE);
    if (!username.has_value() || !challenge.has_value())
        throw platform::IllegalStateException("No node challenge was sent on this connection");
    const auto& user = std::any_cast<const std::string&>(username);
    const auto& nodeChallenge = std::any_cast<const std::vector<std::uint8_t>&>(challenge);
    const std::vector<std::uint8_t> data = signedData(nodeChallenge, user, transport->getSessionIdentifier());

    auto clientKey = provider_->getRemotePublicKey(*connection_, user);
    if (!clientKey) {
        authentication->failedAuthentication(*this);
        return;
    }
    if (clientKey->verifySignature(clientSignature, data)) {
        authentication->completedAuthentication(*this);
    } else {
        authentication->failedAuthentication(*this);
    }
}

}  // namespace pellix::callback
