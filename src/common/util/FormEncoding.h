#pragma once
// The URL encoding of HTML forms over UTF-8 ("application/x-www-form-urlencoded"): space as "+",
// letters, digits and ".-*_" as they are, every other byte as "%XX".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::util {

using FormParameters = std::vector<std::pair<std::string, std::string>>;

std::string formEncode(std::string_view text);
// "+" as space and "%XX" as its byte; a "%" not followed by two hex digits stays as it is.
std::string formDecode(std::string_view text);
// The name=value pairs of a form body or query string, in order; a pair without "=" has an
// empty value, empty pairs are skipped.
FormParameters parseForm(std::string_view text);
// The first value under `name`.
std::optional<std::string> firstParameter(const FormParameters& parameters, std::string_view name);

}  // namespace common::util
