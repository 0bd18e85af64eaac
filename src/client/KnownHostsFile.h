#pragma once
// One file of the OpenSSH known-hosts format, parsed into entries and matched against host
// names. A line is
//   [@cert-authority|@revoked] patterns keytype base64 [comment]
// where patterns is a comma-separated list of host patterns ('*' and '?' wildcards, a leading
// '!' negates, "[host]:port" for other ports) or one hashed name "|1|salt|hmac". Lines that do
// not parse are skipped (logged at DEBUG), never fatal. Keys of types the component manager does
// not know are kept, so that the host still counts as having a recorded key, but never match.
//
// A parsed file is immutable and may be shared between threads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::ssh::components {
class SshPublicKey;
}

namespace client {

struct KnownHostEntry {
    enum class Marker { NONE, CERT_AUTHORITY, REVOKED };

    Marker marker = Marker::NONE;
    // The host field as written, split at commas.
    std::vector<std::string> patterns;
    // The key type as written.
    std::string keyType;
    // The key's SSH blob: re-encoded by the key object when the type is supported, else as read.
    std::vector<std::uint8_t> blob;
    // False for a key type the component manager does not know: such an entry matches no key.
    bool supported = false;
    std::size_t lineNumber = 0;

    // True when the host field matches `hostName` (the name as the client forms it, with
    // "[host]:port" for ports other than 22): some pattern matches and no negated one does.
    bool matches(std::string_view hostName) const;
    // True when the entry's key is `blob`, byte for byte; always false for unsupported types.
    bool hasKey(std::span<const std::uint8_t> blob) const;
};

class KnownHostsFile {
public:
    // The hashed-name prefix of the host field.
    static constexpr std::string_view HASH_MAGIC = "|1|";
    static constexpr std::string_view CERT_AUTHORITY_MARKER = "@cert-authority";
    static constexpr std::string_view REVOKED_MARKER = "@revoked";

    KnownHostsFile() = default;

    // Parses the text; `source` names it in the DEBUG lines of skipped lines.
    static KnownHostsFile parse(std::string_view text, std::string_view source = "known_hosts");
    // Reads and parses the file; a missing file is an empty one. Throws platform::IOException
    // when the file exists but cannot be read.
    static KnownHostsFile load(const std::filesystem::path& path);

    const std::vector<KnownHostEntry>& getEntries() const noexcept { return entries_; }

    // Case-insensitive glob match of one pattern ('*' any run, '?' any one character) against
    // the whole name; a leading '!' is not interpreted here.
    static bool matchesPattern(std::string_view pattern, std::string_view name);
    // True when `hashed` ("|1|base64(salt)|base64(HMAC-SHA1(salt, name))") is the hash of the
    // name (as given, or in lower case as OpenSSH writes it). Malformed fields match nothing.
    static bool matchesHashed(std::string_view hashed, std::string_view name);
    // The "|1|salt|hash" field of the name with the given salt (20 random bytes in OpenSSH).
    static std::string hashHostName(std::string_view name, std::span<const std::uint8_t> salt);
    // True when the name can be written as a plain host field: no white space, control
    // characters, commas or wildcards, and no leading marker, comment, hash or negation sign.
    // Anything else would change what the written line matches.
    static bool isWritableHostName(std::string_view name);
    // The line "name keytype base64\n" for the key blob (keytype is the name inside the blob).
    // Throws platform::IllegalArgumentException for a name that is not writable.
    static std::string formatLine(std::string_view name, std::span<const std::uint8_t> blob);

private:
    std::vector<KnownHostEntry> entries_;
};

}  // namespace client
