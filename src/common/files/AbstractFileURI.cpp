/*
 * Takes a URI apart by hand, checks the parts against the rules for this scheme and keeps the
 * authority and path. The splitter judges nothing itself; it only records what is there, and
 * validation turns a missing or unwanted part into an exception.
 */
#include "common/files/AbstractFileURI.h"

#include <cctype>
#include <optional>

#include "platform/Errors.h"

namespace common::files {

namespace {

struct UriParts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    bool hasQuery = false;
    bool hasFragment = false;
};

UriParts split(std::string_view uri) {
    UriParts parts;
    if (auto hash = uri.find('#'); hash != std::string_view::npos) {
        parts.hasFragment = true;
        uri = uri.substr(0, hash);
    }
    // A scheme is letters, digits, "+", "-" and "." before the first ":", starting with a letter.
    if (auto colon = uri.find(':');
        colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(uri[0]))) {
        bool valid = true;
        for (char c : uri.substr(0, colon))
            valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
        if (valid) {
            parts.scheme = std::string(uri.substr(0, colon));
            uri.remove_prefix(colon + 1);
        }
    }
    if (auto question = uri.find('?'); question != std::string_view::npos) {
        parts.hasQuery = true;
        uri = uri.substr(0, question);
    }
    if (uri.substr(0, 2) == "//") {
        uri.remove_prefix(2);
        auto slash = uri.find('/');
        std::string_view authority = uri.substr(0, slash);
        if (!authority.empty()) parts.authority = std::string(authority);
        uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
    }
    parts.path = std::string(uri);
    return parts;
}

}  // namespace

void AbstractFileURI::validate(std::string_view uri) {
    UriParts parts = split(uri);
    // An unset scheme also compares unequal, so this covers both cases.
    if (parts.scheme != "abfs") throw platform::IllegalArgumentException("URI must have abfs scheme");
    if (!parts.authority) throw platform::IllegalArgumentException("URI must have an authority");
    if (parts.path.empty()) throw platform::IllegalArgumentException("URI must have a path");
    if (parts.hasQuery) throw platform::IllegalArgumentException("URI must not have a query part");
    if (parts.hasFragment) throw platform::IllegalArgumentException("URI must not have a fragment part");
}

AbstractFileURI::AbstractFileURI(std::string_view uri) {
    validate(uri);
    UriParts parts = split(uri);
    // Set for certain, since validate() threw otherwise.
    authority_ = std::move(*parts.authority);
    path_ = std::move(parts.path);
}

}  // namespace common::files
