#pragma once
// The two setup pages, built into the program from assets/ (each page's style, header and script
// inline, as the pages' Content-Security-Policy expects). Nothing is read from disk at run time.
#include <string>

namespace mcpcov::setup {

class SetupPages {
public:
    // The setup page with `covrelServer` prefilled in its "Covrel server" field (HTML-escaped).
    static std::string setupPage(const std::string& covrelServer);
    // The connection page; its status line still reads "__CONNECTION_STATUS__".
    static std::string connectionPage();

    // Text for an HTML attribute value or element content: & < > " ' as character references.
    static std::string escapeHtml(const std::string& text);

private:
    // Defined in the source generated from assets/.
    static const char* setupTemplate();
    static const char* connectionTemplate();
};

}  // namespace mcpcov::setup
