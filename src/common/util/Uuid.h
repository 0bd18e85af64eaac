#pragma once
// Random (version 4, RFC 9562 section 5.4) UUIDs in their 36-character lower-case text form, drawn
// from OpenSSL's secure random source, for ids that must not be guessed (handle ids, key ids, jti).
#include <string>

namespace common::util {

class Uuid {
public:
    Uuid() = delete;

    // Throws platform::IllegalStateException when the random source fails.
    static std::string randomV4();
};

}  // namespace common::util
