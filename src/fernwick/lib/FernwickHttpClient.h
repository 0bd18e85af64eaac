#pragma once
// The one place that speaks HTTP to a Fernwick server: the device authorisation grant and its
// token polls (RFC 8628), the refresh-token grant, certificate signing, device revocation and the
// connection assessment. It holds no credentials and decides nothing about OAuth errors: the
// caller makes the access token and DPoP proof of each call. Made for one operation and dropped;
// immutable, so it may be used from several threads.
//
// TLS is verified against the system's trust store, plus the CA file named by
// MCP_FERNWICK_CA_FILE when set. The ignore-TLS-trust flag (accept any certificate, skip the host
// name check) is honoured only when the operator has set MCP_ALLOW_INSECURE_TLS=true; otherwise
// the constructor refuses it.
//
// Requests carry exactly the headers of their call (curl's default Accept is removed), go to the
// server directly (no proxy from the environment) and follow no redirect; a reply body over 1 MiB
// fails as an I/O error. The first request makes a write to a closed socket fail instead of raising
// SIGPIPE, process-wide (curl cannot do it per call when signals are off, as threads need).
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fernwick::lib {

using Json = nlohmann::ordered_json;

class FernwickHttpClient {
public:
    static constexpr std::int64_t CONNECT_TIMEOUT_MILLIS = 10'000;
    static constexpr std::int64_t REQUEST_TIMEOUT_MILLIS = 20'000;
    static constexpr std::string_view ALLOW_INSECURE_TLS_ENV = "MCP_ALLOW_INSECURE_TLS";
    static constexpr std::string_view CA_FILE_ENV = "MCP_FERNWICK_CA_FILE";

    // Throws IllegalStateException when ignoreTlsTrust is asked for and the operator has not allowed it.
    FernwickHttpClient(std::string serverBaseUrl, bool ignoreTlsTrust);

    // The JSON of a reply body to operation `label`. A body that is not JSON, or holds a value the
    // reader cannot take (a number beyond a double's range), is platform::IOException naming the
    // operation and never quoting the body.
    static Json parseReplyBody(const std::string& body, std::string_view label);

    // Whether MCP_ALLOW_INSECURE_TLS is "true" (any letter case).
    static bool insecureTlsAllowed();

    const std::string& baseUrl() const noexcept { return baseUrl_; }
    std::string tokenEndpointUrl() const;
    std::string signEndpointUrl() const;
    // Throws IllegalArgumentException for an empty, "." or ".." id.
    std::string revokeDeviceUrl(std::string_view deviceId) const;
    std::string connectionAssessmentEndpointUrl() const;

    // Every call blocks until the reply or a time-out; transport failures are platform::IOException
    // (curl's text, never a token), a reply of status 400 or more is FernwickApiException and a
    // reply body that is not JSON fails as parseReplyBody says. A URL
    // that is not http or https with a host is IllegalArgumentException, before anything is sent.
    Json deviceAuthorize(const std::string& clientId, const std::string& scope,
                         const std::optional<std::string>& deviceName) const;
    // The reply's JSON whatever its status, so OAuth error replies reach the caller.
    Json pollToken(const std::string& clientId, const std::string& deviceCode, const std::string& dpopProof) const;
    Json refreshToken(const std::string& refreshToken, const std::string& dpopProof) const;
    Json sign(const std::string& accessToken, const std::string& dpopProof, const std::string& publicKey,
              const std::string& principal, const std::string& serverFingerprint,
              const std::optional<std::string>& timeZone, const std::optional<std::string>& certificateType) const;
    // The reply's status; no status is a failure and the body is ignored.
    int revokeDevice(std::string_view deviceId, const std::string& accessToken, const std::string& dpopProof) const;
    Json assessConnection(const std::string& accessToken, const std::string& dpopProof, const std::string& host,
                          int port, const std::string& username, bool passwordAuthentication,
                          bool keyboardInteractiveAuthentication, const std::optional<std::string>& privateKeyPath,
                          bool fernwickRequested, bool fernwickUsed, bool fallbackAuthentication) const;

    // The status and raw body of one reply.
    struct HttpReply {
        int status = 0;
        std::string body;
    };
    // Time-outs of one request; a connect time-out of 0 leaves the connect bounded by the request's.
    struct Timeouts {
        std::int64_t connectMillis = CONNECT_TIMEOUT_MILLIS;
        std::int64_t requestMillis = REQUEST_TIMEOUT_MILLIS;
    };
    // One request to `url` as the operations above send theirs (the same TLS trust, no proxy, no
    // redirect followed, the 1 MiB reply cap), with exactly `headers` and, when given, the body;
    // for callers that speak another API on the same terms. Any status is returned.
    static HttpReply exchange(std::string_view method, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::optional<std::string>& body, bool ignoreTlsTrust, Timeouts timeouts);

    // Judges the server a request is about to dial: the numeric addresses to connect to for the
    // URL's host (without brackets) and port, or a throw that refuses the request. With a judge
    // set, a request connects to exactly the addresses it answered and never resolves the name
    // again, so a name that answers differently after the check cannot lead elsewhere. Process-wide;
    // none by default. Thread-safe.
    using AddressJudge = std::function<std::vector<std::string>(const std::string& host, int port)>;
    static void setAddressJudge(AddressJudge judge);

    // HTML form encoding in UTF-8: letters, digits and ".-*_" kept, space as "+", the rest %XX.
    static std::string formEncode(std::string_view value);

private:
    std::string baseUrl_;
    bool ignoreTlsTrust_;
};

}  // namespace fernwick::lib
