/*
 * Checks that tool answers stay within a fixed encoded size, counting the structured content and
 * its text copy together. Long texts are cut in the middle and marked with the number of bytes
 * dropped, and an answer with no long text to cut is refused. Two helpers for callers that limit
 * their output beforehand are tested at their exact limits: one fills a list with as many items as
 * fit, the other finds how many bytes of a buffer fit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/ResultBound.h"

namespace mcp::toolset {
namespace {

using H = McpToolsetHelpers;

constexpr std::size_t BOUND = ResultBound::MAX_ENCODED_BYTES;

// Measures the whole result as it is serialised. Invalid UTF-8 is replaced instead of throwing, so
// a badly cut text still gets a size and fails in the check meant for it.
std::size_t wireSize(const framework::CallToolResult& result) {
    return result.toJson().dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

// The counts in the markers of a text, in order.
std::vector<std::uint64_t> markers(const std::string& text) {
    const std::string start = "\n[... ";
    const std::string end = " bytes dropped ...]\n";
    std::vector<std::uint64_t> counts;
    // The search resumes one character after the last hit, so the beginning of an incomplete
    // marker cannot hide a complete one behind it.
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        const std::size_t digits = at + start.size();
        const std::size_t stop = text.find_first_not_of("0123456789", digits);
        // At least one digit and the exact ending are required, so output that merely resembles
        // the start of a marker is not counted.
        if (stop != digits && stop != std::string::npos && text.compare(stop, end.size(), end) == 0)
            counts.push_back(std::stoull(text.substr(digits, stop - digits)));
    }
    return counts;
}

TEST(ResultBoundTest, AnAnswerOfAnyBytesStaysWithinTheBoundAndCountsWhatWasCut) {
    // Each text costs a different number of encoded bytes per byte: 13 for a NUL over both
    // copies, 6 for a quotation mark, 2 for a letter; a multi-byte character must not be split.
    struct Case {
        const char* name;
        std::string text;
    };
    std::string euro;
    for (int i = 0; i < 1500000; ++i)
        euro += "\xE2\x82\xAC";
    for (const Case& c : {Case{"NULs", std::string(1 << 20, '\0')}, Case{"quotes", std::string(3 << 20, '"')},
                          Case{"letters", std::string(5 << 20, 'x')}, Case{"euro signs", euro}}) {
        Json map = Json::object();
        map["handle"] = "h-1";
        map["stdout"] = c.text;
        const framework::CallToolResult result = H::ok(map);
        ASSERT_FALSE(result.isError) << c.name;
        EXPECT_LE(wireSize(result), BOUND) << c.name;
        // A lower limit as well, since an implementation that threw nearly everything away would
        // also stay within the bound.
        EXPECT_GT(wireSize(result), BOUND / 2) << c.name << ": no more is cut than needed";
        const Json& body = *result.structuredContent;
        EXPECT_EQ(body["handle"], "h-1") << c.name;
        const std::string& kept = body["stdout"].get_ref<const std::string&>();
        const std::vector<std::uint64_t> counts = markers(kept);
        ASSERT_EQ(counts.size(), 1u) << c.name;
        EXPECT_EQ(body["stdoutDroppedBytes"], counts[0]) << c.name;
        // The marker runs from its line break to the one after the bracket, hence the 2. Finding
        // the first bracket is enough because none of the sample texts contains one.
        const std::size_t markerSize = kept.find(']') + 2 - kept.find("\n[... ");
        EXPECT_EQ(kept.size() - markerSize + counts[0], c.text.size()) << c.name << ": kept and dropped make the whole";
        // The text copy has to be made from the cut value, so that both forms of the answer say
        // the same.
        EXPECT_EQ(Json::parse(result.content[0]["text"].get<std::string>()), body) << c.name;
        // Valid UTF-8 on both sides of the cut: the strict writer takes it.
        EXPECT_NO_THROW((void)Json(kept).dump()) << c.name;
    }
}

TEST(ResultBoundTest, SmallAnswersAreUntouchedAndTwoLargeTextsShareTheRoom) {
    Json small = Json::object();
    // 100000 NULs cost about 1.3 million encoded bytes, which fits, so nothing may be changed or
    // added.
    small["stdout"] = std::string(100000, '\0');
    EXPECT_EQ(*H::ok(small).structuredContent, small);

    Json two = Json::object();
    two["stdout"] = std::string(2 << 20, '\0');
    // Costs only about 40000 encoded bytes, less than an even half of the room, so it must survive
    // whole beside the far larger stdout.
    two["stderr"] = std::string(20000, 'e');
    const framework::CallToolResult result = H::ok(two);
    EXPECT_LE(wireSize(result), BOUND);
    // The short one fits whole; the long one takes what is left.
    EXPECT_EQ((*result.structuredContent)["stderr"], two["stderr"]);
    EXPECT_FALSE(result.structuredContent->contains("stderrDroppedBytes"));
    EXPECT_GT((*result.structuredContent)["stdoutDroppedBytes"].get<std::uint64_t>(), 0u);
}

TEST(ResultBoundTest, AnEarlierCutIsFoldedIntoOneMarkerWithOneCount) {
    // As a tool that kept a stream's head and tail hands it over: one marker, its count beside it.
    Json map = Json::object();
    // Two halves of 524288 NULs around a marker for 5000 bytes already lost: the original stream
    // had 1053576 bytes.
    map["stdout"] = std::string(1 << 19, '\0') + "\n[... 5000 bytes dropped ...]\n" + std::string(1 << 19, '\0');
    map["stdoutDroppedBytes"] = 5000;
    const framework::CallToolResult result = H::ok(map);
    EXPECT_LE(wireSize(result), BOUND);
    const Json& body = *result.structuredContent;
    const std::vector<std::uint64_t> counts = markers(body["stdout"].get<std::string>());
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(body["stdoutDroppedBytes"], counts[0]);
    // Kept bytes and the new count must add up to the original stream. The old marker is not part
    // of it, so its own characters must not be counted as dropped.
    EXPECT_EQ(counts[0] + body["stdout"].get<std::string>().size() -
                  (std::string("\n[... ") + std::to_string(counts[0]) + " bytes dropped ...]\n").size(),
              5000u + (1u << 20));
}

TEST(ResultBoundTest, WhatCannotBeCutIsRefusedAndLongMessagesAreCut) {
    Json many = Json::object();
    Json list = Json::array();
    // No single string here is long enough to be worth cutting. The 300000 entries with six digits
    // take 15 bytes each with quotes and comma, 4500000 in one copy alone.
    for (int i = 0; i < 400000; ++i)
        list.push_back("entry-" + std::to_string(i));
    many["entries"] = list;
    const framework::CallToolResult refused = H::ok(many);
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.content[0]["text"],
              "The answer is larger than the 4194304 bytes a tool answer may take; ask for "
              "less at a time.");

    // An error message is cut rather than refused, and its beginning is kept because that says
    // what failed.
    const framework::CallToolResult message = H::error("failed: " + std::string(2 << 20, '\0'));
    EXPECT_LE(wireSize(message), BOUND);
    EXPECT_TRUE(message.content[0]["text"].get<std::string>().starts_with("failed: "));
}

TEST(ResultBoundTest, AListTakesTheLongestLeadingPartThatFits) {
    // Items of different sizes and escapes, so that the sum of their costs must be exact.
    std::vector<Json> items;
    // Names run from 0 to 240 characters. Those of even items are quotation marks, which cost 6
    // bytes each over both copies against 2 for a letter.
    for (int i = 0; i < 3000; ++i)
        items.push_back(Json{{"name", std::string(i % 7 * 40, i % 2 ? 'a' : '"')}, {"n", i}, {"nested", {{"x", i}}}});
    for (const std::size_t limit : {std::size_t{20000}, std::size_t{300000}, BOUND / 8}) {
        // The null holds the place of the list between two other members, so that filling it in
        // can be seen not to move it.
        Json result{{"handle", "h"}, {"entries", nullptr}, {"after", true}};
        const std::size_t count = ResultBound::fitList(
            result, "entries", items.size(), [&](std::size_t i) { return items[i]; }, limit);
        ASSERT_LT(count, items.size()) << limit;
        EXPECT_EQ(result["entries"].size(), count);
        EXPECT_EQ(result["entries"].back(), items[count - 1]);
        EXPECT_LE(ResultBound::encodedSize(result, H::asJson(result)), limit);
        // Adding the next item must break the limit. This shows that the part taken is the longest
        // possible and not just one that fits.
        result["entries"].push_back(items[count]);
        EXPECT_GT(ResultBound::encodedSize(result, H::asJson(result)), limit) << "one more would have fitted";
        // The member keeps its place among the others.
        EXPECT_EQ(std::next(result.begin())->dump(), result["entries"].dump());
    }
    // With room for everything the returned count equals the number of items offered.
    Json all{{"entries", nullptr}};
    EXPECT_EQ(ResultBound::fitList(all, "entries", 2, [](std::size_t i) { return Json(i + 1); }), 2u);
    EXPECT_EQ(all["entries"], Json::array({1, 2}));
}

TEST(ResultBoundTest, AReaderTakesTheLongestPrefixThatFits) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool base64;
        std::size_t budget;
        std::size_t fits;
    };
    const std::vector<std::uint8_t> letters(1000, 'a');
    const std::vector<std::uint8_t> nuls(1000, 0);
    const std::vector<std::uint8_t> euros{0xE2, 0x82, 0xAC, 0xE2, 0x82, 0xAC};
    // Budgets are encoded bytes over both copies: 100 / 2 gives 50 letters and 130 / 13 gives 10
    // NULs. For base64, 80 / 2 leaves 40 characters, which are 10 groups of 4 and stand for 30
    // bytes. The euro case must stop at 3, since 4 or 5 would split the second character.
    for (const Case& c : {Case{"letters", letters, false, 100, 50}, Case{"NULs", nuls, false, 130, 10},
                          Case{"base64", letters, true, 80, 30}, Case{"all of it", letters, false, 5000, 1000},
                          Case{"never half a character", euros, false, 30, 3}}) {
        EXPECT_EQ(ResultBound::fittingPrefix(c.bytes, c.base64, c.budget), c.fits) << c.name;
    }
}

}  // namespace
}  // namespace mcp::toolset
