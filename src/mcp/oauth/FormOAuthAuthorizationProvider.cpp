/*
 * Renders the consent page and decides the answer that comes back from it. The first request only
 * draws the form; the form posts to the flow's callback, where the decision, the sender's lockout
 * and the password are checked in that order, ending in a denial, an approval or the form again.
 * Failed passwords are kept per address as monotonic times in one table shared by the worker
 * threads, and each helper takes the lock for itself, so no lock is held while a page is built or
 * the flow is called.
 */
#include "mcp/oauth/FormOAuthAuthorizationProvider.h"

#include <vector>

#include "mcp/oauth/OAuthSecrets.h"
#include "platform/Errors.h"

namespace mcp::oauth {
namespace {

// Empty text counts as blank too, because the search then finds no other character.
bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Runs in the constructor's initialiser list, so a blank password throws before a provider exists.
// Only blankness is tested: spaces around a password are kept and must be typed as well.
common::util::SecretBytes passwordBytes(std::string_view password) {
    if (isBlank(password)) throw platform::IllegalArgumentException("OAuth form password cannot be blank");
    return common::util::SecretBytes::copyOf(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

// Goes into the page unescaped and inline; the policy set in writeForm loads nothing from
// elsewhere, so a linked stylesheet would not be applied.
constexpr const char* STYLE =
    R"css(:root{color-scheme:light dark;font-family:system-ui,-apple-system,"Segoe UI",sans-serif}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#111827;color:#f9fafb}
main{box-sizing:border-box;width:min(26rem,calc(100vw - 3rem));border:1px solid #4b5563;border-radius:.75rem;padding:1.5rem;background:#1f2937}
h1{margin-top:0;font-size:1.4rem}
label{display:block;margin-top:1rem;margin-bottom:.35rem}
input{box-sizing:border-box;width:100%;padding:.6rem;border-radius:.4rem;border:1px solid #4b5563}
.buttons{display:flex;gap:.75rem;margin-top:1.25rem}
button{flex:1;padding:.65rem;border:0;border-radius:.4rem;color:#fff;font-weight:bold;cursor:pointer}
.allow{background:#2563eb}
.reject{background:#374151}
.error{color:#fca5a5}
.detail{color:#d1d5db})css";

// Where approval sends the browser: the redirect URI's host, or the whole URI for a native
// application's scheme that names no host.
std::string redirectTarget(const Uri& redirectUri) {
    if (redirectUri.host()) return *redirectUri.host();
    return redirectUri.text();
}

}  // namespace

FormOAuthAuthorizationProvider::FormOAuthAuthorizationProvider(std::string_view password, const platform::Clock& clock)
    : password_(passwordBytes(password)), clock_(clock) {}

void FormOAuthAuthorizationProvider::beginAuthorization(OAuthAuthorizationFlow& flow, const OAuthHttpRequest&,
                                                        http::HttpResponse& response) {
    writeForm(flow, response, std::nullopt);
}

void FormOAuthAuthorizationProvider::continueAuthorization(OAuthAuthorizationFlow& flow,
                                                           const OAuthHttpRequest& request,
                                                           http::HttpResponse& response) {
    std::optional<std::string> decision = request.parameter("decision");
    // Rejecting needs no password and is not held back by a lockout, so it is handled before both.
    if (decision && *decision == "reject") {
        flow.deny(REJECTED);
        return;
    }
    // The password travels only in a POST body; a GET (a reload of the form's target, or a link)
    // carries none, so it simply shows the form again.
    if (!request.isPost()) {
        writeForm(flow, response, std::nullopt);
        return;
    }
    const std::string& address = request.remoteAddress();
    // Tested before the password is looked at, so during a lockout even the right one is refused.
    // The wait is rounded up to whole seconds: 1 ms gives 1 and 1001 ms gives 2, where rounding
    // down would invite a retry that is still locked out.
    if (std::int64_t wait = lockedOutFor(address); wait > 0) {
        response.setHeader("Retry-After", std::to_string((wait + 999) / 1000));
        writeForm(flow, response, TOO_MANY_FAILURES, 429);
        return;
    }
    // A missing password counts as a failure, just like a wrong one.
    std::optional<std::string> password = request.bodyParameter("password");
    if (!password || !constantTimeEquals(*password, std::string_view(reinterpret_cast<const char*>(password_.data()),
                                                                     password_.size()))) {
        recordFailure(address);
        writeForm(flow, response, WRONG_PASSWORD);
        return;
    }
    // The right password forgets the address's earlier failures. Without an "allow" decision it
    // approves nothing, and the form is shown again without an error.
    clearFailures(address);
    if (decision && *decision == "allow") {
        flow.approve(SUBJECT);
        return;
    }
    writeForm(flow, response, std::nullopt);
}

// With failures at 0, 10, 20, 30 and 40 s, a call at 45 s finds five and returns 60000 - 45000 =
// 15000 ms. At 60 s the first one leaves, four remain and the result is 0.
std::int64_t FormOAuthAuthorizationProvider::lockedOutFor(const std::string& address) {
    std::int64_t now = clock_.monotonicMillis();
    std::lock_guard lock(mutex_);
    // Every address's stale failures go, so the table holds only the last minute's senders.
    for (auto it = failures_.begin(); it != failures_.end();) {
        auto& times = it->second;
        while (!times.empty() && now - times.front() >= FAILURE_WINDOW_MILLIS)
            times.pop_front();
        // An address left without failures loses its entry; erase returns the next iterator, so
        // the loop goes on from a valid one.
        it = times.empty() ? failures_.erase(it) : std::next(it);
    }
    auto it = failures_.find(address);
    if (it == failures_.end() || static_cast<int>(it->second.size()) < MAX_FAILURES) return 0;
    return FAILURE_WINDOW_MILLIS - (now - it->second.front());
}

void FormOAuthAuthorizationProvider::recordFailure(const std::string& address) {
    std::int64_t now = clock_.monotonicMillis();
    std::lock_guard lock(mutex_);
    failures_[address].push_back(now);
}

void FormOAuthAuthorizationProvider::clearFailures(const std::string& address) {
    std::lock_guard lock(mutex_);
    failures_.erase(address);
}

// Works in one pass over the input, so the ampersand of an inserted entity is not escaped again.
// Quotes are covered because writeForm also puts escaped text inside a quoted attribute.
std::string FormOAuthAuthorizationProvider::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Every value taken from the flow or the error passes through escape before it joins the page; a
// new one must do the same, since client names and scopes are text the client chose.
void FormOAuthAuthorizationProvider::writeForm(const OAuthAuthorizationFlow& flow, http::HttpResponse& response,
                                               const std::optional<std::string>& error, int status) {
    const OAuthAuthorizationRequest& request = flow.authorizationRequest();
    std::string name = isBlank(request.clientName) ? request.clientId : request.clientName;
    std::string access;
    for (const std::string& scope : request.scopes) {
        if (!access.empty()) access += ", ";
        access += scope;
    }
    if (access.empty()) access = "MCP server access";
    std::string errorLine = error ? "<p role=\"alert\" class=\"error\">" + escape(*error) + "</p>" : "";

    std::string page;
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>Authorize MCP client</title>\n<style>";
    page += STYLE;
    page += "</style>\n</head>\n<body>\n<main>\n<h1>Authorize MCP client</h1>\n";
    page += "<p><strong id=\"client-name\">" + escape(name) +
            "</strong> is requesting access to this Tolvane SSH MCP server.</p>\n";
    page += "<p class=\"detail\">After approval you will be sent to <strong id=\"redirect-host\">" +
            escape(redirectTarget(request.redirectUri)) + "</strong>.</p>\n";
    page += "<p class=\"detail\">Requested access: <span id=\"scopes\">" + escape(access) + "</span></p>\n";
    page += errorLine;
    page += "\n<form method=\"post\" action=\"" + escape(flow.callbackUri()) + "\">\n";
    page += "<label for=\"password\">MCP token</label>\n";
    page +=
        "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required "
        "autofocus>\n";
    page += "<div class=\"buttons\">\n";
    // The password field is required, so formnovalidate is what lets the browser submit a
    // rejection with the field empty.
    page +=
        "<button type=\"submit\" name=\"decision\" value=\"reject\" class=\"reject\" formnovalidate>Reject</button>\n";
    page += "<button type=\"submit\" name=\"decision\" value=\"allow\" class=\"allow\">Allow</button>\n";
    page += "</div>\n</form>\n</main>\n</body>\n</html>\n";

    response.status = status;
    response.setHeader("Cache-Control", "no-store");
    // The policy allows inline styles and forms posting to this origin, runs no script, and
    // forbids other pages to frame the consent form.
    response.setHeader("Content-Security-Policy",
                       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    response.setContent(page, "text/html;charset=UTF-8");
}

}  // namespace mcp::oauth
