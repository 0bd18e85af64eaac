#pragma once
// Helpers of the keystore tests: running the independent peers (openssl, python3-cryptography)
// and building envelopes byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/util/Base64.h"
#include "platform/Files.h"

namespace hsm::test {

inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kPassword = "lumpwort-lumpwort";
inline constexpr const char* kAlias = "fernwick-mcp";

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command; its exit code travels on a last line of its own, so no wait-status
// decoding is needed here.
inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(("{ " + command + " ; } 2>&1; echo \"@exit=$?\"").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "popen failed for: " << command;
        return result;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    ::pclose(pipe);
    const auto mark = result.output.rfind("@exit=");
    if (mark != std::string::npos) {
        result.exitCode = std::stoi(result.output.substr(mark + 6));
        result.output.erase(mark);
    }
    return result;
}

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::vector<std::uint8_t> envelopeBytes(const std::string& envelope) {
    return common::util::Base64::decodeStrict(envelope);
}

inline std::string envelopeText(const std::vector<std::uint8_t>& bytes) {
    return common::util::Base64::encodeBytes(bytes, true);
}

// Sets the umask for the life of a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask) : previous_(platform::setFileCreationMask(mask)) {}
    ~ScopedUmask() { platform::setFileCreationMask(previous_); }

private:
    unsigned previous_;
};

}  // namespace hsm::test
