#include "mcpcov/setup/SetupSessionStore.h"

#include <algorithm>
#include <span>
#include <utility>

#include "common/util/Arrays.h"
#include "mcpcov/onboarding/OnboardingStateStore.h"

namespace mcpcov::setup {
namespace {

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

common::util::SecretBytes secretOf(const std::string& text) {
    return common::util::SecretBytes::copyOf(bytesOf(text));
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

SetupSessionStore::SetupSessionStore(Settings settings, const platform::Clock& clock)
    : settings_(settings), clock_(clock) {}

std::vector<std::string> SetupSessionStore::cookieValues(const mcp::http::HttpRequest& request, std::string_view name) {
    std::vector<std::string> values;
    auto [first, last] = request.headers.equal_range("Cookie");
    for (auto it = first; it != last; ++it) {
        std::string_view rest = it->second;
        while (!rest.empty()) {
            std::size_t end = rest.find(';');
            std::string_view pair = trimmed(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos || trimmed(pair.substr(0, equals)) != name) continue;
            std::string_view value = trimmed(pair.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            values.emplace_back(value);
        }
    }
    return values;
}

bool SetupSessionStore::liveLocked(const Session& session, std::int64_t now) const {
    return now - session.lastUsedMillis < settings_.idleTimeoutMillis &&
           now - session.createdMillis < settings_.maxLifetimeMillis;
}

void SetupSessionStore::expireLocked(std::int64_t now) {
    std::erase_if(sessions_, [&](const auto& entry) { return !liveLocked(entry.second, now); });
}

std::optional<std::string> SetupSessionStore::find(const mcp::http::HttpRequest& request) {
    std::vector<std::string> candidates = cookieValues(request, COOKIE_NAME);
    if (candidates.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_.monotonicMillis();
    expireLocked(now);
    // A browser may hold stale cookies of the same name (other paths, an earlier run): the first
    // that names a live session counts.
    for (const std::string& id : candidates) {
        auto it = sessions_.find(id);
        if (it == sessions_.end()) continue;
        it->second.lastUsedMillis = now;
        return id;
    }
    return std::nullopt;
}

SetupSessionStore::Claim SetupSessionStore::claim(const std::optional<std::string>& currentId) {
    Claim result;
    result.sessionId = onboarding::OnboardingStateStore::randomToken(32);
    result.csrf = onboarding::OnboardingStateStore::randomToken(32);
    std::lock_guard lock(mutex_);
    const std::int64_t now = clock_.monotonicMillis();
    expireLocked(now);
    Session session;
    session.createdMillis = now;
    if (currentId) {
        if (auto it = sessions_.find(*currentId); it != sessions_.end()) {
            session.createdMillis = it->second.createdMillis;
            sessions_.erase(it);
        }
    }
    session.authorized = true;
    session.csrf = secretOf(result.csrf);
    session.lastUsedMillis = now;
    while (!sessions_.empty() && sessions_.size() >= settings_.maxSessions) {
        auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.lastUsedMillis < b.second.lastUsedMillis;
        });
        sessions_.erase(oldest);
    }
    sessions_.emplace(result.sessionId, std::move(session));
    result.setCookie = cookieFor(result.sessionId);
    return result;
}

bool SetupSessionStore::authorized(const std::string& sessionId) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sessionId);
    return it != sessions_.end() && liveLocked(it->second, clock_.monotonicMillis()) && it->second.authorized;
}

std::optional<std::string> SetupSessionStore::csrf(const std::string& sessionId) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end() || !liveLocked(it->second, clock_.monotonicMillis()) || it->second.csrf.empty())
        return std::nullopt;
    std::span<const std::uint8_t> token = it->second.csrf.span();
    return std::string(token.begin(), token.end());
}

bool SetupSessionStore::csrfMatches(const std::string& sessionId, const std::optional<std::string>& given) {
    if (!given) return false;
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end() || !liveLocked(it->second, clock_.monotonicMillis()) || it->second.csrf.empty())
        return false;
    return common::util::Arrays::constantTimeEquals(it->second.csrf.span(), bytesOf(*given));
}

std::size_t SetupSessionStore::size() {
    std::lock_guard lock(mutex_);
    expireLocked(clock_.monotonicMillis());
    return sessions_.size();
}

std::string SetupSessionStore::cookieFor(const std::string& sessionId) const {
    std::string cookie = std::string(COOKIE_NAME) + "=" + sessionId + "; Path=" + std::string(COOKIE_PATH);
    if (settings_.secure) cookie += "; Secure";
    cookie += "; HttpOnly; SameSite=Lax";
    return cookie;
}

}  // namespace mcpcov::setup
