#include "common/publickey/OpenSSHPublicKeyFile.h"

#include <exception>
#include <utility>

#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/util/Base64.h"
#include "common/util/Utils.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace common::publickey {

using common::ssh::components::ComponentFactory;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshPublicKey;
using Names = ComponentFactory<SshPublicKey>;

namespace {

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct LineScan {
    std::string_view algorithm;
    std::string_view blob;
    // What follows the space after the blob; nullopt when the blob ends the line.
    std::optional<std::string_view> rest;
};

// The next space at or after `from` that stands outside double quotes (\" inside quotes is a
// quote character), or npos.
std::size_t nextUnquotedSpace(std::string_view text, std::size_t from) {
    bool quoted = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        if (quoted && text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            ++i;
        } else if (text[i] == '"') {
            quoted = !quoted;
        } else if (text[i] == ' ' && !quoted) {
            return i;
        }
    }
    return std::string_view::npos;
}

// Looks for the first space-terminated word that is a supported key name; what precedes it
// (authorized-keys options) is skipped. Only U+0020 separates words, and a quoted option value
// is skipped whole, so a key name or blob inside it is never taken for the line's own key.
std::optional<LineScan> scanLine(std::string_view text, const Names& names) {
    std::size_t position = 0;
    for (;;) {
        std::size_t space = nextUnquotedSpace(text, position);
        if (space == std::string_view::npos) return std::nullopt;
        std::string_view candidate = text.substr(position, space - position);
        position = space + 1;
        if (candidate.empty() || !names.contains(candidate)) continue;
        LineScan scan{candidate, {}, std::nullopt};
        std::size_t blobEnd = text.find(' ', position);
        if (blobEnd == std::string_view::npos) {
            scan.blob = text.substr(position);
        } else {
            scan.blob = text.substr(position, blobEnd - position);
            scan.rest = text.substr(blobEnd + 1);
        }
        return scan;
    }
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whole-blob check for quartets of Base64 characters with an optional padded tail, the empty
// blob included. Written out by hand: a backtracking regular expression recurses per character
// and overflows the stack on the blobs of large keys.
bool isBase64Blob(std::string_view blob) {
    std::size_t n = 0;
    while (n < blob.size() && isBase64Char(blob[n]))
        ++n;
    std::string_view padding = blob.substr(n);
    if (padding.empty()) return n % 4 == 0;
    if (padding == "=") return true;
    if (padding == "==") return n % 4 <= 2;
    return false;
}

struct KeyLine {
    std::string text;
    std::size_t lineNumber;  // 1-based, the physical line the key starts on
};

// Splits the text into key lines (see the header). Stops once `limit` lines are complete.
std::vector<KeyLine> keyLines(std::string_view text, const Names& names, std::size_t limit) {
    std::vector<KeyLine> lines;
    bool continuable = false;  // the last key line ended right after its blob
    std::size_t position = 0;
    std::size_t number = 0;
    while (position < text.size()) {
        std::size_t end = text.find_first_of("\r\n", position);
        std::string_view physical;
        if (end == std::string_view::npos) {
            physical = text.substr(position);
            position = text.size();
        } else {
            physical = text.substr(position, end - position);
            position = end + 1;
            if (text[end] == '\r' && position < text.size() && text[position] == '\n') ++position;
        }
        ++number;
        std::string_view trimmed = common::util::Utils::trim(physical);
        if (trimmed.empty() || trimmed.front() == '#') {
            continuable = false;
            continue;
        }
        auto scan = scanLine(physical, names);
        if (continuable && !scan) {
            lines.back().text.append(physical);
            auto joined = scanLine(lines.back().text, names);
            continuable = joined && !joined->rest;
            continue;
        }
        if (lines.size() == limit) break;
        lines.push_back({std::string(physical), number});
        continuable = scan && !scan->rest;
    }
    return lines;
}

Names supportedNames() {
    return ComponentManager::getInstance().supportedPublicKeys();
}

}  // namespace

OpenSSHPublicKeyFile::OpenSSHPublicKeyFile(const SshPublicKey& key, std::string_view comment,
                                           std::optional<std::string_view> options) {
    if (comment.find_first_of("\r\n") != std::string_view::npos)
        throw platform::IllegalArgumentException("A public key comment cannot contain a line break");
    std::string algorithm = key.getAlgorithm();
    std::vector<std::uint8_t> blob;
    try {
        blob = key.getEncoded();
    } catch (const common::ssh::SshException&) {
        throw platform::IOException("Failed to encode public key");
    }
    std::string text = algorithm + " " + common::util::Base64::encodeBytes(blob, true);
    if (!common::util::Utils::trim(comment).empty()) {
        text.push_back(' ');
        text.append(comment);
    }
    formattedKey_.assign(text.begin(), text.end());
}

OpenSSHPublicKeyFile::OpenSSHPublicKeyFile(std::vector<std::uint8_t> formattedKey)
    : formattedKey_(std::move(formattedKey)) {}

bool OpenSSHPublicKeyFile::isFormatted(std::span<const std::uint8_t> bytes) {
    const std::string text = platform::sanitizeUtf8(asText(bytes));
    const Names names = supportedNames();
    auto lines = keyLines(text, names, 1);
    if (lines.empty()) return false;
    auto scan = scanLine(lines.front().text, names);
    return scan && isBase64Blob(scan->blob);
}

std::vector<OpenSSHPublicKeyFile> OpenSSHPublicKeyFile::parseAll(std::span<const std::uint8_t> bytes) {
    const std::string text = platform::sanitizeUtf8(asText(bytes));
    std::vector<OpenSSHPublicKeyFile> files;
    for (auto& line : keyLines(text, supportedNames(), static_cast<std::size_t>(-1))) {
        OpenSSHPublicKeyFile file(std::vector<std::uint8_t>(line.text.begin(), line.text.end()));
        try {
            file.toPublicKey();
        } catch (const std::exception&) {
            throw platform::IOException("Line " + std::to_string(line.lineNumber) + " is not a readable public key",
                                        std::current_exception());
        }
        files.push_back(std::move(file));
    }
    return files;
}

std::optional<std::string> OpenSSHPublicKeyFile::getComment() const {
    return comment_;
}

std::vector<std::uint8_t> OpenSSHPublicKeyFile::getFormattedKey() const {
    return formattedKey_;
}

std::optional<std::string> OpenSSHPublicKeyFile::getOptions() const {
    return std::nullopt;
}

std::unique_ptr<SshPublicKey> OpenSSHPublicKeyFile::toPublicKey() {
    const std::string text = platform::sanitizeUtf8(asText(formattedKey_));
    const Names names = supportedNames();
    auto lines = keyLines(text, names, 1);
    std::optional<LineScan> scan;
    if (!lines.empty()) scan = scanLine(lines.front().text, names);
    if (!scan)
        throw platform::IOException(
            "The format does not appear to be an OpenSSH public key file in the format <algorithm> <base64_blob>");
    if (scan->rest) comment_ = std::string(common::util::Utils::trim(*scan->rest));
    if (!isBase64Blob(scan->blob))
        throw platform::IOException("Public key blob does not appear to be base64 encoded data");
    auto blob = common::util::Base64::decode(scan->blob);
    return SshPublicKeyFileFactory::decodeSSH2PublicKey(
        scan->algorithm, blob ? std::span<const std::uint8_t>(*blob) : std::span<const std::uint8_t>());
}

std::string OpenSSHPublicKeyFile::toString() const {
    return platform::sanitizeUtf8(asText(formattedKey_));
}

}  // namespace common::publickey
