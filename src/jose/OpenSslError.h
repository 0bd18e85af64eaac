#pragma once
// The text of an OpenSSL failure for this library's messages: the failing call and the library's
// reason, never any key bytes. Clears the thread's OpenSSL error queue.
#include <openssl/err.h>

#include <string>

namespace jose {

inline std::string openSslFailure(const char* call) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string message = std::string(call) + " failed";
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += ": ";
        message += reason;
    }
    return message;
}

}  // namespace jose
