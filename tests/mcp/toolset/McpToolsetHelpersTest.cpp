#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "mcp/toolset/McpToolsetHelpers.h"
#include "platform/Errors.h"

namespace mcp::toolset {
namespace {

using H = McpToolsetHelpers;

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const platform::IllegalArgumentException& e) {
        return e.what();
    }
    return "no failure";
}

TEST(McpToolsetHelpersTest, OkWritesThePrettyFormAndCarriesTheMap) {
    struct Case {
        Json map;
        std::string text;
    };
    Json nested = Json::object();
    nested["a"] = "b";
    nested["inner"] = Json{{"x", 1}};
    nested["list"] = Json::array({1, 2});
    nested["empty"] = Json::array();
    nested["objects"] = Json::array({Json{{"name", 1}}, Json::object()});
    nested["none"] = nullptr;
    nested["flag"] = true;
    nested["escapes"] = "q\"b\\/\x01\t\xc3\xa9";
    const Case cases[] = {
        {Json::object(), "{ }"},
        {Json{{"a", "b"}}, "{\n  \"a\" : \"b\"\n}"},
        {nested,
         "{\n  \"a\" : \"b\",\n  \"inner\" : {\n    \"x\" : 1\n  },\n  \"list\" : [ 1, 2 ],\n  \"empty\" : [ ],\n"
         "  \"objects\" : [ {\n    \"name\" : 1\n  }, { } ],\n  \"none\" : null,\n  \"flag\" : true,\n"
         "  \"escapes\" : \"q\\\"b\\\\/\\u0001\\t\xc3\xa9\"\n}"},
    };
    for (const Case& c : cases) {
        framework::CallToolResult result = H::ok(c.map);
        ASSERT_EQ(result.content.size(), 1u);
        EXPECT_EQ(result.content[0]["type"], "text");
        EXPECT_EQ(result.content[0]["text"], c.text);
        EXPECT_FALSE(result.isError);
        EXPECT_EQ(result.structuredContent, c.map);
    }
    // Member order is the handler's, not sorted.
    Json ordered = Json::object();
    ordered["z"] = 1;
    ordered["a"] = 2;
    EXPECT_EQ(H::asJson(ordered), "{\n  \"z\" : 1,\n  \"a\" : 2\n}");
}

TEST(McpToolsetHelpersTest, ErrorCarriesTheMessageOnly) {
    framework::CallToolResult result = H::error("ssh_exec failed: boom");
    ASSERT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.content[0]["text"], "ssh_exec failed: boom");
    EXPECT_TRUE(result.isError);
    EXPECT_FALSE(result.structuredContent.has_value());
}

TEST(McpToolsetHelpersTest, JsonSchemaKeepsSixMembers) {
    Json schema = H::jsonSchema(R"({"type":"object","title":"dropped"})");
    EXPECT_EQ(schema.dump(), R"({"type":"object"})");
    schema = H::jsonSchema(R"({"properties":{"h":{"type":"string"}},"required":["h"],"additionalProperties":"TRUE"})");
    EXPECT_EQ(schema.dump(), R"({"properties":{"h":{"type":"string"}},"required":["h"],"additionalProperties":true})");
    schema = H::jsonSchema(R"({"type":"object","properties":{},"$defs":{"d":{}},"definitions":{},"required":null})");
    EXPECT_EQ(schema.dump(), R"({"type":"object","properties":{},"$defs":{"d":{}},"definitions":{}})");
    framework::Tool tool = H::tool("t", "d", R"({"type":"object"})");
    EXPECT_EQ(tool.name, "t");
    EXPECT_EQ(tool.description, "d");
    EXPECT_EQ(tool.inputSchema["type"], "object");

    struct Bad {
        const char* text;
        const char* message;
    };
    for (const Bad& bad : {Bad{"{", "Invalid tool schema JSON."}, Bad{"[1]", "Invalid tool schema JSON."},
                           Bad{"3", "Invalid tool schema JSON."},
                           Bad{R"({"type":"object","required":"host"})", "Schema field must be an array."},
                           Bad{R"({"properties":[]})", "Schema field must be an object."},
                           Bad{R"({"$defs":1})", "Schema field must be an object."}})
        EXPECT_EQ(failureOf([&] { H::jsonSchema(bad.text); }), bad.message) << bad.text;
}

struct StringCase {
    const char* name;
    Json value;
    bool required;
    std::optional<std::string> result;
    std::string failure;
};

class StringArgTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringArgTest, ReadsTheTextForm) {
    Json args = Json::object();
    if (!GetParam().value.is_discarded()) args["v"] = GetParam().value;
    if (GetParam().failure.empty()) {
        EXPECT_EQ(H::stringArg(args, "v", GetParam().required), GetParam().result);
    } else {
        EXPECT_EQ(failureOf([&] { H::stringArg(args, "v", GetParam().required); }), GetParam().failure);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, StringArgTest,
    ::testing::Values(StringCase{"absent_optional", Json(Json::value_t::discarded), false, std::nullopt, ""},
                      StringCase{
                          "absent_required", Json(Json::value_t::discarded), true, {}, "Missing required argument: v"},
                      StringCase{"null_required", nullptr, true, {}, "Missing required argument: v"},
                      StringCase{"blank_required", "   ", true, {}, "Blank argument: v"},
                      StringCase{"blank_optional", "   ", false, "   ", ""},
                      StringCase{"untrimmed", " a ", true, " a ", ""},
                      // Run as a command, 123 or "[echo, x]" would be a guess at what was meant.
                      StringCase{"number", 22, true, {}, "Argument must be a string: v"},
                      StringCase{"boolean", true, false, {}, "Argument must be a string: v"},
                      StringCase{"fraction", 2.5, true, {}, "Argument must be a string: v"},
                      StringCase{"object", Json{{"a", 1}, {"b", "x"}}, true, {}, "Argument must be a string: v"},
                      StringCase{"array", Json::array({"echo", "x"}), false, {}, "Argument must be a string: v"},
                      StringCase{"empty_array", Json::array(), true, {}, "Argument must be a string: v"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(McpToolsetHelpersTest, AnIdArgumentTakesAnIntegerAsItsText) {
    Json args{{"uid", 1000}, {"name", "alice"}, {"empty", ""}, {"fraction", 1.5}, {"flag", true}};
    EXPECT_EQ(H::idArg(args, "uid"), "1000");
    EXPECT_EQ(H::idArg(args, "name"), "alice");
    EXPECT_EQ(H::idArg(args, "empty"), "");
    EXPECT_EQ(H::idArg(args, "absent"), std::nullopt);
    EXPECT_EQ(failureOf([&] { H::idArg(args, "fraction"); }), "Argument must be a string: fraction");
    EXPECT_EQ(failureOf([&] { H::idArg(args, "flag"); }), "Argument must be a string: flag");
}

struct NumberCase {
    const char* name;
    Json value;
    std::optional<std::int64_t> intResult;  // refused with the width's range when absent
    std::optional<std::int64_t> longResult;
};

class NumberArgTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberArgTest, ReadsIntAndLong) {
    Json args = Json::object();
    if (!GetParam().value.is_discarded()) args["n"] = GetParam().value;
    if (GetParam().intResult)
        EXPECT_EQ(H::intArg(args, "n", 7), *GetParam().intResult);
    else
        EXPECT_EQ(failureOf([&] { H::intArg(args, "n", 7); }),
                  "n must be an integer between -2147483648 and 2147483647");
    if (GetParam().longResult)
        EXPECT_EQ(H::longArg(args, "n", 7), *GetParam().longResult);
    else
        EXPECT_EQ(failureOf([&] { H::longArg(args, "n", 7); }),
                  "n must be an integer between -9223372036854775808 and 9223372036854775807");
}

constexpr std::nullopt_t REFUSED = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Values, NumberArgTest,
    ::testing::Values(
        NumberCase{"absent", Json(Json::value_t::discarded), 7, 7}, NumberCase{"null", nullptr, 7, 7},
        NumberCase{"text", "42", 42, 42}, NumberCase{"signed_text", "+42", 42, 42},
        NumberCase{"negative_text", "-42", -42, -42}, NumberCase{"empty_text", "", 7, 7},
        NumberCase{"blank_text", "  ", 7, 7},
        // Integers as JSON Schema counts them, whatever the sender's number type.
        NumberCase{"whole_float", 22.0, 22, 22}, NumberCase{"exponent", 1e3, 1000, 1000},
        NumberCase{"fraction", 2.9, REFUSED, REFUSED}, NumberCase{"negative_fraction", -2.9, REFUSED, REFUSED},
        NumberCase{"small_fraction", 22.5, REFUSED, REFUSED},
        // Never cut to the low 32 bits (1) or held at the end of the width.
        NumberCase{"past_32_bits", 4294967297LL, REFUSED, 4294967297LL},
        NumberCase{"unsigned_max", 18446744073709551615ULL, REFUSED, REFUSED},
        NumberCase{"huge_float", 1e300, REFUSED, REFUSED}, NumberCase{"huge_negative_float", -1e300, REFUSED, REFUSED},
        NumberCase{"boolean", true, REFUSED, REFUSED}, NumberCase{"spaces", " 42 ", REFUSED, REFUSED},
        NumberCase{"letters", "twenty-two", REFUSED, REFUSED}, NumberCase{"sign_only", "-", REFUSED, REFUSED},
        NumberCase{"decimal_text", "1.5", REFUSED, REFUSED},
        NumberCase{"huge_text", "99999999999999999999999999", REFUSED, REFUSED},
        NumberCase{"list", Json::array({1}), REFUSED, REFUSED}, NumberCase{"object", Json{{"a", 1}}, REFUSED, REFUSED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(McpToolsetHelpersTest, NumberTextAtTheEdgesOfEachWidth) {
    Json args{{"min32", "-2147483648"},
              {"over32", "2147483648"},
              {"min64", "-9223372036854775808"},
              {"over64", "9223372036854775808"}};
    EXPECT_EQ(H::intArg(args, "min32", 0), INT32_MIN);
    EXPECT_EQ(failureOf([&] { H::intArg(args, "over32", 0); }),
              "over32 must be an integer between -2147483648 and 2147483647");
    EXPECT_EQ(H::longArg(args, "over32", 0), 2147483648LL);
    EXPECT_EQ(H::longArg(args, "min64", 0), INT64_MIN);
    EXPECT_EQ(failureOf([&] { H::longArg(args, "over64", 0); }),
              "over64 must be an integer between -9223372036854775808 and 9223372036854775807");
}

struct RangeCase {
    const char* name;
    Json value;
    std::int64_t result;  // when failure is empty
    std::string failure;
};

class RangedArgTest : public ::testing::TestWithParam<RangeCase> {};

// The range is [1, 2147483647] for both widths, so one table checks that neither cuts a value
// before looking at it.
TEST_P(RangedArgTest, RefusesWhatLiesOutsideAsSent) {
    Json args = Json::object();
    if (!GetParam().value.is_discarded()) args["timeoutMs"] = GetParam().value;
    if (GetParam().failure.empty()) {
        EXPECT_EQ(H::intArgInRange(args, "timeoutMs", 30000, 1, INT32_MAX), GetParam().result);
        EXPECT_EQ(H::longArgInRange(args, "timeoutMs", 30000, 1, INT32_MAX), GetParam().result);
    } else {
        EXPECT_EQ(failureOf([&] { H::intArgInRange(args, "timeoutMs", 30000, 1, INT32_MAX); }), GetParam().failure);
        EXPECT_EQ(failureOf([&] { H::longArgInRange(args, "timeoutMs", 30000, 1, INT32_MAX); }), GetParam().failure);
    }
}

constexpr const char* TIMEOUT_RANGE = "timeoutMs must be an integer between 1 and 2147483647";

INSTANTIATE_TEST_SUITE_P(
    Values, RangedArgTest,
    ::testing::Values(RangeCase{"absent", Json(Json::value_t::discarded), 30000, ""},
                      RangeCase{"null", nullptr, 30000, ""}, RangeCase{"blank_text", " ", 30000, ""},
                      RangeCase{"lowest", 1, 1, ""}, RangeCase{"highest", INT32_MAX, INT32_MAX, ""},
                      RangeCase{"text", "250", 250, ""}, RangeCase{"whole_float", 250.0, 250, ""},
                      RangeCase{"fraction_inside", 2.9, 0, TIMEOUT_RANGE}, RangeCase{"zero", 0, 0, TIMEOUT_RANGE},
                      RangeCase{"negative", -5, 0, TIMEOUT_RANGE}, RangeCase{"fraction_below", 0.5, 0, TIMEOUT_RANGE},
                      RangeCase{"one_past", 2147483648LL, 0, TIMEOUT_RANGE},
                      // Its low 32 bits are 1: never taken for a millisecond.
                      RangeCase{"wraps_to_one", 4294967297LL, 0, TIMEOUT_RANGE},
                      RangeCase{"unsigned_max", 18446744073709551615ULL, 0, TIMEOUT_RANGE},
                      RangeCase{"huge_float", 1.5e300, 0, TIMEOUT_RANGE},
                      RangeCase{"huge_negative_float", -1e300, 0, TIMEOUT_RANGE},
                      RangeCase{"negative_text", "-1", 0, TIMEOUT_RANGE},
                      RangeCase{"letters", "soon", 0, TIMEOUT_RANGE}, RangeCase{"boolean", false, 0, TIMEOUT_RANGE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(McpToolsetHelpersTest, ARangeOpenBelowNamesOnlyItsTop) {
    Json args{{"low", -1e300}, {"high", 1.5e300}, {"fraction", -0.5}};
    EXPECT_EQ(H::intArgInRange(args, "low", 5, INT32_MIN, 600), INT32_MIN);
    EXPECT_EQ(failureOf([&] { H::intArgInRange(args, "high", 5, INT32_MIN, 600); }),
              "high must be an integer of at most 600");
    EXPECT_EQ(failureOf([&] { H::intArgInRange(args, "fraction", 5, INT32_MIN, 600); }),
              "fraction must be an integer of at most 600");
}

TEST(McpToolsetHelpersTest, BoolMapAndDefaultString) {
    Json args{{"upper", "TRUE"}, {"mixed", "True"},   {"false_text", "False"},
              {"yes", "yes"},    {"one", 1},          {"empty", ""},
              {"t", true},       {"f", false},        {"list", Json::array({"true"})},
              {"text", "x"},     {"obj", {{"a", 1}}}, {"nil", nullptr}};
    EXPECT_TRUE(H::boolArg(args, "upper", false));
    EXPECT_TRUE(H::boolArg(args, "mixed", false));
    EXPECT_FALSE(H::boolArg(args, "false_text", true));
    for (const char* name : {"yes", "one", "empty", "list", "obj"})
        EXPECT_EQ(failureOf([&] { H::boolArg(args, name, true); }), std::string(name) + " must be true or false");
    EXPECT_TRUE(H::boolArg(args, "t", false));
    EXPECT_FALSE(H::boolArg(args, "f", true));
    EXPECT_TRUE(H::boolArg(args, "absent", true));
    EXPECT_FALSE(H::boolArg(args, "nil", false));

    EXPECT_EQ(H::mapArg(args, "obj"), (Json{{"a", 1}}));
    EXPECT_EQ(H::mapArg(args, "absent"), Json::object());
    EXPECT_EQ(H::mapArg(args, "nil"), Json::object());
    EXPECT_EQ(failureOf([&] { H::mapArg(args, "text"); }), "Argument must be an object: text");
    EXPECT_EQ(failureOf([&] { H::mapArg(args, "list"); }), "Argument must be an object: list");

    EXPECT_EQ(H::defaultString(std::nullopt, "fb"), "fb");
    EXPECT_EQ(H::defaultString(" \t", "fb"), "fb");
    EXPECT_EQ(H::defaultString(" v ", "fb"), " v ");
}

TEST(McpToolsetHelpersTest, ReadersSurviveADeepStructure) {
    // Deep enough that walking it without a bound would exhaust the stack.
    Json deep = "leaf";
    for (int i = 0; i < 100'000; ++i) {
        Json wrapper = Json::array();
        wrapper.push_back(std::move(deep));
        deep = std::move(wrapper);
    }
    Json args = Json::object();
    args["deep"] = std::move(deep);
    EXPECT_EQ(failureOf([&] { H::stringArg(args, "deep", true); }), "Argument must be a string: deep");
    EXPECT_EQ(failureOf([&] { H::intArg(args, "deep", 0); }),
              "deep must be an integer between -2147483648 and 2147483647");
    EXPECT_EQ(failureOf([&] { H::boolArg(args, "deep", true); }), "deep must be true or false");
    EXPECT_FALSE(H::asJson(args).empty());
    EXPECT_TRUE(H::redacted(args).is_object());
}

TEST(McpToolsetHelpersTest, SensitiveKeys) {
    for (const char* name :
         {"password", "privateKeyPassphrase", "privateKeyPath", "accessToken", "clientSecret", "credential", "apiKey",
          "api_key", "auth", "authorization", "Authorization", "PASSWORD", "deviceCode", "device_code"})
        EXPECT_TRUE(H::isSensitiveKey(name)) << name;
    for (const char* name : {"host", "port", "username", "command", "data", "userCode", "deviceId"})
        EXPECT_FALSE(H::isSensitiveKey(name)) << name;
    EXPECT_FALSE(H::isSensitiveKey(std::nullopt));
}

TEST(McpToolsetHelpersTest, RedactedMasksAtEveryDepth) {
    Json args = Json::parse(R"({"host":"h","password":{"x":1},"options":{"secret":"s","keep":2},
        "list":[{"token":"t","n":1},[{"apiKey":"k"}],"plain"],"nil":null,"auth":null})");
    Json expected = Json::parse(R"({"host":"h","password":"<redacted>","options":{"secret":"<redacted>","keep":2},
        "list":[{"token":"<redacted>","n":1},[{"apiKey":"<redacted>"}],"plain"],"nil":null,"auth":"<redacted>"})");
    EXPECT_EQ(H::redacted(args), expected);
    EXPECT_EQ(H::redacted(Json()), Json::object());
    EXPECT_EQ(H::redacted(Json::object()), Json::object());
}

class TraceTest : public ::testing::Test {
protected:
    ~TraceTest() override {
        H::setRequestTracing(false);
        H::setStdioTransport(false);
    }
    static std::string trace(const framework::CallToolRequest& request) {
        ::testing::internal::CaptureStderr();
        Json args = H::toolArgs(request);
        EXPECT_EQ(args, request.arguments.value_or(Json::object()));  // the caller gets the raw arguments
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(TraceTest, MasksSecretsInTheRequestTextAndTheJson) {
    H::setRequestTracing(true);
    framework::CallToolRequest request{
        "ssh_connect", Json{{"host", "example.test"}, {"password", "hunter2"}, {"jumps", {{{"token", "tk-1"}}}}},
        Json{{"progressToken", 3}, {"authorization", "Bearer abc"}}};
    std::string record = trace(request);
    EXPECT_EQ(record.rfind("[tolvane-mcp][HTTP] tool request=CallToolRequest[name=ssh_connect, arguments={", 0), 0u)
        << record;
    EXPECT_NE(record.find("example.test"), std::string::npos);
    EXPECT_NE(record.find("password=<redacted>"), std::string::npos) << record;
    EXPECT_NE(record.find("\"password\" : \"<redacted>\""), std::string::npos) << record;
    EXPECT_NE(record.find("meta={progressToken=<redacted>, authorization=<redacted>}"), std::string::npos) << record;
    for (const char* secret : {"hunter2", "tk-1", "Bearer abc"})
        EXPECT_EQ(record.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(record.ends_with("\n"));
}

TEST_F(TraceTest, ShowsWrittenDataOnlyAsItsLength) {
    H::setRequestTracing(true);
    H::setStdioTransport(true);
    for (const char* tool : {"shell_write", "socket_write"}) {
        std::string record = trace({tool, Json{{"shellHandle", "s1"}, {"data", "sudo pw: hunter2\n"}}, std::nullopt});
        EXPECT_EQ(record.rfind("[tolvane-mcp][STDIO] tool request=", 0), 0u) << record;
        EXPECT_EQ(record.find("hunter2"), std::string::npos) << record;
        EXPECT_NE(record.find("<17 bytes>"), std::string::npos) << record;
        EXPECT_NE(record.find("meta=null]"), std::string::npos) << record;
    }
    // Other tools' data is not a typed payload and stays visible.
    EXPECT_NE(trace({"ssh_exec", Json{{"data", "visible"}}, std::nullopt}).find("visible"), std::string::npos);
}

TEST_F(TraceTest, ACallWithoutArgumentsAndTracingOff) {
    H::setRequestTracing(true);
    EXPECT_EQ(trace({"ssh_status", std::nullopt, std::nullopt}),
              "[tolvane-mcp][HTTP] tool request=CallToolRequest[name=ssh_status, arguments=null, meta=null] "
              "arguments={ }\n");
    H::setRequestTracing(false);
    EXPECT_EQ(trace({"ssh_connect", Json{{"password", "p"}}, std::nullopt}), "");
}

}  // namespace
}  // namespace mcp::toolset
