#pragma once
// The consent step of the authorisation server: an HTML page that names the client and where it
// will send the browser, lists the requested access, and asks for the MCP token as password with
// Allow and Reject. The password is read from the POST body only and compared in constant time;
// after MAX_FAILURES wrong passwords from one address within FAILURE_WINDOW_MILLIS that address
// gets 429 until the oldest failure leaves the window.
//
// Threads: any number of HTTP worker threads; the failure table is under the provider's lock
// (a leaf).
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/util/SecretBytes.h"
#include "mcp/oauth/OAuthAuthorizationProvider.h"
#include "platform/Clock.h"

namespace mcp::oauth {

class FormOAuthAuthorizationProvider : public OAuthAuthorizationProvider {
public:
    static constexpr const char* SUBJECT = "mcp-user";
    static constexpr const char* REJECTED = "The user rejected the authorization request";
    static constexpr const char* WRONG_PASSWORD = "The password is incorrect.";
    static constexpr const char* TOO_MANY_FAILURES = "Too many incorrect passwords. Try again in a minute.";
    static constexpr int MAX_FAILURES = 5;
    static constexpr std::int64_t FAILURE_WINDOW_MILLIS = 60'000;

    // Throws IllegalArgumentException "OAuth form password cannot be blank". `clock` must outlive
    // the provider.
    explicit FormOAuthAuthorizationProvider(std::string_view password,
                                            const platform::Clock& clock = platform::systemClock());

    void beginAuthorization(OAuthAuthorizationFlow& flow, const OAuthHttpRequest& request,
                            http::HttpResponse& response) override;
    void continueAuthorization(OAuthAuthorizationFlow& flow, const OAuthHttpRequest& request,
                               http::HttpResponse& response) override;

    // The consent page, with an error line when `error` is given.
    static void writeForm(const OAuthAuthorizationFlow& flow, http::HttpResponse& response,
                          const std::optional<std::string>& error, int status = 200);
    // HTML text escaping of & < > " and '.
    static std::string escape(std::string_view text);

private:
    // Milliseconds until `address` may try again; 0 when it may now. Drops failures that have
    // left the window.
    std::int64_t lockedOutFor(const std::string& address);
    void recordFailure(const std::string& address);
    void clearFailures(const std::string& address);

    const common::util::SecretBytes password_;
    const platform::Clock& clock_;
    std::mutex mutex_;
    std::map<std::string, std::deque<std::int64_t>> failures_;
};

}  // namespace mcp::oauth
