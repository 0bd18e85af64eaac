// The reading and writing rules of Covrel replies and reports: instants, member texts, the
// execution identifier and the assessment and report shapes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mcpcov/covrel/CovrelReply.h"
#include "mcpcov/covrel/CovrelService.h"
#include "mcpcov/covrel/IsoInstant.h"
#include "platform/Errors.h"

namespace mcpcov::covrel {
namespace {

using namespace std::chrono;

// Adds the time of day and nanos onto midnight UTC of the given day. Nothing is range-checked, so
// nanos may be negative: utc(1970, 1, 1, 0, 0, 0, -500'000'000) is half a second before the epoch.
Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t nanos = 0) {
    return Instant{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos};
}

// One text with the instant it stands for. The two texts differ where the reader accepts forms the
// writer does not produce, such as an offset, missing seconds or a one-digit fraction.
struct InstantCase {
    const char* text;
    Instant expected;
    // Written in UTC with a Z and with seconds. The fraction is left out when zero, otherwise it
    // takes 3, 6 or 9 digits, the shortest that loses nothing: .5 becomes .500 and .000
    // disappears.
    const char* formatted;  // how it is written back
};

class IsoInstantParse : public ::testing::TestWithParam<InstantCase> {};

TEST_P(IsoInstantParse, ReadsAndWritesBack) {
    const auto& c = GetParam();
    const Instant parsed = IsoInstant::parse(c.text);
    EXPECT_EQ(parsed, c.expected) << c.text;
    // Formats the parsed value, not the expected one, so this checks the whole trip from text to
    // text.
    EXPECT_EQ(IsoInstant::format(parsed), c.formatted);
}

// An offset is subtracted to reach UTC: 13:30 at +01:30 is 12:00, and 00:15 at -02:00 is 02:15. It
// can also move the date, as 23:00 on 31 December at -01:00 is midnight of 1 January. Hours alone
// are enough for an offset, as in +00.
INSTANTIATE_TEST_SUITE_P(
    Texts, IsoInstantParse,
    ::testing::Values(
        InstantCase{"2025-03-01T12:00:00Z", utc(2025, 3, 1, 12, 0, 0), "2025-03-01T12:00:00Z"},
        InstantCase{"2025-03-01T12:00:00.250Z", utc(2025, 3, 1, 12, 0, 0, 250'000'000), "2025-03-01T12:00:00.250Z"},
        InstantCase{"2025-03-01T12:00:00.000250Z", utc(2025, 3, 1, 12, 0, 0, 250'000), "2025-03-01T12:00:00.000250Z"},
        InstantCase{"2025-03-01T12:00:00.000000250Z", utc(2025, 3, 1, 12, 0, 0, 250), "2025-03-01T12:00:00.000000250Z"},
        InstantCase{"2025-03-01T12:00:00.5Z", utc(2025, 3, 1, 12, 0, 0, 500'000'000), "2025-03-01T12:00:00.500Z"},
        InstantCase{"2025-03-01T12:00:00.000Z", utc(2025, 3, 1, 12, 0, 0), "2025-03-01T12:00:00Z"},
        InstantCase{"2025-03-01T13:30:00+01:30", utc(2025, 3, 1, 12, 0, 0), "2025-03-01T12:00:00Z"},
        InstantCase{"2025-03-01T00:15:00.123456-02:00", utc(2025, 3, 1, 2, 15, 0, 123'456'000),
                    "2025-03-01T02:15:00.123456Z"},
        InstantCase{"2025-03-01T12:00+00", utc(2025, 3, 1, 12, 0, 0), "2025-03-01T12:00:00Z"},
        InstantCase{"2024-02-29T23:59:59.999999999Z", utc(2024, 2, 29, 23, 59, 59, 999'999'999),
                    "2024-02-29T23:59:59.999999999Z"},
        InstantCase{"2024-12-31T23:00:00-01:00", utc(2025, 1, 1, 0, 0, 0), "2025-01-01T00:00:00Z"},
        // The ends of what nanosecond ticks hold, and a time before 1970.
        InstantCase{"2262-04-11T23:47:16.854775807Z", Instant::max(), "2262-04-11T23:47:16.854775807Z"},
        InstantCase{"1677-09-21T01:12:43.145224192+01:00", Instant::min(), "1677-09-21T00:12:43.145224192Z"},
        InstantCase{"1969-12-31T23:59:59.5Z", utc(1970, 1, 1, 0, 0, 0, -500'000'000), "1969-12-31T23:59:59.500Z"}));

// Instants past either end are refused, not wrapped: a far-future expiry once read as long past.
TEST(IsoInstant, RefusesWhatTheTypeCannotHold) {
    // The first text is one nanosecond past the maximum; the second is the maximum itself, moved a
    // minute later by its offset, so the range has to hold after the offset is applied. The lower
    // end is tested the same way, from one nanosecond below the minimum down to a time whose
    // offset takes it before year 0.
    for (const char* text : {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775807-00:01",
                             "2263-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "1677-09-21T00:12:43.145224191Z",
                             "1677-09-21T00:00:00Z", "0000-01-01T00:00:00+18:00"}) {
        try {
            IsoInstant::parse(text);
            FAIL() << text;
        } catch (const platform::IllegalArgumentException& e) {
            // The refused text has to appear in the message, so that the reader of an error can
            // tell which value was at issue.
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
        }
    }
    // The other members are present and well-formed, so only the expiry can make this reply fail.
    // The range error has to come out of the reply reader and not turn into a missing expiry.
    const Json reply = {{"executionId", "e"}, {"assessmentId", "a"},   {"decision", "allow"},
                        {"risk", "low"},      {"analysisStatus", "d"}, {"expiresAt", "9999-12-31T00:00:00Z"}};
    EXPECT_THROW(CovrelService::assessmentResult(reply), platform::IllegalArgumentException);
}

TEST(IsoInstant, RefusesWhatIsNoInstant) {
    // Each text breaks the format in its own way: no time, no offset, a space for the T, a point
    // without digits, ten fraction digits, a month 13, 29 February outside a leap year, hour 24,
    // minute or second 60, an offset of 19 hours, a lower-case z, trailing characters or a
    // two-digit year.
    for (const char* text :
         {"", "2025-03-01", "2025-03-01T12:00:00", "2025-03-01 12:00:00Z", "2025-03-01T12:00:00.Z",
          "2025-03-01T12:00:00.1234567890Z", "2025-13-01T12:00:00Z", "2025-02-29T12:00:00Z", "2025-03-01T24:00:00Z",
          "2025-03-01T12:60:00Z", "2025-03-01T12:00:60Z", "2025-03-01T12:00:00+19:00", "2025-03-01T12:00:00z",
          "2025-03-01T12:00:00Zjunk", "tomorrow", "25-03-01T12:00:00Z"}) {
        EXPECT_THROW(IsoInstant::parse(text), platform::IllegalArgumentException) << text;
    }
    // The message quotes a long text only in part.
    try {
        IsoInstant::parse(std::string(500, 'x'));
        FAIL();
    } catch (const platform::IllegalArgumentException& e) {
        // The bound covers the fixed wording and the quoted part together, so the 500 characters
        // cannot all be there.
        EXPECT_LT(std::string(e.what()).size(), 150u);
    }
}

TEST(CovrelReply, MemberTextRules) {
    // One member for each kind of JSON value, so every branch of the conversion is met.
    const Json reply = Json::parse(R"({"s":"text","e":"","n":42,"f":1.5,"b":true,"z":null,"o":{},"a":[1]})");
    struct Case {
        const char* name;
        std::optional<std::string> text;
    };
    // Strings, numbers and booleans have a text; null, objects, arrays and absent members have
    // none. An empty string still counts as a text, which keeps it apart from an absent member.
    for (const Case& c :
         {Case{"s", "text"}, Case{"e", ""}, Case{"n", "42"}, Case{"f", "1.5"}, Case{"b", "true"},
          Case{"z", std::nullopt}, Case{"o", std::nullopt}, Case{"a", std::nullopt}, Case{"missing", std::nullopt}})
        EXPECT_EQ(CovrelReply::memberText(reply, c.name), c.text) << c.name;
    // A document that is not an object simply has no members; the lookup does not throw.
    EXPECT_EQ(CovrelReply::memberText(Json::array({1}), "s"), std::nullopt);
    EXPECT_EQ(CovrelReply::memberText(reply, "missing", "fallback"), "fallback");
    // The fallback stands in for an absent member only. A member that is present but empty keeps
    // its empty text.
    EXPECT_EQ(CovrelReply::memberText(reply, "e", "fallback"), "");
}

TEST(CovrelReply, RequiredTextRules) {
    const Json reply = Json::parse(R"({"s":"text","n":42,"b":false,"e":"","w":" \t","z":null,"o":{"x":1},"a":[]})");
    EXPECT_EQ(CovrelReply::requiredText(reply, "s"), "text");
    EXPECT_EQ(CovrelReply::requiredText(reply, "n"), "42");
    EXPECT_EQ(CovrelReply::requiredText(reply, "b"), "false");
    // Stricter than memberText: an empty or blank string is as good as absent here, and the four
    // cases share one message that names the field.
    for (const char* name : {"e", "w", "z", "missing"}) {
        try {
            CovrelReply::requiredText(reply, name);
            FAIL() << name;
        } catch (const platform::IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Missing expected field: ") + name);
        }
    }
    // An object or array is there but has the wrong shape. It is refused with the same exception
    // type, yet the message must not claim that the field is missing.
    for (const char* name : {"o", "a"}) {
        try {
            CovrelReply::requiredText(reply, name);
            FAIL() << name;
        } catch (const platform::IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()).find("Missing expected field"), std::string::npos) << name;
        }
    }
}

TEST(CovrelReply, BodyParsing) {
    // An empty or blank body reads as an empty object, so a reply without content reaches the
    // member checks instead of failing as malformed JSON.
    EXPECT_EQ(CovrelReply::parseBody(""), Json::object());
    EXPECT_EQ(CovrelReply::parseBody(" \r\n"), Json::object());
    // The top level need not be an object, which is why memberText has to cope with other kinds of
    // value.
    EXPECT_EQ(CovrelReply::parseBody("[1,2]"), Json::array({1, 2}));
    EXPECT_EQ(CovrelReply::parseBody("\"x\""), Json("x"));
    try {
        // A reply may hold a token and an error text may end up in a log, so the message must not
        // repeat the body.
        CovrelReply::parseBody("<html>secret-token-here</html>");
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()).find("secret-token-here"), std::string::npos);
    }
}

// Well-formed JSON the reader cannot hold fails as a malformed reply does, not with the library's
// own exception, and quotes nothing of the body.
TEST(CovrelReply, BodyWithANumberOutOfRange) {
    // A double ends near 1.8e308, so 1e400 is valid JSON that the library refuses with an
    // out-of-range error, separate from its syntax errors. The number is tried alone, inside an
    // object and inside an array.
    for (const char* body : {"1e400", R"({"token":"secret-token-here","n":-1e400})", "[1E+999]"}) {
        try {
            CovrelReply::parseBody(body);
            FAIL() << body;
        } catch (const platform::IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), "The Covrel server's reply holds JSON this node cannot read (error 406)");
        }
    }
}

TEST(CovrelService, ExecutionIdentifierRules) {
    // Letters, digits, dot, underscore and hyphen pass, up to 128 characters. Three dots are an
    // ordinary name, since only one or two dots have a meaning as a path step.
    for (const std::string& id : std::vector<std::string>{"a", "exec-1", "A.b_c-9", std::string(128, 'x'), "..."})
        EXPECT_EQ(CovrelService::pathSegment(id), id);
    // The identifier becomes part of a request path, so a slash, a question mark or a dot step
    // could lead the request elsewhere. An absent identifier, an empty one and one of 129
    // characters are refused in the same way.
    for (const std::optional<std::string>& id :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{std::string(129, 'x')}, std::optional<std::string>{"a/b"},
          std::optional<std::string>{"a b"}, std::optional<std::string>{"a?b"}, std::optional<std::string>{"é"},
          std::optional<std::string>{"."}, std::optional<std::string>{".."}}) {
        try {
            CovrelService::pathSegment(id);
            FAIL() << id.value_or("<none>");
        } catch (const platform::IllegalArgumentException& e) {
            // One fixed message serves all the cases and does not quote the identifier.
            EXPECT_STREQ(e.what(), "Invalid execution identifier.");
        }
    }
}

TEST(CovrelService, AssessmentReplyReading) {
    const Json full = Json::parse(R"({"executionId":"e1","assessmentId":"a1","decision":"ALLOW","risk":"LOW",
        "analysisStatus":"COMPLETE","expiresAt":"2025-03-01T12:00:00.5Z","reason":"ok"})");
    const ExecutionAssessmentResult result = CovrelService::assessmentResult(full);
    // Decision, risk and status are taken over as sent, with no change of case, and the .5 of the
    // expiry becomes 500'000'000 nanoseconds.
    EXPECT_EQ(result, (ExecutionAssessmentResult{"e1", "a1", "ALLOW", "LOW", "COMPLETE",
                                                 utc(2025, 3, 1, 12, 0, 0, 500'000'000), "ok"}));

    // A null, empty or blank expiry means that there is none; it is not treated as an unreadable
    // instant.
    for (const Json& expiry : {Json(nullptr), Json(""), Json("  ")}) {
        Json reply = full;
        reply["expiresAt"] = expiry;
        EXPECT_EQ(CovrelService::assessmentResult(reply).expiresAt, std::nullopt) << expiry.dump();
    }
    Json withoutExpiry = full;
    withoutExpiry.erase("expiresAt");
    withoutExpiry.erase("reason");
    EXPECT_EQ(CovrelService::assessmentResult(withoutExpiry).expiresAt, std::nullopt);
    // The default reason depends only on the member being absent: this reply still says ALLOW.
    EXPECT_EQ(CovrelService::assessmentResult(withoutExpiry).reason, "Covrel denied the operation.");

    // Two exception types can come out of one member: a text that is no instant fails in the
    // instant reader, while an object has no text to read at all. A caller has to be ready for
    // both.
    Json badExpiry = full;
    badExpiry["expiresAt"] = "next week";
    EXPECT_THROW(CovrelService::assessmentResult(badExpiry), platform::IllegalArgumentException);
    badExpiry["expiresAt"] = Json::object();
    EXPECT_THROW(CovrelService::assessmentResult(badExpiry), platform::IllegalStateException);

    // The first missing required member is the one named.
    Json missing = full;
    // Two members are removed so that the message shows which is read first: executionId comes
    // before decision.
    missing.erase("executionId");
    missing.erase("decision");
    try {
        CovrelService::assessmentResult(missing);
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Missing expected field: executionId");
    }
    try {
        // This is also what an empty body leads to, because parseBody turns it into an empty
        // object.
        CovrelService::assessmentResult(Json::object());
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Missing expected field: executionId");
    }
}

TEST(CovrelService, ReportPayloadShape) {
    // The run lasts 1 s and 999'000 ns, that is 1000.999 ms, which is cut to a durationMs of 1000
    // and not rounded up.
    ExecutionOutcome outcome{"r-1", "SUCCEEDED", utc(2025, 3, 1, 12, 0, 0), utc(2025, 3, 1, 12, 0, 1, 999'000), 0, 12,
                             3,     std::nullopt};
    const Json payload = CovrelService::resultPayload(outcome);
    // Comparing the dumped text also fixes the order of the members and the explicit null for an
    // absent error category.
    EXPECT_EQ(payload.dump(),
              R"({"reportId":"r-1","status":"SUCCEEDED","startedAt":"2025-03-01T12:00:00Z",)"
              R"("completedAt":"2025-03-01T12:00:01.000999Z","durationMs":1000,"exitCode":0,"exitCodeAvailable":true,)"
              R"("stdoutBytes":12,"stderrBytes":3,"outputTruncated":false,"errorCategory":null})");

    // A clock set back during the run can put the end before the start. The duration is then 0,
    // not -5000.
    outcome.completedAt = outcome.startedAt - seconds{5};
    // Without an exit code the member stays in the payload as null, and exitCodeAvailable tells
    // this apart from a real code 0.
    outcome.exitCode.reset();
    outcome.errorCategory = "executor_failure";
    const Json backwards = CovrelService::resultPayload(outcome);
    EXPECT_EQ(backwards["durationMs"], 0);
    EXPECT_TRUE(backwards["exitCode"].is_null());
    EXPECT_EQ(backwards["exitCodeAvailable"], false);
    EXPECT_EQ(backwards["errorCategory"], "executor_failure");
    // Less than a whole millisecond also gives 0.
    outcome.completedAt = outcome.startedAt + microseconds{999};
    EXPECT_EQ(CovrelService::resultPayload(outcome)["durationMs"], 0);
}

}  // namespace
}  // namespace mcpcov::covrel
