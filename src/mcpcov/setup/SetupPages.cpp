#include "mcpcov/setup/SetupPages.h"

#include <string_view>

namespace mcpcov::setup {
namespace {

constexpr std::string_view COVREL_SERVER_PLACEHOLDER = "{{covrelServer}}";

}  // namespace

std::string SetupPages::escapeHtml(const std::string& text) {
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
                out.push_back(c);
        }
    }
    return out;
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
