/*
 * Turns registered clients into a compact JSON array on disk and back. Loading parses and checks
 * the whole file, falling back to a version without its last object when the text does not parse.
 * Saving rewrites everything, while append overwrites just the closing bracket, and both build
 * their objects with encode. The methods share two facts under one lock: the size of the file and
 * whether it must be rewritten whole. Once that flag is set, append refuses until a save succeeds.
 */
#include "mcp/oauth/OAuthClientStore.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Files.h"

namespace mcp::oauth {
namespace {

using Json = nlohmann::ordered_json;
using common::logger::Log;

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// A missing, non-string or blank value throws, and nothing on the way up through load catches it,
// so one bad field fails the whole load.
std::string requiredString(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string() || isBlank(it->get<std::string>())) {
        throw platform::IOException(std::string("Stored OAuth client field ") + name + " must be a string");
    }
    return it->get<std::string>();
}

OAuthClient decode(const Json& object) {
    std::string clientId = requiredString(object, "client_id");
    std::string clientName = requiredString(object, "client_name");
    auto uris = object.find("redirect_uris");
    if (uris == object.end() || !uris->is_array() || uris->empty()) {
        throw platform::IOException("Stored OAuth client redirect_uris must be a non-empty array");
    }
    std::vector<Uri> redirectUris;
    for (const Json& element : *uris) {
        // The catch also takes the exception thrown just below, so a wrong type and an unparsable
        // URI surface with the same message, the specific reason nested as its cause.
        try {
            if (!element.is_string() || isBlank(element.get<std::string>())) {
                throw platform::IOException("Stored OAuth client redirect_uri must be a string");
            }
            redirectUris.push_back(Uri::parse(element.get<std::string>()));
        } catch (const std::exception&) {
            throw platform::IOException("Invalid OAuth client in persistent store", std::current_exception());
        }
    }
    return OAuthClient(std::move(clientId), std::move(clientName), redirectUris);
}

Json encode(const OAuthClient& client, const std::map<std::string, OAuthClientStatus>& statuses) {
    Json uris = Json::array();
    for (const Uri& uri : client.redirectUris())
        uris.push_back(uri.text());
    Json object = Json::object();
    // This key must be inserted first: ordered_json writes keys in insertion order, and
    // withoutUnfinishedLast finds where objects start by looking for "client_id" right after the
    // brace.
    object["client_id"] = client.clientId();
    object["client_name"] = client.clientName();
    object["redirect_uris"] = std::move(uris);
    // Without a known status both keys are left out, which load accepts and storedSize relies on.
    if (auto it = statuses.find(client.clientId()); it != statuses.end()) {
        object["registered_at"] = it->second.registeredAtMillis;
        object["authorized"] = it->second.authorized;
    }
    return object;
}

// A file whose last object was cut short by an interrupted append, without that object; none
// for any other damage. Appends write "," (or nothing, into an empty array), the object and "]"
// over the old closing bracket, so only the last object can be unfinished, and it starts where
// the last object starts.
std::optional<Json> withoutUnfinishedLast(const std::vector<std::uint8_t>& bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    constexpr std::string_view FIRST = "[{\"client_id\":";
    constexpr std::string_view NEXT = ",{\"client_id\":";
    if (!text.starts_with(FIRST)) return std::nullopt;
    // The marker cannot match inside a client name, because JSON escapes the quotes there. With
    // one whole entry followed by one cut off after its "client_id" key, the text up to the second
    // comma is kept and closed again.
    std::size_t last = text.rfind(NEXT);
    std::string kept = last == std::string_view::npos ? std::string("[") : std::string(text.substr(0, last));
    kept.push_back(']');
    try {
        // Parsing again checks what was kept; damage further forward fails here too, and load then
        // reports the first parse error.
        return Json::parse(kept);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

constexpr std::string_view LONGEST_STATUS = ",\"registered_at\":-9223372036854775808,\"authorized\":false";

}  // namespace

OAuthClientStore::OAuthClientStore(std::filesystem::path file) : file_(std::move(file)) {}

std::map<std::string, OAuthClient> OAuthClientStore::load(std::map<std::string, OAuthClientStatus>* statuses) const {
    std::lock_guard lock(mutex_);
    std::map<std::string, OAuthClient> clients;
    std::error_code error;
    if (!std::filesystem::exists(file_, error)) {
        // A failed stat also makes exists return false. Without this check an unreachable file
        // would pass for an empty store, and a later save could replace it.
        if (error) throw platform::IOException("stat " + file_.string() + ": " + error.message());
        return clients;
    }
    std::vector<std::uint8_t> bytes = platform::readFile(file_);
    Json document;
    bool damaged = false;
    try {
        document = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception& e) {
        std::optional<Json> repaired = withoutUnfinishedLast(bytes);
        if (!repaired) throw platform::IOException(e.what(), std::current_exception());
        Log::warn("The OAuth client store {} ends in an unfinished registration; it is left out", file_.string());
        document = std::move(*repaired);
        damaged = true;
    }
    if (document.is_null()) throw platform::IOException("OAuth client store must contain a JSON array");
    if (!document.is_array()) throw platform::IOException("OAuth client store must contain a JSON array of objects");
    for (const Json& element : document) {
        if (!element.is_object())
            throw platform::IOException("OAuth client store must contain a JSON array of objects");
        OAuthClient client = decode(element);
        std::string id = client.clientId();
        auto registered = element.find("registered_at");
        auto authorized = element.find("authorized");
        // Both fields must be present with the right types; otherwise the client still loads, just
        // without a status. Entries go in as the loop runs, so a throw further on leaves the
        // caller's map partly filled.
        if (statuses && registered != element.end() && registered->is_number_integer() && authorized != element.end() &&
            authorized->is_boolean())
            statuses->insert_or_assign(id, OAuthClientStatus{registered->get<std::int64_t>(), authorized->get<bool>()});
        clients.insert_or_assign(std::move(id), std::move(client));
    }
    // Reached only after every entry has passed, so a failed load leaves the remembered size and
    // flag alone. For a repaired file the size still includes the unfinished tail, since nothing
    // has been written yet.
    fileBytes_ = bytes.size();
    rewriteDue_ = damaged;
    return clients;
}

void OAuthClientStore::save(const std::vector<OAuthClient>& clients,
                            const std::map<std::string, OAuthClientStatus>& statuses) const {
    std::lock_guard lock(mutex_);
    Json document = Json::array();
    for (const OAuthClient& client : clients)
        document.push_back(encode(client, statuses));
    try {
        // A bare file name has an empty parent path, and then there is no directory to create.
        if (!file_.parent_path().empty()) platform::createDirectories(file_.parent_path(), true);
        // dump throws on strings that are not valid UTF-8. It runs before the write, and the last
        // handler turns its exception into an IOException.
        std::string text = document.dump();
        platform::writeFileAtomically(file_, text, true);
        // Both fields change only once the new file is in place, so a failed save leaves append
        // refusing if it refused before.
        fileBytes_ = text.size();
        rewriteDue_ = false;
    } catch (const platform::IOException&) {
        throw;
    } catch (const std::exception& e) {
        throw platform::IOException(e.what(), std::current_exception());
    }
}

bool OAuthClientStore::append(const OAuthClient& client, const OAuthClientStatus& status) {
    std::lock_guard lock(mutex_);
    std::error_code error;
    if (rewriteDue_ || !std::filesystem::is_regular_file(file_, error)) return false;
    platform::RandomAccessFile file = platform::RandomAccessFile::open(file_, true);
    std::int64_t length = file.length();
    // The shortest array is "[]", two bytes.
    if (length < 2) return false;
    // Only a file as save or append leaves it: compact, ending in the array's closing bracket.
    std::array<std::uint8_t, 2> tail{};
    file.seek(length - 2);
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it repeats until both are in; zero means
    // the end came early.
    while (got < tail.size()) {
        std::size_t n = file.read(std::span(tail).subspan(got));
        if (n == 0) return false;
        got += n;
    }
    // Accepts "}]" and "[]" only. Even a trailing newline is refused, because the write position
    // below assumes the bracket is the very last byte.
    if (tail[1] != ']' || (tail[0] != '}' && tail[0] != '[')) return false;
    std::string text;
    if (tail[0] == '}') text.push_back(',');
    // The text is built in full before the first write, so a throw from dump leaves the file and
    // the flag untouched.
    text.append(encode(client, {{client.clientId(), status}}).dump());
    text.push_back(']');
    try {
        // Starts on the old bracket. A 100-byte file given 60 bytes of text is written from offset
        // 99 and ends up 159 bytes long.
        file.seek(length - 1);
        file.write(text);
        file.sync();
        file.close();
    } catch (...) {
        // The old closing bracket may be gone: only a whole save makes the file sound again.
        rewriteDue_ = true;
        throw;
    }
    fileBytes_ = static_cast<std::size_t>(length) - 1 + text.size();
    return true;
}

std::size_t OAuthClientStore::fileBytes() const {
    std::lock_guard lock(mutex_);
    return fileBytes_;
}

// Sizes an entry as if it always had a comma and the widest status: the smallest 64-bit number and
// "false", 56 bytes together. An object of 150 bytes therefore counts as 207, and a later change
// of status cannot push the entry past its estimate.
std::size_t OAuthClientStore::storedSize(const OAuthClient& client) {
    // The separating comma, the object without its status, and the longest status.
    return 1 + encode(client, {}).dump().size() + LONGEST_STATUS.size();
}

}  // namespace mcp::oauth
