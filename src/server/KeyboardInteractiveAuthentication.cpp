/*
 * Runs a keyboard-interactive login as rounds of one request and one response. startRequest and
 * processMessage check a flag and queue a task; the tasks, runStart and runResponse, talk to the
 * provider and report the outcome to the authentication protocol. sendInfoRequest arms
 * awaitingResponse_ and processMessage disarms it, so each request allows one response. The
 * dialogue sits in selected_ under the mutex and is set once, since started_ lets a single start
 * through. Malformed input disconnects, whereas wrong or too few answers count as a failed
 * attempt.
 */
#include "server/KeyboardInteractiveAuthentication.h"

#include <openssl/crypto.h>

#include <exception>
#include <string>

#include "brenlow/ssh/ByteArrayMessage.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/logger/Log.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/LogSafeText.h"
#include "platform/Errors.h"
#include "server/AuthenticationProtocolServer.h"
#include "server/TransportProtocolServer.h"

namespace server {

using common::logger::Log;

namespace {

class InfoRequestMessage : public brenlow::ssh::ByteArrayMessage {
public:
    using ByteArrayMessage::ByteArrayMessage;
    void messageSent(std::uint64_t) override { Log::debug("Sent SSH_MSG_USERAUTH_INFO_REQUEST"); }
};

// Characters as the client counts them: every UTF-8 lead byte starts one.
std::size_t characterCount(const std::string& text) noexcept {
    // Continuation bytes have the form 10xxxxxx and are skipped. For "é", bytes C3 A9, C3 & C0 is
    // C0 and counts, A9 & C0 is 80 and does not, so the result is 1.
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

// Overwrites the answers, which may be passwords, before their memory is released; clear alone
// would leave the characters behind, and a plain memset could be optimised away. A second call
// finds an empty vector and does nothing.
void wipeAll(std::vector<std::string>& answers) noexcept {
    for (auto& answer : answers)
        if (!answer.empty()) OPENSSL_cleanse(answer.data(), answer.size());
    answers.clear();
}

std::optional<std::string> describe(const std::exception& e) {
    std::string text = e.what();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

KeyboardInteractiveAuthentication::KeyboardInteractiveAuthentication(
    const std::shared_ptr<TransportProtocolServer>& transport,
    const std::shared_ptr<AuthenticationProtocolServer>& authentication,
    std::shared_ptr<brenlow::ssh::Connection> connection,
    std::vector<std::shared_ptr<KeyboardInteractiveAuthenticationProvider>> providers)
    : transport_(transport),
      authentication_(authentication),
      connection_(std::move(connection)),
      providers_(std::move(providers)) {}

KeyboardInteractiveAuthentication::~KeyboardInteractiveAuthentication() = default;

bool KeyboardInteractiveAuthentication::startRequest(const std::string& username,
                                                     std::optional<std::vector<std::uint8_t>> requestData) {
    // exchange sets the flag and returns its old value in one step, so of two racing calls exactly
    // one goes on. The flag is never cleared: an instance serves a single request.
    if (started_.exchange(true)) throw platform::IOException("Duplicate keyboard-interactive start request");
    auto transport = transport_.lock();
    if (!transport) return false;
    // The task holds this shared_ptr, which keeps the mechanism alive until the task is done, even
    // if its other owners have let go. The object must therefore already be owned by a shared_ptr.
    auto self = shared_from_this();
    transport->common::ssh::ExecutorOperationSupport::addTask(
        common::ssh::ExecutorOperationSupport::eventsQueue(),
        std::make_shared<common::ssh::LambdaTask>(
            connection_,
            [self, username, data = std::move(requestData)]() mutable { self->runStart(username, std::move(data)); }));
    return true;
}

bool KeyboardInteractiveAuthentication::processMessage(std::span<const std::uint8_t> message) {
    if (message.empty() || message.front() != SSH_MSG_USERAUTH_INFO_RESPONSE) return false;
    // The permission to answer is used up here, before the task is queued, so a second response
    // sent right behind the first is refused even while the first still waits in the queue.
    if (!awaitingResponse_.exchange(false))
        throw platform::IOException("Duplicate or unexpected keyboard-interactive response");
    Log::debug("Received SSH_MSG_USERAUTH_INFO_RESPONSE");
    auto transport = transport_.lock();
    if (!transport) return true;
    auto self = shared_from_this();
    transport->common::ssh::ExecutorOperationSupport::addTask(
        common::ssh::ExecutorOperationSupport::eventsQueue(),
        std::make_shared<common::ssh::LambdaTask>(
            connection_, [self, copy = std::vector<std::uint8_t>(message.begin(), message.end())]() mutable {
                // The task works on its own copy because the caller's span may be gone by the time
                // it runs. The copy holds the answers in clear and is wiped next; runResponse
                // catches std::exception itself, so the wipe also follows a failed response.
                self->runResponse(copy);
                OPENSSL_cleanse(copy.data(), copy.size());
            }));
    return true;
}

std::string KeyboardInteractiveAuthentication::getSelectedProviderName() const {
    std::lock_guard lock(mutex_);
    return selected_ ? selected_->getName() : std::string();
}

void KeyboardInteractiveAuthentication::sendInfoRequest(const std::vector<KBIPrompt>& prompts, const std::string& name,
                                                        const std::string& instruction) {
    auto transport = transport_.lock();
    if (!transport) return;
    common::util::ByteArrayWriter writer;
    writer.write(SSH_MSG_USERAUTH_INFO_REQUEST);
    writer.writeString(name);
    writer.writeString(instruction);
    // The language tag, which RFC 4256 places between the instruction and the prompt count;
    // leaving the field out would shift everything after it.
    writer.writeString("");
    writer.writeInt(static_cast<std::int64_t>(prompts.size()));
    for (const auto& prompt : prompts) {
        writer.writeString(prompt.prompt);
        writer.writeBoolean(prompt.echo);
    }
    // Set before posting: the client may answer before postMessage returns.
    awaitingResponse_ = true;
    transport->postMessage(std::make_shared<InfoRequestMessage>(writer.toByteArray()));
}

void KeyboardInteractiveAuthentication::runStart(const std::string& username,
                                                 std::optional<std::vector<std::uint8_t>> requestData) {
    auto transport = transport_.lock();
    auto authentication = authentication_.lock();
    if (!transport || !authentication) return;
    try {
        if (!requestData) throw platform::IOException("The keyboard-interactive request has no language tag");
        common::util::ByteArrayReader reader(*requestData);
        const std::string language = reader.readString();
        const std::string submethods = reader.readString();
        // Both strings come from the client, hence the escaping. They are only logged and do not
        // influence the choice of provider.
        Log::debug("Language: {}", common::util::escapeForLog(language));
        Log::debug("Submethods: {}", common::util::escapeForLog(submethods));

        if (providers_.empty()) {
            authentication->failedAuthentication(*this);
            return;
        }
        // Only the first provider is ever used: the method runs one dialogue per request.
        auto provider = providers_.front()->createInstance(*connection_);
        if (!provider) throw platform::IllegalStateException("The keyboard-interactive provider made no dialogue");
        const auto prompts = provider->init(*connection_, username);
        const std::string name = provider->getName();
        const std::string instruction = provider->getInstruction();
        {
            std::lock_guard lock(mutex_);
            // Stored before the request goes out, because runResponse looks the dialogue up here
            // and treats a missing one as an unexpected response. The move empties the local
            // pointer, so name and instruction are read beforehand.
            selected_ = std::move(provider);
        }
        sendInfoRequest(prompts, name, instruction);
    } catch (const std::exception& e) {
        // A failure here would otherwise leave the request in progress until the idle time-out.
        Log::error("Error starting keyboard-interactive authentication", std::current_exception());
        transport->disconnect(brenlow::ssh::SshTransport::PROTOCOL_ERROR, describe(e));
    }
}

void KeyboardInteractiveAuthentication::runResponse(std::span<const std::uint8_t> message) {
    auto transport = transport_.lock();
    auto authentication = authentication_.lock();
    if (!transport || !authentication) return;
    KeyboardInteractiveProvider* provider = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The raw pointer stays valid after the lock is released: selected_ is assigned only in
        // runStart, which started_ limits to one run, and the task keeps this object alive.
        provider = selected_.get();
    }
    // Declared outside the try so that the catch block at the end can still wipe answers read
    // before a failure.
    std::vector<std::string> answers;
    try {
        if (provider == nullptr) throw platform::IOException("Duplicate or unexpected keyboard-interactive response");
        common::util::ByteArrayReader reader(message);
        reader.skip(1);
        const std::uint32_t count = reader.readInt();
        // Checked before reserve, since the count is only the client's claim and could be as high
        // as 4294967295. A count of 128 passes, 129 throws.
        if (count > MAX_RESPONSES)
            throw platform::IOException("Keyboard-interactive response count exceeds maximum " +
                                        std::to_string(MAX_RESPONSES));
        // Room for all answers up front keeps the vector from reallocating, which could leave
        // unwiped copies of short strings in the old block.
        answers.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            answers.push_back(reader.readString());
            if (characterCount(answers.back()) > MAX_ANSWER_LENGTH)
                throw platform::IOException("Keyboard-interactive answer exceeds maximum length " +
                                            std::to_string(MAX_ANSWER_LENGTH));
        }

        std::vector<KBIPrompt> morePrompts;
        bool accepted = false;
        try {
            accepted = provider->setResponse(answers, morePrompts);
        } catch (const platform::IllegalStateException& e) {
            // Too few answers for the dialogue: the client failed this attempt, the connection
            // itself is sound.
            wipeAll(answers);
            Log::debug("Keyboard-interactive response refused: {}", std::string(e.what()));
            authentication->failedAuthentication(*this);
            return;
        }
        wipeAll(answers);

        if (!morePrompts.empty()) {
            if (!authentication->canContinue()) {
                authentication->failedAuthentication(*this);
                return;
            }
            // A refused round with more prompts to follow counts as a failed attempt although the
            // dialogue goes on; an accepted intermediate round costs nothing.
            if (!accepted) authentication->increaseFailedAttempts();
            sendInfoRequest(morePrompts, provider->getName(), provider->getInstruction());
            return;
        }
        // With no prompts left, the provider's final verdict decides, not the accepted flag from
        // setResponse.
        if (provider->hasAuthenticated())
            authentication->completedAuthentication(*this);
        else
            authentication->failedAuthentication(*this);
    } catch (const std::exception& e) {
        wipeAll(answers);
        Log::error("Error processing USER_AUTH_INFO_RESPONSE", std::current_exception());
        transport->disconnect(brenlow::ssh::SshTransport::PROTOCOL_ERROR, describe(e));
    }
}

}  // namespace server
