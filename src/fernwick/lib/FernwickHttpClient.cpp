#include "fernwick/lib/FernwickHttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/util/FormEncoding.h"
#include "fernwick/lib/CurlTransfer.h"
#include "fernwick/lib/FernwickApiException.h"
#include "platform/Environment.h"
#include "platform/Errors.h"

namespace fernwick::lib {

namespace {

// Replies are small JSON documents; anything larger is not a Fernwick server speaking.
constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

constexpr const char* FORM = "application/x-www-form-urlencoded";
constexpr const char* JSON_TYPE = "application/json";

struct CurlUrlFree {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

struct ReplyBody {
    std::string text;
    bool tooLarge = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<ReplyBody*>(target);
    const std::size_t bytes = size * count;
    if (bytes > MAX_REPLY_BYTES - body->text.size()) {
        body->tooLarge = true;
        return 0;  // makes curl end the transfer with CURLE_WRITE_ERROR
    }
    body->text.append(data, bytes);
    return bytes;
}

bool isBlank(const std::optional<std::string>& text) {
    return !text || text->find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// An absolute http or https URL with a host, checked before anything is sent. curl's own parser
// is lenient ("https:///x" would name the host "x"), so the authority is looked at here first.
void checkRequestUrl(const std::string& url) {
    const auto refuse = [&url] {
        throw platform::IllegalArgumentException("Not an absolute http or https URL with a host: " + url);
    };
    const std::size_t separator = url.find("://");
    if (separator == std::string::npos) refuse();
    std::string scheme = url.substr(0, separator);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "https" && scheme != "http") refuse();
    const std::size_t authorityStart = separator + 3;
    std::string_view authority(url);
    authority = authority.substr(authorityStart, url.find_first_of("/?#", authorityStart) - authorityStart);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const std::string_view host = authority.starts_with("[") ? authority.substr(0, authority.find(']') + 1)
                                                             : authority.substr(0, authority.find(':'));
    if (host.empty() || host == "[]" || host.find_first_of(" \t\r\n") != std::string_view::npos) refuse();

    CurlUrlPtr parsed(curl_url());
    if (!parsed) throw platform::IOException("curl_url failed");
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) refuse();
}

std::mutex& judgeMutex() {
    static std::mutex mutex;
    return mutex;
}

FernwickHttpClient::AddressJudge& addressJudge() {
    static FernwickHttpClient::AddressJudge judge;
    return judge;
}

// Pins the URL's host to the addresses the judge answers (curl's resolve list, kept by the caller
// until the transfer ends); an empty list when no judge is set. The judge's refusal passes out.
CurlSlistPtr pinnedAddresses(CURL* easy, const std::string& url) {
    FernwickHttpClient::AddressJudge judge;
    {
        std::lock_guard lock(judgeMutex());
        judge = addressJudge();
    }
    CurlSlistPtr pinned;
    if (!judge) return pinned;
    CurlUrlPtr parsed(curl_url());
    if (!parsed) throw platform::IOException("curl_url failed");
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw platform::IllegalArgumentException("Not an absolute http or https URL with a host: " + url);
    char* hostPart = nullptr;
    char* portPart = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &hostPart, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_PORT, &portPart, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        curl_free(hostPart);
        curl_free(portPart);
        throw platform::IllegalArgumentException("Not an absolute http or https URL with a host: " + url);
    }
    const std::string host(hostPart);
    const std::string port(portPart);
    curl_free(hostPart);
    curl_free(portPart);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    const std::vector<std::string> addresses =
        judge(bracketed ? host.substr(1, host.size() - 2) : host, std::stoi(port));
    if (addresses.empty()) throw platform::IOException("No address to connect to for " + host);
    std::string entry = host + ":" + port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0) entry += ',';
        const bool v6 = addresses[i].find(':') != std::string::npos;
        if (v6) entry += '[';
        entry += addresses[i];
        if (v6) entry += ']';
    }
    appendHeader(pinned, entry);
    setOption(easy, CURLOPT_RESOLVE, pinned.get(), "CURLOPT_RESOLVE");
    return pinned;
}

struct Reply {
    long status = 0;
    std::string body;
};

// One request on a fresh handle: exactly the given headers (curl's own Accept and Expect are
// removed), no redirects, no proxy, TLS verified unless the operator allowed otherwise.
Reply sendRequest(const char* method, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::optional<std::string>& body, bool ignoreTlsTrust,
                  FernwickHttpClient::Timeouts timeouts = {}) {
    checkRequestUrl(url);
    ensureCurlInitialised();
    CurlEasyPtr easy = newEasyHandle();
    CURL* e = easy.get();

    CurlSlistPtr headerList;
    auto addHeader = [&headerList](const std::string& line) { appendHeader(headerList, line); };
    omitCurlDefaultHeaders(headerList, body.has_value());
    for (const auto& [name, value] : headers) {
        // curl sends header lines as given: a line break would start a header of the value's choosing.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw platform::IllegalArgumentException("The " + name + " header value holds a line break or NUL");
        addHeader(name + ": " + value);
    }

    char errorText[CURL_ERROR_SIZE] = {};
    ReplyBody reply;
    setDirectRequest(e, url, errorText);
    const CurlSlistPtr pinned = pinnedAddresses(e, url);
    if (timeouts.connectMillis > 0)
        setOption(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connectMillis), "CURLOPT_CONNECTTIMEOUT_MS");
    setOption(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.requestMillis), "CURLOPT_TIMEOUT_MS");
    if (ignoreTlsTrust) {
        setOption(e, CURLOPT_SSL_VERIFYPEER, 0L, "CURLOPT_SSL_VERIFYPEER");
        setOption(e, CURLOPT_SSL_VERIFYHOST, 0L, "CURLOPT_SSL_VERIFYHOST");
    } else {
        setVerifiedTls(e);
    }
    if (std::string_view(method) != "POST") setOption(e, CURLOPT_CUSTOMREQUEST, method, "CURLOPT_CUSTOMREQUEST");
    if (body) {
        setOption(e, CURLOPT_POST, 1L, "CURLOPT_POST");
        setOption(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()), "CURLOPT_POSTFIELDSIZE_LARGE");
        setOption(e, CURLOPT_COPYPOSTFIELDS, body->c_str(), "CURLOPT_COPYPOSTFIELDS");
    }
    setOption(e, CURLOPT_HTTPHEADER, headerList.get(), "CURLOPT_HTTPHEADER");
    setOption(e, CURLOPT_WRITEFUNCTION, &appendBody, "CURLOPT_WRITEFUNCTION");
    setOption(e, CURLOPT_WRITEDATA, static_cast<void*>(&reply), "CURLOPT_WRITEDATA");

    const CURLcode result = curl_easy_perform(e);
    // The target names no secret (no query, the device id is not one); the rest is curl's text.
    const std::string target = std::string(method) + " " + url;
    if (reply.tooLarge)
        throw platform::IOException(target + ": reply body larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes");
    if (result != CURLE_OK)
        throw platform::IOException(target + ": " +
                                    (errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result)));
    Reply answer;
    if (CURLcode rc = curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status); rc != CURLE_OK)
        throw platform::IOException(std::string("curl_easy_getinfo: ") + curl_easy_strerror(rc));
    if (answer.status == 0) throw platform::IOException(target + ": no HTTP status in the reply");
    answer.body = std::move(reply.text);
    return answer;
}

std::string formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += FernwickHttpClient::formEncode(name) + "=" + FernwickHttpClient::formEncode(value);
    }
    return body;
}

Json expectJson(const Reply& reply, const std::string& label) {
    if (reply.status >= 400) throw FernwickApiException(static_cast<int>(reply.status), label, reply.body);
    return FernwickHttpClient::parseReplyBody(reply.body, label);
}

void refuseUnallowedInsecureTls(bool ignoreTlsTrust) {
    if (ignoreTlsTrust && !FernwickHttpClient::insecureTlsAllowed())
        throw platform::IllegalStateException(
            "ignoreSslTrust is refused: the operator has not allowed unverified TLS (set MCP_ALLOW_INSECURE_TLS=true)");
}

std::string dpopAuthorization(const std::string& accessToken) {
    return "DPoP " + accessToken;
}

}  // namespace

FernwickHttpClient::FernwickHttpClient(std::string serverBaseUrl, bool ignoreTlsTrust)
    : baseUrl_(std::move(serverBaseUrl)), ignoreTlsTrust_(ignoreTlsTrust) {
    if (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
    refuseUnallowedInsecureTls(ignoreTlsTrust_);
}

FernwickHttpClient::HttpReply FernwickHttpClient::exchange(
    std::string_view method, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::optional<std::string>& body, bool ignoreTlsTrust, Timeouts timeouts) {
    refuseUnallowedInsecureTls(ignoreTlsTrust);
    const std::string methodText(method);
    Reply reply = sendRequest(methodText.c_str(), url, headers, body, ignoreTlsTrust, timeouts);
    return HttpReply{static_cast<int>(reply.status), std::move(reply.body)};
}

void FernwickHttpClient::setAddressJudge(AddressJudge judge) {
    std::lock_guard lock(judgeMutex());
    addressJudge() = std::move(judge);
}

// The parser's own message quotes the text it stopped in, which in a token reply is a token: ours
// names only the operation and the byte, or the library's error number for JSON that is well
// formed but unreadable (a number beyond a double's range, 1e400).
Json FernwickHttpClient::parseReplyBody(const std::string& body, std::string_view label) {
    try {
        return Json::parse(body);
    } catch (const Json::parse_error& e) {
        throw platform::IOException("The Fernwick server's " + std::string(label) +
                                    " reply is not well-formed JSON (byte " + std::to_string(e.byte) + ")");
    } catch (const Json::exception& e) {
        throw platform::IOException("The Fernwick server's " + std::string(label) +
                                    " reply holds JSON this node cannot read (error " + std::to_string(e.id) + ")");
    }
}

bool FernwickHttpClient::insecureTlsAllowed() {
    auto value = platform::getEnv(ALLOW_INSECURE_TLS_ENV);
    if (!value) return false;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "true";
}

std::string FernwickHttpClient::tokenEndpointUrl() const {
    return baseUrl_ + "/oauth2/token";
}

std::string FernwickHttpClient::signEndpointUrl() const {
    return baseUrl_ + "/api/v1/ssh/sign";
}

std::string FernwickHttpClient::revokeDeviceUrl(std::string_view deviceId) const {
    if (deviceId.empty() || deviceId == "." || deviceId == "..")
        throw platform::IllegalArgumentException("A device id must be one path segment other than \".\" and \"..\"");
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string segment;
    for (char ch : deviceId) {
        const auto c = static_cast<unsigned char>(ch);
        // RFC 3986 section 2.3 unreserved characters stay; every other byte is escaped.
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            segment += ch;
        } else {
            segment += '%';
            segment += HEX[c >> 4];
            segment += HEX[c & 0x0F];
        }
    }
    return baseUrl_ + "/api/v1/devices/" + segment;
}

std::string FernwickHttpClient::connectionAssessmentEndpointUrl() const {
    return baseUrl_ + "/api/v1/connections/assess";
}

std::string FernwickHttpClient::formEncode(std::string_view value) {
    return common::util::formEncode(value);
}

Json FernwickHttpClient::deviceAuthorize(const std::string& clientId, const std::string& scope,
                                         const std::optional<std::string>& deviceName) const {
    std::vector<std::pair<std::string, std::string>> fields = {{"client_id", clientId}, {"scope", scope}};
    if (!isBlank(deviceName)) fields.emplace_back("device_name", *deviceName);
    const Reply reply = sendRequest("POST", baseUrl_ + "/oauth2/device_authorization", {{"Content-Type", FORM}},
                                    formBody(fields), ignoreTlsTrust_);
    return expectJson(reply, "device_authorization");
}

Json FernwickHttpClient::pollToken(const std::string& clientId, const std::string& deviceCode,
                                   const std::string& dpopProof) const {
    const std::string body = formBody({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                       {"client_id", clientId},
                                       {"device_code", deviceCode}});
    const Reply reply =
        sendRequest("POST", tokenEndpointUrl(), {{"Content-Type", FORM}, {"DPoP", dpopProof}}, body, ignoreTlsTrust_);
    // OAuth errors (authorization_pending, slow_down, ...) come with status 400 and are the
    // caller's to read.
    return parseReplyBody(reply.body, "token");
}

Json FernwickHttpClient::refreshToken(const std::string& refreshToken, const std::string& dpopProof) const {
    const std::string body = formBody({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
    const Reply reply =
        sendRequest("POST", tokenEndpointUrl(), {{"Content-Type", FORM}, {"DPoP", dpopProof}}, body, ignoreTlsTrust_);
    return expectJson(reply, "refresh_token");
}

Json FernwickHttpClient::sign(const std::string& accessToken, const std::string& dpopProof,
                              const std::string& publicKey, const std::string& principal,
                              const std::string& serverFingerprint, const std::optional<std::string>& timeZone,
                              const std::optional<std::string>& certificateType) const {
    Json body = Json::object();
    body["public_key"] = publicKey;
    body["principal"] = principal;
    body["server_fingerprint"] = serverFingerprint;
    if (!isBlank(timeZone)) body["timezone"] = *timeZone;
    body["certificate_type"] = certificateType ? Json(*certificateType) : Json(nullptr);
    const Reply reply = sendRequest(
        "POST", signEndpointUrl(),
        {{"Content-Type", JSON_TYPE}, {"Authorization", dpopAuthorization(accessToken)}, {"DPoP", dpopProof}},
        body.dump(-1, ' ', false, Json::error_handler_t::replace), ignoreTlsTrust_);
    return expectJson(reply, "sign");
}

int FernwickHttpClient::revokeDevice(std::string_view deviceId, const std::string& accessToken,
                                     const std::string& dpopProof) const {
    const Reply reply = sendRequest("DELETE", revokeDeviceUrl(deviceId),
                                    {{"Authorization", dpopAuthorization(accessToken)}, {"DPoP", dpopProof}},
                                    std::nullopt, ignoreTlsTrust_);
    return static_cast<int>(reply.status);
}

Json FernwickHttpClient::assessConnection(const std::string& accessToken, const std::string& dpopProof,
                                          const std::string& host, int port, const std::string& username,
                                          bool passwordAuthentication, bool keyboardInteractiveAuthentication,
                                          const std::optional<std::string>& privateKeyPath, bool fernwickRequested,
                                          bool fernwickUsed, bool fallbackAuthentication) const {
    Json body = Json::object();
    body["host"] = host;
    body["port"] = port;
    body["username"] = username;
    body["passwordAuthentication"] = passwordAuthentication;
    body["keyboardInteractiveAuthentication"] = keyboardInteractiveAuthentication;
    body["privateKeyPath"] = privateKeyPath ? Json(*privateKeyPath) : Json(nullptr);
    body["fernwickRequested"] = fernwickRequested;
    body["fernwickUsed"] = fernwickUsed;
    body["fallbackAuthentication"] = fallbackAuthentication;
    const Reply reply = sendRequest(
        "POST", connectionAssessmentEndpointUrl(),
        {{"Content-Type", JSON_TYPE}, {"Authorization", dpopAuthorization(accessToken)}, {"DPoP", dpopProof}},
        body.dump(-1, ' ', false, Json::error_handler_t::replace), ignoreTlsTrust_);
    return expectJson(reply, "connection-assessment");
}

}  // namespace fernwick::lib
