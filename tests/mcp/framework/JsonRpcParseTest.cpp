#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "mcp/framework/JsonRpc.h"

namespace {

using mcp::framework::Json;
using mcp::framework::JsonRpcException;
namespace JsonRpc = mcp::framework::JsonRpc;

// An object of `count` members named k0, k1, ...
std::string objectOf(std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i)
        text.append(i ? "," : "").append("\"k" + std::to_string(i) + "\":" + std::to_string(i));
    return text + "}";
}

int codeOf(const std::string& text) {
    try {
        JsonRpc::parse(text);
    } catch (const JsonRpcException& e) {
        return e.code();
    }
    return 0;
}

TEST(JsonRpcParseTest, KeepsOrderAndTheLastValueOfARepeatedMember) {
    Json parsed = JsonRpc::parse(R"({"b":1,"a":{"z":[1,{"y":null}],"x":"t"},"b":2,"c":[true,1.5,-3]})");
    EXPECT_EQ(parsed.dump(), R"({"b":2,"a":{"z":[1,{"y":null}],"x":"t"},"c":[true,1.5,-3]})");
    EXPECT_EQ(parsed["a"]["z"][1]["y"], nullptr);
    EXPECT_EQ(JsonRpc::parse("7"), 7);
}

TEST(JsonRpcParseTest, RefusesBrokenTextManyMembersAndDeepNesting) {
    EXPECT_EQ(codeOf("{\"a\":"), JsonRpc::PARSE_ERROR);
    EXPECT_EQ(codeOf("{\"a\":\"\xff\"}"), JsonRpc::PARSE_ERROR);
    EXPECT_EQ(codeOf(objectOf(JsonRpc::MAX_OBJECT_MEMBERS + 1)), JsonRpc::INVALID_REQUEST);
    EXPECT_EQ(codeOf(std::string(JsonRpc::MAX_NESTING + 1, '[')), JsonRpc::INVALID_REQUEST);
    EXPECT_EQ(JsonRpc::parse(objectOf(JsonRpc::MAX_OBJECT_MEMBERS)).size(), JsonRpc::MAX_OBJECT_MEMBERS);
}

TEST(JsonRpcParseTest, ManyMembersParseInLinearTime) {
    // A 16 MiB message of objects at the member limit: quadratic lookups would take minutes.
    std::string big = "[";
    std::string one = objectOf(JsonRpc::MAX_OBJECT_MEMBERS);
    while (big.size() < 16'000'000)
        big.append(big.size() > 1 ? "," : "").append(one);
    big.push_back(']');
    auto begin = std::chrono::steady_clock::now();
    Json parsed = JsonRpc::parse(big);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
    EXPECT_EQ(parsed[0]["k9999"], 9999);
    // And a refused one is refused before it is built whole.
    begin = std::chrono::steady_clock::now();
    EXPECT_EQ(codeOf(objectOf(200'000)), JsonRpc::INVALID_REQUEST);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

}  // namespace
