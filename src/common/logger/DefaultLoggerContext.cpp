#include "common/logger/DefaultLoggerContext.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "common/logger/ConsoleLoggingContext.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/FileLoggingContext.h"
#include "common/logger/FileWatchingService.h"
#include "common/logger/PropertiesFile.h"
#include "common/util/IOUtils.h"
#include "platform/Console.h"
#include "platform/LocalTime.h"
#include "platform/Thread.h"

namespace common::logger {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

void appendDigits(std::string& out, int value, int width) {
    char digits[12];
    int n = 0;
    unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 12);
    for (int i = n; i < width; ++i)
        out += '0';
    while (n > 0)
        out += digits[--n];
}

void appendPadded(std::string& out, std::string_view text, std::size_t width) {
    if (text.size() < width) out.append(width - text.size(), ' ');
    out += text;
}

fs::path normalPath(const fs::path& path) {
    return fs::absolute(path).lexically_normal();
}

void reportBadValue(std::string_view key, std::string_view value, std::string_view fallback) {
    platform::writeStderr("Invalid value \"" + std::string(value) + "\" for " + std::string(key) + "; using " +
                          std::string(fallback) + "\n");
}

}  // namespace

class DefaultLoggerContext::ReloadCallback : public FileWatchingCallback {
public:
    explicit ReloadCallback(DefaultLoggerContext& context) : context_(context) {}
    void changed(const fs::path& path) override {
        if (normalPath(path) == context_.configFile_) context_.loadFile();
    }

private:
    DefaultLoggerContext& context_;
};

fs::path DefaultLoggerContext::defaultConfigFile() {
    return normalPath(platform::SystemProperties::get("tolvane.log.config", "logging.properties"));
}

DefaultLoggerContext::DefaultLoggerContext(fs::path configFile, bool watch, FileWatchingService* watcher,
                                           const platform::Clock& clock)
    : configFile_(normalPath(configFile)), clock_(clock) {
    loadFile();
    if (!watch) return;
    if (equalsIgnoreCase(getProperty("tolvane.log.nothread", "false"), "true")) return;
    try {
        FileWatchingService& service = watcher != nullptr ? *watcher : FileWatchingService::getInstance();
        service.registerFile(configFile_, std::make_shared<ReloadCallback>(*this));
        watcher_ = &service;
    } catch (const std::exception& e) {
        platform::writeStderr("Logging context could not be initialized!\n" + exceptionText(e, "\n"));
    }
}

DefaultLoggerContext::~DefaultLoggerContext() {
    // Waits for a reload in progress, so the watcher never calls into a destroyed context.
    if (watcher_ != nullptr) watcher_->unregisterFile(configFile_);
    reset();
}

bool DefaultLoggerContext::isLogging(Level level) {
    if (!admits(static_cast<Level>(mostVerbose_.load(std::memory_order_relaxed)), level)) return false;
    std::scoped_lock lock(mutex_);
    for (auto& output : outputs_) {
        if (output->isLogging(level)) return true;
    }
    return false;
}

void DefaultLoggerContext::log(Level level, std::string_view message, std::exception_ptr exception,
                               std::span<const std::string> args) {
    // No output would take it; skip the lock.
    if (!admits(static_cast<Level>(mostVerbose_.load(std::memory_order_relaxed)), level)) return;
    std::scoped_lock lock(mutex_);
    logLocked(level, message, exception, args);
}

void DefaultLoggerContext::logLocked(Level level, std::string_view message, std::exception_ptr exception,
                                     std::span<const std::string> args) {
    for (auto& output : outputs_)
        output->log(level, message, exception, args);
}

void DefaultLoggerContext::newline() {
    std::scoped_lock lock(mutex_);
    for (auto& output : outputs_)
        output->newline();
}

void DefaultLoggerContext::raw(Level level, std::string_view text) {
    std::scoped_lock lock(mutex_);
    for (auto& output : outputs_)
        output->raw(level, text);
}

void DefaultLoggerContext::rawLine(Level level, std::string_view text) {
    if (!admits(static_cast<Level>(mostVerbose_.load(std::memory_order_relaxed)), level)) return;
    std::scoped_lock lock(mutex_);
    for (auto& output : outputs_) {
        if (!output->isLogging(level)) continue;
        output->raw(level, text);
        output->newline();
    }
}

std::shared_ptr<const platform::Properties> DefaultLoggerContext::properties() const {
    std::scoped_lock lock(propertiesMutex_);
    return properties_;
}

void DefaultLoggerContext::setProperties(std::shared_ptr<const platform::Properties> properties) {
    std::scoped_lock lock(propertiesMutex_);
    properties_ = std::move(properties);
}

std::string DefaultLoggerContext::getProperty(std::string_view key, std::string_view defaultValue) const {
    auto props = properties();
    std::string value = props ? props->get(key, defaultValue) : std::string(defaultValue);
    if (value.find("${") == std::string::npos) return value;
    // One left-to-right pass; replaced text is not scanned again.
    std::string out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t start = value.find("${", pos);
        if (start == std::string::npos) break;
        std::size_t end = value.find('}', start + 2);
        if (end == std::string::npos) break;
        out.append(value, pos, start - pos);
        auto replacement = platform::SystemProperties::get(std::string_view(value).substr(start + 2, end - start - 2));
        if (replacement) {
            out += *replacement;
        } else {
            out.append(value, start, end + 1 - start);
        }
        pos = end + 1;
    }
    out.append(value, pos, std::string::npos);
    return out;
}

void DefaultLoggerContext::enableConsole(Level level) {
    std::scoped_lock lock(mutex_);
    enableConsoleLocked(level);
}

void DefaultLoggerContext::enableConsoleLocked(Level level) {
    for (auto& output : outputs_) {
        if (dynamic_cast<ConsoleLoggingContext*>(output.get()) != nullptr) return;
    }
    outputs_.push_back(std::make_unique<ConsoleLoggingContext>(level));
    outputsChangedLocked();
    logLocked(Level::INFO, "Console logging enabled", nullptr, {});
}

void DefaultLoggerContext::enableFile(Level level, const fs::path& file, int maxFiles, std::int64_t maxSize) {
    std::scoped_lock lock(mutex_);
    enableFileLocked(level, file, maxFiles, maxSize);
}

void DefaultLoggerContext::enableFileLocked(Level level, const fs::path& file, int maxFiles, std::int64_t maxSize) {
    try {
        outputs_.push_back(std::make_unique<FileLoggingContext>(level, file, maxFiles, maxSize, clock_));
    } catch (const std::exception& e) {
        platform::writeStderr("Error logging to file\n" + exceptionText(e, "\n"));
        return;
    }
    outputsChangedLocked();
}

std::vector<fs::path> DefaultLoggerContext::logFiles() {
    std::vector<fs::path> files{configFile_};
    std::scoped_lock lock(mutex_);
    for (const auto& output : outputs_) {
        const auto* file = dynamic_cast<const FileLoggingContext*>(output.get());
        if (!file) continue;
        files.push_back(file->getFile());
        for (int index = 1; index <= std::max(1, file->getMaxFiles()); ++index)
            files.push_back(common::util::IOUtils::rolledFile(file->getFile(), index));
    }
    return files;
}

void DefaultLoggerContext::reset() {
    std::scoped_lock lock(mutex_);
    closeOutputsLocked();
}

void DefaultLoggerContext::closeOutputsLocked() {
    for (auto& output : outputs_)
        output->close();
    outputs_.clear();
    outputsChangedLocked();
}

void DefaultLoggerContext::outputsChangedLocked() {
    Level most = Level::NONE;
    for (auto& output : outputs_) {
        if (static_cast<int>(output->getLevel()) > static_cast<int>(most)) most = output->getLevel();
    }
    mostVerbose_.store(static_cast<int>(most), std::memory_order_relaxed);
}

Level DefaultLoggerContext::levelProperty(std::string_view key, std::string_view defaultValue) const {
    std::string value = getProperty(key, defaultValue);
    if (auto level = parseLevel(value)) return *level;
    reportBadValue(key, value, defaultValue);
    return parseLevel(defaultValue).value_or(Level::INFO);
}

int DefaultLoggerContext::intProperty(std::string_view key, std::string_view defaultValue) const {
    std::string value = getProperty(key, defaultValue);
    // A decimal integer with an optional sign, as written by hand.
    std::string_view text = value;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (!text.empty() && text.front() != '+' && !(text.front() == '-' && value.front() == '+')) {
        int result = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
        if (ec == std::errc() && end == text.data() + text.size()) return result;
    }
    reportBadValue(key, value, defaultValue);
    int fallback = 0;
    std::from_chars(defaultValue.data(), defaultValue.data() + defaultValue.size(), fallback);
    return fallback;
}

std::int64_t DefaultLoggerContext::sizeProperty(std::string_view key, std::string_view defaultValue) const {
    std::string value = getProperty(key, defaultValue);
    try {
        return common::util::IOUtils::fromByteSize(value);
    } catch (const std::exception&) {
        reportBadValue(key, value, defaultValue);
        return common::util::IOUtils::fromByteSize(defaultValue);
    }
}

void DefaultLoggerContext::loadFile() {
    std::scoped_lock lock(mutex_);
    closeOutputsLocked();

    std::error_code ec;
    if (fs::exists(configFile_, ec)) {
        auto loaded = std::make_shared<platform::Properties>();
        try {
            PropertiesFile::load(configFile_, *loaded);
        } catch (const std::exception& e) {
            // Go on with whatever was read before the failure.
            platform::writeStderr(exceptionText(e, "\n"));
        }
        setProperties(std::move(loaded));
    } else {
        // No file: the live process-wide properties are the configuration (not owned).
        setProperties(std::shared_ptr<const platform::Properties>(std::shared_ptr<const platform::Properties>(),
                                                                  &platform::SystemProperties::instance()));
    }

    try {
        if (equalsIgnoreCase(getProperty("tolvane.log.console", "false"), "true")) {
            enableConsoleLocked(levelProperty("tolvane.log.console.level", "INFO"));
        }
        if (equalsIgnoreCase(getProperty("tolvane.log.file", "false"), "true")) {
            Level level = levelProperty("tolvane.log.file.level", "INFO");
            fs::path path = getProperty("tolvane.log.file.path", "brenlow.log");
            int maxFiles = intProperty("tolvane.log.file.maxFiles", "10");
            std::int64_t maxSize = sizeProperty("tolvane.log.file.maxSize", "20MB");
            enableFileLocked(level, path, maxFiles, maxSize);
        }
    } catch (const std::exception& e) {
        // A configuration that cannot be applied must not take logging's users down with it.
        platform::writeStderr(exceptionText(e, "\n"));
    }

    const std::array<std::string, 2> args{configFile_.filename().string(), configFile_.string()};
    logLocked(Level::INFO, "Reloaded logging configuration {} [{}]", nullptr, args);
}

std::string DefaultLoggerContext::formatTime(std::int64_t epochMillis) {
    const platform::LocalTimeParts t = platform::localTimeParts(epochMillis);
    std::string out;
    out.reserve(24);
    appendDigits(out, t.day, 2);
    out += ' ';
    out += monthNames[static_cast<std::size_t>((t.month - 1) % 12)];
    out += ' ';
    appendDigits(out, t.year, 4);
    out += ' ';
    appendDigits(out, t.hour, 2);
    out += ':';
    appendDigits(out, t.minute, 2);
    out += ':';
    appendDigits(out, t.second, 2);
    out += ',';
    appendDigits(out, t.millis, 3);
    return out;
}

void DefaultLoggerContext::appendMessage(std::string& out, std::string_view message,
                                         std::span<const std::string> args) {
    if (args.empty() || message.find("{}") == std::string_view::npos) {
        out += message;
        return;
    }
    std::size_t pos = 0;
    for (const std::string& arg : args) {
        std::size_t found = message.find("{}", pos);
        if (found == std::string_view::npos) break;
        out.append(message.substr(pos, found - pos));
        out += arg;
        pos = found + 2;
    }
    out.append(message.substr(pos));
}

std::string DefaultLoggerContext::prepareLog(Level level, std::string_view message, std::exception_ptr exception,
                                             std::span<const std::string> args) {
    std::string entry = formatTime(platform::systemClock().currentTimeMillis());
    entry.reserve(entry.size() + 40 + message.size());
    entry += " [";
    appendPadded(entry, platform::Thread::currentName(), 20);
    entry += "] ";
    appendPadded(entry, levelName(level), 6);
    entry += " - ";
    appendMessage(entry, message, args);
    entry += platform::LINE_SEPARATOR;
    if (exception) {
        entry += exceptionText(exception, platform::LINE_SEPARATOR);
        entry += platform::LINE_SEPARATOR;
    }
    return entry;
}

}  // namespace common::logger
