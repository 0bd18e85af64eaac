/*
 * Sends the user's password to the server in one authentication request. The prompt is read when
 * the attempt starts; its answer is packed into wiping memory, the plain string is cleansed, and
 * the packed fields move into the posted message. If the prompt gives no password, the attempt is
 * cancelled and nothing is posted. When the attempt ends, the prompt hears the result after the
 * base class has dealt with it.
 */
#include "client/PasswordAuthenticator.h"

#include <openssl/crypto.h>

#include <exception>
#include <memory>
#include <mutex>

#include "client/AuthenticationMessage.h"
#include "client/TransportProtocolClient.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace client {
namespace {

// The change flag and the password string, written straight into wiping memory so that no
// growable buffer is left holding a copy.
common::util::SecretBytes passwordFields(const std::string& password) {
    // One flag byte, four length bytes, then the text: a 6-byte password takes 11 bytes, starting
    // 00 00 00 00 06. An empty password still gives five bytes.
    common::util::SecretBytes fields(1 + 4 + password.size());
    auto out = fields.span();
    out[0] = 0;  // FALSE: not a password change
    const auto length = static_cast<std::uint32_t>(password.size());
    out[1] = static_cast<std::uint8_t>(length >> 24);
    out[2] = static_cast<std::uint8_t>(length >> 16);
    out[3] = static_cast<std::uint8_t>(length >> 8);
    out[4] = static_cast<std::uint8_t>(length);
    std::copy(password.begin(), password.end(), out.begin() + 5);
    return fields;
}

}  // namespace

PasswordAuthenticator::FixedPasswordPrompt::FixedPasswordPrompt(std::string_view password)
    : password_(common::util::SecretBytes::copyOf(
          std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()))) {}

std::optional<std::string> PasswordAuthenticator::FixedPasswordPrompt::get() {
    // Each call hands out a fresh copy, so the caller's wipe leaves password_ intact for the next
    // read.
    return std::string(reinterpret_cast<const char*>(password_.data()), password_.size());
}

PasswordAuthenticator::PasswordAuthenticator(std::shared_ptr<PasswordPrompt> prompt) : prompt_(std::move(prompt)) {
    if (!prompt_) throw platform::NullPointerException("prompt");
}

std::optional<std::string> PasswordAuthenticator::getPassword() {
    return prompt_->get();
}

void PasswordAuthenticator::authenticate(TransportProtocolClient& transport, const std::string& username) {
    std::optional<std::string> password = getPassword();
    if (!password) {
        cancel();
        return;
    }
    common::util::SecretBytes fields = passwordFields(*password);
    // Must follow the packing above, which copies from this text.
    OPENSSL_cleanse(password->data(), password->size());
    password.reset();
    transport.postMessage(std::make_shared<AuthenticationMessage>(username, AuthenticationMessage::CONNECTION_SERVICE,
                                                                  NAME, std::move(fields)));
}

void PasswordAuthenticator::done(bool success) {
    std::lock_guard lock(getLock());
    std::exception_ptr failure;
    try {
        SimpleClientAuthenticator::done(success);
    } catch (...) {
        // Held so that the prompt still hears the result before the caller sees the failure.
        failure = std::current_exception();
    }
    prompt_->completed(success);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace client
