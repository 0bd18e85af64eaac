#include "common/events/Event.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/util/LogSafeText.h"

namespace common::events {

std::any Event::getAttribute(std::string_view name) const {
    auto it = attributes_.find(name);
    return it == attributes_.end() ? std::any() : it->second.value;
}

std::string Event::logAttributes() const {
    std::string text;
    for (const auto& [name, stored] : attributes_) {
        if (!text.empty()) text += ' ';
        text += name;
        text += '=';
        const bool hidden = isSecretAttributeName(name) || unlogged_.contains(name);
        // Attributes often carry what a peer sent (a user name, a disconnect reason).
        text += hidden ? std::string("***") : common::util::escapeForLog(stored.text(stored.value));
    }
    return text;
}

bool Event::isSecretAttributeName(std::string_view name) {
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    static constexpr std::array<std::string_view, 7> secretWords = {"PASSWORD", "PASSWD",     "PASSPHRASE", "SECRET",
                                                                    "TOKEN",    "CREDENTIAL", "PRIVATE"};
    for (auto word : secretWords) {
        if (upper.find(word) != std::string::npos) return true;
    }
    // Key material: a name ending in a KEY word, unless the key is a public or host key.
    auto isSeparator = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); };
    std::string_view rest(upper);
    std::string_view last;
    bool publicKey = false;
    while (!rest.empty()) {
        auto end = std::find_if(rest.begin(), rest.end(), isSeparator);
        std::string_view word(rest.data(), static_cast<std::size_t>(end - rest.begin()));
        if (!word.empty()) {
            last = word;
            if (word == "PUBLIC" || word == "HOST") publicKey = true;
        }
        rest.remove_prefix(word.size() + (end == rest.end() ? 0 : 1));
    }
    return (last == "KEY" || last == "KEYS") && !publicKey;
}

}  // namespace common::events
