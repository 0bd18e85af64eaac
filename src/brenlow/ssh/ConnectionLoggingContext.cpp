/*
 * Gives chosen connections a log file of their own and routes logging calls to the file of the
 * calling thread's current connection. open and processEvent ask isLoggingConnection, which tests
 * a switch and then six filters; on a match startLogging reads the remaining settings, opens the
 * file and enters it in connectionLogs_. The logging calls go through currentLog, which skips the
 * lock while logCount_ is zero and otherwise searches the map under a shared lock. logCount_
 * changes only under the exclusive lock, together with the map, so the two agree whenever that
 * lock is free.
 */
#include "brenlow/ssh/ConnectionLoggingContext.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/DateTimePattern.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/FileLoggingContext.h"
#include "common/logger/Log.h"
#include "common/util/IOUtils.h"
#include "common/util/Utils.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::events::EventCodes;
using common::logger::FileLoggingContext;
using common::logger::Level;
using common::logger::Log;

namespace {

constexpr std::string_view KEY_PREFIX = "tolvane.log.connection";
// Stands for "no such key": the logging properties cannot hold a NUL.
constexpr std::string_view ABSENT{"\0absent", 7};

constexpr std::string_view DEFAULT_FILENAME_FORMAT = "${timestamp}__${uuid}.log";
// Kept as text because it takes the same path through parseDecimal as a configured value; the size
// below likewise goes through fromByteSize.
constexpr std::string_view DEFAULT_MAX_FILES = "10";
constexpr std::string_view DEFAULT_MAX_SIZE = "20MB";
constexpr std::string_view DEFAULT_TIMESTAMP_FORMAT = "yyyy-MM-dd-HH-mm-ss-SSS";
// Cut from the front of the ".ident" setting only. The peer's identification keeps its prefix,
// which does no harm because items are searched for as substrings.
constexpr std::string_view IDENT_PREFIX = "SSH-2.0-";

// Folds only A to Z, so the result does not depend on the locale. Texts of different length are
// unequal, since both ranges are given with their ends.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string trimmed(std::string_view text) {
    return std::string(common::util::Utils::trim(text));
}

// Accepts the whole text or throws: "10" and "+10" give 10, while "", "++10", " 10", "10x" and a
// number too large for int end in NumberFormatException. The plus sign is taken off by hand
// because from_chars does not accept one.
int parseDecimal(const std::string& text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    int value = 0;
    if (!digits.empty() && digits.front() != '+') {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && end == digits.data() + digits.size()) return value;
    }
    throw platform::NumberFormatException("For input string: \"" + text + "\"");
}

}  // namespace

// ConnectionManager passes *this here while its own base is still being built, so manager_ may
// only be bound in this constructor, not called. listenerHandle_ is made with the aliasing
// constructor and an empty owner: it points at this object but has no reference count, so dropping
// the last copy deletes nothing.
ConnectionLoggingContext::ConnectionLoggingContext(ConnectionManager& manager, Level defaultLevel,
                                                   const platform::Clock& clock)
    : manager_(manager),
      defaultLevel_(defaultLevel),
      clock_(clock),
      listenerHandle_(std::shared_ptr<void>(), static_cast<common::events::EventListener*>(this)) {}

ConnectionLoggingContext::~ConnectionLoggingContext() {
    std::map<const common::ssh::Connection*, Entry> logs;
    {
        // Empties the map in one step under the lock, then closes the files after releasing it, so
        // a lookup waits for the swap at most and not for file work.
        std::unique_lock lock(mutex_);
        logs.swap(connectionLogs_);
        logCount_.store(0, std::memory_order_release);
    }
    for (auto& [connection, entry] : logs)
        entry.log->close();
}

void ConnectionLoggingContext::open(const std::shared_ptr<Connection>& connection) {
    if (!connection) throw platform::NullPointerException("connection");
    // A second open must not make this context hear every event twice.
    connection->removeEventListener(listenerHandle_);
    // Added before the first attempt to start a log: if startLogging throws, the listener is
    // already in place and processEvent can try again at a later event.
    connection->addEventListener(listenerHandle_);
    if (isLoggingConnection(*connection)) startLogging(connection);
}

void ConnectionLoggingContext::close(const common::ssh::Connection& connection) {
    std::shared_ptr<FileLoggingContext> log;
    {
        std::unique_lock lock(mutex_);
        auto it = connectionLogs_.find(&connection);
        if (it == connectionLogs_.end()) return;
        // The reference is moved out before the erase destroys the entry, so the file log survives
        // until it is closed below, outside the lock.
        log = std::move(it->second.log);
        connectionLogs_.erase(it);
        logCount_.fetch_sub(1, std::memory_order_acq_rel);
    }
    // A thread still writing holds its own reference; the file log's lock orders the two.
    log->close();
}

// Evaluates the settings afresh at each of the two events, so a filter on something unknown at
// open, such as the user name, can match now. Once a log exists, hasLog ends the work before any
// setting is read.
void ConnectionLoggingContext::processEvent(const common::events::Event& event) {
    const std::int32_t code = event.getCode();
    if (code != EventCodes::EVENT_NEGOTIATED_PROTOCOL && code != EventCodes::EVENT_USERAUTH_STARTED) return;
    const auto* attribute =
        event.getAttributeAs<std::shared_ptr<common::ssh::Connection>>(EventCodes::ATTRIBUTE_CONNECTION);
    if (attribute == nullptr) return;
    auto connection = std::dynamic_pointer_cast<Connection>(*attribute);
    if (!connection || hasLog(*connection)) return;
    try {
        if (isLoggingConnection(*connection)) startLogging(connection);
    } catch (...) {
        // The connection goes on without a log of its own; a later event may still start one.
        Log::warn("Could not start the log of connection {}", std::current_exception(), connection->getUUID());
    }
}

// Takes the shared lock itself, so neither this nor hasLog may be called while mutex_ is held;
// std::shared_mutex is not recursive.
std::shared_ptr<FileLoggingContext> ConnectionLoggingContext::logFor(const common::ssh::Connection& connection) const {
    std::shared_lock lock(mutex_);
    auto it = connectionLogs_.find(&connection);
    return it == connectionLogs_.end() ? nullptr : it->second.log;
}

std::shared_ptr<FileLoggingContext> ConnectionLoggingContext::currentLog() const {
    // The common case on a busy server: nobody asked for connection logs.
    if (logCount_.load(std::memory_order_acquire) == 0) return nullptr;
    // Holding this reference keeps the connection alive during the lookup, so its address cannot
    // pass to another object meanwhile.
    auto current = common::ssh::ConnectionManager::getCurrentConnection();
    if (!current) return nullptr;
    std::shared_lock lock(mutex_);
    auto it = connectionLogs_.find(current.get());
    if (it == connectionLogs_.end()) return nullptr;
    // The address alone could belong to a newer connection made where a closed one lived.
    const auto& owner = it->second.owner;
    // Neither side ordering before the other means both share one control block, hence the same
    // connection. The comparison works even after owner has expired, because a weak_ptr keeps the
    // control block itself in existence.
    if (owner.owner_before(current) || current.owner_before(owner)) return nullptr;
    return it->second.log;
}

bool ConnectionLoggingContext::isLogging(Level level) {
    auto log = currentLog();
    return log && log->isLogging(level);
}

void ConnectionLoggingContext::log(Level level, std::string_view message, std::exception_ptr exception,
                                   std::span<const std::string> args) {
    // The log is looked up anew on each call, so a connection closed between isLogging and this
    // call simply makes it do nothing.
    if (auto log = currentLog()) log->log(level, message, std::move(exception), args);
}

void ConnectionLoggingContext::raw(Level level, std::string_view text) {
    if (auto log = currentLog()) log->raw(level, text);
}

void ConnectionLoggingContext::newline() {
    if (auto log = currentLog()) log->newline();
}

common::logger::LoggerContext* ConnectionLoggingContext::fileOutputFor(common::ssh::Connection& connection) {
    return logFor(connection).get();
}

bool ConnectionLoggingContext::hasLog(const common::ssh::Connection& connection) const {
    return logFor(connection) != nullptr;
}

std::string ConnectionLoggingContext::getLogFile(const common::ssh::Connection& connection) const {
    auto log = logFor(connection);
    return log ? log->getFile().string() : std::string();
}

// An empty suffix gives the key of the manager's switch: for a manager named "server",
// "tolvane.log.connection.server".
std::string ConnectionLoggingContext::getPropertyKey(std::string_view suffix) const {
    std::string key(KEY_PREFIX);
    key += '.';
    key += manager_.getName();
    key += suffix;
    return key;
}

std::string ConnectionLoggingContext::getProperty(std::string_view suffix, std::string_view defaultValue) const {
    auto& settings = Log::getDefaultContext();
    std::string value = settings.getProperty(getPropertyKey(suffix), ABSENT);
    // An empty value under the manager's key still counts as set and hides the shared key. A
    // manager can thus lift a shared filter, since the filters take an empty setting as a match.
    if (value != ABSENT) return value;
    std::string sharedKey(KEY_PREFIX);
    sharedKey += suffix;
    return settings.getProperty(sharedKey, defaultValue);
}

// "a,,b,," gives "a", "" and "b": the empty item in the middle stays. "," gives no items at all,
// while "" gives one empty item.
std::vector<std::string> ConnectionLoggingContext::splitList(std::string_view value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) {
            items.emplace_back(value.substr(start));
            break;
        }
        items.emplace_back(value.substr(start, comma - start));
        start = comma + 1;
    }
    // A value without any comma is one item, even when empty; otherwise empty items at the end go.
    if (items.size() > 1) {
        while (!items.empty() && items.back().empty())
            items.pop_back();
    }
    return items;
}

// Items must equal the value exactly, including case and spaces: "22,2222" matches port 2222, but
// "22, 2222" does not, because its second item is " 2222".
bool ConnectionLoggingContext::lookup(std::string_view suffix, std::string_view value) const {
    const std::string setting = getProperty(suffix, "");
    if (setting.empty()) return true;
    const auto items = splitList(setting);
    if (items.empty()) return true;
    return std::find(items.begin(), items.end(), value) != items.end();
}

bool ConnectionLoggingContext::isLoggingRemoteAddress(const Connection& connection) const {
    return lookup(".remoteAddr", connection.getRemoteIPAddress());
}

// Ports are compared as decimal text, so an item "022" does not match port 22.
bool ConnectionLoggingContext::isLoggingRemotePort(const Connection& connection) const {
    return lookup(".remotePort", std::to_string(connection.getRemotePort()));
}

bool ConnectionLoggingContext::isLoggingLocalAddress(const Connection& connection) const {
    return lookup(".localAddr", connection.getLocalAddress());
}

bool ConnectionLoggingContext::isLoggingLocalPort(const Connection& connection) const {
    return lookup(".localPort", std::to_string(connection.getLocalPort()));
}

bool ConnectionLoggingContext::isLoggingIdentifier(const Connection& connection) const {
    std::string setting = getProperty(".ident", "");
    if (setting.empty()) return true;
    // The prefix goes once, from the whole value; later items keep theirs.
    if (setting.starts_with(IDENT_PREFIX)) setting.erase(0, IDENT_PREFIX.size());
    // For "SSH-2.0-foo,SSH-2.0-bar" the items are "foo" and "SSH-2.0-bar". Both can be found
    // inside a full identification, so "SSH-2.0-foo_1.2" matches by the first.
    const auto items = splitList(setting);
    const std::string ident = trimmed(connection.getRemoteIdentification());
    // Without an identification a filter that has items cannot match yet; the connection gets
    // another chance when processEvent runs.
    if (ident.empty()) return items.empty();
    return std::any_of(items.begin(), items.end(),
                       [&](const std::string& item) { return ident.find(item) != std::string::npos; });
}

bool ConnectionLoggingContext::isLoggingUser(const Connection& connection) const {
    const std::string setting = getProperty(".user", "");
    if (setting.empty()) return true;
    const auto items = splitList(setting);
    const auto username = connection.getUsername();
    // A connection that has no user name yet fails a filter with items, so a log chosen by user
    // starts at a later event rather than at open.
    if (!username) return items.empty();
    return std::find(items.begin(), items.end(), *username) != items.end();
}

bool ConnectionLoggingContext::isLoggingConnection(const Connection& connection) const {
    // With no switch set, a default level of NONE means off and any other level means on. An
    // explicit switch wins either way, and a value other than "true" in any case, such as "yes",
    // turns logs off.
    const std::string_view switchDefault = defaultLevel_ == Level::NONE ? "false" : "true";
    if (!equalsIgnoreCase(Log::getDefaultContext().getProperty(getPropertyKey(""), switchDefault), "true"))
        return false;
    return isLoggingRemoteAddress(connection) && isLoggingRemotePort(connection) && isLoggingLocalAddress(connection) &&
           isLoggingLocalPort(connection) && isLoggingIdentifier(connection) && isLoggingUser(connection);
}

void ConnectionLoggingContext::startLogging(const std::shared_ptr<Connection>& connection) {
    // Read once, when the log is started; the level is then handed to the file log.
    const std::string text = getProperty(".level", common::logger::levelName(defaultLevel_));
    const auto level = common::logger::parseLevel(text);
    if (!level) throw platform::IllegalArgumentException("Invalid connection log level " + text);
    startLogging(connection, *level);
}

void ConnectionLoggingContext::startLogging(const std::shared_ptr<Connection>& connection, Level level) {
    if (!connection) throw platform::NullPointerException("connection");
    // A cheap early exit that spares the settings and the file. It does not settle the matter,
    // since another thread may start a log or close the connection before the lock is taken below.
    if (connection->isClosed() || hasLog(*connection)) return;

    const std::string format = getProperty(".filenameFormat", DEFAULT_FILENAME_FORMAT);
    // Numbers, sizes and the file name are worked out before the file is opened, so a bad setting
    // throws without leaving a file or a map entry.
    const int maxFiles = parseDecimal(getProperty(".maxFiles", DEFAULT_MAX_FILES));
    const std::int64_t maxSize = common::util::IOUtils::fromByteSize(getProperty(".maxSize", DEFAULT_MAX_SIZE));
    const std::string timestampFormat = getProperty(".timestampFormat", DEFAULT_TIMESTAMP_FORMAT);
    // ".timestampPattern" wins over ".timestampFormat", which serves as its default and has the
    // built-in pattern behind it.
    const std::string timestampPattern = getProperty(".timestampPattern", timestampFormat);
    const std::string file = buildFileName(*connection, timestampPattern, format);

    // Opened outside the map lock so that logging threads never wait on the file system.
    auto log = std::make_shared<FileLoggingContext>(level, file, maxFiles, maxSize, clock_);
    bool kept = false;
    {
        // The map is searched directly here because hasLog would lock mutex_ a second time on this
        // thread.
        std::unique_lock lock(mutex_);
        // The closed test under the lock pairs with close(connection), which the manager calls
        // after marking the connection closed: a log started late is never left behind.
        if (!connection->isClosed() && connectionLogs_.find(connection.get()) == connectionLogs_.end()) {
            connectionLogs_.emplace(connection.get(), Entry{connection, log});
            logCount_.fetch_add(1, std::memory_order_acq_rel);
            kept = true;
        }
    }
    // Reached when the connection closed or another thread registered its log first; the surplus
    // log was never in the map, so nobody else would close it.
    if (!kept) log->close();
}

std::string ConnectionLoggingContext::buildFileName(const Connection& connection, std::string_view pattern,
                                                    std::string_view format) const {
    const std::string timestamp = DateTimePattern::format(pattern, clock_.currentTimeMillis());
    const auto username = connection.getUsername();
    const std::pair<std::string_view, std::string> values[] = {
        {"${timestamp}", timestamp},
        {"${uuid}", connection.getUUID()},
        {"${remotePort}", std::to_string(connection.getRemotePort())},
        {"${remoteAddr}", connection.getRemoteIPAddress()},
        {"${localPort}", std::to_string(connection.getLocalPort())},
        {"${localAddr}", connection.getLocalAddress()},
        // Both come from the peer (the user name on the server side): never let them shape the path.
        {"${ident}", sanitiseFileNameValue(trimmed(connection.getRemoteIdentification()))},
        {"${user}", sanitiseFileNameValue(username.value_or(""))},
    };
    // One pass, so that a substituted value is never itself taken for a placeholder.
    std::string out;
    std::size_t pos = 0;
    while (pos < format.size()) {
        const std::size_t start = format.find("${", pos);
        if (start == std::string_view::npos) break;
        out.append(format, pos, start - pos);
        bool replaced = false;
        // At most one placeholder fits at a given position, because each ends in its own brace, so
        // the order of the table does not matter.
        for (const auto& [placeholder, value] : values) {
            if (format.substr(start).starts_with(placeholder)) {
                out += value;
                pos = start + placeholder.size();
                replaced = true;
                break;
            }
        }
        // An unknown placeholder stays as text. Only its "${" is passed over, so one nested behind
        // it still works: "${x${uuid}" becomes "${x" followed by the UUID.
        if (!replaced) {
            out += "${";
            pos = start + 2;
        }
    }
    // Copies the literal text after the last placeholder, ".log" in the default format, or the
    // whole format when it has none.
    out.append(format.substr(std::min(pos, format.size())));
    return out;
}

// The steps depend on their order: separators first, then dot runs, then the length, then the
// ends. "../../etc" first becomes ".._.._etc" and then "____etc", while "a.b" passes unchanged.
std::string ConnectionLoggingContext::sanitiseFileNameValue(std::string_view value) {
    std::string mapped;
    mapped.reserve(value.size());
    for (char c : value) {
        // Where char is signed, UTF-8 bytes are negative and would count as control characters
        // without this conversion.
        const auto u = static_cast<unsigned char>(c);
        mapped += (u < 0x20 || u == 0x7f || c == '/' || c == '\\') ? '_' : c;
    }
    // A run of dots could name a parent directory; one dot inside a name is harmless.
    std::string out;
    out.reserve(mapped.size());
    for (std::size_t i = 0; i < mapped.size();) {
        if (mapped[i] == '.' && i + 1 < mapped.size() && mapped[i + 1] == '.') {
            while (i < mapped.size() && mapped[i] == '.')
                ++i;
            out += '_';
            continue;
        }
        out += mapped[i++];
    }
    if (out.size() > MAX_VALUE_LENGTH) {
        // out[cut] is the first byte to go. If a two-byte character fills bytes 63 and 64, byte 64
        // is a continuation byte, so cut moves back to 63 and the whole character is dropped.
        std::size_t cut = MAX_VALUE_LENGTH;
        // Never split a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    // Nor may the value's ends join a dot of the template into "..".
    if (!out.empty() && out.front() == '.') out.front() = '_';
    // Done after the cut, which can itself leave a dot at the end. With "${user}.log" the name
    // "bob." gives "bob_.log" instead of "bob..log"; swapping one byte for another keeps the
    // length within the limit.
    if (!out.empty() && out.back() == '.') out.back() = '_';
    return out;
}

}  // namespace brenlow::ssh
