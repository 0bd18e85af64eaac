#include "server/StreamLocalForwardingPolicy.h"

#include <algorithm>
#include <utility>

namespace server {

StreamLocalForwardingPolicy::StreamLocalForwardingPolicy(std::filesystem::path directory)
    : directory_(std::move(directory).lexically_normal()) {}

bool StreamLocalForwardingPolicy::isPermitted(std::string_view text) const {
    if (!directory_ || !directory_->is_absolute()) return false;
    if (text.empty() || text.size() > MAXIMUM_PATH_LENGTH || text.find('\0') != std::string_view::npos) return false;
    const std::filesystem::path path(text);
    if (!path.is_absolute()) return false;
    // A ".." may climb out through a link that lexical normalisation cannot see; refuse it outright.
    if (std::any_of(path.begin(), path.end(), [](const auto& part) { return part == ".."; })) return false;
    const auto normal = path.lexically_normal();
    // Component by component, so "/run/sock" does not admit "/run/sockets/x"; a trailing empty
    // component (a directory's "/") does not count.
    auto d = directory_->begin();
    auto p = normal.begin();
    for (; d != directory_->end(); ++d) {
        if (d->empty()) continue;
        if (p == normal.end() || *p != *d) return false;
        ++p;
    }
    return p != normal.end() && !p->empty();
}

}  // namespace server
