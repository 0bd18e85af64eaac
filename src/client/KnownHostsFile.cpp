/*
 * Turns known-hosts text into entries and tells whether a host name or key matches one. load reads
 * the file and hands its text to parse, which passes each line that is neither blank nor a comment
 * to parseLine and keeps the entries that come back. Lookups go through KnownHostEntry::matches,
 * which sends hashed fields to matchesHashed and the rest to matchesPattern, and through hasKey
 * for the key bytes. hashHostName and formatLine work the other way and build text for such a
 * file. Entries own copies of their data, so the source text may be freed after parsing.
 */
#include "client/KnownHostsFile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/Arrays.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"
#include "platform/Files.h"

namespace client {

using common::logger::Log;

namespace {

constexpr std::size_t SHA1_LENGTH = 20;

// Folds ASCII letters only, and unlike std::tolower does not depend on the locale.
char lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool isSpace(char c) noexcept {
    return c == ' ' || c == '\t';
}

// Splits off the next white-space separated field; empty at the end of the line.
std::string_view nextField(std::string_view& rest) {
    // The caller's view is left at the separator after the field, which the next call skips. From
    // " a  b" the first call returns "a" and leaves "  b".
    std::size_t start = 0;
    while (start < rest.size() && isSpace(rest[start]))
        ++start;
    std::size_t end = start;
    while (end < rest.size() && !isSpace(rest[end]))
        ++end;
    std::string_view field = rest.substr(start, end - start);
    rest.remove_prefix(end);
    return field;
}

// Empty items are dropped, so "a,,b," gives "a" and "b", and an empty field gives no patterns.
// KnownHostEntry::matches relies on this when it looks at a pattern's first character.
std::vector<std::string> splitPatterns(std::string_view field) {
    std::vector<std::string> patterns;
    std::size_t start = 0;
    while (start <= field.size()) {
        std::size_t comma = field.find(',', start);
        if (comma == std::string_view::npos) comma = field.size();
        if (comma > start) patterns.emplace_back(field.substr(start, comma - start));
        start = comma + 1;
    }
    return patterns;
}

// Our decoder is lenient and reports bad characters on standard error, so the text is checked
// first: file content must not reach the console.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
    // Empty text and an empty result are both refused, so callers never get a zero-length key,
    // salt or hash.
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
        if (!ok) return std::nullopt;
    }
    auto bytes = common::util::Base64::decode(text);
    if (!bytes || bytes->empty()) return std::nullopt;
    return bytes;
}

// Returns nullopt when OpenSSL cannot compute the MAC, so that the zero-filled buffer is never
// taken for a digest.
std::optional<std::array<std::uint8_t, SHA1_LENGTH>> hmacSha1(std::span<const std::uint8_t> key,
                                                              std::string_view data) {
    std::array<std::uint8_t, SHA1_LENGTH> out{};
    std::size_t outLength = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                  reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(),
                  &outLength) == nullptr ||
        outLength != SHA1_LENGTH) {
        return std::nullopt;
    }
    return out;
}

// The sizes are compared first, so a stored hash that is not 20 bytes long is a plain mismatch. A
// MAC that could not be computed also counts as no match.
bool hashMatches(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> expected, std::string_view name) {
    auto mac = hmacSha1(salt, name);
    return mac && expected.size() == mac->size() && common::util::Arrays::constantTimeEquals(*mac, expected);
}

// Why a line was not taken, for the DEBUG line; empty when it parsed.
struct LineParse {
    std::optional<KnownHostEntry> entry;
    std::string problem;
};

// Takes the fields from left to right and ignores whatever follows the key text. Each failure
// returns with the entry unset and the problem filled in, so a bad line costs only itself.
LineParse parseLine(std::string_view line, std::size_t lineNumber,
                    const common::ssh::components::ComponentFactory<common::ssh::components::SshPublicKey>& keys) {
    LineParse result;
    KnownHostEntry entry;
    entry.lineNumber = lineNumber;
    std::string_view rest = line;
    std::string_view field = nextField(rest);
    // An unknown marker rejects the line. Reading it as a host pattern instead would shift every
    // later field by one.
    if (!field.empty() && field.front() == '@') {
        if (field == KnownHostsFile::CERT_AUTHORITY_MARKER) {
            entry.marker = KnownHostEntry::Marker::CERT_AUTHORITY;
        } else if (field == KnownHostsFile::REVOKED_MARKER) {
            entry.marker = KnownHostEntry::Marker::REVOKED;
        } else {
            result.problem = "unknown marker " + std::string(field);
            return result;
        }
        field = nextField(rest);
    }
    entry.patterns = splitPatterns(field);
    const std::string_view keyType = nextField(rest);
    const std::string_view keyText = nextField(rest);
    if (entry.patterns.empty() || keyType.empty() || keyText.empty()) {
        result.problem = "missing field";
        return result;
    }
    entry.keyType = std::string(keyType);

    auto blob = decodeBase64(keyText);
    if (!blob) {
        result.problem = "the key is not Base64";
        return result;
    }
    try {
        common::util::ByteArrayReader reader(*blob);
        const std::string inner = reader.readString();
        // The key blob starts with its own type name, which has to agree with the one written on
        // the line; otherwise the line contradicts itself and is dropped.
        if (inner != keyType) {
            result.problem = "the key is of type " + inner + ", not " + entry.keyType;
            return result;
        }
        if (keys.contains(inner)) {
            auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(*blob);
            // Keeping the key object's own encoding lets hasKey compare plain bytes with a key
            // encoded in the same way.
            entry.blob = key->getEncoded();
            entry.supported = true;
        } else {
            // The supported flag stays false here, so hasKey refuses the entry while matches can
            // still report the host as listed.
            entry.blob = std::move(*blob);
        }
    } catch (const std::exception& e) {
        result.problem = std::string("the key cannot be decoded: ") + e.what();
        return result;
    }
    result.entry = std::move(entry);
    return result;
}

}  // namespace

// The marker plays no part here or in hasKey, so a caller has to read it separately to tell a
// revoked key or a certificate authority from an ordinary host key.
bool KnownHostEntry::matches(std::string_view hostName) const {
    bool positive = false;
    for (const std::string& pattern : patterns) {
        if (pattern.starts_with(KnownHostsFile::HASH_MAGIC)) {
            if (KnownHostsFile::matchesHashed(pattern, hostName)) positive = true;
            continue;
        }
        // For "*.lan,!db.lan" the name "db.lan" first matches the wildcard and is then excluded by
        // the negation. An entry made of negations alone matches no host.
        const bool negated = pattern.front() == '!';
        if (!KnownHostsFile::matchesPattern(negated ? std::string_view(pattern).substr(1) : pattern, hostName))
            continue;
        // One matching negation excludes the host whatever else matches.
        if (negated) return false;
        positive = true;
    }
    return positive;
}

bool KnownHostEntry::hasKey(std::span<const std::uint8_t> key) const {
    return supported && common::util::Arrays::areEqual(blob, key);
}

KnownHostsFile KnownHostsFile::parse(std::string_view text, std::string_view source) {
    KnownHostsFile file;
    const auto keys = common::ssh::components::ComponentManager::getInstance().supportedPublicKeys();
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline ends at the end of the text; start then moves past the
        // size and the loop stops.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank and comment lines are skipped, so the number is the line's real
        // position in the file.
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t first = 0;
        while (first < line.size() && isSpace(line[first]))
            ++first;
        if (first == line.size() || line[first] == '#') continue;

        LineParse parsed = parseLine(line, lineNumber, keys);
        if (parsed.entry) {
            file.entries_.push_back(std::move(*parsed.entry));
        } else {
            Log::debug("Skipping line {} of {}: {}", lineNumber, std::string(source), parsed.problem);
        }
    }
    return file;
}

KnownHostsFile KnownHostsFile::load(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        // Only a missing file counts as empty. Any other error is thrown, since an empty result
        // would look as if no host had a recorded key.
        if (error && error != std::errc::no_such_file_or_directory)
            throw platform::IOException("Cannot read " + path.string() + ": " + error.message());
        return {};
    }
    const std::vector<std::uint8_t> bytes = platform::readFile(path);
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path.string());
}

bool KnownHostsFile::matchesPattern(std::string_view pattern, std::string_view name) {
    // Greedy glob with one backtracking point: the last '*' seen.
    std::size_t p = 0, n = 0;
    std::size_t starP = std::string_view::npos, starN = 0;
    // On a mismatch the last '*' takes one more character and matching resumes after it. With
    // "a*bc" and "abbc" the star first takes nothing, "c" fails against the second "b", the star
    // then takes one "b", and "bc" matches the rest.
    while (n < name.size()) {
        // The star is tested before the literal comparison, so it acts as a wildcard even where
        // the name itself holds a '*'. Brackets have no special meaning, which lets "[host]:port"
        // match literally.
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // Stars left over may match nothing, so "host*" accepts "host". Anything else left in the
    // pattern means the name was too short.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool KnownHostsFile::matchesHashed(std::string_view hashed, std::string_view name) {
    if (!hashed.starts_with(HASH_MAGIC)) return false;
    std::string_view rest = hashed.substr(HASH_MAGIC.size());
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    auto salt = decodeBase64(rest.substr(0, bar));
    // A further '|' in this part is outside the Base64 alphabet, so a field with extra sections is
    // refused by the decoder.
    auto expected = decodeBase64(rest.substr(bar + 1));
    if (!salt || !expected) return false;
    if (hashMatches(*salt, *expected, name)) return true;
    // OpenSSH hashes names in lower case.
    const std::string lowered = toLower(name);
    // The comparison with the original name avoids computing the same MAC twice when the name is
    // already in lower case.
    return lowered != name && hashMatches(*salt, *expected, lowered);
}

// The name is hashed exactly as given. A hash made from "Host" is found by matchesHashed for
// "Host" but not for "host", so lower the name first if case should not matter.
std::string KnownHostsFile::hashHostName(std::string_view name, std::span<const std::uint8_t> salt) {
    auto mac = hmacSha1(salt, name);
    if (!mac) throw platform::IllegalStateException("EVP_Q_mac HMAC-SHA1 failed");
    return std::string(HASH_MAGIC) + common::util::Base64::encodeBytes(salt, true) + "|" +
           common::util::Base64::encodeBytes(*mac, true);
}

// A leading '[' is allowed, because names with a port are written as "[host]:port".
bool KnownHostsFile::isWritableHostName(std::string_view name) {
    if (name.empty()) return false;
    const char first = name.front();
    if (first == '@' || first == '#' || first == '|' || first == '!') return false;
    for (char c : name) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the
        // control-character test; the cast lets them through.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == ',' || c == '*' || c == '?') return false;
    }
    return true;
}

std::string KnownHostsFile::formatLine(std::string_view name, std::span<const std::uint8_t> blob) {
    if (!isWritableHostName(name))
        throw platform::IllegalArgumentException("The host name cannot be written to a known-hosts file");
    common::util::ByteArrayReader reader(blob);
    // The type is taken from the blob itself, so the written field agrees with the inner name that
    // parseLine compares it with.
    const std::string keyType = reader.readString();
    return std::string(name) + " " + keyType + " " + common::util::Base64::encodeBytes(blob, true) + "\n";
}

}  // namespace client
