#pragma once
// The HTTP sessions of the setup pages: one per browser that claimed setup with the setup key,
// named by the cookie "TOLVANE_NODE_SETUP" and kept in memory only, so a restart of the node ends
// them all. A session is made only by a claim, so every live session is a claimed one.
//
// Bounded: at most `maxSessions` live at once (a new claim beyond that ends the session used
// longest ago), each ends after `idleTimeoutMillis` without a request and, however busy,
// `maxLifetimeMillis` after it was made. A claim from a browser that already has a session keeps
// that session under a new id; the old id stops working at once.
//
// Threads: any; one mutex (a leaf) guards the table. Ids and anti-forgery tokens are 32 random
// bytes in URL-safe Base64; tokens are compared in constant time and wiped when a session ends.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/SecretBytes.h"
#include "mcp/http/HttpMessage.h"
#include "platform/Clock.h"

namespace mcpcov::setup {

class SetupSessionStore {
public:
    static constexpr std::string_view COOKIE_NAME = "TOLVANE_NODE_SETUP";
    static constexpr std::string_view COOKIE_PATH = "/setup";

    struct Settings {
        std::size_t maxSessions = 32;
        std::int64_t idleTimeoutMillis = 30LL * 60 * 1000;
        std::int64_t maxLifetimeMillis = 12LL * 60 * 60 * 1000;
        // The cookie's Secure mark: set when the setup origin is https, whatever the request's scheme.
        bool secure = false;
    };

    // What a claim hands back: the session's new id, its new token and the Set-Cookie value.
    struct Claim {
        std::string sessionId;
        std::string csrf;
        std::string setCookie;
    };

    // `clock` must outlive the store.
    SetupSessionStore(Settings settings, const platform::Clock& clock);
    SetupSessionStore(const SetupSessionStore&) = delete;
    SetupSessionStore& operator=(const SetupSessionStore&) = delete;

    // The id of the live session a request's cookie names, without making one; counts as a use.
    std::optional<std::string> find(const mcp::http::HttpRequest& request);
    // Makes a session, or gives `currentId`'s live session a new id, marks it authorised and gives
    // it a new anti-forgery token.
    Claim claim(const std::optional<std::string>& currentId);
    // Whether the session is live and claimed.
    bool authorized(const std::string& sessionId);
    // The session's anti-forgery token; none for a session that is not live.
    std::optional<std::string> csrf(const std::string& sessionId);
    // Whether `given` is the live session's token (constant time in the token's bytes).
    bool csrfMatches(const std::string& sessionId, const std::optional<std::string>& given);

    std::size_t size();
    const Settings& settings() const noexcept { return settings_; }

    // The values of every cookie named `name` in the request's Cookie headers, in order.
    static std::vector<std::string> cookieValues(const mcp::http::HttpRequest& request, std::string_view name);

private:
    struct Session {
        bool authorized = false;
        common::util::SecretBytes csrf;
        std::int64_t createdMillis = 0;
        std::int64_t lastUsedMillis = 0;
    };

    bool liveLocked(const Session& session, std::int64_t now) const;
    void expireLocked(std::int64_t now);
    std::string cookieFor(const std::string& sessionId) const;

    const Settings settings_;
    const platform::Clock& clock_;
    std::mutex mutex_;
    std::map<std::string, Session> sessions_;  // guarded by mutex_
};

}  // namespace mcpcov::setup
