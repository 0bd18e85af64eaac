/*
 * Answers the server's information requests with responses gathered by a callback. authenticate
 * keeps a weak reference to the transport and posts the opening request; processMessage then
 * parses a request's prompts into a Completor and queues the callback with it. The callback fills
 * the prompts in place and calls complete, which serialises them into one message and posts it.
 * authenticate has to run first, because processMessage throws when the stored transport reference
 * is empty.
 */
#include "client/KeyboardInteractiveAuthenticator.h"

#include <openssl/crypto.h>

#include <limits>
#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "client/AuthenticationMessage.h"
#include "client/TransportProtocolClient.h"
#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/SshException.h"
#include "common/util/SecretBytes.h"
#include "platform/Errors.h"

namespace client {
namespace {

using common::logger::Log;

// Appends the value most significant byte first, the order SSH uses for integers: 258 becomes 00
// 00 01 02.
void putInt(std::vector<std::uint8_t>& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// INFO_RESPONSE carries the user's answers: they sit only in wiping memory until sent.
class InfoResponseMessage : public brenlow::ssh::SshMessage {
public:
    explicit InfoResponseMessage(common::util::SecretBytes payload) : payload_(std::move(payload)) {}
    void messageSent(std::uint64_t) override { Log::debug("SSH_MSG_USERAUTH_INFO_RESPONSE sent"); }
    // The payload already starts with its message number, so it is written as it stands.
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override { buffer.write(payload_.span()); }
    std::string getMessageName() const override { return "SSH_MSG_USERAUTH_INFO_RESPONSE"; }

private:
    const common::util::SecretBytes payload_;
};

}  // namespace

KeyboardInteractivePrompt::~KeyboardInteractivePrompt() {
    wipeResponse();
}

// The old text is wiped before the assignment, which could otherwise release its buffer with the
// secret still in it. Passing nullopt just clears the answer.
void KeyboardInteractivePrompt::setResponse(std::optional<std::string> response) {
    wipeResponse();
    response_ = std::move(response);
}

// The cleanse must come before the reset, which destroys the string. A plain memset on memory
// about to be freed could be optimised away; OPENSSL_cleanse is not.
void KeyboardInteractivePrompt::wipeResponse() noexcept {
    if (response_ && !response_->empty()) OPENSSL_cleanse(response_->data(), response_->size());
    response_.reset();
}

// Owns the prompts of one INFO_REQUEST and sends their answers.
class KeyboardInteractiveAuthenticator::Completor : public KeyboardInteractivePromptCompletor {
public:
    // Holds the authenticator strongly, so that it is still there for a late answer, but the
    // transport weakly, so that a prompt left open does not keep the transport alive.
    Completor(std::shared_ptr<KeyboardInteractiveAuthenticator> authenticator,
              std::weak_ptr<TransportProtocolClient> transport, std::vector<KeyboardInteractivePrompt> prompts)
        : authenticator_(std::move(authenticator)), transport_(std::move(transport)), prompts_(std::move(prompts)) {}

    std::span<KeyboardInteractivePrompt> prompts() noexcept { return prompts_; }

    void complete() override {
        auto transport = transport_.lock();
        try {
            if (!transport) throw platform::IOException("The connection has gone");
            // Sized exactly, so the answers are never moved to a larger buffer and left behind.
            std::size_t size = 1 + 4;
            // Each answer takes a 4-byte length plus its text, on top of 5 bytes for the message
            // number and the count. Two prompts, one answered "abc" and one unanswered, give 5 + 7
            // + 4 = 16.
            for (const auto& prompt : prompts_)
                size += 4 + (prompt.getResponse() ? prompt.getResponse()->size() : 0);
            std::vector<std::uint8_t> payload;
            payload.reserve(std::max<std::size_t>(size, 32));
            payload.push_back(SSH_MSG_USERAUTH_INFO_RESPONSE);
            putInt(payload, static_cast<std::uint32_t>(prompts_.size()));
            for (const auto& prompt : prompts_) {
                const auto& response = prompt.getResponse();
                // An unanswered prompt goes out as an empty string, so the number of answers still
                // equals the count written before them.
                putInt(payload, static_cast<std::uint32_t>(response ? response->size() : 0));
                if (response) payload.insert(payload.end(), response->begin(), response->end());
            }
            transport->postMessage(
                std::make_shared<InfoResponseMessage>(common::util::SecretBytes(std::move(payload))));
        } catch (const platform::IOException&) {
            fail(transport, std::current_exception());
        } catch (const common::ssh::SshException&) {
            fail(transport, std::current_exception());
        }
    }

private:
    // Ends the attempt for either exception type caught in complete. The transport is null when
    // the connection had already gone, and then only the authenticator is told.
    void fail(const std::shared_ptr<TransportProtocolClient>& transport, std::exception_ptr failure) {
        Log::error("Error during showPrompts", failure);
        authenticator_->failure();
        if (transport)
            transport->disconnect(brenlow::ssh::SshTransport::AUTH_CANCELLED_BY_USER, "User cancelled auth.");
    }

    const std::shared_ptr<KeyboardInteractiveAuthenticator> authenticator_;
    const std::weak_ptr<TransportProtocolClient> transport_;
    std::vector<KeyboardInteractivePrompt> prompts_;
};

KeyboardInteractiveAuthenticator::KeyboardInteractiveAuthenticator(
    std::shared_ptr<KeyboardInteractiveCallback> callback)
    : callback_(std::move(callback)) {
    if (!callback_) throw platform::NullPointerException("callback");
}

void KeyboardInteractiveAuthenticator::authenticate(TransportProtocolClient& transport, const std::string& username) {
    // The transport must already be owned by a shared_ptr, or shared_from_this throws
    // std::bad_weak_ptr.
    transport_ = std::static_pointer_cast<TransportProtocolClient>(transport.shared_from_this());
    username_ = username;
    // An empty language tag and no submethods.
    common::util::SecretBytes fields(8);
    transport.postMessage(std::make_shared<AuthenticationMessage>(username, AuthenticationMessage::CONNECTION_SERVICE,
                                                                  NAME, std::move(fields)));
}

// Returns false for any other message, with its number byte already consumed from the reader.
bool KeyboardInteractiveAuthenticator::processMessage(common::util::ByteArrayReader& reader) {
    if (reader.read() != SSH_MSG_USERAUTH_INFO_REQUEST) return false;
    Log::debug("SSH_MSG_USERAUTH_INFO_REQUEST received");
    std::string name = reader.readString();
    std::string instruction = reader.readString();
    reader.readString();  // language tag: no translation is offered
    // Read as signed, so a value above 0x7FFFFFFF turns negative and is refused below. With 12
    // bytes left the limit is 12 / 5 = 2 prompts, so a count of 3 is refused. Zero passes, and the
    // callback then gets an empty span.
    const auto count = static_cast<std::int32_t>(reader.readInt());
    // Bound the count by what the rest of the message can hold before sizing anything by it.
    if (count < 0 || static_cast<std::size_t>(count) > reader.available() / MINIMUM_PROMPT_BYTES)
        throw common::ssh::SshException("Invalid prompt count in SSH_MSG_USERAUTH_INFO_REQUEST",
                                        common::ssh::SshException::PROTOCOL_VIOLATION);
    std::vector<KeyboardInteractivePrompt> prompts;
    prompts.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        std::string text = reader.readString();
        bool echo = reader.readBoolean();
        prompts.emplace_back(std::move(text), echo);
    }

    auto transport = transport_.lock();
    if (!transport) throw platform::IOException("The connection has gone");
    auto connection = transport->getSshConnection();
    if (!connection) throw platform::IOException("The connection has gone");
    // The queued task holds the completor and the completor holds this authenticator, so both stay
    // alive until the callback has run and dropped its reference.
    auto self = std::static_pointer_cast<KeyboardInteractiveAuthenticator>(shared_from_this());
    auto completor = std::make_shared<Completor>(self, transport_, std::move(prompts));
    auto callback = callback_;
    // Prompts may wait on a person: never on the incoming-message task.
    transport->addTask(
        common::ssh::ExecutorOperationSupport::callbacksQueue(),
        std::make_shared<brenlow::ssh::ConnectionTaskWrapper>(
            connection, [callback, completor, name = std::move(name), instruction = std::move(instruction)] {
                // The span points into the completor's own vector; a callback that answers later
                // must keep the completor pointer, or the prompts are destroyed when this task
                // goes away.
                callback->showPrompts(name, instruction, completor->prompts(), completor);
            }));
    return true;
}

}  // namespace client
