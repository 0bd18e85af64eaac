// Per-connection log files: when a connection gets one, what goes into it, how the file is named
// and where it may be created.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ConnectionTestSupport.h"
#include "brenlow/ssh/ConnectionLoggingContext.h"
#include "brenlow/ssh/DateTimePattern.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "platform/Errors.h"
#include "platform/LocalTime.h"
#include "platform/Properties.h"
#include "support/TempDir.h"

namespace brenlow::ssh::test {
namespace {

namespace fs = std::filesystem;
using common::events::EventCodes;
using common::logger::Level;
using common::logger::Log;

// Reads the whole file as bytes. A file that cannot be opened comes back as an empty string, so a
// check that a line is absent proves something only next to one that finds another line.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The trailing slash makes this a test on whole path components: with base `/t/log/`, the file
// `/t/log2/a` does not pass. `dir` must exist, since `canonical` throws otherwise, while
// `weakly_canonical` accepts a file that is not there. Symbolic links and `..` are resolved before
// the comparison.
bool isInside(const fs::path& file, const fs::path& dir) {
    const auto base = fs::canonical(dir).string() + "/";
    return fs::weakly_canonical(file).string().rfind(base, 0) == 0;
}

// Settings go through the process-wide properties, which the default logging context reads
// live when there is no logging properties file. The console of the default context is
// captured so that tests can see what reached the default log.
class ConnectionLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fs::exists(Log::getDefaultContext().getConfigFile()))
            << "these tests need the logging configuration to come from the process-wide properties";
        Log::getDefaultContext().reset();
        // The capture has to be running before the console is enabled at TRACE, so that whatever
        // the default context prints ends up in `defaultOutput()`.
        testing::internal::CaptureStderr();
        Log::getDefaultContext().enableConsole(Level::TRACE);
    }
    void TearDown() override {
        Log::clearCurrentContext();
        // Called for its side effect: it ends a capture that the test body did not end itself.
        // GoogleTest allows one stderr capture at a time, so the next `SetUp` could not start its
        // own if this one were still open.
        defaultOutput();
        Log::getDefaultContext().reset();
    }
    // The first call ends the capture and keeps the text; later calls return the same text again.
    // Anything logged after the first call is therefore missing from the result, so call it once
    // all the logging under test is done.
    std::string defaultOutput() {
        if (!captured_) {
            captured_ = true;
            stderr_ = testing::internal::GetCapturedStderr();
        }
        return stderr_;
    }

    // A setting of this manager only when `manager` is given, else the shared one.
    void set(const std::string& suffix, const std::string& value, const ConnectionManager* manager = nullptr) {
        // A suffix carries its own leading dot: `.level` gives `tolvane.log.connection.level`, or
        // `tolvane.log.connection.m.level` for a manager named `m`. An empty suffix addresses the
        // on/off switch itself.
        std::string key = "tolvane.log.connection";
        if (manager) key += "." + manager->getName();
        key += suffix;
        // Each setting stays in force while its entry is in `properties_`. Tests take back the
        // latest one with `pop_back()`, so the order of `set` calls matters to them.
        properties_.push_back(std::make_unique<platform::ScopedSystemProperty>(key, value));
    }
    void setRaw(const std::string& key, const std::string& value) {
        properties_.push_back(std::make_unique<platform::ScopedSystemProperty>(key, value));
    }
    std::string inDir(const std::string& name) const { return (dir_.path() / name).string(); }

    // Lines logged inside `work` belong to the connection because the work is handed over as a
    // task of that connection; the same `Log` calls made directly in a test body would not be tied
    // to it.
    static void runTask(const std::shared_ptr<Connection>& connection, std::function<void()> work) {
        connection->addTask(1, std::make_shared<common::ssh::LambdaTask>(connection, std::move(work)));
    }

    test_support::TempDir dir_{"connection-logs"};
    // Used as a stack by tests that drop their most recent setting. Being declared after `dir_`,
    // it is destroyed first, so the settings go before the directory they point into.
    std::vector<std::unique_ptr<platform::ScopedSystemProperty>> properties_;
    bool captured_ = false;
    std::string stderr_;
};

// Both the identification and the user name are known and both deciding events are fired, so the
// missing log can only come from the missing settings and not from a decision still waiting for
// data.
TEST_F(ConnectionLogTest, WithoutSettingsNoConnectionIsLogged) {
    ConnectionManager manager(freshManagerName("client"));
    TestSshContext context;
    context.setConnectionManager(&manager);
    auto transport = std::make_shared<FakeSshTransport>(context);
    transport->setRemoteIdentification("SSH-2.0-OpenSSH_9.6");
    auto connection = manager.registerTransport(transport, context);
    connection->setUsername("alice");
    connection->fireEvent(connectionEvent(EventCodes::EVENT_NEGOTIATED_PROTOCOL, connection));
    connection->fireEvent(connectionEvent(EventCodes::EVENT_USERAUTH_STARTED, connection));
    EXPECT_FALSE(manager.getConnectionLoggingContext().hasLog(*connection));
    manager.unregisterTransport(*transport);
}

TEST_F(ConnectionLogTest, ALevelAloneLogsEveryConnectionUnderTheDefaultNameAndRoutesItsLines) {
    set(".level", "DEBUG");
    ConnectionManager manager(freshManagerName("server"));
    TestSshContext context;
    context.setConnectionManager(&manager);
    auto transport = std::make_shared<FakeSshTransport>(context);
    auto connection = manager.registerTransport(transport, context);

    const fs::path file = manager.getConnectionLoggingContext().getLogFile(*connection);
    ASSERT_FALSE(file.empty());
    // The default name puts this log in the working directory, outside the `TempDir`, so it needs
    // its own removal. A destructor does that on every way out of the test, and the `error_code`
    // overload keeps it from throwing.
    struct Cleanup {
        fs::path file;
        ~Cleanup() {
            std::error_code ec;
            fs::remove(file, ec);
        }
    } cleanup{file};
    // The default template, in the working directory.
    EXPECT_EQ(file.parent_path(), fs::current_path());
    // Expects a timestamp down to milliseconds, two underscores, the UUID and `.log`. The UUID is
    // pasted into the expression unescaped, which relies on it having no characters with a special
    // meaning in a regex.
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{3}__)" +
                                                                      transport->getUUID() + R"(\.log)")))
        << file;
    // Masking with `perms::all` leaves the nine read, write and execute bits, which must be
    // exactly 0600: a log may hold session details, so group and others get nothing.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    runTask(connection, [] {
        Log::error("connection error line");
        Log::debug("connection debug line {}", 1);
        Log::trace("connection trace line");
        Log::raw(Level::INFO, "connection raw text");
    });
    // Unregistering closes the connection's log, so the file is read only after this point.
    manager.unregisterTransport(*transport);

    const std::string logged = readFile(file);
    EXPECT_NE(logged.find("connection error line"), std::string::npos) << logged;
    EXPECT_NE(logged.find("connection debug line 1"), std::string::npos) << logged;
    EXPECT_NE(logged.find("connection raw text"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("connection trace line"), std::string::npos) << logged;
    // A line that the connection's level refuses is not lost but falls through to the default log.
    // With the level at DEBUG the trace line shows up here, while the debug and error lines, which
    // the file took, are not repeated.
    const std::string rest = defaultOutput();
    EXPECT_NE(rest.find("connection trace line"), std::string::npos);
    EXPECT_EQ(rest.find("connection debug line"), std::string::npos);
    EXPECT_EQ(rest.find("connection error line"), std::string::npos);
}

// A setting that cannot be used leaves the connection registered and without a log, and says so.
struct BadSettingCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char* name;
    const char* suffix;
    const char* value;
    // Chooses the key that gets the bad value: the shared one, or the manager's own with a valid
    // shared DEBUG level beside it, so that the named setting is the only thing wrong.
    bool perManager;
    // A piece of the expected warning, looked up as a substring of the default log.
    const char* warning;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a byte
// dump. It has to stay in the same namespace as the struct.
void PrintTo(const BadSettingCase& c, std::ostream* os) {
    *os << c.name;
}

class BadSettingTest : public ConnectionLogTest, public ::testing::WithParamInterface<BadSettingCase> {};

TEST_P(BadSettingTest, LeavesTheConnectionWithoutALogAndWarns) {
    const auto& c = GetParam();
    // The name is fixed before the manager exists because the settings must be in place when it is
    // constructed. That is also why the keys below are spelled out with `setRaw`: `set` would need
    // a manager to ask for its name.
    const std::string name = freshManagerName("client");
    if (!c.perManager) set(c.suffix, c.value);
    if (c.perManager) {
        set(".level", "DEBUG");
        setRaw("tolvane.log.connection." + name + c.suffix, c.value);
        // Sends the log of a per-manager case into `dir_`, so that a file created in spite of the
        // bad value would make the `is_empty` check below fail.
        setRaw("tolvane.log.connection." + name + ".filenameFormat", inDir("${uuid}.log"));
    }
    // The `optional` lets the construction run inside `ASSERT_NO_THROW` while the manager outlives
    // that statement.
    std::optional<ConnectionManager> manager;
    ASSERT_NO_THROW(manager.emplace(name));
    TestSshContext context;
    context.setConnectionManager(&*manager);
    auto transport = std::make_shared<FakeSshTransport>(context);
    std::shared_ptr<Connection> connection;
    ASSERT_NO_THROW(connection = manager->registerTransport(transport, context));
    EXPECT_EQ(manager->getNumberOfConnections(), 1);
    EXPECT_FALSE(manager->getConnectionLoggingContext().hasLog(*connection));
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    EXPECT_NE(defaultOutput().find(c.warning), std::string::npos) << defaultOutput();
    manager->unregisterTransport(*transport);
}

// The shared level fails for the manager as a whole, hence the different warning; the other values
// fail when a single connection's log is started. Level names are case-sensitive: `debug` is
// refused where `DEBUG` is accepted.
INSTANTIATE_TEST_SUITE_P(Settings, BadSettingTest,
                         ::testing::Values(BadSettingCase{"SharedLevelInLowerCase", ".level", "debug", false,
                                                          "connection manager keeps no connection logs"},
                                           BadSettingCase{"ManagerLevelInLowerCase", ".level", "debug", true,
                                                          "Could not start the log of connection"},
                                           BadSettingCase{"MaxFilesNotANumber", ".maxFiles", "ten", true,
                                                          "Could not start the log of connection"},
                                           BadSettingCase{"MaxSizeNotASize", ".maxSize", "lots", true,
                                                          "Could not start the log of connection"},
                                           BadSettingCase{"TimestampPatternWithAnUnknownLetter", ".timestampPattern",
                                                          "yyyy-QQ", true, "Could not start the log of connection"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionLogTest, AFailedStartLeavesRoomForALaterEvent) {
    ConnectionWorld world(Level::DEBUG);
    set(".filenameFormat", inDir("${uuid}.log"), &world.manager);
    set(".level", "trace", &world.manager);
    // The level `trace` is not a valid name, so the start at registration fails. The connection
    // must not be marked as settled by that, or the event below could not start its log.
    auto connection = world.registerNew();
    auto& logs = world.manager.getConnectionLoggingContext();
    EXPECT_FALSE(logs.hasLog(*connection));

    set(".level", "TRACE", &world.manager);
    // Fired through the process-wide event service and not through the connection, so this also
    // shows that the logging context reacts to events arriving by that route.
    common::events::EventServiceImplementation::getInstance().fireEvent(
        connectionEvent(EventCodes::EVENT_NEGOTIATED_PROTOCOL, connection));
    EXPECT_TRUE(logs.hasLog(*connection));
    EXPECT_EQ(fs::path(logs.getLogFile(*connection)), fs::path(inDir(connection->getUUID() + ".log")));
}

// The filters, asked directly; the manager's own key wins over the shared one.
struct FilterCase {
    const char* name;
    // Pairs of key suffix and value, passed to `set` with the manager; `sharedSettings` go to the
    // keys without a manager name.
    std::vector<std::pair<std::string, std::string>> managerSettings;
    std::vector<std::pair<std::string, std::string>> sharedSettings;
    int remotePort;
    std::optional<std::string> remoteHost;
    // An empty string stands for a peer whose identification has not arrived yet, just as an empty
    // `user` stands for a user name not yet known.
    std::string ident;
    std::optional<std::string> user;
    bool logged;
    // Comes last and has a default, so a case names it only when it needs another level.
    // `Level::NONE` means that no level is configured.
    Level defaultLevel = Level::DEBUG;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class FilterTest : public ConnectionLogTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, DecidesWhetherTheConnectionIsLogged) {
    const auto& c = GetParam();
    // The world is built before the settings because the manager's keys contain its name.
    ConnectionWorld world(c.defaultLevel);
    for (const auto& [suffix, value] : c.managerSettings)
        set(suffix, value, &world.manager);
    for (const auto& [suffix, value] : c.sharedSettings)
        set(suffix, value);
    // Registration must not start a log here: the decision is asked for by hand below.
    set("", "false", &world.manager);
    std::shared_ptr<FakeSshTransport> transport;
    transport = world.newTransport();
    transport->setRemoteAddress(FakeSshTransport::address("127.0.0.1", c.remotePort, c.remoteHost));
    transport->setRemoteIdentification(c.ident);
    auto connection = world.manager.registerTransport(transport, world.context);
    connection->setUsername(c.user);
    // Removes the `false` pushed just above the registration, and nothing else, as long as no
    // other setting is added in between. In `SwitchOff` the case's own `false` lies beneath it and
    // stays in force.
    properties_.pop_back();  // the switch goes back to what the case says

    EXPECT_EQ(world.manager.getConnectionLoggingContext().isLoggingConnection(*connection), c.logged);
}

// Lists are split at commas without trimming: `22, 2222` holds `22` and ` 2222`, so port 2222
// fails. An `SSH-2.0-` prefix is dropped from the first identification item only:
// `SSH-2.0-Open,SSH-2.0-Foo` looks for `Open`, found in `SSH-1.99-OpenSSH`, and for `SSH-2.0-Foo`,
// not found in `SSH-1.99-Foo`. A list of commas alone lets any port through, but for
// identification and user it passes only while the value is unknown and matches nothing
// afterwards. Addresses are not resolved: `localhost` does not match 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Filters, FilterTest,
    ::testing::Values(
        FilterCase{"NoFilters", {}, {}, 22, {}, "", {}, true},
        FilterCase{"SwitchOff", {{"", "false"}}, {}, 22, {}, "", {}, false},
        FilterCase{"SwitchOnInAnyCaseWithoutALevel", {{"", "TrUe"}}, {}, 22, {}, "", {}, true, Level::NONE},
        FilterCase{"NoLevelMeansOff", {}, {}, 22, {}, "", {}, false, Level::NONE},
        FilterCase{"PortListFirst", {{".remotePort", "22,2222"}}, {}, 22, {}, "", {}, true},
        FilterCase{"PortListSecond", {{".remotePort", "22,2222"}}, {}, 2222, {}, "", {}, true},
        FilterCase{"PortListOther", {{".remotePort", "22,2222"}}, {}, 23, {}, "", {}, false},
        FilterCase{"PortItemsAreNotTrimmed", {{".remotePort", "22, 2222"}}, {}, 2222, {}, "", {}, false},
        FilterCase{"CommasOnlyPortMatchesAll", {{".remotePort", ",,"}}, {}, 23, {}, "", {}, true},
        FilterCase{"ManagerKeyWins", {{".remotePort", "22"}}, {{".remotePort", "1"}}, 22, {}, "", {}, true},
        FilterCase{"SharedKeyApplies", {}, {{".remotePort", "1"}}, 22, {}, "", {}, false},
        FilterCase{"RemoteAddressByHostName", {{".remoteAddr", "peer.example"}}, {}, 22, "peer.example", "", {}, true},
        FilterCase{"RemoteAddressNumeric", {{".remoteAddr", "127.0.0.1"}}, {}, 22, {}, "", {}, true},
        FilterCase{"RemoteAddressOther", {{".remoteAddr", "localhost"}}, {}, 22, {}, "", {}, false},
        FilterCase{
            "LocalAddressAndPort", {{".localAddr", "127.0.0.1"}, {".localPort", "50022"}}, {}, 22, {}, "", {}, true},
        FilterCase{"LocalPortOther", {{".localPort", "50023"}}, {}, 22, {}, "", {}, false},
        FilterCase{"IdentNotYetReceived", {{".ident", "OpenSSH"}}, {}, 22, {}, "", {}, false},
        FilterCase{"IdentSubstring", {{".ident", "OpenSSH"}}, {}, 22, {}, "SSH-2.0-OpenSSH_9.6", {}, true},
        FilterCase{"IdentPrefixDroppedFromFirstItem",
                   {{".ident", "SSH-2.0-Open,SSH-2.0-Foo"}},
                   {},
                   22,
                   {},
                   "SSH-1.99-OpenSSH",
                   {},
                   true},
        FilterCase{"IdentPrefixKeptOnLaterItems",
                   {{".ident", "SSH-2.0-Open,SSH-2.0-Foo"}},
                   {},
                   22,
                   {},
                   "SSH-1.99-Foo",
                   {},
                   false},
        FilterCase{"IdentLaterItemWithPrefix",
                   {{".ident", "SSH-2.0-Open,SSH-2.0-Foo"}},
                   {},
                   22,
                   {},
                   "SSH-2.0-Foo_2",
                   {},
                   true},
        FilterCase{"CommasOnlyIdentBeforeArrival", {{".ident", ","}}, {}, 22, {}, "", {}, true},
        FilterCase{"CommasOnlyIdentAfterArrival", {{".ident", ","}}, {}, 22, {}, "SSH-2.0-X", {}, false},
        FilterCase{"UserUnknown", {{".user", "alice,bob"}}, {}, 22, {}, "", {}, false},
        FilterCase{"UserListed", {{".user", "alice,bob"}}, {}, 22, {}, "", "bob", true},
        FilterCase{"UserNotListed", {{".user", "alice,bob"}}, {}, 22, {}, "", "carol", false},
        FilterCase{"CommasOnlyUserBeforeKnown", {{".user", ","}}, {}, 22, {}, "", {}, true},
        FilterCase{"CommasOnlyUserWhenKnown", {{".user", ","}}, {}, 22, {}, "", "alice", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionLogTest, FiltersOnIdentificationAndUserStartTheLogAtTheirEvents) {
    ConnectionWorld world(Level::INFO);
    set(".filenameFormat", inDir("${uuid}.log"), &world.manager);
    auto& logs = world.manager.getConnectionLoggingContext();

    set(".ident", "OpenSSH", &world.manager);
    std::shared_ptr<FakeSshTransport> transport;
    auto byIdent = world.registerNew(&transport);
    EXPECT_FALSE(logs.hasLog(*byIdent));  // nothing received yet at registration
    transport->setRemoteIdentification("SSH-2.0-OpenSSH_9.6");
    byIdent->fireEvent(connectionEvent(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, byIdent));
    EXPECT_FALSE(logs.hasLog(*byIdent));  // not one of the two deciding events
    byIdent->fireEvent(connectionEvent(EventCodes::EVENT_NEGOTIATED_PROTOCOL, byIdent));
    EXPECT_TRUE(logs.hasLog(*byIdent));
    // Drops the identification filter, the last setting made, so that the second connection is
    // decided by the user filter alone.
    properties_.pop_back();

    set(".user", "alice", &world.manager);
    auto byUser = world.registerNew();
    EXPECT_FALSE(logs.hasLog(*byUser));
    byUser->setUsername("bob");
    byUser->fireEvent(connectionEvent(EventCodes::EVENT_USERAUTH_STARTED, byUser));
    EXPECT_FALSE(logs.hasLog(*byUser));
    byUser->setUsername("alice");
    // The same event fired for `bob` a moment ago without starting a log. A refusal is not final:
    // the filters are evaluated again each time a deciding event arrives.
    byUser->fireEvent(connectionEvent(EventCodes::EVENT_USERAUTH_STARTED, byUser));
    EXPECT_TRUE(logs.hasLog(*byUser));
}

// A peer's identification and user name never steer the file out of the directory it names.
struct HostileCase {
    const char* name;
    std::string ident;
    std::string user;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileNameTest : public ConnectionLogTest, public ::testing::WithParamInterface<HostileCase> {};

// Both peer-controlled values are used as path components, the user as a directory and the
// identification as a file name. Each must stay a single component whatever separators or dots it
// contains.
TEST_P(HostileNameTest, TheFileStaysInTheLogDirectoryAndIsOwnerOnly) {
    const auto& c = GetParam();
    ConnectionWorld world(Level::DEBUG);
    set("", "false", &world.manager);  // started by hand once the user is known
    // Deep enough that even a broken sanitiser could not climb out of the test's directory.
    const fs::path base = dir_.path() / "l1/l2/l3/l4/l5/l6/l7/l8";
    set(".filenameFormat", (base / "${user}/${ident}.log").string(), &world.manager);
    std::shared_ptr<FakeSshTransport> transport;
    transport = world.newTransport();
    transport->setRemoteIdentification(c.ident);
    auto connection = world.manager.registerTransport(transport, world.context);
    connection->setUsername(c.user);
    auto& logs = world.manager.getConnectionLoggingContext();
    // Starts the log directly, which works although the switch is `false`: the switch and the
    // filters guard the automatic start, not this call.
    logs.startLogging(connection, Level::INFO);

    const fs::path file = logs.getLogFile(*connection);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(isInside(file, base)) << file;
    // Exactly one level below the directory: the user's part, then the identification's.
    EXPECT_EQ(fs::canonical(file.parent_path().parent_path()), fs::canonical(base)) << file;
    const std::string userPart = file.parent_path().filename().string();
    // `stem()` takes off only the final `.log`, which leaves the sanitised identification,
    // including any dots of its own.
    const std::string identPart = file.stem().string();
    for (const std::string& part : {userPart, identPart}) {
        EXPECT_LE(part.size(), ConnectionLoggingContext::MAX_VALUE_LENGTH) << part;
        EXPECT_EQ(part.find(".."), std::string::npos) << part;
        // The cast matters for text beyond ASCII: where `char` is signed, the bytes of a UTF-8
        // character are negative and would count as control characters. A slash needs no check, as
        // a path component cannot contain one.
        for (char ch : part)
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == '\\') << part;
    }
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// `n` counts units, not bytes, so a two-byte unit repeated 250 times gives 500 bytes. Zero or less
// gives an empty string.
std::string repeated(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += unit;
    return out;
}

// The control-character user is written as two adjacent literals because a hex escape takes every
// hex digit that follows: `\x01c` would be read as one escape. The explicit length 6 covers `a`,
// newline, `b`, 0x01, `c` and 0x7f. The very long values are 500 bytes of user name and, after the
// prefix, 500 bytes of two-byte characters, so the length limit is tested with and without
// multi-byte text.
INSTANTIATE_TEST_SUITE_P(
    Names, HostileNameTest,
    ::testing::Values(HostileCase{"ParentDirectories", "SSH-2.0-../../../x", "../../x"},
                      HostileCase{"AbsolutePaths", "/etc/passwd", "/etc/passwd"},
                      HostileCase{"BackslashesAndDots", "SSH-2.0-..\\..\\x", ".."}, HostileCase{"SingleDots", ".", "."},
                      HostileCase{"ControlCharacters", "SSH-2.0-\r\x1b[31mred",
                                  std::string("a\nb\x01"
                                              "c\x7f",
                                              6)},
                      HostileCase{"VeryLong", "SSH-2.0-" + repeated("\xc3\xa9", 250), repeated("u", 500)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionLogNameTest, SanitisedValuesKeepOrdinaryTextAndWholeCharacters) {
    EXPECT_EQ(ConnectionLoggingContext::sanitiseFileNameValue("SSH-2.0-OpenSSH_9.6p1 Debian-3"),
              "SSH-2.0-OpenSSH_9.6p1 Debian-3");
    EXPECT_EQ(ConnectionLoggingContext::sanitiseFileNameValue("alice"), "alice");
    EXPECT_EQ(ConnectionLoggingContext::sanitiseFileNameValue(""), "");
    // The leading `x` shifts the two-byte characters to odd offsets. Without it 32 of them would
    // fill 64 bytes exactly and the cut would never fall inside a character.
    const std::string cut = ConnectionLoggingContext::sanitiseFileNameValue("x" + repeated("\xc3\xa9", 40));
    EXPECT_EQ(cut, "x" + repeated("\xc3\xa9", 31));  // 63 bytes: the 64th would split a character
}

TEST_F(ConnectionLogTest, APropertyNamedLikeAPlaceholderReplacesIt) {
    // The property replaces `${user}` in the file name only. The `.user` filter still compares the
    // real user name, which is why the log starts for `alice` but its file is called
    // `from-property`.
    setRaw("user", "from-property");
    ConnectionWorld world(Level::DEBUG);
    set(".filenameFormat", inDir("${user}--${remotePort}.log"), &world.manager);
    set(".user", "alice", &world.manager);
    // No user is known at registration, so the filter holds the log back until the authentication
    // event below.
    auto connection = world.registerNew();
    connection->setUsername("alice");
    connection->fireEvent(connectionEvent(EventCodes::EVENT_USERAUTH_STARTED, connection));
    EXPECT_EQ(fs::path(world.manager.getConnectionLoggingContext().getLogFile(*connection)),
              fs::path(inDir("from-property--22.log")));
}

TEST_F(ConnectionLogTest, PlaceholdersAreFilledOnceInOnePass) {
    // A fixed clock makes the timestamp in the file name predictable.
    platform::ManualClock clock(1'700'000'000'123);
    ConnectionWorld world(Level::DEBUG, clock);
    set(".filenameFormat",
        inDir(
            "${timestamp}_${uuid}_${remoteAddr}_${remotePort}_${localAddr}_${localPort}_${ident}_${user}_${other}.log"),
        &world.manager);
    set(".timestampFormat", "yyyyMMdd", &world.manager);
    set(".timestampPattern", "HHmmss.SSS", &world.manager);
    std::shared_ptr<FakeSshTransport> transport = world.newTransport();
    // A value that looks like a placeholder stays as it is.
    transport->setRemoteIdentification("  SSH-2.0-${user}  ");
    // No filter is set, so the log starts here, before any user is known. `${user}` therefore
    // becomes empty, which leaves two underscores in a row, while the unknown `${other}` is kept
    // as written. The blanks around the identification are gone from the name.
    auto connection = world.manager.registerTransport(transport, world.context);
    // The expected stamp is computed in local time, like the name itself, so the test holds in any
    // time zone. It follows `.timestampPattern`, which shows that this key wins over
    // `.timestampFormat` when both are set.
    const auto t = platform::localTimeParts(1'700'000'000'123);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d.%03d", t.hour, t.minute, t.second, t.millis);
    EXPECT_EQ(fs::path(world.manager.getConnectionLoggingContext().getLogFile(*connection)),
              fs::path(inDir(std::string(stamp) + "_" + transport->getUUID() +
                             "_127.0.0.1_22_127.0.0.1_50022_SSH-2.0-${user}__${other}.log")));
}

TEST_F(ConnectionLogTest, OneLogPerConnectionUntilItIsUnregistered) {
    ConnectionWorld world(Level::DEBUG);
    set(".filenameFormat", inDir("${uuid}.log"), &world.manager);
    auto& logs = world.manager.getConnectionLoggingContext();
    std::shared_ptr<FakeSshTransport> transport;
    auto connection = world.registerNew(&transport);
    const std::string file = logs.getLogFile(*connection);
    ASSERT_FALSE(file.empty());

    // A second open changes nothing, and the context still hears each event once.
    set(".filenameFormat", inDir("second-${uuid}.log"), &world.manager);
    // The changed name format makes a reopened log visible: it would appear as a `second-` file,
    // both in `getLogFile` and in the directory count below.
    logs.open(connection);
    EXPECT_EQ(logs.getLogFile(*connection), file);
    auto counter = std::make_shared<RecordingListener>();
    connection->addEventListener(counter);
    connection->fireEvent(connectionEvent(EventCodes::EVENT_NEGOTIATED_PROTOCOL, connection));
    EXPECT_EQ(logs.getLogFile(*connection), file);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

    runTask(connection, [] { Log::info("while registered"); });
    world.manager.unregisterTransport(*transport);
    EXPECT_FALSE(logs.hasLog(*connection));
    // Closing must be harmless when the log is already gone, since unregistering has closed it.
    logs.close(*connection);  // nothing left to close
    runTask(connection, [] { Log::info("after unregistering"); });

    const std::string logged = readFile(file);
    EXPECT_NE(logged.find("while registered"), std::string::npos);
    EXPECT_EQ(logged.find("after unregistering"), std::string::npos);
    // After unregistering, a task of the same connection is no longer routed to the file, and its
    // lines go to the default log instead.
    EXPECT_NE(defaultOutput().find("after unregistering"), std::string::npos);
}

TEST_F(ConnectionLogTest, AFileThatCannotBeCreatedLeavesTheConnectionGoing) {
    // A regular file where the log's directory should be.
    { std::ofstream(dir_.path() / "blocker") << "x"; }
    ConnectionWorld world(Level::DEBUG);
    set(".filenameFormat", inDir("blocker/${uuid}.log"), &world.manager);
    std::shared_ptr<Connection> connection;
    ASSERT_NO_THROW(connection = world.registerNew());
    EXPECT_FALSE(world.manager.getConnectionLoggingContext().hasLog(*connection));
    // The failure concerns the log alone: the manager must still find the connection by its id.
    EXPECT_EQ(world.manager.getConnectionById(connection->getUUID()), connection);
    EXPECT_NE(defaultOutput().find("Could not start the log of connection " + connection->getUUID()),
              std::string::npos);
}

// Callers pass as many numbers as their format uses; the rest default to 0, and `snprintf` ignores
// surplus arguments. Formats may contain only `int` conversions, seven at most, and output beyond
// 63 characters is cut.
std::string printf2(const char* format, int a, int b = 0, int c = 0, int d = 0, int e = 0, int f = 0, int g = 0) {
    char out[64];
    std::snprintf(out, sizeof out, format, a, b, c, d, e, f, g);
    return out;
}

TEST(DateTimePatternTest, WritesLocalTimeWithLetterRuns) {
    // The 45 milliseconds tell padded from unpadded output: `SSS` must give `045` and `S` just
    // `45`.
    const std::int64_t millis = 1'700'000'000'045;
    const auto t = platform::localTimeParts(millis);
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The number of letters sets the width: `yy` keeps the last two digits of the year, single
    // letters are unpadded, and `MMM` is the English short month name, looked up with `month - 1`
    // because months count from 1. Quoted text is copied literally, and a doubled quote stands for
    // one quote both inside and outside a quoted part, so `'o''clock' ''` ends up as `o'clock '`.
    const std::pair<std::string, std::string> cases[] = {
        {"yyyy-MM-dd-HH-mm-ss-SSS",
         printf2("%04d-%02d-%02d-%02d-%02d-%02d-%03d", t.year, t.month, t.day, t.hour, t.minute, t.second, t.millis)},
        {"yy", printf2("%02d", t.year % 100)},
        {"y/M/d H:m:s.S",
         printf2("%d/%d/%d %d:%d:%d.%d", t.year, t.month, t.day, t.hour, t.minute, t.second, t.millis)},
        {"dd MMM", printf2("%02d ", t.day) + months[t.month - 1]},
        {"'at' HH 'o''clock' ''", printf2("at %02d o'clock '", t.hour)},
        {"", ""},
    };
    for (const auto& [pattern, expected] : cases)
        EXPECT_EQ(DateTimePattern::format(pattern, millis), expected) << pattern;
    // An unknown letter and a quote left open are errors, not literal text. `BadSettingTest` uses
    // the same `yyyy-QQ` to check that such a pattern costs a connection its log but not its
    // registration.
    EXPECT_THROW(DateTimePattern::format("yyyy-QQ", millis), platform::IllegalArgumentException);
    EXPECT_THROW(DateTimePattern::format("'open", millis), platform::IllegalArgumentException);
}

}  // namespace
}  // namespace brenlow::ssh::test
