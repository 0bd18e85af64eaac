#include "brenlow/ssh/NameList.h"

#include <algorithm>
#include <set>

#include "common/util/Utils.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

std::vector<std::string> parseNameList(std::string_view list) {
    if (list.empty()) throw platform::IOException("Name-list contains an empty entry");
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        auto comma = list.find(',', start);
        auto end = comma == std::string_view::npos ? list.size() : comma;
        if (names.size() + 1 > MAX_NAME_LIST_ENTRIES)
            throw platform::IOException("Name-list contains more than 256 entries");
        auto entry = common::util::Utils::trim(list.substr(start, end - start));
        if (entry.empty()) throw platform::IOException("Name-list contains an empty entry");
        names.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return names;
}

std::string firstName(std::string_view list) {
    return std::string(common::util::Utils::trim(list.substr(0, std::min(list.find(','), list.size()))));
}

std::optional<std::string> firstCommonName(std::string_view list1, std::string_view list2) {
    auto second = parseNameList(list2);
    std::set<std::string, std::less<>> held(second.begin(), second.end());
    for (auto& name : parseNameList(list1))
        if (held.contains(name)) return std::move(name);
    return std::nullopt;
}

}  // namespace brenlow::ssh
