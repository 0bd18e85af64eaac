#pragma once
// A key=value properties text read byte by byte as ISO-8859-1: "#" and "!" comment lines,
// continuation lines ending in an odd number of backslashes, "=", ":" or white space between
// key and value, and backslash escapes (\t \n \r \f, \uXXXX as one UTF-16 code unit, any other
// character as itself). Keys and values are UTF-16 code units; a later key replaces an earlier
// one and keeps the earlier one's place.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mcpcov::callback {

class CallbackProperties {
public:
    // platform::IllegalArgumentException "Malformed \uxxxx encoding." for a backslash-u not
    // followed by four hexadecimal digits.
    static CallbackProperties parse(std::span<const std::uint8_t> bytes);

    const std::u16string* find(const std::u16string& key) const;
    bool contains(const std::u16string& key) const { return find(key) != nullptr; }
    // The keys in the order they first appeared.
    const std::vector<std::pair<std::u16string, std::u16string>>& entries() const noexcept { return entries_; }
    // Keys whose value held a backslash escape that a Windows path would carry by mistake (a
    // backslash before a letter or digit, or a tab-like escape), in file order.
    const std::vector<std::u16string>& keysWithLoneBackslash() const noexcept { return loneBackslash_; }

private:
    void put(std::u16string key, std::u16string value, bool loneBackslash);

    std::vector<std::pair<std::u16string, std::u16string>> entries_;
    std::vector<std::u16string> loneBackslash_;
};

// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
std::string toUtf8(const std::u16string& units);
std::u16string fromAscii(std::string_view text);

}  // namespace mcpcov::callback
