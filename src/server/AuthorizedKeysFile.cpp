/*
 * Walks a key text line by line and judges each line by its first word before its key is decoded.
 * A line passes the trimming, the blank and "#" test, the certificate test and the key type test
 * before the key reader sees it; a failure at one of the later steps goes through refuse and the
 * loop moves on. The helpers return views into the caller's bytes, so a line is copied only when
 * it is handed to the reader.
 */
#include "server/AuthorizedKeysFile.h"

#include <exception>
#include <optional>

#include "common/logger/Log.h"
#include "common/publickey/OpenSSHPublicKeyFile.h"
#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/jce/OpenSshCertificate.h"

namespace server {

using common::logger::Log;
using common::ssh::components::ComponentManager;
using common::ssh::components::jce::OpenSshCertificate;

namespace {

using KeyTypes = common::ssh::components::ComponentFactory<common::ssh::components::SshPublicKey>;

bool isBlank(char c) noexcept {
    return c == ' ' || c == '\t';
}

// Strips "\r" as well as blanks, so a file with "\r\n" line ends parses like one with "\n". The
// result points into the argument's storage.
std::string_view trimmed(std::string_view text) noexcept {
    while (!text.empty() && (isBlank(text.front()) || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string_view firstWord(std::string_view text) noexcept {
    std::size_t end = 0;
    while (end < text.size() && !isBlank(text[end]))
        ++end;
    return text.substr(0, end);
}

// Whether any blank-separated word of the line is a key type: then what precedes it is options.
// Quoting inside option values is not followed; this only chooses the reason that is logged.
bool namesKeyTypeLater(std::string_view line, const KeyTypes& keys) {
    // The first word is passed over because the caller has already found that it is no key type.
    // With ssh-ed25519 supported, "no-pty ssh-ed25519 AAAA" skips the word at 0 and matches the
    // one at 7.
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && isBlank(line[pos]))
            ++pos;
        std::string_view word = firstWord(line.substr(pos));
        if (pos > 0 && !word.empty() && (keys.contains(word) || OpenSshCertificate::isCertificateAlgorithm(word)))
            return true;
        pos += word.size();
    }
    return false;
}

void refuse(std::string_view source, std::size_t lineNumber, std::string_view reason) {
    Log::warn("{} line {}: {}; line skipped", std::string(source), std::to_string(lineNumber), std::string(reason));
}

}  // namespace

std::vector<AuthorizedKeysFile::Entry> AuthorizedKeysFile::parse(std::span<const std::uint8_t> text,
                                                                 std::string_view source) {
    const std::string_view all(reinterpret_cast<const char*>(text.data()), text.size());
    const KeyTypes keys = ComponentManager::getInstance().supportedPublicKeys();
    std::vector<Entry> entries;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        // A last line without a newline ends at the text's size; start then becomes size + 1,
        // which ends the loop.
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = trimmed(all.substr(start, end - start));
        start = end + 1;
        // Counted before blank and "#" lines are skipped, since callers use the number to find the
        // raw line again.
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;

        const std::string_view type = firstWord(line);
        if (OpenSshCertificate::isCertificateAlgorithm(type)) {
            refuse(source, lineNumber, "certificates are accepted only through their authority");
            continue;
        }
        if (!keys.contains(type)) {
            refuse(source, lineNumber,
                   namesKeyTypeLater(line, keys) ? "key options are not supported" : "not a supported key line");
            continue;
        }
        // The try block covers a single line, so one undecodable key does not lose the entries
        // around it.
        try {
            common::publickey::OpenSSHPublicKeyFile file(std::vector<std::uint8_t>(line.begin(), line.end()));
            std::shared_ptr<const common::ssh::components::SshPublicKey> key = file.toPublicKey();
            // The first word is only the line's claim; the decoded object is tested too, so a
            // certificate behind a plain type name is refused as well.
            if (dynamic_cast<const OpenSshCertificate*>(key.get()) != nullptr) {
                refuse(source, lineNumber, "certificates are accepted only through their authority");
                continue;
            }
            entries.push_back(Entry{lineNumber, std::move(key), file.getComment().value_or(std::string())});
        } catch (const std::exception& e) {
            // The reader's messages name fields and formats, never key bytes.
            refuse(source, lineNumber, std::string("unreadable key: ") + e.what());
        }
    }
    return entries;
}

}  // namespace server
