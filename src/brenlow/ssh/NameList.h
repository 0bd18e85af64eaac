#pragma once
// SSH name-lists (RFC 4251 section 5): comma-separated names, as KEXINIT carries them. Pure
// functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenlow::ssh {

// The most entries a name-list may have.
inline constexpr std::size_t MAX_NAME_LIST_ENTRIES = 256;

// The entries in order, each trimmed of characters at or below the space; duplicates and letter
// case are kept. Throws platform::IOException "Name-list contains an empty entry" for the empty
// text and for an entry that is empty once trimmed (a leading, trailing or doubled comma), and
// "Name-list contains more than 256 entries" at the 257th entry.
std::vector<std::string> parseNameList(std::string_view list);

// The text before the first comma (all of it without one), trimmed. Does not check the list.
std::string firstName(std::string_view list);

// The first entry of list1 that list2 also holds, or none. Both lists are parsed
// (list2 first), so a malformed one throws parseNameList's failure.
std::optional<std::string> firstCommonName(std::string_view list1, std::string_view list2);

}  // namespace brenlow::ssh
