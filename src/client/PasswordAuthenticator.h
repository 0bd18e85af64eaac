#pragma once
// The "password" method. The password comes from a prompt each time it is read, is sent once
// and is wiped from our buffers as soon as the request no longer needs it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/SimpleClientAuthenticator.h"
#include "common/util/SecretBytes.h"

namespace client {

// A prompt told when the attempt it served has ended.
class NotifiedPrompt {
public:
    virtual ~NotifiedPrompt() = default;
    virtual void completed(bool success) {}
};

class PasswordAuthenticator : public SimpleClientAuthenticator {
public:
    static constexpr const char* NAME = "password";

    // Supplies the password; none when there is no password to give (the attempt is then
    // cancelled). Called on every read. The caller wipes the returned text once used.
    class PasswordPrompt : public NotifiedPrompt {
    public:
        virtual std::optional<std::string> get() = 0;
    };

    // A prompt that always answers the same password, held in wiping memory.
    class FixedPasswordPrompt : public PasswordPrompt {
    public:
        explicit FixedPasswordPrompt(std::string_view password);
        std::optional<std::string> get() override;

    private:
        common::util::SecretBytes password_;
    };

    // Throws platform::NullPointerException for a null prompt.
    explicit PasswordAuthenticator(std::shared_ptr<PasswordPrompt> prompt);

    void authenticate(TransportProtocolClient& transport, const std::string& username) override;
    std::string getName() override { return NAME; }
    // Completes the future, then tells the prompt, even when a listener of the future failed.
    void done(bool success) override;

    // The prompt's current answer; the caller wipes it (OPENSSL_cleanse) once used.
    std::optional<std::string> getPassword();

private:
    const std::shared_ptr<PasswordPrompt> prompt_;
};

}  // namespace client
