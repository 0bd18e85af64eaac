#pragma once
// A failure of the cryptography itself: a wrong key, altered data or a refused OpenSSL call. The
// message names the operation and OpenSSL's reason, never key material or plaintext.
#include <exception>
#include <string>

#include "platform/Errors.h"

namespace hsm {

class CryptoException : public platform::Exception {
public:
    explicit CryptoException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : platform::Exception(message, std::move(cause)) {}
};

// Throws CryptoException with "<operation>: " and the reason of OpenSSL's most recent error (its
// error queue is emptied).
[[noreturn]] void throwOpenSslFailure(const std::string& operation);

}  // namespace hsm
