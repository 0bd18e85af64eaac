/*
 * Answers lookups by parsing the file again on each call, and makes edits by rewriting its raw
 * lines. Both first check that the provider serves the user. An edit then holds editMutex_ while
 * it reads the text, has the parser report the line numbers of equal keys, applies those numbers
 * to the output of splitLines and writes the joined result. This works only while the parser and
 * splitLines count lines alike. Lookups take no lock.
 */
#include "server/AuthorizedKeysFileProvider.h"

#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/jce/OpenSshCertificate.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/LogSafeText.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "server/KeyNotFoundException.h"
#include "server/SecurityException.h"

namespace server {

using common::logger::Log;
using common::ssh::components::SshPublicKey;

AuthorizedKeysFileProvider::AuthorizedKeysFileProvider(std::filesystem::path path, std::optional<std::string> username)
    : path_(std::move(path)), username_(std::move(username)) {}

// Without a configured name every user is served; otherwise the names must match exactly,
// including case.
bool AuthorizedKeysFileProvider::servesUser(std::string_view username) const noexcept {
    return !username_ || *username_ == username;
}

namespace {

using Lines = std::vector<std::string>;

// The text split at each newline, as AuthorizedKeysFile numbers its lines (line n is [n - 1]);
// a final newline ends the last line rather than starting an empty one.
Lines splitLines(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        // The raw line is kept, with any "\r" and blanks, so lines an edit does not touch go back
        // unchanged. "a\n\nb" gives "a", "" and "b": the empty line holds its place in the
        // numbering.
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Ends every line with a newline, so a file that lacked the final one gains it and an appended key
// cannot run into the previous line. No lines give an empty text.
std::string joinLines(const Lines& lines) {
    std::string text;
    for (const auto& line : lines)
        text.append(line).append("\n");
    return text;
}

// The blob's own type name, not the signature scheme the key object was decoded under
// ("rsa-sha2-256" over an "ssh-rsa" blob): that is what a key line names.
std::string keyLine(const SshPublicKey& key, std::string_view comment) {
    const std::vector<std::uint8_t> blob = key.getEncoded();
    common::util::ByteArrayReader reader(blob);
    // An SSH key blob starts with its type name as a length-prefixed string, so the first string
    // read is the name to write.
    std::string line = reader.readString();
    line.append(" ").append(common::util::Base64::encodeBytes(blob, true));
    if (!comment.empty()) line.append(" ").append(comment);
    return line;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> AuthorizedKeysFileProvider::readText() const {
    std::error_code error;
    if (!std::filesystem::exists(path_, error)) {
        // exists returns false both for a missing file and for a failed query; only the error code
        // tells them apart. Without this test a file that could not be examined would count as
        // missing, and add would go on as if there were no keys to keep.
        if (error) throw platform::IOException("Cannot read " + path_.string() + ": " + error.message());
        return std::nullopt;
    }
    return platform::readFile(path_);
}

std::vector<AuthorizedKeysFile::Entry> AuthorizedKeysFileProvider::read() const {
    auto text = readText();
    if (!text) {
        Log::debug("{} does not exist; it authorises no key", path_.string());
        return {};
    }
    return AuthorizedKeysFile::parse(*text, path_.string());
}

bool AuthorizedKeysFileProvider::isAuthorizedKey(const SshPublicKey& key, std::string_view username,
                                                 brenlow::ssh::Connection&) {
    if (!servesUser(username)) {
        Log::debug("The keys of {} are not those of user {}", path_.string(), common::util::escapeForLog(username));
        return false;
    }
    if (dynamic_cast<const common::ssh::components::jce::OpenSshCertificate*>(&key) != nullptr) {
        // Equality would compare only the certified key and so ignore the certificate's rules.
        Log::debug("{} authorises no certificate", path_.string());
        return false;
    }
    // Only entries the parser accepted are compared, so a key listed behind options matches
    // nothing here.
    for (const auto& entry : read())
        if (entry.key->equals(key)) return true;
    return false;
}

std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> AuthorizedKeysFileProvider::getKeys(
    std::string_view username, brenlow::ssh::Connection&) {
    std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> files;
    if (!servesUser(username)) return files;
    for (const auto& entry : read())
        files.push_back(common::publickey::SshPublicKeyFileFactory::create(*entry.key, entry.comment));
    return files;
}

void AuthorizedKeysFileProvider::add(const SshPublicKey& key, std::string_view comment, std::string_view username,
                                     brenlow::ssh::Connection&) {
    if (!servesUser(username)) throw SecurityException("The keys of " + path_.string() + " are not this user's");
    if (dynamic_cast<const common::ssh::components::jce::OpenSshCertificate*>(&key) != nullptr)
        throw platform::IllegalArgumentException("A certificate cannot be stored as an authorized key");
    // One key per line: a line break in the comment would write a line of the client's choosing.
    if (comment.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        throw platform::IllegalArgumentException("The key comment holds a line break");
    // Built before the lock is taken and the file is read, so a key that cannot be encoded fails
    // with the file untouched.
    const std::string newLine = keyLine(key, comment);

    // Held from the read to the write. Otherwise two adds could start from the same text, and the
    // later write would drop the key the earlier one stored.
    std::lock_guard lock(editMutex_);
    auto text = readText();
    Lines lines = text ? splitLines(*text) : Lines{};
    bool replaced = false;
    if (text) {
        // Line numbers counted from 1, of accepted entries only: a refused line holding the same
        // key is not in the set and stays in the file.
        std::set<std::size_t> equal;
        for (const auto& entry : AuthorizedKeysFile::parse(*text, path_.string()))
            if (entry.key->equals(key)) equal.insert(entry.line);
        Lines kept;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!equal.contains(i + 1)) {
                kept.push_back(std::move(lines[i]));
            } else if (!replaced) {
                kept.push_back(newLine);
                replaced = true;
            }
        }
        lines = std::move(kept);
    }
    // Covers a missing file as well as a file without an equal key; the new line then goes last.
    if (!replaced) lines.push_back(newLine);
    // A new file holds who may log in: nobody else reads or changes it.
    platform::writeFileAtomically(path_, joinLines(lines), !text.has_value());
    // Reached only once the write has returned, so an edit that threw is not logged as done.
    Log::info("{} {} key {}", replaced ? "Replaced" : "Added", key.getAlgorithm(), key.getFingerprint());
}

void AuthorizedKeysFileProvider::remove(const SshPublicKey& key, std::string_view username, brenlow::ssh::Connection&) {
    if (!servesUser(username)) throw SecurityException("The keys of " + path_.string() + " are not this user's");

    std::lock_guard lock(editMutex_);
    auto text = readText();
    if (!text) throw platform::FileNotFoundException(path_.string() + " does not exist");
    std::set<std::size_t> equal;
    for (const auto& entry : AuthorizedKeysFile::parse(*text, path_.string()))
        if (entry.key->equals(key)) equal.insert(entry.line);
    // Thrown before anything is written, so a failed removal leaves the file as it was.
    if (equal.empty()) throw KeyNotFoundException("The key is not in " + path_.string());

    Lines lines = splitLines(*text);
    Lines kept;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!equal.contains(i + 1)) kept.push_back(std::move(lines[i]));
    // The flag is false because the file is known to exist at this point; add passes true only
    // when it creates one. Removing the only line leaves an empty file, which authorises no key.
    platform::writeFileAtomically(path_, joinLines(kept), false);
    Log::info("Removed {} key {}", key.getAlgorithm(), key.getFingerprint());
}

}  // namespace server
