#include "mcp/toolset/ResultBound.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/toolset/McpToolsetHelpers.h"

namespace mcp::toolset {
namespace {

using framework::Json;

// Room kept for what the estimate of a cut leaves out: the markers, the count members and the
// message around the result.
constexpr std::size_t SLACK = 16 * 1024;
// Texts shorter than this (in encoded bytes) are never cut: names, handles and paths stay whole.
constexpr std::size_t MIN_CUT = 4 * 1024;
constexpr std::string_view MARKER_START = "\n[... ";
constexpr std::string_view MARKER_END = " bytes dropped ...]\n";
constexpr std::string_view DROPPED_SUFFIX = "DroppedBytes";

// One byte of a text as a JSON string encodes it, the way the session writes messages.
std::size_t encodedOnce(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
    return c < 0x20 ? 6 : 1;
}

// One byte of a result's text member, in both copies: as a JSON string of the structured
// content, and inside the pretty text, where its escape is escaped once more.
std::size_t encodedTwice(unsigned char c) {
    if (c == '"' || c == '\\') return 2 + 4;
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2 + 3;
    return c < 0x20 ? 6 + 7 : 2;
}

// An upper bound of encodedTwice that also covers a byte the writer replaces, as not UTF-8.
std::size_t atMostTwice(unsigned char c) {
    return c >= 0x80 ? 6 : encodedTwice(c);
}

std::size_t dumpedSize(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// A cheap bound above the encoded size of both copies: most answers are far below the limit.
std::size_t estimate(const Json& value) {
    constexpr std::size_t PER_NODE = 64;
    switch (value.type()) {
        case Json::value_t::string: {
            std::size_t size = PER_NODE;
            for (char c : value.get_ref<const std::string&>())
                size += atMostTwice(static_cast<unsigned char>(c));
            return size;
        }
        case Json::value_t::object: {
            std::size_t size = PER_NODE;
            for (const auto& [name, item] : value.items()) {
                size += PER_NODE;
                for (char c : name)
                    size += atMostTwice(static_cast<unsigned char>(c));
                size += estimate(item);
            }
            return size;
        }
        case Json::value_t::array: {
            std::size_t size = PER_NODE;
            for (const Json& item : value)
                size += estimate(item);
            return size;
        }
        default:
            return PER_NODE;
    }
}

using Cost = std::size_t (*)(unsigned char);

std::size_t costOf(std::string_view text, Cost cost) {
    std::size_t total = 0;
    for (char c : text)
        total += cost(static_cast<unsigned char>(c));
    return total;
}

struct Marker {
    std::size_t at;
    std::size_t length;
    std::uint64_t dropped;
};

// The first marker a cut left in the text, when there is one.
std::optional<Marker> findMarker(std::string_view text) {
    for (std::size_t at = text.find(MARKER_START); at != std::string_view::npos; at = text.find(MARKER_START, at + 1)) {
        const std::size_t digits = at + MARKER_START.size();
        std::uint64_t dropped = 0;
        auto [end, error] = std::from_chars(text.data() + digits, text.data() + text.size(), dropped);
        if (error != std::errc() || end == text.data() + digits) continue;
        const auto after = static_cast<std::size_t>(end - text.data());
        if (text.substr(after, MARKER_END.size()) != MARKER_END) continue;
        return Marker{at, after + MARKER_END.size() - at, dropped};
    }
    return std::nullopt;
}

// Cuts the middle out of `text` so that what is kept costs about `budget`, never inside a UTF-8
// character; an earlier marker that the cut reaches is folded into the new one (`counted` says
// whether its bytes are counted beside the text already). Returns the bytes newly dropped.
std::uint64_t cutMiddle(std::string& text, std::size_t budget, Cost cost, bool counted) {
    const std::size_t n = text.size();
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t head = 0;
    for (std::size_t spent = 0; head < n && spent + cost(at(head)) <= budget / 2; ++head)
        spent += cost(at(head));
    while (head > 0 && head < n && isContinuation(at(head)))
        --head;
    std::size_t tail = n;
    for (std::size_t spent = 0; tail > head && spent + cost(at(tail - 1)) <= budget - budget / 2; --tail)
        spent += cost(at(tail - 1));
    while (tail < n && isContinuation(at(tail)))
        ++tail;
    if (tail <= head) return 0;

    std::uint64_t earlier = 0;
    std::size_t markerLength = 0;
    if (std::optional<Marker> marker = findMarker(text); counted && marker) {
        if (marker->at < tail && marker->at + marker->length > head) {
            head = std::min(head, marker->at);
            tail = std::max(tail, marker->at + marker->length);
            earlier = marker->dropped;
            markerLength = marker->length;
        }
    }
    const std::uint64_t dropped = tail - head - markerLength;
    text = text.substr(0, head) + std::string(MARKER_START) + std::to_string(earlier + dropped) +
           std::string(MARKER_END) + text.substr(tail);
    return dropped;
}

struct Candidate {
    Json::json_pointer path;
    std::size_t cost;
};

void collect(const Json& value, const Json::json_pointer& path, std::vector<Candidate>& into) {
    if (value.is_string()) {
        const std::size_t cost = costOf(value.get_ref<const std::string&>(), encodedTwice);
        if (cost > MIN_CUT) into.push_back({path, cost});
    } else if (value.is_object()) {
        for (const auto& [name, item] : value.items())
            collect(item, path / name, into);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            collect(value[i], path / i, into);
    }
}

// The largest share each cut text may keep so that all of them fit in `available`: texts below
// the share stay whole and give what they leave over to the others.
std::size_t shareOf(std::vector<std::size_t> costs, std::size_t available) {
    std::sort(costs.begin(), costs.end());
    for (std::size_t i = 0; i < costs.size(); ++i) {
        const std::size_t share = available / (costs.size() - i);
        if (costs[i] > share) return share;
        available -= costs[i];
    }
    return available;
}

}  // namespace

std::size_t ResultBound::encodedSize(const Json& result, const std::string& text) {
    return dumpedSize(result) + dumpedSize(Json(text));
}

bool ResultBound::fit(Json& result, std::size_t limit) {
    if (estimate(result) <= limit) return true;
    std::size_t size = encodedSize(result, McpToolsetHelpers::asJson(result));
    // A few rounds at most: each one aims lower by what the last one missed by.
    std::size_t target = limit > SLACK ? limit - SLACK : 0;
    for (int round = 0; round < 4 && size > limit; ++round) {
        std::vector<Candidate> candidates;
        collect(result, Json::json_pointer(), candidates);
        std::size_t cutable = 0;
        std::vector<std::size_t> costs;
        for (const Candidate& candidate : candidates) {
            cutable += candidate.cost;
            costs.push_back(candidate.cost);
        }
        const std::size_t fixed = size > cutable ? size - cutable : 0;
        if (candidates.empty() || fixed + candidates.size() * MIN_CUT > target) return false;
        const std::size_t share = shareOf(costs, target - fixed);

        // Texts first, counts after: a new member may move its object's other members.
        std::vector<std::pair<Json::json_pointer, std::uint64_t>> counts;
        for (const Candidate& candidate : candidates) {
            if (candidate.cost <= share || candidate.path.empty()) continue;
            const std::string name = candidate.path.back();
            const Json::json_pointer parent = candidate.path.parent_pointer();
            const Json& owner = result.at(parent);
            const std::string countName = name + std::string(DROPPED_SUFFIX);
            const bool counted = owner.is_object() && owner.contains(countName) && owner[countName].is_number();
            std::string& text = result.at(candidate.path).get_ref<std::string&>();
            const std::uint64_t dropped = cutMiddle(text, share, encodedTwice, counted);
            if (dropped > 0 && owner.is_object()) counts.emplace_back(parent / countName, dropped);
        }
        for (const auto& [path, dropped] : counts) {
            Json& count = result[path];
            count = (count.is_number() ? count.get<std::uint64_t>() : 0) + dropped;
        }
        const std::size_t before = size;
        size = encodedSize(result, McpToolsetHelpers::asJson(result));
        if (size >= before) return false;
        if (size > limit) target -= std::min(target, size - limit + SLACK);
    }
    return size <= limit;
}

std::string ResultBound::fitMessage(std::string message, std::size_t limit) {
    if (message.size() * 6 <= limit) return message;
    const std::size_t size = dumpedSize(Json(message));
    if (size <= limit) return message;
    const std::size_t fixed = size > costOf(message, encodedOnce) ? size - costOf(message, encodedOnce) : 0;
    const std::size_t target = limit > fixed + SLACK ? limit - fixed - SLACK : 0;
    cutMiddle(message, target, encodedOnce, false);
    return message;
}

std::size_t ResultBound::fittingPrefix(std::span<const std::uint8_t> bytes, bool base64, std::size_t budget) {
    if (base64) return std::min(bytes.size(), budget / 8 * 3);  // four characters for three bytes, twice
    std::size_t k = 0;
    for (std::size_t spent = 0; k < bytes.size() && spent + atMostTwice(bytes[k]) <= budget; ++k)
        spent += atMostTwice(bytes[k]);
    if (k == bytes.size()) return k;
    while (k > 0 && isContinuation(bytes[k]))
        --k;
    return k;
}

std::size_t ResultBound::fitList(Json& result, const std::string& member, std::size_t count,
                                 const std::function<Json(std::size_t)>& item, std::size_t limit) {
    const auto size = [&] { return encodedSize(result, McpToolsetHelpers::asJson(result)); };
    result[member] = Json::array();
    const std::size_t empty = size();
    // Each item measured alone in its place costs what it adds to the list, bar the separators
    // that join it to the one before ("," and, in the pretty text, ", "); the sum is checked
    // once as a whole.
    constexpr std::size_t SEPARATORS = 2;
    Json list = Json::array();
    for (std::size_t i = 0, total = empty; i < count; ++i) {
        result[member] = Json::array({item(i)});
        const std::size_t cost = size() - empty + (i > 0 ? SEPARATORS : 0);
        if (total + cost > limit) break;
        total += cost;
        list.push_back(std::move(result[member][0]));
    }
    result[member] = std::move(list);
    while (!result[member].empty() && size() > limit)
        result[member].erase(result[member].size() - 1);
    return result[member].size();
}

std::size_t ResultBound::budgetFor(const Json& result, std::size_t members, std::size_t limit) {
    const std::size_t used =
        estimate(result) <= limit / 2 ? estimate(result) : encodedSize(result, McpToolsetHelpers::asJson(result));
    if (used + SLACK >= limit || members == 0) return 0;
    return (limit - used - SLACK) / members;
}

}  // namespace mcp::toolset
