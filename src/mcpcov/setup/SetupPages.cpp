#include "mcpcov/setup/SetupPages.h"

#include <string_view>

#include "mcp/oauth/FormOAuthAuthorizationProvider.h"

namespace mcpcov::setup {
namespace {

constexpr std::string_view COVREL_SERVER_PLACEHOLDER = "{{covrelServer}}";

}  // namespace

std::string SetupPages::escapeHtml(const std::string& text) {
    // The consent page's escaping: the two kinds of page quote text alike.
    return mcp::oauth::FormOAuthAuthorizationProvider::escape(text);
}

std::string SetupPages::setupPage(const std::string& covrelServer) {
    std::string page = setupTemplate();
    if (std::size_t at = page.find(COVREL_SERVER_PLACEHOLDER); at != std::string::npos)
        page.replace(at, COVREL_SERVER_PLACEHOLDER.size(), escapeHtml(covrelServer));
    return page;
}

std::string SetupPages::connectionPage() {
    return connectionTemplate();
}

}  // namespace mcpcov::setup
