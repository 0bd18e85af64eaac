#include "mcp/oauth/OAuthClientStore.h"

#include <nlohmann/json.hpp>

#include "platform/Errors.h"
#include "platform/Files.h"

namespace mcp::oauth {
namespace {

using Json = nlohmann::ordered_json;

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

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
    object["client_id"] = client.clientId();
    object["client_name"] = client.clientName();
    object["redirect_uris"] = std::move(uris);
    if (auto it = statuses.find(client.clientId()); it != statuses.end()) {
        object["registered_at"] = it->second.registeredAtMillis;
        object["authorized"] = it->second.authorized;
    }
    return object;
}

}  // namespace

OAuthClientStore::OAuthClientStore(std::filesystem::path file) : file_(std::move(file)) {}

std::map<std::string, OAuthClient> OAuthClientStore::load(std::map<std::string, OAuthClientStatus>* statuses) const {
    std::lock_guard lock(mutex_);
    std::map<std::string, OAuthClient> clients;
    std::error_code error;
    if (!std::filesystem::exists(file_, error)) {
        if (error) throw platform::IOException("stat " + file_.string() + ": " + error.message());
        return clients;
    }
    std::vector<std::uint8_t> bytes = platform::readFile(file_);
    Json document;
    try {
        document = Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception& e) {
        throw platform::IOException(e.what(), std::current_exception());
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
        if (statuses && registered != element.end() && registered->is_number_integer() && authorized != element.end() &&
            authorized->is_boolean())
            statuses->insert_or_assign(id, OAuthClientStatus{registered->get<std::int64_t>(), authorized->get<bool>()});
        clients.insert_or_assign(std::move(id), std::move(client));
    }
    return clients;
}

void OAuthClientStore::save(const std::vector<OAuthClient>& clients,
                            const std::map<std::string, OAuthClientStatus>& statuses) const {
    std::lock_guard lock(mutex_);
    Json document = Json::array();
    for (const OAuthClient& client : clients)
        document.push_back(encode(client, statuses));
    try {
        if (!file_.parent_path().empty()) platform::createDirectories(file_.parent_path(), true);
        platform::writeFileAtomically(file_, document.dump(), true);
    } catch (const platform::IOException&) {
        throw;
    } catch (const std::exception& e) {
        throw platform::IOException(e.what(), std::current_exception());
    }
}

}  // namespace mcp::oauth
