#pragma once
// The root logging context: reads the logging configuration (a properties file, or the
// process-wide properties when the file does not exist), builds the console and file outputs it
// asks for, fans messages out to them, and reloads when the file changes. The process-wide one
// is made by Log::getDefaultContext(); tests construct their own.
//
// Lock: the context's lock guards the output list and is held while outputs are called
// (DefaultLoggerContext -> FileLoggingContext). getProperty() does not take it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/AbstractLoggingContext.h"
#include "common/logger/LoggerContext.h"
#include "platform/Clock.h"
#include "platform/Properties.h"

namespace common::logger {

class FileWatchingService;

class DefaultLoggerContext : public RootLoggerContext {
public:
    // The file the process-wide context reads: the process-wide property tolvane.log.config,
    // default "logging.properties", against the working directory.
    static std::filesystem::path defaultConfigFile();

    // Loads `configFile`. With `watch`, unless the configuration sets tolvane.log.nothread, the
    // file is reloaded whenever it changes, as reported by `watcher` or, when null, by the
    // process-wide FileWatchingService. `clock` and `watcher` must outlive the context.
    DefaultLoggerContext(std::filesystem::path configFile, bool watch, FileWatchingService* watcher = nullptr,
                         const platform::Clock& clock = platform::systemClock());
    ~DefaultLoggerContext() override;
    DefaultLoggerContext(const DefaultLoggerContext&) = delete;
    DefaultLoggerContext& operator=(const DefaultLoggerContext&) = delete;

    void close() override {}
    bool isLogging(Level level) override;
    void log(Level level, std::string_view message, std::exception_ptr exception,
             std::span<const std::string> args) override;
    void newline() override;
    void raw(Level level, std::string_view text) override;
    // raw() and then newline() on each output that takes the level, so quieter outputs get no
    // stray line breaks.
    void rawLine(Level level, std::string_view text);

    // The configuration value of `key`, or `defaultValue`, with each "${name}" replaced by the
    // process-wide property of that name where there is one. Any thread; no lock.
    std::string getProperty(std::string_view key, std::string_view defaultValue) const;
    // Adds a console output unless there is one already (whose level then stays).
    void enableConsole(Level level);
    // Adds a file output; when the file cannot be opened, reports it on standard error instead.
    void enableFile(Level level, const std::filesystem::path& file, int maxFiles, std::int64_t maxSize);
    // Drops the outputs and builds them again from the configuration file.
    void loadFile();
    // Closes and drops every output; nothing is logged until the next loadFile().
    void reset();
    const std::filesystem::path& getConfigFile() const noexcept { return configFile_; }
    // The files the outputs write to now, each with the names its rolled copies take, and the
    // configuration file: what the program's logging reads and writes on disk.
    std::vector<std::filesystem::path> logFiles();

    // The full text of one entry: time, thread, level, the message with its "{}" filled, the
    // platform's line ending, and the failure's text followed by it when there is one.
    static std::string prepareLog(Level level, std::string_view message, std::exception_ptr exception,
                                  std::span<const std::string> args);
    // "dd MMM yyyy HH:mm:ss,SSS" in the local time zone, with English month abbreviations.
    static std::string formatTime(std::int64_t epochMillis);
    // Appends the message, each "{}" in turn replaced by the next argument; placeholders beyond
    // the arguments stay, arguments beyond the placeholders are ignored.
    static void appendMessage(std::string& out, std::string_view message, std::span<const std::string> args);

private:
    class ReloadCallback;

    // The *Locked helpers run under mutex_.
    void logLocked(Level level, std::string_view message, std::exception_ptr exception,
                   std::span<const std::string> args);
    void enableConsoleLocked(Level level);
    void enableFileLocked(Level level, const std::filesystem::path& file, int maxFiles, std::int64_t maxSize);
    void closeOutputsLocked();
    void outputsChangedLocked();
    Level levelProperty(std::string_view key, std::string_view defaultValue) const;
    int intProperty(std::string_view key, std::string_view defaultValue) const;
    std::int64_t sizeProperty(std::string_view key, std::string_view defaultValue) const;
    std::shared_ptr<const platform::Properties> properties() const;
    void setProperties(std::shared_ptr<const platform::Properties> properties);

    const std::filesystem::path configFile_;
    const platform::Clock& clock_;

    std::mutex mutex_;
    std::vector<std::unique_ptr<AbstractLoggingContext>> outputs_;
    // The most verbose level any output takes, so that disabled levels are answered without the lock.
    std::atomic<int> mostVerbose_{static_cast<int>(Level::NONE)};

    mutable std::mutex propertiesMutex_;
    std::shared_ptr<const platform::Properties> properties_;

    FileWatchingService* watcher_ = nullptr;  // set once registered
};

}  // namespace common::logger
