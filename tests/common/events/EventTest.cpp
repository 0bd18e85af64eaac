/*
 * Builds events from several kinds of source and attribute and compares what listeners get back
 * with what the log text shows. An event takes its state from a flag or from an exception pointer,
 * keeps attributes by key, and renders them through logAttributes(), where secret values turn into
 * ***. The last test pins the code and attribute tables, so a new constant means new counts there.
 */
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "platform/Errors.h"
#include "support/FakeConnection.h"

namespace common::events {
namespace {

// Supplies a toString() of its own, so a source of this type shows as "transport-7" in an event's
// text.
struct Named {
    std::string toString() const { return "transport-7"; }
};

TEST(EventTest, SuccessFollowsTheAbsenceOfAnError) {
    // A null exception pointer means success, and no THROWABLE attribute is stored.
    Event ok(std::string("src"), EventCodes::EVENT_CONNECTED, std::exception_ptr());
    EXPECT_TRUE(ok.getState());
    EXPECT_FALSE(ok.hasAttribute(EventCodes::ATTRIBUTE_THROWABLE));

    auto error = std::make_exception_ptr(platform::IOException("socket reset"));
    Event failed(std::string("src"), EventCodes::EVENT_CONNECTED, error);
    EXPECT_FALSE(failed.getState());
    auto* stored = failed.getAttributeAs<std::exception_ptr>(EventCodes::ATTRIBUTE_THROWABLE);
    ASSERT_NE(stored, nullptr);
    // Two exception pointers are equal when they refer to the same exception object, so the
    // listener gets the original error and not a rebuilt one.
    EXPECT_EQ(*stored, error);
    EXPECT_EQ(failed.logAttributes(), "THROWABLE=IOException: socket reset");

    // The flag constructor reports failure without an error object, so a listener must not count
    // on a THROWABLE in a failed event.
    Event plain(std::string("src"), EventCodes::EVENT_DISCONNECTED, false);
    EXPECT_FALSE(plain.getState());
    EXPECT_EQ(plain.getCode(), EventCodes::EVENT_DISCONNECTED);
    EXPECT_EQ(plain.logAttributes(), "");
}

TEST(EventTest, AbsentSourceIsRefused) {
    // ADD_FAILURE records the miss and lets the remaining cases run. An exception of another type
    // is not caught here and fails the test.
    auto expectRefused = [](auto&& make) {
        try {
            make();
            ADD_FAILURE() << "an event was built without a source";
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "null source");
        }
    };
    expectRefused([] { Event(nullptr, 1, true); });
    expectRefused([] { Event(std::shared_ptr<Named>(), 1, true); });
    expectRefused([] { Event(static_cast<const Named*>(nullptr), 1, true); });
    expectRefused([] { Event(std::any(), 1, true); });
    expectRefused([] { EventObject(static_cast<const char*>(nullptr)); });
}

TEST(EventTest, TextFormNamesTheTypeAndTheSource) {
    auto named = std::make_shared<Named>();
    EXPECT_EQ(Event(named, 1, true).toString(), "common::events::Event[source=transport-7]");
    EXPECT_EQ(Event("literal", 1, true).toString(), "common::events::Event[source=literal]");
    EXPECT_EQ(EventObject(42).toString(), "common::events::EventObject[source=42]");

    // Without a text form of its own a source shows by identity, and keeps it across copies.
    struct Opaque {};
    auto opaque = std::make_shared<Opaque>();
    Event byIdentity(opaque, 1, true);
    // rfind with position 0 looks at the start alone, which makes it a prefix test: it returns 0
    // on a match and npos otherwise.
    EXPECT_EQ(byIdentity.sourceText().rfind("object@", 0), 0u) << byIdentity.sourceText();
    Event copy = byIdentity;
    // The text must come from the shared object and not from the event's own storage, or a copy
    // would print another identity.
    EXPECT_EQ(copy.sourceText(), byIdentity.sourceText());
    ASSERT_NE(copy.getSourceAs<std::shared_ptr<Opaque>>(), nullptr);
    EXPECT_EQ(*copy.getSourceAs<std::shared_ptr<Opaque>>(), opaque);
}

TEST(EventTest, AttributesAreStoredReplacedAndShownInNameOrder) {
    Event event(std::string("src"), EventCodes::EVENT_SFTP_FILE_RENAMED, true);
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, "a.txt");
    event.addAttribute(EventCodes::ATTRIBUTE_BYTES_READ, std::int64_t{7});
    // BYTES_READ was added second but comes first, because entries are sorted by key.
    EXPECT_EQ(event.logAttributes(), "BYTES_READ=7 FILE_NAME=a.txt");

    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string_view("b.txt"));
    // A null value keeps its key: it prints as HANDLE=null, yet getAttribute() returns an empty
    // any, the same as for a missing key.
    event.addAttribute(EventCodes::ATTRIBUTE_HANDLE, nullptr);
    event.addAttribute(EventCodes::ATTRIBUTE_AUTHENTICATION_METHODS, std::vector<std::string>{"password", "publickey"});
    event.addAttribute("FLAG", true);
    EXPECT_EQ(event.logAttributes(),
              "AUTHENTICATION_METHODS=[password, publickey] BYTES_READ=7 FILE_NAME=b.txt FLAG=true HANDLE=null");

    // Text arrives as std::string whatever form it was given in.
    ASSERT_NE(event.getAttributeAs<std::string>(EventCodes::ATTRIBUTE_FILE_NAME), nullptr);
    EXPECT_EQ(*event.getAttributeAs<std::string>(EventCodes::ATTRIBUTE_FILE_NAME), "b.txt");
    EXPECT_EQ(std::any_cast<std::int64_t>(event.getAttribute(EventCodes::ATTRIBUTE_BYTES_READ)), 7);
    EXPECT_FALSE(event.getAttribute(EventCodes::ATTRIBUTE_HANDLE).has_value());
    EXPECT_FALSE(event.getAttribute("MISSING").has_value());
    // The type must match exactly. The stored value is an int64_t, so asking for int gives null
    // rather than a converted 7.
    EXPECT_EQ(event.getAttributeAs<int>(EventCodes::ATTRIBUTE_BYTES_READ), nullptr);
}

TEST(EventTest, AnUnloggedAttributeReachesListenersButNotTheText) {
    Event event(std::string("src"), EventCodes::EVENT_SHELL_COMMAND, false);
    // COMMAND is not a secret name, so adding it through addUnloggedAttribute() is what masks it
    // here. The stored value stays whole.
    event.addUnloggedAttribute(EventCodes::ATTRIBUTE_COMMAND, "mysql -p sesame");
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, "a.txt");
    EXPECT_EQ(event.logAttributes(), "COMMAND=*** FILE_NAME=a.txt");
    ASSERT_NE(event.getAttributeAs<std::string>(EventCodes::ATTRIBUTE_COMMAND), nullptr);
    EXPECT_EQ(*event.getAttributeAs<std::string>(EventCodes::ATTRIBUTE_COMMAND), "mysql -p sesame");
}

TEST(EventTest, ConnectionOfADerivedTypeIsStoredAsAConnection) {
    auto connection = std::make_shared<test_support::FakeConnection>();
    Event event(std::string("src"), EventCodes::EVENT_CONNECTED, true);
    event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
    // Lookup goes by exact type, so this would give null if the pointer had been stored as a
    // shared_ptr<FakeConnection>.
    auto* stored = event.getAttributeAs<std::shared_ptr<common::ssh::Connection>>(EventCodes::ATTRIBUTE_CONNECTION);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->get(), connection.get());
}

struct SecretCase {
    const char* name;
    bool secret;
};
class SecretAttributeTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(SecretAttributeTest, SecretValuesNeverReachTheText) {
    Event event(std::string("src"), EventCodes::EVENT_USERAUTH_STARTED, true);
    event.addAttribute(GetParam().name, "hunter2");
    std::string expected = std::string(GetParam().name) + (GetParam().secret ? "=***" : "=hunter2");
    EXPECT_EQ(event.logAttributes(), expected);
    EXPECT_EQ(Event::isSecretAttributeName(GetParam().name), GetParam().secret);
}

// The names mark the edges of the rule: KEY, SESSION_KEY and PRIVATE_KEY are secret but HOST_KEY
// is not, and lower-case passphrase counts as well. A change to the matching should add its new
// edge here.
INSTANTIATE_TEST_SUITE_P(Names, SecretAttributeTest,
                         ::testing::Values(SecretCase{"PASSWORD", true}, SecretCase{"NEW_PASSWORD", true},
                                           SecretCase{"passphrase", true}, SecretCase{"ACCESS_TOKEN", true},
                                           SecretCase{"CLIENT_SECRET", true}, SecretCase{"PRIVATE_KEY", true},
                                           SecretCase{"SESSION_KEY", true}, SecretCase{"KEY", true},
                                           SecretCase{"CREDENTIALS", true}, SecretCase{"HOST_KEY", false},
                                           SecretCase{"HOST_PUBLIC_KEY", false},
                                           SecretCase{"USING_KEY_EXCHANGE", false},
                                           SecretCase{"USING_PUBLICKEY", false}, SecretCase{"USERNAME", false},
                                           SecretCase{"COMMAND", false}, SecretCase{"FILE_NAME", false}));

TEST(EventCodesTest, TablesHoldEveryConstantOnceWithDistinctValues) {
    auto codes = EventCodes::eventCodes();
    ASSERT_EQ(codes.size(), 67u);
    // Sets drop duplicates, so two constants sharing a value would leave 66 entries here instead
    // of 67.
    std::set<std::int32_t> values;
    std::set<std::string_view> codeNames;
    for (const auto& c : codes) {
        values.insert(c.value);
        codeNames.insert(c.name);
        EXPECT_EQ(c.name.rfind("EVENT_", 0), 0u) << c.name;
    }
    EXPECT_EQ(values.size(), 67u);
    EXPECT_EQ(codeNames.size(), 67u);

    auto attributes = EventCodes::attributes();
    ASSERT_EQ(attributes.size(), 71u);
    std::set<std::string_view> keys;
    for (const auto& a : attributes) {
        keys.insert(a.key);
        EXPECT_EQ(a.name.rfind("ATTRIBUTE_", 0), 0u) << a.name;
    }
    EXPECT_EQ(keys.size(), 71u);

    // The spellings other subsystems match on.
    EXPECT_EQ(EventCodes::EVENT_DISCONNECTED, static_cast<std::int32_t>(0xFF0000FFu));
    // The literal is too large for a positive int32_t, and the cast turns it into -16776961. The
    // two codes below are small enough to need no cast.
    EXPECT_EQ(EventCodes::EVENT_FORWARDING_LOCAL_STARTED, 0xFF0016);
    EXPECT_EQ(EventCodes::EVENT_SFTP_FILE_CLOSED, 0xFF0025);
    EXPECT_EQ(EventCodes::ATTRIBUTE_USING_SC_CIPHER, "USING_SC_CIPHERC");
    EXPECT_EQ(EventCodes::ATTRIBUTE_BYTES_TRANSFERED, "BYTES_TRANSFERED");
    EXPECT_EQ(EventCodes::ATTRIBUTE_ATRTIBUTES, "ATTR");
    // A key cannot be worked out from its constant's name, as OPEN_DIR_HANDLES shows here, so
    // these checks compare the literal text.
    EXPECT_EQ(EventCodes::ATTRIBUTE_OPEN_DIRECTORY_HANDLES, "OPEN_DIR_HANDLES");
    EXPECT_EQ(EventCodes::ATTRIBUTE_ATTEMPTED_USERNAME, "USERNAME");
    EXPECT_EQ(EventCodes::ATTRIBUTE_REMOTE_SC_COMPRESSIONS, "REMOTE_SC_COMPRESSIONS");
}

}  // namespace
}  // namespace common::events
