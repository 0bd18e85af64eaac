#pragma once
// Asks for the passphrase of an encrypted private key file.
#include <optional>
#include <string>

namespace client {

class PassphrasePrompt {
public:
    virtual ~PassphrasePrompt() = default;
    // `message` is the text to show ("Passphrase for id_work: "). None means no passphrase is
    // given. The caller wipes the answer once it has been used.
    virtual std::optional<std::string> getPasshrase(const std::string& message) = 0;
};

}  // namespace client
